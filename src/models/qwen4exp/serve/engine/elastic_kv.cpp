// Elastic KV: on the main card the sessions' KV pools and the expert cache share one budget of
// video memory. Each session starts with the KV window backed; a slot that grows backs more
// cells and, when free memory is short, takes the room from the tail of the segmented expert
// cache (the evicted experts are listed in `displaced` for a later refill); a slot that ends or
// is parked gives its KV back and the cache is refilled. Other buffers (drafter rings, window
// graphs) make room the same way.
#include <cuda_runtime.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/expert_cache.h"
#include "core/peer_experts.h"
#include "model/host_settings.h"
#include "models/qwen4exp/draft/dflash_drafter.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/state/native_state.h"
#include "platform/gpu/device_scope.h"
#include "platform/gpu/vmm.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp::serve {

namespace {

constexpr int64_t kKvBlock = 256;       // grants move in steps of this many cells
constexpr int64_t kKvSlack = 80;        // positions backed beyond the ones asked for
constexpr int64_t kChunkSlack = 128;    // cache slots kept beyond a chunk's loan
// A growth of at least this many cells over the starting backing passes its evicted experts to
// peer_take.
constexpr int64_t kPeerTakeCells = 32768;
// Cache shrinks one kv_grow call may make before it reports a lack of room.
constexpr int kGrowRounds = 16;
// kv_grow compares the start of grow_kv's error text with this string to tell missing memory from
// other failures, so the two wordings must stay equal.
const std::string kNoVram = "the driver has no VRAM for the KV pools";

using KvClock = std::chrono::steady_clock;

double kv_ms_since(KvClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(KvClock::now() - t0).count();
}

int64_t kv_granule() {
  const uint64_t g = core::vmm_granularity();
  // The fallback of 1 keeps the roundings that divide by the granule valid.
  return g == 0 ? 1 : static_cast<int64_t>(g);
}

// Negative sizes become 0; 5 MiB with a unit of 2 MiB becomes 4 MiB.
int64_t kv_round_down(int64_t bytes, int64_t unit) { return std::max<int64_t>(bytes, 0) / unit * unit; }

int64_t kv_mib(int64_t bytes) { return bytes >> 20; }

bool kv_free_memory(int64_t& free, std::string& text) {
  size_t f = 0, total = 0;
  if (core::cuda_mem_get_info(f, total) != 0) {
    text = cudaGetErrorString(cudaGetLastError());
    return false;
  }
  free = static_cast<int64_t>(f);
  return true;
}

}  // namespace

// The floor that every shrink of the expert cache respects. If a chunk needs 300 slots and
// loan_percent is 50, the slack gives 428 and the loan share 600, so 600 are kept, or the whole
// cache if it is smaller.
int64_t QfnEngine::chunk_slots() const {
  if (!main_lends() || refs.cache == nullptr) return 0;
  const int64_t n = slots_for_chunk(prompt_cards.front(), 256);
  int64_t need = n + kChunkSlack;
  // Rounded up, so that loan_percent of the result still covers n.
  if (opts.prefill_auto && loan_percent > 0) need = std::max<int64_t>(need, (n * 100 + loan_percent - 1) / loan_percent);
  return std::min<int64_t>(need, refs.cache->n_slots);
}

