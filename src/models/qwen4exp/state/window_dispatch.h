// The window graphs' dense projections of a few token columns: the tensor-core kernels where the
// projection's kind and the weight allow them, else the general native products; the fallback
// notes (each distinct case logged once).
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "models/qwen4exp/state/card_split.h"

namespace trevik::models::qwen4exp {

// Projection kinds (one bit each).
inline constexpr int kProjAttnQkv = 1;
inline constexpr int kProjAttnGate = 2;
inline constexpr int kProjSsmOut = 4;
inline constexpr int kProjAttnQ = 8;
inline constexpr int kProjAttnOutput = 16;
inline constexpr int kProjAttnKv = 32;

// The kinds the tensor-core path takes for an input width: attn_qkv, ssm_out, attn_q and
// attn_output always, attn_gate and attn_k / attn_v only at width 2048.
int window_projection_kinds(int64_t n_in);

// `activations`: q8_1 columns (36 bytes a block of 32 values).
void window_projection(int kind, int32_t type, const void* weights, const void* activations, float* out,
                       int32_t n_in, int32_t n_out, int32_t columns, cudaStream_t stream);

// Logs "fallback: MESSAGE (types FIRST / SECOND)" once per distinct (message, first, second).
void report_fallback(const char* message, int first, int second);

}  // namespace trevik::models::qwen4exp
