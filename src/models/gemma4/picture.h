// A picture's size on the gemma4 soft-token grid: blocks of merge x patch pixels, one block a
// soft token, within the pack's budget of soft tokens a picture; and its pixels made ready for
// the image encoder (alpha over white, resampled to that size).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vision/input/picture.h"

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

}  // namespace trevik::models::gemma4
