// Changing the set of experts on a second card: adaptive swaps (plain and exclusive),
// reassignments, loans, placement, sleep and wake, and the tier's piecewise slot copies.
#include <algorithm>

#include "core/file_expert_source.h"
#include "core/peer_cuda_check.h"
#include "core/peer_experts.h"
#include "pack/expert_layout.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"

namespace trevik::core {

namespace {

// An expert on neither card must reach this score before a swap is considered for it.
constexpr float kWantedFloor = 2.0f;
// A newcomer must beat the expert it pushes out by this much, so that close scores don't trade
// places back and forth: against 2.0, a score of 3.4 is refused and 3.5 is enough.
constexpr float kSwapMargin = 1.5f;

// Polls without blocking. Not ready and a real error both count as not done, and the error state
// is cleared so that a later cudaGetLastError does not pick it up.
bool event_done(cudaEvent_t event) {
  const cudaError_t e = cudaEventQuery(event);
  if (e != cudaSuccess) cudaGetLastError();
  return e == cudaSuccess;
}

}  // namespace

// Pairs experts within one layer: the best wanted with the weakest held, the second best with the
// second weakest, and so on. With wanted scores 5.0 and 3.0 against held scores 1.0 and 2.0, the
// first pair is kept with a gain of 4.0, and the second is refused because 3.0 is below 2.0 + 1.5.
std::vector<PeerSwap> choose_peer_swaps(const std::vector<float>& scores,
                                        const std::vector<int32_t>& main_slot_of,
                                        const std::vector<int32_t>& peer_slot_of,
                                        const std::vector<uint8_t>& busy,
                                        const std::vector<uint8_t>& swap_hold, int64_t n_layers,
                                        int64_t n_experts, int64_t max_swaps) {
  std::vector<PeerSwap> chosen;
  // A vector that is too short reads as the fallback: score 0, in no slot, not busy, not on hold.
  auto at = [](const auto& v, size_t i, auto fallback) { return i < v.size() ? v[i] : fallback; };
  for (int64_t layer = 0; layer < n_layers; ++layer) {
    std::vector<PeerSwapCandidate> wanted, held;
    for (int64_t e = 0; e < n_experts; ++e) {
      const size_t i = static_cast<size_t>(layer * n_experts + e);
      const float score = at(scores, i, 0.0f);
      const bool on_main = at(main_slot_of, i, -1) >= 0;
      const bool on_peer = at(peer_slot_of, i, -1) >= 0;
      if (!on_peer && !on_main && at(busy, i, uint8_t{0}) == 0 && score >= kWantedFloor)
        wanted.push_back({score, static_cast<int32_t>(e)});
      // An expert the main card holds as well is ranked at -1, so its duplicate on this card goes
      // before one with a score of 0 or more.
      if (on_peer && at(swap_hold, i, uint8_t{0}) == 0)
        held.push_back({on_main ? -1.0f : score, static_cast<int32_t>(e)});
    }
    if (wanted.empty() || held.empty()) continue;
    std::stable_sort(wanted.begin(), wanted.end(),
                     [](const auto& a, const auto& b) { return a.score > b.score; });
    const size_t k = std::min(held.size(), wanted.size());
    std::partial_sort(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(k), held.end(),
                      [](const auto& a, const auto& b) { return a.score < b.score; });
    for (size_t i = 0; i < k; ++i) {
      // Wanted scores fall and held scores rise along the lists, so once one pair misses the
      // margin, the later ones miss it too.
      if (wanted[i].score < held[i].score + kSwapMargin) break;
      chosen.push_back(
          {wanted[i].score - held[i].score, static_cast<int32_t>(layer), wanted[i].expert, held[i].expert});
    }
  }
  // The cap counts swaps over all layers, so the largest gains must come first before the list is
  // cut.
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const auto& a, const auto& b) { return a.gain > b.gain; });
  if (static_cast<int64_t>(chosen.size()) > max_swaps)
    chosen.resize(static_cast<size_t>(std::max<int64_t>(max_swaps, 0)));
  return chosen;
}