// Estimates how many cells the pools could reach: the budget is the present headroom plus the
// whole granules the cache can give up while keeping chunk_slots(). Nothing is moved or allocated
// here. Returns -1 when elastic KV is off, which print_kv_ceiling skips.
int64_t QfnEngine::kv_ceiling() {
  if (!elastic_on()) return -1;
  core::DeviceScope scope(main_device);
  const int64_t budget0 = std::max<int64_t>(kv_headroom(), 0);
  int64_t budget = budget0;
  core::ExpertCache* cache = refs.cache;
  if (cache != nullptr && cache->segmented()) {
    const int64_t g = kv_granule();
    const int64_t n = chunk_slots();
    const int64_t e = model::max_count_above_floor(cache->used_bytes(), g, n,
                                                   [cache](int64_t bytes) { return cache->slots_within(bytes); });
    budget += g * e;
  }
  std::vector<NativeState*> states;
  // The main state may also be one of the slot states; it is entered once so that its growth is
  // not charged twice.
  if (refs.main_state != nullptr) states.push_back(refs.main_state);
  for (NativeState* s : refs.slot_states)
    if (s != nullptr && s != refs.main_state) states.push_back(s);
  std::vector<int64_t> backed, limits;
  for (const NativeState* s : states) {
    backed.push_back(s->cells_backed());
    limits.push_back(s->cells);
  }
  return model::elastic_kv_fit(backed, limits, budget, [&states](size_t i, int64_t n) {
    return static_cast<int64_t>(states[i]->kv_bytes_grow(n));
  });
}

void QfnEngine::print_kv_ceiling() {
  const int64_t ceiling = kv_ceiling();
  // elastic_cells holds the last value printed, so an unchanged ceiling prints nothing.
  if (ceiling < 0 || ceiling == elastic_cells) return;
  elastic_cells = ceiling;
  platform::protocol_printf("INFO elastic_kv_ceiling=%lld\n", static_cast<long long>(ceiling));
}

// Counts the other slots with backed cells, but only while the cache has a usable slot for every
// expert. In all other setups it returns 0, which its callers read as permission to shrink the
// cache. A null state excludes no slot from the count.
int64_t QfnEngine::busy_slots(const NativeState* state) {
  core::ExpertCache* cache = refs.cache;
  if (opts.max_running <= 1 || !verify.zero_doorbell() || cache == nullptr || !cache->segmented() ||
      refs.vram_slot_of == nullptr)
    return 0;
  const int64_t experts = static_cast<int64_t>(refs.vram_slot_of->size());
  // With fewer usable slots than experts the cache is already incomplete, so shrinking it further
  // is not held back for the other slots.
  if (cache->usable_slots < experts) return 0;
  int64_t k = 0;
  for (int32_t i = 0; i < opts.max_running; ++i) {
    NativeState* s = slot_state(i);
    if (s != nullptr && s != state && s->cells_backed() > 0) ++k;
  }
  return k;
}

// Brings everything that may still use the cache or the KV pools to rest, and has to succeed
// before either is resized. The launched commits go first, then the tier's and the peer cards'
// moves, and the device wait comes last so that it covers the work those steps queued.
bool QfnEngine::kv_settle(std::string& error) {
  if (!commit_windows(error)) return false;
  if (!settle_tier(error)) {
    error = "elastic KV: " + error;
    return false;
  }
  for (core::PeerExperts* p : peer_cards()) p->finish_swaps(true);
  // Lent cache slots cannot be taken away under a prompt, so an open loan refuses the resize.
  for (const PromptCard& c : prompt_cards)
    if (!c.lent.empty()) {
      error = "elastic KV: a prompt's loan is still out";
      return false;
    }
  core::DeviceScope scope(main_device);
  if (const cudaError_t e = cudaDeviceSynchronize(); e != cudaSuccess) {
    cudaGetLastError();
    error = std::string("elastic KV: ") + cudaGetErrorString(e);
    return false;
  }
  return true;
}

// Brings the expert maps in line with a cache that has already shrunk: each expert whose slot lies
// at or past usable_slots loses it in both maps. The old slot is noted in `displaced` before it is
// overwritten.
void QfnEngine::drop_slots_above_end(std::vector<int32_t>* evicted) {
  core::ExpertCache* cache = refs.cache;
  if (cache == nullptr || refs.vram_slot_of == nullptr) return;
  std::vector<int32_t>& slot_of = *refs.vram_slot_of;
  const int64_t end = cache->usable_slots;
  const int64_t experts = std::max<int64_t>(refs.shape.experts, 1);
  for (size_t f = 0; f < slot_of.size(); ++f) {
    // Experts without a slot hold -1 and are passed over here, so they are not listed twice.
    if (slot_of[f] < end) continue;
    displaced.push_back({static_cast<int32_t>(f), slot_of[f]});
    // The two maps may have different strides. With 128 experts, f = 300 splits into 2 and 44, and
    // the cache's entry is then 2 * n_expert + 44.
    const int64_t l = static_cast<int64_t>(f) / experts, e = static_cast<int64_t>(f) % experts;
    if (static_cast<size_t>(l * cache->n_expert + e) < cache->slot_map.size())
      cache->slot_map[static_cast<size_t>(l * cache->n_expert + e)] = -1;
    slot_of[f] = -1;
    if (evicted != nullptr) evicted->push_back(static_cast<int32_t>(f));
  }
}

