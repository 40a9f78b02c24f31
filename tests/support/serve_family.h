// The serve test family ("servefam"): a small model whose sessions the serve
// runtime drives end to end. Its logits are a function of (the running state's
// hash, the last token, the position), so two sessions that read the same ids
// agree bit for bit; its sessions share one KV pool of a fixed number of
// positions; a sampled draw is seeded by (seed, draw counter), the counter
// being the row's position, so any window shape gives one stream (or, with
// "--fam-draw-counter", the window's sampler counter plus the row, as the card
// families draw). Failures
// and delays are injected through its configuration (flags "--fam-...").
// Its pack carries byte-level tokenizer tables.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernels/sampler_params.h"
#include "model/loaded_model.h"
#include "model/model_adapter.h"
#include "model/session_args.h"

namespace trevik::test {

inline constexpr int64_t kServeVocab = 260;
inline constexpr int32_t kServeTokenAb = 256;  // the one merge, "a" "b"
inline constexpr int32_t kServeImStart = 257;  // "<|im_start|>"
inline constexpr int32_t kServeImEnd = 258;    // "<|im_end|>"
inline constexpr int32_t kServeEnd = 259;      // "<|endoftext|>"

struct ServeFamilyConfig {
  int32_t default_slots = 4;  // 0: a single-slot model
  int64_t pool_positions = 4096;
  bool slot_bias = false;   // keeps a logit bias per batch slot
  bool continuous = false;  // reports its KV pool (pool_line)
  bool read_beside = false;
  std::string settings = "fam=1";
  std::string settle_error;         // not empty: settle fails with it
  bool gpu_busy_at_settle = false;  // settle raises the GPU-busy flag
  int32_t delay_ms = 0;             // engine_flag takes this long once the session settled
  // Not empty: once the session settled, engine_flag says so on stderr ("servefam: engine flag
  // held") and holds until this file exists, so a test knows the main loop is inside the call.
  std::string delay_gate;
  int64_t fail_decode_at = -1;      // a window at this position fails
  int32_t window_rows = 1;          // rows of a decode window (above 1: it drafts)
  int32_t window_rows_for = 0;      // rows of a window for the slots (0: window_rows)
  int32_t miss_every = 0;           // every n-th draft is wrong (0: none)
  int32_t piece_rows = 0;           // a chunk is read in pieces of this many rows (0: one piece)
  int32_t piece_delay_ms = 0;       // each piece takes this long
  // Not empty: while this file does not exist a piece holds after its delay, once saying so on
  // stderr ("servefam: piece held at ROWS"), so a test knows a read is inside its piece.
  std::string piece_gate;
  int32_t chunk_align = 0;
  int32_t embed_rows = 1;
  int32_t boundary = 0;         // tokens_to_boundary: the next multiple of this (0: none)
  bool logits = true;           // keeps logits (row_logprobs, copy_logits, resample_row)
  bool takes_bias = true;       // takes a logit bias
  int32_t window_delay_ms = 0;  // each decode window takes this long
  bool drafter = true;          // with window_rows above 1, the session drafts
  int32_t draft_most = 0;       // the drafter proposes at most this many ids (0: as many as asked)
  bool draft_tail = false;      // draft_end drafts on to the rows it is given when the continue test agrees
  bool markov = false;          // logits depend on the last token alone (replies repeat)
  bool draw_counter = false;    // a sampled row draws at its window's counter + its row, not at its position
  // Batch windows.
  int32_t batch_rows = 0;       // rows a grouped batch window holds (0: the sessions do not batch)
  int32_t graph_rows = 0;       // captured graph sizes are multiples of this (0: every size)
  bool pipeline = false;        // windows split into two stages
  bool fail_stage1 = false;     // the second stage fails
  bool even_rows = false;
  bool measured = false;        // measured_tuning
  int32_t units = 0;            // batch_limits (A, k)
  int32_t units_per_row = 0;
  bool keeps_state = false;     // checkpoint, restore and cells (preemption)
  bool fail_resume = false;     // writing cells back fails
  bool kv_room = false;         // reports the pool's free positions as its elastic ceiling
  int64_t chunk_no_room_at = -1;  // a prompt chunk over this position finds no KV room
  // While the file gate_path exists, the session of slot gate_slot backs no
  // more positions (a wait that ends when the test says so).
  int32_t gate_slot = -1;
  std::string gate_path;
};

// The KV pool the sessions of one model share.
struct ServePool {
  std::mutex mutex;
  int64_t capacity = 0;
  int64_t used = 0;
  // The expert-tier counters the sessions of one model share.
  std::array<std::atomic<uint64_t>, 4> tier{};
};

// The logits of one row: a function of the state hash, the token and the position.
void serve_logits(uint64_t state, int32_t token, int64_t position, float* out);
// The running state after `token` at `position`.
uint64_t serve_state_next(uint64_t state, int32_t token, int64_t position);
// The pick of a row: greedy argmax, or a draw seeded by (seed, counter).
int32_t serve_pick(const float* logits, const kernels::SamplerParams* sampler, uint64_t counter);

class ServeSession : public model::ModelSession {
 public:
  ServeSession(const ServeFamilyConfig& config, std::shared_ptr<ServePool> pool);
  ~ServeSession() override;

