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

namespace trevik::models::ernie55 {

// Bytes of the latent cache row of a latent + rope geometry.
__host__ __device__ inline int latent_row_bytes(int latent, int rope, bool fp8) {
  return fp8 ? kLatentFp8RowBytes : 2 * (latent + rope);
}

// Decode rows: attention in latent space over each row's position list (count entries a row,
// ended by the first negative one), with the query's nope part absorbed through the key rows
// of W (Q8_0, per head nope key rows then v value rows of 512 columns) and the result mapped back
// through the value rows. partials: rows x n_head x 32 records; qbuf: rows x n_head x 512 floats.
// False, launching nothing, for a geometry other than latent 512, rope 64, nope 192, v 256.
bool dsa_mla_attention_absorbed(const float* q, const void* cache, const void* W, const float* sinks,
                                const int32_t* list, const int32_t* pos, int rows, int n_head, int nope, int rope,
                                int latent, int v, int count, bool fp8, float* out, float* partials, float* qbuf,
                                cudaStream_t stream);

// The same in one kernel a row (8 heads a block for latent 512 / rope 64 with nope 192, v 256 or
// nope = v = 128; one head a block otherwise). out: rows x n_head x v, token-major. Throws
// "ernie55 dsa_mla_attention: geometry" for rows its kernels cannot hold (latent not a multiple
// of 128 or above 512, rope odd or above 64, nope or v outside 1..512).
void dsa_mla_attention(const float* q, const void* cache, const void* W, const float* sinks, const int32_t* list,
                       int rows, int n_head, int nope, int rope, int latent, int v, int count, bool fp8, float* out,
                       cudaStream_t stream);

// The prompt form's pieces: the queries' nope part as 16-bit floats, head-major [h][t][nope];
// and the attention of absorbed queries qa (float, head-major [h][t][512]) writing lat_h (16-bit,
// head-major [h][t][512]). Throws "ernie55 dsa_mla_attention_preabsorbed: geometry" unless latent
// is 512 and rope 64.
void dsa_pack_q_nope_f16(const float* q, uint16_t* qn, int rows, int n_head, int nope, int rope, cudaStream_t stream);
void dsa_mla_attention_preabsorbed(const float* qa, const float* q, const void* cache, const float* sinks,
                                   const int32_t* list, int rows, int n_head, int nope, int rope, int latent, int count,
                                   bool fp8, uint16_t* lat_h, cudaStream_t stream);

}  // namespace trevik::models::ernie55
