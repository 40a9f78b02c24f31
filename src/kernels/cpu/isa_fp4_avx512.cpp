// NVFP4 and MXFP4 rows, AVX-512 build: one 64-value unit per 512-bit
// register, byte products by VPDPBUSD.
// Compiled with the AVX-512 F, BW, DQ, VL, VBMI and VNNI options, FMA and F16C
// (the AVX-512 level's probe requires all of them).

#include <immintrin.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/cpu/fp4.h"
#include "kernels/cpu/weight_prefetch.h"

namespace trevik::kernels::cpu {

namespace avx512 {

using vec512i = __m512i;
using vec512 = __m512;
using mask64 = __mmask64;

#include "kernels/cpu/isa_fp4_avx512.inc.h"

}  // namespace avx512

// ---------------------------------------------------------------- entries

#define TREVIK_PASSES(CALL)                                                  \
  for (int k = 0; 8 * k < n_cols; ++k) {                                     \
    const int n = n_cols - 8 * k < 8 ? n_cols - 8 * k : 8;                   \
    const void* const* a = acts + 8 * k;                                     \
    float* const* o = outs + 8 * k;                                          \
    switch (n) {                                                             \
      case 1: CALL(1); break;                                                \
      case 2: CALL(2); break;                                                \
      case 3: CALL(3); break;                                                \
      case 4: CALL(4); break;                                                \
      case 5: CALL(5); break;                                                \
      case 6: CALL(6); break;                                                \
      case 7: CALL(7); break;                                                \
      default: CALL(8); break;                                               \
    }                                                                        \
  }

void nvfp4_rows_avx512(const void* weights, std::uint64_t row_stride, int n_in, float scale, const void* const* acts,
                       int n_cols, float* const* outs, int row_begin, int row_end) {
  const auto* w = static_cast<const std::uint8_t*>(weights);
#define TREVIK_CALL(NN) avx512::nvfp4_avx512::job_tile<NN>(w, row_stride, n_in, scale, a, o, row_begin, row_end)
  TREVIK_PASSES(TREVIK_CALL)
#undef TREVIK_CALL
}

void nvfp4_gate_up_avx512(const void* weights, std::uint64_t row_stride, std::uint64_t up_offset, int n_in,
                          float gate_scale, float up_scale, const GateUpParams* params, const void* const* acts,
                          int n_cols, float* const* outs, int row_begin, int row_end) {
  const auto* w = static_cast<const std::uint8_t*>(weights);
#define TREVIK_CALL(NN)                                                                                     \
  avx512::nvfp4_avx512::gu_tile<NN>(w, row_stride, up_offset, n_in, gate_scale, up_scale, params, a, o, \
                                    row_begin, row_end)
  TREVIK_PASSES(TREVIK_CALL)
#undef TREVIK_CALL
}

void mxfp4_rows_avx512(const void* weights, std::uint64_t row_stride, int n_in, const void* const* acts, int n_cols,
                       float* const* outs, int row_begin, int row_end) {
  if (n_cols <= 0 || row_begin >= row_end) return;
  const auto* w = static_cast<const std::uint8_t*>(weights);
#define TREVIK_CALL(NN) avx512::mxfp4_avx512::job_tile<NN>(w, row_stride, n_in, a, o, row_begin, row_end)
  TREVIK_PASSES(TREVIK_CALL)
#undef TREVIK_CALL
}

void mxfp4_gate_up_avx512(const void* weights, std::uint64_t row_stride, std::uint64_t up_offset, int n_in,
                          const GateUpParams* params, const void* const* acts, int n_cols, float* const* outs,
                          int row_begin, int row_end) {
  if (n_cols <= 0 || row_begin >= row_end) return;
  const auto* w = static_cast<const std::uint8_t*>(weights);
#define TREVIK_CALL(NN) \
  avx512::mxfp4_avx512::gu_tile<NN>(w, row_stride, up_offset, n_in, params, a, o, row_begin, row_end)
  TREVIK_PASSES(TREVIK_CALL)
#undef TREVIK_CALL
}

#undef TREVIK_PASSES

}  // namespace trevik::kernels::cpu
