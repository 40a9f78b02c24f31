// The record of one hyper-connection read of a window (1 to 8 tokens per launch, up to 256 at
// the entry): the fused window read, the wide int8-row read and the FP8 read take it.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::kernels {

struct block_q8_1;  // the 36-byte Q8_1 activation block

struct HcFusedArgs {
  int32_t n_tokens = 0;
  int32_t n_embd = 0;
  float* streams_in = nullptr;   // hc x n_embd per token
  float* streams_out = nullptr;  // hc x n_embd per token; may equal streams_in
  bool fused_write = false;
  float* prev_out = nullptr;           // n_embd per token
  float* prev_parts = nullptr;         // n_prev_parts x n_embd per token, or null for a plain row
  float* prev_part_weights = nullptr;  // n_prev_parts per token
  float* prev_shared = nullptr;        // n_embd per token, optional
  int32_t n_prev_parts = 0;
  float* prev_post = nullptr;          // hc per token
  const float* norm_weight = nullptr;  // hc x n_embd, shared by all tokens
  const uint16_t* w_down = nullptr;    // BF16 matrix addresses: the keys of their copies
  const uint16_t* w_up = nullptr;
  const uint16_t* w_inject = nullptr;
  float eps = 1e-6f;
  float* lr_buf = nullptr;       // lr per token
  float* inv_rms_out = nullptr;  // hc per token
  float* post_out = nullptr;     // hc per token
  float* layer_in = nullptr;     // n_embd per token
  float* aux_buf = nullptr;      // hc x n_embd per token
  const uint16_t* router_w = nullptr;  // 512 rows of n_embd
  float* router_logits = nullptr;      // 512 per token
  int32_t* topk_ids = nullptr;         // 10 per token
  float* topk_weights = nullptr;       // 10 per token
  block_q8_1* q8_out = nullptr;         // n_embd / 32 blocks per token
  const uint16_t* shared_gate_w = nullptr;
  float* shared_gate_out = nullptr;
  block_q8_1* q8_out2 = nullptr;
  const void* prefetch_ptr[4] = {nullptr, nullptr, nullptr, nullptr};
  uint64_t prefetch_bytes[4] = {0, 0, 0, 0};
  bool dep_early = false;
  uint32_t* published = nullptr;  // three counters the kernel only increments
  const int8_t* down_codes = nullptr;
  const uint16_t* down_scales = nullptr;
  const int8_t* up_codes = nullptr;
  const uint16_t* up_scales = nullptr;
  const int8_t* inject_codes = nullptr;
  const uint16_t* inject_scales = nullptr;
  const int8_t* down_i8row = nullptr;
  const int8_t* up_i8row = nullptr;

  // The FP8 read of this record: false, with nothing launched, when its down or up matrix has no
  // FP8 form; true once its kernels are queued on `stream`.
  bool fp8_read(cudaStream_t stream) const;
};

}  // namespace trevik::kernels
