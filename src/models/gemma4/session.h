// The gemma4 session: one conversation's attention caches on the card and the buffers of its
// windows, over the scratch that every session of one model shares. Its windows run the whole
// network on the session's stream (plain the first time a shape is seen, captured as a graph the
// second time, replayed after), its picks are drawn on the card, and prompts are read in pieces
// that never cross a 2048-position boundary: pieces of more than 16 rows (and picture rows)
// through the model's prompt path, shorter ones as windows. The sessions of a server back
// their caches, logits and drafter rows from the model's KV pool as positions are used, run
// batch windows of several sessions on the first one's stream, and read prompt pieces beside
// other slots' windows on a nested 16-row scratch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "model/batch_session.h"

namespace trevik::models::gemma4 {

class Gemma4Model;

// Positions a sliding ring holds beyond its window, the longest prompt piece, the distance at
// which prompt pieces are cut and the farthest a checkpoint may lie behind the session: 2048.
// Tests lower it (never below 17, never above 2048, the prompt buffers' rows) before a model
// loads, so that short prompts cross its boundaries and wrap the rings; it stays as it is while
// the model lives.
inline int64_t ring_slack = 2048;
// The rows of one decode sub-window and of the attention's split scratch.
inline constexpr int32_t kSubWindow = 16;

inline constexpr const char* kStateUnknown =
    "gemma4: a failed read left the conversation's state unknown: start it over or restore a checkpoint";

// The smallest power of two of at least 1024 above the largest position.
int64_t span_bucket(int64_t largest_position);
// The graph key of a window shape.
inline uint64_t window_key(int32_t rows, int32_t picks, int64_t bucket) {
  return static_cast<uint64_t>(rows) + 256ull * static_cast<uint64_t>(picks) + 65536ull * static_cast<uint64_t>(bucket);
}
// The rows of the next prompt piece at position t with `left` rows to read.
inline int64_t piece_rows(int64_t t, int64_t left) {
  const int64_t to_boundary = ring_slack - t % ring_slack;
  return left < to_boundary ? left : to_boundary;
}

// The ring slots of the `window` positions before position p in a ring of `capacity` slots:
// the first span's slot and length, then the second span's length from slot 0 (maybe 0).
struct RingSpans {
  int64_t first_slot = 0, first = 0, second = 0;
};
RingSpans ring_spans(int64_t p, int64_t window, int64_t capacity);

class Session : public model::BatchSession {
 public:
  // A session of the model; null with the reason in `error` when it cannot be made.
  static std::unique_ptr<Session> create(Gemma4Model& model, std::string& error);
  ~Session() override;

  model::Result decode_window(const model::DecodeRequest& request) override;
  model::Result prefill_chunk(const model::PrefillRequest& request) override;
  model::Result copy_logits(int32_t row, float* destination) override;
  model::Result row_logprobs(int32_t first_row, int32_t rows, const int32_t* ids, int32_t alternatives,
                             model::TokenLogprob* out) override;
  model::Result resample_row(int32_t row, const float* added, int32_t* out) override;
  model::Result set_logit_bias(const float* bias) override;
  model::Result set_history(const int32_t* ids, int64_t count) override;
  int32_t chunk_align() override;
  int32_t min_chunk_rows(int64_t tokens, int64_t position) override;
  int32_t batch_rows() override;
  int32_t window_rows() override;
  bool drafting() override;
  model::Result draft(const model::DraftRequest& request) override;
  model::Result draft_end(int32_t* ids, float* probs, int32_t capacity, int32_t* count) override;
  int32_t window_rows_for(int32_t slots) override {
    (void)slots;
    return kSubWindow;
  }
  model::Result release_vram(bool sleep, int64_t* expert_slots) override;
  std::array<uint64_t, 4> tier_stats() override;
  std::vector<model::CardUsage> tier_lists() override;
  std::string settings_line() override;
  int64_t max_context() override;
  int64_t cells_bytes(uint64_t positions) override;
  model::Result read_cells(std::vector<model::KvCells>& out, int64_t positions) override;
  model::Result write_cells(const std::vector<model::KvCells>& in, int64_t positions) override;
  int64_t state_bytes() override;
  model::Result checkpoint(int64_t positions, bool capture, core::RunningStateRegions& out) override;
  model::Result restore(int64_t positions, const core::StateBytes& image) override;
  int64_t kv_backed_bytes() override;
  model::Result back_positions(int64_t positions) override;
  bool has_vision() override;
  model::Result encode_images(const model::ImageBatch& images) override;
  void refill_tier() override;
  model::Result prefill_embeddings(const float* rows, int32_t row_count, int64_t position,
                                   model::ImageGrid grid) override;

  // Batch windows of several sessions of the model, run on the first one.
  const char* name() const override { return "gemma4"; }
  int64_t context_limit() override;
  model::GraphCache* batch_state() override;
  cudaStream_t stream() override;
  bool batch_window(const model::DecodeRequest& request, std::string& error) override;
  bool batch_inputs(const model::BatchWindowArgs& args, std::vector<uint64_t>& key, std::string& error) override;
  bool batch_run(const model::BatchWindowArgs& args, std::string& error) override;
  void batch_pick(const model::BatchWindowArgs& args, int32_t member) override;
  const int32_t* batch_picks(const model::BatchWindowArgs& args, int32_t member, std::string& error) override;
  void release_positions(int64_t positions) override;
  std::string pool_line() override;

  // What the tests look at.
  int64_t position() const;
  int32_t graphs_kept() const;
  int32_t shapes_seen() const;
  int32_t draft_graphs_kept() const;
  const void* shared_scratch() const;

  struct State;

 private:
  explicit Session(Gemma4Model& model);
  bool setup(std::string& error);
  std::unique_ptr<State> s_;
};

}  // namespace trevik::models::gemma4
