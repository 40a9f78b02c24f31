// The DFly2 drafter's own kernels: the two latent-attention projections through the drafter
// layer's key/value up-projection (BF16, per head 448 rows of 512: 192 key rows, then 256 value
// rows), the gathers of the target's latent cache rows for the drafter (16-bit rows as stored,
// FP8 rows dequantised to half) and a fused multiply-add of three vectors.
//
// Every launcher is a plain launch on the caller's stream and waits for the null stream when it
// is given it; launch errors are left for the caller's check.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::models::hy4flash {

// out[r][h][c] = sum over d < 192 of q[r x q_stride + h x head_stride + d] x kv_b[h][d][c], for
// c < 512 and 1..8 rows.
void dfly_absorb_k(const uint16_t* kv_b, const float* q, int q_stride, int head_stride, int rows, int heads,
                   float* out, cudaStream_t stream);

// out[r][h][v] = sum over k < 512 of latent[r][h][k] x kv_b[h][192 + v][k], for v < 256 and 1..8
// rows.
void dfly_expand_v(const uint16_t* kv_b, const float* latent, int rows, int heads, float* out,
                   cudaStream_t stream);

// Row b of dst = row (index ? index[b] : b) of src, `width` 16-bit values a row.
void dfly_gather(const uint16_t* src, const int* index, int n_rows, int width, uint16_t* dst,
                 cudaStream_t stream);

// Row b of dst (576 halves) = FP8 cache row (index ? index[b] : b) of src (656 bytes) dequantised.
void dfly_gather_fp8(const uint8_t* src, const int* index, int n_rows, uint16_t* dst, cudaStream_t stream);

// out[i] = fma(c[i], b[i], a[i]).
void dfly_gate_add(const float* a, const float* b, const float* c, int n, float* out, cudaStream_t stream);

}  // namespace trevik::models::hy4flash
