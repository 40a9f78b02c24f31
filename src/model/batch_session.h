// Sessions that decode several conversations in one GPU window. The serve
// runtime hands one session an array of sessions of the same model, one
// DecodeRequest each; that session checks the batch, lets every member
// prepare its row, uploads the inputs, runs the window (replaying a captured
// graph of the window's composition once there is one), collects the picks
// and copies them into the requests. A second form splits a window into two
// pipeline stages for models whose layers are split over cards.
//
// Families: batch_run may run twice for one window - plainly, then again
// inside a stream capture on the composition's second appearance. Keep host
// side effects (counters, buffers the host reads, position bookkeeping) out of
// batch_run; put them in batch_window, batch_inputs, batch_pick or batch_end.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/model_session.h"
#include "platform/gpu/captured_graph.h"

namespace trevik::model {

class BatchSession;
using core::CapturedGraph;

// One member's rows in a window.
struct BatchRowEntry {
  int32_t row_offset = 0;
  int32_t rows = 0;
  int64_t position = 0;
};

// The validated composition of one window.
struct BatchWindowTable {
  std::vector<BatchRowEntry> entries;
  std::vector<int32_t> tokens;
  std::vector<int32_t> positions;
  int32_t total_rows = 0;
  int64_t last_position = 0;
};

// What the family operations of a window receive.
struct BatchWindowArgs {
  const BatchWindowTable* table = nullptr;
  BatchSession* const* sessions = nullptr;
  const DecodeRequest* windows = nullptr;
  const int32_t* picked_rows = nullptr;
  int32_t count = 0;
  cudaStream_t stream = nullptr;
};

// The captured graphs of one model's batch windows, keyed by composition,
// with least-recently-used eviction.
class GraphCache {
 public:
  struct GraphEntry {
    std::vector<uint64_t> key;
    CapturedGraph graph;
    uint64_t stamp = 0;
  };
  struct SeenEntry {
    std::vector<uint64_t> key;
    uint8_t status = 0;  // 1 seen without a graph, 2 runs without a graph for good
    uint64_t stamp = 0;
  };
  static constexpr uint8_t kSeen = 1;
  static constexpr uint8_t kNoGraph = 2;

  std::vector<GraphEntry> graphs;
  size_t graph_capacity = 128;
  uint64_t graph_stamp = 0;
  std::vector<SeenEntry> seen;
  size_t seen_capacity = 256;
  uint64_t seen_stamp = 0;
  bool warned = false;

  // Stores the graph under the key, evicting the least recently used at capacity;
  // the caller's graph is left empty.
  CapturedGraph& insert(std::vector<uint64_t> key, CapturedGraph&& graph);
  // Remembers a composition with a status, evicting the least recently used at capacity.
  uint8_t& remember(std::vector<uint64_t> key, uint8_t status);
  GraphEntry* find_graph(const std::vector<uint64_t>& key);
  SeenEntry* find_seen(const std::vector<uint64_t>& key);
};

// Validates a window's composition into `out`.
bool check_batch_windows(BatchWindowTable& out, const DecodeRequest* windows, int32_t count, int32_t most_rows,
                         int64_t context, std::string& error);

// The process-wide flag the serve runtime sets while a prompt is read beside decoding slots.
void set_read_beside(bool on);
bool read_beside();

class BatchSession : public ModelSession {
 public:
  Result decode_batch(ModelSession* const* sessions, const DecodeRequest* windows, int32_t count) override;
  bool can_pipeline() override { return pipeline_ready() && !batch_graphs() && batch_ready(); }
  Result pipeline_batch(ModelSession* const* sessions, const DecodeRequest* windows, int32_t count) override;
  Result pipeline_stage1(ModelSession* const* sessions, const DecodeRequest* windows, int32_t count) override;

  virtual const char* name() const = 0;
  virtual int64_t context_limit() = 0;
  // The model-wide object its sessions share; two sessions batch only with the same one.
  virtual GraphCache* batch_state() = 0;
  virtual cudaStream_t stream() = 0;
  // Prepares this session's row of the next window.
  virtual bool batch_window(const DecodeRequest& request, std::string& error) = 0;
  // Uploads the window's inputs and starts the graph key with the family's own parts.
  virtual bool batch_inputs(const BatchWindowArgs& args, std::vector<uint64_t>& key, std::string& error) = 0;
  // Enqueues the window's GPU work on args.stream. May run twice per window (see above).
  virtual bool batch_run(const BatchWindowArgs& args, std::string& error) = 0;
  virtual bool batch_graphs() { return true; }
  virtual bool key_rows() { return true; }
  virtual bool key_sessions() { return true; }
  virtual bool batch_ready() { return true; }
  virtual void batch_pick(const BatchWindowArgs& args, int32_t member) = 0;
  virtual const int32_t* batch_picks(const BatchWindowArgs& args, int32_t member, std::string& error) = 0;
  // Closes the window; the status is the final stream wait's CUDA result, empty when abandoned.
  virtual bool batch_end(std::optional<int32_t> status) { return status.has_value() && *status == 0; }
  virtual bool pipeline_ready() { return false; }
  virtual cudaStream_t stage0_stream() { return stream(); }
  virtual cudaStream_t stage1_stream() { return stream(); }
  virtual bool stage0_window(const DecodeRequest& request, std::string& error) {
    return batch_window(request, error);
  }
  virtual bool stage1_staging(const DecodeRequest& request, std::string& error) {
    (void)request;
    (void)error;
    return true;
  }
  virtual bool stage0(const BatchWindowArgs& args, std::string& error) {
    (void)args;
    (void)error;
    return false;
  }
  virtual bool stage1(const BatchWindowArgs& args, std::string& error) {
    (void)args;
    (void)error;
    return false;
  }

 private:
  // The stage-0 window kept for stage 1.
  BatchWindowTable stage_table_;
  std::vector<BatchSession*> stage_members_;
  std::vector<int32_t> stage_picked_;
  bool stage_pending_ = false;

  Result fail(int32_t code, const std::string& text) const;
  Result members(ModelSession* const* sessions, int32_t count, std::vector<BatchSession*>& out) const;
  Result finish_picks(const BatchWindowArgs& args, cudaStream_t stream);
};

}  // namespace trevik::model
