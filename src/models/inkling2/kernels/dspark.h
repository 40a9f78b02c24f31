// The DSpark drafter's screen of the target head and its load-time folds.
//
// Screen order: with V rows and G = ceil(V / 32) row groups, packed position p = j x 32 + lane
// holds row r = lane x G + j (padding when r >= V). Every per-row array the screen kernels read
// or write uses this order.
//
// A screen of width K (2304 or 256) is K / 64 chunks a row: planes of uint4 at
// [(j x K/64 + h) x 32 + lane], each holding the 2-bit codes of blocks 2h (words 0, 1) and
// 2h + 1 (words 2, 3) of the row, value e of a word (0..15) at bit 8 x (e mod 4) + 2 x (e div 4);
// then the f16 block scales at byte G x K/64 x 512, [(j x K/64 + h) x 64 + lane x 2 + (b & 1)].
// A screened value is scale x (code - 1.5). Total G x K/64 x 640 bytes, zero for padding rows.
//
// Rows are Q8_0 blocks (34 bytes: f16 d, 32 int8).
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "models/inkling2/kernels/mix.h"

namespace trevik::models::inkling2 {

inline constexpr int kDsparkRank = 256;
inline constexpr int kQ80Bytes = 34;

// Bytes of a screen of width k over `rows` rows.
inline uint64_t dspark_screen_bytes(int k, int64_t rows) {
  return static_cast<uint64_t>((rows + 31) / 32) * static_cast<uint64_t>(k / 64) * 640;
}

// The folded head f_out = Q8_0(W x U) ([V][256], U bf16 [2304][256]) and the bias b_out = W v.
void dspark_fold(const void* w, long long v_rows, const uint16_t* u, const float* v, void* f_out, float* b_out,
                 cudaStream_t stream);
// dst[p] = src[row of p] in screen order, 0 for padding positions (G x 32 floats).
void dspark_screen_order(const float* src, long long v_rows, float* dst, cudaStream_t stream);
// Zeroes and packs the screen of `v_rows` Q8_0 rows of k values (k = 2304 or 256).
void dspark_screen_pack(const void* w, int k, long long v_rows, void* out, cudaStream_t stream);

// The column operand of the batched screen products: for n Q8_1 rows of nb blocks (72 or 8),
// P = dspark_pad32(n) (nb 72) or a multiple of 8 (nb 8) columns; ints_out takes 32 bytes a
// (block, column) (words 0, 4, 1, 5, 2, 6, 3, 7), floats_out a float4 a (block, column pair):
// {d even, d odd, 1.5 x d x sum(q) even, the same odd}; padding columns are zero.
void dspark_screen_cols(const Q81* rows, int nb, int n, int p, int* ints_out, float* floats_out,
                        cudaStream_t stream);

inline long long dspark_pad32(long long n) { return (n + 31) / 32 * 32; }
inline long long dspark_pad8(long long n) { return (n + 7) / 8 * 8; }
// Bytes of the column operand (ints, then floats) of n columns.
inline uint64_t dspark_cols_bytes_2304(long long n) { return static_cast<uint64_t>((n + 31) / 32) * 92160; }
inline uint64_t dspark_cols_bytes_256(long long n) { return static_cast<uint64_t>((n + 7) / 8) * 2560; }

// ---- block stack ------------------------------------------------------------------------------
inline constexpr int kDsQueryHeads = 24;
inline constexpr int kDsSlots = 64;  // the most slots one call serves

struct DsRopeFreq {
  float freq[64];
};
// freq[i] = theta^(-2i/128), in double precision, stored as float.
DsRopeFreq dspark_rope_freq(float theta);

// Per slot: key and value caches, and their f16 scale planes (null k_scale: f16 caches).
struct DsBatchKv {
  void* k[kDsSlots] = {};
  void* v[kDsSlots] = {};
  uint16_t* k_scale[kDsSlots] = {};
  uint16_t* v_scale[kDsSlots] = {};
};
struct DsBatchFr {
  float* ring[kDsSlots] = {};
};
// segs: device table {n, start_0 = 0, start_1, ...}, one segment a slot (null: all rows in segment 0).
struct DsCommitSegs {
  const int* segs = nullptr;
  float* ring[kDsSlots] = {};
  void* k[kDsSlots] = {};
  void* v[kDsSlots] = {};
  uint16_t* k_scale[kDsSlots] = {};
  uint16_t* v_scale[kDsSlots] = {};
};
struct DsMixArgs {
  const float* mix = nullptr;  // 4 x 4, row-major
  const float* norm[4] = {};
  float eps = 1e-6f;
};

// Cache rows: element (c, head, i) at (c x 8 + head) x 128 + i; c = p mod cache_len (p itself when
// cache_len < 1). int8 caches keep two f16 scales a (c, head), one a 64-value half.

void dspark_block_inputs(const uint16_t* emb, const int* tok_pos, const float* norm_w, float eps,
                         const float* mask_emb, int n_rows, float* out, int* pos3, int* tok_out, float* m_zero,
                         const float* ring, int ring_len, float* feat_out, const uint16_t* mkv_emb, uint16_t* mkv_out,
                         cudaStream_t stream);
void dspark_block_inputs_batch(const uint16_t* emb, const int* tok_pos, const float* norm_w, float eps,
                               const float* mask_emb, int n_rows, int n_slots, float* out, int* tok_out,
                               float* m_zero, const DsBatchFr& rings, int ring_len, float* feat_out,
                               const uint16_t* mkv_emb, uint16_t* mkv_out, cudaStream_t stream);
void dspark_block_qk_prep_batch(const float* q, const float* k, const float* v, const float* q_norm,
                                const float* k_norm, float eps, float theta, const int* tok_pos, int rows_per_slot,
                                int n_slots, float* q_out, const DsBatchKv& kv, long long cache_len,
                                cudaStream_t stream);
void dspark_kv_commit_batch(const float* k, const float* v, const float* k_norm, float eps, float theta,
                            const int* positions, int n_rows, const DsCommitSegs& segs, long long cache_len,
                            cudaStream_t stream);
void dspark_mix(const float* in, long long in_stride, int n_rows, const DsMixArgs& args, float* out,
                long long out_stride, const int* positions, float* ring, int ring_len, int* pos3, cudaStream_t stream);
void dspark_mix_batch(const float* in, long long in_stride, int n_rows, const DsMixArgs& args, float* out,
                      long long out_stride, const int* positions, const DsCommitSegs& segs, int ring_len,
                      cudaStream_t stream);
void dspark_combine_h(const float* base, const float* m, const uint16_t* u, const float* bias, Q81* out,
                      cudaStream_t stream);
void dspark_combine_h_batch(const float* base, const float* m, const uint16_t* u, const float* bias, int row_off,
                            int row_stride, int n, Q81* out, cudaStream_t stream);
void dspark_pack_draft_rows(const float* src, int src_slot_stride, int n_slots, int dst_row_off, int n_rows,
                            float* dst, cudaStream_t stream);
void dspark_split_rnn(const uint16_t* w, uint16_t* a, uint16_t* b, uint16_t* c, cudaStream_t stream);

// ---- head ---------------------------------------------------------------------------------------
// The drafter's head over the target's: exact rows (Q8_0 rows of 2304, or planar: an int8 plane of
// V x 2304 values then an f16 scale plane, V x 72), the folded head and bias, and the screens.
struct DsHead {
  const void* rows = nullptr;
  const void* fold_rows = nullptr;  // Q8_0 rows of 256 values; null: no exact copy kept
  const float* fold_bias = nullptr;
  const float* screen_bias = nullptr;
  const void* screen = nullptr;
  const void* fold_screen = nullptr;
  long long n_vocab = 0;
  float softcap = 30.0f;  // <= 0: none
  uint8_t planar = 0;
};

// One Markov step: gates from the recurrent weight w_a [768][512] over (m_in, e), plus wb_h, wc_f
// and bias; m_out the new state, y (and its Q8_1 blocks) the output.
void dspark_markov_step(const float* wb_h, const float* wc_f, const float* bias, const uint16_t* w_a,
                        const uint16_t* e, const float* m_in, float* m_out, float* y, cudaStream_t stream,
                        Q81* y_q = nullptr);
// The batched step: slot s reads half (step & 1) of its 512 state floats and writes the other.
void dspark_markov_step_batch(const float* wb_h, const float* wc_f, const float* bias, const uint16_t* w_a,
                              const uint16_t* e, float* m, int step, int rows_per_slot, int n_slots, float* y,
                              cudaStream_t stream, Q81* y_q = nullptr);
// Screen scores of n (1..7) activation rows against the head's 2304-wide screen, in screen order.
void dspark_head_base(const DsHead& head, const Q81* h, int n, float* out, cudaStream_t stream);
// The same scores for n_slots x rows columns (rows 1..7) by integer tensor-core products over the
// column operand (cols: dspark_cols_bytes_2304(n_slots x rows) bytes); out [column][G x 32].
void dspark_head_base_batch(const DsHead& head, const Q81* h, int n_slots, int rows, void* cols, float* out,
                            cudaStream_t stream);
// The exact logits of one activation row for every vocabulary row.
void dspark_head_exact(const DsHead& head, const Q81* h, const Q81* y_q, int row, float* out, cudaStream_t stream);

// ---- pick ---------------------------------------------------------------------------------------
struct DsDrawMeta {
  int32_t token = 0;
  int32_t position = 0;  // the draw's counter is position + step + 1
  int32_t top_k = 0;     // < 1: no limit
  int32_t min_keep = 1;
  float temperature = 0.0f;  // > 0: draw; otherwise greedy
  float top_p = 1.0f;
  float min_p = 0.0f;
  float margin = 0.0f;  // candidate margin when > 0 and drawing; otherwise 5.0
  uint64_t seed = 0;
};

// The draw's counter hash: nine rounds of two 32 x 32 -> 64 products.
__host__ __device__ inline uint32_t dspark_draw_hash(uint64_t counter, uint64_t seed) {
  uint32_t a = static_cast<uint32_t>(counter), b = static_cast<uint32_t>(counter >> 32);
  uint32_t c = static_cast<uint32_t>(seed), d = static_cast<uint32_t>(seed >> 32);
  for (uint32_t r = 0; r < 9; ++r) {
    const uint64_t pa = 0x9E3779B9ull * a, pc = 0xBB67AE85ull * c;
    a = static_cast<uint32_t>(pc >> 32) ^ b ^ r;
    b = static_cast<uint32_t>(pc);
    c = static_cast<uint32_t>(pa >> 32) ^ d ^ 1u;
    d = static_cast<uint32_t>(pa);
  }
  return static_cast<uint32_t>((0xBB67AE85ull * c) >> 32) ^ b;
}

// Bytes of the step scratch of one row: candidates float2 [G][4], then group statistics float2 [G].
inline uint64_t dspark_pick_scratch_bytes(long long n_vocab) {
  return static_cast<uint64_t>((n_vocab + 31) / 32) * 40;
}

// One draft step: step scores of row `step` of base plus the folded screen against y_q, group
// candidates, then the final pick (exact rescoring of at most 64 candidates, the normaliser and,
// with meta, cand_ids and cand_probs and a positive temperature, the draw). Writes cur_token,
// tokens[step], probs[step] and the Markov embedding row of the token to mkv_out.
void dspark_head_pick(const DsHead& head, const Q81* h_base, const Q81* y_q, const float* base, int step, void* scratch,
                      int* cur_token, int* tokens, float* probs, const uint16_t* mkv_emb, uint16_t* mkv_out,
                      cudaStream_t stream, const Q81* h_comb = nullptr, const DsDrawMeta* meta = nullptr,
                      int* cand_ids = nullptr, float* cand_probs = nullptr);

// The same step for n_slots slots (at most 64): slot s takes base row step + rows_per_slot x s,
// y_q row s, scratch at s x scratch_stride (dspark_pick_scratch_bytes or more), h_comb row s or
// h_base row rows_per_slot x s + step, meta[s], cur_tokens[s], tokens[s][8] and probs[s][8] at
// step, candidate lists at (s x 7 + step) x 64, mkv_out row s. cols: dspark_cols_bytes_256(n_slots).
void dspark_head_pick_batch(const DsHead& head, const Q81* h_base, const Q81* y_q, const float* base, int step,
                            int rows_per_slot, int n_slots, void* cols, void* scratch, uint64_t scratch_stride,
                            int* cur_tokens, int* tokens, float* probs, const uint16_t* mkv_emb, uint16_t* mkv_out,
                            cudaStream_t stream, const Q81* h_comb = nullptr, const DsDrawMeta* meta = nullptr,
                            int* cand_ids = nullptr, float* cand_probs = nullptr);

}  // namespace trevik::models::inkling2
