// The inkling2 session's share of the card's memory while experts live in RAM: where its decode
// lookups were served, the routing heat it folds into the model, the rebalances of the expert
// copies every 256 positions and between windows, the room made at the start of a conversation,
// and the VRAM release, resize and boundary answers of the serve runtime.
#include <algorithm>
#include <limits>

#include "models/inkling2/kernels/route.h"
#include "models/inkling2/session.h"
#include "platform/fatal.h"
#include "platform/gpu/window_sync.h"
#include "platform/log.h"

namespace trevik::models::inkling2 {
namespace {

// Turns the cards' routing counters into lookup tallies and into heat that decides which RAM
// experts get a card copy. Kernels add to per-session counters that are never reset here, so the
// host works with differences against its last snapshot. Sessions on one model are summed before
// the model sees the heat. Swaps, refills, sleep and resize fold the heat first, because lookups
// are credited to the place an expert holds at the moment of counting. A failed counter read
// wedges the model, after which these methods stop doing work.
constexpr int64_t kSnapshotStep = 256;
constexpr int32_t kMaxBoundary = 16;

}  // namespace

// Sums the per-lane counters into lookups_, and skips the device reads while counters_dirty_ is
// false and the size still fits. On failure lookups_ may hold a partial sum, so the flag stays set
// and the next call reads again.
bool Session::read_lookup_counters() {
  const size_t n = static_cast<size_t>(geometry_->block_count) * static_cast<size_t>(geometry_->expert_count);
  if (!counters_dirty_ && lookups_.size() == n) return true;
  lookups_.assign(n, 0);
  lookups_staging_.assign(n, 0);
  int current = -1;
  cudaGetDevice(&current);
  bool ok = true;
  for (const CardLane& l : lanes_) {
    if (l.lookup_counts == nullptr) continue;
    cudaSetDevice(l.device);
    // The copy is asynchronous and the staging buffer is reused by the next lane, so the stream is
    // waited for before the values are added. After one failure the short-circuit skips the
    // remaining copies.
    ok = ok && cudaMemcpyAsync(lookups_staging_.data(), l.lookup_counts, n * 4, cudaMemcpyDeviceToHost, l.stream) ==
                   cudaSuccess;
    ok = ok && core::window_sync::host_sync(l.stream) == cudaSuccess;
    if (ok)
      for (size_t i = 0; i < n; ++i) lookups_[i] += lookups_staging_[i];
  }
  if (current >= 0) cudaSetDevice(current);
  if (!ok) {
    // Reading the error clears it, so a later launch check does not report this failure as its
    // own.
    cudaGetLastError();
    counters_dirty_ = true;
    return false;
  }
  counters_dirty_ = false;
  return true;
}

// Says where a lookup of this expert is served: 1 on the card, 2 on the card through a loan, 3 in
// a peer slot, 0 none of these. Without slot tables it answers 1.
int32_t Session::expert_home(int32_t layer, int32_t expert) const {
  const InklingModel& m = model_;
  const int32_t E = geometry_->expert_count;
  const size_t l = static_cast<size_t>(layer);
  if (m.slot_of.empty() || l >= m.slot_of.size() || m.slot_of[l].empty()) return 1;
  const int32_t slot = m.slot_of[l][static_cast<size_t>(expert)];
  // The last ram_count slots of a layer are the RAM ones. With 64 experts and 40 in RAM, slots 0
  // to 23 are resident on the card.
  if (slot < E - m.ram_count[l]) return 1;
  const size_t id = l * static_cast<size_t>(E) + static_cast<size_t>(expert);
  const bool loaned = id < m.loaned.size() && m.loaned[id] != 0;
  // A loaned expert may also have a copy slot, so the loan is excluded here to keep its lookups in
  // the loaned tally.
  if (id < m.copy_slot.size() && m.copy_slot[id] != 0 && !loaned) return 1;
  if (loaned) return 2;
  if (!m.peer_slot_of.empty() && id < m.peer_slot_of.size() && m.peer_slot_of[id] >= 0) return 3;
  return 0;
}

// Credits the lookups since the previous call to each expert's present home. It must run before a
// copy, loan or slot moves, or the older lookups would be booked to the new place.
bool Session::count_lookups() {
  if (!model_.spill_active || lookup_counts_ == nullptr) return true;
  counters_dirty_ = true;
  if (!read_lookup_counters()) {
    model_.wedge("expert lookup counters could not be read; restart the engine");
    return false;
  }
  const int32_t E = geometry_->expert_count;
  for (size_t i = 0; i < lookups_.size(); ++i) {
    const int32_t seen = i < lookups_seen_.size() ? lookups_seen_[i] : 0;
    if (lookups_[i] == seen) continue;
    // The counters are 32-bit and may wrap: the difference is taken in 32 bits.
    const int32_t d = static_cast<int32_t>(static_cast<uint32_t>(lookups_[i]) - static_cast<uint32_t>(seen));
    lookups_all_ += d;
    // The index is layer-major: with 64 experts, entry 130 is layer 2, expert 2. Home 0 adds to
    // lookups_all_ and to no other tally.
    switch (expert_home(static_cast<int32_t>(i / static_cast<size_t>(E)), static_cast<int32_t>(i % static_cast<size_t>(E)))) {
      case 1: lookups_card_ += d; break;
      case 2: lookups_card_ += d; lookups_loaned_ += d; break;
      case 3: lookups_second_ += d; break;
      default: break;
    }
  }
  lookups_seen_ = lookups_;
  return true;
}

// Adds the routes of n rows, starting at row first, to this session's heat counters on the device.
// The pending record is cleared even when nothing is folded, so callers copy it before calling.
void Session::fold_rows(int32_t n, cudaStream_t stream, int32_t first) {
  pending_rows_ = {};
  if (n <= 0 || heat_ == nullptr) return;
  const int32_t K = geometry_->expert_used;
  heat_fold(static_cast<const int32_t*>(route_ids_) + static_cast<int64_t>(first) * K,
            static_cast<const int32_t*>(visit_layers_), static_cast<int>(geometry_->visits.size()), shared_->rows, n, K,
            geometry_->expert_count, static_cast<uint32_t*>(heat_), stream != nullptr ? stream : stream_);
  heat_rows_ += static_cast<uint64_t>(n);
}

// Folds the pending rows that lie before position p and drops the rest. With position 100, first
// 2, 5 rows and p 105, 105 - 2 - 100 keeps 3 rows.
void Session::fold_pending_heat(int64_t p) {
  const PendingRows q = pending_rows_;
  if (q.rows <= 0) return;
  const int64_t kept = std::min<int64_t>(std::max<int64_t>(p - q.first - q.position, 0), q.rows);
  fold_rows(static_cast<int32_t>(kept), stream_, q.first);
}

// Gathers the heat gained since the last fold from the sessions sharing this state and passes one
// sum to the model. Lookups of these sessions are counted before the model is given new heat.
// Returns false once the model is wedged.
bool Session::fold_heat() {
  if (model_.wedged) return false;
  if (heat_ == nullptr) return true;
  const char* lost = "expert lookup counters could not be read; restart the engine";
  for (Session* s : shared_->sessions) {
    if (s->lookup_counts_ == nullptr) continue;
    if (!s->count_lookups()) return false;
  }
  const size_t n = static_cast<size_t>(geometry_->block_count) * static_cast<size_t>(geometry_->expert_count);
  std::vector<uint32_t> sum(n, 0);
  std::vector<int32_t> now(n);
  uint64_t rows = 0;
  for (Session* s : shared_->sessions) {
    // Heat kernels queued on the session's stream must have finished, or the snapshot would miss
    // their rows while heat_rows_ already counts them.
    if (core::window_sync::host_sync(s->stream_) != cudaSuccess ||
        cudaMemcpy(now.data(), s->heat_, n * 4, cudaMemcpyDeviceToHost) != cudaSuccess) {
      cudaGetLastError();
      model_.wedge(lost);
      return false;
    }
    // A snapshot of the wrong size restarts from zero, so the whole counter value counts as new.
    // The subtraction below is unsigned and survives a wrap.
    if (s->heat_snapshot_.size() != n) s->heat_snapshot_.assign(n, 0);
    for (size_t i = 0; i < n; ++i)
      sum[i] += static_cast<uint32_t>(now[i]) - static_cast<uint32_t>(s->heat_snapshot_[i]);
    s->heat_snapshot_ = now;
    rows += s->heat_rows_;
    // The row count belongs to the same interval as the heat difference, so it restarts together
    // with the snapshot.
    s->heat_rows_ = 0;
  }
  if (rows > 0) model_.fold_heat(sum, static_cast<int64_t>(rows));
  return true;
}

// The single-session condition: a use count of 1 means no other session shares the state. With
// more sessions, keep_rows does the rebalancing between windows instead.
bool Session::can_rebalance() const {
  const InklingModel& m = model_;
  return m.spill_active && m.request.expert_cache <= 0 && !m.asleep && !m.copy_list.empty() && shared_ &&
         shared_.use_count() == 1;
}

// Schedules the next boundary, then folds heat and swaps copies. The schedule advances even when
// rebalancing is not possible. Unforced, a boundary of 256 and p = 600 move it to 768; forced, it
// becomes 856.
void Session::rebalance_at(int64_t p, bool forced) {
  if (model_.wedged) return;
  if (forced) {
    next_snapshot_ = p + kSnapshotStep;
  } else if (next_snapshot_ <= p) {
    while (next_snapshot_ <= p) next_snapshot_ += kSnapshotStep;
  }
  if (!can_rebalance()) return;
  if (!fold_heat()) return;
  const int64_t before = model_.copies_and_loans();
  const int32_t swaps = model_.swap_copies(64);
  if (swaps > 0 || model_.wedged)
    model_.spill_line("rebalance at " + std::to_string(p) + " (" + std::to_string(swaps) + " swaps)", before, 0, true,
                      false);
}

// Lookups served by loans are counted while the loan flags are still set; after the recall,
// expert_home would no longer answer 2 for them. A negative position marks the recall made for
// sleep.
bool Session::recall_prompt_loan(int64_t position) {
  if (model_.wedged) return false;
  if (!model_.loans.empty() && !count_lookups()) return false;
  return model_.recall_loans(stream_, position < 0 ? std::string("prompt loan recall at sleep")
                                                   : "prompt loan recall at " + std::to_string(position));
}

// Shrinks oversized caches at the start of a conversation and offers the freed memory to expert
// copies. Returns false only when the model is wedged.
bool Session::prepare_room(int64_t end, int64_t start) {
  const int64_t q = growth_quantum();
  const int64_t C = model_.context_limit;
  // Rounds end up to the growth quantum, at least one quantum and at most the context limit. With
  // a quantum of 1024, end 2500 gives 3072; work then goes on only if backed_ is at least 6144,
  // which avoids trimming for small gains.
  const int64_t t = std::min(std::max(q, (end + q - 1) / q * q), C);
  if ((start > 0 && t < 1) || backed_ < 2 * t) return true;
  if (!fold_heat()) return false;
  if (t < backed_) trim_caches(t);
  if (static_cast<int64_t>(model_.copy_list.size()) < model_.ram_expert_count && !model_.asleep) {
    const int64_t before = model_.copies_and_loans();
    const uint64_t reserve = model_.vram_reserve > 0 ? model_.vram_reserve : model_.vram_reserve_auto;
    const uint64_t need = kv_need_bytes(t);
    // The caches' own need for t is added to the larger of the two reserves, so the copies do not
    // take memory this conversation is about to grow into.
    model_.refill_expert_copies(need + std::max(model_.vram_keep, reserve));
    model_.report_shortage("position " + std::to_string(start));
    model_.spill_line(start == 0 ? "new conversation" : "resume at " + std::to_string(start), before, need, false,
                      false);
  }
  return !model_.wedged;
}

// Puts the expert copies to sleep or wakes them. The order matters: finish the stream, fold heat
// under the old placement, recall loans, then move copies. Without spilling, or with a fixed
// expert cache, it succeeds and leaves expert_slots untouched.
model::Result Session::release_vram(bool sleep, int64_t* expert_slots) {
  if (model_.wedged) return wedged_result();
  InklingModel& m = model_;
  // Experts resident on the card plus copies. With 2560 experts, 2000 of them in RAM and 300
  // copies, this is 860. It reads copy_list when called, so it is evaluated after the move.
  const auto on_card = [&] {
    return static_cast<int64_t>(geometry_->block_count) * geometry_->expert_count +
           static_cast<int64_t>(m.copy_list.size()) - m.ram_expert_count;
  };
  if (!m.spill_active || m.request.expert_cache > 0) return {};
  std::lock_guard<std::recursive_mutex> lock(m.forward_lock);
  if (core::window_sync::host_sync(stream_) != cudaSuccess) {
    cudaGetLastError();
    return wedged_result();
  }
  if (!fold_heat()) return wedged_result();
  if (sleep && !recall_prompt_loan(-1)) return wedged_result();
  if (!m.sleep_wake(sleep))
    return {model::Result::kFailed, sleep ? "inkling2: the expert copies could not go back to RAM"
                                          : "inkling2: the expert copies could not come back to the card"};
  if (expert_slots != nullptr) *expert_slots = on_card();
  return {};
}

// Changes the memory left free on the card. The stream is finished and heat folded first because
// the change can send copies back to RAM.
model::Result Session::resize_vram(int64_t reserve_mib, int64_t* expert_slots) {
  InklingModel& m = model_;
  if (m.wedged) return wedged_result();
  std::lock_guard<std::recursive_mutex> lock(m.forward_lock);
  if (core::window_sync::host_sync(stream_) != cudaSuccess) {
    cudaGetLastError();
    return {model::Result::kFailed, "inkling2: the session stream failed before resizing VRAM"};
  }
  if (!fold_heat()) return wedged_result();
  // A negative argument falls back to the reserve of the original request, and a negative request
  // counts as 0.
  const int64_t mib = reserve_mib >= 0 ? reserve_mib : std::max<int64_t>(m.request.vram_reserve_mib, 0);
  const bool ok = m.set_vram_reserve(static_cast<uint64_t>(mib) * kMiB);
  // Filled in even when the resize failed, so the caller learns the present count; -1 means the
  // count does not apply.
  if (expert_slots != nullptr)
    *expert_slots = m.spill_active && m.request.expert_cache <= 0
                        ? static_cast<int64_t>(geometry_->block_count) * geometry_->expert_count +
                              static_cast<int64_t>(m.copy_list.size()) - m.ram_expert_count
                        : -1;
  if (!ok)
    return {model::Result::kFailed, "inkling2: the card cannot leave " + std::to_string(mib) +
                                        " MiB free: the experts it holds are not copies, or the copies could not go back"};
  return {};
}

// Returns how many tokens may run before the nearest rebalance, loan commit or cache growth,
// capped at 16. Candidates lie strictly beyond p, so 0 means there is no boundary to respect. At p
// = 250 with a snapshot at 256 the answer is at most 6.
int32_t Session::tokens_to_boundary(int64_t p) {
  if (heat_ == nullptr || !shared_ || shared_.use_count() > 1) return 0;
  int64_t best = std::numeric_limits<int64_t>::max();
  if (can_rebalance() && next_snapshot_ >= 0) {
    int64_t next = next_snapshot_;
    bool overflow = false;
    // Steps a local copy past p and leaves next_snapshot_ to rebalance_at. The guard stops before
    // the addition could overflow.
    while (next <= p && !overflow) {
      if (next > std::numeric_limits<int64_t>::max() - kSnapshotStep)
        overflow = true;
      else
        next += kSnapshotStep;
    }
    if (!overflow) best = std::min(best, next - p);
  }
  if (model_.loan_commit_at > p) best = std::min(best, model_.loan_commit_at - p);
  if (!model_.copy_list.empty() && backed_ < model_.context_limit) {
    if (p < backed_) {
      best = std::min(best, backed_ - p);
    } else {
      const int64_t q = growth_quantum();
      // Past the backed length, the next quantum multiple counts. At p = 2048 with a quantum of
      // 1024 this gives 1024, not 0.
      best = std::min(best, (p / q + 1) * q - p);
    }
  }
  if (best == std::numeric_limits<int64_t>::max()) return 0;
  return static_cast<int32_t>(std::min<int64_t>(best, kMaxBoundary));
}

// Folds the rows each session kept after a window, then rebalances once enough rows have gathered.
// Entries that are not inkling2 sessions are skipped for folding.
model::Result Session::keep_rows(model::ModelSession* const* sessions, const int32_t* kept, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    auto* s = dynamic_cast<Session*>(sessions[i]);
    if (s == nullptr) continue;
    const PendingRows q = s->pending_rows_;
    if (q.rows > 0) {
      // kept counts from the window's first row, so rows before q.first are subtracted: kept 5,
      // first 2 and 4 pending rows fold 3.
      const int32_t r = std::min(q.rows, std::max(kept[i] - q.first, 0));
      s->fold_rows(r, s->stream_, q.first);
    }
    for (const BatchRows& b : batch_rows_) {
      if (b.session != s) continue;
      // Batch rows sit in this session's route buffer, so they go to its own heat; fold_heat sums
      // over the sessions anyway. Here b.first is just the offset into that buffer and is not
      // subtracted from kept.
      const int32_t r = std::min(b.rows, std::max(kept[i], 0));
      pending_rows_ = {};
      fold_rows(r, stream_, b.first);
    }
  }
  // Emptied so that the next call cannot fold the same rows twice.
  batch_rows_.clear();
  InklingModel& m = model_;
  const bool rebalance = heat_ != nullptr && m.spill_active && m.request.expert_cache <= 0 && !m.asleep &&
                         !m.copy_list.empty() && static_cast<int64_t>(m.copy_list.size()) < m.ram_expert_count &&
                         shared_.use_count() > 1;
  if (!rebalance) return {};
  for (int32_t i = 0; i < count; ++i)
    if (kept[i] > 0) shared_->rebalance_rows += static_cast<uint64_t>(kept[i]);
  // The threshold averages 256 kept rows per session: four sessions wait for 1024 rows together,
  // however they are divided.
  if (shared_->rebalance_rows < static_cast<uint64_t>(count) * 256) return {};
  shared_->rebalance_rows = 0;
  std::lock_guard<std::recursive_mutex> lock(m.forward_lock);
  if (!fold_heat()) return wedged_result();
  const int64_t before = m.copies_and_loans();
  const int32_t swaps = m.swap_copies(64);
  if (swaps > 0 || m.wedged)
    m.spill_line("rebalance between windows (" + std::to_string(swaps) + " swaps)", before, 0, true, false);
  if (m.wedged) return wedged_result();
  return {};
}

}  // namespace trevik::models::inkling2
