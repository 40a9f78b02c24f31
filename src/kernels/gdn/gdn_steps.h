// The per-element steps of the gated-delta-net kernels, shared by every form (fused, split,
// segmented, verify-engine stages, state commit, prompt pass), so that the forms agree bit for
// bit wherever they do the same step.
#pragma once

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>

#include "kernels/gdn/dec_gdn.h"
#include "trevik/kernels/butterfly.h"
#include "trevik/kernels/fast_math.h"
#include "trevik/kernels/sync.h"

// Loop unrolling hints for nvcc (the host compiler decides for itself).
#if defined(__CUDACC__)
#define TREVIK_GDN_UNROLL _Pragma("unroll")
#define TREVIK_GDN_NO_UNROLL _Pragma("unroll 1")
#else
#define TREVIK_GDN_UNROLL
#define TREVIK_GDN_NO_UNROLL
#endif

namespace trevik::kernels::gdn {

inline constexpr int kHeadDim = 128;
inline constexpr float kLog2e = 1.4426950408889634f;

// exp(x) as the hardware base-2 exponential of x log2(e).
__device__ __forceinline__ float exp_fast(float x) {
  return fast_exp2(x * kLog2e);
}

// 1 / sqrt(128) by the hardware approximation.
__device__ __forceinline__ float rsqrt_128() {
  return fast_rsqrt(128.0f);
}

__device__ __forceinline__ float warp_sum(float v) { return butterfly_sum(v); }

__device__ __forceinline__ float warp_max(float v) {
  v = fmaxf(v, __shfl_xor_sync(0xffffffffu, v, 16));
  v = fmaxf(v, __shfl_xor_sync(0xffffffffu, v, 8));
  v = fmaxf(v, __shfl_xor_sync(0xffffffffu, v, 4));
  v = fmaxf(v, __shfl_xor_sync(0xffffffffu, v, 2));
  v = fmaxf(v, __shfl_xor_sync(0xffffffffu, v, 1));
  return v;
}

// ((a0 + a1) + a2) + a3
__device__ __forceinline__ float sum4(const float* p) {
  return ((p[0] + p[1]) + p[2]) + p[3];
}

// softplus(y): y above 20, else log1p(exp(y)) with the fast exponential.
__device__ __forceinline__ float softplus(float y) {
  return y > 20.0f ? y : log1pf(exp_fast(y));
}

// Log-decay from the decay-gate dot product.
__device__ __forceinline__ float gate_decay(float alpha, float dt_bias, float ssm_a) {
  return ssm_a * softplus(dt_bias + alpha);
}

// 1 / (1 + exp(-y)), correctly rounded reciprocal.
__device__ __forceinline__ float sigmoid(float y) {
  return __frcp_rn(1.0f + exp_fast(-y));
}

// y / (1 + exp(-y)), correctly rounded division.
__device__ __forceinline__ float silu(float y) {
  return __fdiv_rn(y, 1.0f + exp_fast(-y));
}

// The output gate: z sigmoid(z) when `gate_silu` is 1, else sigmoid(z).
__device__ __forceinline__ float out_gate(float z, int gate_silu) {
  return gate_silu == 1 ? silu(z) : sigmoid(z);
}

// The decode windows' convolution of one channel: taps (t0 oldest, t1, t2) and the current
// input x with weights w[0..3].
__device__ __forceinline__ float conv4(float t0, float t1, float t2, float x, const float (&w)[4]) {
  float m = t1 * w[1];
  m = __fmaf_rn(t0, w[0], m);
  m = __fmaf_rn(t2, w[2], m);
  m = __fmaf_rn(x, w[3], m);
  return m;
}

// The three older taps of row t in a draft tree: the inputs of the row's ancestors, then the
// history. `xs` holds the rows' inputs, `par` the parent of every row (-1: committed state).
__device__ __forceinline__ void tree_taps(const float* xs, const int* par, int t, const float (&hist)[3],
                                          float& o0, float& o1, float& o2) {
  const int a1 = par[t];
  if (a1 < 0) {
    o0 = hist[0], o1 = hist[1], o2 = hist[2];
    return;
  }
  const int a2 = par[a1];
  if (a2 < 0) {
    o0 = hist[1], o1 = hist[2], o2 = xs[a1];
    return;
  }
  const int a3 = par[a2];
  if (a3 < 0) {
    o0 = hist[2], o1 = xs[a2], o2 = xs[a1];
    return;
  }
  o0 = xs[a3], o1 = xs[a2], o2 = xs[a1];
}

// The three older taps of row t in a chain.
__device__ __forceinline__ void chain_taps(const float* xs, int t, const float (&hist)[3], float& o0,
                                           float& o1, float& o2) {
  o0 = t >= 3 ? xs[t - 3] : hist[t];
  o1 = t >= 2 ? xs[t - 2] : hist[t + 1];
  o2 = t >= 1 ? xs[t - 1] : hist[2];
}

// SiLU of the convolution of row t (chain when `par` is null).
__device__ __forceinline__ float conv_row(const float* xs, const int* par, int t, const float (&hist)[3],
                                          const float (&w)[4]) {
  float o0, o1, o2;
  if (par)
    tree_taps(xs, par, t, hist, o0, o1, o2);
  else
    chain_taps(xs, t, hist, o0, o1, o2);
  return silu(conv4(o0, o1, o2, xs[t], w));
}

// History entry k (0..2) after n rows of a chain: entry n + k of (hist0, hist1, hist2, x0, ...).
__device__ __forceinline__ float history_after(const float* xs, int n, const float (&hist)[3], int k) {
  const int s = n + k;
  return s < 3 ? hist[s] : xs[s - 3];
}

// Adds a lane's eight elements of one 256-element chunk of a gate dot product to its fma chain
// (bf16 weights widened exactly), the hidden values read as two 16-byte vectors.
__device__ __forceinline__ float gate_dot_chunk(float acc, const __nv_bfloat16* w8, const float* x8) {
  const float4 x0 = *reinterpret_cast<const float4*>(x8);
  const float4 x1 = *reinterpret_cast<const float4*>(x8 + 4);
  const float xv[8] = {x0.x, x0.y, x0.z, x0.w, x1.x, x1.y, x1.z, x1.w};
  TREVIK_GDN_UNROLL
  for (int e = 0; e < 8; ++e) acc = __fmaf_rn(__bfloat162float(w8[e]), xv[e], acc);
  return acc;
}

// One lane's share of a gate dot product over B chunks: elements 256c + 8 lane + e, c
// ascending, e ascending, one fma chain from 0. `w` may be shared memory.
template <int B>
__device__ __forceinline__ float gate_dot_lane(const __nv_bfloat16* w, const float* x, int lane) {
  float acc = 0.0f;
  TREVIK_GDN_UNROLL
  for (int c = 0; c < B; ++c) acc = gate_dot_chunk(acc, w + 256 * c + 8 * lane, x + 256 * c + 8 * lane);
  return acc;
}

// The same for any width that is a multiple of 8 (the last chunk partly used).
__device__ __forceinline__ float gate_dot_lane_any(const __nv_bfloat16* w, const float* x, int lane,
                                                   int width) {
  float acc = 0.0f;
  for (int k = 8 * lane; k < width; k += 256) acc = gate_dot_chunk(acc, w + k, x + k);
  return acc;
}

// The gates of one row and value head, computed by one warp: g and beta (all lanes agree).
template <int B>
__device__ __forceinline__ void gate_row(const __nv_bfloat16* wa, const __nv_bfloat16* wb, const float* x_row,
                                         float dt_bias, float ssm_a, int lane, float& g, float& beta) {
  const float a = warp_sum(gate_dot_lane<B>(wa, x_row, lane));
  const float b = warp_sum(gate_dot_lane<B>(wb, x_row, lane));
  g = gate_decay(a, dt_bias, ssm_a);
  beta = sigmoid(b);
}

// Quantises one warp's 32 values (lane L: value L) into a block.
__device__ __forceinline__ void quant_q81(float y, int lane, Q81Block* out) {
  const float amax = warp_max(fabsf(y));
  const float total = warp_sum(y);
  const float d = fminf(fmaxf(fast_div(amax, 127.0f), -65504.0f), 65504.0f);
  int q = 0;
  if (amax != 0.0f) {
    const float r = roundf(fast_div(y, d));
    q = static_cast<int>(fminf(fmaxf(r, -127.0f), 127.0f));
  }
  out->qs[lane] = static_cast<int8_t>(q);
  if (lane == 0) {
    out->d = __half_as_ushort(__float2half_rn(d));
    out->s = __half_as_ushort(__float2half_rn(fminf(fmaxf(total, -65504.0f), 65504.0f)));
  }
}

// The normalised, gated output of one value, its stores and (per warp) its quantisation.
// `sum` is the row's sum of squares over the head's 128 outputs.
__device__ __forceinline__ void write_output(const DecRecArgs& a, float o, float sum, int row,
                                             int local_heads, int l, int j, int lane) {
  const float r = fast_rsqrt(__fmaf_rn(sum, 1.0f / 128.0f, a.eps));
  const size_t at = (static_cast<size_t>(row) * local_heads + l) * kHeadDim + j;
  const float gate = out_gate(a.z[at], a.gate_silu);
  const float y = (a.norm_w[j] * (o * r)) * gate;
  if (a.out_f32) a.out_f32[at] = y;
  if (a.out_bf16) a.out_bf16[at] = __float2bfloat16_rn(y);
  quant_q81(y, lane, a.out_q8 + (static_cast<size_t>(row) * local_heads + l) * 4 + j / 32);
}

// How this card's heads map onto the model's.
struct HeadMap {
  int nk;           // local key heads
  int first;        // first global key head
  int local_heads;  // local value heads
  int stride;       // floats per qkv row
  // Global key head, global value head and the qkv offsets of local value head l.
  __device__ __forceinline__ int key_head(int l) const { return first + l % nk; }
  __device__ __forceinline__ int value_head(int l, int k_heads) const {
    return (l / nk) * k_heads + key_head(l);
  }
  __device__ __forceinline__ int q_col(int l) const { return (l % nk) * kHeadDim; }
  __device__ __forceinline__ int k_col(int l) const { return (nk + l % nk) * kHeadDim; }
  __device__ __forceinline__ int v_col(int l) const { return 2 * nk * kHeadDim + l * kHeadDim; }
};

__host__ __device__ __forceinline__ HeadMap head_map(const DecRecArgs& a) {
  HeadMap m;
  if (a.split_heads > 0) {
    m.nk = a.split_heads;
    m.first = a.split_first;
    m.local_heads = m.nk * (a.v_heads / a.k_heads);
    m.stride = 2 * m.nk * kHeadDim + m.local_heads * kHeadDim;
  } else {
    m.nk = a.k_heads;
    m.first = 0;
    m.local_heads = a.v_heads;
    m.stride = a.qkv_cols;
  }
  return m;
}

// Profiling stamp k of this block (thread 0 only).
__device__ __forceinline__ void stamp(uint64_t* stamps, int slot_block, int k) {
  if (stamps && threadIdx.x == 0) stamps[static_cast<size_t>(slot_block) * 10 + k] = global_timer_ns();
}

}  // namespace trevik::kernels::gdn
