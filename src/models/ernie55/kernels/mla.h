// The ernie55 MLA-DSA layers' caches and position selection: latent rows (512 latent values
// and 64 rotary key values a position) with the queries' rotation, index keys for the sparse
// indexer, the dequantisations that feed the prompt path's products, and the exact top-k of
// past positions by radix select.
//
// Latent rows: fp16, latent + rope halves; or fp8, 656 bytes: latent E4M3 bytes, latent / 128
// float scales, then the rotary values as bfloat16. Index keys (128 values): fp16, 256 bytes; or
// MXFP4, 68 bytes: 64 bytes of E2M1 pairs (even value in the low nibble), then 4 E8M0 scales.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "models/ernie55/kernels/rope.h"

namespace trevik::models::ernie55 {

inline constexpr int kLatentFp8RowBytes = 656;
inline constexpr int kIdxKeyFp4RowBytes = 68;

// Rotates the rotary part of every query head row (width nope + rope), then normalises each
// latent row of kv (latent + rope floats a row), rotates its rotary part and stores row pos[t].
// Throws std::invalid_argument "ernie55 dsa_kv_store: geometry" unless latent is a multiple of
// 128, rope is even and at most 64, and an fp8 row fits its 656-byte slot.
void dsa_kv_store(float* q, const float* kv, const float* kv_norm_w, const int32_t* pos, int rows, int n_head,
                  int nope, int rope, int latent, float eps, const RopeTable& table, void* cache, bool fp8,
                  cudaStream_t stream);

// The index keys' LayerNorm, the split-half rotation of the first `rope` values of queries and
// keys (no magnitude factor), the 128-point Hadamard transform of both, and the store of the keys
// at row pos[t]. Throws "ernie55 dsa_index_keys: key_len" unless key_len is 128 and
// "ernie55 dsa_index_keys: rope" unless rope is even and at most 64.
void dsa_index_keys(float* q_idx, float* k_idx, const float* ln_w, const float* ln_b, const int32_t* pos, int rows,
                    int n_head, int key_len, int rope, float eps, const RopeTable& table, void* cache, bool fp8,
                    cudaStream_t stream);

// dst[32 b + i] = half(d_b x q_bi) for n_blocks Q8_0 blocks.
void dequant_q8_0_to_f16(const void* src, uint16_t* dst, int64_t n_blocks, cudaStream_t stream);

// Index keys first_pos .. first_pos + count - 1 as bfloat16 rows of key_len (128) values.
// Throws "ernie55 dsa_dequant_idx_k_bf16: key_len" unless key_len is 128.
void dsa_dequant_idx_k_bf16(const void* cache, int first_pos, int count, int key_len, bool fp8, uint16_t* out,
                            cudaStream_t stream);

// Select workspace bytes for `rows` decode rows.
uint64_t dsa_select_workspace_bytes(int rows);

// Per row t (position p = pos[t]): n = max(0, p + 1 - window) candidates with scores at
// scores[t x row_stride + j]; out (top_k + window entries a row) lists the top_k best candidates
// (those above the threshold bin in position order, then those in it), then the window
// positions, then -1; with n <= top_k every position 0..p, then -1. The workspace form (rows <= 8,
// workspace non-null) and the single-block form give the same lists. Throws
// "ernie55 dsa_indexer_select: top_k" unless top_k >= 1 and "ernie55 dsa_indexer_select: window"
// when window < 0.
void dsa_indexer_select(const float* scores, int row_stride, const int32_t* pos, int rows, int top_k, int window,
                        int32_t* out, cudaStream_t stream, void* workspace);

}  // namespace trevik::models::ernie55

namespace trevik::models::ernie55 {

// Decode rows (at most 8): the indexer scores of every candidate older than the window (rows with
// no more candidates than top_k get none), then dsa_indexer_select into out_idx. Scores go to
// scores[t x row_stride + j]. Nothing happens when rows <= 0, scores is null or row_stride <= 0.
// Throws "ernie55 dsa_indexer_topk: key_len" when key_len exceeds 128 (or is not 128 for MXFP4
// keys) and "ernie55 dsa_indexer_topk: n_head" above 256 heads.
void dsa_indexer_topk(const float* q_idx, const float* w, const void* idx_cache, const int32_t* pos, int rows,
                      int n_head, int key_len, int top_k, int window, bool fp8, int32_t* out_idx, cudaStream_t stream,
                      float* scores, int row_stride, void* workspace);

// The prompt path's reduction of one tile's products S (tile_len x rows n_head floats, column
// t n_head + h at S + (t n_head + h) tile_len) into the scores of candidates first .. first +
// tile_len - 1 below each row's candidate count.
void dsa_indexer_reduce_tile(const float* S, const float* w, const int32_t* pos, int rows, int n_head, int key_len,
                             int top_k, int window, int first, int tile_len, float* scores, int row_stride,
                             cudaStream_t stream);

}  // namespace trevik::models::ernie55
