// Device helpers shared by the fused expert kernels: warp reductions, the 8-bit code rule, half
// scales and the walk over a batch's work items.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <cstring>

#include "prefill/fused/fused.h"

namespace trevik::prefill::fused::detail {

// The largest value over groups of `width` lanes.
__device__ __forceinline__ float warp_max(float v, int width = 32) {
  for (int off = width / 2; off > 0; off >>= 1) v = fmaxf(v, __shfl_xor_sync(0xffffffffu, v, off));
  return v;
}
__device__ __forceinline__ int warp_isum(int v, int width = 32) {
  for (int off = width / 2; off > 0; off >>= 1) v += __shfl_xor_sync(0xffffffffu, v, off);
  return v;
}
// Round to nearest even, clamped to [-127, 127]; NaN gives -127.
__device__ __forceinline__ int code_of(float v) {
  if (v != v) return -127;
  const float r = rintf(v);
  return r > 127.0f ? 127 : (r < -127.0f ? -127 : static_cast<int>(r));
}
__device__ __forceinline__ float half_at(const uint8_t* p) {
  uint16_t h;
  memcpy(&h, p, 2);
  return __half2float(__ushort_as_half(h));
}
// SwiGLU of a gate and an up accumulator with the fast exponential and division.
__device__ __forceinline__ float swiglu(float g, float u) {
  return __fmul_rn(u, __fdividef(g, __fadd_rn(1.0f, exp2f(__fmul_rn(-1.442695f, g)))));
}

// Work item w of a batch: its tile's expert, first slot and slot count (at most 64), and the chunk.
struct Item {
  int32_t expert, s0, rows, chunk;
};
__device__ __forceinline__ Item item_of(const Tables& t, int first, int w, int chunks) {
  const int tile = t.tile_start[first] + w / chunks;
  Item it;
  it.expert = t.tiles[2 * tile];
  it.s0 = t.tiles[2 * tile + 1];
  const int left = t.start[it.expert + 1] - it.s0;
  it.rows = left < 64 ? left : 64;
  it.chunk = w % chunks;
  return it;
}

}  // namespace trevik::prefill::fused::detail
