// Routers, expert planning and sorting, and the MoE block kernels at hidden width 2048.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/moe/moe_bytes.h"

namespace trevik::kernels {

// Up to four per-layer residency rows, indexed by expert id: an entry >= 0 means that table's GPU
// holds the expert. Passed by value to kernels; read with plain loads.
struct ResidentTabs {
  const int32_t* tables[4] = {nullptr, nullptr, nullptr, nullptr};
  int32_t n_tables = 0;
};

// The router of a model family: geometry, scoring and the resident prior.
struct RouterGeom {
  int32_t n_expert = 0;    // a multiple of 32, at most 512
  int32_t hidden = 0;      // a multiple of 128, at most 8192
  int32_t top_k = 0;       // 1..16, at most n_expert
  float scale = 1.0f;      // factor on every output weight
  int32_t score_mode = 0;  // 0 softplus root, 1 sigmoid, 2 softmax over the picks, else the logit
  float prior = 0.0f;      // bonus to the selection score of held experts
  ResidentTabs tabs;
};

// Logits of float rows against float32 or bf16 router weights [n_expert x hidden].
void router_logits(const float* x, const float* w, int32_t rows, const RouterGeom* geom, float* logits,
                   cudaStream_t stream);
void router_logits_bf16(const float* x, const uint16_t* w, int32_t rows, const RouterGeom* geom,
                        float* logits, cudaStream_t stream);
// The top_k experts of each row by score (+ bias, + prior), weights by the score mode.
void router_select(const float* logits, const float* bias, int32_t rows, const RouterGeom* geom, int32_t* ids,
                   float* weights, cudaStream_t stream);
void router_route(const float* x, const float* w, const float* bias, int32_t rows, const RouterGeom* geom,
                  float* logits, int32_t* ids, float* weights, cudaStream_t stream);
void router_route_bf16(const float* x, const uint16_t* w, const float* bias, int32_t rows,
                       const RouterGeom* geom, float* logits, int32_t* ids, float* weights,
                       cudaStream_t stream);

// Exact softmax top-k (k <= 64) over up to 32768 experts, exponentials and sums in double
// precision; with `normalise` the picks' weights are rescaled to sum to 1.
void router_top10(const float* logits, int32_t rows, int32_t n_expert, int32_t k, int32_t* ids,
                  float* weights, cudaStream_t stream, bool normalise);

// The (token, pick) pairs of one batch grouped by expert in one block (at most 4096 pairs and 256
// experts). expert_weights[e] == 0: the expert is not on this GPU and its pairs are left out; ids
// outside [0, n_expert) are left out too.
inline constexpr int32_t kPlanMaxPairs = 4096;
void moe_plan(const int32_t* ids, int32_t rows, int32_t k, int32_t n_expert, const uint64_t* expert_weights,
              uint64_t* group_weights, int32_t* group_start, int32_t* n_groups, int32_t* pair_of,
              int32_t* row_of, cudaStream_t stream, uint32_t* expert_hits = nullptr,
              uint64_t* head_weights = nullptr, int32_t* n_head = nullptr);

// A stable counting sort of the pairs by expert (at most 512 experts); negative ids are skipped.
inline int64_t moe_sort_scratch_bytes(int64_t pairs, int64_t experts) {
  return experts * ((pairs + 1023) / 1024) * 4;
}
void moe_sort(const int32_t* ids, int32_t rows, int32_t k, int32_t n_expert, int32_t* scratch,
              int32_t* offsets, int32_t* row_of, int32_t* pair_of, int32_t* expert_of, cudaStream_t stream);

namespace moe {

// Router logits of float rows of width 2048 against a bf16 matrix of n_expert rows.
void router(const float* x, const uint16_t* w, int32_t rows, int32_t hidden, int32_t n_expert, float* logits,
            int32_t stride, cudaStream_t stream);
// Softmax over the first n_expert logits of each row and the renormalised top k.
void top_k(const float* logits, int32_t stride, int32_t rows, int32_t n_expert, int32_t k, int32_t* ids,
           float* weights, cudaStream_t stream);
// Pairs grouped by expert (order within an expert free); ids outside [0, n_expert) left out. At
// most 512 experts and kGroupMaxPairs pairs.
inline constexpr int32_t kGroupMaxPairs = 32768;
void group(const int32_t* ids, int32_t rows, int32_t k, int32_t n_expert, int32_t* offsets, int32_t* row_of,
           int32_t* pair_of, int32_t* expert_of, cudaStream_t stream);
// out (bf16, in place) += the weighted expert rows of each token + sigmoid(gate) x shared row.
void combine(uint16_t* out, const float* rows, const float* weights, const float* gate, int32_t gate_stride,
             const float* shared, int32_t tokens, int32_t k, int32_t width, cudaStream_t stream);
void combine_half(uint16_t* out, const uint16_t* rows, const float* weights, const float* gate,
                  int32_t gate_stride, const float* shared, int32_t tokens, int32_t k, int32_t width,
                  cudaStream_t stream);

}  // namespace moe

}  // namespace trevik::kernels

namespace trevik::kernels {

// The expert plan as the tile kernels read it (filled by moe_plan).
namespace xt {
struct Plan {
  const uint64_t* group_weights = nullptr;
  const int32_t* group_start = nullptr;
  const int32_t* n_groups = nullptr;
  const int32_t* pair_of = nullptr;
  const int32_t* row_of = nullptr;
};
// The tile geometry a launcher is asked for.
struct Shape {
  int32_t experts = 0;
  int32_t hidden = 0;
  int32_t width = 0;
};
// One instance: the width read, four tile integers (the first two: column tiles come from the
// output width / 32 x the first; pairs per row tile the second), fp32 input, and two more.
struct Instance {
  int32_t block = 0;
  int32_t smem = 0;
  int32_t column_tiles = 0;
  int32_t pairs_per_tile = 0;
  bool fp32_input = false;
};
Instance gate_up_instance(int32_t pairs);
Instance down_instance(int32_t pairs);
// Blocks of a tile launch before the device cap: (min(P, E) + ceil(P / R)) x C.
int64_t tile_count(const Instance& in, int32_t pairs, int32_t experts);
}  // namespace xt

namespace moe {

// Gate and up products of every planned pair of NVFP4 experts (hidden 2048, width 512) and
// their SwiGLU: one row of 512 IEEE halves per sorted position. x: fp32 token rows; x16: a
// caller buffer of tokens x 2048 halves for the larger batches.
void gate_up_tile(const xt::Shape& shape, const xt::Plan& plan, int32_t pairs, const float* x, int32_t tokens,
                  uint16_t* x16, uint16_t* out, cudaStream_t stream);
// Down products of the SwiGLU rows (per sorted position): one fp32 row of 2048 per pair.
void down_tile(const xt::Shape& shape, const xt::Plan& plan, int32_t pairs, const uint16_t* act, float* out,
               cudaStream_t stream);

}  // namespace moe

}  // namespace trevik::kernels
