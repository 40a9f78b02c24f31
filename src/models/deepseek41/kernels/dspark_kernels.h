// The GPU kernels of the DSpark drafter: block inputs, K/V ring commits, the confidence head, the
// Markov bias, the MXFP4 expert products and the sampler of a drafted row. Every launcher takes
// the stream last and checks its launch under its own name.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/mmvq/native_mmvq.h"

namespace trevik::models::deepseek41 {

// A sampled block's draw settings.
struct DsparkDrawMeta {
  int64_t counter_base = 0;
  uint64_t seed = 0;
  int32_t top_k = 0;  // 1..64; anything else means 64
  int32_t min_keep = 0;
  float temperature = 1.0f;
  float top_p = 1.0f;
  float min_p = 0.0f;
};

inline constexpr int kDsparkCandidates = 64;

// meta_dst = the n_meta words of meta_src; stream s of row 0 = the anchor row, of row r >= 1 mask
// row 4 (r - 1) + s; rows[r] = stream 0 of row r. width in floats, a multiple of 4.
void dspark_block_inputs(const int* meta_src, int n_meta, const float* anchor_row, const float* mask_rows, int width,
                         int rows_n, int* meta_dst, float* streams, float* rows, cudaStream_t stream);
// For positions first .. first + count - 1 and stages 0..2: the 512-half row p mod src_ring of
// stage s of src to row p mod dst_ring of dst_s.
void dspark_commit_rows(const void* src, int src_ring, void* dst0, void* dst1, void* dst2, int dst_ring, int64_t first,
                        int count, cudaStream_t stream);
// out[0] = sigmoid(w[0..n) . hidden + w[n..n + 256) . markov).
void dspark_conf(const float* w, const float* hidden, const float* markov, int n, float* out, cudaStream_t stream);
void dspark_fill_positions(int* dst, int64_t first, int n, cudaStream_t stream);
// dst[r x dst_stride + j] = the mean of the row's 4 streams.
void dspark_hc_mean(const float* streams, int rows, int width, float* dst, int dst_stride, cudaStream_t stream);
// RMS norm and rotary turn of 512-wide K/V rows, to out_f32 and/or fp16 ring row pos mod ring_rows.
void dspark_kv_rope(const float* x, const float* norm_w, const int* positions, int rows, float eps,
                    const float* inv_freq, float* out_f32, __half* ring, int ring_rows, cudaStream_t stream);
// out[v] = w2 row v (bf16, 256) . vec + logits[v].
void dspark_markov_bias(const uint16_t* w2, const float* vec, const float* logits, int vocab, float* out,
                        cudaStream_t stream);
// out = bf16 row token[0] of w1 (256 values).
void dspark_markov_gather(const uint16_t* w1, const int* token, float* out, cudaStream_t stream);
// out[r] = shared[r] + sum over e < k of weights[r x k + e] x routed[r x k + e].
void dspark_moe_combine(const float* routed, const float* weights, const float* shared, int rows, int k, int width,
                        float* out, cudaStream_t stream);
// The routed experts' clamped SwiGLU of MXFP4 gate and up rows against q8_1 token rows; row
// t x n_used + slot of out takes expert ids[t x n_used + slot]. Rows t >= active_rows[0] (when
// given) are skipped. "dspark_moe_gate_up: shape".
void dspark_moe_gate_up(const uint8_t* w_gate, const uint8_t* w_up, int n_in, int n_ff, const kernels::Q81Block* x,
                        const int* ids, int rows, int n_used, float clamp, const int* active_rows, float* out,
                        cudaStream_t stream);
// The MXFP4 down rows of each (token, slot) q8_1 row; skipped rows write zeros.
// "dspark_moe_down: shape".
void dspark_moe_down(const uint8_t* w, int n_in, int n_out, const kernels::Q81Block* x, const int* ids, int rows,
                     int n_used, const int* active_rows, float* out, cudaStream_t stream);
// Draws one row: the candidates (up to 64) and their probabilities, and the token. meta null:
// greedy. parts: scratch of 64 x 64 int2.
void dspark_sample_row(const float* logits, int vocab, const DsparkDrawMeta* meta, int draw_row, int* token,
                       int* cand_ids, float* cand_probs, int2* parts, cudaStream_t stream);
// The 32-bit hash of a draw (host and device).
uint32_t dspark_draw_hash(uint64_t counter, uint64_t seed);

}  // namespace trevik::models::deepseek41
