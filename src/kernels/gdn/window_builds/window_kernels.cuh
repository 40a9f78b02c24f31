// The kernels of the fused decode window: one launch per layer, the four blocks of a value head
// joined in a cluster that shares the gate computation and the output norm through distributed
// shared memory; also its per-segment form for windows over several sequences. Each source of
// this folder includes this file and builds the launchers of one gate row width (window_builds.h).
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/gdn/dec_gdn.h"
#include "kernels/gdn/gdn_launch.h"
#include "kernels/gdn/window_builds/window_builds.h"
#include "kernels/gdn/window_body.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::kernels {

using namespace gdn;

namespace gdn {

// The whole window for the blocks of one cluster (value head blockIdx.x / 4).
template <int A, int B>
__device__ __forceinline__ void fused_window(const DecRecArgs& a, WindowSmem<A, B>& sm, const WinIo& io) {
  const HeadMap hm = head_map(a);
  const int l = blockIdx.x / 4;
  const int rank = static_cast<int>(cluster_rank());
  const int i = threadIdx.x, w = i / 32, lane = i % 32;
  const int h = hm.value_head(l, a.k_heads);
  const int j = 32 * rank + lane;
  const int n = io.n;
  RecSmem<A>& r = sm.r;

  stamp(a.stamps, io.stamp_block, 0);
  stage_gate_weights<B>(sm.wa, sm.wb, a, h);
  float S[32];
  load_state(S, io.state, a.v_heads, h, j, w);
  load_parents<A>(r, io.parents, io.n);
  stamp(a.stamps, io.stamp_block, 1);
  if (a.pdl_trigger) launch_dependents();
  const float dt_bias = a.dt_bias[h], ssm_a = a.ssm_a[h];
  cp_async_wait<0>();
  __syncthreads();
  cluster_sync();  // every block of the cluster exists before the others write into it

  // Gates: the 16 warps of the cluster share the rows; every block receives all of them.
  for (int t = 4 * rank + w; t < n; t += 16) {
    float g, beta;
    gate_row<B>(sm.wa, sm.wb, a.x + static_cast<size_t>(io.row0 + t) * a.width, dt_bias, ssm_a, lane, g,
                beta);
    if (lane < 4) {
      *map_shared_rank(&r.g[t], lane) = g;
      *map_shared_rank(&r.beta[t], lane) = beta;
    }
  }
  cluster_arrive();
  grid_dependency_wait();
  cluster_wait();
  stamp(a.stamps, io.stamp_block, 2);
  if (i < n) {
    if (rank == 0 && io.g) io.g[static_cast<size_t>(i) * a.v_heads + h] = r.g[i];
    if (rank == 1 && io.beta) io.beta[static_cast<size_t>(i) * a.v_heads + h] = r.beta[i];
  }
  stamp(a.stamps, io.stamp_block, 3);

  conv_phase<A>(r, a, hm, io, l, rank, rank == 0 && l < hm.nk);
  stamp(a.stamps, io.stamp_block, 4);
  __syncthreads();
  stamp(a.stamps, io.stamp_block, 5);

  float o[A];
  if (io.parents)
    recur_tree<A>(S, r, n, o);
  else
    recur_chain<A>(S, r, n, o);
  stamp(a.stamps, io.stamp_block, 6);
  if (io.state_out && !io.parents) store_state(S, io.state_out, a.v_heads, h, j, w);

  // Output norm: every block's per-row sums of squares go to all four blocks.
  if (w == 0) {
    TREVIK_GDN_UNROLL
    for (int t = 0; t < A; ++t)
      if (t < n) {
        const float s = warp_sum(o[t] * o[t]);
        if (lane < 4) *map_shared_rank(&r.rows[t][rank], lane) = s;
      }
  }
  cluster_sync();
  stamp(a.stamps, io.stamp_block, 7);
  if (w == 0) {
    TREVIK_GDN_UNROLL
    for (int t = 0; t < A; ++t)
      if (t < n) write_output(a, o[t], sum4(r.rows[t]), io.row0 + t, hm.local_heads, l, j, lane);
  }
  stamp(a.stamps, io.stamp_block, 8);
  stamp(a.stamps, io.stamp_block, 9);
}

}  // namespace gdn

template <int A, int B>
__global__ void __launch_bounds__(kWindowThreads) rec_kernel(DecRecArgs a, int n) {
  __shared__ WindowSmem<A, B> sm;
  fused_window<A, B>(a, sm, window_io(a, n));
}

template <int B>
__global__ void __launch_bounds__(kWindowThreads) rec_tree32_kernel(DecRecArgs a, int n) {
  fused_window<32, B>(a, *dynamic_smem<WindowSmem<32, B>>(), window_io(a, n));
}

template <int A, int B>
__global__ void __launch_bounds__(kWindowThreads)
    rec_seg_kernel(DecRecArgs a, const SegRow* table, uint64_t layer_offset, const SegDst* dst,
                   uint64_t dst_offset, uint64_t gate_offset) {
  __shared__ WindowSmem<A, B> sm;
  WinIo io;
  if (!segment_io(a, table, layer_offset, dst, dst_offset, gate_offset, A, io)) return;
  fused_window<A, B>(a, sm, io);
}

namespace gdn {

template <int B>
void window_rec(const DecRecArgs& a, int n, int rows, dim3 grid, cudaStream_t stream) {
  const LaunchShape s = shape_of(grid, dim3(kWindowThreads), stream, 4);
  switch (rows) {
    case 2:
      launch_by_rule(s, rec_kernel<2, B>, a, n);
      break;
    case 4:
      launch_by_rule(s, rec_kernel<4, B>, a, n);
      break;
    case 8:
      launch_by_rule(s, rec_kernel<8, B>, a, n);
      break;
    default:
      launch_by_rule(s, rec_kernel<16, B>, a, n);
      break;
  }
}

template <int B>
void window_seg(const DecRecArgs& a, int rows, dim3 grid, cudaStream_t stream, const SegRow* table,
                uint64_t layer_offset, const SegDst* dst, uint64_t dst_offset, uint64_t gate_offset) {
  const LaunchShape s = shape_of(grid, dim3(kWindowThreads), stream, 4);
  switch (rows) {
    case 2:
      launch_by_rule(s, rec_seg_kernel<2, B>, a, table, layer_offset, dst, dst_offset, gate_offset);
      break;
    case 4:
      launch_by_rule(s, rec_seg_kernel<4, B>, a, table, layer_offset, dst, dst_offset, gate_offset);
      break;
    case 8:
      launch_by_rule(s, rec_seg_kernel<8, B>, a, table, layer_offset, dst, dst_offset, gate_offset);
      break;
    default:
      launch_by_rule(s, rec_seg_kernel<16, B>, a, table, layer_offset, dst, dst_offset, gate_offset);
      break;
  }
}

}  // namespace gdn

}  // namespace trevik::kernels
