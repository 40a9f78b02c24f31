// A picture's size on the gemma4 soft-token grid: blocks of merge x patch pixels, one block a
// soft token, within the pack's budget of soft tokens a picture; its pixels made ready for the
// image encoder (alpha over white, resampled to that size); and the encoder on the model's card
// that turns it into rows of the model's width.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pack/pack_file.h"
#include "vision/input/picture.h"
#include "vision/vision_host.h"

namespace trevik::models::gemma4 {

struct PictureGeometry {
  int32_t width = 0;   // pixels after resizing
  int32_t height = 0;
  int32_t columns = 0;  // blocks
  int32_t rows = 0;
  bool resize = false;
};

// The size a w x h picture is encoded at with patch p, merge m and budget B; false with the
// reason in `error` ("an empty image", "an image too small to resize", "an image whose aspect
// ratio leaves it more patches than the budget").
bool picture_size(int64_t w, int64_t h, uint32_t p, uint32_t m, int32_t budget, PictureGeometry& out,
                  std::string& error);

// The picture flattened over white with its alpha plane (one byte a pixel; empty: none), then
// resampled to the geometry's size when it says so.
vision::RgbImage prepare_picture(const vision::RgbImage& picture, const std::vector<uint8_t>& alpha,
                                 const PictureGeometry& geometry);

// The model's image encoder: the encoder and its device region, the projector's patch and merge
// sizes and the soft-token budget of a picture.
struct PictureEncoder {
  vision::ArenaVisionHost host;
  uint32_t patch = 0;
  uint32_t merge = 0;
  int32_t budget = 0;
  // Side of the grey warm-up picture.
  int32_t warmup_side = 1024;
};

// Loads the "gemma4v" projector of the pack's vision section, checks its width against the
// model's and encodes a grey warm-up picture; false with the reason in `error`.
bool vision_load(PictureEncoder& encoder, const pack::PackSection& section, int32_t width, int32_t budget,
                 std::string& error);
// The card bytes a picture's encoding takes: the region for the budget (0 without an encoder).
uint64_t vision_work_bytes(const PictureEncoder& encoder);
// Rows of the model's width of a decoded picture (reserving the encoder's region first).
bool encode_picture_rows(PictureEncoder& encoder, const vision::RgbImage& picture, const std::vector<uint8_t>& alpha,
                         const PictureGeometry& geometry, std::vector<float>& rows, std::string& error);
// Rows of a picture file (replacing what `rows` held): `tokens` rows, `geometry` its grid.
bool encode_picture(PictureEncoder& encoder, const uint8_t* bytes, size_t size, std::vector<float>& rows,
                    int32_t& tokens, PictureGeometry& geometry, std::string& error);

}  // namespace trevik::models::gemma4
