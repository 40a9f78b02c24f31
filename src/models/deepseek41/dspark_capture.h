// What a test reads of a DSpark block's stages: per stage, the q8_1 blocks each of its quantized
// products read, copied to the host once the stage's stream gets there.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <vector>

#include "kernels/mmvq/native_mmvq.h"

namespace trevik::models::deepseek41 {

struct DsparkStageBuffers;

// One stage of one block (5 rows, by row): the attention's normed input (5 x 5120 values), the
// normed query latent (5 x 1280), the attention rows (5 x 32,768), the grouped projection's
// output (5 x 8192), the feed-forward's normed input (5 x 5120), the routed experts' SwiGLU rows
// (by row and pick, 15 x 2304) and the shared expert's (5 x 2304).
struct DsparkStageCapture {
  int stage = 0;
  std::vector<kernels::Q81Block> attn_in, latent, heads, grouped, ffn_in, experts, shared;
};

// With a store, every block's stages run plainly append a capture per stage, waiting for the
// stream at two points of each; a stage run into a graph capture takes none. Null (the default)
// captures nothing and waits for nothing.
void dspark_stage_capture(std::vector<DsparkStageCapture>* store);

// The stages' two capture points: after the attention half (`ffn` false) and after the
// feed-forward (true). Nothing without a store.
void dspark_capture_step(const DsparkStageBuffers& b, int stage, bool ffn, cudaStream_t stream);

}  // namespace trevik::models::deepseek41
