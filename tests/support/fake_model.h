// A configurable fake model family for tests: an adapter, a loaded model and
// sessions whose logits follow deterministically from the token history, so
// that two runs over the same tokens agree bit for bit. Divergence, failures
// and capacity limits are switched on by the configuration.
//
// Sessions are batch sessions on stand-in streams: a batch window uploads its
// tokens, runs a small copy on the first member's stream (captured as a graph
// on the composition's second appearance) and draws the picks on the host.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/batch_session.h"
#include "model/loaded_model.h"
#include "model/model_adapter.h"

namespace trevik::test {

struct FakeConfig {
  std::string name = "fake";
  int64_t vocab = 32;
  int32_t batch_rows = 8;     // 0: the sessions do not batch
  int32_t chunk_align = 0;    // 0: no aligned prompt chunks
  int32_t min_chunk_rows = 1;
  int64_t capacity = 1 << 16; // KV positions a session can back
  int64_t backed = -1;        // positions backed at the start (-1: all of `capacity`)
  bool batch_graphs = true;
  bool batch_ready = true;
  bool pipeline = false;  // offers the two-stage split pipeline (give batch_graphs false too)
  bool keeps_cells = true;
  bool keeps_checkpoints = true;
  // Divergence: the batched draw perturbs one logit by one ulp; a prompt read
  // beside other windows leaves a different state behind.
  bool diverge_batched = false;
  bool diverge_beside = false;
  // Failure injection: the n-th call (1-based, counted per session) fails with code 2.
  int32_t fail_decode_at = 0;
  int32_t fail_prefill_at = 0;
  bool refuse_row = false;     // batch_window refuses (the batch answers code 3)
  bool fail_run = false;       // batch_run fails
  bool throw_in_capture = false;  // batch_run throws when it runs inside a capture
  bool stop_windows = false;   // batch_end says the results do not stand
  // Each prefill chunk waits this long (microseconds), so that rounds run beside it.
  int32_t prefill_delay_us = 0;
};

// Counters the tests read.
struct FakeCounters {
  int32_t decode_calls = 0;
  int32_t prefill_calls = 0;
  int32_t batch_runs = 0;         // batch_run calls, captured or not
  int32_t captured_runs = 0;      // batch_run calls made inside a capture
  int32_t batch_windows = 0;
  int32_t stages = 0;  // stage0 and stage1 calls
  std::vector<int64_t> keep_calls;
  std::vector<int64_t> chunk_ends;  // start + count of every prompt chunk read
  std::vector<bool> chunk_beside;   // whether it was read beside other windows
};

// The logits row of position `position` after the tokens 0..position.
void fake_logits(const std::vector<int32_t>& tokens, int64_t position, int64_t vocab, uint64_t salt, float* out);
int32_t argmax_pick(const float* logits, int64_t vocab);

class FakeSession : public model::BatchSession {
 public:
  FakeSession(const FakeConfig& config, model::GraphCache* cache);
  ~FakeSession() override;

  // ---- ModelSession ----
  model::Result decode_window(const model::DecodeRequest& request) override;
  model::Result prefill_chunk(const model::PrefillRequest& request) override;
  int32_t chunk_align() override { return config_.chunk_align; }
  int32_t min_chunk_rows(int64_t, int64_t) override { return config_.min_chunk_rows; }
  int32_t batch_rows() override { return config_.batch_rows; }
  model::Result keep_rows(model::ModelSession* const* sessions, const int32_t* rows, int32_t count) override;
  model::Result back_positions(int64_t positions) override;
  int64_t backed_positions() override { return backed_; }
  int64_t max_context() override { return config_.capacity; }
  int64_t state_bytes() override { return config_.keeps_checkpoints ? 8 : 0; }
  // The running state is the token history: leading bytes only, no device regions.
  model::Result checkpoint(int64_t position, bool capture, core::RunningStateRegions& out) override;
  model::Result restore(int64_t position, const core::StateBytes& image) override;
  int64_t cells_bytes(uint64_t positions) override { return config_.keeps_cells ? int64_t(positions) * 4 : 0; }
  model::Result read_cells(std::vector<model::KvCells>& out, int64_t positions) override;
  model::Result write_cells(const std::vector<model::KvCells>& in, int64_t positions) override;

