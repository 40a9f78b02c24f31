// The DSpark drafter's head over a block's final rows: the target's output matrix gives each
// row's logits, the Markov head biases them by the token before the row (the anchor for row 0,
// else the token drafted for the row before), the row's token is the biased argmax (greedy) or a
// draw from them (sampled), and the confidence head scores the row.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/mmvq/native_mmvq.h"
#include "models/deepseek41/dspark_weights.h"
#include "models/deepseek41/kernels/dspark_kernels.h"
#include "models/deepseek41/kernels/ops.h"

namespace trevik::models::deepseek41 {

struct DsparkHeadBuffers {
  const float* normed = nullptr;    // 5 x 5120: the final rows after the output norm
  const float* hidden = nullptr;    // 5 x 5120: the final rows before it
  kernels::Q81Block* q8 = nullptr;  // 5 x 5120 values
  float* logits = nullptr;          // 5 x vocabulary
  float* biased = nullptr;          // vocabulary
  float* markov = nullptr;          // 256
  float* conf = nullptr;            // 5
  int* meta = nullptr;              // the device block description (52 words)
  ArgmaxWs* argmax_ws = nullptr;
  // Sampled blocks only.
  const DsparkDrawMeta* draw = nullptr;
  int* cand_ids = nullptr;      // 5 x 64
  float* cand_probs = nullptr;  // 5 x 64
  int2* parts = nullptr;        // 64 x 64
};

// Enqueues the head for `drafts` (1..5) rows: word 47 + i of the block description gets row i's
// token, conf[i] its confidence; sampled blocks also write row i's 64 candidates. Launch
// failures throw std::runtime_error with the launcher's text; drafts outside 1..5 throw
// std::invalid_argument "dspark_run_head: drafts".
void dspark_run_head(const DsparkWeights& w, const DsparkMatrix& output, int vocab, int drafts, bool sampled,
                     const DsparkHeadBuffers& b, cudaStream_t stream);

}  // namespace trevik::models::deepseek41
