// The DSpark drafter of a deepseek41 model: its weights on one card (the drafter card), one
// window per session whose stores hold the K/V latents of the session's recent positions, and
// the intake of the target's features into them: staged from a decode window's device rows and
// committed once the verify knows how many were accepted, or taken from host rows (prompt reads,
// windows whose staging did not match).
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "models/deepseek41/dspark_draft.h"
#include "models/deepseek41/dspark_head.h"
#include "models/deepseek41/dspark_stages.h"
#include "models/deepseek41/dspark_weights.h"
#include "models/deepseek41/dspark_windows.h"
#include "models/deepseek41/kernels/dspark_kernels.h"

namespace trevik::models::deepseek41 {

class DsModel;

static_assert(kDsparkDraftCandidates == kDsparkCandidates, "a block's candidates are the sampler's");

class DsparkDrafter {
 public:
  struct State;

  // Plans the drafter of `model`'s "dspark/gguf" section on CUDA device `card` while the model
  // loads (its weights are read by the model's load plan); `windows` session windows. Null with
  // `err` set.
  static std::unique_ptr<DsparkDrafter> create(DsModel& model, int card, const std::string& ranking_path,
                                               int draft_experts, int windows, std::string& err);
  // The drafter of weights already on `card`.
  static std::unique_ptr<DsparkDrafter> from_weights(std::unique_ptr<DsparkWeights> weights, int card,
                                                     int windows, std::string& err);
  ~DsparkDrafter();
  DsparkDrafter(const DsparkDrafter&) = delete;
  DsparkDrafter& operator=(const DsparkDrafter&) = delete;

  uint64_t device_bytes() const;
  const std::string& settings_text() const;
  int card() const;
  // The next unclaimed session window, -1 when every one is claimed.
  int claim_window();
  // Floats of one token's features: target layers x 5120.
  int feature_floats() const;
  // The index of `layer` among the target layers, -1 when it is none.
  int target_index(int layer) const;

  // Stages the features of a decode window's `rows` (1..8) rows at `position` on the side
  // stream once `features_ready` has fired; the drafter card must be current. False without a
  // text when it is not or the rows are out of range.
  bool stage(int window, int64_t position, int rows, const float* features_dev, cudaEvent_t features_ready,
             std::string& err);
  // Makes `s` wait for the latest staging (nothing before the first).
  void wait_ready(cudaStream_t s);
  // Commits the first `accepted` staged rows of (window, position) into the window. False with
  // an empty text when no such staging is pending (the caller then hands the rows over with
  // take_features).
  bool commit(int window, int64_t position, int accepted, std::string& err);
  // Projects `rows` host feature rows at first_position .. into the window.
  bool take_features(int window, int64_t first_position, int rows, const float* host_features,
                     std::string& err);
  // Starts a block of `drafts` (clamped to 1..5) drafts after `token` at `position` in `window`
  // over the window's cached run below it; sampled when `meta` is given with a temperature above
  // 0. A block still in flight is waited for and dropped. The work runs on the drafter's stream.
  bool draft_begin(int window, int token, int64_t position, int drafts, std::string& err,
                   const DsparkDrawMeta* meta = nullptr);
  // A block runs as two captured graphs, the stages and the head of its drafts (greedy or
  // sampled), each captured on its first use and replayed after: they read the block's
  // description, anchor row, draw settings and window stores at fixed addresses. A capture that
  // fails leaves its graph to the next block. Off, blocks run the same kernels by plain launches.
  void set_graphs(bool on);
  uint64_t graphs_captured() const;
  uint64_t graphs_replayed() const;
  // Waits for the block in flight and gives its drafts.
  bool draft_end(DsparkDraft& out, std::string& err);
  // Blocks drafted so far.
  int64_t blocks() const;

  // The rows a block reads from the target when the drafter was made from bare weights: the
  // output matrix on the drafter card, the vocabulary, the mask token's row and the anchor rows
  // by token id.
  using RowReader = std::function<bool(int32_t token, std::vector<float>& row, std::string& err)>;
  bool set_model_rows(const DsparkMatrix& output, int vocab, const std::vector<float>& mask_row, RowReader rows,
                      std::string& err);

  // Positions at or past `position` leave the window.
  void truncate_session(int window, int64_t position);
  void clear_session(int window);

  // What the tests look at: a window's ring, the stream of intake and commits, and stage s's
  // store of the current window.
  const DsparkWindow& window(int w) const;
  cudaStream_t stream() const;
  const void* window_store(int stage) const;
  int current_window() const;
  // The target's output matrix as the drafter reads it (in place on the drafter card, else its
  // copy there), and the mask token's embedding row.
  const DsparkMatrix& output_matrix() const;
  const std::vector<float>& mask_row() const;
  // The 16 device copies of the mask row (4 streams x 4 mask rows).
  const float* mask_rows() const;
  // The weights, and the buffers of the last block (its last stage's rows and the head's).
  const DsparkWeights& weights() const;
  const DsparkStageBuffers& stage_buffers() const;
  const DsparkHeadBuffers& head_buffers() const;

 private:
  explicit DsparkDrafter(std::unique_ptr<State> state);
  bool switch_window(int w, std::string& err);
  // Replays `slot` on the drafter's stream, capturing it from `body` first when it is empty (or
  // runs `body` by plain launches with graphs off); false with the text.
  bool run_graph(cudaGraphExec_t& slot, const std::function<void()>& body, std::string& err);
  // The load's rows of the target model: its output matrix (a copy read into the drafter card
  // when it lives on another) and the mask token's embedding row.
  bool take_model_rows(const DsModel& model, core::LoadPlan& reads, std::string& err);
  bool upload_mask_rows(std::string& err);
  // The block's buffers, made at the first block.
  bool block_buffers(std::string& err);
  std::unique_ptr<State> s_;
};

}  // namespace trevik::models::deepseek41
