// The session drafter of an inkling2 session: the DSpark drafter's per-session state (the
// context caches of its three layers, the ring of fused target features, the block's small
// buffers) and its operations: the target's features taken after each window, the ring range
// kept, a block of up to 7 drafts run through the three layers and the Markov head, and the
// drafts handed back. Without drafter weights the drafter reads no visit, marks nothing and
// every draft is refused (code 1).
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/checkpoint_transfer.h"
#include "kernels/attention/kv_views.h"
#include "kernels/wgemm/window_gemm.h"
#include "model/kv_cells.h"
#include "model/model_session.h"
#include "model/model_records.h"
#include "models/inkling2/dflash2_state.h"
#include "models/inkling2/dspark_weights.h"
#include "models/inkling2/kernels/dspark.h"
#include "models/inkling2/pack.h"
#include "platform/gpu/captured_graph.h"
#include "platform/gpu/device_array.h"

namespace trevik::models::inkling2 {

inline constexpr int32_t kDsRingRows = 32;
// Candidates a sampled draft row keeps: the ids it was drawn among and their probabilities.
inline constexpr int32_t kDsCandidates = 64;
class BatchedDrafter;
inline constexpr const char* kNoDsparkDrafter = "inkling2: the pack has no drafter";

// One DSpark layer's context cache of a session.
// k and v hold fp16 values (2,048 bytes a position: 8 heads x 128), or with the scale planes
// int8 codes (1,024 bytes a position) and an fp16 scale a 64-value half (32 bytes a position).
struct DsLayerCache {
  void* k = nullptr;
  void* v = nullptr;
  uint16_t* k_scale = nullptr;  // null: fp16 caches
  uint16_t* v_scale = nullptr;
  int64_t capacity = 0;  // positions
  bool windowed = false;  // a ring of `capacity` positions; else indexed by position
  bool int8() const { return k_scale != nullptr; }
  // The int8 planes as the attention reads them (null without them).
  kernels::KvInt8 int8_view() const;
};

// The drafter's data part: what a session keeps for its drafts.
struct DraftState {
  DsparkWeights* weights = nullptr;
  DsparkScratch* scratch = nullptr;
  std::vector<void*> device_allocations;
  std::vector<void*> pinned_allocations;
  uint8_t* arena = nullptr;
  uint64_t arena_left = 0;
  std::vector<DsLayerCache> caches;
  std::vector<std::unique_ptr<core::DeviceArray>> arrays;  // of the unwindowed layers
  std::vector<uint64_t> array_position_bytes;              // the bytes a position takes in each
  bool int8_caches = false;  // the unwindowed layers keep int8 keys and values
  int64_t position_limit = 0;
  std::vector<int32_t> visit_slots;
  int32_t feature_rows = 0;
  float* features = nullptr;  // 4 planes of feature_rows x 2304 f32
  int64_t capacity = 0;
  float* ring = nullptr;  // 32 rows x 2304 f32
  // The block's buffers.
  int32_t* first_token = nullptr;
  int32_t* token_position = nullptr;
  DsDrawMeta* sampling = nullptr;
  int32_t* drafted = nullptr;
  float* drafted_probs = nullptr;
  float* markov_state = nullptr;  // two halves of 256 f32
  float* markov_out = nullptr;
  uint16_t* last_markov_row = nullptr;
  float* prev_ring_row = nullptr;
  int32_t* cand_ids = nullptr;
  float* cand_probs = nullptr;
  int32_t* host_pair = nullptr;
  DsDrawMeta* host_sampling = nullptr;
  int32_t* host_drafted = nullptr;
  float* host_probs = nullptr;
  bool sampled = false;
  int32_t sampled_rows = 0;
  int64_t lo = 0, hi = 0;  // the ring holds positions [max(lo, hi - 32), hi)
  int32_t drafted_rows = 0;
  int32_t head_rows = 0;  // rows the head of the pending block ran for
  int32_t next_step = 0;  // the Markov step the pending block's state has reached
  cudaStream_t block_stream = nullptr;
  BatchedDrafter* batch = nullptr;  // the batch that drafted the pending block, or null
  int32_t batch_row = -1;
  int64_t block_position = 0;
  int32_t block_token = 0;
  // The block's captured stages: stages 0 .. 2 (each ending in the start of its layer, whose keys
  // and values go to the cache the graph was captured with), then the head stage of 3 and of 7
  // rows. The tails' graphs, one for each start row (1 .. 6), each draft up to row 7. After a
  // graph failed, stages and tails run by plain launches.
  struct StageGraph {
    core::CapturedGraph graph;
    const void* cache[4] = {};
  };
  StageGraph stage_graphs[kDsLayers + 2];
  core::CapturedGraph tail_graphs[kDsBlockRows - 1];
  bool graphs_off = false;
  // The diagnostic dump of a `--diag-dump` folder (its file null without one, or when it could
  // not be written): a 'C' record a marked range with its features, a 'B' record for each of the
  // first kDsDumpedBlocks blocks with its final rows, the exact head's logits of its drafted rows
  // and its drafts. The block's final rows are copied out with the block (the block scratch is
  // the model's: another session's block may run before this one is taken back).
  std::FILE* diag_file = nullptr;
  int32_t blocks_dumped = 0;
  float* exact_logits = nullptr;     // device, 7 rows x vocabulary f32
  float* host_final_rows = nullptr;  // pinned, the pending block's 8 final rows
  int64_t drafts_compared = 0;
  int64_t picks_differ = 0;          // screened picks that differ from the exact head's
  bool dump_pending = false;         // the pending block is dumped when it is taken back
  cudaStream_t feature_stream = nullptr;  // the stream the last features were taken on
};

// Blocks a diagnostic dump records.
inline constexpr int32_t kDsDumpedBlocks = 24;

// The drafts of the last block that were drawn by sampling, as the verifying window's sampler
// checks them: `ids` on the host, and on the card the drawn tokens and each row's candidate
// ids and probabilities (kDsCandidates a row). `rows` 0: no sampled block is open.
struct DraftProposal {
  int32_t rows = 0;
  const int32_t* ids = nullptr;
  int64_t position = 0;  // the block's row 0: `token` at `position`
  int32_t token = 0;
  const int32_t* tokens = nullptr;
  const int32_t* cand_ids = nullptr;
  const float* cand_probs = nullptr;
};

// Asked by draft_end with the drafted probabilities (then 1.0), the rows drafted and the rows
// wanted: true drafts the block's remaining rows.
using DraftTail = model::DraftNext;

class Drafter {
 public:
  Drafter() = default;
  Drafter(const Drafter&) = delete;
  Drafter& operator=(const Drafter&) = delete;
  ~Drafter() { release(); }

