// The small conversion kernels of the prompt path's dense products: bfloat16 rows to IEEE half
// (clamped to the half range) and the SwiGLU of a bfloat16 gate/up pair written as half. 16-bit
// buffers are raw words. A failed launch logs "prefill gemm: <operation>: <error text>" and exits
// with code 1.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::prefill {

// out[i] = half(clamp(bf16 in[i], -65504, 65504)); NaN stays NaN.
void bf16_to_f16(const uint16_t* in, uint16_t* out, int64_t count, cudaStream_t stream);
// out[i] = half(clamp(silu(gate[i]) x up[i])) over rows x cols values, silu(g) = g / (1 + 2^(-g log2 e))
// with the fast base-2 exponential and an exact division; NaN stays NaN.
void swiglu_pair_f16(const uint16_t* gate, const uint16_t* up, uint16_t* out, int64_t rows, int64_t cols,
                     cudaStream_t stream);

}  // namespace trevik::prefill
