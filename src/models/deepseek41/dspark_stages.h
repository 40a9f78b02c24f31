// The DSpark drafter's three stages over one block of 5 rows: the anchor and mask rows enter four
// hyper-connection streams, and each stage runs attention (the block's own K/V rows beside the
// session window's cached context, every block row seeing the whole block) and a feed-forward of
// 3 of its kept MXFP4 experts plus its shared expert, each half mixed back into the streams. The
// last stage's routed experts skip the rows the block does not draft. The final rows, before and
// after the output norm, are the head's input.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/mmvq/native_mmvq.h"
#include "models/deepseek41/dspark_weights.h"
#include "models/deepseek41/kernels/rope.h"

namespace trevik::models::deepseek41 {

inline constexpr float kDsparkRouteScale = 1.5f;
inline constexpr float kDsparkSwigluLimit = 10.0f;
inline constexpr float kDsparkSinkhornEps = 1e-6f;
inline constexpr int32_t kDsparkSinkhornIterations = 20;

// Device scratch of one block (5 rows), as dspark_stage_buffer_bytes sizes it.
struct DsparkStageBuffers {
  const int* meta_host = nullptr;      // words 0..46 of the block description (mapped host memory)
  int* meta = nullptr;                 // the device block description (52 words)
  const float* anchor_row = nullptr;   // 5120 (mapped host memory or device)
  const float* mask_rows = nullptr;    // 16 x 5120
  float* streams[2] = {};              // 5 x 4 x 5120 each: before attention, before the FFN
  float* rows = nullptr;               // 5 x 5120: the plain input rows
  float* in = nullptr;                 // 5 x 5120: the pre-mixed rows
  float* in_norm = nullptr;            // 5 x 5120
  float* attn_coef = nullptr;          // 5 x 24
  float* ffn_coef[2] = {};             // 5 x 24 each, by stage parity
  float* mix_scratch = nullptr;        // 1000 floats
  kernels::Q81Block* q8 = nullptr;     // 5 x 5120 values
  float* kv = nullptr;                 // 5 x 512: the block's K/V product
  float* block_kv = nullptr;           // 5 x 512: normed and turned
  kernels::Q81Block* lat_q8 = nullptr; // q_latent_q8_bytes(5)
  float* lat = nullptr;                // 5 x 1280
  float* q = nullptr;                  // 5 x 64 x 512
  float* attn = nullptr;               // 5 x 64 x 512
  float* mqa_scratch = nullptr;        // mqa_scratch_floats(5, 5)
  kernels::Q81Block* out_q8 = nullptr; // attn_out_q8_bytes(5)
  float* out_tmp = nullptr;            // attn_out_tmp_floats(5)
  float* attn_out = nullptr;           // 5 x 5120
  float* router_logits = nullptr;      // 5 x 128
  int* route_ids = nullptr;            // 5 x 3
  float* route_w = nullptr;            // 5 x 3
  kernels::Q81Block* ffn_q8 = nullptr; // 34,560 values
  float* gate_up = nullptr;            // 5 x 3 x 2304
  float* down = nullptr;               // 5 x 3 x 5120
  float* sh_gate = nullptr;            // 5 x 2304
  float* sh_up = nullptr;              // 5 x 2304
  float* sh_act = nullptr;             // 5 x 2304
  float* shared = nullptr;             // 5 x 5120
  float* moe_out = nullptr;            // 5 x 5120
  float* hidden = nullptr;             // 5 x 5120: the final rows before the output norm
  float* normed = nullptr;             // 5 x 5120: after it
  const float* inv_freq = nullptr;     // the 32 rotary frequencies on the device
  RopeTable rope{};
};

// The buffers of `b` carved from one device area of dspark_stage_buffer_bytes() bytes (meta_host,
// meta, anchor_row, mask_rows, inv_freq and rope are left to the caller).
void dspark_carve_stage_buffers(void* area, DsparkStageBuffers& b);
uint64_t dspark_stage_buffer_bytes();

// Enqueues the block inputs and the three stages; b.hidden and b.normed then hold the final rows.
// Launch failures throw std::runtime_error with the launcher's text.
void dspark_run_stages(const DsparkWeights& w, const DsparkStageBuffers& b, cudaStream_t stream);

}  // namespace trevik::models::deepseek41