  // The state of a session of `capacity` positions whose windows hand over up to `rows` rows
  // through `features` (4 planes of max(rows, 8) rows, the caller's; null: the state's own); true
  // with nothing done without weights.
  // `int8_caches`: the full-context layers keep int8 keys and values with their scales.
  // `diag_folder` (empty: none): the drafter writes its diagnostic dump "dspark.bin" there, and
  // drafts on without it (a warning) when the file cannot be written.
  bool create(DsparkWeights* weights, const InklingGeometry& geometry, int64_t capacity, int32_t rows,
              std::string& error, float* features = nullptr, bool int8_caches = false,
              const std::string& diag_folder = {});
  void release();
  bool active() const { return state_.weights != nullptr || df2_ != nullptr; }
  // The DFlash 2 state when the model drafts with DFlash 2 (every operation goes there), or null.
  Df2State* dflash2() const { return df2_.get(); }

  // The feature slot (0, 1, 2) that visit `visit` feeds, or -1.
  int32_t target_layer(int32_t visit) const;
  // Plane k (0..3) of the feature buffer, and its row capacity.
  float* feature_plane(int32_t k) const;
  int32_t feature_rows() const { return df2_ ? df2_->feature_rows() : state_.feature_rows; }
  // Commits the features of rows [row_offset, row_offset + n) of the feature buffer, at the
  // device positions `positions` (n entries), into the caches and the ring.
  void take_features(const int32_t* positions, int32_t n, cudaStream_t stream, int32_t row_offset = 0);
  // Commits the features of a prompt chunk of n rows (rows 0 .. n - 1 of the feature buffer) at
  // the device positions `positions`: DSpark takes every row (its ring keeps the last 32),
  // DFlash 2 the last rows its rings hold.
  void take_prompt_features(const int32_t* positions, int32_t n, cudaStream_t stream);
  // Points the drafter at a feature buffer of 4 planes of `rows` rows (a prompt read's, while it
  // reads); the caller puts the previous one back.
  void set_token_rows(float* features, int32_t rows);
  // The features of positions [p, p + n) were taken (from rows row_offset .. row_offset + n - 1 of
  // the feature buffer: a batch window's member's rows lie behind the others').
  void mark_dirty(int64_t position, int32_t rows, int32_t row_offset = 0);
  // A window whose features were not taken: the ring holds nothing valid.
  void forget();
  int64_t ring_lo() const { return df2_ ? df2_->valid_start() : state_.lo; }
  int64_t ring_hi() const { return df2_ ? df2_->valid_end() : state_.hi; }

  // Drafts a block after `token` at `position`; code 0 with nothing pending when the features or
  // the room are lacking. `sampling`: the draw settings (null or temperature 0: greedy).
  model::Result draft_block(int32_t token, int64_t position, int32_t rows_wanted, cudaStream_t stream,
                            const DsDrawMeta* sampling = nullptr);
  // The pending block's drafts: at most rows_wanted (and 7) into tokens and probs.
  model::Result draft_end(int32_t* tokens, float* probs, int32_t rows_wanted, int32_t* count,
                          const DraftTail& tail, cudaStream_t stream);
  int32_t pending_rows() const { return df2_ ? df2_->drafted() : state_.drafted_rows; }
  // The last block's sampled drafts (none for DFlash 2, a greedy block or a batch's block).
  DraftProposal proposal() const;