  model::Result decode_window(const model::DecodeRequest& request) override;
  model::Result prefill_chunk(const model::PrefillRequest& request) override;
  model::Result back_positions(int64_t positions) override;
  void release_positions(int64_t positions) override;
  int64_t backed_positions() override;
  // With kv_room: gives the backing above `positions` back to the pool.
  int64_t elastic_trim(int64_t positions) override;
  std::string pool_line() override;
  bool engine_flag() override;
  bool read_beside_ok() override { return config_.read_beside; }
  int32_t window_rows() override { return config_.window_rows; }
  int32_t window_rows_for(int32_t slots) override {
    (void)slots;
    return config_.window_rows_for > 0 ? config_.window_rows_for : config_.window_rows;
  }
  bool drafting() override { return config_.window_rows > 1; }
  // The logits of a row as this session computes them.
  void row_logits(uint64_t state, int32_t token, int64_t position, float* out) const;
  int32_t chunk_align() override { return config_.chunk_align; }
  int32_t embed_rows() override { return config_.embed_rows; }
  int32_t tokens_to_boundary(int64_t position) override;
  model::Result draft(const model::DraftRequest& request) override;
  void attach_link(model::DraftLink* link) override { link_ = link; }
  model::Result draft_end(int32_t* ids, float* probs, int32_t capacity, int32_t* count) override;
  model::Result draft_end(int32_t* ids, float* probs, int32_t capacity, int32_t* count,
                          const model::DraftNext& next) override;
  model::Result set_logit_bias(const float* bias) override;
  model::Result row_logprobs(int32_t first_row, int32_t rows, const int32_t* ids, int32_t alternatives,
                             model::TokenLogprob* out) override;
  model::Result copy_logits(int32_t row, float* destination) override;
  model::Result resample_row(int32_t row, const float* added, int32_t* out) override;
  std::array<uint64_t, 4> tier_stats() override {
    return {pool_->tier[0].load(), pool_->tier[1].load(), pool_->tier[2].load(), pool_->tier[3].load()};
  }
  void after_read() override { ++after_reads; }
  std::string settings_line() override { return config_.settings; }
  model::Result settle() override;
  // Batch windows.
  int64_t kv_room() override;
  int32_t batch_rows() override { return config_.batch_rows; }
  int32_t graph_rows(int32_t rows) override;
  bool even_rows() override { return config_.even_rows; }
  bool measured_tuning() override { return config_.measured; }
  std::pair<int32_t, int32_t> batch_limits() override { return {config_.units, config_.units_per_row}; }
  bool can_pipeline() override { return config_.pipeline; }
  model::Result pipeline_batch(model::ModelSession* const* sessions, const model::DecodeRequest* windows,
                               int32_t count) override;
  model::Result pipeline_stage1(model::ModelSession* const* sessions, const model::DecodeRequest* windows,
                                int32_t count) override;
  // The running state: leading bytes with the state hash at the last position
  // (no device regions); the cells: every position's hash.
  int64_t state_bytes() override { return config_.keeps_state ? 16 : 0; }
  model::Result checkpoint(int64_t positions, bool capture, core::RunningStateRegions& out) override;
  model::Result restore(int64_t positions, const core::StateBytes& image) override;
  model::Result read_cells(std::vector<model::KvCells>& out, int64_t positions) override;
  model::Result write_cells(const std::vector<model::KvCells>& in, int64_t positions) override;
  // Windows run by each stage.
  std::atomic<int64_t> first_stages{0};
  std::atomic<int64_t> second_stages{0};

  // The state hash after each position read so far.
  std::vector<uint64_t> states;
  int64_t backed = 0;
  int64_t after_reads = 0;
  int32_t index = 0;  // the session's place in the model's list (slot i runs on session i)

 private:
  bool advance(const int32_t* ids, int32_t count, int64_t start);
  // The logits of a row with the bias added.
  void biased(uint64_t state, int32_t token, int64_t position, float* out) const;

  model::DraftLink* link_ = nullptr;
  std::vector<float> bias_;
  std::vector<float> window_logits_;  // raw logits of every row of the last window
  int64_t window_position_ = 0;
  int32_t window_count_ = 0;
  bool has_sampler_ = false;
  kernels::SamplerParams sampler_;  // the last window's
  std::vector<int32_t> drafts_;
  std::vector<float> draft_probs_;
  int32_t block_drafts_ = 0;  // drafts of the block; the rest of drafts_ are its tail
  uint64_t drafts_made_ = 0;

  ServeFamilyConfig config_;
  std::shared_ptr<ServePool> pool_;
  bool settled_ = false;
};

class ServeModel : public model::LoadedModel {
 public:
  explicit ServeModel(const ServeFamilyConfig& config);
  const model::ModelFacts& info() const override { return facts_; }
  model::Result plan(const model::LoadRequest& request, model::LoadPlan& plan,
                     model::SessionList& sessions) override;
  model::Result finish_load(const model::LoadRequest& request, model::SessionList& sessions) override;

 private:
  ServeFamilyConfig config_;
  model::ModelFacts facts_;
  std::shared_ptr<ServePool> pool_;
};

class ServeFamily : public model::ModelAdapter {
 public:
  static ServeFamilyConfig& config();
  const char* name() const override { return "servefam"; }
  std::string check(const model::GgufFile&) const override { return {}; }
  model::ModelFacts model_info(const model::GgufFile&) const override;
  std::unique_ptr<model::LoadedModel> make_model() const override;
  std::pair<std::string, std::string> vocab_source() const override { return {}; }
  model::GpuModeLimits gpu_modes() const override { return {}; }
  const char* pretokenizer() const override { return "whole"; }
  std::vector<std::string> pretokenizers() const override { return {"qwen35", "whole"}; }
  int32_t default_slots(const model::CommonOptions& options) const override;
  bool parse_flag(const std::string& flag, model::ArgCursor& cursor, model::CommonOptions& options,
                  int& exit_code) const override;
};

// The tokenizer tables: 256 byte tokens, "ab", "<|im_start|>", "<|im_end|>", "<|endoftext|>".
std::string serve_vocab_json();
std::string serve_token_types();

}  // namespace trevik::test
