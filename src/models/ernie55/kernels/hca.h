// The ernie55 HCA layers' caches and attention: window rows in a ring, one compressed row per
// block of `ratio` positions, attention over the completed blocks and the recent window with a
// per-head sink, and the post-attention head mix, inverse rotation and Q8_1 quantisation.
//
// Cache rows (key and value in one row of D = 512): fp16, D halves (1,024 bytes); or fp8, 608
// bytes: dimensions 0 .. D - 65 as E4M3 bytes, (D - 64) / 64 float scales (one per 64
// dimensions), then the 64 rotary dimensions as bfloat16.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "models/ernie55/kernels/ops.h"
#include "models/ernie55/kernels/rope.h"

namespace trevik::models::ernie55 {

inline constexpr int kHcaFp8RowBytes = 608;
inline constexpr int kSplitRecordFloats = 2 + 512;  // m, l, acc[512]

// Bytes of one cache row.
__host__ __device__ inline int hca_row_bytes(int D, bool fp8) {
  return fp8 ? kHcaFp8RowBytes : 2 * D;
}

// Writes the last min(rows, ring) rows of kv (rows x D floats) to ring slot pos mod ring (ring
// <= 0: window). Throws std::invalid_argument "ernie55 hca_win_commit: D" unless D is a multiple
// of 64 in 64..512.
void hca_win_commit(const float* kv, const int32_t* pos, int rows, int D, int window, void* cache, bool fp8,
                    cudaStream_t stream, int ring = 0);

// Decode rows: the query norm and rotation of every head (in place), the key norm and rotation
// into kv_out and its commit to ring slot pos mod ring. Throws "ernie55 hca_qkv_rope_commit:
// rows" when ring < rows and "ernie55 hca_qkv_rope_commit: D" as hca_win_commit.
void hca_qkv_rope_commit(float* q, const float* kv, const float* kv_norm_w, const int32_t* pos, int rows, int heads,
                         int D, float eps, const RopeTable& table, float* kv_out, int ring, void* cache, bool fp8,
                         cudaStream_t stream);

// The block compressor: rows of KV and gate projections at positions pos (increasing, without
// gaps) are staged per open block (stage_kv, stage_logit: ratio x D floats each) and every
// completed block is pooled, normalised, rotated at its first position and stored as block-cache
// row first / ratio. first_pos is pos[0] for a prompt chunk (whole blocks then pool in parallel)
// or -1. Throws "ernie55 hca_compress: D" as hca_win_commit and "ernie55 hca_compress: ratio"
// when ratio < 1.
void hca_compress(const float* kv, const float* gate, const float* ape, const float* norm_w, const int32_t* pos,
                  int rows, int ratio, int D, float eps, const RopeTable& table, float* stage_kv, float* stage_logit,
                  void* cache, bool fp8, cudaStream_t stream, int first_pos);

// Attention of q (rows x n_head x D, normalised and rotated) over the (p + 1) / ratio completed
// blocks and the window positions of each row; chunk (rows x D floats at positions pos[0]..) may
// be null. out: rows x n_head x D.
void hca_attention(const float* q, const void* blocks, const void* ring_cache, const float* chunk,
                   const float* sinks, const int32_t* pos, int rows, int n_head, int D, int window, int ratio,
                   bool fp8, float* out, cudaStream_t stream, int ring = 0);

// The split form for decode rows (D = 512): S = 16, 8 or 4 partial records a head (partials:
// rows x n_head x 16 records of kSplitRecordFloats floats), then their combine into out.
void hca_attention_split(const float* q, const void* blocks, const void* ring_cache, const float* chunk,
                         const float* sinks, const int32_t* pos, int rows, int n_head, int window, int ratio,
                         bool fp8, float* out, float* partials, cudaStream_t stream, int ring = 0);

// Whether the split form's tensor-core kernel can have its shared memory on the current device
// (probed once and cached; the session asks outside graph capture).
bool hca_split_mma_ready(bool fp8);

// out_q8 for the grouped output projection: the head mix of o, the inverse rotation of the last
// 64 dimensions, and Q8_1 blocks ordered per group (g x rows + t) x per_group + j. Throws
// "ernie55 hca_post_rope_q8: geometry" unless D is a multiple of 128 and n_head of per_group.
void hca_post_rope_q8(const float* o, const float* mix, const int32_t* pos, int rows, int n_head, int D,
                      int per_group, const RopeTable& table, Q81* q8_out, cudaStream_t stream);

}  // namespace trevik::models::ernie55
