// bf16 weight by fp32 column products for the small dense weights of the decode step. Bad
// arguments throw std::invalid_argument, a failed launch std::runtime_error.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/mmvq/native_mmvq.h"

namespace trevik::kernels {

// y[r] = sum_k W[r n_in + k] x[k] for r < n_out.
void bf16_gemv_fp32_mmvf(const float* x, const uint16_t* W, float* y, int64_t n_in, int64_t n_out,
                         cudaStream_t stream);
// y[c ldy + r] = sum_k W[r n_in + k] x[c ldx + k] for c < ncols.
void bf16_gemv_fp32_mmvf_multi(const float* x, int64_t ldx, const uint16_t* W, float* y, int64_t ldy,
                               int64_t n_in, int64_t n_out, int32_t ncols, cudaStream_t stream);
// Two matrices of n_in columns sharing x, run as one matrix of n_out1 + n_out2 rows.
void bf16_gemv_fp32_mmvf_pair(const float* x, int64_t ldx, const uint16_t* W1, float* y1, int64_t ldy1,
                              int64_t n_out1, const uint16_t* W2, float* y2, int64_t ldy2, int64_t n_out2,
                              int64_t n_in, int32_t ncols, cudaStream_t stream);
// Contiguous columns in groups of 8.
void bf16_gemv_fp32_columns(const float* x, const uint16_t* W, float* y, int64_t n_in, int64_t n_out,
                            int32_t ncols, cudaStream_t stream);

// The shape a multi-column or pair launch takes.
struct MmvfShape {
  bool wide;  // the 2048-value kernel
  int threads, cols, rows;
};
MmvfShape mmvf_multi_shape(int64_t n_in, int64_t n_out, int32_t ncols, int32_t sm_count);
MmvfShape mmvf_pair_shape(int64_t n_in, int64_t total_rows, int32_t ncols, int32_t sm_count);

}  // namespace trevik::kernels
