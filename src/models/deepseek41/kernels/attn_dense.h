// The batched attention's in-place row RMS norm (the prompt chunk's 1280-wide query latents).
#pragma once

#include <cuda_runtime.h>

namespace trevik::models::deepseek41 {

// x[r][i] = x[r][i] x rsqrt(eps + mean of the row's squares) x weight[i], one block of 256
// threads a row (the reciprocal square root is the fast approximate one); nothing for rows <= 0.
void attn_dense_rms_norm_rows(float* x, const float* weight, int width, float eps, int rows, cudaStream_t stream);

}  // namespace trevik::models::deepseek41