bool QfnEngine::evict_above_end(std::vector<int32_t>* evicted, std::string& error) {
  drop_slots_above_end(evicted);
  // The loan is planned again even if publishing fails, since the slots are gone either way.
  const bool ok = publish_residency(error);
  replan_loan();
  return ok;
}

// Makes sure `bytes` can be allocated above the reserve, shrinking the expert cache if needed. On
// failure room_short separates a plain lack of room, which back_positions reports as code 3, from
// a real error. Without elastic KV or a segmented cache it returns true with nothing freed, and
// the caller's allocation decides.
bool QfnEngine::make_room(int64_t bytes, std::string& error, const std::string& what, NativeState* state) {
  room_short = false;
  if (!elastic_on()) return true;
  core::DeviceScope scope(main_device);
  int64_t free = 0;
  std::string text;
  if (!kv_free_memory(free, text)) {
    error = what + ": the free VRAM query failed (" + text + ")";
    return false;
  }
  // With 3000 MiB free and a reserve of 1024 MiB, 1976 MiB may be used; below the reserve the
  // result is 0.
  const int64_t h = std::max<int64_t>(free - static_cast<int64_t>(opts.vram_reserve_mib) * 1048576, 0);
  if (h >= bytes) return true;
  core::ExpertCache* cache = refs.cache;
  if (cache == nullptr || !cache->segmented()) return true;
  // Only a request made for a slot yields to the other busy slots; a null state skips this test.
  if (state != nullptr) {
    if (const int64_t k = busy_slots(state); k > 0) {
      room_short = true;
      error = what + ": +" + std::to_string(kv_mib(bytes)) + " MiB would take experts out of VRAM beside " +
              std::to_string(k) + " other slots (" + std::to_string(kv_mib(h)) + " MiB free above the reserve)";
      return false;
    }
  }
  const KvClock::time_point t0 = KvClock::now();
  if (!kv_settle(error)) return false;
  // The cache gives up only what the free memory lacks: 8000 MiB used, 100 free and 300 asked for
  // leave 7800. Rounding down to a granule frees slightly more, never less.
  const int64_t target = kv_round_down(cache->used_bytes() + h - bytes, kv_granule());
  // Tested before the shrink, so a refused request leaves the cache as it was.
  if (cache->slots_within(target) < chunk_slots()) {
    error = what + " would take the expert cache below the slots the next prompt chunk needs";
    room_short = true;
    return false;
  }
  const int64_t before = cache->usable_slots;
  if (multi_slot_round && !tail_moves(cache->slots_within(target), what, error, nullptr)) return false;
  if (!cache->shrink_to(target, error)) return false;
  // Has to follow shrink_to, because the eviction goes by the new usable_slots.
  if (!evict_above_end(nullptr, error)) return false;
  platform::log_info(kServeTag, "%s: +%.0f MiB, the expert cache %lld -> %lld slots, in %.1f ms", what.c_str(),
                     static_cast<double>(bytes) / 1048576.0, static_cast<long long>(before),
                     static_cast<long long>(cache->usable_slots), kv_ms_since(t0));
  return true;
}

