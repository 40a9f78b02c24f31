// The ernie55 decode and prompt kernels around the layers: hyper-connection coefficients and the
// four residual streams, row RMS norms into Q8_1 activations, attention-side glue, sigmoid expert
// routing, the situ GLU, expert combines and element-wise kernels.
//
// Every launcher enqueues on `stream` without synchronising and returns nothing; bad shapes throw
// std::invalid_argument "ernie55 <operation>: <quantity>"; no launcher reads back the launch
// status. Stream buffers are rows x 4 x width floats (stream s of row r at (4r + s) x width);
// coefficient rows are 24 floats: pre [0..3], post [4..7], res[s][o] at 8 + 4s + o (s the old
// stream, o the new one).
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/moe/moe.h"

namespace trevik::models::ernie55 {

// One Q8_1 activation block of 32 values: d (half, low) and the sum of the unquantised values
// (half, high) in one word, then the 32 quants.
struct Q81 {
  uint32_t ds = 0;
  int8_t qs[32] = {};
};
static_assert(sizeof(Q81) == 36);

// --- hyper-connection coefficients and streams ---

// Partial-sum workspace of the decode forms: 16 slices x 25 floats per row.
uint64_t mhc_workspace_bytes(int64_t rows);

// The 24 coefficients of every row from the mixing matrix w (24 x 4 width), scale[3], bias[24].
// Throws "ernie55 mhc_mixes: geometry" when width is not a multiple of 16 or iterations < 1.
void mhc_mixes(const float* x, const float* w, const float* scale, const float* bias, int rows, int width,
               float eps_norm, float eps_hc, int iterations, float* workspace, float* coef_out,
               cudaStream_t stream);

// dst[r][s] = src[r] for the four streams.
void broadcast_streams(const float* src, int rows, int width, float* dst, cudaStream_t stream);
// out[r] = sum over s of coef[r x stride + s] x x[r][s].
void mhc_pre(const float* x, const float* coef, int stride, int rows, int width, float* out,
             cudaStream_t stream);
// out[r][o] = post[o] (f + f2) + sum over s of res[s][o] x[r][s]; out may be x, f2 may be null.
void mhc_post(const float* f, const float* x, const float* coef, int stride, int rows, int width, float* out,
              cudaStream_t stream, const float* f2 = nullptr);
// Decode rows in one launch: coefficients, pre sum, RMS norm (norm_w, rms_eps) and Q8_1 blocks.
// counters: one per row, 0 before and after. norm_out, q8_out may be null. Throws
// "ernie55 mhc_pre_norm: geometry" unless width is a multiple of 1,024, at most 8,192, and
// iterations >= 1.
void mhc_pre_norm(const float* x, const float* w, const float* scale, const float* bias, int rows, int width,
                  float eps_norm, float eps_hc, int iterations, const float* norm_w, float rms_eps,
                  float* workspace, uint32_t* counters, float* coef_out, float* norm_out, Q81* q8_out,
                  cudaStream_t stream);
// The output head's contraction: 4 coefficients per row (w is 4 x 4 width) and out = rows x width.
// Throws "ernie55 mhc_contract: geometry" when width is not a multiple of 16.
void mhc_contract(const float* x, const float* w, const float* scale, const float* bias, int rows, int width,
                  float eps_norm, float eps_hc, float* workspace, float* coef_out, float* out,
                  cudaStream_t stream);

// --- row RMS norm into Q8_1 ---

// norm_out / q8_out of rows x width (either may be null); with weights the source of row r is the
// weighted sum of the k consecutive rows x[r k .. r k + k - 1]. Throws "ernie55 rms_norm_q8: cols"
// unless width is a multiple of 1,024 and at most 8,192.
void rms_norm_q8(const float* x, const float* norm_w, int rows, int width, float eps, float* norm_out,
                 Q81* q8_out, cudaStream_t stream, const float* weights = nullptr, int k = 0);
// As rms_norm_q8 with source row j of row r at ptrs[r k + j] ("ernie55 rms_norm_q8_ptrs: cols");
// weights are required and k >= 1 ("ernie55 rms_norm_q8_ptrs: geometry").
void rms_norm_q8_ptrs(const float* const* ptrs, const float* norm_w, int rows, int width, float eps,
                      float* norm_out, Q81* q8_out, cudaStream_t stream, const float* weights, int k);

// --- attention-side glue ---

// out[r][y] = sum over j of mix[y H + j] src[r][j] (src head-major H x rows x D when head_major).
void vha_postmix(const float* src, const float* mix, int rows, int H, int D, float* out, cudaStream_t stream,
                 bool head_major = false);
// The group-major products (groups x rows x gout) merged into rows x groups x gout, times
// sigmoid(gate), as Q8_1 blocks. Throws "ernie55 merge_gate_q8: gout" unless gout is a multiple
// of 32.
void merge_gate_q8(const float* src, const float* gate, int rows, int groups, int gout, Q81* q8_out,
                   cudaStream_t stream);
// dst[r] = group g of src[r] (rows x groups x n), and back.
void hca_group_split(const float* src, int rows, int groups, int g, int n, float* dst, cudaStream_t stream);
void hca_group_merge(const float* src, int rows, int groups, int g, int n, float* dst, cudaStream_t stream);
// The orthonormal 128-point Walsh-Hadamard transform of every row, in place.
void hadamard_128(float* x, int rows, cudaStream_t stream);
// out = gamma (x - mean) / sqrt(var + eps) + beta per row of n.
void layernorm(const float* x, const float* gamma, const float* beta, int rows, int n, float eps, float* out,
               cudaStream_t stream);

// --- sigmoid expert routing ---

// Expert e of row r scores sigmoid(l[e]) + sigmoid(l[n + e]) (logits rows x 2 n_expert); picks
// the top_k by score + bias[e] (+ bonus when a table holds e), weights score (/ the picks' sum
// when normalize) x scale. Throws "ernie55 split_sigmoid_route: top_k" unless top_k is in 1..64
// and "ernie55 split_sigmoid_route: n_expert" unless n_expert is in 1..6,144.
void split_sigmoid_route(const float* logits, const float* bias, const float* scale, int rows, int n_expert,
                         int top_k, bool normalize, int32_t* ids_out, float* weights_out, cudaStream_t stream,
                         kernels::ResidentTabs tabs = {}, float bonus = 0.0f);

// --- feed-forward, combine and element-wise ---

// gate_cap tanh(g / gate_cap) sigmoid(g) x (up_cap tanh(u / up_cap), or u when up_cap <= 0).
void situ_glu(const float* gate, const float* up, int64_t rows, int64_t n_ff, float gate_cap, float up_cap,
              float* out, cudaStream_t stream);
// The same as Q8_1 blocks; throws "ernie55 situ_glu_q8: n_ff" unless n_ff is a multiple of 32.
void situ_glu_q8(const float* gate, const float* up, int64_t rows, int64_t n_ff, float gate_cap, float up_cap,
                 Q81* q8_out, cudaStream_t stream);
// out[r] = sum over j of w[r k + j] x[r k + j] (zero weights skip their row).
void weighted_sum(const float* x, const float* w, int rows, int k, int n, float* out, cudaStream_t stream);
// out[r] = sum over j with map[r k + j] >= 0 of w[r k + j] x[map[r k + j]].
void weighted_sum_mapped(const float* x, const int32_t* map, const float* w, int rows, int k, int n, float* out,
                         cudaStream_t stream);
void add_f32(float* dst, const float* src, int64_t n, cudaStream_t stream);
// x[i] *= sigmoid(gate[i]).
void sigmoid_gate_mul(float* x, const float* gate, int64_t n, cudaStream_t stream);
void bf16_widen(const uint16_t* src, float* dst, int64_t n, cudaStream_t stream);
// The output head's logit transform with ranges[4] and ts[4], in place.
void multimax(float* x, const float* ranges, const float* ts, int rows, int n, cudaStream_t stream);

}  // namespace trevik::models::ernie55
