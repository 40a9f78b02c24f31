// The gemma4 glue kernels between a layer's matrix products: the embedding lookup, the residual
// add after attention with its norm, the normalised MoE input with its q8_1 copy, the GELU gate
// of the feed-forward layers, the end of the feed-forward block in one pass, and the final logit
// soft cap. Rows are float32, one row per token. Every launcher returns at once for a count of
// 0 or less, throws std::invalid_argument for arguments it refuses and std::runtime_error
// "gemma4 <launcher>: <CUDA error>" after a failed launch.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::kernels {
struct block_q8_1;  // the 36-byte q8_1 block (trevik/kernels/block_dots.h)
// The q8_1 block as the family's kernels name it.
using Q81Fm = block_q8_1;
}  // namespace trevik::kernels

namespace trevik::models::gemma4 {

// The argument of the end of a feed-forward block (104 bytes).
struct FfnEnd {
  float* x = nullptr;                    // the residual rows, read and written
  const float* dense = nullptr;          // the dense feed-forward block's output rows
  const float* expert_rows = nullptr;    // one row per pick (token x k + slot); null without experts
  const float* pick_weights = nullptr;   // token x k + slot
  int32_t k = 0;
  int32_t pad0 = 0;
  const float* dense_norm = nullptr;
  const float* expert_norm = nullptr;
  const float* post_norm = nullptr;
  const float* layer_scale = nullptr;  // one float in device memory
  float eps = 0;
  int32_t pad1 = 0;
  const float* next_norm = nullptr;  // the next layer's input norm, or null
  uint16_t* next_bf16 = nullptr;     // the next input rows in bf16, or null
  float* next_f32 = nullptr;         // the next input rows in float32, or null
};
static_assert(sizeof(FfnEnd) == 104);

// out[row] = scale x table[ids[row]] (bf16 rows of `width`).
void embed_rows(const uint16_t* table, const int32_t* ids, int32_t rows, int32_t width, float scale, float* out,
                cudaStream_t stream);
// x += rms_norm(a) x w, row by row.
void add_norm(float* x, const float* a, const float* w, float eps, int32_t rows, int32_t width, cudaStream_t stream);
// out = rms_norm(x) without a weight (the router's input); q = the q8_1 blocks of out x w.
void moe_inputs(const float* x, const float* w, float eps, int32_t rows, int32_t width, float* out,
                kernels::Q81Fm* q, cudaStream_t stream);
// A MoE layer's routing of `rows` rows: moe_inputs (x normed into out, the q8_1 rows of out x
// norm into q), then the router's logits and its top_k picks and weights, a softmax over the
// picks.
void route_rows(const float* x, const float* norm, const float* router, float eps, int32_t rows, int32_t width,
                int32_t experts, int32_t top_k, float* out, kernels::Q81Fm* q, float* logits, int32_t* ids,
                float* weights, cudaStream_t stream);
// out = gelu(gate) x up for the first n columns, 0 up to ld_out; bf16 or float32 rows.
void gelu_pack(const float* gate, const float* up, int32_t rows, int32_t n, int64_t ld_in, int64_t ld_out,
               uint16_t* out, cudaStream_t stream);
void gelu_mul(const float* gate, const float* up, int32_t rows, int32_t n, int64_t ld_in, int64_t ld_out,
              float* out, cudaStream_t stream);
// The end of a feed-forward block: expert combine, post norms, residual add, layer scale and the
// next layer's input norm. Needs width x 8 bytes of dynamic shared memory.
void ffn_end(const FfnEnd& args, int32_t rows, int32_t width, cudaStream_t stream);
// values = cap x tanh(values / cap).
void softcap(float* values, int64_t count, float cap, cudaStream_t stream);

// The 128-byte mapped doorbell between the decode kernels and the host watcher.
struct MoeBell {
  uint32_t ring;    // (tokens << 16) | (layer << 8) | 1; 0: no ring pending
  uint32_t ticket;  // sequence number of the ring, 1 or more
  uint32_t reserved0[14];
  uint32_t ack;   // ticket of the last ring whose CPU rows are complete
  uint32_t stop;  // nonzero: the hand-off failed or is closing
  uint32_t reserved1[14];
};
static_assert(sizeof(MoeBell) == 128);

inline constexpr int32_t kBellTokens = 16;  // tokens of one ring at most
inline constexpr int32_t kBellPairs = 128;  // picks of one ring at most

// Publishes the rows of the tokens with a pick off the card (table entry 0) and all the picks
// into mapped host memory, then rings the bell; nothing when every pick is on the card.
void moe_ring(const int32_t* ids, int32_t tokens, int32_t k, const uint64_t* table, const float* x, const float* w,
              int32_t width, int32_t layer, float* in_rows, int32_t* choices, MoeBell* bell, uint32_t* seq,
              cudaStream_t stream);
// Waits for the watcher's acknowledgement of this layer's ring and copies the CPU rows of the
// picks off the card into the per-pick output rows.
void moe_merge(const int32_t* ids, int32_t tokens, int32_t k, const uint64_t* table, const float* cpu_rows,
               float* out_rows, int32_t width, MoeBell* bell, const uint32_t* seq, cudaStream_t stream);

// Dynamic shared memory of `ffn_end` for a width.
inline uint64_t ffn_end_smem(int64_t width) { return static_cast<uint64_t>(width) * 8; }

}  // namespace trevik::models::gemma4
