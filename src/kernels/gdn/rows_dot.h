// All dot products between the rows of two matrices: C[m][n] = sum over k of A[m][k] B[n][k]
// (A: M x K floats, B: N x K, C: M x N, all row-major).
#pragma once

#include <cuda_bf16.h>
#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::kernels {

// Float rows; K a multiple of 16 ("f32_rows_dot: K %lld" otherwise, exit code 1). Every result
// is one fma chain in K order, whichever tiling runs.
void f32_rows_dot(const float* a, const float* b, float* c, int64_t m, int64_t n, int64_t k,
                  cudaStream_t stream);
// Float rows against BF16 rows on TF32 tensor cores, each float split into two TF32 terms; K a
// multiple of 8 ("bf16_rows_dot: K %lld"). `tiled` allows the staged kernel.
void bf16_rows_dot(const float* a, const __nv_bfloat16* b, float* c, int64_t m, int64_t n, int64_t k,
                   cudaStream_t stream, bool tiled);

// The kernel f32_rows_dot picks: 0 the plain kernel, 1 the 16 x 32 tiling, 2 the 32 x 64, 3 the
// 48 x 64; operands not 16-byte aligned take the plain kernel's scalar loads.
int f32_rows_dot_choice(int64_t m, int64_t k, bool aligned);
// Whether bf16_rows_dot takes the staged kernel.
bool bf16_rows_dot_tiled(int64_t n, int64_t k, bool tiled, bool aligned);

}  // namespace trevik::kernels
