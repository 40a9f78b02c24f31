// The AVX2 build (with FMA and F16C): the multi-activation frame and its row
// kernels, the Q2_0 groups, the MXFP8 kernels and the AVX2 type-traits table.
// Compiled with -mavx2 -mfma -mf16c; everything here stays in namespace avx2.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/cpu/iq_rows.h"
#include "kernels/cpu/isa.h"
#include "kernels/cpu/reference.h"
#include "kernels/cpu/weight_prefetch.h"

namespace trevik::kernels::cpu::avx2 {

namespace {

// 16-bit pair form of the byte dot product.
inline __m256i u8s8_lanes(__m256i u, __m256i v) {
  return _mm256_madd_epi16(_mm256_maddubs_epi16(u, v), _mm256_set1_epi16(1));
}

#include "kernels/cpu/isa_rows.inc.h"
//
#include "kernels/cpu/isa_common.inc.h"
//
#include "kernels/cpu/isa_q2_0_groups.inc.h"
//
#include "kernels/cpu/isa_mxfp8_avx2.inc.h"

// ---------------------------------------------------------------- frame

// The kernel that walks two far-apart rows side by side, or null: Q8_0 for
// one or two activations, Q4_K and Q6_K for one. (For two, their rows side
// by side, block by block or one after the other, ran no faster from memory
// than a row at a time, and slower from the caches.)
template <int R>
PairKernel pair_kernel(ggml_type type) {
  if constexpr (R <= 2) {
    switch (type) {
      case 8: return each_pair<rows_q8_0_x2<R>, R>;
      case 12:
        if constexpr (R == 1) return range_q4_K_x2<R>;
        return nullptr;
      case 14:
        if constexpr (R == 1) return range_q6_K_x2<R>;
        return nullptr;
      default: return nullptr;
    }
  }
  return nullptr;
}

template <int R>
void quant_rows_n(ggml_type type, const void* weights, std::uint64_t row_stride, int n, const void* const* acts,
                  float* const* outs, int start, int end) {
  RangeKernel kernel;
  int nb;
  switch (type) {
    case 6: kernel = each_row<rows_q5_0<R>, R>; nb = n / 32; break;
    case 7: kernel = each_row<rows_q5_1<R>, R>; nb = n / 32; break;
    case 8: kernel = each_row<rows_q8_0<R>, R>; nb = n / 32; break;
    case 10: kernel = each_row<rows_q2_K<R>, R>; nb = n / 256; break;
    case 11: kernel = each_row<rows_q3_K<R>, R>; nb = n / 256; break;
    case 12: kernel = range_q4_K<R>; nb = n / 256; break;
    case 13: kernel = each_row<rows_q5_K<R>, R>; nb = n / 256; break;
    case 14: kernel = range_q6_K<R>; nb = n / 256; break;
    default: return;
  }
  const auto* w = static_cast<const std::uint8_t*>(weights);
  // Where a pair kernel exists: the range as two halves side by side.
  if (const PairKernel pair = pair_kernel<R>(type))
    range_halves<R>(pair, kernel, w, row_stride, nb, acts, outs, start, end);
  else
    kernel(w, row_stride, nb, acts, outs, start, end);
}

// ---------------------------------------------------------------- NVFP4 x Q8_0

void vec_dot_nvfp4(int n, float* s, std::size_t, const void* vx, std::size_t, const void* vy, std::size_t, int) {
  const auto* w = static_cast<const std::uint8_t*>(vx);
  const auto* a = static_cast<const std::uint8_t*>(vy);
  const int m = n / 64;
  __m256 A = _mm256_setzero_ps(), B = _mm256_setzero_ps();
  for (int b = 0; b < m; ++b) {
    const std::uint8_t* wb = w + 36 * static_cast<std::size_t>(b);
    const std::uint8_t* a0 = a + 68 * static_cast<std::size_t>(b);
    const std::uint8_t* a1 = a0 + 34;
    const float d0 = f16(a0), d1 = f16(a1);
    const float c0 = nvfp4_scale(wb[0]) * d0, c1 = nvfp4_scale(wb[1]) * d0;
    const float c2 = nvfp4_scale(wb[2]) * d1, c3 = nvfp4_scale(wb[3]) * d1;
    const __m256i wa = _mm256_set_m128i(nvfp4_sub_values(wb, 2), nvfp4_sub_values(wb, 0));
    const __m256i wbv = _mm256_set_m128i(nvfp4_sub_values(wb, 3), nvfp4_sub_values(wb, 1));
    const __m256i xa = _mm256_set_m128i(load128(a1 + 2), load128(a0 + 2));
    const __m256i xb = _mm256_set_m128i(load128(a1 + 18), load128(a0 + 18));
    const __m256i PA = p32_signed(wa, xa);
    const __m256i PB = p32_signed(wbv, xb);
    A = _mm256_fmadd_ps(_mm256_setr_ps(c0, c0, c0, c0, c2, c2, c2, c2), _mm256_cvtepi32_ps(PA), A);
    B = _mm256_fmadd_ps(_mm256_setr_ps(c1, c1, c1, c1, c3, c3, c3, c3), _mm256_cvtepi32_ps(PB), B);
  }
  *s = hsum8(_mm256_add_ps(B, A));
}

#include "kernels/cpu/isa_traits_table.inc.h"

}  // namespace

const CpuTypeTraits* type_traits_table() { return table; }

void quant_rows(ggml_type type, const void* weights, std::uint64_t row_stride, int n, const void* const* acts,
                int n_act, float* const* outs, int start, int end) {
  if (n_act <= 0 || start >= end) return;
  for (int g = 0; g < n_act; g += 8) {
    const int r = n_act - g < 8 ? n_act - g : 8;
    const void* const* a = acts + g;
    float* const* o = outs + g;
    switch (r) {
      case 1: quant_rows_n<1>(type, weights, row_stride, n, a, o, start, end); break;
      case 2: quant_rows_n<2>(type, weights, row_stride, n, a, o, start, end); break;
      case 3: quant_rows_n<3>(type, weights, row_stride, n, a, o, start, end); break;
      case 4: quant_rows_n<4>(type, weights, row_stride, n, a, o, start, end); break;
      case 5: quant_rows_n<5>(type, weights, row_stride, n, a, o, start, end); break;
      case 6: quant_rows_n<6>(type, weights, row_stride, n, a, o, start, end); break;
      case 7: quant_rows_n<7>(type, weights, row_stride, n, a, o, start, end); break;
      default: quant_rows_n<8>(type, weights, row_stride, n, a, o, start, end); break;
    }
  }
}

void quant_rows_two(ggml_type type, const void* weights0, const void* weights1, std::uint64_t row_stride, int n,
                    const void* const* acts, int n_act, float* const* outs0, float* const* outs1, int count) {
  if (n_act <= 0 || count <= 0) return;
  const PairKernel pair = n_act == 1 ? pair_kernel<1>(type) : (n_act == 2 ? pair_kernel<2>(type) : nullptr);
  if (pair == nullptr) {
    quant_rows(type, weights0, row_stride, n, acts, n_act, outs0, 0, count);
    quant_rows(type, weights1, row_stride, n, acts, n_act, outs1, 0, count);
    return;
  }
  const int nb = type == 8 ? n / 32 : n / 256;
  pair(static_cast<const std::uint8_t*>(weights0), static_cast<const std::uint8_t*>(weights1), row_stride, nb, acts,
       outs0, outs1, count);
}

void quantize_int8_blocks(const float* src, int n, Int8ActivationBlocks* dst) { quantize_int8_blocks_impl(src, n, dst); }

void q2_0_groups(const void* weights, std::uint64_t row_stride, int nb, const Int8ActivationBlocks* const* acts,
                 int n_act, float* const* outs, int start, int end) {
  q2_0_groups_impl(weights, row_stride, nb, acts, n_act, outs, start, end);
}

void mxfp8_prepare_activation(int n, const void* src, float* dst) { mxfp8_prepare_impl(n, src, dst); }

void mxfp8_rows(int n, const void* weights, std::uint64_t row_stride, const float* const* acts, int n_act,
                float* const* outs, int start, int end) {
  mxfp8_rows_impl(n, weights, row_stride, acts, n_act, outs, start, end);
}

void mxfp8_rows_two(int n, const void* weights0, const void* weights1, std::uint64_t row_stride,
                    const float* const* acts, int n_act, float* const* outs0, float* const* outs1,
                    int count) {
  mxfp8_rows_two_impl(n, weights0, weights1, row_stride, acts, n_act, outs0, outs1, count);
}

}  // namespace trevik::kernels::cpu::avx2
