// The DFlash 2 drafter's candidate selection: a top-16 search per draft position over the
// vocabulary or its listed subset (with an optional exact rescoring of the best 64 by the 8-bit
// head and the softmax mass of the rest), and the selector that walks each slot's positions in
// order, adding a rank-256 bilinear term between the previous choice and every candidate.
//
// Launchers take the stream last (optional arguments after it), launch nothing when a count is
// zero or negative, wait for the device when the stream is the null stream, and throw
// std::runtime_error "inkling2 dflash2 <operation>: <CUDA error>" on a launch error.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "models/inkling2/kernels/attn.h"
#include "models/inkling2/kernels/dspark.h"

namespace trevik::models::inkling2 {

inline constexpr int kDf2Part = 4096;
inline constexpr int kDf2MaxParts = 64;
inline constexpr int kDf2Invalid = 2147483647;
inline constexpr int kDf2Taps = 4;
inline constexpr int kDf2Groups = 144;  // convolution groups of 16 channels

// Scratch bytes of the part search: candidates float2 [rows][parts][16] {logit, position as int
// bits}, then float2 [rows][parts] {part maximum, sum of exp(capped - maximum)}.
inline uint64_t top16_partial_bytes(int rows, int n) {
  return static_cast<uint64_t>((n + kDf2Part - 1) / kDf2Part) * static_cast<uint64_t>(rows) * 136;
}

// Candidate rows: 32 words a row, token ids [16] then scores [16] (floats); invalid entries carry
// kDf2Invalid and minus infinity. out_rest (optional): {M, R} a row, M the largest capped logit
// and R the row's softmax mass below M without the 16 returned candidates.
// head_rows (optional): the whole vocabulary's 8-bit head, Q8_0 rows of 2304 values, or planar
// (an int8 plane of n_vocab x 2304 values, then the f16 scales, 72 a row).
void top16(const float* logits, const void* head_rows, bool planar, const Q81* x, int n_rows, int n_vocab,
           long long logit_stride, float softcap, void* scratch, int* out_cands, float2* out_rest,
           cudaStream_t stream, const int* vocab_ids = nullptr, int n_list = 0);

// Row slot x n_steps + step of cands / rest / q is step `step` of slot `slot`. tab_a, tab_b: bf16
// tables of 256 values a token, through vocab_map when given (a negative entry reads full_a /
// full_b at the token's own row).
void select(const int* start_tokens, int start_stride, const int* cands, const float2* rest, const float* q,
            const uint16_t* tab_a, const uint16_t* tab_b, int n_slots, int n_steps, float softcap,
            int* tokens_out, int tokens_stride, float* probs_out, int probs_stride, cudaStream_t stream,
            const int* vocab_map = nullptr, const uint16_t* full_a = nullptr, const uint16_t* full_b = nullptr);

// ---- block stack ------------------------------------------------------------------------------
// Rows are 2304 floats. A norm is x x rsqrt(sum x^2 / 2304 + eps) x norm_w.

// The normalised embedding (bf16 rows of 2304) of mask_token.
void make_mask(const uint16_t* emb, int mask_token, const float* norm_w, float eps, float* out, cudaStream_t stream);
// Row slot x rows_per_slot + r of out: r = 0 the slot's normalised token embedding (tok_pos[2 x
// slot]), the others a copy of mask_row.
void block_inputs_batch(const uint16_t* emb, const int* tok_pos, const float* norm_w, float eps,
                        const float* mask_row, int rows_per_slot, int n_slots, float* out, cudaStream_t stream);

// The attention rows of a block: 32 query heads and 8 key heads of 128 normed and rotated (the
// fast sine and cosine) at position tok_pos[2 x slot + 1] + the row's place in its slot; keys and
// values stored in the slot's f16 caches (kv.k, kv.v) at cache row position mod cache_len.
inline constexpr int kDf2QueryHeads = 32;
void block_qk_prep_batch(const float* q, const float* k, const float* v, const float* q_norm, const float* k_norm,
                         float eps, float theta, const int* tok_pos, int rows_per_slot, int n_slots, float* q_out,
                         const DsBatchKv& kv, long long cache_len, cudaStream_t stream);

// The 2-tap convolutions over segments of seg_len rows (the first row of a segment has no
// previous row). Weights: w holds four taps of 2304 (taps 0, 1 of the first convolution, 2, 3 of
// the second), dyn a row of 4 x 144 group values at dyn_stride floats a row; the weight of tap t,
// channel i, row n is w[t][i] + dyn[n][t][i / 16].
void conv2_pack(const float* x, const float* dyn, long long dyn_stride, const float* w, int seg_len, int n_segs,
                uint16_t* out_bf16, float* out_f32, cudaStream_t stream);
// The second convolution added into h.
void conv2_add(const float* x, const float* dyn, long long dyn_stride, const float* w, int seg_len, int n_segs,
               float* h, cudaStream_t stream);
// The second convolution added into h, then h's norm in bf16 (and f32 when given).
void conv2_add_norm_pack(const float* x, const float* dyn, long long dyn_stride, const float* w, int seg_len,
                         int n_segs, float* h, const float* norm_w, float eps, uint16_t* out_bf16, float* out_f32,
                         cudaStream_t stream);
// The final norm of the draft rows: row k = slot x rows_per_slot + r reads source row slot x
// src_slot_stride + r + 1, written as bf16, optionally as Q8_1 blocks and as f32.
void norm_draft_pack(const float* src, const float* norm_w, float eps, int src_slot_stride, int n_slots,
                     int rows_per_slot, uint16_t* out_bf16, Q81* out_q, float* out_f32, cudaStream_t stream);
// The four feature taps (tap_stride floats apart) of each row packed into one bf16 row of 9216.
void pack_tap_bf16(const float* src, long long tap_stride, int n_rows, uint16_t* out, cudaStream_t stream);
// The Q8_0 feature projection [2304][9216] split into four [2304][2304] matrices, one a tap.
void split_fc_q8(const void* src, void* dst, cudaStream_t stream);

}  // namespace trevik::models::inkling2
