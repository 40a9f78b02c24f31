// The inkling2 long-prompt reader: one runner per model, bound to a session at every read. It
// cuts a prompt into chunks of rows, runs the looped forward of every chunk layer by layer on the
// main card with the chunk attention, the Q8-plane projections, the many-row controllers and the
// MMQ products of the routed experts (RAM experts staged into their slots first), and keeps the
// card busy by queuing each chunk before it waits for the previous one.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/model_records.h"
#include "models/inkling2/blocks.h"
#include "models/inkling2/drafter.h"
#include "models/inkling2/prompt_lane.h"
#include "models/inkling2/wide_chunk.h"
#include "prefill/mmq/mmq.h"

namespace trevik::models::inkling2 {

class InklingModel;
struct KvCache;

// What a read reads beyond its rows: the request's hooks and the session's state.
struct PromptBinding {
  std::vector<KvCache>* kv = nullptr;     // the session's cache of every visit
  Drafter* drafter = nullptr;
  cudaStream_t stream = nullptr;          // the session's stream: lane 0 runs on it
  std::vector<int32_t>* history = nullptr;  // receives the ids read, chunk by chunk
  std::function<bool()> recall;           // takes the prompt arena back; true when it is free
};

// The request of one read.
struct PromptRequest {
  int64_t first = 0;      // position of the first row
  int64_t rows_hint = 0;  // rows of each chunk when in 1..chunk rows
  bool beside = false;    // decode windows run beside this read
  std::function<bool()> stop;
  std::function<bool(int64_t row, int width)> yield;
  std::function<void(int64_t rows)> progress;
  int64_t* yield_row = nullptr;  // written when the read ended for a yield
  int* yield_width = nullptr;
};

// Filled by a read while a test has set it (Prompt::set_visit_rows_for_tests): each visit's rows
// of the read's last chunk as the chunk ran, before later visits or chunks overwrite them.
// Per visit, `rows` x model width floats: the state entering the visit, the FFN input
// (normalised), the attention output projection and the routed experts' sum (each before its
// post-convolution).
struct PromptVisitRows {
  int64_t first = 0;  // position of the chunk's first row
  int rows = 0;
  std::vector<std::vector<float>> input, ffn_input, projected, moe;
};

class PromptRunner {
 public:
  virtual ~PromptRunner() = default;
  // Reads `count` token ids.
  virtual model::Result run(const PromptRequest& request, const int32_t* ids, int64_t count,
                            const PromptBinding& binding) = 0;
  // Reads `count` rows given as embeddings (float rows of the model width); the history takes
  // `placeholder` once per row.
  virtual model::Result run_rows(const PromptRequest& request, const float* embeddings, int32_t placeholder,
                                 int64_t count, const PromptBinding& binding) = 0;
};

class Prompt final : public PromptRunner {
 public:
  // The runner of `model` with its workspace on the main card; null with the reason.
  static std::unique_ptr<Prompt> make(InklingModel& model, cudaStream_t stream, std::string& error);
  ~Prompt() override;
  Prompt(const Prompt&) = delete;
  Prompt& operator=(const Prompt&) = delete;

  model::Result run(const PromptRequest& request, const int32_t* ids, int64_t count,
                    const PromptBinding& binding) override;
  model::Result run_rows(const PromptRequest& request, const float* embeddings, int32_t placeholder, int64_t count,
                         const PromptBinding& binding) override;

  // Read by tests.
  int chunk_rows() const { return chunk_rows_; }
  const std::vector<int>& chunks_read() const { return chunks_read_; }
  void* slot(int i, int lane = 0) const { return lanes_[lane].slots[i]; }
  int lanes() const { return lane_count_; }
  // Slots handed from one card to the next in the last chunk, in order.
  const std::vector<int>& handed_over() const { return handed_over_; }
  // Rows the second card's lane took in the last read, over all its layers.
  int64_t peer_rows_sent() const { return peer_rows_sent_; }
  int wide_state() const { return wide_.state(); }
  bool drained() const { return drained_; }
  int first_staged() const { return first_staged_; }
  const std::vector<int>& next_staged() const { return next_staged_; }
  // Layers whose RAM experts were staged in the last read, in order (staged ahead: negative,
  // as -1 - layer).
  const std::vector<int>& staged_layers() const { return staged_layers_; }
  // The rows a read must exceed before a session reads it here rather than through windows:
  // 16, or 64 when the model lends its expert copies into the prompt arena; a test may lower the
  // second (0: the usual 64), and on the stand-in an engine process takes it from the
  // environment's TREVIK_HOST_INKLING2_ARENA_ROWS.
  static int64_t threshold(const InklingModel& model);
  static void set_arena_threshold_for_tests(int64_t rows);
  // A chunk of more rows than 1024 stages whole layers ahead on the staging stream; a test may
  // lower that figure (0: the usual 1024).
  static void set_small_chunk_for_tests(int rows);
  // A test's receiver of every visit's rows of a read's chunks (null: none, the usual).
  static void set_visit_rows_for_tests(PromptVisitRows* rows);

