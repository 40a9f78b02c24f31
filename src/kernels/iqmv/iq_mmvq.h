// The product of a block-quantized weight matrix (IQ, K-quant and small-block formats) with
// q8_1 activation columns, one warp per row. Failures end the process.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "trevik/kernels/block_dots.h"

namespace trevik::kernels {

// True for the weight types `iq_mmvq` takes.
bool iq_mmvq_type(int32_t type);

// y[c * n_out + r] = row r of `weights` (type `type`, n_in values per row) dotted with column c
// of x (n_in / 32 q8_1 blocks per column), for ncols columns. Returns 0 once enqueued; an
// unsupported type or a launch error is logged and ends the process.
int32_t iq_mmvq(int32_t type, const void* weights, const block_q8_1* x, float* y, int32_t n_in, int32_t n_out,
                int32_t ncols, cudaStream_t stream);

}  // namespace trevik::kernels
