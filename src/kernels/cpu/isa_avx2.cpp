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

// The kernels that walk two far-apart rows side by side, or null: Q8_0 for
// one or two activations, Q4_K and Q6_K for one. (For two, their rows side
// by side, block by block or one after the other, ran no faster from memory
// than a row at a time, and slower from the caches.)
PairKernel pair_kernel_1(ggml_type type) {
  switch (type) {
    case 8: return pair_q8_0<1>;
    case 12: return range_q4_K_x2<1>;
    case 14: return range_q6_K_x2<1>;
    default: return nullptr;
  }
}
PairKernel pair_kernel_2(ggml_type type) { return type == 8 ? pair_q8_0<2> : nullptr; }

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
  frame_rows<pair_kernel_1, pair_kernel_2>(type, weights, row_stride, n, acts, n_act, outs, start, end);
}

void quant_rows_two(ggml_type type, const void* weights0, const void* weights1, std::uint64_t row_stride, int n,
                    const void* const* acts, int n_act, float* const* outs0, float* const* outs1, int count) {
  frame_rows_two<pair_kernel_1, pair_kernel_2>(type, weights0, weights1, row_stride, n, acts, n_act, outs0, outs1,
                                               count);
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