  // ---- BatchSession ----
  const char* name() const override { return config_.name.c_str(); }
  int64_t context_limit() override { return backed_; }
  model::GraphCache* batch_state() override { return cache_; }
  cudaStream_t stream() override { return stream_; }
  bool batch_window(const model::DecodeRequest& request, std::string& error) override;
  bool batch_inputs(const model::BatchWindowArgs& args, std::vector<uint64_t>& key, std::string& error) override;
  bool batch_run(const model::BatchWindowArgs& args, std::string& error) override;
  bool batch_graphs() override { return config_.batch_graphs; }
  bool batch_ready() override { return config_.batch_ready; }
  void batch_pick(const model::BatchWindowArgs& args, int32_t member) override;
  const int32_t* batch_picks(const model::BatchWindowArgs& args, int32_t member, std::string& error) override;
  bool batch_end(std::optional<int32_t> status) override;
  bool pipeline_ready() override { return config_.pipeline; }
  bool stage0(const model::BatchWindowArgs& args, std::string& error) override;
  bool stage1(const model::BatchWindowArgs& args, std::string& error) override;

  FakeConfig& config() { return config_; }
  FakeCounters& counters() { return counters_; }
  const std::vector<int32_t>& tokens() const { return tokens_; }

 private:
  bool enqueue_copy(cudaStream_t stream, std::string& error);
  model::Result fail(int32_t code, const std::string& text) const { return {code, config_.name + ": " + text}; }
  // Writes the window's tokens and draws its rows; `batched` applies the batched divergence.
  void run_rows(const model::DecodeRequest& request, bool batched, std::vector<int32_t>& picks);

  FakeConfig config_;
  model::GraphCache* cache_ = nullptr;
  cudaStream_t stream_ = nullptr;
  void* device_ = nullptr;  // the window's uploaded tokens and their copy
  FakeCounters counters_;
  std::vector<int32_t> tokens_;  // the token at each position
  uint64_t salt_ = 0;            // changed by a read beside other windows when divergent
  int64_t backed_ = 0;
  std::vector<int32_t> window_picks_;
};

// A loaded model whose plan reads one byte range of its first file into host
// memory and whose finish_load makes `sessions` sessions.
class FakeModel : public model::LoadedModel {
 public:
  struct Plan {
    uint64_t offset = 0;
    uint64_t length = 0;
    int32_t sessions = 1;
    bool fail_plan = false;
    bool fail_finish = false;
  };
  FakeModel(const FakeConfig& config, const Plan& plan);
  const model::ModelFacts& info() const override { return facts_; }
  int64_t max_context() const override { return config_.capacity; }
  model::Result plan(const model::LoadRequest& request, model::LoadPlan& plan, model::SessionList& sessions) override;
  model::Result finish_load(const model::LoadRequest& request, model::SessionList& sessions) override;

  const std::vector<uint8_t>& loaded() const { return bytes_; }
  model::GraphCache& cache() { return cache_; }

 private:
  FakeConfig config_;
  Plan plan_;
  model::ModelFacts facts_;
  model::GraphCache cache_;
  std::vector<uint8_t> bytes_;
};

// An adapter of the fake family, registered under the configured name.
class FakeAdapter : public model::ModelAdapter {
 public:
  FakeAdapter(const FakeConfig& config, const FakeModel::Plan& plan, bool starts_itself = false)
      : config_(config), plan_(plan), starts_itself_(starts_itself) {}
  const char* name() const override { return config_.name.c_str(); }
  std::string check(const model::GgufFile&) const override { return check_text; }
  model::ModelFacts model_info(const model::GgufFile&) const override;
  std::unique_ptr<model::LoadedModel> make_model() const override;
  std::pair<std::string, std::string> vocab_source() const override { return {"tokenizer.ggml.tokens", "fake"}; }
  model::GpuModeLimits gpu_modes() const override { return {}; }
  const char* pretokenizer() const override { return "fake"; }
  bool parse_flag(const std::string&, model::ArgCursor&, model::CommonOptions&, int&) const override { return false; }

  std::string check_text;
  // Set by make_model: the model the driver loads (owned by the driver's caller).
  mutable FakeModel* last_model = nullptr;

 private:
  FakeConfig config_;
  FakeModel::Plan plan_;
  bool starts_itself_ = false;
};

// A set of fake sessions sharing one graph cache, as a model would hold them.
struct FakeSessions {
  explicit FakeSessions(int32_t count, const FakeConfig& config = {});
  std::vector<model::ModelSession*> pointers();
  FakeSession& operator[](size_t i) { return *sessions[i]; }

  model::GraphCache cache;
  std::vector<std::unique_ptr<FakeSession>> sessions;
};

}  // namespace trevik::test
