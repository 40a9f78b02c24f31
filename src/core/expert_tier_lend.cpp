// Lending the expert tier's VRAM slots to prompt work, taking them back, refits, side slots,
// seeding and restoring.
#include <cuda_runtime.h>

#include <algorithm>

#include "core/expert_tier.h"
#include "platform/gpu/device_query.h"
#include "platform/log.h"

namespace trevik::core {

// The margin is waived only when the full count fits. With free 1000, reserve 100, margin 200 and
// unit 100, a `most` of 9 gives 9, but a `most` of 10 gives (1000 - 300) / 100 = 7.
int64_t slots_that_fit(uint64_t free, uint64_t margin, uint64_t reserve, uint64_t unit, int64_t most) {
  if (reserve < free && unit > 0 && most > 0) {
    const uint64_t f = std::min<uint64_t>((free - reserve) / unit, static_cast<uint64_t>(most));
    if (f == static_cast<uint64_t>(most)) return most;
  }
  // Tested before the subtraction below, because the unsigned difference would wrap to a huge slot
  // count.
  if (margin + reserve >= free || unit == 0 || most <= 0) return 0;
  return static_cast<int64_t>(
      std::min<uint64_t>((free - margin - reserve) / unit, static_cast<uint64_t>(most)));
}

int64_t ExpertTier::layer_slots_in_use(int32_t layer) const {
  if (slot_starts.empty()) return 0;
  // In segmented mode `slot_starts` keeps describing the whole arena, so the difference of two
  // starts would also count slots whose memory is currently given up.
  if (!mapped_slots.empty()) return static_cast<int64_t>(mapped_slots[static_cast<size_t>(layer)]);
  return slot_starts[static_cast<size_t>(layer) + 1] - slot_starts[static_cast<size_t>(layer)];
}

bool ExpertTier::query_free(uint64_t& free, std::string& error) const {
  int device = 0;
  // On failure the pending CUDA error is cleared and the query goes on with device 0.
  if (cudaGetDevice(&device) != cudaSuccess) cudaGetLastError();
  uint64_t total = 0;
  std::string text;
  if (device_memory(device, free, total, text)) return true;
  error = spec.name + ": cannot query the free device memory: " + text;
  return false;
}

// Forgets every expert's slot and sizes the owner and busy tables for `total` slots, main and side
// together. No device memory is touched. Owners that must be reloaded later have to go through
// `remember_released` first.
void ExpertTier::clear_slot_tables(int64_t total) {
  for (int32_t& s : slot_of)
    if (s >= 0) s = -1;
  slot_owner.assign(static_cast<size_t>(total), -1);
  slot_busy.assign(static_cast<size_t>(total), 0);
}

// Adds the owners of slots [first, first + count) to the layer's reload list, which `restore`
// walks from the front. It reads `slot_owner`, so it must run before those entries are cleared or
// cut off.
void ExpertTier::remember_released(int32_t layer, int64_t first, int64_t count) {
  if (released.size() != static_cast<size_t>(layers)) released.resize(static_cast<size_t>(layers));
  std::vector<int32_t>& list = released[static_cast<size_t>(layer)];
  for (int64_t s = first; s < first + count; ++s) {
    const int32_t e = slot_owner[static_cast<size_t>(s)];
    // An expert can still be listed from an earlier lend, so duplicates are skipped.
    if (e >= 0 && std::find(list.begin(), list.end(), e) == list.end()) list.push_back(e);
  }
  // The whole list is sorted again, old entries included, so the most recently used expert is
  // reloaded first when fewer slots come back.
  std::stable_sort(list.begin(), list.end(), [&](int32_t a, int32_t b) {
    return last_use[index(layer, a)] > last_use[index(layer, b)];
  });
}

// Frees enough VRAM for `bytes` beside the reserve by giving up the side cache first, then the
// tail of the segmented main cache. Returns true without moving anything when the room is already
// there, and false when the arena cannot shrink that far.
bool ExpertTier::lend_vram(uint64_t bytes) {
  if (!cache.segmented() || lent_slots > 0 || cache.n_slots == 0 || slot_order.empty()) return false;
  uint64_t free = 0;
  std::string error;
  if (!query_free(free, error)) return false;
  if (free >= bytes + reserve_bytes) return true;
  // With a reserve of 1 GiB, 3 GiB asked for and 2 GiB free, 2 GiB are needed. A side cache of 0.5
  // GiB then leaves a cut of 1.5 GiB for the main cache.
  const uint64_t need = reserve_bytes + bytes - free;
  const uint64_t side = side_slots > 0 ? static_cast<uint64_t>(side_cache.used_bytes()) : 0;
  const uint64_t main = static_cast<uint64_t>(cache.used_bytes());
  uint64_t new_main = main;
  if (side < need) {
    const uint64_t cut = need - side;
    // A cut as large as the main cache is refused here, before any table or slot has changed.
    if (cut >= main || cache.segment_bytes == 0) return false;
    // Whole segments: the last segment start at or below the new size.
    const uint64_t target = main - cut;
    // Rounding down frees at least the cut. With segments [0,64), [64,128) and [128,192) and a
    // target of 150, the result is 128. The end test matters when the target reaches the end of
    // the last segment.
    new_main = 0;
    for (size_t i = 0; i < cache.segment_offsets.size(); ++i) {
      const uint64_t start = static_cast<uint64_t>(cache.segment_offsets[i]);
      if (start <= target) new_main = start;
      const uint64_t end = start + static_cast<uint64_t>(cache.segment_sizes[i]);
      if (end <= target) new_main = end;
    }
  }
  const std::vector<uint64_t> counts = slots_in_use_below(cache.slots_below(static_cast<int64_t>(new_main)));
  const int64_t before = slot_total();
  // The order matters from here: queued copies are finished while their slot numbers still hold,
  // `keep` moves the chosen experts into slots that survive, and only then are the side cache and
  // the tail segments released.
  settle();
  keep(std::vector<int64_t>(counts.begin(), counts.end()));
  drop_side_slots();
  if (new_main < main) {
    std::string why;
    if (!cache.shrink_to(static_cast<int64_t>(new_main), why)) {
      platform::log_warning(spec.tag.c_str(), "VRAM expert tier could not lend its slots: %s", why.c_str());
      return false;
    }
    // The per-layer counts come from the mapped size, so they must be renewed after the shrink and
    // before `layer_slots_in_use` is read below.
    count_mapped_slots();
  }
  int64_t left = 0;
  for (int32_t l = 0; l < layers; ++l) left += layer_slots_in_use(l);
  platform::log_info(
      spec.tag.c_str(),
      "VRAM expert tier lends %.2f GiB: %lld of its %lld slots stay (their most recent experts)",
      static_cast<double>(side + main - new_main) / 1073741824.0, static_cast<long long>(left),
      static_cast<long long>(before));
  return true;
}

// Packs each layer's most recently used experts, from main and side slots alike, into the layer's
// first `kept[l]` main slots and empties the rest. Experts that lose their slot go to the reload
// list.
void ExpertTier::keep(const std::vector<int64_t>& kept) {
  const int64_t main = main_slot_count();
  for (int32_t l = 0; l < layers; ++l) {
    const int64_t first = slot_starts[static_cast<size_t>(l)];
    const int64_t in_use = layer_slots_in_use(l);
    const int64_t k = std::min(kept[static_cast<size_t>(l)], in_use);
    std::vector<int64_t> held;
    for (int64_t s = first; s < first + in_use; ++s)
      if (slot_owner[static_cast<size_t>(s)] >= 0) held.push_back(s);
    for (int64_t j = 0; j < side_slots; ++j) {
      const int64_t s = main + static_cast<int64_t>(l) * side_slots + j;
      if (slot_owner[static_cast<size_t>(s)] >= 0) held.push_back(s);
    }
    // Most recent use first; equal stamps fall back to the lower expert number, so the choice does
    // not depend on slot positions.
    std::stable_sort(held.begin(), held.end(), [&](int64_t a, int64_t b) {
      const int32_t ea = slot_owner[static_cast<size_t>(a)], eb = slot_owner[static_cast<size_t>(b)];
      const uint64_t ua = last_use[index(l, ea)], ub = last_use[index(l, eb)];
      return ua != ub ? ua > ub : ea < eb;
    });
    std::vector<uint8_t> is_kept(static_cast<size_t>(experts), 0);
    const size_t n_kept = std::min(static_cast<size_t>(k), held.size());
    for (size_t i = 0; i < n_kept; ++i)
      is_kept[static_cast<size_t>(slot_owner[static_cast<size_t>(held[i])])] = 1;
    // Every expert that leaves the card is remembered for the take-back, also those whose
    // slots the kept experts move into.
    remember_released(l, first, in_use);
    if (side_slots > 0) remember_released(l, main + static_cast<int64_t>(l) * side_slots, side_slots);
    // The calls above listed every owner, including the experts that stay, so those are taken out
    // again.
    std::erase_if(released[static_cast<size_t>(l)],
                  [&](int32_t e) { return is_kept[static_cast<size_t>(e)] != 0; });
    // Kept experts already in the front range stay put; the others overwrite front slots whose
    // owner is not kept. With k = 2, owners A B C D in slots 10 to 13 and C and A kept, C is
    // copied from 12 to 11 over B, and A stays in 10.
    int64_t next = first;
    for (size_t i = 0; i < n_kept; ++i) {
      const int64_t from = held[i];
      if (from >= first && from < first + k) continue;
      while (next < first + k) {
        const int32_t owner = slot_owner[static_cast<size_t>(next)];
        if (owner < 0 || !is_kept[static_cast<size_t>(owner)]) break;
        ++next;
      }
      if (next >= first + k) break;
      const int32_t dropped = slot_owner[static_cast<size_t>(next)];
      if (dropped >= 0) slot_of[index(l, dropped)] = -1;
      const int32_t e = slot_owner[static_cast<size_t>(from)];
      // Sources lie outside the front range and destinations inside it, so no copy overwrites the
      // source of another. The copies are only queued here, although the tables change at once.
      cudaMemcpyAsync(slot_address(next), slot_address(from), blob(l), cudaMemcpyDeviceToDevice, copy_stream);
      slot_owner[static_cast<size_t>(next)] = e;
      slot_owner[static_cast<size_t>(from)] = -1;
      slot_of[index(l, e)] = static_cast<int32_t>(next);
      ++next;
    }
    auto empty = [&](int64_t s) {
      const int32_t e = slot_owner[static_cast<size_t>(s)];
      // The expert's entry is cleared only if it still points at this slot, so a mapping to
      // another slot survives.
      if (e >= 0 && slot_of[index(l, e)] == s) slot_of[index(l, e)] = -1;
      slot_owner[static_cast<size_t>(s)] = -1;
    };
    for (int64_t s = first + k; s < first + in_use; ++s) empty(s);
    for (int64_t j = 0; j < side_slots; ++j) empty(main + static_cast<int64_t>(l) * side_slots + j);
  }
  // The caller may release the source slots right after this returns, so the queued copies have to
  // be finished first.
  sync_copy_stream("tier keep sync: %s");
}

// Gives up the side cache and then the whole main cache, remembering the owners. The main cache
// stays when it is already lent, empty, or `home_main` is above zero; the side slots are dropped
// even then.
void ExpertTier::lend_all_slots() {
  drop_side_slots();
  if (lent_slots > 0 || cache.n_slots == 0 || home_main > 0) return;
  settle();
  for (int32_t l = 0; l < layers; ++l)
    remember_released(l, slot_starts[static_cast<size_t>(l)], layer_slots_in_use(l));
  lent_slots = vram_slots;
  // The largest size is kept as the goal. If 40 slots were lent, 30 came back and those 30 are
  // lent again, the next take-back still aims for 40.
  take_back_slots = std::max(take_back_slots, vram_slots);
  vram_slots = 0;
  // The starts are zeroed rather than removed, so `main_slot_count` and `layer_slots_in_use` give
  // 0 while the cache is lent.
  std::fill(slot_starts.begin(), slot_starts.end(), 0);
  slot_order.clear();
  mapped_slots.clear();
  slot_layer.clear();
  slot_position.clear();
  clear_slot_tables(0);
  cache.reset();
}

// Creates the main cache anew with `n` slots per layer. The slots come back without owners, and
// the caller decides whether to refill them with `restore`. On failure `lent_slots` is left as it
// was, so a later call can try again.
bool ExpertTier::retake_slots(int64_t n, std::string& error) {
  std::string why;
  if (!create_vram_cache(n, why)) {
    // Zeroed starts keep the slot counts at 0 after a failed creation.
    std::fill(slot_starts.begin(), slot_starts.end(), 0);
    slot_order.clear();
    mapped_slots.clear();
    error = spec.name + ": the VRAM expert tier cannot take back its " + std::to_string(n) +
            " slots per layer: " + why;
    return false;
  }
  vram_slots = n;
  lent_slots = 0;
  clear_slot_tables(main_slot_count() + static_cast<int64_t>(layers) * side_slots);
  return true;
}

// Handles three states: a shrunken segmented arena grows in place, a cache smaller than its goal
// is released and made again if more slots would fit, and a fully lent cache is created anew.
// Getting back only part of the slots still counts as success.
bool ExpertTier::take_back(std::string& error, bool restore_experts) {
  // The smaller `margin_bytes` replaces the prompt bytes only when it is set and `home_main` is
  // zero.
  const uint64_t margin =
      home_main == 0 && margin_bytes != 0 && margin_bytes < prompt_bytes ? margin_bytes : prompt_bytes;
  // A segmented arena's capacity: the end of its last segment.
  const uint64_t capacity =
      cache.segmented() ? static_cast<uint64_t>(cache.segment_offsets.back() + cache.segment_sizes.back())
                        : 0;
  if (cache.segmented() && lent_slots == 0 && capacity > static_cast<uint64_t>(cache.used_bytes())) {
    uint64_t free = 0;
    if (!query_free(free, error)) return false;
    const uint64_t used = static_cast<uint64_t>(cache.used_bytes());
    // Full growth needs only the reserve; partial growth must leave the margin as well. With
    // capacity 10, used 6, reserve 1 and margin 0.5 GiB, 5 GiB free allows all 10, while 4 GiB
    // free gives a target of 6 + 4 - 1.5 = 8.5.
    const bool all = free + used >= capacity + reserve_bytes;
    std::string why;
    bool grown = true;
    if (all)
      grown = cache.grow_to(static_cast<int64_t>(capacity), why);
    else if (margin + reserve_bytes < free)
      grown = cache.grow_to(static_cast<int64_t>(used + free - reserve_bytes - margin), why);
    count_mapped_slots();
    if (!grown || !all) {
      const double back = static_cast<double>(cache.used_bytes()) - static_cast<double>(used);
      platform::log_warning(spec.tag.c_str(),
                            "VRAM expert tier takes back %.2f of its %.2f GiB lent (%lld MiB free)%s%s",
                            back / 1073741824.0, static_cast<double>(capacity - used) / 1073741824.0,
                            static_cast<long long>(free >> 20), grown ? "" : ": ", grown ? "" : why.c_str());
    }
    if (restore_experts) restore(false);
    return true;
  }
  if (lent_slots == 0 && vram_slots > 0 && vram_slots < take_back_slots) {
    uint64_t free = 0;
    std::string ignored;
    // The cache's own bytes count as free because it would be released first. The cache is given
    // up only for a strictly larger one; a failed query just leaves the present slots in place.
    if (query_free(free, ignored) && slots_that_fit(static_cast<uint64_t>(cache.used_bytes()) + free, margin,
                                                    reserve_bytes, unit_bytes, take_back_slots) > vram_slots)
      lend_all_slots();
  }
  if (lent_slots == 0) return true;
  uint64_t free = 0;
  if (!query_free(free, error)) return false;
  const int64_t most = std::max(lent_slots, take_back_slots);
  const int64_t m = slots_that_fit(free, margin, reserve_bytes, unit_bytes, most);
  if (m <= 0) {
    error = spec.name + ": the VRAM expert tier cannot take back any of its " + std::to_string(most) +
            " slots per layer (" + std::to_string(free >> 20) + " MiB free)";
    return false;
  }
  if (!retake_slots(m, error)) return false;
  if (restore_experts) restore(false);
  if (m < most)
    platform::log_warning(
        spec.tag.c_str(), "VRAM expert tier takes back %lld of its %lld slots per layer (%lld MiB free)",
        static_cast<long long>(m), static_cast<long long>(most), static_cast<long long>(free >> 20));
  return true;
}

// Sizes the tier again for a new reserve in MiB, where a negative value selects the default. The
// main cache is released before measuring, so its own bytes count as free, and the side slots then
// fill what remains.
bool ExpertTier::refit_vram(int32_t reserve_mib, std::string& error) {
  reserve_bytes = reserve_mib < 0 ? default_reserve_bytes : static_cast<uint64_t>(reserve_mib) << 20;
  lend_all_slots();
  uint64_t free = 0;
  if (!query_free(free, error)) return false;
  if (lent_slots > 0) {
    const int64_t c = slots_that_fit(free, prompt_bytes, reserve_bytes, unit_bytes, lent_slots);
    if (c > 0) {
      if (!retake_slots(c, error)) return false;
      // The fitted size becomes the new goal, so later take-backs no longer aim for a larger
      // earlier one.
      take_back_slots = c;
    }
    if (!query_free(free, error)) return false;
  }
  side_fit = 0;
  if (vram_slots < experts && cache.n_slots > 0) {
    const int64_t cap = cache_cap < 0 || cache_cap >= experts ? experts : cache_cap;
    // The margin is held back in addition only while `miss_clock` is still 0.
    const uint64_t keep = prompt_bytes + reserve_bytes + (miss_clock == 0 ? margin_bytes : 0);
    // With room for 30 more slots per layer, 64 experts, no cap and 40 main slots, the side cache
    // gets 24.
    if (keep < free && cap > vram_slots)
      side_fit = std::min<int64_t>(static_cast<int64_t>((free - keep) / unit_bytes), cap - vram_slots);
  }
  add_side_slots();
  return true;
}

void ExpertTier::add_side_slots() {
  if (side_slots > 0 || side_fit <= 0 || vram_slots >= experts || cache.n_slots == 0) return;
  std::vector<uint64_t> sizes;
  // The sizes run layer by layer, matching the side slot numbering used elsewhere: main slots +
  // layer x `side_slots` + j.
  for (int32_t l = 0; l < layers; ++l)
    for (int64_t j = 0; j < side_fit; ++j) sizes.push_back(blob(l));
  std::string why;
  if (!side_cache.create_sized(sizes, layers, experts, why)) {
    platform::log_warning(
        spec.tag.c_str(),
        "VRAM expert tier cannot take back its %lld slots per layer beside the prompt workspaces: %s",
        static_cast<long long>(side_fit), why.c_str());
    return;
  }
  side_slots = side_fit;
  const size_t total = static_cast<size_t>(main_slot_count() + static_cast<int64_t>(layers) * side_slots);
  // Resizing keeps the owners of the main slots and appends the side slots as empty.
  slot_owner.resize(total, -1);
  slot_busy.resize(total, 0);
  platform::log_info(
      spec.tag.c_str(), "VRAM expert tier %lld of %d experts per layer (%lld beside the prompt workspaces)",
      static_cast<long long>(vram_slots + side_slots), experts, static_cast<long long>(vram_slots));
  bool remembered = false;
  for (const auto& list : released) remembered |= !list.empty();
  // Reloading goes through `promote`, so the promotion counter is put back afterwards to keep
  // these copies out of the statistics.
  const uint64_t promoted = counters[3];
  if (remembered)
    restore(true);
  else
    seed(side_slots, false);
  counters[3] = promoted;
}

// Queued copies are settled and the owners remembered while the side slots are still in the
// tables; only then are the tables cut and the memory released.
void ExpertTier::drop_side_slots() {
  if (side_slots <= 0) return;
  settle();
  const int64_t main = main_slot_count();
  for (int32_t l = 0; l < layers; ++l)
    remember_released(l, main + static_cast<int64_t>(l) * side_slots, side_slots);
  for (int32_t& s : slot_of)
    if (s >= main) s = -1;
  slot_owner.resize(static_cast<size_t>(main));
  slot_busy.resize(static_cast<size_t>(main));
  side_cache.reset();
  side_slots = 0;
}

int64_t ExpertTier::empty_slots(int32_t layer) const {
  int64_t empty = 0;
  const int64_t first = slot_starts[static_cast<size_t>(layer)];
  for (int64_t s = first; s < first + layer_slots_in_use(layer); ++s)
    empty += slot_owner[static_cast<size_t>(s)] < 0;
  for (int64_t j = 0; j < side_slots; ++j)
    empty += slot_owner[static_cast<size_t>(main_slot_count() + layer * side_slots + j)] < 0;
  return empty;
}

bool ExpertTier::landing(int32_t layer, int32_t expert) const {
  return std::any_of(pending_swaps.begin(), pending_swaps.end(),
                     [&](const LandingRecord& x) { return x.layer == layer && x.expert == expert; });
}

void ExpertTier::sync_copy_stream(const char* format) {
  if (copy_stream == nullptr) return;
  const cudaError_t status = cudaStreamSynchronize(copy_stream);
  if (status == cudaSuccess) return;
  // Clears the recorded error so that a later, unrelated check does not pick it up.
  cudaGetLastError();
  platform::log_error(spec.tag.c_str(), format, cudaGetErrorString(status));
}

// Copies an expert from its RAM place into a slot. If the first try is refused, the issued copies
// are finished and committed, and the promotion is tried once more.
bool ExpertTier::place_now(int32_t layer, int32_t expert, const char* sync_name) {
  ++lookup_clock;
  const void* source = ram_blob(layer, expert);
  if (promote(layer, expert, source, copy_stream, false, false, false) >= 0) return true;
  sync_copy_stream(sync_name);
  land_all();
  ++lookup_clock;
  return promote(layer, expert, source, copy_stream, false, false, false) >= 0;
}

// Refills empty slots from the reload lists, most recent first. With `fill`, slots still empty
// then take further experts in profile order, or by number without a profile. A refused placement
// ends the work for that layer only.
void ExpertTier::restore(bool fill) {
  const uint64_t promoted = counters[3];
  if (released.size() != static_cast<size_t>(layers)) released.resize(static_cast<size_t>(layers));
  for (int32_t l = 0; l < layers; ++l) {
    int64_t empty = empty_slots(l);
    // The bytes come from RAM, so an expert without a RAM place is passed over, as is one that
    // already has a slot.
    auto placeable = [&](int32_t e) { return ram_place_of[index(l, e)] >= 0 && slot_of[index(l, e)] < 0; };
    std::vector<int32_t>& list = released[static_cast<size_t>(l)];
    size_t walked = 0;
    bool stop = false;
    for (; walked < list.size() && empty > 0 && !stop; ++walked) {
      const int32_t e = list[walked];
      if (!placeable(e)) continue;
      if (place_now(l, e, "tier restore sync: %s"))
        --empty;
      else
        stop = true;
    }
    // Only the entries walked so far are dropped; those not reached because the slots ran out stay
    // listed for the next restore.
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(walked));
    for (int32_t r = 0; fill && !stop && empty > 0 && r < experts; ++r) {
      const int32_t e = profile_order.empty() ? r : profile_order[index(l, r)];
      // A copy waiting in `pending_swaps` is not yet in the slot maps, so `placeable` alone could
      // pick the same expert twice.
      if (!placeable(e) || landing(l, e)) continue;
      if (place_now(l, e, "tier restore sync: %s"))
        --empty;
      else
        stop = true;
    }
  }
  sync_copy_stream("tier restore sync: %s");
  land_all();
  counters[3] = promoted;
}