bool QfnEngine::drafter_rings(int32_t slot, std::string& error) {
  if (!dflash2_on || refs.dflash2 == nullptr) return true;
  Dflash2Drafter& d = *refs.dflash2;
  if (d.holds_session(slot)) return true;
  const int64_t g = kv_granule();
  // Rounded up to whole granules, so the room made is not short by a partial one.
  const int64_t bytes = (static_cast<int64_t>(d.ring_bytes()) + g - 1) / g * g;
  if (!make_room(bytes, error, "a slot's drafter rings", slot_state(slot))) {
    if (room_short) platform::log_info(kServeTag, "slot %d's request: %s", slot, error.c_str());
    return false;
  }
  core::DeviceScope scope(main_device);
  return d.ensure_rings(slot, error);
}

// Chooses how far to back a slot beyond its need. With several slots the growth ahead is held to a
// doubling: at kv_step 4096, 1024 cells backed and 1000 positions, the step would give 5096 but
// the doubling limits it to 2048. If 3000 positions are asked for, the need of 3080 wins over that
// limit.
int64_t QfnEngine::kv_target(const NativeState& s, int64_t positions) const {
  const int64_t capacity = s.cells;
  if (opts.max_running <= 0) return std::min(capacity, positions + kv_step);
  const int64_t b = std::max<int64_t>(2 * s.cells_backed(), kv_step / 4);
  const int64_t t = std::min(positions + kv_step, b);
  return std::min(capacity, std::max(std::min(capacity, positions + kKvSlack), t));
}

// Prepares a slot for `positions`: first its drafter rings, then its KV cells. Code 3 means that
// there is no room at present, code 2 any other failure.
model::Result QfnEngine::back_positions(int32_t slot, int64_t positions) {
  std::string error;
  if (!drafter_rings(slot, error)) return {room_short ? 3 : 2, error};
  if (!elastic_on()) return {};
  NativeState* s = slot_state(slot);
  if (s == nullptr) return {2, "qwen4exp: no slot " + std::to_string(slot)};
  const int64_t need = std::min(s->cells, positions + kKvSlack);
  const int64_t backed = s->cells_backed();
  // A negative count also ends here, with the pool left alone.
  if (backed < 0 || backed >= need) return {};
  const int64_t target = kv_target(*s, positions);
  // `need` goes along as the floor, so under pressure kv_grow may settle below the target but not
  // below what the request requires.
  if (!kv_grow(*s, target, error, true, need)) return {room_short ? 3 : 2, error};
  // Cells backed from nothing carry no earlier K/V, so the state must not be continued from.
  if (s->arenas.size() > 0 && backed == 0) s->invalidate();
  return {};
}

