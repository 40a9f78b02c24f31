// The image encoder's own GPU kernels: product epilogues, row norms, query/key/value epilogues
// and attention of the tower's blocks, and the kernels that make patch rows, position
// embeddings, rotary tables and pooled tokens. Each launcher computes its grid, launches on
// the given stream without dynamic shared memory and does not read the launch error.
#pragma once

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>

namespace trevik::vision {

using bf16 = __nv_bfloat16;
using fp16 = __half;

// Two per-channel normalisations of the picture kernel: the first is one whose BF16 round trip
// every pixel goes through, the second is the one that reaches the encoder.
struct PixelNorm {
  float trip_mean[3];
  float trip_std[3];
  float mean[3];
  float std[3];
};
static_assert(sizeof(PixelNorm) == 48);

// Rotary pairs per token of the three tables.
inline constexpr int kRopePairs = 36;
inline constexpr int kRopeAxialPairs = 32;

// --- epilogues, norms, query/key/value epilogues and attention ---
void launch_bias_copy(const float* y, const float* bias, float* out, int rows, int width, cudaStream_t s);
void launch_bias_copy_lines(const float* y, const float* bias, const float* line_row, float* out, int rows,
                            int width, int cols, cudaStream_t s);
void launch_bias_residual(float* x, const float* y, const float* bias, int rows, int width, cudaStream_t s);
void launch_bias_scale_residual(float* x, const float* y, const float* bias, const float* scale, int rows,
                                int width, cudaStream_t s);
void launch_bias_gelu(const float* y, const float* bias, bf16* out, int rows, int width, cudaStream_t s);
void launch_bias_gelu_erf(const float* y, const float* bias, bf16* out, int rows, int width, cudaStream_t s);
void launch_gelu_gate(const float* y, bf16* out, int rows, int width, cudaStream_t s);
void launch_to_bf16(const float* in, bf16* out, unsigned long long n, cudaStream_t s);
void launch_layernorm(float* x, const float* w, const float* b, bf16* out, int rows, int width, float eps,
                      cudaStream_t s);
void launch_layernorm_in_place(float* x, const float* w, const float* b, int rows, float eps, cudaStream_t s);
void launch_rmsnorm(const float* x, const float* w, bf16* out, int rows, float eps, cudaStream_t s);
void launch_norm_residual(float* x, const float* y, const float* w, int rows, float eps, cudaStream_t s);
void launch_qkv_plain(const float* y, const float* bias, fp16* q, fp16* k, fp16* v, int n, cudaStream_t s);
void launch_qkv_epilogue(const float* y, const float* bias, const float* rope, fp16* q, fp16* k, fp16* v,
                         int n, cudaStream_t s);
void launch_qkv_axial(const float* y, const float* bias, const float* rope, fp16* q, fp16* k, fp16* v, int n,
                      int first, int rows, cudaStream_t s);
void launch_qkv_normed(const float* y, const float* q_norm, const float* k_norm, const float* rope, fp16* q,
                       fp16* k, fp16* v, int n, float eps, cudaStream_t s);
// Softmax attention of query rows [row0, row1) of every head over all n keys; `scale` already
// holds the factor log2(e).
void launch_attention(const fp16* q, const fp16* k, const fp16* v, bf16* out, int n, int row0, int row1,
                      int head_dim, float scale, cudaStream_t s);

// --- patches, positions and pooling ---
void launch_patch_rows(const unsigned char* rgb, int width_px, int height_px, int gw, int p, PixelNorm norm,
                       bf16* out, int first, int count, cudaStream_t s);
void launch_pool_patch_rows(const unsigned char* rgb, int width_px, int gw, int kp, bf16* out, int rows,
                            cudaStream_t s);
void launch_embed_finish(float* x, const float* bias, const float* pos, int rows, int gw, int gh,
                         cudaStream_t s);
void launch_embed_finish_interp(float* x, const float* bias, const float* pos, int rows, int gw, int gh,
                                int side, cudaStream_t s);
void launch_embed_cls(float* x, const float* cls, const float* pos, int gw, int gh, int side, int width,
                      cudaStream_t s);
void launch_pool_embed(float* x, const float* pos, int rows, int gw, int kp, int side, cudaStream_t s);
void launch_rope_table(float* table, int n, int gw, cudaStream_t s);
void launch_rope_axial(float* table, int n, int gw, cudaStream_t s);
void launch_rope_pool(float* table, int n, int gw, int kp, float theta, cudaStream_t s);
void launch_pool_finish(const float* x, const float* std_bias, const float* std_scale, bf16* out, int tokens,
                        int kp, float eps, cudaStream_t s);

// Row k of the merge order (2 x 2 blocks, gw even) and row b of the pooled order (kp x kp
// cells) as a patch position.
struct PatchPos {
  int x;
  int y;
};
__host__ __device__ inline PatchPos merge_order_pos(int k, int gw) {
  const int g = k / 4, half = gw / 2;
  return {2 * (g % half) + (k % 2), 2 * (g / half) + (k / 2) % 2};
}
__host__ __device__ inline PatchPos pooled_order_pos(int b, int gw, int kp) {
  const int cell = b / (kp * kp), i = b % (kp * kp), cells = gw / kp;
  return {(cell % cells) * kp + i % kp, (cell / cells) * kp + i / kp};
}

}  // namespace trevik::vision
