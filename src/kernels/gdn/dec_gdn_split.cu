// The split and segmented forms of the decode window: a gates kernel for all rows, the
// recurrence without clusters leaving an un-normalised output, the separate norm, and the
// per-segment convolution and recurrence of windows over several sequences.
#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/gdn/dec_gdn.h"
#include "kernels/gdn/gdn_launch.h"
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

__global__ void __launch_bounds__(kWindowThreads) rec_norm_kernel(DecRecArgs a, int n) {
  if (a.pdl_trigger) launch_dependents();
  grid_dependency_wait();
  const int H = head_map(a).local_heads;
  const int lane = threadIdx.x % 32;
  const int num = 4 * blockIdx.x + threadIdx.x / 32;
  if (num >= n * H) return;
  const int row = num / H, l = num % H;
  const float* p = a.pre_norm + static_cast<size_t>(num) * kHeadDim;
  float o[4], s[4];
  TREVIK_GDN_UNROLL
  for (int m = 0; m < 4; ++m) {
    o[m] = p[lane + 32 * m];
    s[m] = warp_sum(o[m] * o[m]);
  }
  const float sum = sum4(s);
  TREVIK_GDN_UNROLL
  for (int m = 0; m < 4; ++m) write_output(a, o[m], sum, row, H, l, 32 * m + lane, lane);
}

template <int A>
__global__ void __launch_bounds__(kWindowThreads)
    seg_conv_kernel(DecRecArgs a, const SegRow* table, uint64_t layer_offset, const SegDst* dst,
                    uint64_t dst_offset, uint64_t gate_offset, const float* gates, int total_rows) {
  __shared__ RecSmem<A> r;
  WinIo io;
  if (!segment_io(a, table, layer_offset, dst, dst_offset, gate_offset, A, io)) return;
  const int i = threadIdx.x, x = blockIdx.x, n = io.n;
  const size_t cols = static_cast<size_t>(a.qkv_cols);
  load_parents<A>(r, io.parents, n);
  const bool qk = x < a.k_heads;
  const int h = x - a.k_heads;
  float xs[A], cv[A], w4[4], hist[3];
  const int c0 = qk ? x * kHeadDim + i : 2 * a.k_heads * kHeadDim + h * kHeadDim + i;
  load_channel(a, io.state, c0, w4, hist);
  grid_dependency_wait();
  __syncthreads();
  const int* par = io.parents ? r.par : nullptr;
  const float* rows = a.qkv + static_cast<size_t>(io.row0) * cols;
  conv_channel<A>(rows + c0, cols, n, par, hist, w4, xs, cv);
  write_rows<A>(io.raw, cols, c0, n, xs);
  if (qk) {
    l2_normalise<A>(cv, n, r.norm_q, a.eps);
    write_rows<A>(io.conv, cols, c0, n, cv);
    const int c1 = (a.k_heads + x) * kHeadDim + i;
    load_channel(a, io.state, c1, w4, hist);
    conv_channel<A>(rows + c1, cols, n, par, hist, w4, xs, cv);
    write_rows<A>(io.raw, cols, c1, n, xs);
    l2_normalise<A>(cv, n, r.norm_k, a.eps);
    write_rows<A>(io.conv, cols, c1, n, cv);
  } else {
    write_rows<A>(io.conv, cols, c0, n, cv);
    if (i < n) {
      const size_t t = static_cast<size_t>(io.row0 + i);
      if (io.g) io.g[static_cast<size_t>(i) * a.v_heads + h] = gates[t * a.v_heads + h];
      if (io.beta) io.beta[static_cast<size_t>(i) * a.v_heads + h] = gates[(total_rows + t) * a.v_heads + h];
    }
  }
}

template <int A>
__global__ void __launch_bounds__(kWindowThreads, 4)
    rec_split_seg_kernel(DecRecArgs a, const SegRow* table, uint64_t layer_offset, const SegDst* dst,
                         uint64_t dst_offset, uint64_t gate_offset, const float* gates, int total_rows) {
  __shared__ RecSmem<A> r;
  WinIo io;
  if (!segment_io(a, table, layer_offset, dst, dst_offset, gate_offset, A, io)) return;
  const int l = blockIdx.x / 4, rank = blockIdx.x % 4;
  const int i = threadIdx.x, w = i / 32, lane = i % 32;
  const int h = l, kh = h % a.k_heads, j = 32 * rank + lane, n = io.n;
  const size_t cols = static_cast<size_t>(a.qkv_cols);
  float S[32];
  load_state(S, io.state, a.v_heads, h, j, w);
  load_parents<A>(r, io.parents, n);
  if (a.pdl_trigger) launch_dependents();
  grid_dependency_wait();
  for (int t = 0; t < n; ++t) {
    const float* row = io.conv + t * cols;
    r.q[t][i] = row[kh * kHeadDim + i];
    r.k[t][i] = row[(a.k_heads + kh) * kHeadDim + i];
  }
  if (w == 1) {
    for (int t = 0; t < n; ++t)
      r.v[t][lane] = io.conv[t * cols + 2 * a.k_heads * kHeadDim + h * kHeadDim + j];
  }
  if (i < n) {
    const size_t t = static_cast<size_t>(io.row0 + i);
    r.g[i] = gates[t * a.v_heads + h];
    r.beta[i] = gates[(total_rows + t) * a.v_heads + h];
  }
  __syncthreads();
  float o[A];
  if (io.parents)
    recur_tree<A>(S, r, n, o);
  else
    recur_chain<A>(S, r, n, o);
  finish_split<A>(a, io, S, o, a.v_heads, l, h, j);
}