// Grows a pool towards `want` cells. Each pass of the loop either maps the cells out of the
// headroom J, or shrinks the cache, measures J again and retries. The goal F may drop as far as
// `floor` when the full amount does not fit; a floor of 0 allows no such compromise. With
// may_shrink false only free memory is used.
bool QfnEngine::kv_grow(NativeState& s, int64_t want, std::string& error, bool may_shrink, int64_t floor) {
  room_short = false;
  if (!elastic_on()) return true;
  if (opts.max_running <= 0) want = std::max(want, refs.kv_window_cells);
  const int64_t capacity = s.cells;
  int64_t F = std::min(capacity, want);
  const auto grow = [&s](int64_t n) { return static_cast<int64_t>(s.kv_bytes_grow(n)); };
  if (grow(F) <= 0) return true;
  core::DeviceScope scope(main_device);
  core::ExpertCache* cache = refs.cache;
  const bool segmented = cache != nullptr && cache->segmented();
  const KvClock::time_point t0 = KvClock::now();
  const int64_t backed0 = s.cells_backed();
  const int64_t slots0 = cache != nullptr ? cache->usable_slots : 0;
  const int64_t bytes0 = static_cast<int64_t>(s.kv_bytes_backed());
  int64_t J = kv_headroom();
  // The first block strictly above the floor: 1080 gives 5, that is 1280 cells. The floor itself
  // is only reached as the fallback.
  const int64_t low = floor / kKvBlock + 1;
  const int64_t g = kv_granule();
  // The largest multiple of 256 in [low x 256, top] that passes, else `fallback`.
  const auto largest_passing = [&](int64_t top, int64_t fallback, const auto& passes) {
    for (int64_t v = top / kKvBlock * kKvBlock; v >= low * kKvBlock; v -= kKvBlock)
      if (passes(v)) return v;
    return fallback;
  };
  // A cache that holds every expert is worth keeping whole, so a smaller goal that fits the free
  // memory is tried before any eviction.
  if (may_shrink && J < grow(F) && opts.max_running > 1 && verify.zero_doorbell() && segmented &&
      refs.vram_slot_of != nullptr && cache->usable_slots >= static_cast<int64_t>(refs.vram_slot_of->size())) {
    // F itself is known not to fit, so the search starts one block below it: 4096 starts at 3840.
    if (floor > 0 && floor < F && grow(floor) <= J)
      F = largest_passing((F - 1) / kKvBlock * kKvBlock, floor, [&](int64_t v) { return grow(v) <= J; });
    // Tested again because F may just have dropped to a size that fits.
    if (J < grow(F)) {
      if (const int64_t k = busy_slots(&s); k > 0) {
        room_short = true;
        error = "elastic KV: +" + std::to_string(kv_mib(grow(F))) + " MiB of KV would take experts out of VRAM beside " +
                std::to_string(k) + " other slots (" + std::to_string(kv_mib(J)) + " MiB free above the reserve)";
        return false;
      }
    }
  }
  if (!may_shrink && J < grow(F)) {
    // The empty error tells the caller that only free room was missing and nothing broke.
    error.clear();
    return false;
  }
  // Set when the driver refused memory that the headroom had promised; the next pass then shrinks
  // the cache even though J looks sufficient.
  bool retry = false;
  int rounds = 0;
  const auto room_failure = [&](int64_t L) {
    room_short = true;
    error = "elastic KV: +" + std::to_string(kv_mib(L)) +
            " MiB of KV and state would pass the VRAM the pool may use (" + std::to_string(kv_mib(std::max<int64_t>(J, 0))) +
            " MiB left above the reserve and the window graphs' room)";
    return false;
  };
  for (;;) {
    const int64_t L = grow(F);
    if (L <= 0) break;
    if (std::max<int64_t>(J, 0) >= L && !retry) {
      std::string text;
      if (s.grow_kv(F, text)) {
        kv_grown_at = KvClock::now();
        break;
      }
      // rfind at position 0 is a prefix test. Only the driver's lack of VRAM is worth a retry, and
      // only if there is a cache to shrink.
      if (!(may_shrink && segmented && text.rfind(kNoVram, 0) == 0)) {
        room_short = text.rfind(kNoVram, 0) == 0;
        error = "elastic KV: " + text;
        return false;
      }
      // The failed attempt may have left nothing more to back, so the remaining growth is asked
      // for again.
      if (grow(F) <= 0) break;
      retry = true;
      // The refused headroom must not count towards the next target, or the cache would give up
      // too little.
      J = std::min<int64_t>(J, 0);
      continue;
    }
    if (!may_shrink) return room_failure(L);
    if (!segmented || rounds >= kGrowRounds) return room_failure(L);
    if (!kv_settle(error)) return false;
    const int64_t needed = chunk_slots();
    // A size fits if the headroom covers it, or if the cache can pay the difference and still keep
    // the slots of the next chunk.
    const auto fits = [&](int64_t n) {
      return (J >= grow(n) && !retry) ||
             cache->slots_within(kv_round_down(cache->used_bytes() + J - grow(n), g)) >= needed;
    };
    if (!fits(F)) {
      if (!(floor > 0 && floor < F) || !fits(floor)) {
        room_short = true;
        // The message then names the smallest size that was tried.
        if (floor > 0 && floor < F) F = floor;
        error = "elastic KV: " + std::to_string(F) + " cells of KV (+" + std::to_string(kv_mib(grow(F))) +
                " MiB) would take the expert cache below the " + std::to_string(needed) +
                " slots the next prompt chunk needs (" + std::to_string(cache->usable_slots) + " now, " +
                std::to_string(kv_mib(J)) + " MiB free above the reserve)";
        return false;
      }
      // The floor has passed `fits` by now, so it is a valid fallback when no larger block passes.
      F = largest_passing(F, floor, [&](int64_t v) { return v > floor && fits(v); });
    }
    int64_t T = kv_round_down(J + cache->used_bytes() - grow(F), g);
    if (retry) {
      // After a refusal at least 16 MiB more is released than the arithmetic asks for, unless that
      // would cost slots the next chunk needs.
      const int64_t m = std::max<int64_t>(g, int64_t{16} << 20);
      if (T >= m) {
        const int64_t T2 = kv_round_down(T - m, g);
        if (cache->slots_within(T2) >= needed) T = T2;
      }
    }
    // A target that does not lower the cache would free nothing, and the loop would repeat without
    // progress.
    if (T >= cache->used_bytes()) return room_failure(L);
    if (multi_slot_round && !tail_moves(cache->slots_within(T), "elastic KV", error, nullptr)) return false;
    const int64_t used_before = cache->used_bytes();
    if (!cache->shrink_to(T, error)) return false;
    // The same guard after the fact, for a shrink that released no bytes.
    if (cache->used_bytes() >= used_before) return room_failure(L);
    std::vector<int32_t> evicted;
    if (!evict_above_end(&evicted, error)) return false;
    // Measured from the backing at entry, so growth spread over several rounds counts as one.
    if (F - backed0 >= kPeerTakeCells && !peer_take(evicted, error)) return false;
    retry = false;
    J = kv_headroom();
    if (std::max<int64_t>(J, 0) < grow(F)) {
      // Gives the released memory a moment and reads the headroom once more before another round
      // evicts further experts.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      J = kv_headroom();
    }
    ++rounds;
    if (grow(F) <= 0) break;
  }
  ++elastic_changes;
  platform::log_info(kServeTag, "elastic KV: %lld cells backed (+%.0f MiB), the expert cache %lld -> %lld slots, in %.1f ms",
                     static_cast<long long>(s.cells_backed()),
                     static_cast<double>(static_cast<int64_t>(s.kv_bytes_backed()) - bytes0) / 1048576.0,
                     static_cast<long long>(slots0), static_cast<long long>(cache != nullptr ? cache->usable_slots : 0),
                     kv_ms_since(t0));
  print_kv_ceiling();
  return true;
}

