// The split decode window's per-segment builds (the convolution and the recurrence of windows
// over several sequences, one build per rows bucket) and its separate norm.
#include "kernels/gdn/split_builds/split_kernels.cuh"

namespace trevik::kernels {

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

namespace gdn {

void split_seg(const DecRecArgs& a, int rows, int entries, const SegRow* table, uint64_t layer_offset,
               const SegDst* dst, uint64_t dst_offset, uint64_t gate_offset, const float* gates, int total_rows,
               cudaStream_t stream) {
  switch (rows) {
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
}

void split_norm(const DecRecArgs& a, int n, cudaStream_t stream) {
  const int pairs = n * dec_gdn_local_heads(a);
  const int blocks = pairs > 0 ? (pairs + 3) / 4 : pairs;  // a non-positive grid is the launch's to refuse
  launch_by_rule(shape_of(dim3(static_cast<unsigned>(blocks)), dim3(kWindowThreads), stream), rec_norm_kernel,
                 a, n);
}

}  // namespace gdn

}  // namespace trevik::kernels
