/*
 * Chooses a canvas whose merged tokens, newlines and end rows fit a token limit, then letterboxes
 * a picture into it and cuts it into normalised patches. plan_image works from the dimensions
 * alone, and image_patch_rows needs its plan to lay out the canvas. The resulting rows, in grid
 * order, are the input of the encoder's patch product.
 */
#include "models/deepseek41/kernels/image_plan.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace trevik::models::deepseek41 {
namespace {

int32_t round_up14(int32_t v) { return (v + kImagePatch - 1) / kImagePatch * kImagePatch; }

float bf16_round(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  // Adds just under half a unit plus the lowest kept bit, then truncates. A tie (low half 0x8000)
  // therefore carries only when that bit is 1, which gives round-half-to-even.
  x = (x + 0x7fffu + ((x >> 16) & 1u)) & 0xffff0000u;
  std::memcpy(&f, &x, 4);
  return f;
}

}  // namespace

ImagePlan plan_image(int32_t width, int32_t height, int32_t merge, int32_t min_pixels, int32_t max_tokens) {
  // Enlarges small pictures with their aspect kept: 100 x 100 with a minimum of 40,000 becomes 200
  // x 200. The token limit comes later and wins over this minimum.
  if (min_pixels > 0 && width > 0 && height > 0 && static_cast<int64_t>(width) * height < min_pixels) {
    const double s = std::sqrt(static_cast<double>(min_pixels) / (static_cast<double>(width) * height));
    width = static_cast<int32_t>(std::floor(width * s));
    height = static_cast<int32_t>(std::floor(height * s));
  }
  // One merged token costs 4 rows: start, token, newline, end.
  max_tokens = std::max(max_tokens, 4);
  merge = std::max(merge, 1);
  const int32_t w = std::max(width, 1), h = std::max(height, 1);
  int32_t W = round_up14(w), H = round_up14(h);
  const int64_t tokens = (static_cast<int64_t>((W / 14 + merge - 1) / merge) + 1) * ((H / 14 + merge - 1) / merge) + 2;
  if (tokens > max_tokens) {
    const int32_t u = max_tokens - 2;
    const float k = static_cast<float>(h) / static_cast<float>(w);
    const int32_t g = merge * kImagePatch;
    // c solves (c + 1) x c x k = u, the ideal fractional column count. For 1000 x 500, merge 3 and
    // a limit of 200, u is 198, k 0.5 and c about 19.4.
    const float c = std::sqrt(static_cast<float>(u) / k + 0.25f) - 0.5f;
    if (c < 1.0f) {
      W = g;
      // A single column costs two rows per token row, hence u / 2.
      H = (u / 2) * g;
    } else if (c * k < 1.0f) {
      // A single row spends three on start, newline and end.
      W = (max_tokens - 3) * g;
      H = g;
    } else {
      // The smaller ratio keeps both sides within whole tokens. In the example 9 x 42 / 500 beats
      // 19 x 42 / 1000, giving 18 columns by 9 rows, 173 in all.
      const float s = std::min(std::floor(c * k) * static_cast<float>(g) / static_cast<float>(h),
                               std::floor(c) * static_cast<float>(g) / static_cast<float>(w));
      W = static_cast<int32_t>(std::floor(s * static_cast<float>(w) / 14.0f)) * 14;
      H = static_cast<int32_t>(std::floor(s * static_cast<float>(h) / 14.0f)) * 14;
    }
  }
  ImagePlan p;
  p.width_px = std::max(W, kImagePatch);
  p.height_px = std::max(H, kImagePatch);
  p.grid_w = p.width_px / kImagePatch;
  p.grid_h = p.height_px / kImagePatch;
  p.cols = (p.grid_w + merge - 1) / merge;
  p.rows = (p.grid_h + merge - 1) / merge;
  p.merge = merge;
  return p;
}

void image_patch_rows(const vision::RgbImage& picture, const ImagePlan& plan, std::vector<float>& rows) {
  rows.clear();
  const int32_t w = picture.width, h = picture.height, W = plan.width_px, H = plan.height_px;
  if (w <= 0 || h <= 0 || W <= 0 || H <= 0 || plan.grid_w <= 0 || plan.grid_h <= 0) return;
  if (static_cast<int64_t>(plan.grid_w) * kImagePatch > W || static_cast<int64_t>(plan.grid_h) * kImagePatch > H) return;
  if (picture.rgb.size() < static_cast<size_t>(w) * h * 3) return;
  const double ra = static_cast<double>(w) / h, rb = static_cast<double>(W) / H;
  int64_t u, v;
  if (ra == rb) {
    u = W;
    v = H;
  } else if (ra > rb) {
    // The picture is relatively wider, so it fills the width: 300 x 100 on a 420 x 280 canvas
    // becomes 420 x 140, with 70 grey rows above and below.
    u = W;
    v = std::llrint(static_cast<double>(h) / w * W);
  } else {
    u = std::llrint(static_cast<double>(w) / h * H);
    v = H;
  }
  // Keeps the resized picture inside the canvas, which the row copies below rely on.
  u = std::max<int64_t>(1, std::min<int64_t>(W, u));
  v = std::max<int64_t>(1, std::min<int64_t>(H, v));
  const vision::RgbImage resized = vision::resize_image(picture, static_cast<int32_t>(u), static_cast<int32_t>(v));
  std::vector<uint8_t> canvas(static_cast<size_t>(W) * H * 3, 127);
  const int64_t x0 = std::llrint((W - u) / 2.0), y0 = std::llrint((H - v) / 2.0);
  for (int64_t y = 0; y < v; ++y)
    std::memcpy(&canvas[((y0 + y) * W + x0) * 3], &resized.rgb[static_cast<size_t>(y * u * 3)], static_cast<size_t>(u) * 3);
  rows.resize(static_cast<size_t>(plan.grid_w) * plan.grid_h * kPatchValues);
  for (int32_t gy = 0; gy < plan.grid_h; ++gy)
    for (int32_t gx = 0; gx < plan.grid_w; ++gx) {
      float* out = &rows[(static_cast<size_t>(gy) * plan.grid_w + gx) * kPatchValues];
      for (int ch = 0; ch < 3; ++ch)
        for (int py = 0; py < kImagePatch; ++py)
          for (int px = 0; px < kImagePatch; ++px) {
            const uint8_t p = canvas[((static_cast<size_t>(gy) * kImagePatch + py) * W + gx * kImagePatch + px) * 3 + ch];
            *out++ = bf16_round((static_cast<float>(p) / 255.0f - 0.5f) * 2.0f);
          }
    }
}

}  // namespace trevik::models::deepseek41
