// Entries of the CPU kernels that pick an instruction-set build.

#include <cstring>

#include "kernels/cpu/int8_blocks.h"
#include "kernels/cpu/isa.h"
#include "kernels/cpu/mxfp8.h"
#include "kernels/cpu/quant_rows.h"
#include "kernels/cpu/scalar_numbers.h"

namespace trevik::kernels::cpu {

// Calls the AVX-512 build without checking the processor; the caller must have done so.
// quantize_activation_blocks is the entry that checks.
void quantize_int8_blocks_avx512(const float* src, int n, Int8ActivationBlocks* dst) {
  avx512::quantize_int8_blocks(src, n, dst);
}

void quantize_int8_blocks_avx2(const float* src, int n, Int8ActivationBlocks* dst) {
  avx2::quantize_int8_blocks(src, n, dst);
}

void quantize_activation_blocks(const float* src, int n, Int8ActivationBlocks* dst) {
  if (cpu_has_avx512()) {
    quantize_int8_blocks_avx512(src, n, dst);
  } else {
    // This branch does not test for AVX2, so the entry needs a processor that has at least that.
    quantize_int8_blocks_avx2(src, n, dst);
  }
}

void q2_0_rows_avx2(const void* weights, std::uint64_t row_stride, int nb, const Int8ActivationBlocks* const* acts,
                    int n_act, float* const* outs, int start, int end) {
  // AVX-VNNI is chosen within the AVX2 entry, so even a direct caller of this function gets it
  // where the processor has it.
  if (cpu_has_avx_vnni()) {
    avxvnni::q2_0_groups(weights, row_stride, nb, acts, n_act, outs, start, end);
  } else {
    avx2::q2_0_groups(weights, row_stride, nb, acts, n_act, outs, start, end);
  }
}

void q2_0_rows_avx512(const void* weights, std::uint64_t row_stride, int nb, const Int8ActivationBlocks* const* acts,
                      int n_act, float* const* outs, int start, int end) {
  avx512::q2_0_rows(weights, row_stride, nb, acts, n_act, outs, start, end);
}

// Together with q2_0_rows_avx2 this gives the order AVX-512, then AVX-VNNI, then plain AVX2. A cap
// at the AVX2 level therefore still lands on the AVX-VNNI build if the processor has it.
void q2_0_rows_dot(const void* weights, std::uint64_t row_stride, int nb, const Int8ActivationBlocks* const* acts,
                   int n_act, float* const* outs, int start, int end) {
  if (cpu_has_avx512()) {
    q2_0_rows_avx512(weights, row_stride, nb, acts, n_act, outs, start, end);
  } else {
    q2_0_rows_avx2(weights, row_stride, nb, acts, n_act, outs, start, end);
  }
}

// Runs the AVX2 build on every processor, including those with AVX-512.
void quant_rows(ggml_type type, const void* weights, std::uint64_t row_stride, int n, const void* const* acts,
                int n_act, float* const* outs, int start, int end) {
  avx2::quant_rows(type, weights, row_stride, n, acts, n_act, outs, start, end);
}

void quant_rows_two(ggml_type type, const void* weights0, const void* weights1, std::uint64_t row_stride, int n,
                    const void* const* acts, int n_act, float* const* outs0, float* const* outs1, int count) {
  avx2::quant_rows_two(type, weights0, weights1, row_stride, n, acts, n_act, outs0, outs1, count);
}

VecDotFn quant_single_row(ggml_type type) {
  switch (type) {
    // The index goes straight into the table without the range check that pick makes, so this list
    // is what keeps it in bounds. Id 9 is left out and gives null, like any other unlisted type.
    case 6: case 7: case 8: case 10: case 11: case 12: case 13: case 14:
      return avx2::type_traits_table()[type].vec_dot;
    default:
      return nullptr;
  }
}

// Chooses by the same test as mxfp8_rows and mxfp8_rows_two, so all three use the same build as
// long as the level cap doesn't change between the calls.
void mxfp8_prepare_activation(int n, const void* src, float* dst) {
  if (cpu_has_avx512()) {
    avx512::mxfp8_prepare_activation(n, src, dst);
  } else {
    avx2::mxfp8_prepare_activation(n, src, dst);
  }
}

void mxfp8_rows(int n, const void* weights, std::uint64_t row_stride, const float* const* acts, int n_act,
                float* const* outs, int start, int end) {
  if (cpu_has_avx512()) {
    avx512::mxfp8_rows(n, weights, row_stride, acts, n_act, outs, start, end);
  } else {
    avx2::mxfp8_rows(n, weights, row_stride, acts, n_act, outs, start, end);
  }
}

void mxfp8_rows_two(int n, const void* weights0, const void* weights1, std::uint64_t row_stride,
                    const float* const* acts, int n_act, float* const* outs0, float* const* outs1,
                    int count) {
  if (cpu_has_avx512()) {
    // The AVX-512 path makes two separate passes, each over rows 0 to count, whereas the AVX2
    // build takes both matrices in one call.
    avx512::mxfp8_rows(n, weights0, row_stride, acts, n_act, outs0, 0, count);
    avx512::mxfp8_rows(n, weights1, row_stride, acts, n_act, outs1, 0, count);
  } else {
    avx2::mxfp8_rows_two(n, weights0, weights1, row_stride, acts, n_act, outs0, outs1, count);
  }
}

void q2_0_vec_dot_scalar(int n, float* s, std::size_t, const void* vx, std::size_t, const void* vy, std::size_t, int) {
  const auto* w = static_cast<const std::uint8_t*>(vx);
  const auto* a = static_cast<const std::uint8_t*>(vy);
  float sum = 0.0f;
  // A weight block is 18 bytes, a half-precision scale and 64 two-bit codes. Its activation block
  // is 68 bytes, two halves of 34, each a scale and 32 int8 values. Values beyond the last whole
  // 64 are ignored.
  for (int b = 0; b < n / 64; ++b, w += 18, a += 68) {
    std::int32_t i[2] = {0, 0};
    for (int h = 0; h < 2; ++h) {
      for (int j = 0; j < 32; ++j) {
        const int v = 32 * h + j;
        // For h = 1 and j = 5, v is 37, so the code is in w[11] at shift 2 and its activation
        // value is a[41].
        const int c = (w[2 + v / 4] >> (2 * (v % 4))) & 3;
        // Codes 0 to 3 stand for -1 to 2, so a half sums to at most 32 * 2 * 128 = 8192 in
        // magnitude, well within 32 bits.
        i[h] += (c - 1) * static_cast<std::int8_t>(a[34 * h + 2 + j]);
      }
    }
    std::uint16_t d0, d1, dw;
    // The scales are copied out bytewise because the 18-byte step gives no alignment guarantee
    // beyond that of the row.
    std::memcpy(&d0, a, 2);
    std::memcpy(&d1, a + 34, 2);
    std::memcpy(&dw, w, 2);
    float t = 0.0f;
    // Each half has its own scale, so the integer sums can't be merged first. Sums 8 and 16 with
    // scales 0.25 and 0.125 give t = 4, and a weight scale of 0.5 adds 2 to the result. Reordering
    // these float operations could change the rounding.
    t = t + half_to_float(d0) * static_cast<float>(i[0]);
    t = t + half_to_float(d1) * static_cast<float>(i[1]);
    sum = sum + half_to_float(dw) * t;
  }
  *s = sum;
}

}  // namespace trevik::kernels::cpu