// Only queues copies on read_stream; finish_swaps enters the newcomers in slot_of later. With a
// plain source the slot is overwritten at once. An exclusive tier must first save the outgoing
// expert to RAM, so its swap has two stages: the eviction here and the refill in
// finish_exclusive_swaps. True can also mean that there was nothing to swap.
bool PeerExperts::swap_experts(const std::vector<float>& scores, const std::vector<int32_t>& main_slot_of,
                               int64_t max_swaps, std::string& error) {
  if (!pending_evictions.empty() || max_swaps < 1 || device < 0) return true;
  // Experts on their way in are not in slot_of yet; without this mark they could be chosen again
  // for a second slot.
  std::vector<uint8_t> busy(slot_of.size(), 0);
  for (const Pair& p : pending_refills)
    if (p.first >= 0 && static_cast<size_t>(p.first) < busy.size()) busy[static_cast<size_t>(p.first)] = 1;
  const std::vector<PeerSwap> kept =
      choose_peer_swaps(scores, main_slot_of, slot_of, busy, swap_hold, n_layers, n_experts, max_swaps);
  if (kept.empty()) return true;
  DeviceScope scope(device);
  if (exclusive_source == nullptr) {
    for (const PeerSwap& s : kept) {
      const int32_t slot = slot_for(s.layer, s.out);
      const void* host = source != nullptr ? source->blob(s.layer, s.in) : nullptr;
      if (slot < 0 || host == nullptr) continue;
      if (cudaError_t e =
              cudaMemcpyAsync(slots.slot_ptr(slot), host, static_cast<size_t>(layer_bytes(s.layer)),
                              cudaMemcpyHostToDevice, read_stream);
          e != cudaSuccess) {
        error = peer_cuda_check("refill", e);
        return false;
      }
      // The old content is about to be overwritten, so the outgoing expert leaves the map now. The
      // newcomer enters it only after refill_event, and in between neither is found in this slot.
      slot_of[static_cast<size_t>(s.layer * n_experts + s.out)] = -1;
      pending_refills.emplace_back(static_cast<int32_t>(s.layer * n_experts + s.in), slot);
      ++refills_issued;
    }
    // Recording again moves the event behind everything queued on the stream so far, so this one
    // event also covers refills pending from earlier calls.
    if (cudaError_t e = cudaEventRecord(refill_event, read_stream); e != cudaSuccess) {
      error = peer_cuda_check("refill event", e);
      return false;
    }
    return true;
  }
  FileExpertSource& ram = *exclusive_source;
  bool added = false;
  for (const PeerSwap& s : kept) {
    const int32_t slot = slot_for(s.layer, s.out);
    if (slot < 0 || !ram.is_resident(s.layer, s.in)) continue;
    // Stays -1 when RAM already holds the outgoing expert and nothing has to be saved.
    int64_t place = -1;
    if (!ram.is_resident(s.layer, s.out)) {
      uint64_t taken = 0;
      void* host = ram.take_place(s.layer, taken);
      if (host == nullptr) continue;
      if (cudaError_t e =
              cudaMemcpyAsync(host, slots.slot_ptr(slot), static_cast<size_t>(layer_bytes(s.layer)),
                              cudaMemcpyDeviceToHost, read_stream);
          e != cudaSuccess) {
        ram.give_place(s.layer, taken);
        error = peer_cuda_check("evict", e);
        return false;
      }
      place = static_cast<int64_t>(taken);
    }
    // The slot has only been read so far, so slot_of keeps naming the outgoing expert and it stays
    // usable until the eviction is finished.
    pending_evictions.push_back({s.layer, s.in, s.out, slot, place});
    added = true;
  }
  if (added) {
    if (cudaError_t e = cudaEventRecord(evict_event, read_stream); e != cudaSuccess) {
      error = peer_cuda_check("evict event", e);
      return false;
    }
  }
  return true;
}

