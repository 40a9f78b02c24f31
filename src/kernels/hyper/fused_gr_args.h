// One token's hyper-connection read: the record the fused GR reads and the 8-bit read take.
#pragma once

#include <cstdint>

namespace trevik::kernels {

struct FusedGrArgs {
  const float* streams_in = nullptr;   // hc x n_embd
  float* streams_out = nullptr;        // updated streams of the fused write; may equal streams_in
  bool fused_write = false;            // fold the previous sub-layer's write into this read
  const float* prev_out = nullptr;     // n_embd, the previous sub-layer's output
  const float* prev_post = nullptr;    // hc, its post logits
  const float* norm_weight = nullptr;  // hc x n_embd
  const uint16_t* down = nullptr;      // BF16, lr x hc n_embd
  const uint16_t* up = nullptr;        // BF16, hc n_embd x lr
  const uint16_t* inject = nullptr;    // BF16, hc x hc n_embd, or null
  float eps = 1e-6f;
  float* lr_buf = nullptr;    // lr
  float* aux_buf = nullptr;   // the streams' inverse RMS (first hc floats); a scratch plane
  float* post_out = nullptr;  // hc, with an inject matrix
  float* layer_in = nullptr;  // n_embd
};

}  // namespace trevik::kernels