// Returns cells to the shared budget. `all` drops everything; otherwise n cells stay, and at least
// the KV window when max_running is 0 or less.
bool QfnEngine::kv_shrink(NativeState& s, int64_t n, std::string& error, bool refill, bool all) {
  if (!elastic_on()) return true;
  const int64_t capacity = s.cells;
  int64_t d = 0;
  if (!all) d = std::min(capacity, opts.max_running <= 0 ? std::max(n, refs.kv_window_cells) : n);
  const int64_t backed0 = s.cells_backed();
  // Compared in bytes, because fewer cells may still occupy the same memory, and settling the
  // device for no gain would only stall it.
  if (backed0 < 0 || s.kv_bytes_at(d) >= s.kv_bytes_at(backed0)) return true;
  const KvClock::time_point t0 = KvClock::now();
  core::ExpertCache* cache = refs.cache;
  const int64_t slots0 = cache != nullptr ? cache->usable_slots : 0;
  // No running work may still read the cells that are about to lose their memory.
  if (!kv_settle(error)) return false;
  core::DeviceScope scope(main_device);
  std::string text;
  if (!s.shrink_kv(d, text)) {
    error = "elastic KV: " + text;
    return false;
  }
  if (refill && !kv_refill(error)) return false;
  ++elastic_changes;
  platform::log_info(kServeTag, "elastic KV: %lld -> %lld cells backed, the expert cache %lld -> %lld slots, in %.1f ms",
                     static_cast<long long>(backed0), static_cast<long long>(s.cells_backed()),
                     static_cast<long long>(slots0), static_cast<long long>(cache != nullptr ? cache->usable_slots : 0),
                     kv_ms_since(t0));
  print_kv_ceiling();
  return true;
}