// Fills up to `n` empty slots per layer, or all of them, in profile order or by expert number. The
// first refused placement ends the seeding for all layers, but copies already issued are still
// finished and committed.
bool ExpertTier::seed(int64_t n, bool all) {
  bool ok = true;
  for (int32_t l = 0; l < layers && ok; ++l) {
    int64_t empty = empty_slots(l);
    int64_t left = all ? empty : std::min(n, empty);
    for (int32_t r = 0; r < experts && left > 0 && ok; ++r) {
      const int32_t e = profile_order.empty() ? r : profile_order[index(l, r)];
      if (ram_place_of[index(l, e)] < 0 || slot_of[index(l, e)] >= 0) continue;
      if (landing(l, e)) continue;
      ok = place_now(l, e, "tier seed copy sync: %s");
      --left;
    }
  }
  sync_copy_stream("tier seed sync: %s");
  land_all();
  return ok;
}

// Tells how many more bytes must be free to get every lent slot back beside the reserve, following
// the states `take_back` handles. The margin is not included.
uint64_t ExpertTier::take_back_shortfall(uint64_t free) const {
  uint64_t missing = 0;
  const int64_t behind = take_back_slots - vram_slots;
  if (lent_slots > 0) {
    missing = static_cast<uint64_t>(std::max(lent_slots, take_back_slots)) * unit_bytes;
  } else if (cache.segmented() &&
             cache.segment_offsets.back() + cache.segment_sizes.back() > cache.used_bytes()) {
    missing =
        static_cast<uint64_t>(cache.segment_offsets.back() + cache.segment_sizes.back() - cache.used_bytes());
  } else if (behind > 0) {
    missing = static_cast<uint64_t>(behind) * unit_bytes;
  }
  // Side slots that were planned but are not present count as missing too.
  if (side_slots == 0 && side_fit > 0) missing += static_cast<uint64_t>(side_fit) * unit_bytes;
  if (missing == 0) return 0;
  // With 60 MiB missing, a reserve of 600 MiB and 500 MiB free, the shortfall is 160 MiB.
  // Comparing first keeps the unsigned difference from wrapping.
  return reserve_bytes + missing > free ? reserve_bytes + missing - free : 0;
}

}  // namespace trevik::core
