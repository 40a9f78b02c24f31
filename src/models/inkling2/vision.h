// The inkling2 image encoder: the pack's "inkling2v" projector loaded into a GPU encoder that
// keeps no work region of its own, warmed up on a grey picture, and a picture's road from its
// file bytes to rows of the model's width (decode, token grid, preparation, encode). The work
// region is reserved through the holder's arena, whose lend hook borrows the memory from the
// experts; the session gives it back after the request's pictures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "models/inkling2/model.h"
#include "pack/pack_file.h"
#include "vision/input/picture.h"
#include "vision/vision_host.h"

namespace trevik::models::inkling2 {

// The side of the warm-up picture: 1280, 32 x 32 tokens, the largest grid a picture gets without a
// resize in both directions at once.
inline constexpr int32_t kWarmupSide = 1280;
// The fewest tokens a work region is reserved for, so that most pictures of a request share one.
inline constexpr int32_t kFewestRegionTokens = 1024;

// Loads the "inkling2v" projector of `section` into `host` (replacing its encoder), checks its
// output width against the model's `width` and encodes the grey warm-up picture; the work region
// goes back afterwards. False with the reason in `error`, and `host` then holds no encoder.
bool vision_load(vision::ArenaVisionHost& host, const pack::PackSection& section, int32_t width, std::string& error);

// The bytes of the encoder's work region for the largest picture (kMaxImageTokens); 0 without an
// encoder.
uint64_t vision_region_bytes(const vision::ArenaVisionHost& host);

// Rows of a decoded picture on its grid (with its alpha plane, or null), reserving the work region
// first when the one held is too small for the grid's tokens.
bool vision_encode_grid(vision::ArenaVisionHost& host, const vision::RgbImage& picture,
                        const std::vector<uint8_t>* alpha, const ImageGrid& grid, std::vector<float>& rows,
                        std::string& error);

// Rows of a picture file (replacing what `rows` held): `tokens` rows, `grid` the token grid as
// columns in the low 32 bits and rows in the high 32 bits.
bool vision_encode(vision::ArenaVisionHost& host, const uint8_t* bytes, size_t size, std::vector<float>& rows,
                   int32_t& tokens, uint64_t& grid, std::string& error);

}  // namespace trevik::models::inkling2