// Lets a slot's cells go after a request: a positive count keeps that many plus a margin, while
// zero or less releases the slot. Failures are logged and not returned, since the caller has
// nothing to undo.
void QfnEngine::release_positions(int32_t slot, int64_t positions) {
  // A slot let go of whole holds no pictures any more: its row block is given up.
  if (positions <= 0 && image_input() && slot >= 0) {
    std::string why;
    if (!set_image_rows(slot, {}, false, why)) platform::log_warning(kServeTag, "%s", why.c_str());
  }
  if (!elastic_on()) return;
  NativeState* s = slot_state(slot);
  if (s == nullptr) return;
  int64_t keep = 0;
  bool all = false;
  if (positions > 0) {
    keep = opts.max_running <= 0 ? positions + kv_step : std::min(s->cells, positions + kKvSlack);
  } else {
    // This matters when max_running is 0 or less: slot 0 then keeps the KV window while higher
    // slots give up everything. Otherwise a keep of 0 already empties both.
    all = slot > 0;
  }
  std::string error;
  // The refill is left to regrow_tier, so several releases can share one.
  if (!kv_shrink(*s, keep, error, false, all)) platform::log_warning(kServeTag, "elastic KV: %s", error.c_str());
  refill_pending = true;
}

void QfnEngine::regrow_tier() {
  if (!refill_pending) return;
  std::string error;
  if (!kv_refill(error)) platform::log_warning(kServeTag, "%s", error.c_str());
  // Cleared after a failure too, so a failed refill is not tried again until something asks for
  // one anew.
  refill_pending = false;
}

std::string QfnEngine::pool_line(int32_t slot) {
  if (!elastic_on()) return "KV: whole";
  const NativeState* s = slot_state(slot);
  const core::ExpertCache* cache = refs.cache;
  char line[200];
  std::snprintf(line, sizeof line, "elastic KV: slot %d backs %lld cells, the expert cache %lld of %lld slots", slot,
                static_cast<long long>(s != nullptr ? s->cells_backed() : -1),
                static_cast<long long>(cache != nullptr ? cache->usable_slots : 0),
                static_cast<long long>(cache != nullptr ? cache->n_slots : 0));
  return line;
}

// Tells in bytes how much backing `position` would exceed the headroom, without changing anything.
// It uses the same targets as the real growth: 300 MiB to grow with 100 MiB of headroom gives 200
// MiB.
int64_t QfnEngine::kv_shortfall(int32_t slot, int64_t position) {
  if (!elastic_on()) return 0;
  NativeState* s = slot_state(slot);
  if (s == nullptr) return 0;
  const int64_t capacity = s->cells;
  if (opts.max_running > 0 && s->cells_backed() >= std::min(capacity, position + kKvSlack)) return 0;
  const int64_t target = opts.max_running <= 0
                             ? std::min(capacity, std::max(position + kv_step, refs.kv_window_cells))
                             : kv_target(*s, position);
  const int64_t c = static_cast<int64_t>(s->kv_bytes_grow(target));
  if (c <= 0) return 0;
  core::DeviceScope scope(main_device);
  // A negative headroom counts as 0, so the answer never exceeds the growth itself.
  return std::max<int64_t>(c - std::max<int64_t>(kv_headroom(), 0), 0);
}

int64_t QfnEngine::kv_backed_bytes(int32_t slot) {
  const NativeState* s = slot_state(slot);
  if (s == nullptr) return 0;
  // The pool's size at zero cells is added to the backed bytes.
  return static_cast<int64_t>(s->kv_bytes_at(0) + s->kv_bytes_backed());
}

}  // namespace trevik::models::qwen4exp::serve
