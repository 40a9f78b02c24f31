/*
 * Connects one slot's session to the engine it shares with the other sessions, mostly by passing
 * calls on with the slot number. A decode window runs either solo on the engine or as a segment of
 * a batch, and the solo flag set there steers the later calls that keep rows, draft, redraw or
 * read logits. Batch results lie in engine-wide buffers, where a session finds its part through
 * first_row and rows. Prompt reads raise a flag that warm_up later clears while giving borrowed
 * buffers back. The free functions at the top decide how many drafted tokens a window carries.
 */
#include "models/qwen4exp/serve/engine/session.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/checkpoint_transfer.h"
#include "kernels/sampler/token_logprobs.h"
#include "model/session_args.h"
#include "models/qwen4exp/draft/mtp_drafter.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "platform/log.h"
#include "platform/trace_settings.h"

namespace trevik::models::qwen4exp::serve {

float draft_chance(float p, int32_t mode) {
  static constexpr float kBands[] = {0.3f, 0.5f, 0.7f, 0.8f, 0.9f, 0.95f, 0.99f};
  static constexpr float kDflash[] = {0.12f, 0.32f, 0.5f, 0.64f, 0.75f, 0.85f, 0.93f, 0.99f};
  static constexpr float kMtp[] = {0.12f, 0.26f, 0.43f, 0.51f, 0.59f, 0.66f, 0.79f, 0.96f};
  size_t band = 0;
  while (band < 7 && !(p < kBands[band])) ++band;
  return mode == 1 ? kDflash[band] : kMtp[band];
}

// The length counts one row that needs no draft plus the drafts whose joint chance stays at or
// above scale. In mode 1 with longest 8, scale 0.7 and probabilities 0.995, 0.92 and 0.6, the
// joint chance runs 0.99, 0.84, 0.42; the third draft is dropped and the result is 3. Null
// probabilities or a count of 0 give 1.
int32_t draft_window_length(const float* probs, int32_t count, int32_t longest, float scale, int32_t mode) {
  int32_t i = 0;
  double joint = 1.0;
  while (i + 1 < longest && i < count && probs != nullptr) {
    joint *= draft_chance(probs[i], mode);
    if (joint < scale) break;
    ++i;
  }
  return i + 1;
}

// The window's first token is not a draft, so the comparison starts at its second: the window 7,
// 11, 12 matches drafts that begin 11, 12. A window of one row has nothing drafted and gives
// false.
bool window_drafted(const int32_t* window, int32_t rows, const int32_t* drafts, int32_t count) {
  if (window == nullptr || rows < 2 || rows - 1 > count || drafts == nullptr) return false;
  return std::equal(window + 1, window + rows, drafts);
}

void note_acceptance(CumScale& scale, const float* probs, int32_t offered, int32_t accepted) {
  scale.update(probs, offered, accepted, platform::exp_setting("cum_scale", 1.0), ram_expert_mb());
}

QfnModel::QfnModel(int64_t layers, int64_t width, int64_t vocab) {
  facts_.arch = "qwen4exp";
  facts_.layers = layers;
  facts_.hidden = width;
  facts_.vocab = vocab;
}

model::Result QfnModel::plan(const model::LoadRequest&, model::LoadPlan&, model::SessionList&) {
  return {2, "qwen4exp starts through its own load"};
}

model::Result QfnModel::finish_load(const model::LoadRequest&, model::SessionList&) {
  return {2, "qwen4exp starts through its own load"};
}

QfnSession::QfnSession(QfnEngine& e, int32_t s) : engine(&e), slot(s) {
  // Each slot starts from the engine's scale; adaptive_draft then reads this one for batch windows
  // and the engine's for solo windows.
  cum = e.cum;
}

model::Result QfnSession::decode_window(const model::DecodeRequest& request) {
  // Without slots the window is solo and bind_solo is not tried. The flag must be set on both
  // paths, because keep_rows, draft, resample_row and the logits reads use it to find this
  // window's results.
  if (!engine->slots_on() || engine->bind_solo(slot)) {
    solo = true;
    return engine->solo_window(slot, request);
  }
  // A slot that cannot be bound to the solo windows runs a batch window of one segment.
  solo = false;
  // With batch windows off there is no second path to fall back on, so a failed bind ends the
  // request here.
  if (engine->no_batch) return {2, "qwen4exp: the slot's solo windows could not start (no room for their graphs?)"};
  std::string error;
  // Position 0 starts a new conversation, so the slot's old state is cleared before the window
  // runs; later positions continue on the state they find.
  if (request.position == 0 && (!engine->commit_windows(error) || !engine->zero_slot(slot, error))) return {2, error};
  QfnSession* self = this;
  const model::Result r = engine->batch(&self, &request, 1);
  if (!r.ok()) return r;
  // batch_tokens holds the picks of the whole batch, and this slot's begin at first_row. The
  // caller's picks buffer needs space for rows entries.
  const int32_t* picks = engine->batch_tokens.data() + first_row;
  if (request.picks != nullptr) std::copy(picks, picks + rows, request.picks);
  if (request.last_pick != nullptr) *request.last_pick = picks[rows - 1];
  // Only the window's last row is copied out; copy_logits reaches the others.
  if (request.logits != nullptr && !engine->verify.read_logits_row(first_row + rows - 1, request.logits))
    return {2, "qwen4exp: the logits read failed"};
  return {};
}

model::Result QfnSession::prefill_chunk(const model::PrefillRequest& request) {
  std::string error;
  // The read writes the slot's own state: a solo copy bound to it hands its marks back first.
  if (!engine->unbind_solo(error)) return {2, error};
  if (request.start == 0 && !engine->zero_slot(slot, error)) return {2, error};
  // Raised before the read starts, so warm_up also takes the buffers back after a read that failed
  // or was stopped.
  prompt_read = true;
  if (engine->slot_read(slot, request, error, this)) return {};
  // A read cut short because the caller asked it to stop counts as success, and its error text is
  // dropped.
  if (request.stop_now && request.stop_now()) return {};
  return {2, error};
}

// Every session is checked before anything is kept, so a foreign or null session refuses the whole
// call. The first member's solo flag decides the path, and a solo window accepts exactly one
// count.
model::Result QfnSession::keep_rows(model::ModelSession* const* sessions, const int32_t* counts, int32_t count) {
  if (count < 1 || sessions == nullptr || counts == nullptr) return {2, "qwen4exp: no kept rows"};
  std::vector<QfnSession*> members(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    members[static_cast<size_t>(i)] = dynamic_cast<QfnSession*>(sessions[i]);
    if (members[static_cast<size_t>(i)] == nullptr || members[static_cast<size_t>(i)]->engine != engine)
      return {2, "qwen4exp: the kept rows do not match the last window's segments"};
  }
  if (!engine->slots_on() || members[0]->solo) {
    if (count != 1) return {2, "qwen4exp: the kept rows do not match the last window's segments"};
    const model::Result r = engine->keep_solo(counts[0]);
    // The count is recorded only after the engine has kept the rows, so a failure leaves the
    // earlier value.
    if (r.ok()) members[0]->kept = counts[0];
    return r;
  }
  return engine->keep_batch(members.data(), counts, count);
}

int32_t QfnSession::batch_rows() { return engine->batch_rows(); }

int32_t QfnSession::batch_rows_for(int32_t slots) {
  // The row floor of 0 selects the default of 12 when the doorbell is not zero: 4 slots with 64
  // batch rows then ask for 12 rows, and 20 slots ask for 20.
  return batch_rows_for_slots(slots, engine->batch_rows(), engine->verify.zero_doorbell(), 0, engine->slots_draft,
                              engine->spec);
}

int32_t QfnSession::graph_rows(int32_t rows) { return graph_rows_for(rows, engine->batch_graphs_all); }

std::pair<int32_t, int32_t> QfnSession::batch_limits() {
  const int32_t experts = static_cast<int32_t>(engine->refs.shape.experts);
  return {experts, experts > 0 ? static_cast<int32_t>(engine->refs.top_k) : 0};
}

void QfnSession::warm_up() {
  // Only the first call after a prompt read does the work. The flag drops before the cleanup, so a
  // failure below is logged and not tried again on the next window.
  if (!prompt_read) return;
  prompt_read = false;
  // The prompt settled: the slots its reader borrowed go back to the cache.
  std::string error;
  if (!engine->take_back(error)) platform::log_warning(kServeTag, "the prompt path's buffers: %s", error.c_str());
  // The prompt's pictures keep their spans, without rows of their own: the slot's row block of
  // the image position table is free for the next slot that reads a picture.
  if (engine->image_input()) {
    // The spans are held in a local vector because the next call sets the same slot's image rows.
    const std::vector<ImageSpan> spans = engine->images_of(slot).spans;
    if (!engine->set_image_rows(slot, spans, false, error)) platform::log_warning(kServeTag, "%s", error.c_str());
  }
}

model::Result QfnSession::encode_images(const model::ImageBatch& images) { return engine->encode_images(images); }

model::Result QfnSession::encode_video(const model::VideoInput& video) {
  // A null patch pointer is accepted only when no values are promised.
  if (video.embeddings == nullptr || (video.count > 0 && video.patch_rows == nullptr))
    return {model::Result::kFailed, "qwen4exp: a picture request without its rows"};
  // count is a number of floats, not of rows, since it advances the float range directly.
  const std::vector<float> patches(video.patch_rows, video.patch_rows + video.count);
  std::string error;
  if (!engine->encode(patches, video.width, video.height, *video.embeddings, error))
    return {model::Result::kFailed, error};
  return {};
}

bool QfnSession::has_vision() { return engine->opts.vision; }

void QfnSession::refill_tier() { engine->encoder_return(); }

model::Result QfnSession::prefill_embeddings(const float* rows, int32_t row_count, int64_t start, model::ImageGrid grid) {
  std::string error;
  if (!engine->unbind_solo(error)) return {2, error};
  prompt_read = true;
  return engine->prefill_embeddings(slot, rows, row_count, start, grid);
}

model::Result QfnSession::set_logit_bias(const float* bias) {
  // Every window solo: each slot keeps its own bias, put on the verify engine when its window
  // comes. Without slots the bias goes on at once. Batch windows draw without one.
  if (engine->no_batch && engine->slots_on()) return engine->set_slot_bias(slot, bias);
  if (!engine->slots_on()) return engine->set_bias(bias);
  // Clearing the bias succeeds, as there is none to remove; setting one is refused with status 1.
  return bias != nullptr ? model::Result{1, "this model takes no logit_bias"} : model::Result{};
}

bool QfnSession::engine_flag() { return engine->no_batch; }

// The row is relative to this slot's window. In a batch it is shifted by first_row, so row 2 of a
// slot that starts at 5 is row 7 of the engine's window; a solo window uses the row as it is.
model::Result QfnSession::resample_row(int32_t row, const float* added, int32_t* out) {
  if (added == nullptr || out == nullptr) return {2, "qwen4exp: a draw without its bias"};
  const bool batched = !solo && engine->slots_on();
  const int32_t window = batched ? rows : engine->solo_rows;
  if (row < 0 || row >= window) return {2, "qwen4exp: a draw outside the slot's window"};
  // The caller's bias must hold vocab_rows values, one for each vocabulary row of the verify
  // engine.
  std::vector<float> values(added, added + engine->verify.vocab_rows);
  std::string error;
  int32_t token = -1;
  const int32_t at = batched ? first_row + row : row;
  if (!engine->verify.resample_row(at, batched ? position : engine->solo_position, values, token, error))
    return {2, error};
  // The redrawn token replaces the earlier pick, so batch_picks hands out the new one.
  if (batched) engine->batch_tokens[static_cast<size_t>(at)] = token;
  *out = token;
  return {};
}

int32_t QfnSession::window_rows() {
  // The slot gets the engine's full window when it is the solo home or when slots may draft;
  // otherwise it is held to one row.
  return engine->solo_home(slot) || engine->slots_draft ? engine->window_rows() : 1;
}

model::Result QfnSession::draft(const model::DraftRequest& request) {
  // This must follow the mode of the slot's last window; a batch slot is drafted as a batch of
  // one.
  if (solo || !engine->slots_on()) return engine->draft(request);
  QfnSession* self = this;
  const model::DraftRequest* one = &request;
  return engine->draft_batch(&self, &one, 1);
}

model::Result QfnSession::draft_batch(model::ModelSession* const* sessions, const model::DraftRequest* const* requests,
                                      int32_t count) {
  if (count < 1 || sessions == nullptr || requests == nullptr) return {2, "qwen4exp: drafts for no slots"};
  std::vector<QfnSession*> members(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    members[static_cast<size_t>(i)] = dynamic_cast<QfnSession*>(sessions[i]);
    if (members[static_cast<size_t>(i)] == nullptr || members[static_cast<size_t>(i)]->engine != engine ||
        requests[i] == nullptr)
      return {2, "qwen4exp: drafts for a session of another engine"};
  }
  // A single solo session takes the engine's own drafting path; larger groups go to the batch
  // path.
  if (count == 1 && (members[0]->solo || !engine->slots_on())) return engine->draft(*requests[0]);
  return engine->draft_batch(members.data(), requests, count);
}

void QfnSession::attach_link(model::DraftLink* link) { engine->link = link; }

model::Result QfnSession::draft_end(int32_t* ids, float* probs, int32_t capacity, int32_t* count) {
  // The test is the same as in draft, so the drafts are collected from the path that started them.
  if (solo || !engine->slots_on()) return engine->draft_end(ids, probs, capacity, count);
  return engine->batch_draft_end(*this, ids, probs, capacity, count);
}

bool QfnSession::host_waits(double* out) { return engine->host_waits(out); }

int32_t QfnSession::adaptive_draft(const float* values, int32_t count) {
  // The upper limit depends on the active drafter: spec for one, mtp_max for the other.
  const int32_t longest = engine->dflash2_on ? engine->spec : engine->mtp_max;
  // A batch slot's windows follow its own scale; the solo windows the engine's.
  const CumScale& scale = !solo && engine->slots_on() ? cum : engine->cum;
  return draft_window_length(values, count, longest, scale.scale, scale.mode);
}

model::Result QfnSession::row_logprobs(int32_t first_row, int32_t count, const int32_t* ids, int32_t alternatives,
                                       model::TokenLogprob* out) {
  if (count <= 0) return {};
  const bool batched = !solo && engine->slots_on();
  // The range is tested in the slot's own rows, before the shift to engine rows; tested
  // afterwards, it would compare against the wrong bound.
  if (first_row < 0 || first_row + count > (batched ? rows : engine->solo_rows) || ids == nullptr || out == nullptr)
    return {2, "qwen4exp: logprobs of rows outside the slot's window"};
  // The parameter hides the member of the same name, hence this->.
  if (batched) first_row += this->first_row;
  std::vector<kernels::LogprobRecord> records(static_cast<size_t>(count));
  // Each output row has kLogprobPairs entries and the first belongs to the requested id, so one
  // fewer is left for alternatives.
  const int32_t top = std::clamp(alternatives, 0, model::kLogprobPairs - 1);
  if (!engine->verify.read_logits_rows(first_row, count, ids, top, records.data(), false))
    return {2, "logprobs: the head logits read failed"};
  for (int32_t r = 0; r < count; ++r) {
    model::TokenLogprob* row = out + static_cast<size_t>(r) * model::kLogprobPairs;
    const kernels::LogprobRecord& rec = records[static_cast<size_t>(r)];
    row[0] = {ids[r], rec.logprob};
    for (int32_t k = 0; k < model::kLogprobPairs - 1; ++k) {
      // Unused entries are filled with id -1 and 0. With two alternatives asked for, entries 0 to
      // 2 carry values and the rest are filler, so a reader can stop at the first negative id
      // after entry 0.
      row[k + 1] = k < top ? model::TokenLogprob{rec.top[k].id, rec.top[k].logprob} : model::TokenLogprob{-1, 0.0f};
      if (k < top && rec.top[k].id < 0) row[k + 1] = {-1, 0.0f};
    }
  }
  return {};
}

// In a batch the row is checked here and shifted by first_row; a solo row goes to the engine
// unshifted. A null destination is reported as a failed read.
model::Result QfnSession::copy_logits(int32_t row, float* destination) {
  bool read = false;
  if (destination != nullptr) {
    if (!solo && engine->slots_on())
      read = row >= 0 && row < rows && engine->verify.read_logits_row(first_row + row, destination);
    else
      read = engine->read_logits_row(row, destination);
  }
  if (!read) return {2, "qwen4exp: the logits read failed"};
  return {};
}

model::Result QfnSession::release_vram(bool sleep, int64_t* expert_slots) {
  int64_t slots = 0;
  std::string error;
  const bool ok = engine->sleep_cache(sleep, slots, error);
  // The count is written on failure too, so the caller must look at the result before using it.
  if (expert_slots != nullptr) *expert_slots = slots;
  return ok ? model::Result{} : model::Result{2, error};
}

model::Result QfnSession::resize_vram(int64_t reserve_mib, int64_t* expert_slots) {
  int64_t slots = 0;
  std::string error;
  const bool ok = engine->resize_vram(reserve_mib, slots, error);
  if (expert_slots != nullptr) *expert_slots = slots;
  return ok ? model::Result{} : model::Result{2, error};
}

int64_t QfnSession::kv_backed_bytes() { return engine->kv_backed_bytes(slot); }
model::Result QfnSession::back_positions(int64_t positions) { return engine->back_positions(slot, positions); }
void QfnSession::release_positions(int64_t positions) { engine->release_positions(slot, positions); }
std::string QfnSession::pool_line() { return engine->pool_line(slot); }
int64_t QfnSession::try_back(int64_t positions) { return engine->kv_shortfall(slot, positions); }
void QfnSession::regrow_tier() { engine->regrow_tier(); }

model::Result QfnSession::stats_report(int32_t slots) {
  std::string error;
  // No report text is produced: the result only tells whether the upkeep succeeded.
  if (!engine->window_upkeep(slots, error)) return {2, error};
  return {};
}
int64_t QfnSession::kv_room() { return engine->kv_ceiling(); }

model::Result QfnSession::probe_command(const std::string& line) { return engine->probe_command(line); }

model::Result QfnSession::probe_env(core::ProbeEnv& env) { return engine->probe_env(env); }

int64_t QfnSession::state_bytes() { return engine->state_bytes(slot); }

model::Result QfnSession::checkpoint(int64_t positions, bool capture, core::RunningStateRegions& out) {
  std::string error;
  // Without capture the engine still lists the state regions, but leaves the header zeroed and
  // neither commits open windows nor waits for the cards. Such regions serve for layout, not for a
  // copy of the current state.
  if (!engine->checkpoint(slot, positions, capture, out, error)) return {2, error};
  return {};
}

model::Result QfnSession::restore(int64_t positions, const core::StateBytes& image) {
  // Only the header is used here: the last two tokens and the picture spans. The region bytes are
  // not written by this call. The minimum keeps the copy inside a short image, which restore_state
  // then refuses by its header size.
  std::vector<uint8_t> header(image.data(), image.data() + std::min<size_t>(image.size(), kStateHeaderBytes));
  std::string error;
  if (!engine->restore_state(slot, positions, header, error)) return {2, error};
  return {};
}

int64_t QfnSession::cells_bytes(uint64_t positions) {
  // The engine answers 0 for a missing slot or an uncarved layer as well, so 0 does not prove that
  // there is nothing to store.
  return engine->cells_bytes(slot, static_cast<int64_t>(positions));
}

model::Result QfnSession::read_cells(std::vector<model::KvCells>& out, int64_t positions) {
  std::string error;
  // A failure partway can leave out holding the layers saved so far, so its content counts only on
  // success.
  if (!engine->read_cells(slot, out, positions, error)) return {2, error};
  return {};
}

model::Result QfnSession::write_cells(const std::vector<model::KvCells>& in, int64_t positions) {
  std::string error;
  // in must hold one entry per held pool, stage by stage, in the order read_cells gives them;
  // another number of entries is refused before any layer is written.
  if (!engine->write_cells(slot, in, positions, error)) return {2, error};
  return {};
}

model::Result QfnSession::set_history(const int32_t* ids, int64_t count) {
  // Only the last two ids are kept, with -1 for a missing one: 5, 6, 7 leaves 6 and 7, and a
  // single 5 leaves -1 and 5. An unknown slot is ignored and the call still succeeds.
  engine->set_history(slot, ids, count);
  return {};
}

std::string QfnSession::settings_line() { return engine->settings_line(); }

int64_t QfnSession::context_limit() { return engine->opts.max_context; }

// The cache belongs to the engine and is shared by its sessions; the caller must not free it.
model::GraphCache* QfnSession::batch_state() { return &engine->batch_graphs; }

cudaStream_t QfnSession::stream() { return engine->verify.stream; }

bool QfnSession::batch_window(const model::DecodeRequest& request, std::string& error) {
  // Open windows are committed first, then a conversation at position 0 gets a cleared slot, the
  // same order decode_window uses for its own batch of one.
  if (!engine->commit_windows(error)) return false;
  return request.position > 0 || engine->zero_slot(slot, error);
}

// Nothing is added to the inputs; batch_run passes the windows to the engine directly.
bool QfnSession::batch_inputs(const model::BatchWindowArgs&, std::vector<uint64_t>&, std::string&) { return true; }

bool QfnSession::batch_run(const model::BatchWindowArgs& args, std::string& error) {
  if (args.count > 256) {
    error = "a batch of more slots than the verifier's window";
    return false;
  }
  std::vector<QfnSession*> members(static_cast<size_t>(args.count));
  for (int32_t i = 0; i < args.count; ++i) {
    members[static_cast<size_t>(i)] = dynamic_cast<QfnSession*>(args.sessions[i]);
    if (members[static_cast<size_t>(i)] == nullptr) {
      error = "qwen4exp: a batch of sessions of another model";
      return false;
    }
  }
  const model::Result r = engine->batch(members.data(), args.windows, args.count);
  // The message is copied whatever the outcome, so callers must go by the returned flag and not by
  // the text.
  error = r.message;
  return r.ok();
}

void QfnSession::batch_pick(const model::BatchWindowArgs& args, int32_t member) {
  float* logits = args.windows[member].logits;
  auto* s = dynamic_cast<QfnSession*>(args.sessions[member]);
  // The slot's last row is read: with first_row 8 and rows 4 that is row 11. Members that asked
  // for no logits are skipped.
  if (logits != nullptr && s != nullptr) engine->verify.read_logits_row(s->first_row + s->rows - 1, logits);
}

const int32_t* QfnSession::batch_picks(const model::BatchWindowArgs& args, int32_t member, std::string& error) {
  auto* s = dynamic_cast<QfnSession*>(args.sessions[member]);
  const int32_t k = args.picked_rows != nullptr ? args.picked_rows[member] : 0;
  if (s == nullptr || k < 0 || k > s->rows) {
    error = "qwen4exp: the picks of a slot outside the window";
    return nullptr;
  }
  // The pointer leads to the slot's last k picks: first_row 8, rows 4 and k 3 give index 9. With k
  // 0 it stands just past the slot's picks and nothing may be read through it. It points into the
  // engine's buffer, so the picks must be used before that buffer changes.
  return engine->batch_tokens.data() + s->first_row + s->rows - k;
}

}  // namespace trevik::models::qwen4exp::serve
