// A session's DFlash 2 drafter state: the per-layer context rings (the keys and values of the
// target's features, sliding_window + 64 rows each, backed on demand), the positions they hold,
// the block's staging and drafted tokens; the intake of a window's (or a prompt chunk's) features,
// the block of 8 rows drafted after the newest token and its hand-back, and the drafter's part of
// checkpoints and cell transfers. Also the block scratch that every session of a model shares.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/checkpoint_transfer.h"
#include "model/model_records.h"
#include "models/inkling2/dflash2_model.h"
#include "platform/gpu/device_array.h"

namespace trevik::models::inkling2 {

// The block scratch of a model's sessions (their blocks run one after another).
struct Df2Scratch {
  int64_t ring_size = 0;            // sliding_window + 64
  void* packed_features = nullptr;  // BF16 rows of 9216 of up to 16 context rows
  float* fc_rows = nullptr;         // 16 x 2304
  float* context_k = nullptr;       // 16 x 1024
  float* context_v = nullptr;
  float* hidden = nullptr;  // 8 x 2304: the block's residual stream
  float* normed = nullptr;
  float* product_out = nullptr;
  float* conv_out = nullptr;  // 8 x 576
  float* q = nullptr;         // 8 x 4096
  float* prepared_q = nullptr;
  float* attention_out = nullptr;
  void* packed_2304 = nullptr;
  void* packed_4096 = nullptr;
  void* packed_ffn = nullptr;
  float* workspace_a = nullptr;
  int32_t* workspace_b = nullptr;
  int64_t workspace_a_count = 0, workspace_b_count = 0;
  float* attention_scratch = nullptr;
  float* logits = nullptr;         // 7 x rows_padded
  float* selector_rows = nullptr;  // 7 x 256
  float2* rest = nullptr;          // 7 x {maximum, remaining mass}
  void* draft_q8 = nullptr;        // 7 q8_1 rows of 2304
  void* top16_partials = nullptr;
  int32_t* candidates = nullptr;  // 7 x (16 ids, 16 scores)
  float* draft_rows = nullptr;    // 7 x 2304
  float* draft_scales = nullptr;
  uint8_t* draft_fp4 = nullptr;
};

// The model's shared block scratch, made on the first call; null with the reason.
Df2Scratch* dflash2_shared_scratch(Df2Model& model, std::string& error);

class Df2Batch;

struct Df2Ring {
  void* k = nullptr;
  void* v = nullptr;
  int64_t capacity = 0;
};

class Df2State {
 public:
  Df2State() = default;
  Df2State(const Df2State&) = delete;
  Df2State& operator=(const Df2State&) = delete;
  ~Df2State() { release(); }

  // The state of a session whose target has `visits` visits, `max_positions` positions and whose
  // windows hand over up to `rows` rows through `features` (4 planes of max(rows, 8) rows; null:
  // the state's own). True with nothing made without a model.
  bool create(Df2Model* model, int32_t visits, int64_t max_positions, int32_t rows, float* features,
              std::string& error);
  void release();
  bool active() const { return model_ != nullptr; }

  int32_t target_layer(int32_t visit) const;
  float* feature_plane(int32_t k) const;
  int32_t feature_rows() const { return feature_rows_; }

  // The features of n window rows (rows first_row .. of the feature buffer) at the device
  // positions `positions`, in passes of 16, into every layer's rings.
  void take_features(const int32_t* positions, int32_t n, cudaStream_t stream, int32_t first_row = 0);
  // The features of a prompt chunk of n rows (rows 0 .. n - 1 of the feature buffer): only the
  // last min(capacity, n) rows reach the rings, through the window intake.
  void take_prompt_features(const int32_t* positions, int32_t n, cudaStream_t stream);
  // Points the state at another feature buffer of `rows` rows a plane (a prompt read's).
  void set_token_rows(float* features, int32_t rows);
  // The rows [p, p + n) were taken.
  void mark_rows(int64_t position, int32_t n);
  // Nothing in the rings is valid any more.
  void forget();
  int64_t valid_start() const { return valid_start_; }
  int64_t valid_end() const { return valid_end_; }

