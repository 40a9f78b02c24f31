// Tiles of the float products (internal to the CPU encoder's products).
#pragma once

#include <cstdint>

namespace trevik::vision::tiles {

// Rows [0, rows) of A (row stride lda) against the 4 rows of B (missing
// columns repeat the last valid row), storing the first `valid` columns of
// each row of C (row stride ldc). Each dot product keeps eight lanes fed by
// fused multiply-adds over the full blocks of 8, sums the lanes as
// ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)) and adds the rest of K
// one product at a time.
using TileRowsFn = void (*)(const float* A, int64_t lda, int64_t rows, const float* const* B, int valid,
                            int64_t K, float* C, int64_t ldc);

void tile_rows_f32_portable(const float* A, int64_t lda, int64_t rows, const float* const* B, int valid,
                            int64_t K, float* C, int64_t ldc);
void tile_rows_f32_avx2(const float* A, int64_t lda, int64_t rows, const float* const* B, int valid,
                        int64_t K, float* C, int64_t ldc);

// Covers a run of rows with 3-row tiles, then one 2-row or 1-row tile.
// `Tile::rows<R>` computes R rows against the group.
template <class Tile>
void tile_rows(const float* A, int64_t lda, int64_t rows, const float* const* B, int valid, int64_t K,
               float* C, int64_t ldc) {
  int64_t r = 0;
  for (; r + 3 <= rows; r += 3) Tile::template rows<3>(A + r * lda, lda, B, valid, K, C + r * ldc, ldc);
  if (rows - r == 2) Tile::template rows<2>(A + r * lda, lda, B, valid, K, C + r * ldc, ldc);
  if (rows - r == 1) Tile::template rows<1>(A + r * lda, lda, B, valid, K, C + r * ldc, ldc);
}

}  // namespace trevik::vision::tiles
