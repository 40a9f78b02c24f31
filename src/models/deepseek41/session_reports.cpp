// The draw outside a window and the expert-tier and KV-pool operations of a deepseek41 session:
// the serve runtime's questions about the cards' VRAM (tier counters, homes and slot lists, the
// pool line) and its orders (back or release cache positions, take lent VRAM back into the
// tiers), summed or repeated over the session's cards in index order.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/expert_tier.h"
#include "kernels/sampler/token_logprobs.h"
#include "model/session_args.h"
#include "models/deepseek41/session.h"
#include "platform/gpu/device_query.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"

namespace trevik::models::deepseek41 {

// Logit work runs on the head card alone, inside a DeviceScope for its device and on its stream,
// while the VRAM and position calls walk the cards. A session without ops_ reports empty or zero
// figures. Reports use open_tiers, which skips cards without a tier; release_vram, resize_vram and
// probe_env use every_tier, which fails unless each card yields one. The first two go through
// refit_tiers, which waits for the cards' streams and drops the kept prefill before any tier
// changes.
model::Result Session::set_logit_bias(const float* bias) {
  const int32_t h = head_card();
  core::DeviceScope scope(ops_of(h).device());
  return draw_->set_logit_bias(bias, stream_of(h));
}

model::Result Session::resample_row(int32_t row, const float* added, int32_t* out) {
  const int32_t h = head_card();
  core::DeviceScope scope(ops_of(h).device());
  return draw_->resample_row(rows_of(h).logits, row, added, out, stream_of(h));
}

model::Result Session::row_logprobs(int32_t first_row, int32_t rows, const int32_t* ids, int32_t alternatives,
                                    model::TokenLogprob* out) {
  const int32_t h = head_card();
  core::DeviceScope scope(ops_of(h).device());
  // Room for at most kDrawRows records, none for a negative count. Success from the draw must mean
  // that rows lies in that range, because the copy loop below reads one record per row.
  std::vector<kernels::LogprobRecord> records(static_cast<size_t>(std::clamp(rows, 0, kDrawRows)));
  const model::Result r =
      draw_->row_logprobs(rows_of(h).logits, first_row, rows, ids, alternatives, records.data(), stream_of(h));
  if (!r.ok()) return r;
  // Each row as the callers read it: its own id with its log-probability, then the alternatives.
  for (int32_t k = 0; k < rows; ++k) {
    const kernels::LogprobRecord& rec = records[static_cast<size_t>(k)];
    model::TokenLogprob* row = out + static_cast<int64_t>(k) * model::kLogprobPairs;
    row[0].id = ids[k];
    row[0].logprob = rec.logprob;
    for (int32_t j = 0; j + 1 < model::kLogprobPairs; ++j) row[1 + j] = {rec.top[j].id, rec.top[j].logprob};
  }
  return {};
}

// Cards without an open tier leave no gap, so an index into the result is not a card index: with
// only card 1 open, its tier sits at 0.
std::vector<core::ExpertTier*> Session::open_tiers() {
  std::vector<core::ExpertTier*> out;
  for (int32_t c = 0; ops_ && c < cards(); ++c)
    if (core::ExpertTier* t = open_tier(c)) out.push_back(t);
  return out;
}

std::array<uint64_t, 4> Session::tier_stats() {
  std::array<uint64_t, 4> out{0, 0, 0, 0};
  for (const core::ExpertTier* t : open_tiers()) {
    // The tier's counters: 0 VRAM, 1 CPU, 4 bus copies, 6 second card, 7 file.
    const uint64_t* n = t->counters;
    out[0] += n[0];
    // This figure includes the VRAM hits: 70 from VRAM and 20 from the CPU give 70 in the first
    // place and 90 here, so the CPU's share is the difference.
    out[1] += n[0] + n[1];
    out[2] += n[6] + n[4];
    out[3] += n[7];
  }
  return out;
}

std::vector<model::CardUsage> Session::tier_lists() {
  std::vector<model::CardUsage> out;
  for (const core::ExpertTier* t : open_tiers())
    for (const core::CardUsage& u : t->card_usage()) out.push_back({u.device, u.expert_slots, u.expert_bytes});
  return out;
}

int64_t Session::kv_backed_bytes() {
  int64_t sum = 0;
  for (int32_t c = 0; ops_ && c < cards(); ++c) sum += ops_of(c).mapped_bytes();
  return sum;
}

bool Session::tier_counts(int64_t& entries, std::vector<uint8_t>& homes, std::vector<uint64_t>& lookups) {
  return core::gather_expert_homes(open_tiers(), entries, homes, lookups);
}

// The context limit is checked before any card is touched. The cards are then backed in order with
// no undo: if card 1 falls short, card 0 keeps what it backed and the caller gets card 1's error
// text.
model::Result Session::back_positions(int64_t positions) {
  if (positions > model_.max_context()) return {model::Result::kNoFit, "deepseek41: positions past the context"};
  std::string error;
  for (int32_t c = 0; ops_ && c < cards(); ++c)
    if (!ops_of(c).ensure_positions(positions, error)) return {pool_short_code(), error};
  return {};
}

void Session::release_positions(int64_t positions) {
  const int64_t n = std::max<int64_t>(positions, 0);
  for (int32_t c = 0; ops_ && c < cards(); ++c) {
    core::DeviceScope scope(ops_of(c).device());
    ops_of(c).trim_positions(n);
  }
  history_len_ = std::min(n, history_len_);
  forget_drafted_from(n);
  if (n < static_cast<int64_t>(history_.size())) {
    history_.resize(static_cast<size_t>(n));
    // With 100 tokens of history cut to 60, a mark of 80 lies past the new end and is cleared,
    // while a mark of 50 stays.
    if (n < short_rows_below_) short_rows_below_ = 0;
  }
}

std::string Session::pool_line() {
  KvPool& pool = model_.kv_pools[0];
  uint64_t used = 0;
  {
    std::lock_guard<std::mutex> lock(pool.budget.mutex);
    used = pool.budget.used;
  }
  const uint64_t size = pool.bytes;
  // Both are unsigned, so a budget above the pool's size must be caught here or the difference
  // would wrap to a huge free figure.
  const uint64_t free = used < size ? size - used : 0;
  char line[200];
  std::snprintf(line, sizeof line, "KV pool %.0f of %.0f MiB free, this slot backs %.0f MiB",
                static_cast<double>(free) / 1048576.0, static_cast<double>(size) / 1048576.0,
                static_cast<double>(kv_backed_bytes()) / 1048576.0);
  return line;
}

int64_t Session::try_back(int64_t positions) {
  (void)positions;  // what a tier can take back depends on the card's free memory alone
  uint64_t sum = 0;
  for (int32_t c = 0; ops_ && c < cards(); ++c) {
    core::ExpertTier* t = open_tier(c);
    if (t == nullptr) continue;
    uint64_t free = 0, total = 0;
    std::string text;
    // A card whose memory cannot be read adds nothing, so a result of 0 does not prove that each
    // tier has the room it needs.
    if (!core::device_memory(ops_of(c).device(), free, total, text)) continue;
    sum += t->take_back_shortfall(free);
  }
  return static_cast<int64_t>(sum);
}

void Session::regrow_tier() {
  for (int32_t c = 0; ops_ && c < cards(); ++c) {
    core::ExpertTier* t = open_tier(c);
    // Asking with zero free bytes shows whether the tier needs anything at all; an answer of 0 is
    // taken as nothing to take back, and the card is left alone.
    if (t == nullptr || t->take_back_shortfall(0) == 0) continue;
    core::DeviceScope scope(ops_of(c).device());
    // Waits for all work on the device, not just this session's stream. A failed wait is not
    // fatal: cudaGetLastError clears the stored error so that a later check does not pick it up.
    if (cudaDeviceSynchronize() != cudaSuccess) cudaGetLastError();
    std::string error;
    if (!t->take_back(error, false))
      platform::log_warning("trevik deepseek41", "VRAM expert tier stays closed: %s", error.c_str());
    t->add_side_slots();
  }
}

// Unlike in open_tiers, entry i of the result is card i. On false, out may hold the tiers of
// earlier cards and must not be used.
bool Session::every_tier(std::vector<core::ExpertTier*>& out, std::string& error) {
  out.clear();
  for (int32_t c = 0; c < cards(); ++c) {
    std::string why;
    core::ExpertTier* t = nullptr;
    if (ops_) {
      core::DeviceScope scope(ops_of(c).device());
      t = ops_of(c).tier(why);
    }
    if (t == nullptr) {
      error = why.empty() ? "this session has no expert tier" : why;
      return false;
    }
    out.push_back(t);
  }
  return true;
}

void Session::drop_kept_prefill() {
  if (model_.prompt_holder == this) model_.prompt_holder = nullptr;
  // Only a warm path: any other belongs to the read under way. A warm one goes even between the
  // chunks of a read (its next chunk makes one again).
  if (!prefill_warm_) return;
  drop_prefill();
  prefill_warm_ = false;
}

// Nothing is altered until every card has yielded a tier, but a failure part way is not rolled
// back: if card 0 ends with 300 slots and card 1 fails, expert_slots receives 300 along with the
// error. A null expert_slots is allowed.
model::Result Session::refit_tiers(const std::function<bool(core::ExpertTier*, std::string&)>& fit,
                                   int64_t* expert_slots) {
  std::vector<core::ExpertTier*> tiers;
  std::string error;
  if (!every_tier(tiers, error)) return {model::Result::kFailed, error};
  for (int32_t c = 0; c < cards(); ++c) {
    core::DeviceScope scope(ops_of(c).device());
    if (cudaStreamSynchronize(stream_of(c)) != cudaSuccess) cudaGetLastError();
  }
  drop_kept_prefill();
  int64_t slots = 0;
  for (int32_t c = 0; c < cards(); ++c) {
    core::DeviceScope scope(ops_of(c).device());
    core::ExpertTier* t = tiers[static_cast<size_t>(c)];
    if (!fit(t, error)) {
      if (expert_slots) *expert_slots = slots;
      return {model::Result::kFailed, error};
    }
    slots += t->total_slots();
  }
  if (expert_slots) *expert_slots = slots;
  return {};
}

model::Result Session::release_vram(bool sleep, int64_t* expert_slots) {
  return refit_tiers(
      [&](core::ExpertTier* t, std::string& error) {
        if (sleep) {
          t->lend_all_slots();
          return true;
        }
        if (!t->take_back(error, false)) return false;
        t->add_side_slots();
        return true;
      },
      expert_slots);
}

model::Result Session::resize_vram(int64_t reserve_mib, int64_t* expert_slots) {
  // Clamping first keeps a huge request at the limit: 3000000000 becomes 2147483647, where a bare
  // cast would turn it negative.
  const int32_t reserve = static_cast<int32_t>(std::clamp<int64_t>(reserve_mib, INT32_MIN, INT32_MAX));
  return refit_tiers([&](core::ExpertTier* t, std::string& error) { return t->refit_vram(reserve, error); },
                     expert_slots);
}

model::Result Session::probe_env(model::ProbeEnv& env) {
  std::vector<core::ExpertTier*> tiers;
  std::string error;
  if (!every_tier(tiers, error)) return {model::Result::kFailed, error};
  for (int32_t c = 0; c < cards(); ++c) {
    core::DeviceScope scope(ops_of(c).device());
    if (cudaStreamSynchronize(stream_of(c)) != cudaSuccess) cudaGetLastError();
    tiers[static_cast<size_t>(c)]->probe_env(env);
  }
  return {};
}

}  // namespace trevik::models::deepseek41
