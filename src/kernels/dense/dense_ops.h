// The generic per-value and per-row operations of the dense and hybrid engines: RMS norm of
// rows, scaled adds, three SwiGLU forms, float/BF16 conversions, scaling by a device scalar, the
// dynamic two-tap causal convolution, and the dequantisation of Q8_1 rows.
//
// Every launcher returns at once for a count of 0 or less; a failed launch logs
// "name: error text" under the tag "trevik" and exits with code 1. Device scalars are read by
// the kernels at run time, so a captured graph sees their current values. BF16 values are
// stored as uint16_t.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/attention/kv_views.h"
#include "kernels/elementwise.h"  // to_bf16 (the one float-to-bf16 kernel)

namespace trevik::kernels {

// out[r * out_stride + j] = rsqrt(mean(x^2) + eps) * x[r][j] * w[j]; out_stride <= 0 means n.
void rms_norm_rows(const float* x, const float* w, float* out, int64_t rows, int64_t n, float eps,
                   cudaStream_t stream, int64_t out_stride = 0);
void rms_norm_rows_bf16(const uint16_t* x, const float* w, float* out, int64_t rows, int64_t n, float eps,
                        cudaStream_t stream);

// dst[i] += src[i] * (*scale, or 1 when scale is null).
void add_scaled(float* dst, const float* src, const float* scale, int64_t n, cudaStream_t stream);
void add_scaled_bf16(uint16_t* dst, const float* src, const float* scale, int64_t n, cudaStream_t stream);

// SwiGLU over rows x n values, gate and up read at r * stride + c, output packed.
void swiglu_bf16(const float* gate, const float* up, uint16_t* out, int64_t rows, int64_t n, int64_t stride,
                 cudaStream_t stream);
void swiglu_clamped(const float* gate, const float* up, float limit, float* out, int64_t rows, int64_t n,
                    int64_t stride, cudaStream_t stream);
void swiglu_scaled(const float* gate, const float* up, const float* gate_scale, const float* up_scale,
                   float* out, int64_t rows, int64_t n, int64_t stride, cudaStream_t stream);

void to_f32(const uint16_t* in, float* out, int64_t n, cudaStream_t stream);
// x[i] *= *scale; nothing when scale is null.
void scale_values(float* x, const float* scale, int64_t n, cudaStream_t stream);

// Causal depthwise convolution of width two with static taps w (2 x n) plus per-token dynamic
// taps shared by each group of `group` channels; segments restart the history.
void dyn_conv2(const float* x, const float* dyn, int64_t dyn_stride, const float* w, float* out, int64_t rows,
               int64_t n, int group, cudaStream_t stream, const WindowSegs* segs);
void dyn_conv2_add(const float* x, const float* dyn, int64_t dyn_stride, const float* w, float* out,
                   int64_t rows, int64_t n, int group, cudaStream_t stream, const WindowSegs* segs);
void dyn_conv2_bf16(const float* x, const float* dyn, int64_t dyn_stride, const float* w, uint16_t* out,
                    int64_t rows, int64_t n, int group, cudaStream_t stream, const WindowSegs* segs);

// out[i] = d of block i / 32 times code i mod 32; nothing when either pointer is null.
void dequant_q8_1_rows(const void* blocks, float* out, int64_t n, cudaStream_t stream);

}  // namespace trevik::kernels
