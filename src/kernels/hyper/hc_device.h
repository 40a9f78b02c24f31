// Device pieces shared by the fused window read and the wide int8-row read: the streams with the
// previous block's write folded in, and the Q8_1 block of 32 layer-input values.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>

#include "kernels/hyper/hc_fused_args.h"
#include "trevik/kernels/block_dots.h"
#include "trevik/kernels/ptx_target.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::kernels::hc_detail {

// The block's dynamic shared memory from its first 128-byte boundary (tensor loads land there;
// launches leave 127 bytes for it).
__device__ __forceinline__ uint8_t* smem_base() {
  uint8_t* raw = dynamic_smem<uint8_t>();
  return raw + ((128u - (smem_address(raw) & 127u)) & 127u);
}

__device__ __forceinline__ float half_at(const uint16_t* p) {
  return __half2float(__ushort_as_half(*p));
}

// Stream s of token t, column j, with the previous block's write folded in.
template <int W>
__device__ __forceinline__ float stream_x(const HcFusedArgs& a, int t, int s, int j) {
  constexpr int K = 4 * W;
  float x = a.streams_in[static_cast<size_t>(t) * K + s * W + j];
  if (!a.fused_write) return x;
  float y;
  if (a.prev_parts) {
    y = 0.0f;
    const float* parts = a.prev_parts + static_cast<size_t>(t) * a.n_prev_parts * W;
    for (int k = 0; k < a.n_prev_parts; ++k)
      y = fmaf(parts[static_cast<size_t>(k) * W + j], a.prev_part_weights[t * a.n_prev_parts + k], y);
    if (a.prev_shared) y += a.prev_shared[static_cast<size_t>(t) * W + j];
  } else {
    y = a.prev_out[static_cast<size_t>(t) * W + j];
  }
  const float gate = 2.0f / (1.0f + expf(-a.prev_post[t * 4 + s] * 0.25f));
  return fmaf(gate, y, x);
}

// One Q8_1 block of 32 values (one thread): codes divide by the unrounded scale.
__device__ __forceinline__ void q8_block(const float* v, block_q8_1* out) {
  float amax = 0.0f, sum = 0.0f;
  for (int i = 0; i < 32; ++i) {
    amax = fmaxf(amax, fabsf(v[i]));
    sum += v[i];
  }
  const float d = fminf(amax / 127.0f, 65504.0f);
  block_q8_1 b;
  b.d = __half_as_ushort(__float2half_rn(d));
  b.s = __half_as_ushort(__float2half_rn(fminf(fmaxf(sum, -65504.0f), 65504.0f)));
  for (int i = 0; i < 32; ++i) {
    const float q = d == 0.0f ? 0.0f : fminf(fmaxf(roundf(v[i] / d), -127.0f), 127.0f);
    b.qs[i] = static_cast<int8_t>(q);
  }
  *out = b;
}

// 32 values as a block whose codes use the FP16-rounded scale (the low-rank vector's blocks):
// returns that scale.
__device__ __forceinline__ float q8_codes_half_scale(const float* v, int8_t* codes) {
  float amax = 0.0f;
  for (int i = 0; i < 32; ++i) amax = fmaxf(amax, fabsf(v[i]));
  const float d = __half2float(__float2half_rn(fminf(amax / 127.0f, 65504.0f)));
  for (int i = 0; i < 32; ++i)
    codes[i] = static_cast<int8_t>(d == 0.0f ? 0.0f : fminf(fmaxf(roundf(v[i] / d), -127.0f), 127.0f));
  return d;
}

}  // namespace trevik::kernels::hc_detail
