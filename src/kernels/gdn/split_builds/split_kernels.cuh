// The kernels of the split decode window: a gates kernel for all rows and the recurrence without
// clusters leaving an un-normalised output. Each split_<width>.cu of this folder includes this file
// and builds the launchers of one gate row width (split_builds.h); split_seg.cu builds the
// per-segment kernels and the norm.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/gdn/dec_gdn.h"
#include "kernels/gdn/gdn_launch.h"
#include "kernels/gdn/split_builds/split_builds.h"
#include "kernels/gdn/window_body.h"

namespace trevik::kernels {

using namespace gdn;

namespace gdn {

// The un-normalised outputs of the first warp into pre_norm, and the one-row state in place.
template <int A>
__device__ __forceinline__ void finish_split(const DecRecArgs& a, const WinIo& io, const float (&S)[32],
                                             const float (&o)[A], int local_heads, int l, int h, int j) {
  const int w = threadIdx.x / 32;
  if (w == 0) {
    TREVIK_GDN_UNROLL
    for (int t = 0; t < A; ++t)
      if (t < io.n) a.pre_norm[(static_cast<size_t>(io.row0 + t) * local_heads + l) * kHeadDim + j] = o[t];
  }
  if (a.commit_single && io.n == 1) store_state(S, io.state, a.v_heads, h, j, w);
}

}  // namespace gdn

template <int B>
__global__ void __launch_bounds__(kWindowThreads) gates_kernel(DecRecArgs a, int n, float* gates) {
  __shared__ __align__(16) __nv_bfloat16 wa[B * 256];
  __shared__ __align__(16) __nv_bfloat16 wb[B * 256];
  const int h = blockIdx.x, w = threadIdx.x / 32, lane = threadIdx.x % 32;
  stage_gate_weights<B>(wa, wb, a, h);
  const float dt_bias = a.dt_bias[h], ssm_a = a.ssm_a[h];
  cp_async_wait<0>();
  __syncthreads();
  grid_dependency_wait();
  const int t = 4 * blockIdx.y + w;
  if (t >= n) return;
  float g, beta;
  gate_row<B>(wa, wb, a.x + static_cast<size_t>(t) * a.width, dt_bias, ssm_a, lane, g, beta);
  if (lane == 0) {
    gates[static_cast<size_t>(t) * a.v_heads + h] = g;
    gates[static_cast<size_t>(n + t) * a.v_heads + h] = beta;
  }
}

template <int A, int B>
__global__ void __launch_bounds__(kWindowThreads) rec_split_kernel(DecRecArgs a, int n) {
  __shared__ WindowSmem<A, B> sm;
  RecSmem<A>& r = sm.r;
  const HeadMap hm = head_map(a);
  const WinIo io = window_io(a, n);
  const int l = blockIdx.x / 4, rank = blockIdx.x % 4;
  const int i = threadIdx.x, w = i / 32, lane = i % 32;
  const int h = hm.value_head(l, a.k_heads);
  const int j = 32 * rank + lane;

  stamp(a.stamps, blockIdx.x, 0);
  stage_gate_weights<B>(sm.wa, sm.wb, a, h);
  float S[32];
  load_state(S, a.state, a.v_heads, h, j, w);
  load_parents<A>(r, a.parents, n);
  stamp(a.stamps, blockIdx.x, 1);
  if (a.pdl_trigger) launch_dependents();
  const float dt_bias = a.dt_bias[h], ssm_a = a.ssm_a[h];
  cp_async_wait<0>();
  __syncthreads();
  for (int t = w; t < n; t += 4) {
    float g, beta;
    gate_row<B>(sm.wa, sm.wb, a.x + static_cast<size_t>(t) * a.width, dt_bias, ssm_a, lane, g, beta);
    if (lane == 0) r.g[t] = g, r.beta[t] = beta;
  }
  grid_dependency_wait();
  __syncthreads();
  stamp(a.stamps, blockIdx.x, 2);
  if (i < n) {
    if (rank == 0 && a.g_out) a.g_out[static_cast<size_t>(i) * a.v_heads + h] = r.g[i];
    if (rank == 1 && a.beta_out) a.beta_out[static_cast<size_t>(i) * a.v_heads + h] = r.beta[i];
  }
  stamp(a.stamps, blockIdx.x, 3);
  conv_phase<A>(r, a, hm, io, l, rank, rank == 0 && l < hm.nk);
  stamp(a.stamps, blockIdx.x, 4);
  __syncthreads();
  stamp(a.stamps, blockIdx.x, 5);
  float o[A];
  if (a.parents)
    recur_tree<A>(S, r, n, o);
  else
    recur_chain<A>(S, r, n, o);
  stamp(a.stamps, blockIdx.x, 6);
  finish_split<A>(a, io, S, o, hm.local_heads, l, h, j);
}

namespace gdn {

template <int B>
void split_gates(const DecRecArgs& a, int n, float* gates, dim3 grid, cudaStream_t stream) {
  launch_by_rule(shape_of(grid, dim3(kWindowThreads), stream), gates_kernel<B>, a, n, gates);
}

template <int B>
void split_rec(const DecRecArgs& a, int n, int rows, dim3 grid, cudaStream_t stream) {
  const LaunchShape s = shape_of(grid, dim3(kWindowThreads), stream);
  switch (rows) {
    case 2:
      launch_by_rule(s, rec_split_kernel<2, B>, a, n);
      break;
    case 4:
      launch_by_rule(s, rec_split_kernel<4, B>, a, n);
      break;
    case 8:
      launch_by_rule(s, rec_split_kernel<8, B>, a, n);
      break;
    default:
      launch_by_rule(s, rec_split_kernel<16, B>, a, n);
      break;
  }
}

}  // namespace gdn

}  // namespace trevik::kernels
