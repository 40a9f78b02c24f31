// The NVFP4 prompt experts' kernel builds: the block-scaled tensor-core products of 128-row tiles
// and the 4-bit activation quantizers of the listed widths. moe_fp4.cu checks the arguments and
// picks a build.
#pragma once

#include <cuda_runtime.h>
#include <trevik/kernels/launch.h>

#include <cstdint>

namespace trevik::prefill::fp4 {

// The argument block of the product kernels, built from a GemmDesc.
struct GemmArgs {
  int64_t weights[16];
  int64_t matrix_offset;
  int32_t k;
  int32_t half_n;
  const uint8_t* a;
  const uint8_t* a_scales;  // scale plane of token rows (gate/up), else null
  const float* a_row_scales;
  const int* row_offsets;
  const int* padded_offsets;
  const int* token_rows;
  float* out;
  uint16_t* out_f16;
  int64_t ldo;
  int64_t tail_offset;
  const uint8_t* expert_base;
  int64_t expert_stride;
  const void* const* expert_table;
  const int* blk_off;
  int32_t experts;
  const int* dst_rows;
  float act_params[2];
  int32_t gelu;
};

// The products over 128-row by 128-weight-row tiles (gate/up: the SwiGLU or GELU output): inline
// (the weights of up to 16 experts, one grid layer per expert), over a layer's experts (one- or
// two-term activations) or, two-term, two column tiles per block. Each raises its kernel's
// shared-memory limit on a device's first launch, launches plainly and checks the launch.
void gemm_inline(bool gate, dim3 grid, const GemmArgs& p, cudaStream_t stream);
void gemm_layer(bool gate, bool two_terms, dim3 grid, const GemmArgs& p, cudaStream_t stream);
void gemm_wide(bool gate, dim3 grid, const GemmArgs& p, cudaStream_t stream);

// The quantizer of N 512-value groups a row: token rows (RowLayout) or expert-grouped rows into
// token tiles, one or two terms, from float or fp16 (unsigned short) rows. Returns the launch's
// error.
template <int N, bool RowLayout, bool TwoTerms, class T>
cudaError_t quantize_build(const kernels::LaunchShape& shape, const T* source, const int* row_list,
                           const int* row_offsets, const int* padded, int experts, uint8_t* destination,
                           float* row_scales, int columns, int64_t ld, int64_t rows);
// The two-term token-tile quantizer of fp16 rows.
template <int N>
cudaError_t quantize_f16_build(const kernels::LaunchShape& shape, const uint16_t* source, const int* row_offsets,
                               const int* padded, int experts, uint8_t* destination, float* row_scales, int columns,
                               int64_t ld, int64_t rows);

// The quantizer builds: X(N, RowLayout, TwoTerms, T) and, fp16 token tiles, X(N).
#define TREVIK_FP4_QUANTIZE_BUILDS(X) \
  X(1, true, false, float)            \
  X(2, true, false, float)            \
  X(4, true, false, float)            \
  X(5, true, false, float)            \
  X(4, true, true, float)             \
  X(5, true, true, float)             \
  X(6, true, true, float)             \
  X(1, false, false, float)           \
  X(2, false, false, float)           \
  X(4, false, false, float)           \
  X(5, false, false, float)           \
  X(10, false, false, float)          \
  X(34, false, false, float)          \
  X(2, false, true, float)            \
  X(3, false, true, float)            \
  X(4, true, false, unsigned short)   \
  X(5, true, false, unsigned short)
#define TREVIK_FP4_QUANTIZE_F16_BUILDS(X) \
  X(1)                                    \
  X(3)

// The instances of the lists. The build (fp4_quantize_rows.cu) and the left-out stub instantiate
// these.
#define TREVIK_FP4_QUANTIZE_INSTANCE(N, RowLayout, TwoTerms, T)                                           \
  template cudaError_t quantize_build<N, RowLayout, TwoTerms, T>(const kernels::LaunchShape&, const T*,   \
                                                                 const int*, const int*, const int*, int, \
                                                                 uint8_t*, float*, int, int64_t, int64_t);
#define TREVIK_FP4_QUANTIZE_F16_INSTANCE(N)                                                            \
  template cudaError_t quantize_f16_build<N>(const kernels::LaunchShape&, const uint16_t*, const int*, \
                                             const int*, int, uint8_t*, float*, int, int64_t, int64_t);
#define TREVIK_FP4_QUANTIZE_INSTANCES                      \
  TREVIK_FP4_QUANTIZE_BUILDS(TREVIK_FP4_QUANTIZE_INSTANCE) \
  TREVIK_FP4_QUANTIZE_F16_BUILDS(TREVIK_FP4_QUANTIZE_F16_INSTANCE)

}  // namespace trevik::prefill::fp4
