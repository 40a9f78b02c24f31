// Plain CPU references of the window GEMM's weight layouts: Q8 planes of Q8_0 blocks and NVFP4
// planes of a matrix of values.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/quantize/quantize.h"
#include "device_vector.h"

namespace trevik::testing_support {

// Non-negative float to E4M3, nearest with ties to the even code, saturating at 448.
inline uint8_t e4m3_rn(float s) {
  uint8_t best = 0;
  for (int c = 1; c <= 0x7e; ++c) {
    const double dc = std::fabs(e4m3_value(static_cast<uint8_t>(c)) - static_cast<double>(s));
    const double db = std::fabs(e4m3_value(best) - static_cast<double>(s));
    if (dc < db || (dc == db && c % 2 == 0)) best = static_cast<uint8_t>(c);
  }
  return best;
}

// NVFP4 planes of rows x cols values: the 4-bit codes row by row, then the swizzled E4M3 scales
// of 16-value groups; the global scale (amax / 2688, 1 for a zero matrix) in `gs`, and with `coded`
// the values the planes hold (global scale included).
inline std::vector<uint8_t> nvfp4_planes_ref(const std::vector<float>& v, int64_t rows, int64_t cols, float& gs,
                                             std::vector<float>* coded = nullptr) {
  if (coded) coded->assign(v.size(), 0.0f);
  float a = 0;
  for (float x : v) a = std::fmax(a, std::fabs(x));
  gs = a > 0 ? a / 2688.0f : 1.0f;
  std::vector<uint8_t> out(static_cast<size_t>(rows * cols * 9 / 16), 0);
  static const float mags[8] = {0, 0.5f, 1, 1.5f, 2, 3, 4, 6};
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t g = 0; g < cols / 16; ++g) {
      const float* x = &v[static_cast<size_t>(r * cols + 16 * g)];
      float m = 0;
      for (int k = 0; k < 16; ++k) m = std::fmax(m, std::fabs(x[k]));
      const uint8_t e = e4m3_rn(std::fmin(m / (gs * 6.0f), 448.0f));
      const float scale = e4m3_value(e);
      const float inv = scale > 0 ? 1.0f / (gs * scale) : 0.0f;
      for (int k = 0; k < 16; ++k) {
        const float t = inv * x[k];
        int best = 0;  // nearest magnitude, ties to the even index, saturating at 6
        for (int i = 1; i < 8; ++i) {
          const float di = std::fabs(std::fabs(t) - mags[i]), db = std::fabs(std::fabs(t) - mags[best]);
          if (di < db || (di == db && i % 2 == 0)) best = i;
        }
        const int code = best | (t < 0 && best != 0 ? 8 : 0);
        if (coded) (*coded)[static_cast<size_t>(r * cols + 16 * g + k)] = (code & 8 ? -mags[best] : mags[best]) * scale * gs;
        out[static_cast<size_t>(r * cols / 2 + 8 * g + k / 2)] |= static_cast<uint8_t>(code << (4 * (k % 2)));
      }
      out[static_cast<size_t>(rows * cols / 2 + kernels::nvfp4p::scale_index(r, g, cols))] = e;
    }
  return out;
}

// The values of rows x k Q8_0 blocks (34 bytes: an FP16 scale, then 32 int8).
inline std::vector<float> q8_0_values(const std::vector<uint8_t>& q8, int64_t rows, int64_t k) {
  std::vector<float> v(static_cast<size_t>(rows * k));
  for (size_t b = 0; b < v.size() / 32; ++b) {
    uint16_t h;
    std::memcpy(&h, &q8[b * 34], 2);
    for (int j = 0; j < 32; ++j) v[b * 32 + j] = half_value(h) * static_cast<float>(static_cast<int8_t>(q8[b * 34 + 2 + j]));
  }
  return v;
}

// Q8 planes of rows x k Q8_0 blocks: the int8 values row by row, then the FP16 block scales in
// block order.
inline std::vector<uint8_t> q8_planes_ref(const std::vector<uint8_t>& q8, int64_t rows, int64_t k) {
  std::vector<uint8_t> out(q8.size());
  const size_t blocks = static_cast<size_t>(rows * k / 32);
  for (size_t b = 0; b < blocks; ++b) {
    std::memcpy(&out[b * 32], &q8[b * 34 + 2], 32);
    std::memcpy(&out[blocks * 32 + 2 * b], &q8[b * 34], 2);
  }
  return out;
}

}  // namespace trevik::testing_support
