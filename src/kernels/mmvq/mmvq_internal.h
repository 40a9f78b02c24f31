// Launch steps shared between the files of the native products.
#pragma once

#include "kernels/mmvq/native_mmvq.h"

namespace trevik::kernels {

// The Q6_K tile launch: `groups` groups of 8 columns, two rows per block.
void native_q6_k_tiles(const void* w, const Q81Block* x, float* y, int32_t n_in, int32_t n_out,
                       int32_t groups, cudaStream_t stream);

// Whether 2 .. 8 columns of Q6_K take the staged kernel: rows shorter than 2048 values and at
// least 16 rows per multiprocessor.
bool q6k_staged_taken(int32_t n_in, int32_t n_out, int32_t sm_count);

// The column quantizer's kernel over n values, launched plainly.
void launch_quantize_q8_1_plain(const float* x, Q81Block* y, int n, cudaStream_t stream);

// The Q8_0 tensor-core kernel, whose build the tensor-core capability test reads.
const void* q80_mma_kernel_handle();

}  // namespace trevik::kernels
