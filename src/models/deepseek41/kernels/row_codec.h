// Device side of the latent row formats: block reductions and the encoders of one row held one
// value a thread. Included by the family's kernel sources only.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "models/deepseek41/kernels/latent_rows.h"
#include "trevik/kernels/convert.h"

namespace trevik::models::deepseek41::detail {

// The sum of v over a block of `warps` warps (every thread gets it), through `partials`
// (at least `warps` floats). Summed in a fixed order, so equal inputs give equal bits.
template <int warps>
__device__ __forceinline__ float block_sum(float v, float* partials) {
  for (int o = 16; o > 0; o >>= 1) v += __shfl_xor_sync(0xffffffffu, v, o);
  if ((threadIdx.x & 31) == 0) partials[threadIdx.x >> 5] = v;
  __syncthreads();
  float total = 0.0f;
  for (int k = 0; k < warps; ++k) total += partials[k];
  __syncthreads();
  return total;
}

// The turned value of index i of a pair-interleaved row tail: `own` is value i, `other` its pair
// partner; `first` says i is the pair's first value.
__device__ __forceinline__ float rope_value(float own, float other, bool first, float inv_freq, int32_t pos) {
  float s, c;
  sincosf(inv_freq * static_cast<float>(pos), &s, &c);
  return first ? own * c - other * s : other * s + own * c;
}

__device__ __forceinline__ float group_max(float a, int width) {
  for (int o = width / 2; o > 0; o >>= 1) a = fmaxf(a, __shfl_xor_sync(0xffffffffu, a, o));
  return a;
}

// RowFp8 from a block of 512 threads, thread i holding value i.
__device__ __forceinline__ void store_fp8_row(float v, RowFp8* row) {
  const int i = threadIdx.x;
  const float amax = group_max(fabsf(v), 32);
  int e = 127;
  if (amax > 0.0f) {
    const uint32_t b = __float_as_uint(amax / 448.0f);
    e = static_cast<int>(b >> 23) + ((b & 0x7fffffu) != 0 ? 1 : 0);
    e = e < 1 ? 1 : e > 253 ? 253 : e;
  }
  const float inv = __uint_as_float(static_cast<uint32_t>(254 - e) << 23);
  row->v[i] = static_cast<uint8_t>(kernels::cvt_e4m3x2(0.0f, v * inv) & 0xffu);
  if ((i & 31) == 0) row->scale[i >> 5] = static_cast<uint8_t>(e);
}

// E2M1 values under one E4M3 scale per 16 values, from threads holding one value each (every
// lane of the warp takes part; `i` is the value's index in the row; lanes with `write` false
// only take part).
__device__ __forceinline__ void store_fp4_values(float v, int i, uint8_t* values, uint8_t* scales,
                                                 bool write = true) {
  const float amax = group_max(fabsf(v), 16);
  const uint8_t sb = static_cast<uint8_t>(kernels::cvt_e4m3x2(0.0f, amax / 6.0f) & 0xffu);
  const float s = e4m3_decode(sb);
  const float q = s > 0.0f ? v / s : 0.0f;
  const float next = __shfl_down_sync(0xffffffffu, q, 1);
  if (write && (i & 1) == 0) values[i >> 1] = kernels::cvt_e2m1x2(next, q);
  if (write && (i & 15) == 0) scales[i >> 4] = sb;
}

__device__ __forceinline__ void store_f16(float v, uint16_t* out) { *out = __half_as_ushort(__float2half_rn(v)); }

}  // namespace trevik::models::deepseek41::detail
