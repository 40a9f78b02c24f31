// The session face of the qwen4exp serve engine: one `QfnSession` per serve slot, a thin object
// that keeps the slot's own small state and forwards its operations to the run's one engine
// with its slot index; and `QfnModel`, the loaded model the serve runtime holds beside them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "model/batch_session.h"
#include "model/loaded_model.h"
#include "models/qwen4exp/generation_rules.h"

namespace trevik::models::qwen4exp::serve {

class QfnEngine;

// The drafts a slot session holds between its batch draft and their read.
inline constexpr int32_t kSessionDrafts = 32;

class QfnModel final : public model::LoadedModel {
 public:
  QfnModel(int64_t layers, int64_t width, int64_t vocab);
  const model::ModelFacts& info() const override { return facts_; }
  int64_t max_context() const override { return 0; }
  model::Result plan(const model::LoadRequest& request, model::LoadPlan& plan, model::SessionList& sessions) override;
  model::Result finish_load(const model::LoadRequest& request, model::SessionList& sessions) override;

 private:
  model::ModelFacts facts_;
};

class QfnSession final : public model::BatchSession {
 public:
  QfnSession(QfnEngine& engine, int32_t slot);

  model::Result decode_window(const model::DecodeRequest& request) override;
  model::Result prefill_chunk(const model::PrefillRequest& request) override;
  int32_t batch_rows() override;
  int32_t batch_rows_for(int32_t slots) override;
  int32_t graph_rows(int32_t rows) override;
  bool measured_tuning() override { return true; }
  std::pair<int32_t, int32_t> batch_limits() override;
  model::Result keep_rows(model::ModelSession* const* sessions, const int32_t* rows, int32_t count) override;
  void warm_up() override;
  // The engine's per-window upkeep before a round of `slots` slots.
  model::Result stats_report(int32_t slots) override;
  model::Result set_logit_bias(const float* bias) override;
  bool engine_flag() override;
  model::Result resample_row(int32_t row, const float* added, int32_t* out) override;
  int32_t window_rows() override;
  int32_t adaptive_draft(const float* values, int32_t count) override;
  // The stage engines' wait totals and the process-wide side totals.
  bool host_waits(double* out) override;
  bool drafting() override { return window_rows() > 1; }
  model::Result draft(const model::DraftRequest& request) override;
  model::Result draft_batch(model::ModelSession* const* sessions, const model::DraftRequest* const* requests,
                            int32_t count) override;
  void attach_link(model::DraftLink* link) override;
  model::Result draft_end(int32_t* ids, float* probs, int32_t capacity, int32_t* count) override;
  model::Result row_logprobs(int32_t first_row, int32_t rows, const int32_t* ids, int32_t alternatives,
                             model::TokenLogprob* out) override;
  model::Result copy_logits(int32_t row, float* destination) override;
  model::Result release_vram(bool sleep, int64_t* expert_slots) override;
  model::Result resize_vram(int64_t reserve_mib, int64_t* expert_slots) override;
  model::Result probe_command(const std::string& line) override;
  model::Result probe_env(core::ProbeEnv& env) override;
  int64_t state_bytes() override;
  model::Result checkpoint(int64_t positions, bool capture, core::RunningStateRegions& out) override;
  model::Result restore(int64_t positions, const core::StateBytes& image) override;
  int64_t cells_bytes(uint64_t positions) override;
  model::Result read_cells(std::vector<model::KvCells>& out, int64_t positions) override;
  model::Result write_cells(const std::vector<model::KvCells>& in, int64_t positions) override;
  model::Result set_history(const int32_t* ids, int64_t count) override;
  int32_t unit_count() override { return 4; }
  std::string settings_line() override;
  // The elastic KV of the slot.
  int64_t kv_backed_bytes() override;
  model::Result back_positions(int64_t positions) override;
  void release_positions(int64_t positions) override;
  std::string pool_line() override;
  int64_t try_back(int64_t positions) override;
  void regrow_tier() override;
  int64_t kv_room() override;
  // Pictures.
  model::Result encode_images(const model::ImageBatch& images) override;
  model::Result encode_video(const model::VideoInput& video) override;
  bool has_vision() override;
  void refill_tier() override;
  model::Result prefill_embeddings(const float* rows, int32_t row_count, int64_t start, model::ImageGrid grid) override;

  // The batch face: the engine runs the window itself (no captured composition graphs).
  const char* name() const override { return "qwen4exp"; }
  bool batch_graphs() override { return false; }
  int64_t context_limit() override;
  model::GraphCache* batch_state() override;
  cudaStream_t stream() override;
  bool batch_window(const model::DecodeRequest& request, std::string& error) override;
  bool batch_inputs(const model::BatchWindowArgs& args, std::vector<uint64_t>& key, std::string& error) override;
  bool batch_run(const model::BatchWindowArgs& args, std::string& error) override;
  void batch_pick(const model::BatchWindowArgs& args, int32_t member) override;
  const int32_t* batch_picks(const model::BatchWindowArgs& args, int32_t member, std::string& error) override;

  QfnEngine* engine;
  int32_t slot;
  int32_t first_row = 0, rows = 0, kept = 0;
  int64_t position = 0;
  bool drafted = false;
  CumScale cum{};
  double accept_avg = 0.6;
  std::array<int32_t, kSessionDrafts> draft_tokens{};
  std::array<float, kSessionDrafts> draft_probs{};
  int32_t draft_count = 0;
  int32_t pending_draft = -1;
  int64_t skipped = 0;
  // The kept rows of the slot's last batch window the MTP drafter has not taken yet (their
  // hidden rows wait in the engine's window rows until the next window).
  bool rows_pending = false;
  std::vector<int32_t> pending_ids;  // the id after each kept row
  bool solo = false;
  bool prompt_read = false;
};

// The window length for a list of draft probabilities under a scale (1: no draft kept): one
// more row while the product of the drafts' acceptance chances stays at or above the scale, at
// most `longest` rows. Mode 1 reads the DFlash 2 chance table, else the MTP one.
int32_t draft_window_length(const float* probs, int32_t count, int32_t longest, float scale, int32_t mode);
// The acceptance chance of a draft of probability p.
float draft_chance(float p, int32_t mode);
// Whether a window of `rows` ids carries drafts and they are the first of the `count` drafts a
// drafter gave (a window whose rows came from elsewhere, a prompt or a lookup, is not drafted).
bool window_drafted(const int32_t* window, int32_t rows, const int32_t* drafts, int32_t count);
// A window's drafts in a draft-confidence scale: `offered` drafts of probabilities `probs`,
// `accepted` of them kept, under the "cum_scale" setting and the RAM tier's bytes per expert.
void note_acceptance(CumScale& scale, const float* probs, int32_t offered, int32_t accepted);

}  // namespace trevik::models::qwen4exp::serve
