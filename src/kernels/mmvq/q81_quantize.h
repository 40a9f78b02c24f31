// One lane's share of quantizing a warp's 32 values into a q8_1 block, shared by the column
// quantizers and the fused SwiGLU int8-row product so that both write the same blocks.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/mmvq/native_mmvq.h"
#include "trevik/kernels/butterfly.h"
#include "trevik/kernels/fast_math.h"

namespace trevik::kernels {

// silu(g) x u with the approximate exponential and division.
__device__ __forceinline__ float swiglu_value(float g, float u) {
  const float c = -1.4426950408889634f;  // -log2(e)
  return ftz_mul(fast_div(g, ftz_add(1.0f, fast_exp2(ftz_mul(g, c)))), u);
}

__device__ __forceinline__ uint16_t clamped_half_bits(float v) {
  const float m = 65504.0f;
  const float c = v > m ? m : (v < -m ? -m : v);
  return __half_as_ushort(__float2half_rn(c));
}

// The q8_1 block rule shared by every producer: the scale of a block whose largest magnitude is
// amax (approximate division, clamped to +-65504), and one value's quant under that scale: half
// away from zero (v / d + 0.5 with v / d's sign, rounded toward zero, then truncated; exact in
// double, so the truncation sees the sum rounded toward zero), clamped to [-127, 127]; 0 in a
// block whose amax is 0.
__device__ __forceinline__ float q81_scale(float amax) {
  float d = fast_div(amax, 127.0f);
  if (fabsf(d) > 65504.0f) d = d < 0.0f ? -65504.0f : 65504.0f;
  return d;
}
__device__ __forceinline__ int q81_round(float v, float d, float amax) {
  if (amax == 0.0f) return 0;
  const float r = fast_div(v, d);
  const double t = trunc(static_cast<double>(r) + (r < 0.0f ? -0.5 : 0.5));
  return t > 127.0 ? 127 : (t < -127.0 ? -127 : static_cast<int>(t));
}
// The block's d/s word: d in the low half, the sum in the high half.
__device__ __forceinline__ uint32_t q81_head(float d, float sum) {
  return clamped_half_bits(d) | (static_cast<uint32_t>(clamped_half_bits(sum)) << 16);
}

// Lane `lane` holds value v of the block; every lane of the warp calls this. The magnitude and
// the sum cross the lanes together, one 64-bit shuffle a step.
__device__ __forceinline__ void quantize_q81_lane(float v, int lane, Q81Block* dst) {
  float amax = fabsf(v), sum = v;
#if !defined(__CUDACC__)
  // The host flavour takes the five steps in one exchange, with the same operations.
  struct FlushedAdd {
    float operator()(float own, float other) const { return ftz_add(own, other); }
  };
  float both[2] = {amax, sum};
  butterfly_host::run<32, ButterflyMax, FlushedAdd>(both);
  amax = both[0];
  sum = both[1];
#else
  for (int off = 16; off >= 1; off /= 2) {
    const unsigned long long both =
        (static_cast<unsigned long long>(__float_as_uint(sum)) << 32) | __float_as_uint(amax);
    const unsigned long long got = __shfl_xor_sync(0xffffffffu, both, off);
    amax = fmaxf(amax, __uint_as_float(static_cast<unsigned>(got)));
    sum = ftz_add(sum, __uint_as_float(static_cast<unsigned>(got >> 32)));
  }
#endif
  const float d = q81_scale(amax);
  dst->qs[lane] = static_cast<int8_t>(q81_round(v, d, amax));
  if (lane == 0) *reinterpret_cast<uint32_t*>(dst) = q81_head(d, sum);
}

}  // namespace trevik::kernels