  // The caches back n positions (and 8 more); false with the reason.
  bool grow(int64_t n, std::string& error);
  uint64_t bytes_for(int64_t n) const;
  void trim(int64_t n);
  int64_t position_limit() const { return df2_ ? df2_->room() : state_.position_limit; }
  uint64_t device_bytes() const;
  uint64_t cell_bytes(uint64_t positions) const;
  // The drafter's part of a checkpoint at `position`, added to the record's leading bytes and
  // main-card regions: DSpark's feature ring and windowed layers' caches, or DFlash 2's header
  // and rings. `with_context` clear: the regions of a restore or a size query.
  uint64_t checkpoint_bytes() const;
  void checkpoint(core::RunningStateRegions& record, int64_t position, bool with_context) const;
  // The conversation restored at `position` from such a checkpoint, `header` the drafter's
  // leading bytes of its image (null: none): DSpark's ring holds its last 16 positions; DFlash 2
  // keeps the context its header names. False when DFlash 2's header is missing or not that
  // position's (the context is then empty).
  bool restore(int64_t position, const uint8_t* header = nullptr);

  // A parked conversation's drafter cells: DSpark appends one record a full-context layer (keys
  // and values of positions [0, n), fp16; or int8 with the key and value scales), DFlash 2 none. False when n lies past the caches or a
  // copy or the stream wait fails (a failed layer appends nothing).
  bool read_back_cells(std::vector<model::KvCells>& out, int64_t n, cudaStream_t stream);
  // Whether the records from index `at` are this drafter's cells of n positions (and the last).
  bool cells_fit(const std::vector<model::KvCells>& in, size_t at, int64_t n) const;
  // Takes them (every record checked first), `at` moved past them; the ring range empties and no
  // block is pending (a restore after it brings the ring back). False on a mismatch, positions
  // past the caches or a failed copy.
  bool load_cells(const std::vector<model::KvCells>& in, size_t& at, int64_t n, cudaStream_t stream);

  // Whether a block at `position` can be drafted now: fresh features of position - 1 and room.
  bool can_draft(int64_t position, int32_t rows_wanted) const;
  // Read by tests.
  const DraftState& state() const { return state_; }
  // Blocks and tails by plain launches (false) or through their graphs (true, while none failed).
  void set_graphs(bool on) {
    state_.graphs_off = !on;
    if (df2_) df2_->set_graphs(on);
  }
  // Whether the diagnostic dump's file is open.
  bool dumping() const { return state_.diag_file != nullptr; }

 private:
  friend class BatchedDrafter;
  void* arena_take(uint64_t bytes, bool& ok);
  void update_limit();
  void run_layer_start(int32_t layer, cudaStream_t stream);
  void run_layer_end(int32_t layer, cudaStream_t stream);
  void run_attention(int32_t layer, int64_t position, cudaStream_t stream);
  void run_head(int32_t first, int32_t end, bool fresh, cudaStream_t stream);
  // Stage `stage` (0 .. 3) of a block of `rows` drafted rows by plain launches, and through its
  // captured graph (captured on first use, or again when its layer's cache moved); false when the
  // graph could not be captured or launched, and graphs are off from then on.
  void run_stage(int32_t stage, int32_t rows, cudaStream_t stream);
  bool stage_graph(int32_t stage, int32_t rows, cudaStream_t stream);
  // Runs `body` on the stream through `graph`, capturing it first when it holds none.
  bool graph_run(core::CapturedGraph& graph, const std::function<void()>& body, cudaStream_t stream);
  // The tail from row `first` to row 7 through its captured graph (captured on first use); false
  // when the graph could not be captured or launched, and graphs are off from then on.
  bool tail_graph(int32_t first, cudaStream_t stream);
  DsHead head() const;
  // The dump's 'B' record of the block just taken back, with a log line for each drafted row
  // whose pick is not the exact head's first maximum.
  void dump_block();
  // Logs the dump's totals and closes its file.
  void report_screen_diff();

  DraftState state_;
  std::unique_ptr<Df2State> df2_;
};

// Product i of a drafter layer as the window GEMM takes it, `rows` rows written to `out`.
// The back of a drafter layer over `rows` rows whose attention output `packed` holds: the
// output product added into `hidden`, the post-attention norm, the SwiGLU pair and the down
// product added into `hidden`.
void dspark_layer_back(const DsparkLayer& L, const DsparkWeights& w, float* hidden, kernels::wgemm::bf16* packed,
                       kernels::wgemm::bf16* packed_width, int32_t rows,
                       const kernels::wgemm::WindowGemmWorkspace& ws, cudaStream_t stream);
kernels::wgemm::WindowGemm::Matrix dspark_product(const DsparkLayer& L, int i, int64_t rows, float* out);

}  // namespace trevik::models::inkling2
