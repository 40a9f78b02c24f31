// One gated-delta-net layer over a run of prompt tokens: gates, the causal 4-tap convolution
// with SiLU, q/k L2 norms, the chunked gated delta rule (16 tokens a chunk) carrying the
// recurrent state and the convolution history from call to call, and the gated RMS norm of the
// output with an optional quantisation for the following product.
//
// Geometry: 16 key heads and H = 32 or 48 value heads of width 128, C = 4096 + 128 H channels
// per qkv row (queries, keys, values), value head h reads key head h mod 16. The state S[d][h][e]
// sits at d (128 H) + 128 h + e, as the decode windows keep it.
#pragma once

#include <cuda_bf16.h>
#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::kernels {

// 1: the output gate z sigmoid(z); any other value: sigmoid(z).
using GdnGate = int32_t;

// Per token H log-decays and write strengths from the gate rows (H alpha values then H beta
// logits per token).
void gdn_gates(const float* gate_rows, const float* dt_bias, const float* decay, float* g, float* beta,
               int64_t n, cudaStream_t stream, int H);

// Scratch of one call: the q/k chunk records, then the per-head chunk controls.
int64_t gdn_prompt_scratch_bytes(int64_t n, int H);
bool gdn_prompt_geometry_ok(int64_t state_size, int64_t group_count, int64_t time_step_rank,
                            int64_t conv_kernel);
// Loads this family's kernels on the current device; returns the last CUDA error.
cudaError_t gdn_kernels_loadable();
// Value columns per block of the chunk kernel for H value heads on `sm_count` multiprocessors.
int gdn_pick_value_split(int H, int sm_count);

// Float qkv and z rows. At most one output: int8 codes (with per-token scales), else FP8 codes,
// else f16 and/or float rows, else only `o` (the un-normalised bf16 output).
void gdn_recurrence(float* state, float* conv_history, const float* qkv, const float* conv_w, const float* g,
                    const float* beta, const float* z, const float* norm_w, float eps, void* scratch,
                    __nv_bfloat16* o, uint16_t* f16_out, int64_t n, cudaStream_t stream, GdnGate gate,
                    float* f32_out, uint8_t* fp8_out, float* fp8_scales, int H, uint8_t* i8_out,
                    float* i8_scales);

// BF16 qkv and z rows. Outputs: int8, else FP8, else bf16 rows (with the token's largest
// |value| when `bf16_absmax` is given), else only `o`.
void gdn_recurrence_bf16(float* state, float* conv_history, const __nv_bfloat16* qkv, const float* conv_w,
                         const float* g, const float* beta, const __nv_bfloat16* z, const float* norm_w,
                         float eps, void* scratch, __nv_bfloat16* o, int64_t n, cudaStream_t stream,
                         GdnGate gate, uint8_t* fp8_out, float* fp8_scales, __nv_bfloat16* bf16_out,
                         float* bf16_absmax, int H, uint8_t* i8_out, float* i8_scales);

}  // namespace trevik::kernels
