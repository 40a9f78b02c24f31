#include "models/gemma4/picture.h"

#include <algorithm>
#include <cmath>

namespace trevik::models::gemma4 {

bool picture_size(int64_t w, int64_t h, uint32_t p, uint32_t m, int32_t budget, PictureGeometry& out,
                  std::string& error) {
  if (w < 1 || h < 1) {
    error = "an empty image";
    return false;
  }
  const int64_t s = static_cast<int64_t>(p) * static_cast<int64_t>(m);
  const int64_t B = std::max<int64_t>(budget, 0);
  const double allowance = static_cast<double>(B) * static_cast<double>(s) * static_cast<double>(s);
  if (s < 1) {
    error = "an image too small to resize";
    return false;
  }
  const double f = std::sqrt(allowance / (static_cast<double>(w) * static_cast<double>(h)));
  int64_t W = s * static_cast<int64_t>(std::floor(f * static_cast<double>(w) / static_cast<double>(s)));
  int64_t H = s * static_cast<int64_t>(std::floor(f * static_cast<double>(h) / static_cast<double>(s)));
  if (W == 0 && H == 0) {
    error = "an image too small to resize";
    return false;
  }
  if (W == 0) {
    W = s;
    H = s * std::min(B, h / w);
  } else if (H == 0) {
    H = s;
    W = s * std::min(B, w / h);
  }
  if (static_cast<double>(W) * static_cast<double>(H) > allowance) {
    error = "an image whose aspect ratio leaves it more patches than the budget";
    return false;
  }
  out.width = static_cast<int32_t>(W);
  out.height = static_cast<int32_t>(H);
  out.columns = static_cast<int32_t>(W / s);
  out.rows = static_cast<int32_t>(H / s);
  out.resize = W != w || H != h;
  return true;
}

vision::RgbImage prepare_picture(const vision::RgbImage& picture, const std::vector<uint8_t>& alpha,
                                 const PictureGeometry& geometry) {
  vision::RgbImage flat = picture;
  const size_t pixels = static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height);
  if (!alpha.empty() && alpha.size() >= pixels && flat.rgb.size() >= pixels * 3) {
    for (size_t i = 0; i < pixels; ++i) {
      const int a = alpha[i];
      for (size_t c = 0; c < 3; ++c) {
        const int v = flat.rgb[i * 3 + c];
        flat.rgb[i * 3 + c] = static_cast<uint8_t>(((v - 255) * a + 65152) / 255);
      }
    }
  }
  if (geometry.resize) return vision::resize_image(flat, geometry.width, geometry.height);
  return flat;
}

}  // namespace trevik::models::gemma4
