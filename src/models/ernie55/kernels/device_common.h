// Device helpers the ernie55 kernel files share: warp sums, the accurate sigmoid, the
// hyper-connection coefficient step, and the row norm into Q8_1 blocks.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/mmvq/q81_quantize.h"
#include "models/ernie55/kernels/ops.h"
#include "trevik/kernels/fast_math.h"

namespace trevik::models::ernie55 {
namespace {

constexpr unsigned kFull = 0xffffffffu;
constexpr int kSlices = 16;  // K slices of the decode partial sums
constexpr int kMixRows = 24;

__device__ __forceinline__ float warp_sum(float v) {
  for (int o = 16; o > 0; o >>= 1) v += __shfl_xor_sync(kFull, v, o);
  return v;
}

// 1 / (1 + e^-v) with the accurate exponential and a correctly rounded reciprocal.
__device__ __forceinline__ float sigmoid_acc(float v) {
  return __frcp_rn(1.0f + expf(-v));
}

// The block sum of 256 threads: warp butterflies, then the 8 warp sums in warp order from 0 (every
// thread gets the total). `slots` holds 8 floats; the block synchronises twice.
__device__ __forceinline__ float block_sum_256(float v, float* slots) {
  v = warp_sum(v);
  if ((threadIdx.x & 31) == 0) slots[threadIdx.x >> 5] = v;
  __syncthreads();
  float t = 0.0f;
  for (int w = 0; w < 8; ++w) t += slots[w];
  __syncthreads();
  return t;
}

// Slice partial products of row r (K = 4 width values at x) against weight row j: each thread
// takes float4 groups of the slice at stride 256 groups (fused multiply-adds, x, y, z, w), the
// block reduces by warp butterflies and the 8 warp sums in warp order. Thread 0 gets dot and ss
// (ss only when with_ss).
__device__ __forceinline__ void slice_partial(const float* x, const float* wrow, int K, int slice, bool with_ss,
                                              float* slots, float& dot, float& ss) {
  const int len = K / kSlices;
  const float4* xv = reinterpret_cast<const float4*>(x + static_cast<int64_t>(slice) * len);
  const float4* wv = reinterpret_cast<const float4*>(wrow + static_cast<int64_t>(slice) * len);
  float d = 0.0f, s = 0.0f;
  for (int g = threadIdx.x; g < len / 4; g += 256) {
    const float4 a = __ldg(xv + g), b = __ldg(wv + g);
    d = fmaf(a.x, b.x, d);
    d = fmaf(a.y, b.y, d);
    d = fmaf(a.z, b.z, d);
    d = fmaf(a.w, b.w, d);
    if (with_ss) {
      s = fmaf(a.x, a.x, s);
      s = fmaf(a.y, a.y, s);
      s = fmaf(a.z, a.z, s);
      s = fmaf(a.w, a.w, s);
    }
  }
  dot = block_sum_256(d, slots);
  ss = with_ss ? block_sum_256(s, slots) : 0.0f;
}

// One warp finishes a row's 24 coefficients from its dot products (mix_dot[24], before the norm)
// and its sum of squares. `mix` is 24 floats of shared memory. Lanes 0..23 hold valid entries of
// out[24]; the caller stores them.
__device__ __forceinline__ float coef_lane(const float* mix_dot, float ss, int K, const float* scale,
                                           const float* bias, float eps_norm, float eps_hc, int iterations,
                                           float* mix) {
  const int lane = threadIdx.x & 31;
  const float d = eps_norm + sqrtf(ss / static_cast<float>(K));
  const float inv = 1.0f / d;
  if (lane < kMixRows) mix[lane] = inv * mix_dot[lane];
  __syncwarp();
  float out = 0.0f;
  if (lane < 4) out = sigmoid_acc(mix[lane] * scale[0] + bias[lane]) + eps_hc;
  else if (lane < 8) out = 2.0f * sigmoid_acc(mix[lane] * scale[1] + bias[lane]);
  // Lane i owns residual entry (s, o) = (i / 4, i mod 4); lanes 16..31 repeat lanes 0..15.
  const int i = lane & 15, s = i >> 2;
  const float L = mix[8 + i] * scale[2] + bias[8 + i];
  float m = __shfl_sync(kFull, L, 4 * s);
  for (int o = 1; o < 4; ++o) m = fmaxf(m, __shfl_sync(kFull, L, 4 * s + o));
  const float e = expf(L - m);
  float sum = 0.0f;
  for (int o = 0; o < 4; ++o) sum += __shfl_sync(kFull, e, 4 * s + o);
  float P = (1.0f / sum) * e + eps_hc;
  auto column = [&] {
    float cs = 0.0f;
    for (int s2 = 0; s2 < 4; ++s2) cs += __shfl_sync(kFull, P, 4 * s2 + (i & 3));
    P = P / (eps_hc + cs);
  };
  column();
  for (int it = 1; it < iterations; ++it) {
    float rs = 0.0f;
    for (int o = 0; o < 4; ++o) rs += __shfl_sync(kFull, P, 4 * s + o);
    P = P / (eps_hc + rs);
    column();
  }
  const float res = __shfl_sync(kFull, P, lane >= 8 ? (lane - 8) & 15 : 0);
  return lane >= 8 ? res : out;
}

// Normalises the row a block of 256 threads holds (thread t: float4 groups t + 256 j, j < n_groups
// = width / 1,024) and writes norm_out (floats) and q8_out (Q8_1 blocks), either may be null.
__device__ __forceinline__ void norm_finish(const float4* v, int n_groups, int width, const float* norm_w,
                                            float eps, float* norm_out, Q81* q8_out) {
  __shared__ float slots[8];
  float ss = 0.0f;
  for (int j = 0; j < n_groups; ++j) {
    ss = fmaf(v[j].x, v[j].x, ss);
    ss = fmaf(v[j].y, v[j].y, ss);
    ss = fmaf(v[j].z, v[j].z, ss);
    ss = fmaf(v[j].w, v[j].w, ss);
  }
  const float total = block_sum_256(ss, slots);
  const float r = kernels::fast_rsqrt(eps + total / static_cast<float>(width));
  const int t = threadIdx.x;
  for (int j = 0; j < n_groups; ++j) {
    const int g = t + 256 * j;
    const float4 w4 = __ldg(reinterpret_cast<const float4*>(norm_w) + g);
    const float4 y = make_float4(w4.x * (r * v[j].x), w4.y * (r * v[j].y), w4.z * (r * v[j].z),
                                 w4.w * (r * v[j].w));
    if (norm_out) reinterpret_cast<float4*>(norm_out)[g] = y;
    if (q8_out) {
      float amax = fmaxf(fmaxf(fmaxf(fabsf(y.x), fabsf(y.y)), fabsf(y.z)), fabsf(y.w));
      float sx = y.x, sy = y.y, sz = y.z, sw = y.w;
      for (int o = 4; o >= 1; o >>= 1) {
        amax = fmaxf(amax, __shfl_xor_sync(kFull, amax, o));
        sx += __shfl_xor_sync(kFull, sx, o);
        sy += __shfl_xor_sync(kFull, sy, o);
        sz += __shfl_xor_sync(kFull, sz, o);
        sw += __shfl_xor_sync(kFull, sw, o);
      }
      const float s = (sx + sz) + (sy + sw);
      const float d = kernels::q81_scale(amax);
      Q81* blk = q8_out + g / 8;
      const int p = 4 * (g & 7);
      blk->qs[p + 0] = static_cast<int8_t>(kernels::q81_round(y.x, d, amax));
      blk->qs[p + 1] = static_cast<int8_t>(kernels::q81_round(y.y, d, amax));
      blk->qs[p + 2] = static_cast<int8_t>(kernels::q81_round(y.z, d, amax));
      blk->qs[p + 3] = static_cast<int8_t>(kernels::q81_round(y.w, d, amax));
      if ((g & 7) == 0) blk->ds = kernels::q81_head(d, s);
    }
  }
}

}  // namespace
}  // namespace trevik::models::ernie55
