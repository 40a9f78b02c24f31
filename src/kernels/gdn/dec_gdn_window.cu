// The fused decode window: one launch per layer, the four blocks of a value head joined in a
// cluster that shares the gate computation and the output norm through distributed shared
// memory. Also its per-segment form for windows over several sequences.
#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/gdn/dec_gdn.h"
#include "kernels/gdn/gdn_launch.h"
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

namespace {

constexpr int kTree32Smem = 64256;
static_assert(sizeof(WindowSmem<32, 20>) <= kTree32Smem);

bool tree32_opted_in = false;  // process-wide; set on the first launch whatever it returned

bool structure_ok(const DecRecArgs& a) {
  return dec_gdn_width_ok(a.width) && a.k_heads > 0 && a.v_heads % a.k_heads == 0 &&
         dec_gdn_local_heads(a) >= 1;
}

// The most rows a kernel instance takes for n rows.
int rows_bucket(int n) {
  return n <= 2 ? 2 : n <= 4 ? 4 : n <= 8 ? 8 : 16;
}

template <int A>
auto rec_for_width(int width) {
  return width == 2048 ? rec_kernel<A, 8> : width == 2560 ? rec_kernel<A, 10> : rec_kernel<A, 20>;
}

template <int A>
auto seg_for_width(int width) {
  return width == 2048 ? rec_seg_kernel<A, 8> : width == 2560 ? rec_seg_kernel<A, 10> : rec_seg_kernel<A, 20>;
}

}  // namespace

bool dec_gdn_width_ok(int width) {
  return width == 2048 || width == 2560 || width == 5120;
}

int dec_gdn_local_heads(const DecRecArgs& a) {
  if (a.split_heads == 0) return a.v_heads;
  if (a.split_heads < 0 || a.split_first < 0 || a.k_heads <= 0 || a.split_first + a.split_heads > a.k_heads)
    return -1;
  return a.split_heads * (a.v_heads / a.k_heads);
}

int dec_gdn_rec(const DecRecArgs& a, int n, cudaStream_t stream) {
  const bool rows_ok = (n >= 1 && n <= 16) || (n >= 17 && n <= 32 && a.width == 5120);
  // The state after a tree is not defined: a state copy with a parent table is refused.
  if (!rows_ok || !structure_ok(a) || (a.state_out && a.parents)) fail_exit("dec_gdn_rec: invalid arguments");
  const dim3 grid(dec_gdn_local_heads(a) * 4), block(kWindowThreads);
  if (n > 16) {
    if (!tree32_opted_in) {
      cudaFuncSetAttribute(rec_tree32_kernel<20>, cudaFuncAttributeMaxDynamicSharedMemorySize, kTree32Smem);
      tree32_opted_in = true;
    }
    launch_by_rule(shape_of(grid, block, stream, 4, kTree32Smem), rec_tree32_kernel<20>, a, n);
  } else {
    const LaunchShape s = shape_of(grid, block, stream, 4);
    switch (rows_bucket(n)) {
      case 2:
        launch_by_rule(s, rec_for_width<2>(a.width), a, n);
        break;
      case 4:
        launch_by_rule(s, rec_for_width<4>(a.width), a, n);
        break;
      case 8:
        launch_by_rule(s, rec_for_width<8>(a.width), a, n);
        break;
      default:
        launch_by_rule(s, rec_for_width<16>(a.width), a, n);
        break;
    }
  }
  check_launch("dec_gdn_rec");
  return 0;
}

int dec_gdn_rec_seg(const DecRecArgs& a, const SegRow* table, uint64_t layer_offset, int entries,
                    int max_rows, cudaStream_t stream, const SegDst* dst, uint64_t dst_offset,
                    uint64_t gate_offset) {
  if (entries < 1 || max_rows < 1 || max_rows > 16 || !table || a.split_heads != 0 || !structure_ok(a))
    fail_exit("dec_gdn_rec_seg: invalid arguments");
  const LaunchShape s = shape_of(dim3(a.v_heads * 4, entries), dim3(kWindowThreads), stream, 4);
  switch (rows_bucket(max_rows)) {
    case 2:
      launch_by_rule(s, seg_for_width<2>(a.width), a, table, layer_offset, dst, dst_offset, gate_offset);
      break;
    case 4:
      launch_by_rule(s, seg_for_width<4>(a.width), a, table, layer_offset, dst, dst_offset, gate_offset);
      break;
    case 8:
      launch_by_rule(s, seg_for_width<8>(a.width), a, table, layer_offset, dst, dst_offset, gate_offset);
      break;
    default:
      launch_by_rule(s, seg_for_width<16>(a.width), a, table, layer_offset, dst, dst_offset, gate_offset);
      break;
  }
  check_launch("dec_gdn_rec_seg");
  return 0;
}

}  // namespace trevik::kernels
