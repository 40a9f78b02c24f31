// The AVX2 build of the IQ row kernels and the AVX2 Q8_K quantizer.
// Compiled with -mavx2 -mfma -mf16c only.

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernels/cpu/iq_isa.h"
#include "kernels/cpu/iq_passes.h"
#include "kernels/cpu/iq_tables.h"
#include "kernels/cpu/scalar_numbers.h"
#include "kernels/cpu/weight_prefetch.h"
#include "platform/log.h"

namespace trevik::kernels::cpu::avx2 {

namespace {
#define IQ_DOT 0
#define IQ_PDEP 0
#include "kernels/cpu/isa_iq_rows.inc.h"
}  // namespace

#include "kernels/cpu/isa_iq_256.inc.h"

void quantize_row_q8_K(const float* x, void* y, std::int64_t n) {
  const std::int64_t blocks = n / 256;
  auto* out = static_cast<std::uint8_t*>(y);
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  for (std::int64_t b = 0; b < blocks; ++b) {
    const float* v = x + 256 * b;
    std::uint8_t* blk = out + 292 * b;
    alignas(32) float buf[256];
    __m256 amax = _mm256_setzero_ps();
    __m256 nan = _mm256_setzero_ps();
    for (int half = 0; half < 2; ++half) {
      for (int i = 128 * half; i < 128 * half + 128; i += 16) {
        const __m256 f0 = _mm256_loadu_ps(v + i), f1 = _mm256_loadu_ps(v + i + 8);
        _mm256_store_ps(buf + i, f0);
        _mm256_store_ps(buf + i + 8, f1);
        amax = _mm256_max_ps(amax, _mm256_and_ps(f0, abs_mask));
        amax = _mm256_max_ps(amax, _mm256_and_ps(f1, abs_mask));
        nan = _mm256_or_ps(nan, _mm256_cmp_ps(f0, f1, _CMP_UNORD_Q));
      }
    }
    if (_mm256_movemask_ps(nan) != 0) {
      const std::uint32_t qnan = 0x7FC00000u;
      std::memcpy(blk, &qnan, 4);
      std::memset(blk + 4, 0, 288);
      continue;
    }
    alignas(32) float m8[8];
    _mm256_store_ps(m8, amax);
    float am = m8[0];
    for (int i = 1; i < 8; ++i) am = m8[i] > am ? m8[i] : am;
    if (am == 0.0f) {
      std::memset(blk, 0, 292);
      continue;
    }
    float max = 0.0f;
    const __m256 amv = _mm256_set1_ps(am);
    for (int i = 0; i < 256; i += 8) {
      const int hit = _mm256_movemask_ps(
          _mm256_cmp_ps(_mm256_and_ps(_mm256_load_ps(buf + i), abs_mask), amv, _CMP_EQ_OQ));
      if (hit != 0) {
        max = buf[i + __builtin_ctz(static_cast<unsigned>(hit))];
        break;
      }
    }
    const float iscale = -127.0f / max;
    const __m256 is = _mm256_set1_ps(iscale);
    const __m256i top = _mm256_set1_epi32(127);
    const __m256i lowest = _mm256_set1_epi32(static_cast<int>(0x80000000u));
    std::int16_t sums[16];
    for (int g = 0; g < 16; ++g) {
      __m256i q0 = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_load_ps(buf + 16 * g), is));
      __m256i q1 = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_load_ps(buf + 16 * g + 8), is));
      // An infinite or NaN product converts to the lowest int32, whose low
      // bits are zero: it is stored as 0.
      q0 = _mm256_andnot_si256(_mm256_cmpeq_epi32(q0, lowest), _mm256_min_epi32(q0, top));
      q1 = _mm256_andnot_si256(_mm256_cmpeq_epi32(q1, lowest), _mm256_min_epi32(q1, top));
      const __m256i p16 = _mm256_permute4x64_epi64(_mm256_packs_epi32(q0, q1), 0xD8);
      const __m128i p8 = _mm_packs_epi16(_mm256_castsi256_si128(p16), _mm256_extracti128_si256(p16, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(blk + 4 + 16 * g), p8);
      const __m256i s32 = _mm256_madd_epi16(p16, _mm256_set1_epi16(1));
      __m128i s = _mm_add_epi32(_mm256_castsi256_si128(s32), _mm256_extracti128_si256(s32, 1));
      s = _mm_hadd_epi32(s, s);
      s = _mm_hadd_epi32(s, s);
      sums[g] = static_cast<std::int16_t>(_mm_cvtsi128_si32(s));
    }
    std::memcpy(blk + 260, sums, 32);
    const float d = 1.0f / iscale;
    std::memcpy(blk, &d, 4);
  }
}

}  // namespace trevik::kernels::cpu::avx2
