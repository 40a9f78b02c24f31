// The PLE block: a token's PLE vector (n floats) applied to its four hyper-connection streams
// (4n floats). The key (4n rows) and value (n rows) products, then the post-ops: the gated,
// normalized value, a causal convolution over each channel's history and the residual add.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>

#include "kernels/ple/native_ple_postops.h"

namespace trevik::kernels {

// Optional copies of the block's quantities; `result` (4n) is required and may be the hidden
// buffer itself.
struct PleBlockOutputs {
  float* key = nullptr;         // 4n: the normalized key
  float* value = nullptr;       // n
  float* gate = nullptr;        // 4
  float* gated = nullptr;       // 4n
  float* normalized = nullptr;  // 4n: the normalized gated value (the history's input)
  float* conv = nullptr;        // 4n: SiLU of the convolution
  float* result = nullptr;      // 4n
};

// Bytes of the block's scratch at width n (2048 or 2560).
size_t ple_block_scratch_bytes(int n);
// One token (asynchronous on the stream); the caller then advances the history.
void ple_block(int n, const float* ple_vector, const float* hidden, float* history, const PleWeights& w,
               const PleBlockOutputs& out, void* scratch, cudaStream_t stream);
// Slots 0-7 take slots 1-8, slot 8 takes the token's normalized gated value.
void ple_history_advance(int n, float* history, const float* normalized, cudaStream_t stream);
// Raw keys (count x 4n) of many tokens' PLE vectors (count x n), BF16 or native key only, at most
// 64 tokens per product.
void ple_key_rows(int n, const float* rows, int count, const PleWeights& w, float* keys, void* q8_1_scratch,
                  cudaStream_t stream);

}  // namespace trevik::kernels
