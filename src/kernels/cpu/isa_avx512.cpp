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

inline float e8m0(std::uint8_t e) {
  if (e == 0xFF) return 0.0f;
  if (e == 0) return 0x1p-127f;
  const std::uint32_t bits = static_cast<std::uint32_t>(e) << 23;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// 16 FP8 bytes -> 16 floats of value E4M3 x 2^-8.
inline __m512 fp8x16_to_ps512(__m128i bytes) {
  const __m256i x = _mm256_cvtepu8_epi16(bytes);
  __m256i low7 = _mm256_and_si256(x, _mm256_set1_epi16(0x7F));
  low7 = _mm256_andnot_si256(_mm256_cmpeq_epi16(low7, _mm256_set1_epi16(0x7F)), low7);
  const __m256i h = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(x, _mm256_set1_epi16(0x80)), 8),
                                    _mm256_slli_epi16(low7, 7));
  return _mm512_cvtph_ps(h);
}

struct Mxfp8Block512 {
  __m512 w[8];
  float scale[4];
};

inline void mxfp8_decode512(const std::uint8_t* blk, Mxfp8Block512* out) {
  for (int s = 0; s < 4; ++s) out->scale[s] = e8m0(blk[s]);
  const std::uint8_t* e = blk + 4;
  for (int q = 0; q < 2; ++q) {
    const __m128i a = load128(e + 16 * q), b = load128(e + 32 + 16 * q);
    const __m128i c = load128(e + 64 + 16 * q), d = load128(e + 96 + 16 * q);
    const __m128i ab_lo = _mm_unpacklo_epi32(a, b), cd_lo = _mm_unpacklo_epi32(c, d);
    const __m128i ab_hi = _mm_unpackhi_epi32(a, b), cd_hi = _mm_unpackhi_epi32(c, d);
    out->w[4 * q + 0] = fp8x16_to_ps512(_mm_unpacklo_epi64(ab_lo, cd_lo));
    out->w[4 * q + 1] = fp8x16_to_ps512(_mm_unpackhi_epi64(ab_lo, cd_lo));
    out->w[4 * q + 2] = fp8x16_to_ps512(_mm_unpacklo_epi64(ab_hi, cd_hi));
    out->w[4 * q + 3] = fp8x16_to_ps512(_mm_unpackhi_epi64(ab_hi, cd_hi));
  }
}

inline void mxfp8_block_dot512(const Mxfp8Block512& blk, const float* act, float* result) {
  __m512 acc = _mm512_setzero_ps();
  for (int k = 0; k < 8; ++k) acc = _mm512_fmadd_ps(blk.w[k], _mm512_loadu_ps(act + 16 * k), acc);
  alignas(64) float l[16];
  _mm512_store_ps(l, acc);
  float r = *result;
  for (int s = 0; s < 4; ++s) {
    const float S = (l[4 * s] + l[4 * s + 1]) + (l[4 * s + 2] + l[4 * s + 3]);
    r = r + (blk.scale[s] * act[128 + s]) * (S * 256.0f);
  }
  *result = r;
}

void mxfp8_prepare_impl(int n, const void* src, float* dst) {
  const auto* a = static_cast<const std::uint8_t*>(src);
  for (int g = 0; g < n / 128; ++g, a += 136, dst += 144) {
    for (int k = 0; k < 8; ++k)
      for (int s = 0; s < 4; ++s)
        for (int i = 0; i < 4; ++i)
          dst[16 * k + 4 * s + i] = static_cast<float>(static_cast<std::int8_t>(a[34 * s + 2 + 4 * k + i]));
    for (int s = 0; s < 4; ++s) dst[128 + s] = f16(a + 34 * s);
  }
}

// g rows (1..4) against na activations (1..8), added into tile[c][j].
void mxfp8_tile(const std::uint8_t* const* rows, int g, int nb, const float* const* acts, int na, float (*tile)[8]) {
  Mxfp8Block512 blk[4];
  for (int b = 0; b < nb; ++b) {
    for (int c = 0; c < g; ++c) mxfp8_decode512(rows[c] + 132 * static_cast<std::size_t>(b), &blk[c]);
    for (int j = 0; j < na; ++j) {
      const float* act = acts[j] + 144 * static_cast<std::size_t>(b);
      for (int c = 0; c < g; ++c) mxfp8_block_dot512(blk[c], act, &tile[c][j]);
    }
  }
}

void mxfp8_rows_impl(int n, const void* weights, std::uint64_t row_stride, const float* const* acts, int n_act,
                     float* const* outs, int start, int end) {
  if (n_act <= 0 || start >= end) return;
  const int nb = n / 128;
  const int na = n_act < 8 ? n_act : 8;
  const auto* base = static_cast<const std::uint8_t*>(weights);
  for (int row = start; row < end; row += 4) {
    const int g = end - row < 4 ? end - row : 4;
    float tile[4][8] = {};
    const std::uint8_t* rows[4];
    for (int c = 0; c < g; ++c) rows[c] = base + static_cast<std::uint64_t>(row + c) * row_stride;
    mxfp8_tile(rows, g, nb, acts, na, tile);
    for (int c = 0; c < g; ++c)
      for (int j = 0; j < na; ++j) outs[j][row + c] = tile[c][j];
  }
}

void vec_dot_mxfp8(int n, float* s, std::size_t, const void* vx, std::size_t, const void* vy, std::size_t, int) {
  alignas(64) float staging[32 * 144];
  const auto* w = static_cast<const std::uint8_t*>(vx);
  const auto* a = static_cast<const std::uint8_t*>(vy);
  const int m = n / 128;
  float tile[4][8] = {};
  for (int b = 0; b < m; b += 32) {
    const int cnt = m - b < 32 ? m - b : 32;
    mxfp8_prepare_impl(128 * cnt, a + 136 * static_cast<std::size_t>(b), staging);
    const std::uint8_t* rows[1] = {w + 132 * static_cast<std::size_t>(b)};
    const float* acts[1] = {staging};
    mxfp8_tile(rows, 1, cnt, acts, 1, tile);
  }
  *s = tile[0][0];
}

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