// Turns finished evictions into refills. RAM must adopt the outgoing expert before its slot is
// overwritten, or no copy of it would be left. Without wait, false means the evictions are still
// running and a later call has to try again.
bool PeerExperts::finish_exclusive_swaps(bool wait) {
  if (pending_evictions.empty()) return true;
  DeviceScope scope(device);
  if (wait) {
    if (cudaEventSynchronize(evict_event) != cudaSuccess) cudaGetLastError();
  } else if (!event_done(evict_event)) {
    return false;
  }
  FileExpertSource& ram = *exclusive_source;
  for (const PendingEviction& r : pending_evictions) {
    const size_t out_index = static_cast<size_t>(r.layer * n_experts + r.out);
    // The slot no longer belongs to the outgoing expert, so the saved bytes are of no use and
    // their place goes back to RAM.
    if (slot_of[out_index] != r.slot) {
      if (r.place >= 0) ram.give_place(r.layer, static_cast<uint64_t>(r.place));
      continue;
    }
    // RAM held the outgoing expert when the swap was queued but has dropped it since. The slot is
    // now the copy to keep, so the swap is given up.
    if (r.place < 0 && !ram.is_resident(r.layer, r.out)) continue;
    if (r.place >= 0 && !ram.adopt(r.layer, r.out, static_cast<uint64_t>(r.place))) {
      ram.give_place(r.layer, static_cast<uint64_t>(r.place));
      continue;
    }
    const void* host = ram.peek(r.layer, r.in);
    const bool copied =
        host != nullptr &&
        cudaMemcpyAsync(slots.slot_ptr(r.slot), host, static_cast<size_t>(layer_bytes(r.layer)),
                        cudaMemcpyHostToDevice, read_stream) == cudaSuccess;
    if (!copied) {
      cudaGetLastError();
      platform::log_warning("peer", "peer experts: an exclusive swap failed (layer %d, expert %d)", r.layer,
                            r.in);
      continue;
    }
    slot_of[out_index] = -1;
    pending_refills.emplace_back(static_cast<int32_t>(r.layer * n_experts + r.in), r.slot);
    ++refills_issued;
  }
  pending_evictions.clear();
  if (pending_refills.empty()) return true;
  if (cudaEventRecord(refill_event, read_stream) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  return true;
}

// Makes finished refills visible in slot_of. For an exclusive tier, a call without wait may get no
// further than queueing the refills, and a later call then publishes them.
void PeerExperts::finish_swaps(bool wait) {
  if (device < 0 || !finish_exclusive_swaps(wait) || pending_refills.empty()) return;
  DeviceScope scope(device);
  if (wait) {
    if (cudaEventSynchronize(refill_event) != cudaSuccess) {
      cudaGetLastError();
      return;
    }
  } else if (!event_done(refill_event)) {
    return;
  }
  for (const Pair& p : pending_refills) {
    slot_of[static_cast<size_t>(p.first)] = p.second;
    // RAM was the source of the refill, so its copy may go only once refill_event has passed. The
    // index splits back into layer and expert: with 64 experts per layer, 130 is layer 2, expert
    // 2.
    if (exclusive_source != nullptr) exclusive_source->evict(p.first / n_experts, p.first % n_experts);
  }
  pending_refills.clear();
}

// Covers both stages of a swap, as flat indices (layer * n_experts + expert). An expert listed
// here can't be found through slot_of yet.
std::vector<int64_t> PeerExperts::pending_experts() const {
  std::vector<int64_t> out;
  for (const Pair& p : pending_refills) out.push_back(p.first);
  for (const PendingEviction& r : pending_evictions) out.push_back(r.layer * n_experts + r.in);
  return out;
}

// Hands the slot of one expert to another, which may be of a different layer. Cases that rule out
// the move are counted and still return true; false is kept for CUDA errors. The copy is
// asynchronous, so host_blob must stay valid until refill_event has passed, and the new layer's
// blob must fit the slot.
bool PeerExperts::reassign(int64_t old_layer, int64_t old_expert, int64_t new_layer, int64_t new_expert,
                           const void* host_blob, std::string& error) {
  const int32_t g = slot_for(old_layer, old_expert);
  if (old_layer >= 0 && old_layer < n_layers && old_expert >= 0 && old_expert < n_experts)
    swap_hold[static_cast<size_t>(old_layer * n_experts + old_expert)] = 0;
  const int32_t new_index = static_cast<int32_t>(new_layer * n_experts + new_expert);
  if (g < 0) {
    ++reassign_not_resident;
    return true;
  }
  // A queued refill is already writing to this slot, so its old expert can't be relied on any more
  // and leaves the map.
  for (const Pair& p : pending_refills)
    if (p.second == g) {
      slot_of[static_cast<size_t>(old_layer * n_experts + old_expert)] = -1;
      ++reassign_slot_busy;
      return true;
    }
  // An index out of range ends up in this counter as well.
  if (slot_for(new_layer, new_expert) >= 0 || new_layer < 0 || new_layer >= n_layers || new_expert < 0 ||
      new_expert >= n_experts) {
    ++reassign_already_resident;
    return true;
  }
  if (host_blob == nullptr) {
    ++reassign_no_host_copy;
    return true;
  }
  for (const Pair& p : pending_refills)
    if (p.first == new_index) {
      ++reassign_already_pending;
      return true;
    }
  for (const PendingEviction& r : pending_evictions) {
    // The slot is promised to the newcomer of a queued exclusive swap, which will fill it after
    // the eviction.
    if (r.slot == g) {
      ++reassign_slot_busy;
      return true;
    }
    if (r.layer == new_layer && r.in == new_expert) {
      ++reassign_already_pending;
      return true;
    }
  }
  DeviceScope scope(device);
  if (cudaError_t e =
          cudaMemcpyAsync(slots.slot_ptr(g), host_blob, static_cast<size_t>(layer_bytes(new_layer)),
                          cudaMemcpyHostToDevice, read_stream);
      e != cudaSuccess) {
    error = peer_cuda_check("reassign", e);
    return false;
  }
  slot_of[static_cast<size_t>(old_layer * n_experts + old_expert)] = -1;
  pending_refills.emplace_back(new_index, g);
  ++refills_issued;
  if (cudaError_t e = cudaEventRecord(refill_event, read_stream); e != cudaSuccess) {
    error = peer_cuda_check("reassign event", e);
    return false;
  }
  return true;
}

// Takes the experts in slots from from_slot upwards out of the map, without touching the slots'
// memory. With from_slot 6 and experts in slots 5, 6 and 9, two pairs of (expert index, slot) are
// returned and slot 5 stays in use. The caller must keep the list, since give_back and
// give_back_done restore from it.
bool PeerExperts::lend(int64_t from_slot, std::vector<Pair>& lent_out, std::string& error) {
  lent_out.clear();
  // A refill finishing later would put an expert back into a slot that is already lent out.
  if (!pending_refills.empty() || !pending_evictions.empty()) {
    error = "peer experts: swaps are in flight";
    return false;
  }
  if (from_slot < 0 || from_slot > slots.usable_slots) {
    error = "peer experts: no such slot to lend from";
    return false;
  }
  for (size_t i = 0; i < slot_of.size(); ++i)
    if (slot_of[i] >= from_slot) {
      lent_out.emplace_back(static_cast<int32_t>(i), slot_of[i]);
      slot_of[i] = -1;
    }
  lent_count += lent_out.size();
  return true;
}

// Queues the copies from RAM and leaves slot_of alone; the experts count as present only after
// give_back_done. The list is not changed, so it is still whole after a failure.
bool PeerExperts::give_back(const std::vector<Pair>& lent, std::string& error) {
  DeviceScope scope(device);
  for (const Pair& p : lent) {
    const int64_t layer = p.first / n_experts;
    const void* host = source != nullptr ? source->blob(layer, p.first % n_experts) : nullptr;
    if (host == nullptr) {
      error = "peer experts: a lent expert has no host copy";
      return false;
    }
    if (cudaError_t e =
            cudaMemcpyAsync(slots.slot_ptr(p.second), host, static_cast<size_t>(layer_bytes(layer)),
                            cudaMemcpyHostToDevice, read_stream);
        e != cudaSuccess) {
      error = peer_cuda_check("give back", e);
      return false;
    }
  }
  if (cudaError_t e = cudaEventRecord(refill_event, read_stream); e != cudaSuccess) {
    error = peer_cuda_check("give back event", e);
    return false;
  }
  return true;
}

// Waits for the copies before restoring the map, so that no lookup finds a slot that is only
// partly filled. On an error the list is kept.
bool PeerExperts::give_back_done(std::vector<Pair>& lent, std::string& error) {
  if (lent.empty()) return true;
  {
    DeviceScope scope(device);
    if (cudaError_t e = cudaEventSynchronize(refill_event); e != cudaSuccess) {
      error = peer_cuda_check("give back", e);
      return false;
    }
  }
  for (const Pair& p : lent) slot_of[static_cast<size_t>(p.first)] = p.second;
  // The subtraction is capped so that the unsigned count stops at 0: with 3 counted and 5 in the
  // list, 3 are taken off.
  lent_count -= std::min<uint64_t>(lent_count, lent.size());
  lent.clear();
  return true;
}

// Moves experts to the slots named in placement, whose pairs are (slot, expert index), the reverse
// of the order in pending_refills. The map is first cleared of what changes, then the copies are
// made and waited for, then the new entries are set. Since the bytes come from RAM and not from
// other slots, two experts can trade slots: with A in 0 and B in 1, the pairs (0, B) and (1, A)
// both work.
bool PeerExperts::place(const std::vector<Pair>& placement, int64_t& moved_out, std::string& error) {
  moved_out = 0;
  if (exclusive_source != nullptr) {
    error = "peer experts: an exclusive tier has no RAM copy to place from";
    return false;
  }
  if (!asleep.empty()) {
    error = "peer experts: the tier is asleep";
    return false;
  }
  // A refill still in flight would otherwise be published later over the slots assigned here.
  finish_swaps(true);
  // The inverse of slot_of: per slot, the index of the expert in it, or -1.
  std::vector<int32_t> holder(static_cast<size_t>(std::max<int64_t>(slots.usable_slots, 0)), -1);
  for (size_t i = 0; i < slot_of.size(); ++i)
    if (slot_of[i] >= 0 && slot_of[i] < static_cast<int32_t>(holder.size()))
      holder[static_cast<size_t>(slot_of[i])] = static_cast<int32_t>(i);
  std::vector<Pair> counted;
  // A slot or an expert named twice would leave a slot mapped to an expert it does not hold:
  // the first pair that names it counts.
  std::vector<uint8_t> slot_named(holder.size(), 0), expert_named(slot_of.size(), 0);
  for (const Pair& p : placement) {  // (slot, expert index)
    if (p.first < 0 || p.first >= static_cast<int32_t>(holder.size())) continue;
    if (p.second < 0 || static_cast<size_t>(p.second) >= slot_of.size()) continue;
    if (slot_named[static_cast<size_t>(p.first)] || expert_named[static_cast<size_t>(p.second)]) continue;
    slot_named[static_cast<size_t>(p.first)] = expert_named[static_cast<size_t>(p.second)] = 1;
    // Already in place, so no copy is needed. The pair has still claimed its slot and expert, and
    // later pairs can't move them.
    if (holder[static_cast<size_t>(p.first)] == p.second) continue;
    const int32_t present = holder[static_cast<size_t>(p.first)];
    if (present >= 0) slot_of[static_cast<size_t>(present)] = -1;
    const int32_t old_slot = slot_of[static_cast<size_t>(p.second)];
    // The expert leaves its former slot, which then counts as empty unless another pair fills it.
    if (old_slot >= 0) {
      slot_of[static_cast<size_t>(p.second)] = -1;
      holder[static_cast<size_t>(old_slot)] = -1;
    }
    holder[static_cast<size_t>(p.first)] = -1;
    counted.push_back(p);
  }
  std::vector<Pair> copied;
  {
    DeviceScope scope(device);
    for (const Pair& p : counted) {
      const int64_t layer = p.second / n_experts;
      const void* host = source != nullptr ? source->blob(layer, p.second % n_experts) : nullptr;
      // Without a host copy the expert is not placed, and the slot stays out of the map because
      // its former holder was removed above.
      if (host == nullptr) continue;
      if (cudaError_t e =
              cudaMemcpyAsync(slots.slot_ptr(p.first), host, static_cast<size_t>(layer_bytes(layer)),
                              cudaMemcpyHostToDevice, read_stream);
          e != cudaSuccess) {
        error = peer_cuda_check("place", e);
        // Copies queued before the failure may still be running; they are waited for before
        // returning.
        cudaStreamSynchronize(read_stream);
        cudaGetLastError();
        return false;
      }
      copied.push_back(p);
    }
    if (cudaError_t e = cudaStreamSynchronize(read_stream); e != cudaSuccess) {
      error = peer_cuda_check("place", e);
      return false;
    }
  }
  for (const Pair& p : copied) slot_of[static_cast<size_t>(p.second)] = p.first;
  std::fill(swap_hold.begin(), swap_hold.end(), 0);
  moved_out = static_cast<int64_t>(copied.size());
  return true;
}

// Puts the tier to sleep: all its experts are lent out to the asleep list and the slots' memory is
// shrunk to nothing. No expert is saved, since waking copies them from RAM again, which is why an
// exclusive tier is refused.
bool PeerExperts::start_copy_back(std::string& error) {
  if (!asleep.empty()) return true;
  if (exclusive_source != nullptr) {
    error = "peer experts: an exclusive tier has no RAM copy to come back from";
    return false;
  }
  if (!slots.segmented()) {
    error = "peer experts: the tier is one allocation";
    return false;
  }
  // lend refuses to work while swaps are in flight.
  finish_swaps(true);
  if (!lend(0, asleep, error)) return false;
  std::string text;
  bool shrunk = false;
  {
    DeviceScope scope(device);
    shrunk = slots.shrink_to(0, text);
  }
  if (!shrunk) {
    std::string ignored;
    // Nothing was copied away: the slots still hold their experts once the map is back.
    for (const Pair& p : asleep) slot_of[static_cast<size_t>(p.first)] = p.second;
    lent_count -= std::min<uint64_t>(lent_count, asleep.size());
    asleep.clear();
    error = "peer experts: " + text;
    return false;
  }
  return true;
}

// Wakes the tier: maps the slots again, then fills them. Without a callback the copies are queued
// right here; with one, a thread calls it before each copy. In both cases finish_copy_back has to
// follow, as the experts are not in slot_of before that.
bool PeerExperts::give_back_async(std::string& error, ReadyCallback ready_callback) {
  if (asleep.empty()) return true;
  // Assigning to a std::thread that is still joinable would end the process.
  if (wake_thread.joinable()) wake_thread.join();
  DeviceScope scope(device);
  std::string text;
  if (!slots.grow_to(static_cast<int64_t>(slots.reserved_bytes), text) ||
      slots.usable_slots < slots.n_slots) {
    error = "peer experts: " + (text.empty() ? std::string("the slots could not be mapped again") : text);
    return false;
  }
  if (!ready_callback) return give_back(asleep, error);
  std::vector<WakeJob> jobs;
  for (const Pair& p : asleep) {
    const int64_t layer = p.first / n_experts;
    const void* host = source != nullptr ? source->blob(layer, p.first % n_experts) : nullptr;
    if (host == nullptr) {
      error = "peer experts: a lent expert has no host copy";
      return false;
    }
    jobs.push_back({host, slots.slot_ptr(p.second), static_cast<uint64_t>(layer_bytes(layer))});
  }
  // The callback thus gets the blobs by rising host address, whatever slots they go to.
  std::sort(jobs.begin(), jobs.end(), [](const WakeJob& a, const WakeJob& b) { return a.host < b.host; });
  wake_failed = false;
  wake_thread = std::thread(&PeerExperts::wake_worker, this, std::move(ready_callback), std::move(jobs));
  return true;
}

// Runs on wake_thread. The callback must return true for a blob before its copy is queued; the
// first failure stops the rest and is reported through wake_failed.
void PeerExperts::wake_worker(ReadyCallback callback, std::vector<WakeJob> jobs) {
  // CUDA's current device is set per thread, so the one chosen by the caller does not apply here.
  DeviceScope scope(device);
  for (const WakeJob& job : jobs) {
    if (!callback(job.host, job.bytes) ||
        cudaMemcpyAsync(job.slot, job.host, job.bytes, cudaMemcpyHostToDevice, read_stream) != cudaSuccess) {
      cudaGetLastError();
      wake_failed = true;
      return;
    }
  }
  if (cudaEventRecord(refill_event, read_stream) != cudaSuccess) {
    cudaGetLastError();
    wake_failed = true;
  }
}

// The join comes first: only then is wake_failed final and refill_event recorded behind the last
// copy. On failure the asleep list is kept.
bool PeerExperts::finish_copy_back(std::string& error) {
  if (wake_thread.joinable()) wake_thread.join();
  if (wake_failed) {
    error = "peer experts: copying the experts back failed";
    return false;
  }
  return give_back_done(asleep, error);
}

// The same offset applies on both sides, so host_base is the start of the whole blob, not of the
// part: offset 4096 with 1024 bytes writes bytes 4096 to 5119 of the slot. The host memory must
// stay valid until the copy has run.
void PeerExperts::write_slot_part(int64_t slot, const void* host_base, uint64_t offset, uint64_t bytes) {
  DeviceScope scope(device);
  auto* dst = static_cast<uint8_t*>(slots.slot_ptr(slot));
  if (dst == nullptr) return;
  cudaMemcpyAsync(dst + offset, static_cast<const uint8_t*>(host_base) + offset, bytes,
                  cudaMemcpyHostToDevice, read_stream);
}

// The bytes are in host memory only after a wait on the stream, such as mark_reads followed by
// wait_reads.
void PeerExperts::read_slot_part(int64_t slot, void* host_base, uint64_t offset, uint64_t bytes) {
  DeviceScope scope(device);
  const auto* src = static_cast<const uint8_t*>(slots.slot_ptr(slot));
  if (src == nullptr) return;
  cudaMemcpyAsync(static_cast<uint8_t*>(host_base) + offset, src + offset, bytes, cudaMemcpyDeviceToHost,
                  read_stream);
}

// Numbers a point in read_stream, using the events as a ring. The number keeps growing while the
// events are reused, and -1 means there are none.
int64_t PeerExperts::mark_reads() {
  if (exchange_marks.empty()) return -1;
  DeviceScope scope(device);
  if (cudaEventRecord(exchange_marks[static_cast<size_t>(marks_issued % kPeerExchangeMarks)], read_stream) !=
      cudaSuccess)
    cudaGetLastError();
  return marks_issued++;
}

// Waits for the event of one mark if it can still be used. A negative mark, one not issued yet, or
// one so old that its event is due for reuse waits for the whole stream instead, which takes
// longer but covers the mark too. With a ring of 4, mark 2 is treated as old once 6 marks have
// been issued.
bool PeerExperts::wait_reads(int64_t mark, std::string& error) {
  DeviceScope scope(device);
  cudaError_t e = mark < 0 || marks_issued >= mark + kPeerExchangeMarks || mark >= marks_issued
                      ? cudaStreamSynchronize(read_stream)
                      : cudaEventSynchronize(exchange_marks[static_cast<size_t>(mark % kPeerExchangeMarks)]);
  if (e != cudaSuccess) {
    error = peer_cuda_check("reading experts", e);
    return false;
  }
  return true;
}

bool PeerExperts::wait_all_reads(std::string& error) {
  return wait_reads(-1, error);
}

// Makes later work on read_stream wait on the card for the event; the calling thread does not
// block.
void PeerExperts::wait_event(cudaEvent_t event) {
  DeviceScope scope(device);
  if (cudaStreamWaitEvent(read_stream, event, 0) != cudaSuccess) cudaGetLastError();
}

}  // namespace trevik::core
