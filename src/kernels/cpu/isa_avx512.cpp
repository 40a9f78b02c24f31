// The AVX-512 build (F, BW, DQ, VL, VBMI, VNNI with AVX2, FMA and F16C): the
// multi-activation frame (its row kernels with the VNNI byte products), the
// Q2_0 tiles, the MXFP8 kernels, the NVFP4 body and the AVX-512 type-traits
// table. Everything here stays in namespace avx512.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/cpu/iq_rows.h"
#include "kernels/cpu/isa.h"
#include "kernels/cpu/quant_rows.h"
#include "kernels/cpu/reference.h"
#include "kernels/cpu/weight_prefetch.h"

namespace trevik::kernels::cpu::avx512 {

namespace {

// VNNI form of the byte dot product: the same lanes as the 16-bit pair form.
inline __m256i u8s8_lanes(__m256i u, __m256i v) { return _mm256_dpbusd_epi32(_mm256_setzero_si256(), u, v); }

#include "kernels/cpu/isa_rows.inc.h"
//
#include "kernels/cpu/isa_common.inc.h"
//
#include "kernels/cpu/isa_q2_0_groups.inc.h"

using vec512i = __m512i;
using vec512 = __m512;
using mask16 = __mmask16;

#include "kernels/cpu/isa_q2_0_avx512.inc.h"

// ---------------------------------------------------------------- frame

// The pair walks of the AVX2 build: Q8_0 for one or two activations, Q6_K
// for one; Q4_K's one-activation rows one range at a time, which gives the
// bits of its per-row product (the pair walk gives NaNs of other bits).
PairKernel pair_kernel_1(ggml_type type) {
  switch (type) {
    case 8: return pair_q8_0<1>;
    case 14: return range_q6_K_x2<1>;
    default: return nullptr;
  }
}
PairKernel pair_kernel_2(ggml_type type) { return type == 8 ? pair_q8_0<2> : nullptr; }
// Two matrices side by side for one activation: for Q4_K four rows of each
// in turn through the range walk (the per-row product's bits; for the
// halves of one matrix's range this ran no faster than the range walk).
PairKernel two_kernel_1(ggml_type type) { return type == 12 ? alternate_q4_K<1> : pair_kernel_1(type); }
// The last activation of a call of more: as in the AVX2 build, Q4_K's pair
// walk too, so that every activation of such a call gets that build's bits.
PairKernel pair_kernel_lone(ggml_type type) { return type == 12 ? range_q4_K_x2<1> : pair_kernel_1(type); }

// ---------------------------------------------------------------- NVFP4 x Q8_0

void vec_dot_nvfp4(int n, float* s, std::size_t, const void* vx, std::size_t, const void* vy, std::size_t, int) {
  const auto* w = static_cast<const std::uint8_t*>(vx);
  const auto* a = static_cast<const std::uint8_t*>(vy);
  const int m = n / 64;
  __m512 A = _mm512_setzero_ps();
  for (int b = 0; b < m; ++b) {
    const std::uint8_t* wb = w + 36 * static_cast<std::size_t>(b);
    const std::uint8_t* a0 = a + 68 * static_cast<std::size_t>(b);
    const std::uint8_t* a1 = a0 + 34;
    const float d0 = f16(a0), d1 = f16(a1);
    const float c0 = nvfp4_scale(wb[0]) * d0, c1 = nvfp4_scale(wb[1]) * d0;
    const float c2 = nvfp4_scale(wb[2]) * d1, c3 = nvfp4_scale(wb[3]) * d1;
    __m512i wv = _mm512_castsi128_si512(nvfp4_sub_values(wb, 0));
    wv = _mm512_inserti32x4(wv, nvfp4_sub_values(wb, 1), 1);
    wv = _mm512_inserti32x4(wv, nvfp4_sub_values(wb, 2), 2);
    wv = _mm512_inserti32x4(wv, nvfp4_sub_values(wb, 3), 3);
    const __m512i xv = _mm512_inserti64x4(_mm512_castsi256_si512(load256(a0 + 2)), load256(a1 + 2), 1);
    const __m512i zero = _mm512_setzero_si512();
    const __m512i u = _mm512_abs_epi8(wv);
    __m512i v = _mm512_maskz_mov_epi8(_mm512_cmpneq_epi8_mask(wv, zero), xv);
    v = _mm512_mask_sub_epi8(v, _mm512_cmplt_epi8_mask(wv, zero), zero, v);
    const __m512i P = _mm512_dpbusd_epi32(zero, u, v);
    const __m512 f = _mm512_setr_ps(c0, c0, c0, c0, c1, c1, c1, c1, c2, c2, c2, c2, c3, c3, c3, c3);
    A = _mm512_fmadd_ps(f, _mm512_cvtepi32_ps(P), A);
  }
  *s = hsum16(A);
}

// ---------------------------------------------------------------- MXFP8

#include "kernels/cpu/isa_mxfp8_avx512.inc.h"

#include "kernels/cpu/isa_traits_table.inc.h"

}  // namespace

const CpuTypeTraits* type_traits_table() { return table; }

void quant_rows(ggml_type type, const void* weights, std::uint64_t row_stride, int n, const void* const* acts,
                int n_act, float* const* outs, int start, int end) {
  frame_rows<pair_kernel_1, pair_kernel_2, pair_kernel_lone>(type, weights, row_stride, n, acts, n_act, outs, start, end);
}

void quant_rows_two(ggml_type type, const void* weights0, const void* weights1, std::uint64_t row_stride, int n,
                    const void* const* acts, int n_act, float* const* outs0, float* const* outs1, int count) {
  frame_rows_two<two_kernel_1, pair_kernel_2, pair_kernel_lone>(type, weights0, weights1, row_stride, n, acts, n_act,
                                                                outs0, outs1, count);
}

void quant_rows_lone(ggml_type type, const void* weights, std::uint64_t row_stride, int n, const void* act,
                     float* out, int start, int end) {
  float* const o[1] = {out};
  frame_rows_n<1>(pair_kernel_lone(type), type, weights, row_stride, n, &act, o, start, end);
}

void quant_rows_two_lone(ggml_type type, const void* weights0, const void* weights1, std::uint64_t row_stride, int n,
                         const void* act, float* out0, float* out1, int count) {
  float* const o0[1] = {out0};
  float* const o1[1] = {out1};
  frame_rows_two<pair_kernel_lone, pair_kernel_2, pair_kernel_lone>(type, weights0, weights1, row_stride, n, &act, 1,
                                                                     o0, o1, count);
}

void quantize_int8_blocks(const float* src, int n, Int8ActivationBlocks* dst) { quantize_int8_blocks_impl(src, n, dst); }

void q2_0_rows(const void* weights, std::uint64_t row_stride, int nb, const Int8ActivationBlocks* const* acts,
               int n_act, float* const* outs, int start, int end) {
  q2_0_rows512_impl(weights, row_stride, nb, acts, n_act, outs, start, end);
}

void mxfp8_prepare_activation(int n, const void* src, float* dst) { mxfp8_prepare_impl(n, src, dst); }

void mxfp8_rows(int n, const void* weights, std::uint64_t row_stride, const float* const* acts, int n_act,
                float* const* outs, int start, int end) {
  mxfp8_rows_impl(n, weights, row_stride, acts, n_act, outs, start, end);
}

}  // namespace trevik::kernels::cpu::avx512
