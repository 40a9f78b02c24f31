// Device helpers shared by the three geometry copies of the prompt kernels: the 16-bit element
// conversions, warp reductions, sigmoid and SiLU, and the rotary angles.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/dense/rope.h"

namespace trevik::prefill {

// f32 to bfloat16 by round-to-nearest-even on the bit pattern (no special case for NaN or infinity).
__device__ __forceinline__ uint16_t bf16_bits(float f) {
  const uint32_t b = __float_as_uint(f);
  return static_cast<uint16_t>((b + 0x7FFFu + ((b >> 16) & 1u)) >> 16);
}
__device__ __forceinline__ float bf16_float(uint16_t h) { return __uint_as_float(static_cast<uint32_t>(h) << 16); }
__device__ __forceinline__ uint16_t f16_bits(float f) { return __half_as_ushort(__float2half_rn(f)); }
__device__ __forceinline__ float f16_float(uint16_t h) { return __half2float(__ushort_as_half(h)); }

__device__ __forceinline__ float warp_sum(float v) {
  for (int off = 16; off > 0; off >>= 1) v = __fadd_rn(v, __shfl_xor_sync(0xffffffffu, v, off));
  return v;
}
__device__ __forceinline__ float warp_max(float v) {
  for (int off = 16; off > 0; off >>= 1) v = fmaxf(v, __shfl_xor_sync(0xffffffffu, v, off));
  return v;
}

// 1 / (1 + 2^(-x log2 e)) with the fast base-2 exponential and a correctly rounded reciprocal.
__device__ __forceinline__ float fast_sigmoid(float x) {
  return __frcp_rn(__fadd_rn(1.0f, exp2f(__fmul_rn(x, -1.44269502f))));
}
// v / (1 + e^-v), the division correctly rounded.
__device__ __forceinline__ float silu(float v) { return __fdiv_rn(v, __fadd_rn(1.0f, expf(-v))); }
// Rounds to nearest even and clamps to [-127, 127]; NaN gives -127.
__device__ __forceinline__ int8_t quant_i8(float v) {
  if (v != v) return -127;
  const float r = rintf(v);
  return static_cast<int8_t>(r > 127.0f ? 127 : (r < -127.0f ? -127 : static_cast<int>(r)));
}

// The row scale and the code multiplier of an 8-bit row whose largest magnitude is amax: int8
// codes of 127 / amax (scale amax / 127), or E4M3 codes of a scale amax / 448 (0 for a zero row).
__device__ __forceinline__ void row_scale_8bit(float amax, bool fp8, float& scale, float& inv) {
  if (fp8) {
    scale = amax == 0.0f ? 0.0f : __fdiv_rn(amax, 448.0f);
    inv = scale == 0.0f ? 0.0f : __frcp_rn(scale);
  } else {
    inv = amax == 0.0f ? 0.0f : __fdiv_rn(127.0f, amax);
    scale = __fdiv_rn(amax, 127.0f);
  }
}

// The rotary scalars a launcher hands to its kernel.
struct RopeArgs {
  float theta_scale, freq_scale, low, high, ext, attn;
};

// cos and sin of pair i at position p (both times the magnitude correction).
__device__ __forceinline__ void rope_angle(int i, int p, const RopeArgs& a, float& c, float& s) {
  const float te = __fmul_rn(powf(a.theta_scale, static_cast<float>(i)), static_cast<float>(p));
  const float ti = __fmul_rn(a.freq_scale, te);
  float theta = ti, m = a.attn;
  if (a.ext != 0.0f) {
    const float y = __fdiv_rn(__fsub_rn(static_cast<float>(i), a.low), fmaxf(0.001f, __fsub_rn(a.high, a.low)));
    const float ramp = __fsub_rn(1.0f, fminf(1.0f, fmaxf(0.0f, y)));
    const float mix = __fmul_rn(ramp, a.ext);
    theta = __fmaf_rn(mix, te, __fmul_rn(__fsub_rn(1.0f, mix), ti));
    m = __fmul_rn(m, __fmaf_rn(0.1f, logf(__frcp_rn(a.freq_scale)), 1.0f));
  }
  c = __fmul_rn(cosf(theta), m);
  s = __fmul_rn(sinf(theta), m);
}

// Rotates the pair (a, b) by (c, s).
__device__ __forceinline__ void rope_turn(float& a, float& b, float c, float s) {
  const float na = __fsub_rn(__fmul_rn(c, a), __fmul_rn(b, s));
  const float nb = __fmaf_rn(c, b, __fmul_rn(a, s));
  a = na;
  b = nb;
}

// The position of pair i in a row at position p: the image table's axis i mod 3 when set.
__device__ __forceinline__ int rope_position(int p, int i, const int32_t* image) {
  return image ? image[3 * static_cast<int64_t>(p) + i % 3] : p;
}

}  // namespace trevik::prefill
