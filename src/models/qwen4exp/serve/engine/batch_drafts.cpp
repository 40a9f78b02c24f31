// Batch drafts: after a batch window, the slots that may draft get their drafts over their own
// contexts, in the order of their recent acceptance, as many as the next window can hold: the
// DFlash 2 drafter in one pass over the slots' rings (each slot reads its drafts when the runtime
// asks for them), the MTP draft layer slot by slot on the slot's K/V store. Every batch window's
// kept rows go into the contexts of their slots.
#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp::serve {

// Process-wide and not locked: only one thread drafts at a time.
BatchDraftCheck& batch_draft_check() {
  static BatchDraftCheck totals;
  return totals;
}

int32_t QfnEngine::mtp_store(int32_t slot) const {
  return solo_home(slot) && refs.mtp != nullptr ? refs.mtp->slots : slot;
}

bool QfnEngine::keep_pending_rows(std::string& error) {
  if (rows_pending.empty()) return true;
  std::vector<QfnSession*> pending;
  pending.swap(rows_pending);
  if (refs.mtp == nullptr) return true;
  MtpDrafter& d = *refs.mtp;
  // The window's final rows are the last stage's (on its own card over a layer split).
  const auto* rows = static_cast<const float*>(verify.last_stage().pieces.hc_rows);
  const auto w = static_cast<int64_t>(d.row_floats());
  for (QfnSession* s : pending) {
    if (!s->rows_pending) continue;
    s->rows_pending = false;
    const int32_t store = mtp_store(s->slot);
    if (!d.keep_rows(store, rows + s->first_row * w, s->pending_ids.data(), s->kept, s->position, error)) return false;
    // The solo drafts' store's rows run at once: they read the live K/V without its kept rows.
    if (store == d.solo_kv() && !d.flush_store(store, error)) return false;
  }
  core::DeviceScope scope(d.device);
  if (cudaStreamSynchronize(d.stream) != cudaSuccess) {
    cudaGetLastError();
    error = "mtp: its stream failed";
    return false;
  }
  return true;
}

bool QfnEngine::commit_batch_drafts(QfnSession* const* sessions, const int32_t* kept, int32_t count,
                                    std::string& error) {
  if (!slots_draft || count < 1) return true;
  if (mtp_on && refs.mtp != nullptr) {
    // The rows wait for the slot's next draft, or for the next window.
    for (int32_t i = 0; i < count; ++i) {
      QfnSession& s = *sessions[i];
      s.pending_ids.assign(batch_tokens.begin() + s.first_row, batch_tokens.begin() + s.first_row + kept[i]);
      // A prompt row is followed by the prompt's next token.
      if (read_ids != nullptr && read_slot == s.slot)
        for (int32_t r = 0; r < kept[i]; ++r)
          if (s.position + r + 1 < read_end) s.pending_ids[static_cast<size_t>(r)] = read_ids[s.position + r + 1];
      if (!s.rows_pending) rows_pending.push_back(&s);
      s.rows_pending = true;
    }
    return true;
  }
  if (!dflash2_on || refs.dflash2 == nullptr) return true;
  Dflash2Drafter& d = *refs.dflash2;
  std::vector<int64_t> slots(static_cast<size_t>(count)), first(static_cast<size_t>(count)),
      rows(static_cast<size_t>(count)), positions(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const QfnSession& s = *sessions[i];
    if (!d.holds_session(s.slot) && !d.ensure_rings(s.slot, error)) return false;
    slots[static_cast<size_t>(i)] = s.slot;
    first[static_cast<size_t>(i)] = s.first_row;
    rows[static_cast<size_t>(i)] = kept[i];
    positions[static_cast<size_t>(i)] = s.position;
  }
  // The window's taps of every row lie in the drafter's decode lane, row for row.
  return d.batch_commit(slots.data(), first.data(), rows.data(), positions.data(), count, verify.stream, error);
}

std::vector<int32_t> batch_draft_order(const std::vector<double>& keys) {
  // An insertion sort, highest key first, equal keys in their order.
  std::vector<int32_t> order(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    size_t j = i;
    while (j > 0 && keys[static_cast<size_t>(order[j - 1])] < keys[i]) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = static_cast<int32_t>(i);
  }
  return order;
}

int32_t batch_drafters(int32_t count, bool dflash2) {
  return std::max(0, std::min({count, 256 - count, dflash2 ? 64 : 256}));
}

