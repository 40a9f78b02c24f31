// Row-wise normalisations of the model families outside qwen4exp: RMS norm with a weight, the
// hyper-connection pre-mix fused with an RMS norm, and a double-precision layer norm.
// With the null stream each launcher waits for its work; none reads the CUDA error afterwards.
// Nothing is launched for 0 rows or tokens.
#pragma once

#include <cuda_runtime.h>

namespace trevik::kernels {

// y[r][j] = w[j] * (rsqrt(eps + mean(x^2)) * x[r][j]); n a multiple of 4 up to 8192, else
// std::invalid_argument "row norm: unsupported width".
void row_rms_norm(const float* x, const float* w, int rows, int n, float eps, float* y, cudaStream_t stream);

// h = the pre-mix of the 4 streams (the first 4 coefficients of each token), y = its RMS norm.
void hc_pre_rms_norm(const float* streams, const float* coefficients, int stride, const float* w, int tokens,
                     int n, float eps, float* h, float* y, cudaStream_t stream);

// Layer norm with weight and bias in double precision, one thread per row; n 1 to 4096, else
// std::invalid_argument "layernorm: unsupported width".
void layernorm(const float* x, const float* w, const float* b, int rows, int n, float eps, float* y,
               cudaStream_t stream);

}  // namespace trevik::kernels