 private:
  explicit Prompt(InklingModel& model);
  bool setup(cudaStream_t stream, std::string& error);
  // Whether the current lane carves the drafter's feature rows (lane 0 of a model with a drafter).
  bool lane_features() const;
  // Whether this read hands the drafter the chunks' features.
  bool taking_features() const;
  bool setup_lane(std::string& error);
  bool recarve();
  // Moves the stage's crossing slots from the previous lane's card to this lane's.
  bool hand_over(const CardSegment& stage, int from, int rows, std::string& error);
  model::Result read(const PromptRequest& request, const int32_t* ids, const float* embeddings, int32_t placeholder,
                     int64_t count, const PromptBinding& binding);
  void bind(const PromptBinding& binding);
  bool drain();
  std::string read_chunk(const int32_t* ids, const float* embeddings, int rows, int64_t position);
  bool layer_forward(size_t step, int rows, int64_t position);
  bool layer_experts(int32_t layer, int rows);
  // Copies a visit's row block to the test's receiver (when one is set).
  void keep_rows(std::vector<std::vector<float>> PromptVisitRows::*which, int32_t visit, const void* from, int rows);
  // The product chain on the current lane for `experts` experts whose blobs start at `base`,
  // `stride` bytes apart.
  bool run_experts(int32_t layer, int rows, const void* base, uint64_t stride, int32_t experts);
  // The second card's lane of a model with experts there: opened at its first use in a read.
  bool open_peer_lane();
  // Ships the rows with a pair on the second card there and runs them; their count, -1 on failure.
  int run_peer_experts(int32_t layer, int rows);
  // Whether layer i's second-card experts take part in a prompt layer.
  bool peer_in_play(int32_t layer) const;
  bool peer_arena_layer(int32_t layer) const;
  bool stage_step(int step);
  std::string staging_text();
  void fail_code(cudaError_t e);

  InklingModel& model_;
  int chunk_rows_ = kNarrowChunkRows;
  bool beside_ = false;
  bool drained_ = false;
  bool stale_ = false;
  bool features_ = false;  // the read hands the drafter its features
  bool arena_given_ = false;
  WideChunk wide_;
  std::vector<KvCache>* kv_ = nullptr;
  Drafter* drafter_ = nullptr;
  ForwardBlocks blocks_;
  std::vector<CardSegment> stages_;
  // One card's part of a read: its workspace, stream and event (lane 0: the main card, on the
  // reading session's stream; lane 1: the second card of a layer split, on a stream of its own).
  struct Lane {
    int device = 0;
    LaneMemory memory;
    void* slots[47] = {};
    cudaStream_t stream = nullptr;
    bool own_stream = false;
    cudaEvent_t event = nullptr;
    prefill::mmq::ContextHolder mmq;
  };
  Lane lanes_[2];
  int lane_count_ = 1;
  int lane_ = 0;  // the lane whose card runs the current step
  float* handoff_ = nullptr;  // pinned: width x chunk rows floats per crossing slot
  size_t handoff_slots_ = 0;
  std::vector<int> handed_over_;
  // The second card's lane of a gpu-mode peer model and its hand-off buffers.
  bool peer_open_ = false;
  bool peer_failed_ = false;
  std::string peer_error_;
  float* peer_rows_ = nullptr;     // mapped: rows x width
  int32_t* peer_ids_ = nullptr;    // mapped: rows x K
  float* peer_weights_ = nullptr;  // mapped: rows x K
  int32_t* peer_count_ = nullptr;  // mapped: the rows planned
  float* peer_back_ = nullptr;     // pinned: rows x width results
  int32_t* peer_row_list_ = nullptr;  // main card
  int64_t peer_rows_sent_ = 0;
  cudaStream_t staging_stream_ = nullptr;
  cudaEvent_t staging_events_[2] = {};
  cudaEvent_t chunk_events_[2] = {};
  int32_t* routed_ids_ = nullptr;  // pinned: 1024 rows x K ids
  std::vector<uint8_t> routed_flags_;
  std::vector<int> next_staged_;
  int first_staged_ = -1;
  int current_step_ = 0;
  bool staging_ahead_ = false;
  bool next_chunk_wide_ = false;
  bool staged_ahead_ = false;
  cudaError_t first_error_ = cudaSuccess;
  std::string layer_error_;
  std::vector<int> chunks_read_;
  std::vector<int> staged_layers_;
};

}  // namespace trevik::models::inkling2
