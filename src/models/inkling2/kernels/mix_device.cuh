// Device helpers of the 2304-wide row kernels: block sums in warp order, the state mix, the
// RMSNorm, Q8_1 rows and 16-bit pair-interleaved rows.
#pragma once

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/mmvq/q81_quantize.h"
#include "models/inkling2/kernels/mix.h"
#include "trevik/kernels/butterfly.h"

namespace trevik::models::inkling2::dev {

// Sums N values over the block: a butterfly per warp, then the warp partials added in warp
// order by one thread per value. `table` holds WARPS x N floats, `tot` N floats.
template <int WARPS, int N>
__device__ __forceinline__ void block_sums(float (&v)[N], float* table, float* tot) {
  const int warp = threadIdx.x / 32, lane = threadIdx.x % 32;
  kernels::butterflies<kernels::ButterflyAdd>(v);
  if (lane == 0)
    for (int i = 0; i < N; ++i) table[warp * N + i] = v[i];
  __syncthreads();
  if (threadIdx.x < N) {
    float s = 0.0f;
    for (int w = 0; w < WARPS; ++w) s += table[w * N + threadIdx.x];
    tot[threadIdx.x] = s;
  }
  __syncthreads();
  for (int i = 0; i < N; ++i) v[i] = tot[i];
  __syncthreads();
}

// The softmax weights of a mix from the states' squared sums and query dots: inv_i and w_i
// (p_i / Z, or with `attnres` p_i x (1 / Z) x inv_i).
__device__ __forceinline__ void mix_weights(const float* ss, const float* dot, int count, float e,
                                            bool attnres, float* inv, float* w) {
  float logit[6], m = -INFINITY;
  for (int i = 0; i < count; ++i) {
    inv[i] = 1.0f / sqrtf(ss[i] / static_cast<float>(kHidden) + e);
    logit[i] = dot[i] * inv[i] / 48.0f;  // sqrt(2304)
    m = fmaxf(m, logit[i]);
  }
  float p[6], z = 0.0f;
  for (int i = 0; i < count; ++i) {
    p[i] = expf(logit[i] - m);
    z += p[i];
  }
  for (int i = 0; i < count; ++i) w[i] = attnres ? (p[i] * (1.0f / z)) * inv[i] : p[i] / z;
}

// The mix of a 768-thread block's row: x[i][k] is state i at column t + 768 k.
__device__ __forceinline__ void mix768(const float (&x)[6][3], int count, const float* q, float* table,
                                       float* tot, float (&mix)[3]) {
  float v[12];
  for (int i = 0; i < 12; ++i) v[i] = 0.0f;
  for (int i = 0; i < count; ++i)
    for (int k = 0; k < 3; ++k) {
      v[i] = fmaf(x[i][k], x[i][k], v[i]);
      v[6 + i] = fmaf(q[k], x[i][k], v[6 + i]);
    }
  block_sums<24, 12>(v, table, tot);
  float inv[6], w[6];
  mix_weights(v, v + 6, count, 1e-6f, false, inv, w);
  for (int k = 0; k < 3; ++k) {
    float s = 0.0f;
    for (int i = 0; i < count; ++i) s = fmaf(w[i], x[i][k] * inv[i], s);
    mix[k] = s;
  }
}

// y = x / sqrt(mean(x^2) + eps) x weight, over a 768-thread block's row.
__device__ __forceinline__ void rms_norm768(const float (&x)[3], const float (&wgt)[3], float eps,
                                            float* table, float* tot, float (&y)[3]) {
  float v[1] = {x[0] * x[0] + x[1] * x[1] + x[2] * x[2]};
  block_sums<24, 1>(v, table, tot);
  const float inv = 1.0f / sqrtf(v[0] / static_cast<float>(kHidden) + eps);
  for (int k = 0; k < 3; ++k) y[k] = x[k] * inv * wgt[k];
}

// Row r of a Q8_1 row array from a 768-thread block: warp w quantises blocks w, w + 24, w + 48.
__device__ __forceinline__ void store_q8_row768(const float (&y)[3], void* q8, int r) {
  const int warp = threadIdx.x / 32, lane = threadIdx.x % 32;
  auto* row = static_cast<kernels::Q81Block*>(q8) + static_cast<int64_t>(r) * 72;
  for (int k = 0; k < 3; ++k) kernels::quantize_q81_lane(y[k], lane, row + warp + 24 * k);
}

// Position of column c in a 16-bit pair-interleaved row.
__device__ __forceinline__ int interleaved(int c) {
  const int i = c % 16;
  return c - i + (i < 8 ? 2 * i : 2 * (i - 8) + 1);
}
__device__ __forceinline__ void store16(void* out, bool bf16, int64_t row, int c, float v) {
  uint16_t b = bf16 ? __bfloat16_as_ushort(__float2bfloat16_rn(v)) : __half_as_ushort(__float2half_rn(v));
  static_cast<uint16_t*>(out)[row * kHidden + interleaved(c)] = b;
}

__device__ __forceinline__ float bf16_value(uint16_t b) {
  return __uint_as_float(static_cast<uint32_t>(b) << 16);
}

}  // namespace trevik::models::inkling2::dev
