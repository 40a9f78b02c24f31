// Pictures for the deepseek41 image encoder: the plan (canvas, 14 x 14 patch grid and merged
// token grid under a token limit) and the letterboxed patch rows of 588 values.
#pragma once

#include <cstdint>
#include <vector>

#include "vision/input/picture.h"

namespace trevik::models::deepseek41 {

inline constexpr int kImagePatch = 14;
inline constexpr int kPatchValues = 3 * kImagePatch * kImagePatch;  // 588

struct ImagePlan {
  int32_t width_px = 0, height_px = 0;  // the canvas, multiples of 14
  int32_t grid_w = 0, grid_h = 0;       // patches across and down
  int32_t cols = 0, rows = 0;           // merged tokens across and down
  int32_t merge = 1;
};

// The embedding rows a plan yields: start, each token row followed by a newline row, end.
inline int64_t image_output_rows(const ImagePlan& p) { return (static_cast<int64_t>(p.cols) + 1) * p.rows + 2; }

ImagePlan plan_image(int32_t width, int32_t height, int32_t merge, int32_t min_pixels, int32_t max_tokens);

// The picture resized into the plan's canvas (centred, grey 127 around it) as grid_w x grid_h
// rows of 588 values (channel, pixel row, pixel column), each (p / 255 - 0.5) x 2 rounded to
// BF16; rows is emptied when the picture or the plan is unusable.
void image_patch_rows(const vision::RgbImage& picture, const ImagePlan& plan, std::vector<float>& rows);

}  // namespace trevik::models::deepseek41
