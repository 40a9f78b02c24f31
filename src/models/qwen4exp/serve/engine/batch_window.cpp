// Batch windows: the rows of several slots in one window of the verify engine, a segment a slot
// on the slot's own state; the kept rows of every segment committed at once; the batch
// self-check over the sessions.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "model/self_checks.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp::serve {

int32_t QfnEngine::batch_rows() const {
  if (!slots_on() || no_batch) return 0;
  return std::min(capacity, verify.zero_doorbell() ? 256 : 64);
}

model::Result QfnEngine::batch(QfnSession* const* sessions, const model::DecodeRequest* windows, int32_t count) {
  // The window's limits, before any GPU work: 1 to 256 segments of at least one row, 256 rows
  // in all.
  if (count < 1 || count > 256) return {2, "a batch window of " + std::to_string(count) + " segments"};
  for (int32_t i = 0, rows = 0; i < count; ++i) {
    if (windows[i].count < 1 || windows[i].tokens == nullptr) return {2, "qwen4exp: an empty window in a batch"};
    if (windows[i].count > 256 - rows) return {2, "a batch window of more than 256 rows"};
    rows += windows[i].count;
  }
  if (!slots_on() || no_batch) return {2, "qwen4exp: this run has no batch windows"};
  multi_slot_round = count > 1;
  std::vector<int32_t> slots(static_cast<size_t>(count)), counts(static_cast<size_t>(count)), ids;
  std::vector<int64_t> positions(static_cast<size_t>(count));
  int32_t total = 0;
  for (int32_t i = 0; i < count; ++i) {
    const model::DecodeRequest& w = windows[i];
    QfnSession& s = *sessions[i];
    if (s.slot < 0 || s.slot >= static_cast<int32_t>(refs.slot_states.size()))
      return {2, "qwen4exp: no slot " + std::to_string(s.slot)};
    if (w.count < 1 || w.tokens == nullptr) return {2, "qwen4exp: an empty window in a batch"};
    slots[static_cast<size_t>(i)] = s.slot;
    counts[static_cast<size_t>(i)] = w.count;
    positions[static_cast<size_t>(i)] = w.position;
    ids.insert(ids.end(), w.tokens, w.tokens + w.count);
    total += w.count;
  }
  const int32_t most = batch_rows();
  if (total > most) return {2, "a batch of " + std::to_string(total) + " rows (at most " + std::to_string(most) + ")"};
  // Each slot's sampler settings.
  for (int32_t i = 0; i < count; ++i) {
    kernels::SamplerParams p;
    if (windows[i].sampler != nullptr) {
      p = *windows[i].sampler;
    } else {
      p.greedy = true;
      p.temperature = 0.0f;
    }
    // Every stage carries the slot's sampler: the last one, whose head the rows are drawn from,
    // reads it.
    const size_t s = static_cast<size_t>(slots[static_cast<size_t>(i)]);
    for (VerifyEngine* e = &verify; e != nullptr; e = e->next_stage)
      if (s < e->slot_windows.size()) e->slot_windows[s] = p;
  }
  std::string error;
  // The solo binding ends first: a solo copy's marks go back into its slot's state, which this
  // window reads.
  if (!unbind_solo(error)) return {2, error};
  // The last batch window's launched commit lands before this window reads the slots.
  if (!batch_commit(error)) return {2, error};
  // The solo drafter takes the solo window's rows before this window's taps replace them.
  if (!flush_drafter(error) || !keep_pending_rows(error)) return {2, error};
  const int64_t commit_start = now_ns();
  if (!verify.commit(error)) return {2, error};
  const int64_t window_start = now_ns();
  commit_ms += static_cast<double>(window_start - commit_start) / 1e6;
  // 6. Every row's penalty history in one table of the longest history's width, staged with one
  // copy.
  const int32_t width = compose_batch_histories(windows, count, penalty_host);
  if (width < 0 || (width > 0 && !upload_penalties(static_cast<size_t>(total) * static_cast<size_t>(width))))
    return {2, "batch: the penalty histories could not be staged"};
  verify.set_batch_penalty(width > 0 ? penalty_dev : nullptr, width);
  // Each segment's rows turn at its slot's position base.
  for (int32_t i = 0; i < count; ++i) publish_position_base(slots[static_cast<size_t>(i)]);
  pool_window.failed = 0;
  // The staged counts are the window's own (the layers the card plans itself stage nothing).
  std::fill(pool_window.pcie_jobs.begin(), pool_window.pcie_jobs.end(), 0);
  const bool ran = verify.run_batch(slots.data(), counts.data(), count, ids.data(), positions.data(),
                                    pooled ? layer_hook : nullptr, pooled ? layer_hook_ctx : nullptr,
                                    batch_tokens.data(), error);
  if (ran && pool_window.failed)
    return {2, "the expert pool failed at layer " + std::to_string(pool_window.failed_layer) + " expert " +
                   std::to_string(pool_window.failed_expert) + ": " +
                   (pool_window.failure.empty() ? std::string("(no message)") : pool_window.failure)};
  if (!ran) return {2, error};
  batch_segments = count;
  batch_rows_last = total;
  measure_copy_rate();
  // The window's time and rows for the timing report.
  last_window_end = now_ns();
  window_ms += static_cast<double>(last_window_end - window_start) / 1e6;
  ++report_windows;
  report_rows += total;
  for (int32_t i = 0, first = 0; i < count; first += counts[static_cast<size_t>(i)], ++i) {
    QfnSession& s = *sessions[i];
    s.first_row = first;
    s.rows = counts[static_cast<size_t>(i)];
    s.position = positions[static_cast<size_t>(i)];
    // The segment is drafted when its rows after the first are the slot's last drafts.
    s.drafted = window_drafted(windows[i].tokens, s.rows, s.draft_tokens.data(), s.draft_count);
    s.solo = false;
  }
  return {};
}

