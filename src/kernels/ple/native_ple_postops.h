// The arithmetic of the PLE block after its two products: RMS norms of the keys and of the hidden
// streams, one gate per stream, the gated value and its norm, the causal convolution over each
// channel's history (taps 9, 6 and 3 tokens back and the current one), the residual add and the
// history update. A token has C = 4n channels (four streams of width n, 2048 or 2560); a history
// is C x 9 floats, channel after channel, slot j the normalized gated value 9 - j tokens back.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::kernels {

struct SegRow;  // one row of a multi-sequence window (kernels/gdn/dec_gdn.h)

// The PLE block's weights (device pointers). The key (4n rows of n values) comes in one of three
// forms, by precedence: BF16, a native quantized type, the S2 form.
struct PleWeights {
  const uint8_t* key_s2_codes = nullptr;
  const float* key_s2_scales = nullptr;
  const uint16_t* value = nullptr;    // BF16, n rows of n values
  const float* norm_key = nullptr;    // 4 x n
  const float* norm_query = nullptr;  // 4 x n
  const float* norm_conv = nullptr;   // 4 x n
  const uint16_t* conv = nullptr;     // F16, 4 taps per channel, channel after channel
  const void* key_native = nullptr;   // Q8_0, IQ3_XXS, IQ4_XS or Q2_0
  int32_t key_native_type = 0;
  void* key_native_q8_1 = nullptr;    // q8_1 scratch of one token's input (n / 32 x 36 bytes)
  const uint16_t* key_bf16 = nullptr;
};

struct PleWindowArgs {
  float* hidden = nullptr;           // T x C, in/out
  const float* prev_out = nullptr;   // T x n: the previous layer's output of each row
  const float* prev_post = nullptr;  // T x 4: its post logits
  const float* keys = nullptr;       // T x C
  const float* values = nullptr;     // T x n
  float* history = nullptr;          // C x 9, or with segments one per row
  float* snapshots = nullptr;        // T x C x 9: the history after each row
  const SegRow* segments = nullptr;  // per row, or null for one sequence
  float* scratch = nullptr;          // 2 x T x C: gated rows, then normed rows
  int32_t count = 0;                 // T
};

// One token: key_norm, query_norm, gates (4), gated, gated_norm, conv and result (C floats each,
// result may be hidden itself, gated_norm may be query_norm). The history is not advanced.
void native_ple_postops(int n, const float* key, const float* hidden, const float* value, const float* history,
                        const PleWeights& w, float* key_norm, float* query_norm, float* gates, float* gated,
                        float* gated_norm, float* conv, float* result, cudaStream_t stream);
// T consecutive tokens of one sequence; the history holds the 9 tokens before the first and is
// advanced past the last. `normed` (T x C) and `gates` (T x 4) are scratch.
void native_ple_postops_batch(int n, const float* keys, float* hidden, const float* values, float* history,
                              const PleWeights& w, float* normed, float* gates, int T, cudaStream_t stream);
// The rows of a decode window with the previous layer's hyper-connection write folded in.
void native_ple_window(int n, const PleWindowArgs& a, const PleWeights& w, cudaStream_t stream);
// Throws "native PLE postops launch: <error>" when the last launch failed.
void native_ple_postops_check();

}  // namespace trevik::kernels
