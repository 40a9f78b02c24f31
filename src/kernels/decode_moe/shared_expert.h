// The shared expert of an MoE layer: SwiGLU feed-forward of every token, scaled by a sigmoid gate,
// on native quantized weights or S-form matrices.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/native/s_gemv.h"
#include "trevik/kernels/block_dots.h"

namespace trevik::kernels {

struct SharedExpertNative {
  uint32_t gate_type;
  int32_t up_type;
  int32_t down_type;
  const void* gate;  // null: not native
  const void* up;
  const void* down;
  block_q8_1* act_q8_1;  // at least max(n_embd, n_ff) / 32 blocks per token
};

// An S-form projection: the descriptor and its three device arrays.
struct SharedExpertSForm {
  const native::SFormInfo* info;
  const uint8_t* codes;
  const float* scales;
  const float* offsets;
};

int64_t shared_expert_scratch_bytes(int64_t n_ff);

// One token. See the source for the argument rules.
void shared_expert(const void* x_q8_0, const void* x_q8_K, const SharedExpertSForm& gate, const SharedExpertSForm& up,
                   const SharedExpertSForm& down, const uint16_t* gate_vec, void* scratch, float* out, int64_t n_embd,
                   int64_t n_ff, int s2_threads, cudaStream_t stream, const float* x_f32,
                   const SharedExpertNative* native);
// n tokens on native weights; the sigmoid gate from gate_vec, or (without it) logits the caller
// fills and signals with `event`.
void shared_expert_multi(int32_t n, const float* x, const SharedExpertNative* native, const uint16_t* gate_vec,
                         float* gate_out, float* up_out, float* logits, float* out, int64_t n_embd, int64_t n_ff,
                         cudaStream_t stream, cudaEvent_t event);
// n tokens whose q8_1 input is already in act_q8_1; no sigmoid gate.
void shared_expert_multi_rows(int32_t n, const SharedExpertNative* native, float* gate_out, float* up_out, float* out,
                              int64_t n_embd, int64_t n_ff, cudaStream_t stream, cudaStream_t side_stream,
                              cudaEvent_t event);

__global__ void swiglu_kernel(const float* gate, const float* up, float* out, int64_t n);
__global__ void native_swiglu_kernel(const float* gate, const float* up, float* out, int64_t n);
__global__ void sigmoid_scale_rows_kernel(float* rows, const float* logits, int64_t n);

}  // namespace trevik::kernels
