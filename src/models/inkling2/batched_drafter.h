// The batched DSpark drafter of a model that serves several sessions: one block for each of up
// to 64 sessions in passes of the three layers over up to 64 block rows and one head over the
// pass's drafted rows, each session reading and writing its own caches and feature ring. A
// session whose features are stale takes no part; a lone session drafts through its own block.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <string>
#include <vector>

#include "model/model_records.h"
#include "models/inkling2/drafter.h"

namespace trevik::models::inkling2 {

// The batch sizes of a model serving `most_sessions` sessions: sessions a pass (at most
// `pass_cap`), sessions a call (more draft each on its own) and the drafted rows one head takes.
struct BatchLimits {
  int32_t pass = 0, most = 0, budget = 0;
};
BatchLimits batch_limits(int32_t most_sessions, int32_t pass_cap = 16);

// One pass of the layers and the head: `sessions` sessions from batch row `first`, each of
// `rows` drafted rows (the pass's largest ask), their layers run in sub-blocks of sessions whose
// block rows (8 each, as a lone block has) fit the 64 of a pass.
struct BatchPass {
  int32_t first = 0, sessions = 0, rows = 0;
  std::vector<int32_t> sub_blocks;  // sessions of each sub-block, in order
};
struct BatchPlan {
  bool alone = false;  // every session drafts through its own block
  std::vector<BatchPass> passes;
};
// The plan of a call for `asked` sessions of which those drafting ask `rows` rows each (in batch
// row order, 1 .. 7): alone when more were asked than a call takes; no pass for fewer than two
// drafting sessions (a lone one drafts through its own block).
BatchPlan plan_batch(const BatchLimits& limits, int32_t asked, const std::vector<int32_t>& rows);

class BatchedDrafter {
 public:
  BatchedDrafter() = default;
  BatchedDrafter(const BatchedDrafter&) = delete;
  BatchedDrafter& operator=(const BatchedDrafter&) = delete;
  ~BatchedDrafter() { free_buffers(); }

  // The buffers for `most_sessions` sessions of up to `context` positions; true with nothing
  // done without weights or with one session. `pass_cap`: sessions a pass at most (tests take
  // fewer than 16, so that a few sessions make several passes).
  bool create(DsparkWeights* weights, int32_t most_sessions, int64_t context, std::string& error,
              int32_t pass_cap = 16);
  // One greedy block after each session's token at its position, of min(its rows wanted, 7)
  // drafts (a session drafting alone here drafts greedily too).
  model::Result draft(Drafter* const* drafters, const int32_t* tokens, const int64_t* positions,
                      const int32_t* rows_wanted, int32_t count, cudaStream_t stream);
  // Session row `row`'s drafts (of `drafted` rows) of the last batch.
  model::Result draft_end(int32_t row, int32_t drafted, int32_t* tokens, float* probs, int32_t rows_wanted,
                          int32_t* count);
  void free_buffers();
  bool ready() const { return weights_ != nullptr; }
  int32_t pass_sessions() const { return pass_; }
  int32_t most_sessions() const { return most_; }
  int32_t row_budget() const { return budget_; }

 private:
  void* take(uint64_t bytes, bool& ok);
  void run_pass(Drafter* const* drafters, const int32_t* index, const BatchPass& pass, cudaStream_t stream);

  DsparkWeights* weights_ = nullptr;
  std::vector<void*> device_;
  std::vector<void*> pinned_;
  int32_t pass_ = 0, most_ = 0, budget_ = 0;
  int64_t covered_ = 0;
  // Block buffers for 64 rows.
  float *hidden_ = nullptr, *final_ = nullptr, *query_ = nullptr, *key_ = nullptr, *value_ = nullptr;
  float *prepared_ = nullptr, *attention_ = nullptr, *partials_ = nullptr;
  void *packed_3072_ = nullptr, *packed_width_ = nullptr;
  float* gemm_partials_ = nullptr;
  int32_t* gemm_counters_ = nullptr;
  int64_t partial_capacity_ = 0, counter_capacity_ = 0;
  // Head buffers for the drafted rows of a pass.
  float *drafted_rows_ = nullptr, *screen_ = nullptr, *markov_hidden_ = nullptr;
  void *drafted_q8_ = nullptr, *base_cols_ = nullptr;
  // Per-session buffers.
  float *markov_context_ = nullptr, *markov_state_ = nullptr, *markov_out_ = nullptr, *prev_rows_ = nullptr;
  void *head_q8_ = nullptr, *markov_q8_ = nullptr, *pick_scratch_ = nullptr, *pick_cols_ = nullptr;
  uint64_t pick_stride_ = 0;
  int32_t *first_tokens_ = nullptr, *tokens_ = nullptr, *pairs_ = nullptr;
  uint16_t* last_markov_rows_ = nullptr;
  float* probs_ = nullptr;
  int32_t *host_pairs_ = nullptr, *host_tokens_ = nullptr;
  float* host_probs_ = nullptr;
  cudaStream_t stream_ = nullptr;
  bool waited_ = true;
};

}  // namespace trevik::models::inkling2
