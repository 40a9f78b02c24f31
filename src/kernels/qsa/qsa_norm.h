// The two float kernels a QSA layer runs around its attention: the RMS norm of rows with a weight
// vector, and the sigmoid output gate (each output row times the sigmoid of the gate half of the
// fused query/gate projection row). Both throw std::invalid_argument on bad arguments and
// std::runtime_error after a failed launch.
#pragma once

#include <cuda_runtime.h>

namespace trevik::kernels {

// out[r][c] = x[r][c] * rsqrt(sum_c x[r][c]^2 / width + eps) * weight[c]; out may be x.
void native_qsa_norm(const float* x, const float* weight, float* out, int width, int rows, float eps,
                     cudaStream_t stream);

// out[r][c] = x[r][c] * sigmoid(gate_src[r][width + c]) (gate rows of 2 * width); out may be x.
void native_qsa_gate(const float* x, const float* gate_src, float* out, int rows, int width,
                     cudaStream_t stream);

}  // namespace trevik::kernels
