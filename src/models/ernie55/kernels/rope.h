// The ernie55 rotary record and its builders, and the HCA query, key and inverse rotations.
//
// Every rotation turns 32 pairs by angle theta_i x position with cosine and sine scaled by mscale;
// the HCA rows rotate interleaved pairs in their last 64 dimensions.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::models::ernie55 {

// Passed by value to every rotary kernel.
struct RopeTable {
  float theta[32] = {};
  float mscale = 1.0f;
};

RopeTable fill_rope_table(float base, float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                          float beta_slow, int orig_ctx);
RopeTable rope_table_plain(float base);
RopeTable rope_table_yarn(float base, float factor, float beta_fast, float beta_slow, int orig_ctx);

// Every row (t x heads + h) x head_dim of q: the weightless RMS norm, then the rotation at pos[t].
// Throws std::invalid_argument "ernie55 hca_q_norm_rope: head_dim" unless head_dim is at least 64.
void hca_q_norm_rope(float* q, const int32_t* pos, int rows, int heads, int head_dim, float eps,
                     const RopeTable& table, cudaStream_t stream);
// Row t of kv: the RMS norm with norm_w, then the rotation; written to out (may be kv). Throws
// "ernie55 hca_kv_norm_rope: head_dim" unless head_dim is at least 64.
void hca_kv_norm_rope(const float* kv, const float* norm_w, const int32_t* pos, int rows, int head_dim, float eps,
                      const RopeTable& table, float* out, cudaStream_t stream);
// The inverse rotation of every row (t x heads + h), in place. Throws
// "ernie55 hca_inv_rope: head_dim" unless head_dim is at least 64.
void hca_inv_rope(float* x, const int32_t* pos, int rows, int heads, int head_dim, const RopeTable& table,
                  cudaStream_t stream);

}  // namespace trevik::models::ernie55
