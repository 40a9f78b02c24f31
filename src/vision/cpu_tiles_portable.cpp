// The float tiles in portable code: eight fmaf lanes per dot product. They
// serve processors without AVX2 and FMA and are the reference of the AVX2 tiles.
#include <cmath>

#include "vision/cpu_tiles.h"

namespace trevik::vision::tiles {

namespace {

struct Tile {
  template <int R>
  static void rows(const float* A, int64_t lda, const float* const* B, int valid, int64_t K, float* C,
                   int64_t ldc) {
    float acc[R][4][8] = {};
    const int64_t full = K / 8 * 8;
    for (int64_t k = 0; k < full; k += 8)
      for (int r = 0; r < R; ++r)
        for (int c = 0; c < 4; ++c)
          for (int l = 0; l < 8; ++l) acc[r][c][l] = std::fmaf(A[r * lda + k + l], B[c][k + l], acc[r][c][l]);
    for (int r = 0; r < R; ++r)
      for (int c = 0; c < valid; ++c) {
        const float* l = acc[r][c];
        float s = ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]));
        for (int64_t k = full; k < K; ++k) s += A[r * lda + k] * B[c][k];
        C[r * ldc + c] = s;
      }
  }
};

}  // namespace

void tile_rows_f32_portable(const float* A, int64_t lda, int64_t rows, const float* const* B, int valid,
                            int64_t K, float* C, int64_t ldc) {
  tile_rows<Tile>(A, lda, rows, B, valid, K, C, ldc);
}

}  // namespace trevik::vision::tiles
