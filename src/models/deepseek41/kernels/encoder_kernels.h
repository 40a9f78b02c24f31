// The element-wise and row kernels of the deepseek41 image encoder (vision width 1,024), with
// the launch shapes the encoder uses: 256 threads a block, one block a row for the norm and the
// softmax, one thread an element otherwise. BF16 outputs round to nearest even.
#pragma once

#include <cuda_bf16.h>
#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::models::deepseek41 {

inline constexpr int kVisionWidth = 1024;
inline constexpr int kVisionFfn = 2816;
inline constexpr int kMergedValues = 9 * kVisionWidth;  // 9,216

// RMS norm of rows of 1,024 (fast reciprocal square root), to BF16 and/or float (null: none).
void encoder_rmsnorm(const float* x, const float* w, __nv_bfloat16* out_bf16, float* out_f32, float eps, int rows,
                     cudaStream_t stream);
// Bias, split into Q, K, V (1,024 each), and the 2-D turn of Q and K: in each 64-value head the
// pairs (d, d + 32), d < 16 by the patch's grid row, 16 <= d < 32 by its grid column, at
// frequency 10000^(-(d mod 16) / 16).
void encoder_qkv(const float* qkv, const float* bias, float* q, float* k, float* v, int rows, int grid_w,
                 cudaStream_t stream);
// Row softmax of scale x s over n rows of n.
void encoder_softmax(float* s, int n, float scale, cudaStream_t stream);
void encoder_to_bf16(const float* x, __nv_bfloat16* out, uint64_t count, cudaStream_t stream);
// x += add + bias[i mod width] (bias null: 0).
void encoder_residual(float* x, const float* add, const float* bias, uint64_t count, int width, cudaStream_t stream);
void encoder_bias_add(float* x, const float* bias, uint64_t count, int width, cudaStream_t stream);
// out = BF16 of up x g / (1 + exp(-g)), g = gate.
void encoder_swiglu(const float* gate, const float* up, __nv_bfloat16* out, uint64_t count, cudaStream_t stream);
// 3 x 3 neighbourhoods of the patch grid into merged tokens of 9,216 BF16 values (channel
// first, then the neighbourhood row by row; missing neighbours 0).
void encoder_merge(const float* src, __nv_bfloat16* out, int grid_w, int grid_h, int cols, int rows,
                   cudaStream_t stream);
// out = BF16 of the exact GELU of x + bias[i mod width].
void encoder_gelu(const float* x, const float* bias, __nv_bfloat16* out, uint64_t count, int width,
                  cudaStream_t stream);
// The (cols + 1) x rows + 2 output rows: start, each token row then a newline row, end.
void encoder_assemble(const float* tokens, const float* start, const float* end, const float* newline, float* out,
                      int cols, int rows, int width, cudaStream_t stream);

}  // namespace trevik::models::deepseek41
