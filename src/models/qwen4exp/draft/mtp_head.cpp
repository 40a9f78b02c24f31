// The reduced draft head's host tables: the id table over the pack's draft vocabulary (base
// tier, context slots, added tier), the context rows of recent tokens the vocabulary lacks, and
// the bank an added token opens; and the draft loop's continuation test.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "models/qwen4exp/draft/mtp_drafter.h"
#include "platform/log.h"
#include "platform/trace_settings.h"

namespace trevik::models::qwen4exp {

namespace {

// A reset refills at most 384 of the 512 context slots, so note_tokens still has room for 64 more
// ids before it stops, 64 short of the capacity.
constexpr int64_t kContextRows = 512;
constexpr int64_t kResetRows = 384;
constexpr int32_t kAddedTierDrafts = 32;

bool in_vocab(int32_t id, int64_t vocab) { return id >= 0 && id < vocab; }

}  // namespace

bool MtpDrafter::set_draft_vocab(const std::vector<uint8_t>& bytes, int64_t vocab, int32_t head_type,
                                 std::string& error) {
  // The old tables are cleared before any check, so both early returns leave head_n at 0 and no
  // stale ids or marks behind.
  n_vocab = vocab;
  head_table.clear();
  added_marks.clear();
  in_head.clear();
  ctx_pending.clear();
  ctx_ids.clear();
  head_n = 0;
  base_n = 0;
  proxy_n = 0;
  ctx_cap = 0;
  ctx_n = 0;
  bank = 0;
  tier_countdown = 0;
  // A missing or malformed vocabulary leaves the head over the whole vocabulary.
  if (bytes.size() < 4 || bytes.size() % 4 != 0) return true;
  const size_t count = bytes.size() / 4;
  std::vector<int32_t> ids(count);
  std::memcpy(ids.data(), bytes.data(), count * 4);
  for (int32_t id : ids)
    if (!in_vocab(id, vocab)) {
      error = "mtp: the draft vocabulary holds a token id outside the vocabulary";
      return false;
    }
  // The base tier is the longest leading run of ids that never decreases, and the first drop
  // starts the added tier. Ids 5, 9, 12, 3, 7 give base 3; with 512 context slots the table holds
  // base ids at 0 to 2, context slots at 3 to 514 and added ids at 515 and 516.
  size_t base = 1;
  while (base < count && ids[base] >= ids[base - 1]) ++base;
  base_n = base;
  ctx_cap = head_type == 8 || head_type == 13 || head_type == -1 ? kContextRows : 0;
  head_n = static_cast<int64_t>(count) + ctx_cap;
  head_table.reserve(static_cast<size_t>(head_n));
  head_table.insert(head_table.end(), ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(base));
  head_table.insert(head_table.end(), static_cast<size_t>(ctx_cap), -1);
  head_table.insert(head_table.end(), ids.begin() + static_cast<std::ptrdiff_t>(base), ids.end());
  proxy_n = base_n + static_cast<uint64_t>(ctx_cap);
  if (ctx_cap > 0) {
    in_head.assign(static_cast<size_t>(vocab), 0);
    for (int32_t id : ids) in_head[static_cast<size_t>(id)] = 1;
    platform::log_info("trevik mtp", "draft head context rows: %lld", static_cast<long long>(ctx_cap));
  }
  if (base < count) {
    added_marks.assign(static_cast<size_t>(vocab), 0);
    for (size_t i = base; i < count; ++i) added_marks[static_cast<size_t>(ids[i])] = 1;
    // An id listed in both tiers is already readable in the base tier, so it must not open bank 1.
    for (size_t i = 0; i < base; ++i) added_marks[static_cast<size_t>(ids[i])] = 0;
    platform::log_info("trevik mtp", "draft head tiers: %lld base rows, %lld added rows read after an added token",
                       static_cast<long long>(base), static_cast<long long>(count - base));
  }
  return true;
}

void MtpDrafter::add_context_token(int32_t id) {
  if (ctx_cap <= 0 || !in_vocab(id, n_vocab) || in_head.size() != static_cast<size_t>(n_vocab)) return;
  if (in_head[static_cast<size_t>(id)] != 0) return;
  if (static_cast<int64_t>(ctx_pending.size() + ctx_ids.size()) >= ctx_cap) return;
  // Marked while still pending, so a repeat of the id before the next write cannot take a second
  // slot.
  in_head[static_cast<size_t>(id)] = 1;
  ctx_pending.push_back(id);
}

void MtpDrafter::note_tokens(const int32_t* token_ids, int64_t count) {
  if (ctx_cap <= 0) return;
  for (int64_t i = 0; i < count; ++i) {
    if (static_cast<int64_t>(ctx_pending.size() + ctx_ids.size()) >= ctx_cap - 64) break;
    if (token_ids[i] >= 0) add_context_token(token_ids[i]);
  }
}

void MtpDrafter::take_context_rows() {
  if (ctx_pending.empty()) return;
  // Slots fill in arrival order behind those already written, so this must be computed before
  // ctx_n advances. With base_n 3 and ctx_n 2, the next id goes to index 5.
  const size_t at = static_cast<size_t>(base_n) + static_cast<size_t>(ctx_n);
  for (size_t i = 0; i < ctx_pending.size() && at + i < head_table.size(); ++i) head_table[at + i] = ctx_pending[i];
  ctx_ids.insert(ctx_ids.end(), ctx_pending.begin(), ctx_pending.end());
  ctx_n += static_cast<int64_t>(ctx_pending.size());
  ctx_pending.clear();
}

void MtpDrafter::reset_context_rows(const int32_t* history, int64_t end) {
  if (ctx_cap <= 0 || in_head.size() != static_cast<size_t>(n_vocab)) return;
  // Only ids absent from the draft vocabulary ever enter these two lists, so clearing their marks
  // leaves the vocabulary's own marks intact. It has to happen before the lists are emptied.
  for (int32_t id : ctx_ids) in_head[static_cast<size_t>(id)] = 0;
  for (int32_t id : ctx_pending) in_head[static_cast<size_t>(id)] = 0;
  for (int64_t i = 0; i < ctx_cap; ++i) head_table[static_cast<size_t>(base_n) + static_cast<size_t>(i)] = -1;
  ctx_ids.clear();
  ctx_pending.clear();
  ctx_n = 0;
  const int64_t cap = std::min(ctx_cap, kResetRows);
  int64_t counted = 0, from = end;
  // Walks back from the newest token, marking distinct missing ids with 2 until one more would
  // exceed the cap; from ends at the oldest position still covered. With a cap of 2 and history 7,
  // 8, 9, 8, it marks 8 and 9 and stops at 7.
  for (int64_t i = end - 1; i >= 0; --i) {
    const int32_t id = history[i];
    if (!in_vocab(id, n_vocab) || in_head[static_cast<size_t>(id)] != 0) {
      from = i;
      continue;
    }
    if (counted == cap) break;
    in_head[static_cast<size_t>(id)] = 2;
    ++counted;
    from = i;
  }
  for (int64_t i = from; i < end; ++i) {
    const int32_t id = history[i];
    if (in_vocab(id, n_vocab) && in_head[static_cast<size_t>(id)] == 2) {
      // The temporary mark is dropped because add_context_token refuses any nonzero one. It then
      // sets 1, so later repeats are skipped and ids queue in order of first appearance.
      in_head[static_cast<size_t>(id)] = 0;
      add_context_token(id);
    }
  }
}

void MtpDrafter::choose_bank(const int32_t* window_ids, int64_t n) {
  if (!added_marks.empty())
    for (int64_t i = 0; i < n; ++i)
      if (in_vocab(window_ids[i], n_vocab) && added_marks[static_cast<size_t>(window_ids[i])]) tier_countdown = kAddedTierDrafts;
  // The bank is read before the countdown drops, so the draft that saw the added token is the
  // first of the 32 and the 33rd returns to bank 0 unless another one restarts the count.
  bank = tier_countdown > 0 ? 1 : 0;
  if (tier_countdown > 0) --tier_countdown;
}

// The continuation test.

namespace {

float table_chance(float p) {
  if (p < 0.3f) return 0.12f;
  if (p < 0.5f) return 0.26f;
  if (p < 0.7f) return 0.43f;
  if (p < 0.8f) return 0.51f;
  if (p < 0.9f) return 0.59f;
  if (p < 0.95f) return 0.66f;
  if (p < 0.99f) return 0.79f;
  return 0.96f;
}

// Averages in log-odds, 35% rate and 65% p. Clamping p keeps its logarithm finite; rate is not
// clamped, so 0 or 1 would fix the result whatever p is. Rate 0.5 with p 0.9 gives about 0.81.
float blended_chance(float p, float rate) {
  const float c = std::min(std::max(p, 0.01f), 0.99f);
  const float logit = 0.35f * std::log(rate / (1.0f - rate)) + 0.65f * std::log(c / (1.0f - c));
  return 1.0f / (1.0f + std::exp(-logit));
}

}  // namespace

void MtpDrafter::set_calibration(const float* words) {
  std::copy(words, words + kMtpCalibrationWords, calibration.begin());
}

float MtpDrafter::derived_threshold() const {
  if (threshold >= 0) return threshold;
  // Maps 1.1 to 3.5 MB per expert onto 0 to 1, so at scale 1 the threshold runs from 0.35 to
  // 0.525; 2.3 MB gives 0.4375.
  float s = (ram_expert_mb() - 1.1f) / 2.4f;
  s = s < 0 ? 0.0f : std::min(s, 1.0f);
  return static_cast<float>(platform::exp_setting("cum_scale", 1.0)) * (0.5f * s + 1.0f) * 0.35f;
}

bool MtpDrafter::keep_drafting(const float* probs, int j) const {
  if (j < 0) return false;
  if (calibration[0] > 0.5f) {
    // V has 17 entries and R 16, so j = 15 is the last index for which V[j + 1] and R[j] stay
    // inside the calibration words.
    if (j + 2 > 17) return false;
    const float* V = calibration.data() + 2;
    const float* R = calibration.data() + 19;
    float A = 1.0f, B = 1.0f;
    for (int i = 0; i < j; ++i) {
      A *= blended_chance(probs[i], R[i]);
      B += A;
    }
    const float c = blended_chance(probs[j], R[j]);
    // For positive V this is (B + c * A) / V[j + 1] >= B / V[j] without the divisions: go on while
    // the ratio does not fall. At j = 0, V values of 10 and 14 need c of at least 0.4.
    return c * A * V[j] >= (V[j + 1] - V[j]) * B;
  }
  float q = 1.0f;
  // The product can only shrink as drafts are added. At a threshold of 0.35, two picks at 0.92
  // give 0.66 * 0.66 = 0.44 and continue, while a third gives 0.29 and stops.
  for (int i = 0; i <= j; ++i) q *= table_chance(probs[i]);
  return q >= (host_threshold >= 0 ? host_threshold : derived_threshold());
}

}  // namespace trevik::models::qwen4exp
