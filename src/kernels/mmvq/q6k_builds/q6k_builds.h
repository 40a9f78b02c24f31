// The Q6_K products' kernel builds: one column, 2 .. 8 columns (the staged kernel per column count
// and row length, or the multi-column kernel), the product over a list of rows and the tile
// launch. q6_k.cu checks the calls.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::kernels {
struct block_q8_1;  // the 36-byte Q8_1 activation block
}  // namespace trevik::kernels

namespace trevik::kernels::q6k_build {

// The product of ncols columns (the arguments checked).
void product(const void* w, const block_q8_1* x, float* y, int32_t n_in, int32_t n_out, int32_t ncols,
             cudaStream_t stream);
// The product over the rows listed in `rows` (one column).
void rows(const void* w, const int32_t* rows, const block_q8_1* x, float* y, int32_t n_in, int32_t n_rows,
          cudaStream_t stream);
// The tile launch over `groups` groups of 8 columns.
void tiles(const void* w, const block_q8_1* x, float* y, int32_t n_in, int32_t n_out, int32_t groups,
           cudaStream_t stream);

}  // namespace trevik::kernels::q6k_build
