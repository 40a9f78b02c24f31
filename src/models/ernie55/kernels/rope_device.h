// The one rotation formula of the ernie55 rotary kernels.
#pragma once

#include <cuda_runtime.h>

#include "models/ernie55/kernels/device_common.h"
#include "models/ernie55/kernels/rope.h"

namespace trevik::models::ernie55 {
namespace {

// Pair i of (x0, x1) at position p: forward (c, s) or inverse (c, -s), both scaled by mscale.
__device__ __forceinline__ void rotate_pair(float& x0, float& x1, const RopeTable& t, int i, int p, bool inverse) {
  const float angle = t.theta[i] * static_cast<float>(p);
  const float c = cosf(angle) * t.mscale, s = sinf(angle) * t.mscale;
  const float a = x0, b = x1;
  // Separate roundings (no contraction), the same in every flavour.
  if (!inverse) {
    x0 = __fsub_rn(__fmul_rn(a, c), __fmul_rn(b, s));
    x1 = __fadd_rn(__fmul_rn(b, c), __fmul_rn(a, s));
  } else {
    x0 = __fadd_rn(__fmul_rn(a, c), __fmul_rn(b, s));
    x1 = __fsub_rn(__fmul_rn(b, c), __fmul_rn(a, s));
  }
}

// One warp: the weightless RMS norm of a row of head_dim (lane sums at stride 32, butterfly), in
// place, then the rotation of its last 64 dimensions at p.
__device__ __forceinline__ void q_norm_rope_warp(float* row, int head_dim, float eps, const RopeTable& table,
                                                 int p) {
  const int lane = threadIdx.x & 31;
  float ss = 0.0f;
  for (int i = lane; i < head_dim; i += 32) ss = fmaf(row[i], row[i], ss);
  ss = warp_sum(ss);
  const float r = kernels::fast_rsqrt(eps + ss / static_cast<float>(head_dim));
  for (int i = lane; i < head_dim; i += 32) row[i] = row[i] * r;
  __syncwarp();
  float* tail = row + head_dim - 64;
  rotate_pair(tail[2 * lane], tail[2 * lane + 1], table, lane, p, false);
  __syncwarp();
}

// A block of 256 threads: row (head_dim floats) into s[0 .. head_dim) (s holds head_dim + 16
// floats) with the RMS norm by norm_w and the rotation at p. Ends with a barrier.
__device__ __forceinline__ void kv_norm_rope_block(const float* row, const float* norm_w, int head_dim, float eps,
                                                   const RopeTable& table, int p, float* s) {
  float ss = 0.0f;
  for (int i = threadIdx.x; i < head_dim; i += 256) {
    const float v = row[i];
    s[i] = v;
    ss = fmaf(v, v, ss);
  }
  ss = warp_sum(ss);
  if ((threadIdx.x & 31) == 0) s[head_dim + (threadIdx.x >> 5)] = ss;
  __syncthreads();
  float total = 0.0f;
  for (int w = 0; w < 8; ++w) total += s[head_dim + w];
  const float r = kernels::fast_rsqrt(eps + total / static_cast<float>(head_dim));
  for (int i = threadIdx.x; i < head_dim; i += 256) s[i] = (r * s[i]) * norm_w[i];
  __syncthreads();
  if (threadIdx.x < 32) {
    float* tail = s + head_dim - 64;
    rotate_pair(tail[2 * threadIdx.x], tail[2 * threadIdx.x + 1], table, threadIdx.x, p, false);
  }
  __syncthreads();
}

}  // namespace
}  // namespace trevik::models::ernie55