model::Result QfnEngine::keep_batch(QfnSession* const* sessions, const int32_t* counts, int32_t count) {
  if (count != batch_segments) return {2, "qwen4exp: the kept rows do not match the last window's segments"};
  std::vector<int32_t> kept(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    QfnSession& s = *sessions[i];
    const int32_t k = counts[i];
    if (k < 1 || k > s.rows) return {2, "qwen4exp: a kept row count out of range"};
    s.kept = k;
    const int32_t d = s.rows - 1;
    if (d > 0) {
      // The slot's draft-confidence scale follows the drafts the segment kept against their chances.
      if (s.drafted) note_acceptance(s.cum, s.draft_probs.data(), d, k - 1);
      s.accept_avg = 0.2 * static_cast<double>(k - 1) / d + 0.8 * s.accept_avg;
    }
    if (tunables.logit_hash)
      for (int32_t j = 0; j < k; ++j)
        std::fprintf(stderr, "LH %d %lld %016llx\n", s.slot, static_cast<long long>(s.position + j),
                     static_cast<unsigned long long>(row_hash(s.first_row + j)));
    ++batch_kept_segments;
    batch_kept_tokens += k;
    batch_drafted += d;
    batch_accepted += k - 1;
    kept[static_cast<size_t>(i)] = k;
  }
  std::string error;
  const int64_t commit_start = now_ns();
  // Drafting slots launch the commit and wait for it when a draft, the next window or a path
  // that reads the slot's state comes; the others commit at once.
  const bool committed = slots_draft ? verify.commit_slots(kept.data(), error) : verify.accept_and_commit(kept.data(), error);
  commit_ms += static_cast<double>(now_ns() - commit_start) / 1e6;
  if (!committed) return {2, error};
  batch_commit_due = slots_draft;
  if (!commit_batch_drafts(sessions, kept.data(), count, error)) return {2, error};
  batch_segments = 0;
  return {};
}

bool QfnEngine::batch_commit(std::string& error) {
  if (!batch_commit_due) return true;
  batch_commit_due = false;
  const int64_t start = now_ns();
  const bool ok = verify.batch_commit(error);
  commit_ms += static_cast<double>(now_ns() - start) / 1e6;
  return ok;
}

bool QfnEngine::commit_windows(std::string& error) { return batch_commit(error) && verify.commit(error); }

int QfnEngine::batch_self_check(model::SessionList& list) {
  if (opts.tokens.empty()) {
    platform::log_error(kServeTag, "empty prompt: supply --tokens or --tokens-file");
    return 1;
  }
  std::vector<int32_t> prompt;
  for (const int64_t t : opts.tokens) prompt.push_back(static_cast<int32_t>(t));
  std::vector<model::ModelSession*> sessions;
  for (const auto& s : list) sessions.push_back(s.get());
  model::BatchCheck check;
  const int32_t rounds = static_cast<int32_t>(std::max<int64_t>(opts.max_new, 4));
  const model::Result r = model::check_batch(sessions.data(), static_cast<int32_t>(sessions.size()), prompt, rounds,
                                             refs.n_vocab, check);
  platform::protocol_write(check.report);
  if (!r.ok()) {
    platform::log_error(kServeTag, "%s", r.message.c_str());
    return 1;
  }
  platform::protocol_write(model::batch_check_verdict(check));
  return check.differing > 0 ? 1 : 0;
}

}  // namespace trevik::models::qwen4exp::serve