namespace {

bool structure_ok(const DecRecArgs& a) {
  return dec_gdn_width_ok(a.width) && a.k_heads > 0 && a.v_heads % a.k_heads == 0;
}

int rows_bucket(int n) {
  return n <= 2 ? 2 : n <= 4 ? 4 : n <= 8 ? 8 : 16;
}

template <int A>
auto split_for_width(int width) {
  return width == 2048   ? rec_split_kernel<A, 8>
         : width == 2560 ? rec_split_kernel<A, 10>
                         : rec_split_kernel<A, 20>;
}

void launch_norm(const DecRecArgs& a, int n, cudaStream_t stream) {
  const int pairs = n * dec_gdn_local_heads(a);
  const int blocks = pairs > 0 ? (pairs + 3) / 4 : pairs;  // a non-positive grid is the launch's to refuse
  launch_by_rule(shape_of(dim3(static_cast<unsigned>(blocks)), dim3(kWindowThreads), stream), rec_norm_kernel,
                 a, n);
}

template <int A>
void launch_seg_split(const DecRecArgs& a, const SegRow* table, uint64_t layer_offset, int entries,
                      const SegDst* dst, uint64_t dst_offset, uint64_t gate_offset, const float* gates,
                      int total, cudaStream_t stream) {
  const dim3 block(kWindowThreads);
  launch_by_rule(shape_of(dim3(a.k_heads + a.v_heads, entries), block, stream), seg_conv_kernel<A>, a, table,
                 layer_offset, dst, dst_offset, gate_offset, gates, total);
  launch_by_rule(shape_of(dim3(a.v_heads * 4, entries), block, stream), rec_split_seg_kernel<A>, a, table,
                 layer_offset, dst, dst_offset, gate_offset, gates, total);
}

}  // namespace

int dec_gdn_gates(const DecRecArgs& a, int n, float* gates, cudaStream_t stream) {
  if (n < 1 || n > 256 || !gates || !dec_gdn_width_ok(a.width) || a.v_heads <= 0)
    fail_exit("dec_gdn_gates: invalid arguments");
  const LaunchShape s = shape_of(dim3(a.v_heads, (n + 3) / 4), dim3(kWindowThreads), stream);
  if (a.width == 2048)
    launch_by_rule(s, gates_kernel<8>, a, n, gates);
  else if (a.width == 2560)
    launch_by_rule(s, gates_kernel<10>, a, n, gates);
  else
    launch_by_rule(s, gates_kernel<20>, a, n, gates);
  check_launch("dec_gdn_gates");
  return 0;
}

int dec_gdn_rec_split(const DecRecArgs& a, int n, cudaStream_t stream) {
  if (n < 1 || n > 16 || !structure_ok(a) || !a.pre_norm || dec_gdn_local_heads(a) < 1)
    fail_exit("dec_gdn_rec_split: invalid arguments");
  const LaunchShape s = shape_of(dim3(dec_gdn_local_heads(a) * 4), dim3(kWindowThreads), stream);
  switch (rows_bucket(n)) {
    case 2:
      launch_by_rule(s, split_for_width<2>(a.width), a, n);
      break;
    case 4:
      launch_by_rule(s, split_for_width<4>(a.width), a, n);
      break;
    case 8:
      launch_by_rule(s, split_for_width<8>(a.width), a, n);
      break;
    default:
      launch_by_rule(s, split_for_width<16>(a.width), a, n);
      break;
  }
  check_launch("dec_gdn_rec_split");
  return 0;
}

int dec_gdn_rec_norm(const DecRecArgs& a, int n, cudaStream_t stream) {
  launch_norm(a, n, stream);
  check_launch("dec_gdn_rec_norm");
  return 0;
}

int dec_gdn_rec_seg_split(const DecRecArgs& a, const SegRow* table, uint64_t layer_offset, int entries,
                          int max_rows, int total_rows, cudaStream_t stream, const SegDst* dst,
                          uint64_t dst_offset, uint64_t gate_offset, const float* gates) {
  // The recurrence reads the convolved channels back: without a SegDst array they go to conv_out.
  if (entries < 1 || max_rows < 1 || max_rows > 16 || total_rows < 1 || total_rows > 256 || !table ||
      !a.pre_norm || !gates || a.split_heads != 0 || !structure_ok(a) || (!dst && !a.conv_out))
    fail_exit("dec_gdn_rec_seg_split: invalid arguments");
  switch (rows_bucket(max_rows)) {
    case 2:
      launch_seg_split<2>(a, table, layer_offset, entries, dst, dst_offset, gate_offset, gates, total_rows,
                          stream);
      break;
    case 4:
      launch_seg_split<4>(a, table, layer_offset, entries, dst, dst_offset, gate_offset, gates, total_rows,
                          stream);
      break;
    case 8:
      launch_seg_split<8>(a, table, layer_offset, entries, dst, dst_offset, gate_offset, gates, total_rows,
                          stream);
      break;
    default:
      launch_seg_split<16>(a, table, layer_offset, entries, dst, dst_offset, gate_offset, gates, total_rows,
                           stream);
      break;
  }
  check_launch("dec_gdn_rec_seg_split");
  launch_norm(a, total_rows, stream);
  check_launch("dec_gdn_rec_norm");
  return 0;
}

}  // namespace trevik::kernels