  // Whether a block of `count` drafts at `position` may run now.
  bool eligible(int64_t position, int32_t count) const;
  model::Result draft_block(int32_t token, int64_t position, int32_t count, cudaStream_t stream);
  model::Result draft_end(int32_t* tokens, float* probs, int32_t room, int32_t* n, cudaStream_t stream);
  int32_t drafted() const { return drafted_; }
  // The block's parts run as graphs captured on first use (each layer's part, then the head of
  // each draft count) and replayed after: on from creation, off for good once a capture or a
  // replay fails or a block runs on the legacy default stream. `set_graphs` turns them on or off.
  void set_graphs(bool on) { graphs_on_ = on; }
  bool graphs_on() const { return graphs_on_; }
  // Whether part `part`'s graph (0 .. 7), or the head's of `drafts` drafts (1 .. 7), is captured.
  bool part_graph_captured(int32_t part) const;
  bool head_graph_captured(int32_t drafts) const;
  // Blocks this state ran on its own (a batch's one pass is not one of them).
  int64_t blocks_run() const { return blocks_run_; }
  // The batch whose pass drafted this state's pending tokens, or null.
  const Df2Batch* batch() const { return batch_; }

  bool grow(int64_t positions, std::string& error);
  uint64_t bytes_for(int64_t positions) const;
  uint64_t device_bytes() const;
  void trim(int64_t positions);
  int64_t backed() const { return backed_; }
  int64_t capacity() const { return capacity_; }
  // Positions the rings have room for (backed rows, or every position once fully backed).
  int64_t room() const;
  bool any_pending() const;
  bool all_valid() const;

  // The drafter's part of a checkpoint at `position`: a header of kHeaderBytes appended to the
  // checkpoint's leading bytes, {int64 position, int64 context rows the rings hold before it}
  // (all zero without context: the regions a restore or a size query asks for), then per layer
  // its K and V ring up to position + 8 rows. The header travels with the image, so a restore
  // finds the context however many checkpoints were taken since, and in any session.
  static constexpr uint64_t kHeaderBytes = 16;
  uint64_t checkpoint_bytes() const;
  void checkpoint(int64_t position, bool with_context, std::vector<uint8_t>& header,
                  std::vector<core::StateSegment>& regions) const;
  // Restored at `position` with the header of the checkpoint's image (null: none): the context
  // it names when it is that position's and fits the rings; else none, and false.
  bool restore(int64_t position, const uint8_t* header);
  bool load_cells(int64_t records, int64_t cursor, int64_t position, cudaStream_t stream);
  bool read_back_cells(int64_t position, cudaStream_t stream);

  const std::vector<Df2Ring>& rings() const { return rings_; }
  Df2Model* model() const { return model_; }

 private:
  friend class Df2Batch;
  static constexpr int32_t kPartGraphs = 8;  // the most layers a drafter has
  static constexpr int32_t kHeadGraphs = 7;  // the most drafts a block hands back
  void run_block(int64_t position, int32_t n, cudaStream_t stream);
  // Part `part` of the block: it finishes layer part - 1 (none for part 0: the block's inputs)
  // and starts layer `part` up to its window attention, or runs the head of n drafts after the
  // last layer. Every launch but the attention between the parts.
  void record_part(int32_t part, int32_t n, cudaStream_t stream);
  // Layer l's window attention of the block at `position`.
  void attend(int32_t layer, int64_t position, cudaStream_t stream);
  // The part through its graph, captured now when it is not yet; false when graphs went off on
  // the way (the part has not run).
  bool replay_part(cudaGraphExec_t& graph, int32_t part, int32_t n, cudaStream_t stream);
  void destroy_graphs();
  void recount_backed();
  // Forgets the pending drafts and the batch that drafted them.
  void unlink();

