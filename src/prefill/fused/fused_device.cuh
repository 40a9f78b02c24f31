// Device helpers shared by the fused expert kernels: warp reductions, the 8-bit code rule, half
// scales and the walk over a batch's work items.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <cstring>

#include "prefill/fused/fused.h"
#include "trevik/kernels/async_copy.h"
#include "trevik/kernels/mma.h"

// Loop unrolling hints for nvcc (the host compiler decides for itself).
#if defined(__CUDACC__)
#define TREVIK_FUSED_UNROLL _Pragma("unroll")
#else
#define TREVIK_FUSED_UNROLL
#endif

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

// Four bytes of shared or global memory (any alignment the caller's layout gives).
__device__ __forceinline__ uint32_t word_at(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// The integer bias that makes an int32 sum n readable as the float 12582912 + n (|n| < 2^22).
inline constexpr int kBiasBits = 0x4B400000;
inline constexpr float kBias = 12582912.0f;

// One m16n8k32 s8 product started from the bias: d[e] holds the biased sums as int bits.
__device__ __forceinline__ void mma_biased(int (&d)[4], const unsigned (&a)[4], const unsigned (&b)[2]) {
  const int c[4] = {kBiasBits, kBiasBits, kBiasBits, kBiasBits};
  kernels::mma_m16n8k32_s8s8_s32(d, a, b, c);
}

// Copies `rows` rows of one 64-value q8 block (80 bytes, five 16-byte pieces) into consecutive
// 80-byte places of `dst`: piece p of the threads first .. first + count - 1 of the block, row
// p / 5 from `src(row)`. A null source skips the row (its place keeps what it held).
template <class Src>
__device__ __forceinline__ void copy_q8_rows(uint8_t* dst, int rows, int first, int count, Src src) {
  for (int p = static_cast<int>(threadIdx.x) - first; p >= 0 && p < 5 * rows; p += count) {
    const uint8_t* from = src(p / 5);
    if (from) kernels::cp_async_16(dst + 80 * (p / 5) + 16 * (p % 5), from + 16 * (p % 5));
  }
}

// SwiGLU of the four units a thread holds for one token in a 4-slice warp tile (gate rows in
// elements e, up rows in e + 2 of acc[slice][group]) and the largest magnitude over the 32 units
// the eight lanes of the same lane mod 4 hold.
template <int NG>
__device__ __forceinline__ float swiglu_units(const float (&acc)[4][NG][4], int ng, int e, float (&h)[4]) {
  float amax = 0.0f;
  for (int i = 0; i < 4; ++i) {
    h[i] = swiglu(acc[i][ng][e], acc[i][ng][e + 2]);
    amax = fmaxf(amax, fabsf(h[i]));
  }
  for (int off = 4; off < 32; off <<= 1) amax = fmaxf(amax, __shfl_xor_sync(0xffffffffu, amax, off));
  return amax;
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
