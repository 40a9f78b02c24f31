// The AVX-512 build of the IQ row kernels (plain rows, SwiGLU rows, gate/up
// rows and the second plain-row form) and the AVX-512 Q8_K quantizer. The
// groups are decoded on 256-bit vectors with BMI2 index building and applied
// to the tokens two at a time on 512-bit vectors with the VNNI dot steps. Compiled with the AVX-512 flags; entered only after
// cpu_has_avx512.

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernels/cpu/iq_isa.h"
#include "kernels/cpu/iq_passes.h"
#include "kernels/cpu/iq_rows.h"
#include "kernels/cpu/iq_tables.h"
#include "kernels/cpu/scalar_numbers.h"
#include "kernels/cpu/weight_prefetch.h"

namespace trevik::kernels::cpu::avx512 {

namespace {
#define IQ_DOT 2
#define IQ_PDEP 1
#include "kernels/cpu/isa_iq_rows.inc.h"

using v512i = __m512i;
using v512 = __m512;
using mask32 = __mmask32;
using mask64 = __mmask64;
IQ_INLINE void pin512(v512i& v) {
  asm("" : "+v"(v));
}

}  // namespace

#include "kernels/cpu/isa_iq_512.inc.h"

namespace {
// One row against one token, without the entries' switches and passes.
template <class D>
void one_row(int n, float* s, const void* vx, const void* vy) {
  const auto* row = static_cast<const std::uint8_t*>(vx);
  walk512<D, 1, 1, job_family, ahead_pair<D>(1)>(&row, 0, 1, n / 256, &vy,
                                                   [s](int, const float (&res)[1][1]) { *s = res[0][0]; });
}
template <bool M>
void one_iq1_row(int n, float* s, const void* vx, const void* vy) {
  const auto* row = static_cast<const std::uint8_t*>(vx);
  if constexpr (M) {
    iq1m_tile512<1>(row, n / 256, &vy, s);
  } else {
    iq1s_tile512<1>(row, n / 256, &vy, s);
  }
}
}  // namespace

void iq2_xxs_vec_dot(int n, float* s, std::size_t, const void* vx, std::size_t, const void* vy, std::size_t, int) {
  one_row<Iq2xxsWide>(n, s, vx, vy);
}
void iq2_xs_vec_dot(int n, float* s, std::size_t, const void* vx, std::size_t, const void* vy, std::size_t, int) {
  one_row<Iq2xsWide>(n, s, vx, vy);
}
void iq3_xxs_vec_dot(int n, float* s, std::size_t, const void* vx, std::size_t, const void* vy, std::size_t, int) {
  one_row<Iq3xxsWide>(n, s, vx, vy);
}
void iq1_s_vec_dot(int n, float* s, std::size_t, const void* vx, std::size_t, const void* vy, std::size_t, int) {
  one_iq1_row<false>(n, s, vx, vy);
}
void iq3_s_vec_dot(int n, float* s, std::size_t, const void* vx, std::size_t, const void* vy, std::size_t, int) {
  one_row<Iq3sWide>(n, s, vx, vy);
}
void iq2_s_vec_dot(int n, float* s, std::size_t, const void* vx, std::size_t, const void* vy, std::size_t, int) {
  tile<Iq2s0, 1, job_family>(static_cast<const std::uint8_t*>(vx), n / 256, &vy, s);
}
void iq1_m_vec_dot(int n, float* s, std::size_t, const void* vx, std::size_t, const void* vy, std::size_t, int) {
  one_iq1_row<true>(n, s, vx, vy);
}

void quantize_q8_K(const float* x, void* y, std::int64_t n) {
  const std::int64_t blocks = n / 256;
  auto* out = static_cast<std::uint8_t*>(y);
  for (std::int64_t b = 0; b < blocks; ++b) {
    const float* v = x + 256 * b;
    std::uint8_t* blk = out + 292 * b;
    alignas(64) float buf[256];
    __m512 amax = _mm512_setzero_ps();
    __mmask16 nan = 0;
    for (int i = 0; i < 256; i += 32) {
      const __m512 f0 = _mm512_loadu_ps(v + i), f1 = _mm512_loadu_ps(v + i + 16);
      _mm512_store_ps(buf + i, f0);
      _mm512_store_ps(buf + i + 16, f1);
      amax = _mm512_max_ps(amax, _mm512_abs_ps(f0));
      amax = _mm512_max_ps(amax, _mm512_abs_ps(f1));
      nan = static_cast<__mmask16>(nan | _mm512_cmp_ps_mask(f0, f1, _CMP_UNORD_Q));
    }
    if (nan != 0) {
      const std::uint32_t qnan = 0x7FC00000u;
      std::memcpy(blk, &qnan, 4);
      std::memset(blk + 4, 0, 288);
      continue;
    }
    const float am = _mm512_reduce_max_ps(amax);
    if (am == 0.0f) {
      std::memset(blk, 0, 292);
      continue;
    }
    float max = 0.0f;
    const __m512 amv = _mm512_set1_ps(am);
    for (int i = 0; i < 256; i += 16) {
      const __mmask16 hit = _mm512_cmp_ps_mask(_mm512_abs_ps(_mm512_load_ps(buf + i)), amv, _CMP_EQ_OQ);
      if (hit != 0) {
        max = buf[i + __builtin_ctz(static_cast<unsigned>(hit))];
        break;
      }
    }
    const float iscale = -127.0f / max;
    const __m512 is = _mm512_set1_ps(iscale);
    std::int16_t sums[16];
    for (int g = 0; g < 16; ++g) {
      __m512i q = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_load_ps(buf + 16 * g), is));
      q = _mm512_min_epi32(q, _mm512_set1_epi32(127));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(blk + 4 + 16 * g), _mm512_cvtepi32_epi8(q));
      sums[g] = static_cast<std::int16_t>(_mm512_reduce_add_epi32(q));
    }
    std::memcpy(blk + 260, sums, 32);
    const float d = 1.0f / iscale;
    std::memcpy(blk, &d, 4);
  }
}

}  // namespace trevik::kernels::cpu::avx512
