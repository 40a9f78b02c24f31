// The rotary position rule of the latent attention and the indexer: pair i of a token at
// position p turns by p, or, for picture rows, by the height or width position of its table
// entry, and the rotation of one adjacent pair.
#pragma once

#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>

namespace trevik::models::hy4flash {

// The position pair i of a token at position p rotates by.
__device__ __forceinline__ int rotary_position(const int32_t* pos_table, int sections_h, int sections_w, int p, int i) {
  if (!pos_table) return p;
  int k = 0;
  if (i % 3 == 1 && i < 3 * sections_h)
    k = 1;
  else if (i % 3 == 2 && i < 3 * sections_w)
    k = 2;
  return pos_table[3 * static_cast<int64_t>(p) + k];
}

// p x theta^(-2i / dims), the power taken by the IEEE power function.
__device__ __forceinline__ float rotary_angle(int p, float theta, int i, int dims) {
  return static_cast<float>(p) * powf(theta, static_cast<float>(-2 * i) / static_cast<float>(dims));
}

// (a, b) turned by `angle`: (a cos - b sin, b cos + a sin).
__device__ __forceinline__ void rotate_pair(float a, float b, float angle, float& out_a, float& out_b) {
  const float c = cosf(angle), s = sinf(angle);
  out_a = a * c - b * s;
  out_b = b * c + a * s;
}

}  // namespace trevik::models::hy4flash
