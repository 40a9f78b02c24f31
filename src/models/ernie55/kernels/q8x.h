// ernie55 Q8_0 matrix-vector products of 1 to 8 activation columns for up to 8 matrices that
// share one width and one column count, in one launch.
//
// Matrix m: rows x width Q8_0 weights (34-byte blocks: a half scale, 32 int8), Q8_1 activations
// of `columns` columns (column c at block c x width / 32), outputs y[c x rows + i].
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "models/ernie55/kernels/ops.h"

namespace trevik::models::ernie55 {

struct Q8xMatrix {
  const void* weights = nullptr;
  const Q81* x = nullptr;
  float* y = nullptr;
  int32_t rows = 0;
};

// Takes the q8x kernels (with dependent launches allowed for the call) for widths of 1,024,
// 2,048 and 4,096, except a single matrix with 4 or more columns at width 2,048 or less; every
// other shape goes to native_q8_0_mmvq, one matrix after the other.
void q8x_mmvq_batch(const Q8xMatrix* matrices, int count, int width, int columns, cudaStream_t stream);

// The q8x kernels for widths of 1,024 x 1, 2, 4, 8 or 16. Throws std::runtime_error
// "ernie55 q8x_mmvq: matrices, columns or width", "ernie55 q8x_mmvq: rows",
// "ernie55 q8x_mmvq: width <width>" or "ernie55 q8x_mmvq: <CUDA error>" after a failed launch.
void q8x_mmvq(const Q8xMatrix* matrices, int count, int width, int columns, cudaStream_t stream);

// Rows per block of the instance for `columns` at width W x 1,024.
int q8x_rows_per_block(int W, int columns);

}  // namespace trevik::models::ernie55
