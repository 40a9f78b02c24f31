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
using TileRowsFn = void (*)(const float* A, int64_t lda, int64_t rows, const float* const* B, int valid, int64_t K,
                            float* C, int64_t ldc);

void tile_rows_f32_portable(const float* A, int64_t lda, int64_t rows, const float* const* B, int valid, int64_t K,
                            float* C, int64_t ldc);
void tile_rows_f32_avx2(const float* A, int64_t lda, int64_t rows, const float* const* B, int valid, int64_t K,
                        float* C, int64_t ldc);

}  // namespace trevik::vision::tiles
