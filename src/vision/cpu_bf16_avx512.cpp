// The AVX-512 BF16 product on the real instructions. Compiled with the
// AVX-512 F, BW, DQ, VL and BF16 options; run only where the processor has them.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vision/cpu_matmul.h"
#include "vision/cpu_parts.h"

namespace trevik::vision {

namespace {

// The operation set that bf16_path is instantiated with. ModelOps in cpu_bf16_model.cpp mirrors
// it, so a change to the arithmetic here needs its counterpart there.
struct Avx512Ops {
  using Vec = __m512bh;
  using Acc = __m512;
  static Acc zero() { return _mm512_setzero_ps(); }
  static Vec load(const uint16_t* p) { return (__m512bh)_mm512_loadu_si512(p); }
  // Takes n from 0 to 31, since a shift by 32 is undefined. For n = 3 the mask is 0b111: elements
  // past the third are not read and become zero.
  static Vec load_masked(const uint16_t* p, int n) {
    return (__m512bh)_mm512_maskz_loadu_epi16(static_cast<__mmask32>((1u << n) - 1u), p);
  }
  static Acc dot(Acc acc, Vec a, Vec b) { return _mm512_dpbf16_ps(acc, a, b); }
  // Folds 16 lanes to 8, 4, 2 and 1. Float sums depend on their order, and ModelOps::reduce adds
  // in the same one.
  static float reduce(Acc v) {
    const __m256 h = _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1));
    const __m128 q = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
    const __m128 e = _mm_add_ps(q, _mm_movehl_ps(q, q));
    return _mm_cvtss_f32(_mm_add_ss(e, _mm_shuffle_ps(e, e, 1)));
  }
  static void convert(const float* src, uint16_t* dst, int64_t n) {
    int64_t i = 0;
    // For n = 35, two blocks of 16 are converted and three values remain for the single-element
    // loop.
    for (; i + 16 <= n; i += 16) {
      const __m256bh v = _mm512_cvtneps_pbh(_mm512_loadu_ps(src + i));
      std::memcpy(dst + i, &v, 32);
    }
    for (; i < n; ++i) {
      const __m128bh v = _mm_cvtneps_pbh(_mm_set_ss(src[i]));
      std::memcpy(dst + i, &v, 2);
    }
  }
};

#include "vision/cpu_bf16_path.inc.h"

}  // namespace

void matmul_bf16_avx512(const float* A, const uint16_t* W, float* C, int64_t M, int64_t N, int64_t K,
                        int threads) {
  bf16_path<Avx512Ops>(A, W, C, M, N, K, threads);
}

}  // namespace trevik::vision
