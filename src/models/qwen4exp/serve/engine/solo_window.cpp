// Solo windows and the slot read: one session's decode window on the verify engine, the end of
// the window (the kept rows committed before the next one), and a prompt chunk read through
// windows of `--spec` rows.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>
#include <string>

#include "core/expert_cache.h"
#include "kernels/sampler/token_logprobs.h"
#include "models/qwen4exp/generation_rules.h"
#include "models/qwen4exp/prefill/chunk_sizes.h"
#include "models/qwen4exp/prefill/draft_layer.h"
#include "models/qwen4exp/prefill/whole_read.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/prompt_split.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp::serve {

bool QfnEngine::upload_penalties(size_t entries) {
  if (penalty_dev == nullptr || entries > penalty_host.size()) return false;
  core::DeviceScope scope(main_device);
  if (cudaMemcpy(penalty_dev, penalty_host.data(), entries * sizeof(int32_t), cudaMemcpyHostToDevice) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  // An integrated card reads the table through the default stream's copy.
  if (core::any_integrated_gpu() && cudaStreamSynchronize(nullptr) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  return true;
}

int32_t compose_batch_histories(const model::DecodeRequest* windows, int32_t count, std::vector<int32_t>& out) {
  int64_t f = 0, rows = 0;
  for (int32_t i = 0; i < count; ++i) {
    rows += windows[i].count;
    if (windows[i].history != nullptr && windows[i].history_count > 0)
      f = std::max<int64_t>(f, windows[i].history_count);
  }
  if (f == 0) return 0;
  if (rows * f > static_cast<int64_t>(out.size())) return -1;
  int64_t row = 0;
  for (int32_t i = 0; i < count; ++i) {
    const model::DecodeRequest& w = windows[i];
    const int64_t h = w.history != nullptr && w.history_count > 0 ? w.history_count : 0;
    for (int32_t j = 0; j < w.count; ++j, ++row) {
      int32_t* dst = out.data() + row * f;
      std::fill(dst, dst + (f - h), -1);
      if (h > 0) std::copy(w.history + j * h, w.history + (j + 1) * h, dst + (f - h));
    }
  }
  return static_cast<int32_t>(f);
}

namespace {

// The kept-row buffer of the store the solo drafts use, where a skipped draft leaves the
// window's kept rows; null when the drafter keeps none (no batch K/V stores).
std::vector<int32_t>* skipped_rows(MtpDrafter* d) {
  if (d == nullptr || d->slots <= 0 || d->kept_ids.size() <= static_cast<size_t>(d->solo_kv()) ||
      d->kept_start.size() <= static_cast<size_t>(d->solo_kv()))
    return nullptr;
  return &d->kept_ids[static_cast<size_t>(d->solo_kv())];
}

// Where the rows a skipped draft left end (-1: none are left).
int64_t skipped_end(MtpDrafter* d) {
  const std::vector<int32_t>* kept = skipped_rows(d);
  if (kept == nullptr || kept->empty()) return -1;
  return d->kept_start[static_cast<size_t>(d->solo_kv())] + static_cast<int64_t>(kept->size());
}

// The rows skipped drafts left are the solo drafter's context up to their end: before rows at
// `at` go through the draft layer they run first when they end there, and are dropped when they
// end elsewhere (they belong to a context the drafter has left).
bool settle_skipped(MtpDrafter* d, int64_t at, std::string& error) {
  const int64_t end = skipped_end(d);
  if (end < 0) return true;
  if (end == at) return d->flush_store(d->solo_kv(), error);
  skipped_rows(d)->clear();
  return true;
}

// A draft the length choice skipped: the window's kept rows wait in the solo store's buffer for
// the next draft, their copy lands before the next window overwrites them, and the runtime's
// link work runs as after a draft.
model::Result skip_draft(QfnEngine& e, const WindowResult& r) {
  MtpDrafter& d = *e.refs.mtp;
  WindowDrafter* drafter = e.drafter;
  std::string error;
  const auto* rows = static_cast<const float*>(e.verify.last_stage().pieces.hc_rows);
  if (!d.keep_rows(d.solo_kv(), rows, r.next, r.kept, r.position, error)) {
    drafter->start(-1);
    return {2, error};
  }
  {
    core::DeviceScope scope(d.device);
    d.stream_dirty = false;
    if (cudaStreamSynchronize(d.stream) != cudaSuccess) {
      cudaGetLastError();
      drafter->start(-1);
      return {2, "mtp: its stream failed"};
    }
  }
  drafter->start(r.position + r.kept);
  ++e.drafts_skipped;
  if (e.link != nullptr) e.link->run();
  return {};
}

}  // namespace

model::Result QfnEngine::solo_window(int32_t slot, const model::DecodeRequest& req) {
  // 1. The rows.
  if (const std::string bad = window_rows_error(req.count); !bad.empty()) return {2, bad};
  if (req.count > capacity) return {2, window_rows_error(req.count)};
  // The penalty histories' stage holds rows x history ids: checked before any GPU work.
  if (req.history != nullptr && req.history_count > 0 &&
      static_cast<size_t>(req.count) * static_cast<size_t>(req.history_count) > kPenaltyEntries)
    return {2, "the penalty histories could not be staged"};
  std::string error;
  // The slot's solo windows take over from the batch windows: their last commit lands first.
  if (!batch_commit(error)) return {2, error};
  // 3. A new conversation starts from a zeroed state; a bound solo copy takes it up.
  if (req.position == 0) {
    if (!commit_windows(error) || !zero_slot(slot, error)) return {2, error};
    if (solo_state != nullptr && solo_state != refs.main_state && solo_slot == slot)
      refresh_solo_copy(*solo_state, slot, true);
  }
  // 4. With slots the window runs on the slot's binding; without, the upkeep of the round runs
  // here (the runtime's rounds run it for the slots).
  if (slots_on()) {
    if (solo_state == nullptr || solo_slot != slot) return {2, "qwen4exp: a solo window of a slot that is not bound"};
    // The slot's KV backing may have grown or shrunk since the bind: the copy follows its pools.
    follow_slot_pools(slot);
  } else if (!window_upkeep(1, error)) {
    return {2, error};
  }
  // 5. The sampler: the request's record, the engine's bias kept.
  kernels::SamplerParams sampler;
  if (req.sampler != nullptr) {
    sampler = *req.sampler;
  } else {
    sampler.greedy = true;
    sampler.temperature = 0.0f;
  }
  // 8. Every window solo: the slot's own bias goes on when the slot changes.
  if (no_batch && slot_bias_held && bias_slot != slot) {
    const std::vector<float> none;
    const size_t s = static_cast<size_t>(slot);
    if (!verify.logit_bias(s < slot_bias.size() ? slot_bias[s] : none, error)) return {2, error};
    bias_slot = slot;
  }
  // The bias sits on the last stage, whose head the window samples; every stage carries the
  // sampler.
  const VerifyEngine& last = verify.last_stage();
  sampler.logit_bias = last.bias_host.empty() ? nullptr : last.bias_dev;
  for (VerifyEngine* s = &verify; s != nullptr; s = s->next_stage) s->sampler = sampler;
  // 7. Penalty histories: each row's ids staged for the window's draw (and a later redraw of
  // its rows); none without a history.
  if (req.history != nullptr && req.history_count > 0) {
    const size_t entries = static_cast<size_t>(req.count) * static_cast<size_t>(req.history_count);
    std::copy(req.history, req.history + entries, penalty_host.begin());
    if (!upload_penalties(entries)) return {2, "the penalty histories could not be staged"};
    verify.set_penalty(penalty_dev, req.history_count);
  } else {
    verify.set_penalty(nullptr, 0);
  }
  // 9. The slot's position base: the captured windows read it from the per-window words, so the
  // same graphs serve a slot with pictures and the next conversation without.
  const int32_t base = image_input() ? images_of(slot).base : 0;
  verify.set_position_base(base);
  if (refs.mtp != nullptr) refs.mtp->set_position_base(refs.mtp->solo_kv(), base);
  // 10. The pool window's error mark.
  pool_window.failed = 0;
  if (!keep_pending_rows(error)) return {2, error};
  // The drafter follows the solo windows: the rows of the last one it has not taken go to it; a
  // window that does not follow the rows it kept (another path ran the slot's windows) leaves
  // it unchecked from here on.
  if (drafter != nullptr) {
    DrafterWindow& w = drafter_window;
    if (w.live && w.kept >= 1 && req.position == w.position + w.kept)
      w.next[static_cast<size_t>(w.kept - 1)] = req.tokens[0];
    if (!flush_drafter(error)) return {2, error};
    if (req.position == 0)
      drafter->start(0);
    else if (drafter->kept_end() >= 0 && drafter->kept_end() != req.position)
      drafter->start(-1);
    WindowDrafter* d = drafter;
    const int32_t rows = req.count;
    const int64_t at = req.position;
    verify.set_after_launch([d, rows, at] { d->during_window(rows, at); });
  }
  // 12. The window.
  const bool ran = verify.run_window(req.count, req.tokens, req.position, pooled ? layer_hook : nullptr,
                                     pooled ? layer_hook_ctx : nullptr, solo_tokens.data(), error);
  if (drafter != nullptr) verify.set_after_launch(nullptr);
  // 13. A failed run, or a layer the pool failed.
  if (ran && pool_window.failed) {
    return {2, "the expert pool failed at layer " + std::to_string(pool_window.failed_layer) + " expert " +
                   std::to_string(pool_window.failed_expert) + ": " +
                   (pool_window.failure.empty() ? std::string("(no message)") : pool_window.failure)};
  }
  if (!ran) return {2, error};
  // 15. The record of the window.
  solo_rows = req.count;
  solo_position = req.position;
  // The window is drafted when its rows after the first are the drafts the engine handed out.
  solo_drafted = window_drafted(req.tokens, req.count, handed_drafts.data(), static_cast<int32_t>(handed_drafts.size()));
  if (req.picks != nullptr) std::copy(solo_tokens.begin(), solo_tokens.begin() + req.count, req.picks);
  if (req.last_pick != nullptr) *req.last_pick = solo_tokens[static_cast<size_t>(req.count - 1)];
  if (drafter != nullptr) {
    DrafterWindow& w = drafter_window;
    w.ids.assign(req.tokens, req.tokens + req.count);
    w.next.assign(solo_tokens.begin(), solo_tokens.begin() + req.count);
    w.rows = req.count;
    w.kept = 0;
    w.position = req.position;
    w.live = false;
  }
  if (req.logits != nullptr && !verify.read_logits_row(req.count - 1, req.logits))
    return {2, "qwen4exp: the logits read failed"};
  return {};
}

model::Result QfnEngine::keep_solo(int32_t kept) {
  if (kept < 1 || kept > solo_rows) return {2, "qwen4exp: a kept row count out of range"};
  solo_kept = kept;
  // The draft-confidence scale follows the drafts the window kept against their chances.
  const int32_t offered = std::min(solo_rows - 1, static_cast<int32_t>(handed_probs.size()));
  if (solo_drafted && offered > 0) note_acceptance(cum, handed_probs.data(), offered, std::min(kept - 1, offered));
  handed_drafts.clear();
  handed_probs.clear();
  // The logit-hash diagnostic hashes a slot's kept rows whichever window held them.
  if (tunables.logit_hash)
    for (int32_t j = 0; j < kept; ++j)
      std::fprintf(stderr, "LH %d %lld %016llx\n", std::max(solo_slot, 0), static_cast<long long>(solo_position + j),
                   static_cast<unsigned long long>(row_hash(j)));
  std::string error;
  if (!verify.commit_event(kept, error)) return {2, error};
  // The drafting statistics count the window's drafts and how many of them it kept; after a
  // window of one row (no drafts to count) they take the target's top-1 chance there.
  if (refs.mtp != nullptr && tunables.mtp_rule) {
    draft_stats.record_window(solo_drafted ? solo_rows - 1 : 0, solo_drafted ? kept - 1 : 0);
    if (tunables.mtp_top1 && solo_rows == 1) {
      kernels::LogprobRecord top{};
      // A failed read leaves the chance the statistics hold.
      if (verify.read_logits_rows(0, 1, solo_tokens.data(), 1, &top, false) && top.top[0].id >= 0)
        draft_stats.recent = std::exp(top.top[0].logprob);
    }
  }
  if (drafter != nullptr && drafter_window.rows == solo_rows) {
    DrafterWindow& w = drafter_window;
    w.kept = kept;
    w.live = true;
    // A prompt row predicts the prompt's next token (the greedy id after the read's last one).
    if (read_ids != nullptr) {
      for (int32_t r = 0; r < w.rows; ++r) {
        const int64_t at = w.position + r + 1;
        if (at < read_end) w.next[static_cast<size_t>(r)] = read_ids[at];
      }
      // The row after the read's last one is the next window's first token: the drafter takes
      // this window when that window comes.
      if (refs.mtp != nullptr) refs.mtp->prompt_end = w.position + w.rows;
    }
  }
  return {};
}

bool QfnEngine::flush_drafter(std::string& error) {
  DrafterWindow& w = drafter_window;
  if (drafter == nullptr || !w.live) return true;
  w.live = false;
  if (!settle_skipped(refs.mtp, w.position, error)) return false;
  const WindowResult r{w.ids.data(), w.next.data(), w.rows, w.kept, w.position};
  return drafter->keep(r, error);
}

model::Result QfnEngine::draft(const model::DraftRequest& request) {
  drafts.clear();
  draft_probs.clear();
  DrafterWindow& w = drafter_window;
  if (drafter == nullptr || !w.live || request.most < 1) return {1, model::kNoDrafter};
  // The drafts follow the kept rows of the last solo window only.
  if (w.next[static_cast<size_t>(w.kept - 1)] != request.last_token || request.position != w.position + w.kept) {
    std::string error;
    if (!flush_drafter(error)) return {2, error};
    return {1, "qwen4exp: drafts after a window the run did not keep"};
  }
  w.live = false;
  std::vector<int32_t> got(static_cast<size_t>(request.most), 0);
  int32_t count = 0;
  std::string error;
  if (!batch_commit(error)) return {2, error};
  const WindowResult r{w.ids.data(), w.next.data(), w.rows, w.kept, w.position};
  // The MTP drafter's continuation test stops at the solo windows' draft-confidence scale.
  if (refs.mtp != nullptr) refs.mtp->threshold = refs.mtp->host_threshold = cum.scale;
  const bool calibrated = refs.mtp != nullptr && tunables.mtp_rule;
  if (calibrated) {
    calibrate_draft(request.position);
    if (draft_skipped) return skip_draft(*this, r);
    // The rows earlier skips left run first when this window follows them.
    if (!settle_skipped(refs.mtp, w.position, error)) return {2, error};
    refs.mtp->set_calibration(&calibration.flag);
  }
  const bool drafted = drafter->after_window(r, request.most, got.data(), count, error);
  // The drafter's calibration is cleared after every draft.
  if (calibrated) {
    const CalibrationBlock none{};
    refs.mtp->set_calibration(&none.flag);
  }
  if (!drafted) return {2, error};
  drafts.assign(got.begin(), got.begin() + std::clamp(count, 0, request.most));
  const std::vector<float>& p = drafter->last_probs();
  draft_probs.assign(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(std::min(p.size(), drafts.size())));
  if (link != nullptr) link->run();
  return {};
}

void QfnEngine::calibrate_draft(int64_t position) {
  const int64_t now = now_ns();
  if (last_draft_position >= 0 && last_draft_position == solo_position && solo_rows > 0)
    draft_stats.time_window(draft_skipped ? 0 : solo_rows, static_cast<double>(now - last_draft_time) / 1e6);
  last_draft_time = now;
  last_draft_position = position;
  draft_stats.recent_on = tunables.mtp_top1;
  draft_stats.build(calibration);
  // The length choice needs somewhere to keep a skipped window's rows.
  draft_skipped = tunables.mtp_skip && skipped_rows(refs.mtp) != nullptr && !drafting_pays(calibration, mtp_max);
}

model::Result QfnEngine::draft_end(int32_t* ids, float* probs, int32_t capacity_out, int32_t* count) {
  if (count == nullptr) return {2, "qwen4exp: draft_end without a count"};
  const int32_t n = std::clamp(static_cast<int32_t>(drafts.size()), 0, std::max(capacity_out, 0));
  for (int32_t i = 0; i < n; ++i) {
    if (ids != nullptr) ids[i] = drafts[static_cast<size_t>(i)];
    // Without the drafter's probabilities the runtime reads a value above 1.5 as "none".
    if (probs != nullptr)
      probs[i] = static_cast<size_t>(i) < draft_probs.size() ? draft_probs[static_cast<size_t>(i)] : 2.0f;
  }
  *count = n;
  handed_drafts.assign(drafts.begin(), drafts.begin() + n);
  handed_probs.assign(draft_probs.begin(), draft_probs.begin() + std::min<std::ptrdiff_t>(n, std::ssize(draft_probs)));
  drafts.clear();
  draft_probs.clear();
  return {};
}

bool QfnEngine::read_logits_row(int32_t row, float* out) {
  if (row < 0 || row >= solo_rows) return false;
  return verify.read_logits_row(row, out);
}

uint64_t QfnEngine::row_hash(int32_t row) {
  logits_row.resize(static_cast<size_t>(std::max<int64_t>(verify.vocab_rows, 0)));
  if (logits_row.empty() || !verify.read_logits_row(row, logits_row.data())) return 0;
  uint64_t h = 0x14650FB0739D0383ull;
  for (const float v : logits_row) {
    uint32_t w = 0;
    std::memcpy(&w, &v, 4);
    h = (h ^ static_cast<uint64_t>(w)) * 0x100000001B3ull;
  }
  return h;
}

int32_t QfnEngine::window_rows() const {
  return drafting_available() ? std::min({spec, capacity, 8}) : 1;
}

bool QfnEngine::slot_read(int32_t slot, const model::PrefillRequest& request, std::string& error,
                          QfnSession* session) {
  // 2. A CUDA error left from before only warns.
  if (const cudaError_t pending = cudaGetLastError(); pending != cudaSuccess)
    platform::log_warning(kServeTag, "a CUDA error was pending before slot %d's read: %s", slot,
                          cudaGetErrorString(pending));
  if (request.count < 0 || request.start < 0 || (request.count > 0 && request.ids == nullptr)) {
    error = "qwen4exp: a prompt chunk without its ids";
    return false;
  }
  // The slot's last windows land before the read changes its pictures, its drafter's context or
  // its cells.
  if (!commit_windows(error)) return false;
  if (request.start + request.count > opts.max_context) {
    error = "qwen4exp: the prompt chunk ends past the context (" + std::to_string(request.start + request.count) +
            " of " + std::to_string(opts.max_context) + " positions)";
    return false;
  }
  // 4. The slot's pictures from the chunk's start on are gone (one that starts there stays while
  // its rows are read).
  if (image_input()) {
    SlotImages& mine = images_of(slot);
    std::vector<ImageSpan> kept;
    for (const ImageSpan& s : mine.spans)
      if (s.first < request.start || (embed_rows_reading && s.first == request.start)) kept.push_back(s);
    if (kept.size() != mine.spans.size() && !set_image_rows(slot, kept, mine.block > 0, error)) return false;
  }
  // 7. The slot's ids so far.
  const int64_t end = request.start + request.count;
  if (static_cast<int64_t>(token_history.size()) > request.start) token_history.resize(static_cast<size_t>(request.start));
  for (int64_t i = static_cast<int64_t>(token_history.size()); i < request.start; ++i) token_history.push_back(-1);
  for (int32_t i = 0; i < request.count; ++i) token_history.push_back(request.ids[i]);
  // 8. The drafter is told the prompt so far.
  if (drafter != nullptr && bind_solo(slot)) {
    const std::vector<int32_t> known(token_history.begin(), token_history.end());
    if (refs.mtp != nullptr)
      refs.mtp->note_tokens(known.data(), static_cast<int64_t>(known.size()));
    else if (refs.dflash2 != nullptr)
      refs.dflash2->note_tokens(known.data(), static_cast<int64_t>(known.size()));
  }
  // 10. The read's hooks.
  read_slot = slot;
  cancel_hook = [&request] { return request.stop_now && request.stop_now(); };
  reading_beside = request.beside;
  // 11. A short chunk, and every chunk of a layer split whose stages have no reader for the slot,
  // reads through decode windows; a longer one through the prompt reader (over a layer split,
  // the stages' readers in a chain). The reader hands the drafter all but the chunk's last token:
  // the MTP drafter their rows (into the slot's K/V store with batch slots; over a prompt split
  // the stages' rows after the stages), the DFlash 2 drafter (on one card without a prompt split)
  // the taps of its target layers, committed into the slot's rings. That token
  // reads as a window, whose rows the drafter takes when the next window comes, as after a read
  // through windows. Other reads with a drafter go through windows.
  // A chunk with picture rows always takes the prompt reader, at the slot's rows of the image
  // position table.
  bool ok = false;
  const bool pictures = embed_row_ptrs != nullptr;
  const bool drafter_reads = drafter != nullptr && request.count >= 2;
  const bool mtp_rows = drafter_reads && refs.mtp != nullptr && refs.dflash2 == nullptr;
  auto* const block = drafter_reads && !refs.split && refs.prompt_stages.empty() && refs.mtp == nullptr &&
                              refs.dflash2 != nullptr
                          ? dynamic_cast<Dflash2WindowDrafter*>(drafter)
                          : nullptr;
  const bool fed = mtp_rows || block != nullptr;
  const bool windows =
      (!pictures &&
       (request.count <= opts.short_read || (drafter != nullptr && !fed) || (refs.split && !chain_readable(slot)))) ||
      refs.tensors == nullptr || slot_state(slot) == nullptr;
  const int32_t base = image_input() ? images_of(slot).base : 0;
  // 5. The slot's MTP K/V store reads at the slot's base.
  if (refs.mtp != nullptr) refs.mtp->set_position_base(mtp_store(slot), base);
  if (!windows && fed && !pictures) {
    // The rows of an earlier window the drafter has not taken predict this chunk's first token
    // when the chunk follows them.
    DrafterWindow& w = drafter_window;
    if (w.live && w.kept >= 1 && request.start == w.position + w.kept)
      w.next[static_cast<size_t>(w.kept - 1)] = request.ids[0];
    if (session == nullptr) {
      error = "qwen4exp: a prompt read without its session";
    } else if (flush_drafter(error)) {
      // With batch slots the MTP rows go into the K/V store of the slot's conversation: it is
      // the solo drafts' store for the read (the binding is put back after it), and the rows it
      // kept from the slot's windows run first.
      MtpDrafter* const mtp = mtp_rows ? refs.mtp : nullptr;
      const int32_t solo_store = mtp != nullptr ? mtp->solo_store : -1;
      const int32_t store = mtp != nullptr && slots_on() ? mtp_store(slot) : -1;
      const bool stored = store < 0 || (keep_pending_rows(error) && mtp->flush_store(store, error));
      if (store >= 0 && stored) mtp->solo_store = store < mtp->slots ? store : -1;
      if (mtp != nullptr && stored) {
        // Row r of the reader's chunks predicts the request's token after it.
        const int32_t* at = request.ids - request.start;
        mtp->prompt_end = end - 1;
        read_rows = [at, mtp](Prefill& r, const float* rows, int64_t n, int64_t pos, std::string& why) {
          std::vector<int64_t> next(static_cast<size_t>(n));
          for (int64_t i = 0; i < n; ++i) next[static_cast<size_t>(i)] = at[pos + i + 1];
          return feed_draft_rows(r, *mtp, rows, next.data(), n, pos, why);
        };
      } else if (mtp == nullptr) {
        // The rings the slot's windows commit into: its own with batch slots, else the solo
        // drafter's.
        Dflash2Drafter* d = refs.dflash2;
        const int64_t rings = slots_on() ? slot : block->session();
        if (d->holds_session(rings) || d->ensure_rings(rings, error)) {
          read_taps = d;
          read_rows = [d, rings](Prefill& r, const float*, int64_t n, int64_t pos, std::string& why) {
            return commit_prompt_taps(r, *d, rings, n, pos, why);
          };
        }
      }
      model::PrefillRequest head = request;
      head.count = request.count - 1;
      if (base != 0) bind_image_positions(slot);
      ok = read_rows && batched_read(slot, head, error);
      if (base != 0) reset_image_positions();
      read_rows = nullptr;
      read_taps = nullptr;
      if (store >= 0) mtp->solo_store = solo_store;
      if (ok) {
        drafter->start(end - 1);
        ok = short_read(*session, request.ids - request.start, end - 1, end, request, error);
      }
    }
  } else if (!windows) {
    if (base != 0) bind_image_positions(slot);
    ok = batched_read(slot, request, error);
    if (base != 0) reset_image_positions();
  } else if (session == nullptr) {
    error = "qwen4exp: a prompt read without its session";
  } else {
    ok = short_read(*session, request.ids - request.start, request.start, end, request, error);
  }
  cancel_hook = nullptr;
  reading_beside = false;
  return ok;
}

bool QfnEngine::batched_read(int32_t slot, const model::PrefillRequest& request, std::string& error) {
  // The window the slot's windows last ran is kept before the reader writes its cells, and no
  // adaptive copy lands in the slots the read may borrow.
  if (!commit_windows(error) || !settle_tier(error)) return false;
  // A long read goes over the prompt split's stages when its rule allows; a failure before the
  // session changed reads on the main card alone.
  if (!refs.prompt_stages.empty()) {
    const SplitPlan plan =
        plan_split_read(slot, request.start, request.start + request.count, embed_row_ptrs != nullptr);
    if (plan.chunk > 0) {
      bool fallback = true;
      if (read_across(slot, request, plan, fallback, error)) return true;
      if (!fallback) return false;
      platform::log_warning(kServeTag, "%s; read on CUDA0", error.c_str());
      error.clear();
    }
  }
  // An automatic chunk no card has planned reads in chunks of 1024 tokens, as the start's plan
  // falls back to when no card can lend.
  const int64_t configured = opts.prefill_chunk >= 1 ? read_chunk() : request.count;
  const int64_t chunk = clamp_chunk(request.count, configured);
  if (!prepare_buffers(request.count, chunk, prompt_ring_slots(chunk, false), error)) return false;
  // Over a layer split each stage card's reader takes its layers.
  if (refs.split && chain_readable(slot)) return chain_read(slot, request, chunk, error);
  WholeRead whole;
  whole.dense = refs.tensors;
  whole.geometry = &refs.shape;
  whole.session = slot_state(slot);
  whole.source = refs.expert_source;
  whole.cache = refs.cache;
  if (!opts.no_pool && refs.pool != nullptr && !slots_on()) {
    whole.pool = refs.pool;
    whole.cpu_share = opts.prefill_cpu_share;
  }
  whole.layout_tokens = chunk;
  // The main card's buffers: memory of its own, or the slots it lends from `lent_now` up.
  if (!prompt_cards.empty()) card_buffers(prompt_cards.front(), whole.block, whole.bytes);
  whole.image_rows = embed_row_ptrs;
  whole.rows = read_rows;
  if (read_taps != nullptr) whole.taps = prompt_lane_taps(*read_taps);
  whole.cancel = [this] { return cancel_hook && cancel_hook(); };
  whole.progress = [&request](int64_t position, std::string&) {
    if (request.on_rows) request.on_rows(position - request.start);
    return true;
  };
  const std::vector<int64_t> ids(request.ids, request.ids + request.count);
  std::string stats;
  // The engine's reader reads on the layout it holds when the read's buffers and chunk are those
  // it was laid out for (buffers that moved had it laid out again there), for the slot's session
  // whichever slot it read for before; otherwise it is set up for the read.
  if (reader.prefill == nullptr) reader.prefill = std::make_unique<Prefill>();
  if (reader.stream == nullptr && cudaStreamCreateWithFlags(&reader.stream, cudaStreamNonBlocking) != cudaSuccess) {
    cudaGetLastError();
    reader.stream = nullptr;
    error = "prefill: cannot create the prompt reader's stream";
    return false;
  }
  const bool same =
      take_over_reader(reader, *reader.prefill, whole.block, whole.bytes, whole.layout_tokens, whole.session);
  if (!same) {
    release_reader();
    ++reader_layouts;
  }
  const bool read = read_on(*reader.prefill, reader.stream, !same, whole, ids.data(), request.count, request.start,
                            stats, error);
  if (read) {
    if (!same) reader.capacity = whole.layout_tokens;
    reader.laid_out(whole.block, whole.bytes, whole.layout_tokens, whole.session);
  } else {
    release_reader();
  }
  if (!read) {
    // A failed read settles no prompt: its borrowed slots go back now.
    std::string back;
    if (!take_back(back)) platform::log_warning(kServeTag, "the prompt path's buffers: %s", back.c_str());
    return false;
  }
  platform::log_info(kServeTag, "%s", stats.c_str());
  return true;
}

bool QfnEngine::short_read(QfnSession& session, const int32_t* ids, int64_t from, int64_t to,
                           const model::PrefillRequest& request, std::string& error) {
  const int32_t rows = std::max<int32_t>(std::min<int32_t>(std::max(opts.spec, 1), std::min(capacity, 8)), 1);
  std::vector<int32_t> picks(static_cast<size_t>(rows));
  // The drafter takes the prompt's rows as they are kept.
  read_ids = ids;
  read_end = to;
  struct Unset {
    QfnEngine& e;
    ~Unset() { e.read_ids = nullptr; }
  } unset{*this};
  while (from < to) {
    if (cancel_hook && cancel_hook()) {
      error = "cancelled";
      return false;
    }
    const int32_t e = static_cast<int32_t>(std::min<int64_t>(rows, to - from));
    model::DecodeRequest window;
    window.tokens = ids + from;
    window.count = e;
    window.position = from;
    window.picks = picks.data();
    model::Result r = session.decode_window(window);
    if (r.ok()) {
      model::ModelSession* self = &session;
      r = session.keep_rows(&self, &e, 1);
    }
    if (!r.ok()) {
      error = r.message;
      return false;
    }
    if (!batch_commit(error)) return false;
    from += e;
    if (request.on_rows) request.on_rows(from - request.start);
  }
  return commit_windows(error);
}

}  // namespace trevik::models::qwen4exp::serve
