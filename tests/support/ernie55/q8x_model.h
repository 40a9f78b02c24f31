// CPU model of the q8x kernels' arithmetic: per thread (128 of them) the fused sums over its
// blocks j, then warps 1..3 added to warp 0 in order and a butterfly over the lanes.
#pragma once

#include <cuda_fp16.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace trevik::testing_support::ernie55 {

// Output i of column c for a rows x width Q8_0 matrix (34-byte blocks) and Q8_1 columns (36-byte
// blocks: d/s word, then 32 quants).
inline float q8x_dot(const uint8_t* w, const uint8_t* x, int width, int row, int col) {
  const int nb = width / 32, W = width / 1024;
  float th[128];
  for (int t = 0; t < 128; ++t) {
    float acc = 0.0f;
    for (int j = 0; j < W; ++j) {
      const int b = t / 4 + 32 * j, q = t % 4;
      const uint8_t* wb = w + (size_t(row) * nb + b) * 34;
      const uint8_t* xb = x + (size_t(col) * nb + b) * 36;
      uint16_t dwh, dxh;
      std::memcpy(&dwh, wb, 2);
      std::memcpy(&dxh, xb, 2);
      const float dw = __half2float(__ushort_as_half(dwh)), dx = __half2float(__ushort_as_half(dxh));
      int isum = 0;
      for (int k = 0; k < 8; ++k)
        isum += int(int8_t(wb[2 + 8 * q + k])) * int(int8_t(xb[4 + 8 * q + k]));
      acc = std::fmaf(dx * dw, float(isum), acc);
    }
    th[t] = acc;
  }
  float lanes[32];
  for (int l = 0; l < 32; ++l) {
    float v = th[l];
    for (int k = 1; k < 4; ++k) v += th[32 * k + l];
    lanes[l] = v;
  }
  for (int o = 16; o > 0; o >>= 1) {
    float n[32];
    for (int l = 0; l < 32; ++l) n[l] = lanes[l] + lanes[l ^ o];
    std::memcpy(lanes, n, sizeof lanes);
  }
  return lanes[0];
}

}  // namespace trevik::testing_support::ernie55
