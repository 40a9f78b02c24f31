// The float tiles on AVX2 with FMA: twelve 8-lane accumulators for 3 rows by
// 4 columns. Compiled with -mavx2 -mfma; chosen only where the processor has them.
#include <immintrin.h>

#include "vision/cpu_tiles.h"

namespace trevik::vision::tiles {

namespace {

struct Tile {
  template <int R>
  static void rows(const float* A, int64_t lda, const float* const* B, int valid, int64_t K, float* C,
                   int64_t ldc) {
    __m256 acc[R][4];
    for (int r = 0; r < R; ++r)
      for (int c = 0; c < 4; ++c) acc[r][c] = _mm256_setzero_ps();
    const int64_t full = K / 8 * 8;
    for (int64_t k = 0; k < full; k += 8) {
      const __m256 b0 = _mm256_loadu_ps(B[0] + k), b1 = _mm256_loadu_ps(B[1] + k);
      const __m256 b2 = _mm256_loadu_ps(B[2] + k), b3 = _mm256_loadu_ps(B[3] + k);
      for (int r = 0; r < R; ++r) {
        const __m256 a = _mm256_loadu_ps(A + r * lda + k);
        acc[r][0] = _mm256_fmadd_ps(a, b0, acc[r][0]);
        acc[r][1] = _mm256_fmadd_ps(a, b1, acc[r][1]);
        acc[r][2] = _mm256_fmadd_ps(a, b2, acc[r][2]);
        acc[r][3] = _mm256_fmadd_ps(a, b3, acc[r][3]);
      }
    }
    for (int r = 0; r < R; ++r)
      for (int c = 0; c < valid; ++c) {
        // (l0 + l4, l1 + l5, l2 + l6, l3 + l7), then (.0 + .2, .1 + .3), then .0 + .1.
        const __m128 h = _mm_add_ps(_mm256_castps256_ps128(acc[r][c]), _mm256_extractf128_ps(acc[r][c], 1));
        const __m128 q = _mm_add_ps(h, _mm_movehl_ps(h, h));
        float s = _mm_cvtss_f32(_mm_add_ss(q, _mm_shuffle_ps(q, q, 1)));
        for (int64_t k = full; k < K; ++k) s += A[r * lda + k] * B[c][k];
        C[r * ldc + c] = s;
      }
  }
};

}  // namespace

void tile_rows_f32_avx2(const float* A, int64_t lda, int64_t rows, const float* const* B, int valid,
                        int64_t K, float* C, int64_t ldc) {
  tile_rows<Tile>(A, lda, rows, B, valid, K, C, ldc);
}

}  // namespace trevik::vision::tiles
