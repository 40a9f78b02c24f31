// The AVX-512 build of the IQ row kernels (plain rows, SwiGLU rows, gate/up
// rows and the second plain-row form) and the AVX-512 Q8_K quantizer. The
// tiles run on 256-bit AVX-512 VL vectors with the VNNI dot steps and BMI2
// index building. Compiled with the AVX-512 flags; entered only after
// cpu_has_avx512.

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernels/cpu/iq_isa.h"
#include "kernels/cpu/iq_tables.h"
#include "kernels/cpu/scalar_numbers.h"

namespace trevik::kernels::cpu::avx512 {

namespace {
#define IQ_DOT 2
#define IQ_PDEP 1
#include "kernels/cpu/isa_iq_rows.inc.h"

template <int F>
bool run_type(int type, int k, const std::uint8_t* row, int nb, const void* const* a, float* out) {
  switch (type) {
    case 16: run_tile<Iq2xxs, F, 8>(k, row, nb, a, out); return true;
    case 17: run_tile<Iq2xs, F, 8>(k, row, nb, a, out); return true;
    case 18: run_tile<Iq3xxs0, F, 8>(k, row, nb, a, out); return true;
    case 21: run_tile<Iq3s0, F, 8>(k, row, nb, a, out); return true;
    case 22: run_tile<Iq2s0, F, 8>(k, row, nb, a, out); return true;
    case 19:
      if constexpr (F == job_family) {
        run_iq1<8>(false, k, row, nb, a, out);
        return true;
      }
      return false;
    case 29:
      if constexpr (F == job_family) {
        run_iq1<8>(true, k, row, nb, a, out);
        return true;
      }
      return false;
    default: return false;
  }
}

float swiglu_cell(float g, float u, float gate_scale, float up_scale, bool use_scales, float limit) {
  if (use_scales) {
    g = gate_scale * g;
    u = up_scale * u;
  }
  if (limit > 0.0f) {
    g = std::fmin(g, limit);
    u = std::fmax(std::fmin(u, limit), -limit);
  }
  return silu_mul(g, u);
}

}  // namespace

void iq_rows(int kind, int type, const void* weights, std::uint64_t row_stride, int n_in, const void* const* act,
             int n_tokens, float* const* outputs, int row_begin, int row_end) {
  if (n_tokens <= 0 || row_begin >= row_end) return;
  if (kind == 1 && !(type == 16 || type == 17 || type == 18 || type == 21 || type == 22)) return;
  const int nb = n_in / 256;
  const int P = kind == 1 ? 4 : (type == 29 ? 6 : 8);
  const auto* base = static_cast<const std::uint8_t*>(weights);
  for (int s = 0; s < n_tokens; s += P) {
    const int k = n_tokens - s < P ? n_tokens - s : P;
    const void* a[8];
    for (int t = 0; t < k; ++t) a[t] = act[s + t];
    for (int i = row_begin; i < row_end; ++i) {
      float res[8];
      const std::uint8_t* row = base + static_cast<std::uint64_t>(i) * row_stride;
      const bool ran = kind == 1 ? run_type<second_family>(type, k, row, nb, a, res)
                                 : run_type<job_family>(type, k, row, nb, a, res);
      if (!ran) return;
      for (int t = 0; t < k; ++t) outputs[s + t][i] = res[t];
    }
  }
}

void iq_gu_rows(bool swiglu, int type, const void* weights, std::uint64_t row_stride, std::uint64_t up_offset,
                int n_in, float gate_scale, float up_scale, bool use_scales, float limit, const void* const* act,
                int n_tokens, float* const* outputs, int row_begin, int row_end) {
  if (n_tokens <= 0 || row_begin >= row_end) return;
  if (!swiglu && !(type == 16 || type == 17 || type == 18 || type == 21 || type == 22)) return;
  const int nb = n_in / 256;
  const int P = swiglu && type == 29 ? 6 : 8;
  const auto* base = static_cast<const std::uint8_t*>(weights);
  for (int s = 0; s < n_tokens; s += P) {
    const int k = n_tokens - s < P ? n_tokens - s : P;
    const void* a[8];
    for (int t = 0; t < k; ++t) a[t] = act[s + t];
    for (int i = row_begin; i < row_end; ++i) {
      const std::uint8_t* gate = base + static_cast<std::uint64_t>(i) * row_stride;
      float g[8], u[8];
      if (swiglu) {
        if (!run_type<job_family>(type, k, gate, nb, a, g)) return;
        run_type<job_family>(type, k, gate + up_offset, nb, a, u);
        for (int t = 0; t < k; ++t)
          outputs[s + t][i] = swiglu_cell(g[t], u[t], gate_scale, up_scale, use_scales, limit);
      } else {
        run_type<second_family>(type, k, gate, nb, a, g);
        run_type<second_family>(type, k, gate + up_offset, nb, a, u);
        for (int t = 0; t < k; ++t) outputs[s + t][i] = silu_mul(g[t], u[t]);
      }
    }
  }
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
