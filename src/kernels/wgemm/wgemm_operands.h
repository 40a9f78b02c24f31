// Operands of the window GEMM and the q8 MMA GEMM: float rows to BF16 rows, RMS-normalised
// BF16 rows (and floats), and the Q8 planes of a Q8_0 matrix.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/wgemm/window_gemm.h"

namespace trevik::kernels::wgemm {

// dst row t, column k = BF16(src[t * ld + k]) for t < rows, k < n.
void wgemm_pack(const float* src, int64_t ld, int64_t n, int rows, bf16* dst, cudaStream_t stream);
// Each of `rows` dense rows of n values, RMS-normalised and scaled by weight, as BF16 rows into
// dst and (when out is set) as floats into out.
void wgemm_norm_pack(const float* src, const float* weight, float eps, int64_t n, int rows, bf16* dst,
                     float* out, cudaStream_t stream);
void wgemm_norm_pack_bf16(const bf16* src, const float* weight, float eps, int64_t n, int rows, bf16* dst,
                          float* out, cudaStream_t stream);
// The Q8 planes (int8 values, then FP16 scales) of a rows x k Q8_0 matrix; dst must not overlap.
void wgemm_q8_planes(const void* q8_0, int64_t rows, int64_t k, void* dst, cudaStream_t stream);
// Bytes of 64 BF16 rows of n values.
inline int64_t wgemm_pack_bytes(int64_t n) {
  return n * 128;
}

}  // namespace trevik::kernels::wgemm