model::Result QfnEngine::draft_batch(QfnSession* const* sessions, const model::DraftRequest* const* requests,
                                     int32_t count) {
  if (!slots_draft || (dflash2_on ? refs.dflash2 == nullptr : refs.mtp == nullptr))
    return {1, "qwen4exp: the slots draft nothing"};
  if (count < 1 || count > 256) return {2, "qwen4exp: drafts for more slots than a window holds"};
  for (int32_t i = 0; i < count; ++i) {
    QfnSession& s = *sessions[i];
    if (s.position + s.kept != requests[i]->position)
      return {2, "qwen4exp: drafts after a window the slot did not keep (slot " + std::to_string(s.slot) + ", asked " +
                     std::to_string(requests[i]->position) + ", window " + std::to_string(s.position) + "+" +
                     std::to_string(s.kept) + ", " + std::to_string(i) + " of " + std::to_string(count) + ")"};
  }
  for (int32_t i = 0; i < count; ++i) {
    sessions[i]->draft_count = 0;
    sessions[i]->pending_draft = -1;
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<double> keys(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i)
    keys[static_cast<size_t>(i)] = static_cast<double>(sessions[i]->skipped) * 0.05 + sessions[i]->accept_avg;
  const std::vector<int32_t> order = batch_draft_order(keys);
  const int32_t most = batch_drafters(count, dflash2_on);
  if (!dflash2_on) {
    const model::Result r = mtp_draft_batch(sessions, requests, count, order, most);
    batch_draft_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return r;
  }
  std::vector<int64_t> slots, positions;
  std::vector<int32_t> anchors;
  std::vector<QfnSession*> drafting;
  for (int32_t k = 0; k < count; ++k) {
    QfnSession& s = *sessions[order[static_cast<size_t>(k)]];
    const model::DraftRequest& r = *requests[order[static_cast<size_t>(k)]];
    if (k >= most) {
      ++s.skipped;
      continue;
    }
    s.skipped = 0;
    slots.push_back(s.slot);
    anchors.push_back(r.last_token);
    positions.push_back(r.position);
    drafting.push_back(&s);
  }
  std::string error;
  Dflash2Drafter& d = *refs.dflash2;
  const auto n = static_cast<int32_t>(drafting.size());
  for (const int64_t slot : slots)
    if (!d.holds_session(slot) && !d.ensure_rings(slot, error)) return {2, error};
  if (n > 0 && !d.draft_batch(slots.data(), anchors.data(), positions.data(), n, verify.stream, error))
    return {2, error};
  if (n > 0 && tunables.dflash2_batch_check) {
    // Every slot's draft read now and, with two or more slots, drafted again alone.
    BatchDraftCheck& totals = batch_draft_check();
    for (int32_t j = 0; j < n; ++j) {
      QfnSession& s = *drafting[static_cast<size_t>(j)];
      s.draft_count = static_cast<int32_t>(
          d.read_draft(j, verify.stream, s.draft_tokens.data(), s.draft_probs.data(), kSessionDrafts));
    }
    if (n >= 2) {
      const long long before = totals.slots;
      for (int32_t j = 0; j < n; ++j) {
        QfnSession& s = *drafting[static_cast<size_t>(j)];
        std::array<int32_t, kSessionDrafts> ids{};
        std::array<float, kSessionDrafts> probs{};
        if (!d.draft(slots[static_cast<size_t>(j)], anchors[static_cast<size_t>(j)], positions[static_cast<size_t>(j)],
                     verify.stream, error))
          return {2, error};
        const auto alone = static_cast<int32_t>(d.read_draft_solo(verify.stream, ids.data(), probs.data(), kSessionDrafts));
        int32_t differ = 0;
        for (int32_t i = 0; i < std::min(alone, s.draft_count); ++i)
          differ += ids[static_cast<size_t>(i)] != s.draft_tokens[static_cast<size_t>(i)] ? 1 : 0;
        totals.solo_ids += alone;
        totals.differing_ids += differ;
        totals.slots += 1;
        totals.differing_slots += differ > 0 ? 1 : 0;
      }
      if (totals.slots / 256 != before / 256)
        platform::log_info("trevik batch",
                           "dflash2 batch check: %lld of %lld drafts differ from the slot's own draft (%lld of %lld "
                           "slots)",
                           totals.differing_ids, totals.solo_ids, totals.differing_slots, totals.slots);
    }
  } else {
    // Each slot reads its drafts when the runtime asks for them; the last of those reads waits
    // for the window's commit.
    for (int32_t j = 0; j < n; ++j) drafting[static_cast<size_t>(j)]->pending_draft = j;
  }
  batch_draft_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // With the drafts read already, or none made, the window's commit is waited for now.
  if ((n == 0 || tunables.dflash2_batch_check) && !batch_commit(error)) return {2, error};
  return {};
}

model::Result QfnEngine::mtp_draft_batch(QfnSession* const* sessions, const model::DraftRequest* const* requests,
                                         int32_t count, const std::vector<int32_t>& order, int32_t most) {
  MtpDrafter& d = *refs.mtp;
  std::string error;
  // The window's final rows (the last stage's), copied to the drafter's card where the next
  // window leaves them; each slot's segment staged in turn where the draft layer's graphs read
  // them.
  const float* rows =
      d.keep_rows_from(static_cast<const float*>(verify.last_stage().pieces.hc_rows), batch_rows_last, error);
  if (rows == nullptr) return {2, error};
  const auto w = static_cast<int64_t>(d.row_floats());
  std::vector<int32_t> out(static_cast<size_t>(std::max<int64_t>(d.T, 1)), 0);
  std::vector<float> probs(out.size(), 0.0f);
  for (int32_t k = 0; k < count; ++k) {
    QfnSession& s = *sessions[order[static_cast<size_t>(k)]];
    const model::DraftRequest& r = *requests[order[static_cast<size_t>(k)]];
    // The id after each row: the window's picks, the kept ones as the keep recorded them, the
    // last kept one the token the runtime goes on from.
    std::vector<int32_t> ids(batch_tokens.begin() + s.first_row, batch_tokens.begin() + s.first_row + s.rows);
    if (s.rows_pending)
      for (int32_t i = 0; i < s.kept && static_cast<size_t>(i) < s.pending_ids.size(); ++i)
        ids[static_cast<size_t>(i)] = s.pending_ids[static_cast<size_t>(i)];
    if (s.kept >= 1 && s.kept <= 256) ids[static_cast<size_t>(s.kept - 1)] = r.last_token;
    s.rows_pending = false;
    const int32_t store = mtp_store(s.slot);
    const float* segment = rows + s.first_row * w;
    if (k >= most) {
      ++s.skipped;
      if (!d.keep_rows(store, segment, ids.data(), s.kept, s.position, error)) return {2, error};
      continue;
    }
    s.skipped = 0;
    // The slot's drafts stop at its own draft-confidence scale.
    d.threshold = d.host_threshold = s.cum.scale;
    const int32_t steps = d.max_drafts;
    d.max_drafts = std::min(steps, r.most);
    int32_t n = 0;
    const bool drafted =
        d.stage_rows(store, segment, s.rows, ids.data(), s.position, s.kept - 1, out.data(), error, probs.data(), &n);
    d.max_drafts = steps;
    if (!drafted) return {2, error};
    s.draft_count = std::clamp(std::min(n, r.most), 0, kSessionDrafts);
    std::copy(out.begin(), out.begin() + s.draft_count, s.draft_tokens.begin());
    std::copy(probs.begin(), probs.begin() + s.draft_count, s.draft_probs.begin());
  }
  // The slots drafted for took their rows; the solo store is live again for the solo windows.
  std::erase_if(rows_pending, [](const QfnSession* s) { return !s->rows_pending; });
  if (d.live_store != d.slots && !d.swap_kv(d.slots, error)) return {2, error};
  {
    core::DeviceScope scope(d.device);
    if (cudaStreamSynchronize(d.stream) != cudaSuccess) {
      cudaGetLastError();
      return {2, "mtp: its stream failed"};
    }
  }
  // The drafts are on their way: the window's commit is waited for behind them.
  if (!batch_commit(error)) return {2, error};
  return {};
}

model::Result QfnEngine::batch_draft_end(QfnSession& s, int32_t* ids, float* probs, int32_t capacity_out,
                                         int32_t* count) {
  if (count == nullptr) return {2, "qwen4exp: draft_end without a count"};
  if (s.pending_draft >= 0 && refs.dflash2 != nullptr) {
    s.draft_count = static_cast<int32_t>(refs.dflash2->read_draft(s.pending_draft, verify.stream, s.draft_tokens.data(),
                                                                  s.draft_probs.data(), kSessionDrafts));
    s.pending_draft = -1;
  }
  std::string error;
  if (!batch_commit(error)) return {2, error};
  const int32_t n = std::clamp(s.draft_count, 0, std::max(capacity_out, 0));
  for (int32_t i = 0; i < n; ++i) {
    if (ids != nullptr) ids[i] = s.draft_tokens[static_cast<size_t>(i)];
    if (probs != nullptr) probs[i] = s.draft_probs[static_cast<size_t>(i)];
  }
  *count = n;
  s.draft_count = 0;
  return {};
}

}  // namespace trevik::models::qwen4exp::serve
