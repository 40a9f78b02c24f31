// The cache complement of a file source: which experts the VRAM cache lacks get RAM places
// at start, within the RAM budget and by profile rank; the copy's buffer, its load-plan
// items from the pack, the pin step that runs after them, and the summary lines.
#include <cuda_runtime.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "core/expert_cache.h"
#include "core/file_expert_source.h"
#include "core/host_buffer.h"
#include "core/memory_figures.h"
#include "core/pinning.h"
#include "core/ram_guard.h"
#include "platform/cgroup_paths.h"
#include "platform/host_memory.h"
#include "platform/log.h"

namespace trevik::core {

namespace {

constexpr const char* kTag = "trevik";
constexpr double kGiBf = 1073741824.0;
constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kCutGap = uint64_t{1} << 30;

// The room left for a page-locked copy once the page tracking (1/37) is paid.
uint64_t room_after(uint64_t figure, uint64_t reserve, bool page_locked) {
  // A figure at or below the reserve gives 0 instead of wrapping. The tracking share is rounded
  // up, so 3700 bytes of room leave 3600 for a page-locked copy.
  uint64_t room = figure > reserve ? figure - reserve : 0;
  if (page_locked) room -= (room + 36) / 37;
  return room;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Layers whose blobs have exactly the same size, and the free places they share. `rounded` is the
// distance from one place to the next in the buffer; `blob` is the size recorded for each place.
struct SizeGroup {
  uint64_t blob = 0;
  uint64_t rounded = 0;
  int64_t layers = 0;
  int64_t places = 0;
};

}  // namespace

// Reads the RAM figures anew on each call. Free RAM of 0 counts as a failed read, and `figure_out`
// is then left untouched.
bool FileExpertSource::ram_figure(bool page_locked, uint64_t& figure_out) {
  const platform::HostCgroupPaths p = platform::host_cgroup_paths();
  MemoryFigures f;
  if (!read_cgroup_memory(f, p.meminfo, p.membership, p.root) || f.free == 0) return false;
  figure_out = page_locked ? f.pinnable : f.free;
  return true;
}

// Gives every expert in neither list an offset, packed in layer, then expert order; the others get
// kNoPlace. With 2 layers of 2 experts, rounded sizes 4096 and 8192 and expert (0, 1) in VRAM, the
// offsets are 0, none, 4096 and 12288, and the total is 20480. `total_out` is written on success
// only.
bool FileExpertSource::layout_complement(int64_t n_layers, int64_t n_experts,
                                         const std::vector<uint64_t>& rounded,
                                         const std::vector<std::pair<int, int>>& primary_pairs,
                                         const std::vector<std::pair<int, int>>& additional_pairs,
                                         std::vector<uint64_t>& places_out, uint64_t& total_out,
                                         std::string& err) {
  if (n_layers < 1 || n_experts < 1 || rounded.size() != static_cast<size_t>(n_layers)) {
    err = "FileExpertSource: invalid geometry for the cache complement plan";
    return false;
  }
  // The division test must come first: it proves that the product in the second test does not
  // overflow.
  if (n_layers > std::numeric_limits<int64_t>::max() / n_experts ||
      static_cast<uint64_t>(n_layers * n_experts) > std::numeric_limits<size_t>::max() / 8) {
    err = "FileExpertSource: cache complement index table is too large";
    return false;
  }
  std::vector<uint8_t> marks(static_cast<size_t>(n_layers * n_experts), 0);
  auto mark = [&](const std::vector<std::pair<int, int>>& pairs, uint8_t bit, const char* name) {
    for (const auto& [layer, expert] : pairs) {
      if (layer < 0 || layer >= n_layers || expert < 0 || expert >= n_experts) {
        err = std::string("FileExpertSource: ") + name + " pair is outside the expert geometry";
        return false;
      }
      uint8_t& m = marks[static_cast<size_t>(layer * n_experts + expert)];
      if (m & bit) {
        err = std::string("FileExpertSource: duplicate ") + name + " pair in the cache complement plan";
        return false;
      }
      // Primary pairs are marked first, so an overlap can show up only while the additional pairs
      // are marked. Bit 1 stands for the primary card, bit 2 for the additional ones.
      if (bit == 2 && (m & 1)) {
        err = "FileExpertSource: the primary and additional GPU expert tiers overlap";
        return false;
      }
      m |= bit;
    }
    return true;
  };
  if (!mark(primary_pairs, 1, "primary GPU") || !mark(additional_pairs, 2, "additional GPU")) return false;
  for (uint64_t r : rounded)
    if (r == 0) {
      err = "FileExpertSource: cache complement layer has zero-sized expert blobs";
      return false;
    }
  // Cleared only after all the checks on the input have passed, so a rejected plan leaves the
  // caller's earlier table as it was.
  places_out.assign(marks.size(), kNoPlace);
  uint64_t total = 0;
  for (int64_t l = 0; l < n_layers; ++l)
    for (int64_t e = 0; e < n_experts; ++e) {
      const size_t i = static_cast<size_t>(l * n_experts + e);
      if (marks[i] != 0) continue;
      const uint64_t r = rounded[static_cast<size_t>(l)];
      if (r > std::numeric_limits<uint64_t>::max() - total) {
        err = "FileExpertSource: cache complement size overflows";
        places_out.clear();
        return false;
      }
      places_out[i] = total;
      total += r;
    }
  total_out = total;
  return true;
}

// Chooses the experts, sizes and allocates the buffer, then queues the copies and the pin step.
// Every early return comes before the first copy is added and before the members are assigned in
// Step 15, so a failed call leaves no half-built complement behind.
bool FileExpertSource::plan_cache_complement(LoadPlan& plan, const ExpertCache& cache, std::string& err,
                                             bool page_locked,
                                             const std::vector<std::pair<int, int>>& additional_pairs,
                                             long long first_lend_slot, unsigned long long reserve_in,
                                             unsigned long long budget,
                                             const std::vector<std::pair<int, int>>* ranked_pairs,
                                             bool allow_empty) {
  const auto started = std::chrono::steady_clock::now();
  if (!is_open()) {
    err = "FileExpertSource: open the mapped experts before pinning a complement";
    return false;
  }
  if (complement_exists) {
    err = "FileExpertSource: the cache complement is already pinned";
    return false;
  }
  if (cache.base == nullptr) {
    err = "FileExpertSource: the GPU expert cache is not open";
    return false;
  }
  // The layout below is built from the cache's slot table, so a cache still being filled would
  // give places to experts about to enter VRAM.
  if (cache.queued_copies.load() != static_cast<uint64_t>(cache.n_slots)) {
    err = "FileExpertSource: the GPU expert cache is not fully filled";
    return false;
  }
  if (cudaError_t e = cudaDeviceSynchronize(); e != cudaSuccess) {
    err = std::string("FileExpertSource: GPU expert cache is not ready: ") + cudaGetErrorString(e);
    // Resets CUDA's stored error so that a later check does not report this one again.
    cudaGetLastError();
    return false;
  }

  // Step 2: sizes, the VRAM cache's experts and the layout of the rest.
  uint64_t page = platform::page_size();
  // A page of 1 turns the rounding below into a no-op and keeps its division from dividing by
  // zero.
  if (page < 2) page = 1;
  std::vector<uint64_t> rounded(static_cast<size_t>(layers));
  // Page-locked places start on page boundaries: with 4096-byte pages a blob of 5000 bytes takes
  // 8192. A pageable copy packs the blobs without gaps.
  for (size_t l = 0; l < rounded.size(); ++l)
    rounded[l] = page_locked ? (blob_bytes[l] + page - 1) / page * page : blob_bytes[l];
  std::vector<std::pair<int, int>> primary;
  std::vector<int32_t> primary_slots;
  std::vector<uint64_t> slot_sizes(static_cast<size_t>(std::max<int64_t>(cache.n_slots, 0)), 0);
  // Kept apart from `places` because Step 9 can give a RAM place to an expert that is also in
  // VRAM, and Step 14 has to tell the two kinds apart.
  std::vector<uint8_t> in_vram(static_cast<size_t>(expert_count), 0);
  for (int64_t l = 0; l < layers; ++l)
    for (int64_t e = 0; e < experts; ++e) {
      const int32_t slot = cache.slot_of(l, e);
      if (slot < 0) continue;
      primary.emplace_back(static_cast<int>(l), static_cast<int>(e));
      primary_slots.push_back(slot);
      if (static_cast<size_t>(slot) < slot_sizes.size())
        slot_sizes[static_cast<size_t>(slot)] = rounded[static_cast<size_t>(l)];
      in_vram[flat(l, e)] = 1;
    }
  std::vector<uint64_t> places;
  uint64_t C = 0;
  // The table is read through flat() from here on, so flat() and the layout's layer * n_experts +
  // expert order must agree.
  if (!layout_complement(layers, experts, rounded, primary, additional_pairs, places, C, err)) return false;

  // Step 3: the reserve and the word for the figure.
  const uint64_t reserve = std::max<uint64_t>(reserve_in, ram_guard_bytes());
  const char* word = page_locked ? "pinnable" : "available";
  bool figure_read = false;
  uint64_t figure = 0;

  // Step 4: the budget.
  const bool automatic = budget == kAutomaticBudget;
  uint64_t P = 0;
  // A budget of 0 means no cap: P stays 0 here and becomes kUnlimited in Step 6. A nonzero budget
  // is cut to the room, so 100 GiB asked with room for 60 gives a P of 60.
  if (budget != 0) {
    if (!ram_figure(page_locked, figure)) {
      err = "FileExpertSource: cannot determine available RAM for --resident-budget-gib";
      return false;
    }
    figure_read = true;
    const uint64_t room = room_after(figure, reserve, page_locked);
    if (room < budget) {
      if (automatic)
        platform::log_info(
            kTag,
            "FileExpertSource: RAM room for the complement: %.2f GiB (%.2f GiB %s minus %.0f GiB reserve "
            "and the page tracking)",
            room / kGiBf, figure / kGiBf, word, reserve / kGiBf);
      else
        platform::log_warning(
            kTag,
            "FileExpertSource: --resident-budget-gib %.2f is more than the RAM has room for (%.2f "
            "GiB %s minus %.0f GiB reserve and the page tracking): %.2f GiB",
            budget / kGiBf, figure / kGiBf, word, reserve / kGiBf, room / kGiBf);
      P = room;
    } else {
      P = budget;
    }
  }

  // Step 5: the free places of the adaptive swaps, per blob size.
  const int64_t W = swap_places_wanted;
  std::vector<SizeGroup> groups;
  uint64_t R = 0;
  if (W >= 1) {
    for (int64_t l = 0; l < layers; ++l) {
      const uint64_t b = blob_bytes[static_cast<size_t>(l)];
      auto it = std::find_if(groups.begin(), groups.end(), [b](const SizeGroup& g) { return g.blob == b; });
      if (it == groups.end())
        groups.push_back({b, rounded[static_cast<size_t>(l)], 1, 0});
      else
        ++it->layers;
    }
    for (SizeGroup& g : groups) {
      // Each size gets its share of the wanted places by layer count, rounded up, and at least 8.
      // With W = 64 and 60 layers, a size used by 45 layers gets 48 places and one used by 15 gets
      // 16. With W = 10 both get 8, so the sum can exceed W.
      g.places = std::max<int64_t>(8, (W * g.layers + layers - 1) / layers);
      R += static_cast<uint64_t>(g.places) * g.rounded;
    }
  }

  // Steps 6 and 7: the whole complement, or the hottest experts by profile rank.
  bool choose = automatic;
  if (!automatic) {
    // The whole complement is kept only if the free places fit beside it: a P of 50 GiB with 2 GiB
    // of places holds a C of 48 GiB, while 49 leads to the choice by rank.
    if (P != 0 && P >= R && P - R >= C) {
      platform::log_info(
          kTag,
          "FileExpertSource: RAM budget %.2f GiB holds the %.2f GiB of experts the GPU cache does not "
          "hold; the prompt path's lend region takes the rest of it",
          P / kGiBf, C / kGiBf);
    } else if (P != 0 || budget != 0) {
      // Also reached when a budget was given but the room is 0, which must not be mistaken for the
      // uncapped case below.
      choose = true;
    } else {
      P = kUnlimited;
    }
  }
  if (choose) {
    const uint64_t Z = room_after(figure, reserve, page_locked);
    uint64_t g = 0;
    for (const SizeGroup& s : groups) g = std::max(g, s.rounded);
    // Sets the free places' bytes aside when the largest expert would still fit beside them. With
    // Z = 100, R = 6 and a P of 100 the experts get 94; with a P of 50 they get all 50 and the
    // places come on top. If the places do not fit, the experts may use all of P and Step 10 drops
    // the places.
    const uint64_t choice = R != 0 && R < Z && g < Z - R && P >= Z - R ? Z - R : P;
    std::vector<uint64_t> taken(places.size(), kNoPlace);
    uint64_t bytes = 0;
    long long count = 0;
    if (ranked_pairs != nullptr)
      for (const auto& [layer, expert] : *ranked_pairs) {
        if (!valid(layer, expert)) continue;
        const uint64_t i = flat(layer, expert);
        // Skips experts held by a GPU and repeated pairs, so a ranking may list either.
        if (places[i] == kNoPlace || taken[i] != kNoPlace) continue;
        const uint64_t r = rounded[static_cast<size_t>(layer)];
        // An expert that does not fit is passed over, not the end of the walk: with a choice of
        // 10, ranked sizes 6, 5 and 4 take the first and third, at offsets 0 and 6. Offsets thus
        // follow rank, not layer order.
        if (r > choice || bytes > choice - r) continue;
        taken[i] = bytes;
        bytes += r;
        ++count;
      }
    // Without an automatic budget an empty choice is no error: C becomes 0, no buffer is allocated
    // and the experts are read from the files.
    if (count == 0 && automatic) {
      if (!allow_empty) {
        err = "FileExpertSource: the RAM has no room for any expert of the complement";
        return false;
      }
      platform::log_info(kTag, "FileExpertSource: the complement starts empty for a later top-up");
    }
    platform::log_info(
        kTag,
        "FileExpertSource: RAM budget %.2f GiB: %lld of the %.2f GiB of experts the GPU cache does not "
        "hold, by profile rank; the rest are read from the files",
        P / kGiBf, count, C / kGiBf);
    places = std::move(taken);
    C = bytes;
    // Turns the lend region off, because Step 9 lays out the whole complement again and would
    // discard this choice. P is lifted as well: the experts already respect it, and the free
    // places may use the remaining RAM room.
    first_lend_slot = -1;
    P = kUnlimited;
  }

  // Step 8: the safety check.
  const bool lend_valid = first_lend_slot >= 0 && first_lend_slot < cache.n_slots;
  uint64_t limit = kUnlimited;
  if (C != 0 || lend_valid) {
    // Reuses the figure of Step 4 where there is one, so the budget and this check judge the same
    // reading.
    if (!figure_read) {
      if (!ram_figure(page_locked, figure)) {
        err = "FileExpertSource: cannot determine available RAM for the resident-memory safety check";
        return false;
      }
      figure_read = true;
    }
    const uint64_t Y = room_after(figure, reserve, page_locked);
    limit = std::min(P, Y);
    // With a nonzero budget the steps above have already kept C within this room. The check
    // decides for a budget of 0, where the whole complement must fit or the plan fails.
    if (limit < C) {
      char text[320];
      std::snprintf(text, sizeof text,
                    "FileExpertSource: resident complement %.2f GiB exceeds %s RAM (%.2f GiB) minus the %.0f "
                    "GiB safety "
                    "headroom",
                    C / kGiBf, word, figure / kGiBf, reserve / kGiBf);
      err = text;
      return false;
    }
  }

  // Step 9: the lend slots whose experts stay readable from RAM.
  int64_t kept = 0;
  if (lend_valid) {
    // Holds the free places' bytes back if they fit beside C now; otherwise the lend slots may use
    // everything up to the limit.
    const uint64_t room = R != 0 && limit >= C && limit - C >= R ? limit - R : limit;
    int64_t k = cache.n_slots;
    if (room >= C) {
      uint64_t added = 0;
      // Walks down from the last slot and stops at the first that does not fit, so the kept slots
      // are one run from k to the end. With 10 bytes left and slots of 4 each, two are kept.
      for (int64_t s = cache.n_slots - 1; s >= first_lend_slot; --s) {
        const uint64_t size = slot_sizes[static_cast<size_t>(s)];
        if (room - C - added < size) break;
        added += size;
        k = s;
      }
    }
    if (k < cache.n_slots) {
      std::vector<std::pair<int, int>> below;
      for (size_t i = 0; i < primary.size(); ++i)
        if (primary_slots[i] < k) below.push_back(primary[i]);
      // Lists just the experts in slots below k as held by VRAM, so those in the kept slots get
      // RAM places too. The whole table is laid out anew: earlier offsets are void and C grows by
      // the added sizes.
      if (!layout_complement(layers, experts, rounded, below, additional_pairs, places, C, err)) return false;
      kept = cache.n_slots - k;
    }
  }

  // Step 10: the buffer's size.
  uint64_t buffer_bytes = C;
  // Free places that fitted before Step 9 still fit here, since that step held R back from its
  // room.
  if (C != 0 && limit >= C && limit - C >= R) {
    buffer_bytes = C + R;
  } else {
    if (W > 0 && C != 0)
      platform::log_warning(
          kTag,
          "FileExpertSource: the adaptive swaps have no free place: the %.2f GiB of experts leave "
          "no room in the RAM budget for the %.2f GiB of places",
          C / kGiBf, R / kGiBf);
    // Free places only where the buffer holds them (an empty complement has none).
    groups.clear();
  }

  // Step 11: the allocation.
  HostBuffer buffer;
  uint8_t* address = nullptr;
  bool from_host_layer = false;
  std::string note;
  if (buffer_bytes != 0) {
    // The lock on the mapped files is dropped before the allocation, so that the files and the new
    // copy do not hold locked RAM at the same time.
    platform::unlock_ram_range(const_cast<uint8_t*>(base), total_bytes, 0, total_bytes);
    platform::log_info(kTag, "FileExpertSource: allocating %.2f GiB %s cache complement",
                       buffer_bytes / kGiBf, page_locked ? "page-locked" : "pageable resident");
    if (page_locked) {
      const bool tight = cma_tight(buffer_bytes);
      if (tight)
        platform::log_info(
            kTag,
            "FileExpertSource: the complement reaches into the CMA pageblocks: base pages, so its pin "
            "moves no huge page");
      if (buffer.allocate(buffer_bytes, true, !tight) && buffer.address != nullptr) {
        address = static_cast<uint8_t*>(buffer.address);
        from_host_layer = true;
      } else {
        note = "no aligned memory for registration";
      }
    }
    // Serves pageable copies and, as a fallback, page-locked ones. `from_host_layer` stays false,
    // which makes pin_complement lock this memory instead of registering it with CUDA, and picks
    // the matching free.
    if (address == nullptr) {
      address = static_cast<uint8_t*>(platform::aligned_alloc_checked(buffer_bytes, uint64_t{2} << 20));
      if (address == nullptr) {
        err = "FileExpertSource: pageable resident complement allocation failed";
        return false;
      }
    }
  }
  const double alloc_seconds = seconds_since(started);
  auto free_buffer = [&] {
    if (from_host_layer)
      buffer.release();
    else
      platform::aligned_free_checked(address);
  };

  // Step 12: every place within the buffer, every expert in the view.
  for (int64_t l = 0; l < layers; ++l)
    for (int64_t e = 0; e < experts; ++e) {
      const uint64_t place = places[flat(l, e)];
      if (place == kNoPlace) continue;
      const uint64_t bb = blob_bytes[static_cast<size_t>(l)];
      // The place is tested first so the subtraction cannot wrap. The pass is complete before any
      // copy is queued, so freeing the buffer here leaves no plan item pointing into it.
      if (place > buffer_bytes || bb > buffer_bytes - place || file_view(l, e) == nullptr) {
        free_buffer();
        err = "FileExpertSource: invalid blob bounds while building the cache complement";
        return false;
      }
    }

  // Step 13: registration cuts on expert boundaries at least 1 GiB apart.
  std::vector<uint64_t> cuts;
  // Cuts matter only for memory that will be registered: a virtual-memory buffer counts as pinned
  // already, and the fallback memory is merely locked.
  if (from_host_layer && !buffer.vmm) {
    std::vector<uint64_t> candidates;
    for (uint64_t place : places)
      if (place != kNoPlace) candidates.push_back(place);
    // The free places follow the last expert, in group order. Step 15 walks them the same way, and
    // the two walks must stay alike for the cuts to fall on place boundaries.
    uint64_t at = C;
    for (const SizeGroup& g : groups)
      for (int64_t i = 0; i < g.places; ++i, at += g.rounded) candidates.push_back(at);
    // The last cut is the size rounded up to 2 MiB, which can lie past `buffer_bytes`;
    // pin_complement therefore clamps the pinned bytes it reports.
    cuts = choose_cuts(candidates, round_up_2mib(buffer_bytes), page, kCutGap);
  }

  // Step 14: the copies from the pack.
  uint64_t planned = 0;
  for (int64_t l = 0; l < layers; ++l)
    for (int64_t e = 0; e < experts; ++e) {
      const uint64_t place = places[flat(l, e)];
      if (place == kNoPlace) continue;
      const uint64_t bb = blob_bytes[static_cast<size_t>(l)];
      // An expert marked in `in_vram` can have a place here only through Step 9.
      add_file_copy(plan, l, e, address + place, in_vram[flat(l, e)] ? 0 : bb);
      planned += bb;
    }

  // Step 15: commit.
  registration_note = note;
  page_locked_mode = page_locked;
  start_time = started;
  allocation_seconds = alloc_seconds;
  planned_bytes = planned;
  lend_region_valid = lend_valid;
  slot_count = cache.n_slots;
  first_lendable_slot = first_lend_slot;
  additional_card_pairs = additional_pairs.size();
  pin_step_pending = address != nullptr && page_locked;
  buffer_from_host_layer = from_host_layer;
  registration_cuts = std::move(cuts);
  // Queued after the copies, and also when there is nothing to pin, in which case it returns at
  // once. The step holds `this`, so the source must stay at its address until the plan has run.
  plan.add_step([this](std::string&) { return pin_complement(); });
  complement = place_base = address;
  host_buffer = std::move(buffer);
  device_base = 0;
  range_starts.clear();
  range_devices.clear();
  complement_bytes = buffer_bytes;
  // From here on the table names places whose bytes arrive only when the plan's copies run.
  resident = std::move(places);
  ++version;
  registered = mapped_pinned = false;
  pinned_bytes = locked_offset = locked_bytes = 0;
  registration_seconds = 0;
  free_places.clear();
  lend_slots_kept = static_cast<uint64_t>(kept);
  uint64_t at = C, swap_bytes = 0;
  long long free_count = 0;
  for (const SizeGroup& g : groups)
    for (int64_t i = 0; i < g.places; ++i) {
      // Records the unrounded blob size but advances by the rounded one: with C at 40960 and blobs
      // of 5000 bytes rounded to 8192, the places start at 40960, 49152 and so on.
      free_places.push_back({at, g.blob});
      at += g.rounded;
      swap_bytes += g.rounded;
      ++free_count;
    }
  if (!groups.empty())
    platform::log_info(kTag,
                       "FileExpertSource: %lld free places for the adaptive swaps (%zu blob sizes, %.0f MiB)",
                       free_count, groups.size(), swap_bytes / 1048576.0);
  complement_exists = true;
  return true;
}

// Works once per plan, as the pending flag is cleared first. A refused registration or lock does
// not fail the load: the method returns true either way and leaves the outcome in
// `registration_note` and the byte counts.
bool FileExpertSource::pin_complement() {
  if (!pin_step_pending) return true;
  pin_step_pending = false;
  const auto t0 = std::chrono::steady_clock::now();
  uint64_t device = 0;
  if (buffer_from_host_layer) {
    const PinReport r = pin_range(host_buffer, registration_cuts, true, &device);
    if (host_buffer.vmm) {
      registration_note = "CUDA-pinned through host VMM";
      pinned_bytes = complement_bytes;
    } else {
      pinned_bytes = std::min(r.pinned_bytes, complement_bytes);
      locked_offset = r.lock_offset;
      locked_bytes = r.locked_bytes;
      range_starts = r.slice_offsets;
      range_devices = r.device_pointers;
      // Slices or a short budget give a note such as "registered 3072 MiB in 2 ranges", followed
      // by the allowance and any refusal. A range registered whole adds no text of its own.
      if (!r.slice_offsets.empty() || r.over_budget) {
        registration_note = "registered " + std::to_string(pinned_bytes >> 20) + " MiB in " +
                            std::to_string(r.slice_offsets.size()) + " ranges";
        if (r.over_budget) registration_note += "; " + r.allowance_text;
        if (!r.reason.empty()) registration_note += "; CUDA registration refused (" + r.reason + ")";
      } else if (r.pinned_bytes == 0 && device != 0) {
        registration_note = "page-locked and mapped";
      } else if (r.pinned_bytes == 0) {
        registration_note = "page-locking refused (" + r.reason + ")";
      }
      if (!r.note.empty()) registration_note += "; " + r.note;
    }
  } else if (complement != nullptr) {
    // Memory locked this way has no device address: `pinned_bytes` stays 0, so `registered` and
    // `mapped_pinned` end up false and the report calls the copy locked resident.
    const platform::LockResult lock = platform::lock_in_ram(complement, complement_bytes);
    locked_bytes = lock.locked;
    locked_offset = 0;
    if (!lock.message.empty()) {
      if (!registration_note.empty()) registration_note += "; ";
      registration_note += lock.message;
    }
  }
  registration_seconds = seconds_since(t0);
  // For a sliced range this is the address of the first slice; offsets in later slices need
  // `range_starts` and `range_devices`. It is 0 when nothing was mapped.
  device_base = device;
  mapped_pinned = pinned_bytes != 0 && complement_bytes != 0;
  registered = pinned_bytes != 0;
  return true;
}

// Meant to run after the pin step, whose times, byte counts and note it prints.
bool FileExpertSource::report_complement(bool unbuffered) {
  platform::log_info(
      kTag,
      "FileExpertSource: cache complement: allocation %.1f s, registration %.1f s, %.2f GB read in the "
      "start's pass (%s)",
      allocation_seconds, registration_seconds, planned_bytes / 1e9, unbuffered ? "unbuffered" : "buffered");
  // Passes the range of the mapped files, the one Step 11 unlocked, not the copy's buffer.
  set_resident_range(const_cast<uint8_t*>(base), total_bytes);
  const char* kind = mapped_pinned      ? "mapped pinned"
                     : page_locked_mode ? "locked resident"
                                        : "pageable resident";
  platform::log_info(
      kTag, "FileExpertSource: %s cache complement ready: resident %.2f GiB, pinned %.2f GiB in %.0f s%s%s",
      kind, complement_bytes / kGiBf, (mapped_pinned ? pinned_bytes : 0) / kGiBf, seconds_since(start_time),
      registration_note.empty() ? "" : "; ", registration_note.c_str());
  if (lend_region_valid) {
    // The flag is set only for a first slot inside the cache, so this count is at least 1. After a
    // choice by rank the flag is false and the line is left out.
    const long long lendable = static_cast<long long>(slot_count - first_lendable_slot);
    platform::log_info(
        kTag,
        "FileExpertSource: %lld of the prompt path's %lld lendable slots keep their experts in RAM too%s",
        static_cast<long long>(lend_slots_kept), lendable,
        static_cast<long long>(lend_slots_kept) < lendable
            ? " (the others are read from the file when lent: not enough RAM for them)"
            : "");
  }
  if (additional_card_pairs != 0)
    platform::log_info(
        kTag,
        "FileExpertSource: %zu experts held only by another GPU are not kept here (read from the file "
        "when needed)",
        static_cast<size_t>(additional_card_pairs));
  return true;
}

// Nonzero only between the planning and the pin step, for a buffer still to be registered;
// pin_complement clears the flag and the figure drops to 0.
uint64_t FileExpertSource::mapped_bytes() const {
  if (pin_step_pending && buffer_from_host_layer && !host_buffer.vmm) return host_buffer.mapped_bytes;
  return 0;
}

}  // namespace trevik::core
