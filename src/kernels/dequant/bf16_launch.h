// The launch steps of the bf16 x fp32 product kernels (bf16_kernels.h), one source each: the
// one-column kernel's here, the multi-column, x2048 and pair kernels' in bf16_builds/.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::kernels {

void launch_bf16_single(int threads, dim3 grid, cudaStream_t stream, const float* x, const uint16_t* W,
                        float* y, int n_in);
void launch_bf16_multi(int threads, int cols, int rows, dim3 grid, cudaStream_t stream, const float* x,
                       int64_t ldx, const uint16_t* W, float* y, int64_t ldy, int n_in, int ncols, int n_out);
void launch_bf16_x2048(int rows, dim3 grid, cudaStream_t stream, const float* x, int64_t ldx,
                       const uint16_t* W, float* y, int64_t ldy, int ncols, int n_out);
void launch_bf16_pair(int threads, int cols, int rows, dim3 grid, cudaStream_t stream, const float* x,
                      int64_t ldx, const uint16_t* W1, float* y1, int64_t ldy1, int n_out1,
                      const uint16_t* W2, float* y2, int64_t ldy2, int n_out2, int n_in, int ncols);

}  // namespace trevik::kernels
