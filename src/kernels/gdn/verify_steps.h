// The verify engine's general gated-delta-net path: one launcher per stage, stages handing each
// other their results through global memory, for any width that is a multiple of 8 and windows
// of up to 8 rows. The maths equals the fused window's bit for bit; no stage writes the layer
// state (the state commit does, after verification).
#pragma once

#include <cuda_bf16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/gdn/dec_gdn.h"

namespace trevik::kernels {

// g and beta rows (rows x v_heads) of `rows` hidden rows (1..256), in chunks of 8 rows.
int gdn_ab_multi(const float* x, const __nv_bfloat16* w_alpha, const __nv_bfloat16* w_beta,
                 const float* dt_bias, const float* ssm_a, float* g, float* beta, int width, int v_heads,
                 int rows, cudaStream_t stream);
// Convolution with SiLU of rows first_row .. first_row + rows - 1 from the layer's convolution
// history; the first `norm_blocks` blocks of 128 channels are L2-normalised.
int gdn_conv_l2_multi(const float* history, const float* qkv, const float* conv_w, float* out, int channels,
                      int norm_blocks, float eps, int rows, cudaStream_t stream, int first_row);
// The same over a window of several sequences: window row y through table entry y, its history
// `layer_offset` floats into the entry's state.
int gdn_conv_l2_seg(const SegRow* table, uint64_t layer_offset, const float* qkv, const float* conv_w,
                    float* out, int channels, int norm_blocks, float eps, int rows, cudaStream_t stream);
// The recurrence over 1..8 rows and the gated RMS norm of the output (rows x v_heads x 128).
int gdn_step_norm_multi(const float* state, const float* conv, int stride, const float* g, const float* beta,
                        const float* z, const float* norm_w, float eps, float* out, int k_heads, int v_heads,
                        int rows, cudaStream_t stream, bool gate_silu);
// The same per segment of a row table; the recurrent state `layer_offset` floats into each
// entry's state.
int gdn_step_norm_seg(const SegRow* table, uint64_t layer_offset, const float* conv, int stride,
                      const float* g, const float* beta, const float* z, const float* norm_w, float eps,
                      float* out, int k_heads, int v_heads, int entries, cudaStream_t stream, bool gate_silu);

}  // namespace trevik::kernels