  Df2Model* model_ = nullptr;
  Df2Scratch* scratch_ = nullptr;
  std::vector<void*> device_allocations_;
  std::vector<void*> host_allocations_;
  std::vector<Df2Ring> rings_;
  std::vector<std::unique_ptr<core::DeviceArray>> arrays_;  // K then V of each layer
  int64_t capacity_ = 0;
  int64_t backed_ = 0;
  std::vector<int32_t> visit_feature_;
  int32_t feature_rows_ = 0;
  int64_t max_positions_ = 0;
  float* features_ = nullptr;
  int32_t* staging_host_ = nullptr;
  int32_t* staging_dev_ = nullptr;
  int32_t* tokens_dev_ = nullptr;
  float* probs_dev_ = nullptr;
  int32_t* tokens_host_ = nullptr;
  float* probs_host_ = nullptr;
  int64_t valid_start_ = 0, valid_end_ = 0;
  int32_t drafted_ = 0;
  int64_t blocks_run_ = 0;
  Df2Batch* batch_ = nullptr;
  int32_t batch_index_ = -1;
  cudaStream_t block_stream_ = nullptr;
  cudaGraphExec_t part_graphs_[kPartGraphs] = {};
  cudaGraphExec_t head_graphs_[kHeadGraphs] = {};
  bool graphs_on_ = true;
};

// The batched DFlash 2 drafter of a model that serves several sessions: one block for each of up
// to 64 sessions through a single pass of the layers (every block the lone block's 8 rows, each
// block's keys and values into its own session's rings, each block attending over its own
// context) and of the head in chunks (rows 1 .. the most drafts asked of every block). The
// products are the session block's own window GEMMs, run over windows of at most 64 rows, so that
// a session drafts in a batch what it drafts alone, whatever it asks. A lone eligible session, or
// more sessions than the batch was made for, draft through their own blocks.
class Df2Batch {
 public:
  static constexpr int32_t kMostSessions = 64;

  Df2Batch() = default;
  Df2Batch(const Df2Batch&) = delete;
  Df2Batch& operator=(const Df2Batch&) = delete;
  ~Df2Batch() { release(); }

  // The buffers for min(sessions, 64) sessions; true with nothing made without a model or for
  // fewer than two sessions.
  bool create(Df2Model* model, int32_t sessions, std::string& error);
  void release();
  bool ready() const { return model_ != nullptr; }
  int32_t sessions() const { return sessions_; }

  // One block per session: min(counts[i], 7) drafts after tokens[i] at positions[i].
  model::Result draft(Df2State* const* states, const int32_t* tokens, const int64_t* positions,
                      const int32_t* counts, int32_t count, cudaStream_t stream);
  // Entry `index`'s drafts (of `drafted`) of the last pass, at most `room`.
  model::Result draft_end(int32_t index, int32_t drafted, int32_t* tokens, float* probs, int32_t room, int32_t* n);
  // One-pass drafts run (lone sessions and the too-many fallback are not counted).
  int64_t passes() const { return passes_; }

 private:
  friend class Df2State;
  void* take(uint64_t bytes);
  void run(Df2State* const* members, const int64_t* positions, int32_t c, int32_t d, cudaStream_t stream);
  void forget(Df2State* state);
  // Unlinks the states of the last pass (their drafts are no longer in the mirrors).
  void drop_links();

  Df2Model* model_ = nullptr;
  std::vector<void*> device_;
  std::vector<void*> pinned_;
  bool ok_ = true;
  int32_t sessions_ = 0;
  int64_t ring_size_ = 0;
  int64_t e_ = 0, d_ = 0;  // block rows and head rows
  float *hidden_ = nullptr, *normed_ = nullptr, *product_out_ = nullptr, *conv_out_ = nullptr;
  float *q_ = nullptr, *prepared_q_ = nullptr, *attention_out_ = nullptr, *k_ = nullptr, *v_ = nullptr;
  void *packed_2304_ = nullptr, *packed_4096_ = nullptr, *packed_ffn_ = nullptr;
  float* workspace_a_ = nullptr;
  int32_t* workspace_b_ = nullptr;
  int64_t workspace_a_count_ = 0, workspace_b_count_ = 0;
  float* attention_scratch_ = nullptr;
  float* logits_ = nullptr;
  float* draft_rows_ = nullptr;
  float* draft_scales_ = nullptr;
  uint8_t* draft_fp4_ = nullptr;
  float* selector_rows_ = nullptr;
  float2* rest_ = nullptr;
  void* draft_q8_ = nullptr;
  void* top16_partials_ = nullptr;
  int32_t* candidates_ = nullptr;
  int32_t* staging_dev_ = nullptr;
  int32_t* tokens_dev_ = nullptr;
  float* probs_dev_ = nullptr;
  int32_t* staging_host_ = nullptr;
  int32_t* tokens_host_ = nullptr;
  float* probs_host_ = nullptr;
  cudaStream_t stream_ = nullptr;
  bool waited_ = true;
  int64_t passes_ = 0;
  std::vector<Df2State*> linked_;  // the states the last pass drafted for
};

}  // namespace trevik::models::inkling2
