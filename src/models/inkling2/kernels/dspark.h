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

}  // namespace trevik::models::inkling2
