// One lane's share of quantizing a warp's 32 values into a q8_1 block, shared by the column
// quantizers and the fused SwiGLU int8-row product so that both write the same blocks.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/mmvq/native_mmvq.h"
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

// Lane `lane` holds value v of the block; every lane of the warp calls this.
__device__ __forceinline__ void quantize_q81_lane(float v, int lane, Q81Block* dst) {
  float amax = fabsf(v), sum = v;
  for (int off = 16; off >= 1; off /= 2) {
    amax = fmaxf(amax, __shfl_xor_sync(0xffffffffu, amax, off));
    sum = ftz_add(sum, __shfl_xor_sync(0xffffffffu, sum, off));
  }
  float d = fast_div(amax, 127.0f);
  if (fabsf(d) > 65504.0f) d = d < 0.0f ? -65504.0f : 65504.0f;
  int q = 0;
  if (amax != 0.0f) {
    const float r = fast_div(v, d);
    // Half away from zero: r + 0.5 with r's sign, rounded toward zero, then truncated (exact
    // in double, so the truncation sees the sum rounded toward zero).
    const double t = trunc(static_cast<double>(r) + (r < 0.0f ? -0.5 : 0.5));
    q = t > 127.0 ? 127 : (t < -127.0 ? -127 : static_cast<int>(t));
  }
  dst->qs[lane] = static_cast<int8_t>(q);
  if (lane == 0) {
    const uint32_t head = clamped_half_bits(d) | (static_cast<uint32_t>(clamped_half_bits(sum)) << 16);
    *reinterpret_cast<uint32_t*>(dst) = head;
  }
}

}  // namespace trevik::kernels
