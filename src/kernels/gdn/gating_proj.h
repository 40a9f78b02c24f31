// The gating projection of a gated-delta-net layer for a run of tokens: per token the HV alpha
// and HV beta values of a BF16 projection (rows 0..HV-1 alpha, HV..2HV-1 beta), turned into the
// log-decay g = softplus(alpha + bias) x factor and the write strength beta = sigmoid(beta).
#pragma once

#include <cuda_bf16.h>
#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::kernels {

// x: tokens x k floats; w: 2 hv x k; g and beta: tokens x hv. hv is 32 or 48 and k a multiple
// of 256 ("gdn_gating_proj: HV %lld K %lld" otherwise, exit code 1). Nothing for tokens <= 0.
void gdn_gating_proj(const float* x, const __nv_bfloat16* w, const float* head_bias, const float* head_factor,
                     float* g, float* beta, int64_t tokens, int64_t hv, int64_t k, cudaStream_t stream);
// The same with BF16 token rows.
void gdn_gating_proj_bf16(const __nv_bfloat16* x, const __nv_bfloat16* w, const float* head_bias,
                          const float* head_factor, float* g, float* beta, int64_t tokens, int64_t hv,
                          int64_t k, cudaStream_t stream);

}  // namespace trevik::kernels
