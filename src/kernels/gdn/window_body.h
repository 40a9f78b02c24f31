// The phases of the decode-window kernels: each block serves 32 value columns of one value
// head with four warps; thread (warp w, lane L) keeps the state values of column 32 rank + L,
// key rows 32 w .. 32 w + 31, in registers for the whole window.
#pragma once

#include <cuda_bf16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/gdn/dec_gdn.h"
#include "kernels/gdn/gdn_steps.h"
#include "trevik/kernels/async_copy.h"
#include "trevik/kernels/cluster.h"
#include "trevik/kernels/pdl.h"

namespace trevik::kernels::gdn {

inline constexpr int kWindowThreads = 128;

// The barrier of the four warps that run a recurrence: the whole block in the window kernels;
// barrier 1 of the first 128 threads in a larger block whose other warps do other work.
__device__ __forceinline__ void rec_sync() {
  if (blockDim.x * blockDim.y * blockDim.z == kWindowThreads)
    __syncthreads();
  else
    named_barrier_sync(1, kWindowThreads);
}

// What one window (or one segment of a window) reads and writes beyond the record.
struct WinIo {
  int n = 0;                         // rows
  float* state = nullptr;            // layer state
  const int32_t* parents = nullptr;  // null: chain
  int row0 = 0;                      // first row of qkv, x, z, outputs and pre_norm
  float* raw = nullptr;              // destinations at this window's row 0 (nullable)
  float* conv = nullptr;
  float* g = nullptr;
  float* beta = nullptr;
  float* state_out = nullptr;
  int stamp_block = 0;
};

// Shared memory of the recurrence.
template <int A>
struct RecSmem {
  float q[A][kHeadDim];
  float k[A][kHeadDim];
  float v[A][32];  // the block's value columns; in a tree, replaced by the rows' writes u
  float part_k[4][32];
  float part_q[4][32];
  float norm_q[A][4];
  float norm_k[A][4];
  float rows[A][4];  // output sums of a row, one slot per cluster rank
  float g[A];
  float beta[A];
  float G[A];
  int par[A];
};

// The gate weight rows are filled by 16-byte asynchronous copies: the record is 16-byte aligned
// wherever it is declared.
template <int A, int B>
struct alignas(16) WindowSmem {
  __nv_bfloat16 wa[B * 256];
  __nv_bfloat16 wb[B * 256];
  RecSmem<A> r;
};

// The window's row table of one segment (or the whole window), resolved on the device.
__device__ __forceinline__ WinIo window_io(const DecRecArgs& a, int n) {
  WinIo io;
  io.n = n;
  io.state = a.state;
  io.parents = a.parents;
  io.raw = a.raw_out;
  io.conv = a.conv_out;
  io.g = a.g_out;
  io.beta = a.beta_out;
  io.state_out = a.state_out;
  io.stamp_block = blockIdx.x;
  return io;
}

// The segment whose first row is table entry blockIdx.y; false for entries that start none.
__device__ __forceinline__ bool segment_io(const DecRecArgs& a, const SegRow* table, uint64_t layer_offset,
                                           const SegDst* dst, uint64_t dst_offset, uint64_t gate_offset,
                                           int max_rows, WinIo& io) {
  const SegRow e = table[blockIdx.y];
  if (e.pos != 0) return false;
  if (e.rows < 1 || e.rows > max_rows) __trap();  // the row arrays hold at most max_rows rows
  io.n = e.rows;
  io.state = e.state + layer_offset;
  io.parents = e.parents;
  io.row0 = e.first_row;
  io.state_out = a.state_out;
  io.stamp_block = blockIdx.x;
  if (dst) {
    const SegDst d = dst[blockIdx.y];
    io.raw = d.raw ? d.raw + dst_offset : nullptr;
    io.conv = d.conv ? d.conv + dst_offset : nullptr;
    io.g = d.g ? d.g + gate_offset : nullptr;
    io.beta = d.beta ? d.beta + gate_offset : nullptr;
  } else {
    const size_t rows = static_cast<size_t>(e.first_row);
    io.raw = a.raw_out ? a.raw_out + rows * a.qkv_cols : nullptr;
    io.conv = a.conv_out ? a.conv_out + rows * a.qkv_cols : nullptr;
    io.g = a.g_out ? a.g_out + rows * a.v_heads : nullptr;
    io.beta = a.beta_out ? a.beta_out + rows * a.v_heads : nullptr;
  }
  return true;
}

// Loads the parent table of a tree (every parent before its row; -1 for a chain).
template <int A>
__device__ __forceinline__ void load_parents(RecSmem<A>& r, const int32_t* parents, int n) {
  const int i = threadIdx.x;
  if (i < A) {
    int p = -1;
    if (parents && i < n) {
      p = parents[i];
      if (p < -1 || p >= i) __trap();  // not a tree in row order
    }
    r.par[i] = p;
  }
}

// Issues the asynchronous copies of value head h's two gate weight rows.
template <int B>
__device__ __forceinline__ void stage_gate_weights(__nv_bfloat16* wa, __nv_bfloat16* wb, const DecRecArgs& a,
                                                   int h) {
  constexpr int chunks = B * 256 / 8;  // 16-byte pieces per row
  const __nv_bfloat16* ra = a.w_alpha + static_cast<size_t>(h) * a.width;
  const __nv_bfloat16* rb = a.w_beta + static_cast<size_t>(h) * a.width;
  for (int c = threadIdx.x; c < chunks; c += kWindowThreads) {
    cp_async_16(wa + 8 * c, ra + 8 * c);
    cp_async_16(wb + 8 * c, rb + 8 * c);
  }
  cp_async_commit();
}

// The thread's 32 state values of value head h.
__device__ __forceinline__ void load_state(float (&S)[32], const float* state, int v_heads, int h, int j,
                                           int w) {
  TREVIK_GDN_UNROLL
  for (int r = 0; r < 32; ++r) S[r] = state[(static_cast<size_t>(32 * w + r) * v_heads + h) * kHeadDim + j];
}

__device__ __forceinline__ void store_state(const float (&S)[32], float* state, int v_heads, int h, int j,
                                            int w) {
  TREVIK_GDN_UNROLL
  for (int r = 0; r < 32; ++r) state[(static_cast<size_t>(32 * w + r) * v_heads + h) * kHeadDim + j] = S[r];
}

// The convolution weights and history of channel c.
__device__ __forceinline__ void load_channel(const DecRecArgs& a, const float* state, int c, float (&w)[4],
                                             float (&hist)[3]) {
  const float* cw = a.conv_w + 4 * static_cast<size_t>(c);
  const float* hs = state + static_cast<size_t>(a.v_heads) * kHeadDim * kHeadDim + 3 * static_cast<size_t>(c);
  TREVIK_GDN_UNROLL
  for (int i = 0; i < 4; ++i) w[i] = cw[i];
  TREVIK_GDN_UNROLL
  for (int i = 0; i < 3; ++i) hist[i] = hs[i];
}

// Reads the raw inputs of n rows of one channel and convolves them.
template <int A>
__device__ __forceinline__ void conv_channel(const float* src, size_t stride, int n, const int* par,
                                             const float (&hist)[3], const float (&w)[4], float (&xs)[A],
                                             float (&cv)[A]) {
  TREVIK_GDN_UNROLL
  for (int t = 0; t < A; ++t) xs[t] = t < n ? src[t * stride] : 0.0f;
  TREVIK_GDN_UNROLL
  for (int t = 0; t < A; ++t)
    if (t < n) cv[t] = conv_row(xs, par, t, hist, w);
}

// L2-normalises one channel of n rows over the block's 128 threads (one channel each).
template <int A>
__device__ __forceinline__ void l2_normalise(float (&cv)[A], int n, float (*sums)[4], float eps) {
  const int w = threadIdx.x / 32, lane = threadIdx.x % 32;
  TREVIK_GDN_UNROLL
  for (int t = 0; t < A; ++t)
    if (t < n) {
      const float s = warp_sum(cv[t] * cv[t]);
      if (lane == 0) sums[t][w] = s;
    }
  rec_sync();
  TREVIK_GDN_UNROLL
  for (int t = 0; t < A; ++t)
    if (t < n) cv[t] = cv[t] * fast_rsqrt(sum4(sums[t]) + eps);
}

// Writes n rows of one channel to a row-major destination (nothing when it is null).
template <int A>
__device__ __forceinline__ void write_rows(float* dst, size_t stride, int c, int n, const float (&v)[A]) {
  if (!dst) return;
  TREVIK_GDN_UNROLL
  for (int t = 0; t < A; ++t)
    if (t < n) dst[t * stride + c] = v[t];
}

// Writes the history after n rows of a chain.
template <int A>
__device__ __forceinline__ void write_history(float* state_out, const DecRecArgs& a, int c, int n,
                                              const float (&xs)[A], const float (&hist)[3]) {
  float* hs = state_out + static_cast<size_t>(a.v_heads) * kHeadDim * kHeadDim + 3 * static_cast<size_t>(c);
  const float e0 = history_after(xs, n, hist, 0), e1 = history_after(xs, n, hist, 1),
              e2 = history_after(xs, n, hist, 2);
  hs[0] = e0, hs[1] = e1, hs[2] = e2;
}

// Convolution, SiLU and q/k normalisation of the window's rows (after the wait for the
// preceding kernel). Fills r.q, r.k and r.v; writes the raw and convolved channels that this
// block owns; with `state_out`, the history after the chain. `write_qk`: this block owns its
// key head's q and k channels.
template <int A>
__device__ __forceinline__ void conv_phase(RecSmem<A>& r, const DecRecArgs& a, const HeadMap& hm,
                                           const WinIo& io, int l, int rank, bool write_qk) {
  const int i = threadIdx.x, w = i / 32, lane = i % 32;
  const int kh = hm.key_head(l), h = hm.value_head(l, a.k_heads);
  const int n = io.n;
  const int* par = io.parents ? r.par : nullptr;
  const size_t cols = static_cast<size_t>(a.qkv_cols);
  const float* rows = a.qkv + static_cast<size_t>(io.row0) * hm.stride;
  const bool history = io.state_out && !io.parents;

  float xs[A], cv[A], w4[4], hist[3];
  // The query (or key) channel i of the key head: normalised into `dst`.
  auto qk_channel = [&](int c, int src_col, float(*sums)[4], float(*dst)[kHeadDim]) {
    load_channel(a, io.state, c, w4, hist);
    conv_channel<A>(rows + src_col + i, hm.stride, n, par, hist, w4, xs, cv);
    if (write_qk) {
      write_rows<A>(io.raw, cols, c, n, xs);
      if (history) write_history<A>(io.state_out, a, c, n, xs, hist);
    }
    l2_normalise<A>(cv, n, sums, a.eps);
    TREVIK_GDN_UNROLL
    for (int t = 0; t < A; ++t)
      if (t < n) dst[t][i] = cv[t];
    if (write_qk) write_rows<A>(io.conv, cols, c, n, cv);
  };
  qk_channel(kh * kHeadDim + i, hm.q_col(l), r.norm_q, r.q);
  qk_channel((a.k_heads + kh) * kHeadDim + i, hm.k_col(l), r.norm_k, r.k);
  // The block's value columns (second warp).
  if (w == 1) {
    const int j = 32 * rank + lane;
    const int c = 2 * a.k_heads * kHeadDim + h * kHeadDim + j;
    load_channel(a, io.state, c, w4, hist);
    conv_channel<A>(rows + hm.v_col(l) + j, hm.stride, n, par, hist, w4, xs, cv);
    write_rows<A>(io.raw, cols, c, n, xs);
    write_rows<A>(io.conv, cols, c, n, cv);
    if (history) write_history<A>(io.state_out, a, c, n, xs, hist);
    TREVIK_GDN_UNROLL
    for (int t = 0; t < A; ++t)
      if (t < n) r.v[t][lane] = cv[t];
  }
  rec_sync();
}

// The chain recurrence over n rows; the first warp ends with o[t] (scaled by rsqrt(128)).
template <int A>
__device__ __forceinline__ void recur_chain(float (&S)[32], RecSmem<A>& r, int n, float (&o)[A]) {
  const int w = threadIdx.x / 32, lane = threadIdx.x % 32;
  const float scale = rsqrt_128();
  TREVIK_GDN_UNROLL
  for (int t = 0; t < A; ++t) {
    if (t >= n) break;
    const float decay = exp_fast(r.g[t]);
    float p = 0.0f;
    TREVIK_GDN_UNROLL
    for (int x = 0; x < 32; ++x) p = __fmaf_rn(S[x], r.k[t][32 * w + x], p);
    r.part_k[w][lane] = p;
    rec_sync();
    const float kv = ((r.part_k[0][lane] + r.part_k[1][lane]) + r.part_k[2][lane]) + r.part_k[3][lane];
    const float m = decay * kv;
    const float d = r.v[t][lane] - m;
    const float u = r.beta[t] * d;
    TREVIK_GDN_UNROLL
    for (int x = 0; x < 32; ++x) S[x] = __fmaf_rn(decay, S[x], u * r.k[t][32 * w + x]);
    p = 0.0f;
    TREVIK_GDN_UNROLL
    for (int x = 0; x < 32; ++x) p = __fmaf_rn(S[x], r.q[t][32 * w + x], p);
    r.part_q[w][lane] = p;
    rec_sync();
    if (w == 0)
      o[t] = (((r.part_q[0][lane] + r.part_q[1][lane]) + r.part_q[2][lane]) + r.part_q[3][lane]) * scale;
  }
}

// Dot product of two 128-vectors by one warp: lane L over L, L + 32, L + 64, L + 96, then a
// butterfly sum.
__device__ __forceinline__ float dot128(const float* a, const float* b, int lane) {
  float p = 0.0f;
  TREVIK_GDN_UNROLL
  for (int m = 0; m < 4; ++m) p = __fmaf_rn(a[lane + 32 * m], b[lane + 32 * m], p);
  return warp_sum(p);
}

// The tree recurrence from the entry state S0 (kept unchanged in S).
template <int A>
__device__ __forceinline__ void recur_tree(const float (&S)[32], RecSmem<A>& r, int n, float (&o)[A]) {
  const int w = threadIdx.x / 32, lane = threadIdx.x % 32;
  const float scale = rsqrt_128();
  TREVIK_GDN_NO_UNROLL
  for (int t = 0; t < n; ++t) {
    float pk = 0.0f, pq = 0.0f;
    TREVIK_GDN_UNROLL
    for (int x = 0; x < 32; ++x) pk = __fmaf_rn(S[x], r.k[t][32 * w + x], pk);
    TREVIK_GDN_UNROLL
    for (int x = 0; x < 32; ++x) pq = __fmaf_rn(S[x], r.q[t][32 * w + x], pq);
    r.part_k[w][lane] = pk;
    r.part_q[w][lane] = pq;
    rec_sync();
    if (w == 0) {
      const float K = ((r.part_k[0][lane] + r.part_k[1][lane]) + r.part_k[2][lane]) + r.part_k[3][lane];
      const float Q = ((r.part_q[0][lane] + r.part_q[1][lane]) + r.part_q[2][lane]) + r.part_q[3][lane];
      const int p = r.par[t];
      const float Gp = p >= 0 ? r.G[p] : 0.0f;
      const float g = r.g[t];
      const float e = p >= 0 ? exp_fast(Gp) : 1.0f;
      float acc_a = e * K, acc_b = e * Q;
      for (int anc = p; anc >= 0; anc = r.par[anc]) {
        const float wgt = exp_fast(Gp - r.G[anc]) * r.v[anc][lane];
        acc_a = __fmaf_rn(dot128(r.k[anc], r.k[t], lane), wgt, acc_a);
        acc_b = __fmaf_rn(dot128(r.k[anc], r.q[t], lane), wgt, acc_b);
      }
      const float decay = exp_fast(g);
      const float u = (r.v[t][lane] - decay * acc_a) * r.beta[t];
      const float qk = dot128(r.q[t], r.k[t], lane);
      o[t] = __fmaf_rn(qk, u, decay * acc_b) * scale;
      __syncwarp();
      r.v[t][lane] = u;
      if (lane == 0) r.G[t] = Gp + g;
      __syncwarp();
    }
    rec_sync();
  }
}

}  // namespace trevik::kernels::gdn
