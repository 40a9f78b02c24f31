// The drafters behind the decode loop's interface, and the loop's step of one drafted window.
#include "models/qwen4exp/draft/window_drafter.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>

#include "models/qwen4exp/draft/mtp_capture.h"
#include "platform/gpu/device_scope.h"

namespace trevik::models::qwen4exp {

namespace {

std::atomic<std::vector<MtpCapture>*> g_mtp_capture{nullptr};

// The first `rows` residual rows of a window at `position` (`kept` of them committed) appended to
// the capture store, once the card has got there.
void capture_mtp_rows(const float* rows_in, int64_t position, int32_t rows, int32_t kept, uint64_t row_floats) {
  std::vector<MtpCapture>* store = g_mtp_capture.load(std::memory_order_acquire);
  if (store == nullptr || rows_in == nullptr || rows < 1) return;
  MtpCapture c;
  c.position = position;
  c.rows = rows;
  c.kept = kept;
  c.hidden.resize(static_cast<size_t>(rows) * row_floats);
  if (cudaDeviceSynchronize() != cudaSuccess ||
      cudaMemcpy(c.hidden.data(), rows_in, c.hidden.size() * 4, cudaMemcpyDeviceToHost) != cudaSuccess) {
    cudaGetLastError();
    c.hidden.clear();
  }
  store->push_back(std::move(c));
}

// The draft layer's rows and head logits of the `rows` rows its round ran, the `drafted` drafts
// made and each further step's rows, into the last capture (the window's rows), once the card has
// got there.
void capture_mtp_draft(const MtpDrafter& d, int32_t rows, int32_t drafted, const int32_t* drafts) {
  std::vector<MtpCapture>* store = g_mtp_capture.load(std::memory_order_acquire);
  if (store == nullptr || store->empty() || rows < 1) return;
  MtpCapture& c = store->back();
  c.drafted = drafted;
  const bool whole = !(d.head_n > 0 && d.head_ids_d != nullptr) && d.logits != nullptr && d.n_vocab > 0;
  c.final_rows.resize(static_cast<size_t>(rows * d.g.hidden));
  if (whole) {
    c.vocab = d.n_vocab;
    c.logits.resize(static_cast<size_t>(rows * d.n_vocab));
  }
  // The round's rows as its graph copied them aside, where the drafter keeps a copy (the steps
  // write the first row again), else the layer's buffers.
  const float* final_from = d.capture_steps != nullptr ? d.capture_steps + d.capture_round_at() : d.final_d;
  const float* logits_from =
      d.capture_steps != nullptr ? d.capture_steps + d.capture_round_at() + 8 * d.g.hidden : d.logits;
  if (d.capture_steps != nullptr && !d.capture_logits[0]) {
    c.vocab = 0;
    c.logits.clear();
  }
  if (d.capture_steps != nullptr) {
    c.attn_rows.resize(c.final_rows.size());
    c.moe_rows.resize(c.final_rows.size());
  }
  const float* blocks_from =
      d.capture_steps != nullptr ? d.capture_steps + d.capture_round_at() + 8 * (d.g.hidden + d.n_vocab) : nullptr;
  if (cudaDeviceSynchronize() != cudaSuccess ||
      cudaMemcpy(c.final_rows.data(), final_from, c.final_rows.size() * 4, cudaMemcpyDeviceToHost) !=
          cudaSuccess ||
      (!c.attn_rows.empty() &&
       (cudaMemcpy(c.attn_rows.data(), blocks_from, c.attn_rows.size() * 4, cudaMemcpyDeviceToHost) != cudaSuccess ||
        cudaMemcpy(c.moe_rows.data(), blocks_from + 8 * d.g.hidden, c.moe_rows.size() * 4,
                   cudaMemcpyDeviceToHost) != cudaSuccess)) ||
      (!c.logits.empty() &&
       cudaMemcpy(c.logits.data(), logits_from, c.logits.size() * 4, cudaMemcpyDeviceToHost) != cudaSuccess)) {
    cudaGetLastError();
    c.final_rows.clear();
    c.logits.clear();
    c.attn_rows.clear();
    c.moe_rows.clear();
  }
  c.drafts.assign(drafts, drafts + std::max(drafted, 0));
  if (d.capture_steps == nullptr || drafted < 2) return;
  const uint64_t slot = d.capture_slot_floats(), rowf = d.row_floats(), E = static_cast<uint64_t>(d.g.hidden);
  std::vector<float> slots(static_cast<size_t>(drafted) * slot);
  if (cudaMemcpy(slots.data(), d.capture_steps, slots.size() * 4, cudaMemcpyDeviceToHost) != cudaSuccess) {
    cudaGetLastError();
    return;
  }
  bool logits = whole;
  for (int32_t k = 1; k < drafted; ++k) logits = logits && d.capture_logits[static_cast<size_t>(k)];
  for (int32_t k = 1; k < drafted; ++k) {
    const float* s = slots.data() + static_cast<uint64_t>(k) * slot;
    c.step_rows.insert(c.step_rows.end(), s, s + rowf);
    c.step_final.insert(c.step_final.end(), s + rowf, s + rowf + E);
    if (logits) c.step_logits.insert(c.step_logits.end(), s + rowf + E, s + rowf + E + d.n_vocab);
    c.step_attn.insert(c.step_attn.end(), s + rowf + E + d.n_vocab, s + rowf + 2 * E + d.n_vocab);
    c.step_moe.insert(c.step_moe.end(), s + rowf + 2 * E + d.n_vocab, s + slot);
  }
}

// Every bound graph of the chain's stages is recorded again before its next launch (a tap or
// row binding changed what they must record).
void mark_windows_stale(VerifyEngine& first) {
  for (VerifyEngine* e = &first; e != nullptr; e = e->next_stage) {
    for (size_t t = 0; t < e->zero_bank.size(); ++t) {
      if (e->zero_bank[t] != nullptr) e->zero_stale[t] = true;
      if (e->door_bank[t] != nullptr) e->door_stale[t] = true;
    }
    // The window graphs other sessions keep (both banks; the commit graph records no taps).
    for (auto& [session, set] : e->graph_sets)
      for (size_t i = 0; i + 1 < set.graphs.size(); ++i)
        if (set.graphs[i] != nullptr) set.stale[i] = true;
  }
}

}  // namespace

void mtp_capture(std::vector<MtpCapture>* store) { g_mtp_capture.store(store, std::memory_order_release); }
bool mtp_capturing() { return g_mtp_capture.load(std::memory_order_acquire) != nullptr; }

bool WindowDrafter::check(const WindowResult& w, std::string& error) const {
  if (w.ids == nullptr || w.next == nullptr || w.rows < 1 || w.kept < 1 || w.kept > w.rows) {
    error = "qwen4exp: a window result without its rows (" + std::to_string(w.kept) + " kept of " +
            std::to_string(w.rows) + ")";
    return false;
  }
  if (kept_end_ >= 0 && w.position != kept_end_) {
    error = "qwen4exp: drafts after a window the session did not keep";
    return false;
  }
  return true;
}

bool WindowDrafter::after_window(const WindowResult& w, int32_t most, int32_t* drafts, int32_t& count,
                                 std::string& error) {
  count = 0;
  probs_.clear();
  if (!check(w, error)) return false;
  const bool ok = most < 1 || drafts == nullptr ? take_rows(w, error) : propose(w, most, drafts, count, error);
  if (!ok) {
    count = 0;
    kept_end_ = -1;  // the drafter's rows no longer follow the session
    return false;
  }
  kept_end_ = w.position + w.kept;
  return true;
}

bool WindowDrafter::keep(const WindowResult& w, std::string& error) {
  int32_t count = 0;
  return after_window(w, 0, nullptr, count, error);
}

// ---- MTP ----

bool MtpWindowDrafter::attach(VerifyEngine& engine, std::string& error) {
  VerifyEngine& last = engine.last_stage();
  if (d_.model == nullptr || d_.head == nullptr) {
    error = "mtp: the draft head is not loaded";
    return false;
  }
  if (last.pieces.hc_rows == nullptr) {
    error = "mtp: the engine's last stage has no window rows";
    return false;
  }
  if (last.geometry.hidden != d_.g.hidden || last.geometry.hc_count != d_.g.hc_count) {
    error = "mtp: the engine's window rows are not the draft layer's width";
    return false;
  }
  const auto* rows = static_cast<const float*>(last.pieces.hc_rows);
  const float* bound = d_.relay_src != nullptr ? d_.relay_src : d_.rows_src;
  if (bound != rows) {
    // A second head load keeps the head and binds the rows (through the relay on another card);
    // the round graphs read the rows they were recorded with.
    if (!d_.load_head(*d_.model, *d_.head, rows, error)) return false;
    d_.drop_window_graphs();
  }
  rows_ = rows;
  return true;
}

bool MtpWindowDrafter::take_rows(const WindowResult& w, std::string& error) {
  if (rows_ == nullptr) {
    error = "mtp: the drafter is not attached to the engine";
    return false;
  }
  capture_mtp_rows(rows_, w.position, w.rows, w.kept, d_.row_floats());
  return d_.prefill_checked(rows_, w.next, w.kept, w.position, error);
}

bool MtpWindowDrafter::propose(const WindowResult& w, int32_t most, int32_t* drafts, int32_t& count,
                               std::string& error) {
  if (rows_ == nullptr) {
    error = "mtp: the drafter is not attached to the engine";
    return false;
  }
  // The round runs every row of the window through the draft layer (the rows past the kept ones
  // are written again by the next window's round) and drafts from the last kept row.
  std::array<int32_t, 16> out{};
  std::array<float, 16> probs{};
  int32_t n = 0;
  if (d_.live_store != d_.solo_kv() && !d_.swap_kv(d_.solo_kv(), error)) return false;
  // No more steps than the next window can carry.
  capture_mtp_rows(rows_, w.position, w.rows, w.kept, d_.row_floats());
  const int32_t steps = d_.max_drafts;
  d_.max_drafts = std::min(steps, most);
  const bool drafted = d_.relay_rows(w.rows, w.next, w.position, w.kept - 1, out.data(), error, probs.data(), &n);
  d_.max_drafts = steps;
  if (!drafted) return false;
  capture_mtp_draft(d_, w.rows, n, out.data());
  count = std::min(n, most);
  std::copy(out.begin(), out.begin() + count, drafts);
  probs_.assign(probs.begin(), probs.begin() + count);
  return true;
}

// ---- DFlash 2 ----

Dflash2WindowDrafter::~Dflash2WindowDrafter() {
  if (body_event_ == nullptr) return;
  // The engine outlives its drafter (it may be shut down already: no stream is waited for).
  if (engine_ != nullptr && engine_->body_event == body_event_) engine_->body_event = nullptr;
  cudaEventDestroy(body_event_);
}

bool Dflash2WindowDrafter::attach(VerifyEngine& engine, std::string& error) {
  if (!d_.holds_session(session_) && !d_.ensure_rings(session_, error)) return false;
  const StateGeometry& g = engine.last_stage().geometry;
  if (g.hidden != d_.n_embd) {
    error = "dflash2: the drafter's width is not the target's";
    return false;
  }
  if (d_.target_layers().empty()) {
    error = "dflash2: the drafter names no target layers";
    return false;
  }
  for (int32_t t : d_.target_layers()) {
    // A layer's hidden state is tapped where the next layer reads it.
    if (t < 0 || t + 1 >= g.layers) {
      error = "dflash2: target layer " + std::to_string(t) + " has no layer after it whose input the window taps";
      return false;
    }
  }
  for (VerifyEngine* e = &engine; e != nullptr; e = e->next_stage) {
    e->tap_buffer = d_.lane_hidden(0);
    e->tap_stride = d_.hidden_width();
    e->tap_layers = d_.target_layers();
  }
  if (early_) {
    // The body event is recorded by a single stage without a device-planned tail only.
    if (engine.next_stage != nullptr || engine.tail != nullptr) {
      error = "dflash2: early commits need the window on one stage without a device-planned tail";
      return false;
    }
    if (engine.body_event == nullptr) {
      core::DeviceScope scope(engine.device);
      if (cudaEventCreateWithFlags(&body_event_, cudaEventDisableTiming) != cudaSuccess) {
        cudaGetLastError();
        body_event_ = nullptr;
        error = "dflash2: the window's body event could not be made";
        return false;
      }
      engine.body_event = body_event_;
    }
  }
  mark_windows_stale(engine);
  engine_ = &engine;
  stream_ = engine.stream;
  return true;
}

void Dflash2WindowDrafter::during_window(int32_t rows, int64_t position) {
  if (!early_ || engine_ == nullptr || engine_->body_event == nullptr) return;
  std::string error;
  if (!d_.join_early_commit(engine_->body_event, session_, rows, position, stream_, error)) {
    early_error_ = error.empty() ? "dflash2: the early commit failed" : error;
    return;
  }
  early_position_ = position;
  early_rows_ = rows;
  ++early_commits_;
}

bool Dflash2WindowDrafter::take_rows(const WindowResult& w, std::string& error) {
  if (stream_ == nullptr) {
    error = "dflash2: the drafter is not attached to the engine";
    return false;
  }
  if (!early_error_.empty()) {
    error = early_error_;
    early_error_.clear();
    early_position_ = -1;
    return false;
  }
  // The early commit took every row of this window: the rows past the kept ones lie where the
  // next draft and commits write before anything reads them.
  const bool early_taken = early_position_ == w.position && early_rows_ >= w.kept;
  early_position_ = -1;
  if (early_taken) return true;
  return d_.commit(0, session_, 0, w.kept, w.position, stream_, error);
}

bool Dflash2WindowDrafter::propose(const WindowResult& w, int32_t most, int32_t* drafts, int32_t& count,
                                   std::string& error) {
  if (!take_rows(w, error)) return false;
  const int32_t anchor = w.next[w.kept - 1];
  if (!d_.draft(session_, anchor, w.position + w.kept, stream_, error)) return false;
  std::array<float, 16> probs{};
  count = static_cast<int32_t>(d_.read_draft_solo(stream_, drafts, probs.data(), std::min<int64_t>(most, 16)));
  probs_.assign(probs.begin(), probs.begin() + std::max(count, 0));
  return true;
}

// ---- The loop's step ----

bool drafted_window(VerifyEngine& engine, WindowDrafter* drafter, DraftedDecode& d, std::vector<int32_t>& produced,
                    std::string& error, VerifyEngine::LayerCallback callback, void* context) {
  VerifyEngine& last = engine.last_stage();
  const int64_t vocab = last.vocab_rows > 0 ? last.vocab_rows : last.geometry.vocab;
  if (d.next < 0 || (vocab > 0 && d.next >= vocab)) {
    error = "qwen4exp: the window's token " + std::to_string(d.next) + " is outside the vocabulary";
    return false;
  }
  // Windows of 1 .. 8 rows, no more than the engine's capacity; a drafted id outside the
  // vocabulary ends the drafts there.
  const int32_t cap = std::min({engine.capacity, 8, 1 + std::max(d.most, 0)});
  std::vector<int32_t> ids{d.next};
  for (int32_t id : d.drafts) {
    if (static_cast<int32_t>(ids.size()) >= cap || id < 0 || (vocab > 0 && id >= vocab)) break;
    ids.push_back(id);
  }
  const auto rows = static_cast<int32_t>(ids.size());
  std::vector<int32_t> got(static_cast<size_t>(rows), -1);
  if (drafter != nullptr) {
    const int64_t position = d.position;
    std::function<void()> before = std::move(engine.after_launch);
    engine.set_after_launch([before = std::move(before), drafter, rows, position] {
      if (before) before();
      drafter->during_window(rows, position);
    });
  }
  if (!engine.run_window(rows, ids.data(), d.position, callback, context, got.data(), error)) {
    engine.set_after_launch(nullptr);
    return false;
  }
  // Row r's greedy id confirms draft r + 1; the first row that disagrees ends what is kept.
  int32_t kept = 1;
  while (kept < rows && ids[static_cast<size_t>(kept)] == got[static_cast<size_t>(kept - 1)]) ++kept;
  if (!engine.commit_rows(kept, error, 3)) return false;
  produced.insert(produced.end(), got.begin(), got.begin() + kept);
  d.drafts.clear();
  const WindowResult w{ids.data(), got.data(), rows, kept, d.position};
  d.next = got[static_cast<size_t>(kept - 1)];
  d.position += kept;
  if (drafter == nullptr) return true;
  std::vector<int32_t> drafts(static_cast<size_t>(std::max(d.most, 1)), 0);
  int32_t count = 0;
  if (!drafter->after_window(w, d.most, drafts.data(), count, error)) return false;
  d.drafts.assign(drafts.begin(), drafts.begin() + count);
  return true;
}

}  // namespace trevik::models::qwen4exp
