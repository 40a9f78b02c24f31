// The query path of a deepseek41 decode step: hidden rows (as q8_1) to the normalised 1280-value
// query latent and its q8_1 copy, then to 64 query heads of 512 whose last 64 values turn by the
// token's position. Products of packed weights go through the engine's native GEMV.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/mmvq/native_mmvq.h"
#include "models/deepseek41/kernels/rope.h"

namespace trevik::models::deepseek41 {

inline constexpr int kHidden = 5120;
inline constexpr int kQHeadsWidth = 64 * 512;  // 32,768

struct QueryPath {
  const void* q_a = nullptr;  // attn_q_a.weight, 1280 x 5120
  uint32_t q_a_type = 0;
  const float* q_a_norm = nullptr;  // 1280
  const void* q_b = nullptr;  // attn_q_b.weight, 32,768 x 1280
  uint32_t q_b_type = 0;
  float eps = 1e-6f;

  // n (1..64) query latents (n x 1280 floats, written to q) from their q8_1 latents; "q_heads:
  // n_tokens" outside 1..64.
  void q_heads(int n, const int32_t* pos, const RopeTable& table, const kernels::Q81Block* lat_q8, float* q,
               cudaStream_t stream) const;
};

// lat = RMS norm of q_a x x (n x 1280 floats) and lat_q8 its q8_1 rows, for 1..64 tokens of q8_1
// hidden rows; "q_latent: n_tokens" outside 1..64.
void q_latent(const kernels::Q81Block* x_q8, const QueryPath& path, int n, float* lat, kernels::Q81Block* lat_q8,
              cudaStream_t stream);
// q_latent, then the q_heads steps.
void q_latent_heads(const kernels::Q81Block* x_q8, const QueryPath& path, int n, const int32_t* pos,
                    const RopeTable& table, kernels::Q81Block* lat_q8, float* lat, float* q, cudaStream_t stream);
int64_t q_latent_q8_bytes(int n);

// The in-place RMS norm of `rows` rows of `width` floats (one block of 256 threads a row) that
// also writes each row's q8_1 blocks to q8 (d = amax / 127, q rounded half away from zero,
// s the f16 of the block's sum).
void q_norm_quantize(float* x, const float* weight, int width, float eps, int rows, kernels::Q81Block* q8,
                     cudaStream_t stream);

}  // namespace trevik::models::deepseek41
