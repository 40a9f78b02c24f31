// The elastic spill: copies of RAM experts in one reserved device range (the copy arena), placed
// hottest first while the card has room, given back coldest first (and compacted) when the caches
// or a reserve need the memory, swapped for hotter RAM experts between windows, all given back at
// SLEEP and placed again at WAKE. Each change of the copy set is reported in one spill line.
#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>

#include "models/inkling2/model.h"
#include "platform/fatal.h"
#include "platform/gpu/device_scope.h"
#include "platform/gpu/vmm.h"
#include "platform/gpu/window_sync.h"
#include "platform/log.h"

namespace trevik::models::inkling2 {

namespace {

constexpr const char* kTag = "trevik inkling2";
// Logged when a device synchronize fails around a change of the copy set: the host's lists may
// then no longer match what the device holds.
constexpr const char* kUnconfirmed = "expert copy placement could not be confirmed; restart the engine";
// Passed as the wanted byte count to return_copies to drop every copy. It is compared by value and
// skips the fit computation.
constexpr uint64_t kEverything = ~uint64_t{0};

// Copies start at multiples of 256 bytes in the arena: an end at 300 puts the next start at 512,
// an end at 512 leaves it there.
uint64_t up256(uint64_t n) { return (n + 255) / 256 * 256; }
// A granule of 0 returns n unchanged instead of dividing by zero.
uint64_t round_up(uint64_t n, uint64_t g) { return g == 0 ? n : (n + g - 1) / g * g; }

}  // namespace

// After this, place_copies, return_copies, swap_copies and refill_expert_copies return at once, so
// the tracked copy set stays as it stood at the failure. Helpers such as set_table_entry call it
// themselves, and their callers just return or break.
void InklingModel::wedge(const char* message) {
  wedged = true;
  platform::gpu_busy_raise();
  platform::log_error(kTag, "%s", message);
}

// Counts how often the geometry's visit list passes through each layer, since a layer may appear
// more than once, and hands the counts to init_heat as the basis of the layer weights.
void InklingModel::start_routing_statistics() {
  std::vector<int32_t> visit_counts(static_cast<size_t>(pack.geometry.block_count), 0);
  for (const Visit& v : pack.geometry.visits) ++visit_counts[static_cast<size_t>(v.layer)];
  init_heat(visit_counts);
}

// Resets all per-expert heat arrays, indexed by layer * E + expert, the same id that copy_slot and
// copy_list use. The order of ram_experts gives the starting preference before any routing has
// been counted.
void InklingModel::init_heat(const std::vector<int32_t>& visit_counts) {
  const size_t E = static_cast<size_t>(pack.geometry.expert_count);
  const size_t n_all = E * static_cast<size_t>(pack.geometry.block_count);
  heat.assign(n_all, 0.0f);
  heat_bias.assign(n_all, 0.0f);
  heat_weight.assign(n_all, 1.0f);
  float m = 1.0f;
  for (size_t l = 0; l < visit_counts.size() && l * E < n_all; ++l) {
    if (visit_counts[l] < 2) continue;
    // A layer visited 16 times gets the weight 16^-0.75 = 0.125; layers visited fewer than twice
    // keep 1.
    const float w = static_cast<float>(std::pow(static_cast<double>(visit_counts[l]), -0.75));
    std::fill(heat_weight.begin() + static_cast<ptrdiff_t>(l * E), heat_weight.begin() + static_cast<ptrdiff_t>((l + 1) * E), w);
    m = std::min(m, w);
  }
  const size_t n = ram_experts.size();
  // Experts that are not in ram_experts get rank n, one past the last real rank, so they lose ties
  // against RAM experts.
  heat_rank.assign(n_all, n);
  for (size_t i = 0; i < n; ++i) {
    const size_t id = static_cast<size_t>(ram_experts[i].first) * E + static_cast<size_t>(ram_experts[i].second);
    // With n = 4 and m = 1 the biases are 0.5, 0.375, 0.25 and 0.125. The largest is half the
    // smallest layer weight, so the bias stays below one routed count multiplied by any layer's
    // weight.
    heat_bias[id] = 0.5f * m * static_cast<float>(n - i) / static_cast<float>(n);
    heat_rank[id] = i;
  }
}

// Heat halves every 320 tokens before the new counts are added: heat 8, count 3 and 320 tokens
// give 3 + 8 * 0.5 = 7. Counts of another size are ignored, and a negative token count decays
// nothing.
void InklingModel::fold_heat(const std::vector<uint32_t>& counts, int64_t tokens) {
  if (counts.size() != heat.size()) return;
  const float decay = static_cast<float>(std::pow(2.0, -static_cast<double>(std::max<int64_t>(tokens, 0)) / 320.0));
  for (size_t i = 0; i < heat.size(); ++i) heat[i] = static_cast<float>(counts[i]) + heat[i] * decay;
}

// Returns the ids hottest first. Equal scores fall back to heat_rank and then to the id, so
// distinct ids come out in the same order however they were passed in. Placement takes from the
// front of this order, return_copies drops from its end.
std::vector<uint64_t> InklingModel::order_by_heat(std::vector<uint64_t> ids) const {
  std::stable_sort(ids.begin(), ids.end(), [&](uint64_t a, uint64_t b) {
    const float sa = score(a), sb = score(b);
    if (sa != sb) return sa > sb;
    if (heat_rank[a] != heat_rank[b]) return heat_rank[a] < heat_rank[b];
    return a < b;
  });
  return ids;
}

// Lists ids in ram_experts order, not by heat; callers sort them. An id beyond the end of
// copy_slot counts as uncopied.
std::vector<int64_t> InklingModel::uncopied_ram_experts() const {
  std::vector<int64_t> out;
  const int64_t E = pack.geometry.expert_count;
  for (const auto& [l, e] : ram_experts) {
    const int64_t id = l * E + e;
    if (id < static_cast<int64_t>(copy_slot.size()) && copy_slot[static_cast<size_t>(id)] != 0) continue;
    out.push_back(id);
  }
  return out;
}

// Host or peer address holding the original bytes of an expert that left the card. The id must not
// be a card expert, because p - n_card would then be negative. With E = 8 and 3 RAM experts,
// n_card is 5 and slot 6 is the second stride of the layer's RAM block.
const uint8_t* InklingModel::expert_source(uint64_t id) const {
  const uint64_t E = static_cast<uint64_t>(pack.geometry.expert_count);
  const size_t l = static_cast<size_t>(id / E);
  if (peer && id < peer_slot_of.size() && peer_slot_of[id] >= 0)
    return static_cast<const uint8_t*>(peer->slots.slot_ptr(peer_slot_of[id]));
  const int32_t n_card = pack.geometry.expert_count - ram_count[l];
  const int32_t p = slot_of[l][id % E];
  return ram_slots[l] + static_cast<uint64_t>(p - n_card) * layers[l].expert_stride;
}

// Gives an address just for experts whose sole place is page-locked RAM. Bad indices, card
// experts, experts with a copy in the arena and experts held by the peer all yield null.
const uint8_t* InklingModel::cpu_expert_address(int32_t layer, int32_t expert) const {
  if (layer < 0 || static_cast<size_t>(layer) >= layers.size() || layers[layer].ram_count == 0) return nullptr;
  const int32_t E = pack.geometry.expert_count;
  if (expert < 0 || expert >= E) return nullptr;
  const uint64_t id = static_cast<uint64_t>(layer) * E + expert;
  if (slot_of[layer][expert] < E - layers[layer].ram_count) return nullptr;
  if (id < copy_slot.size() && copy_slot[id] != 0) return nullptr;
  if (id < peer_slot_of.size() && peer_slot_of[id] >= 0) return nullptr;
  return expert_source(id);
}

// Publishes one expert's device address in its layer's table; 0 means the expert has no copy on
// the card. A failed write wedges the model, because the entry's content is then unknown.
bool InklingModel::set_table_entry(uint64_t id, uint64_t value) {
  const uint64_t E = static_cast<uint64_t>(pack.geometry.expert_count);
  // This is arithmetic on a device pointer; the host must not dereference it.
  auto* entry = static_cast<uint64_t*>(layers[id / E].expert_table) + id % E;
  if (cudaMemcpy(entry, &value, 8, cudaMemcpyHostToDevice) != cudaSuccess) {
    cudaGetLastError();
    wedge("an expert copy table update failed; restart the engine");
    return false;
  }
  return true;
}

// Waits until the device has finished its queued work. Callers run it before touching copies, so
// no running kernel still reads memory about to be overwritten or unmapped, and again afterwards
// to learn whether the changes went through.
bool InklingModel::confirm_copies() {
  if (cudaDeviceSynchronize() != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  return true;
}

// With vram_reserve at 0 the floor is at least 1 GiB; a larger vram_keep raises it further.
uint64_t InklingModel::keep_free_floor() const { return std::max(vram_keep, vram_reserve > 0 ? vram_reserve : kGiB); }

// Walks the ids in ascending order, so the value depends on which experts are copied and loaned,
// not on their arena positions or the order of placement. Id 5 enters as 10, or as 11 when its
// loaned entry is 1.
uint64_t InklingModel::copy_set_hash() const {
  uint64_t h = 0x14650fb0739d0383ull;
  for (uint64_t i = 0; i < copy_slot.size(); ++i) {
    if (copy_slot[i] == 0) continue;
    const uint64_t lent = i < loaned.size() ? loaned[i] : 0;
    h = (h ^ (2 * i + lent)) * 0x100000001b3ull;
  }
  return h;
}

// Appends copies behind the last one, in the order given, and stops at the first that does not fit
// instead of trying smaller ones further on. It spends copy_budget, which the caller must have
// set, and leaves keep bytes of it untouched. The result counts expert bytes, not granules or
// alignment gaps.
uint64_t InklingModel::place_copies(const std::vector<uint64_t>& ids, uint64_t keep) {
  if (copies_frozen || wedged || ids.empty()) return 0;
  const uint64_t E = static_cast<uint64_t>(pack.geometry.expert_count);
  // The first placement reserves addresses for all RAM experts at once. That costs no device
  // memory; granules are backed one by one as copies arrive.
  if (copy_arena == nullptr) {
    if (ram_experts.empty() || copy_granule == 0) return 0;
    std::vector<uint64_t> sizes;
    for (const auto& [l, e] : ram_experts) sizes.push_back(layers[static_cast<size_t>(l)].expert_stride);
    const CopyLayout layout = CopyLayout::build(sizes, copy_granule);
    const uint64_t bytes = round_up(layout.ends.back(), copy_granule);
    copy_arena = static_cast<uint8_t*>(core::vmm_reserve_range(bytes));
    if (copy_arena == nullptr) {
      cudaGetLastError();
      // Nothing has changed on the card yet, so a failed reservation is noted as a shortage and
      // does not wedge the model.
      shortage_changed = true;
      return 0;
    }
    copy_arena_bytes = bytes;
    copy_list.reserve(sizes.size());
    copy_starts.reserve(sizes.size());
    copy_ends.reserve(sizes.size());
  }
  if (!confirm_copies()) {
    wedge(kUnconfirmed);
    return 0;
  }
  const uint64_t G = copy_granule;
  uint64_t placed = 0;
  bool out_of_memory = false;
  for (uint64_t id : ids) {
    const uint64_t bytes = layers[id / E].expert_stride;
    const uint64_t start = copy_ends.empty() ? 0 : up256(copy_ends.back());
    const uint64_t mapped = copy_handles.size() * G;
    // Bytes still to be backed, in whole granules: with 2 MiB granules, 2 MiB mapped and a copy
    // ending at 5 MiB, 4 MiB are needed. A copy that ends within the mapped part costs nothing.
    const uint64_t need = start + bytes <= mapped ? 0 : round_up(start + bytes - mapped, G);
    // A negative budget counts as zero. The arena check is needed because alignment gaps depend on
    // the order of the copies, which can differ from the order the arena was sized with.
    if (static_cast<uint64_t>(std::max<int64_t>(copy_budget, 0)) < keep + need || start + bytes > copy_arena_bytes)
      break;
    for (uint64_t got = 0; got < need; got += G) {
      bool oom = false;
      // Granule k always sits at arena offset k * G, so the number of handles is also the length
      // of the mapped prefix. Running out of memory ends placement quietly, while any other
      // failure wedges.
      const CUmemGenericAllocationHandle h = core::vmm_back(copy_arena + copy_handles.size() * G, G, oom);
      if (h == 0) {
        cudaGetLastError();
        if (!oom) {
          wedge("an expert copy's page could not be mapped; restart the engine");
          return placed;
        }
        out_of_memory = true;
        break;
      }
      copy_handles.push_back(h);
      copy_budget -= static_cast<int64_t>(G);
    }
    // Granules already mapped for the copy that failed remain in copy_handles;
    // release_spare_granules below gives them back.
    if (out_of_memory) {
      shortage_changed = true;
      break;
    }
    uint8_t* at = copy_arena + start;
    if (cudaMemcpy(at, expert_source(id), bytes, cudaMemcpyDefault) != cudaSuccess ||
        (core::any_integrated_gpu() && core::window_sync::host_sync(nullptr) != cudaSuccess)) {
      cudaGetLastError();
      wedge("an expert copy upload failed; restart the engine");
      return placed;
    }
    // The address is published after the bytes have been written, so a kernel cannot be led to a
    // half-filled copy. The host lists follow last.
    if (!set_table_entry(id, reinterpret_cast<uint64_t>(at))) return placed;
    copy_list.push_back(id);
    copy_starts.push_back(start);
    copy_ends.push_back(start + bytes);
    copy_slot[id] = reinterpret_cast<uint64_t>(at);
    ++copies_per_layer[id / E];
    placed += bytes;
  }
  if (!wedged) {
    if (!confirm_copies()) {
      wedge(kUnconfirmed);
      return placed;
    }
    release_spare_granules();
  }
  // After a shortage the tracked budget is replaced by the measured free memory, and the coldest
  // copies are returned until keep bytes are free. A failed query counts as nothing free. The loop
  // also ends when a pass frees no granule, or it would spin forever.
  if (shortage_changed && !wedged) {
    size_t free = 0, total = 0;
    if (core::cuda_mem_get_info(free, total) != 0) {
      cudaGetLastError();
      free = 0;
    }
    copy_budget = static_cast<int64_t>(free);
    while (!copy_list.empty() && static_cast<uint64_t>(std::max<int64_t>(copy_budget, 0)) < keep) {
      uint64_t freed = 0;
      if (!return_copies(keep - static_cast<uint64_t>(std::max<int64_t>(copy_budget, 0)), &freed) || freed == 0) break;
    }
  }
  return placed;
}

// Drops the coldest copies, slides the others down to close the gaps and unmaps the granules left
// over at the end. wanted is in bytes, while freed reports whole granules. With no copies, or
// nothing wanted, it succeeds without touching the device.
bool InklingModel::return_copies(uint64_t wanted, uint64_t* freed) {
  if (freed != nullptr) *freed = 0;
  if (wedged) return false;
  if (copy_list.empty() || wanted == 0) return true;
  const uint64_t E = static_cast<uint64_t>(pack.geometry.expert_count);
  const uint64_t G = copy_granule;
  const std::vector<uint64_t> ordered = order_by_heat(copy_list);
  std::vector<uint64_t> sizes;
  for (uint64_t id : ordered) sizes.push_back(layers[id / E].expert_stride);
  const CopyLayout layout = CopyLayout::build(sizes, G);
  const int64_t n = static_cast<int64_t>(ordered.size());
  // The first kept_count ids in heat order survive, and the rest are marked as dropped by id.
  const int64_t kept_count = wanted == kEverything ? 0 : layout.fit_count(n, copy_handles.size(), wanted);
  std::vector<bool> dropped(copy_slot.size(), false);
  for (int64_t k = kept_count; k < n; ++k) dropped[ordered[static_cast<size_t>(k)]] = true;
  if (!confirm_copies()) {
    wedge(kUnconfirmed);
    return false;
  }
  // Dropped entries are cleared before anything moves, because compaction writes over the bytes
  // they point to.
  for (int64_t k = kept_count; k < n; ++k)
    if (!set_table_entry(ordered[static_cast<size_t>(k)], 0)) return false;
  std::vector<uint64_t> list, starts, ends;
  for (size_t k = 0; k < copy_list.size(); ++k) {
    const uint64_t id = copy_list[k];
    if (dropped[id]) {
      copy_slot[id] = 0;
      --copies_per_layer[id / E];
      continue;
    }
    const uint64_t bytes = copy_ends[k] - copy_starts[k];
    const uint64_t start = ends.empty() ? 0 : up256(ends.back());
    // Survivors keep their arena order and move only towards lower offsets, so a move cannot
    // overwrite a survivor that is still waiting. Copies before the first gap stay where they are.
    if (start != copy_starts[k]) {
      // Example: a 4 MiB copy going from offset 1 MiB to 0 overlaps itself, since 1 < 0 + 4, and
      // is fetched again from RAM or the peer; from 5 MiB it is copied within the arena.
      uint8_t* to = copy_arena + start;
      const uint8_t* from = copy_arena + copy_starts[k];
      // A copy whose old place overlaps its new one comes again from its source.
      const void* source = copy_starts[k] < start + bytes ? static_cast<const void*>(expert_source(id)) : from;
      if (cudaMemcpy(to, source, bytes, cudaMemcpyDefault) != cudaSuccess) {
        cudaGetLastError();
        wedge("expert copy compaction failed; restart the engine");
        return false;
      }
      if (!set_table_entry(id, reinterpret_cast<uint64_t>(to))) return false;
      copy_slot[id] = reinterpret_cast<uint64_t>(to);
    }
    list.push_back(id);
    starts.push_back(start);
    ends.push_back(start + bytes);
  }
  // Losing a copy raises the epoch; adding one in place_copies does not.
  if (list.size() != copy_list.size()) ++copy_epoch;
  copy_list = std::move(list);
  copy_starts = std::move(starts);
  copy_ends = std::move(ends);
  // The moves must be finished before the granules they read from are unmapped.
  if (!confirm_copies()) {
    wedge(kUnconfirmed);
    return false;
  }
  const uint64_t before = copy_handles.size();
  const bool released = release_spare_granules();
  if (freed != nullptr) *freed = (before - copy_handles.size()) * G;
  return released;
}

// Keeps just enough granules to cover the last copy's end: an end at 5 MiB with 2 MiB granules
// keeps 3. It works from the last granule backwards, so the mapped part stays one unbroken prefix,
// and each release goes back into copy_budget. A failed release also freezes the copies.
bool InklingModel::release_spare_granules() {
  const uint64_t G = copy_granule;
  const uint64_t keep = copy_ends.empty() || G == 0 ? 0 : (copy_ends.back() + G - 1) / G;
  while (copy_handles.size() > keep) {
    const uint64_t k = copy_handles.size() - 1;
    if (!core::vmm_unback(copy_arena + k * G, G, copy_handles[k])) {
      cudaGetLastError();
      copies_frozen = true;
      wedge("a granule of the expert copies could not be released; restart the engine");
      return false;
    }
    copy_handles.pop_back();
    copy_budget += static_cast<int64_t>(G);
  }
  return true;
}

// Pairs the coldest copy with the hottest uncopied expert of the same stride, so the newcomer fits
// exactly into the old place and no other copy has to move. It changes nothing itself.
std::vector<std::pair<uint64_t, uint64_t>> InklingModel::plan_swaps(int32_t most) const {
  const uint64_t E = static_cast<uint64_t>(pack.geometry.expert_count);
  std::vector<uint64_t> cold = order_by_heat(copy_list);
  std::reverse(cold.begin(), cold.end());
  std::vector<uint64_t> uncopied;
  for (int64_t id : uncopied_ram_experts()) uncopied.push_back(static_cast<uint64_t>(id));
  const std::vector<uint64_t> hot = order_by_heat(uncopied);
  std::vector<uint64_t> sizes;
  for (uint64_t id : cold) sizes.push_back(layers[id / E].expert_stride);
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  struct Pair {
    uint64_t out, in;
    float gain;
  };
  std::vector<Pair> pairs;
  for (uint64_t size : sizes) {
    // Not reset for each newcomer, so every copy is offered at most once.
    size_t next = 0;
    for (uint64_t in : hot) {
      if (layers[in / E].expert_stride != size) continue;
      while (next < cold.size() && layers[cold[next] / E].expert_stride != size) ++next;
      if (next >= cold.size()) break;
      const uint64_t out = cold[next];
      const float l = score(out), g = score(in);
      // The newcomer must score at least 1.25 times the old copy and at least 16 more. A copy at
      // 40 needs 56, one at 100 needs 125. Later pairs combine a cooler newcomer with a hotter
      // copy, so the first miss ends this size.
      if (l * 1.25f > g || g - l < 16.0f) break;
      pairs.push_back({out, in, g - l});
      ++next;
    }
  }
  // Largest gain first, so cutting the list to the limit keeps the most useful swaps.
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.gain > b.gain; });
  if (static_cast<int64_t>(pairs.size()) > std::max(most, 0)) pairs.resize(static_cast<size_t>(std::max(most, 0)));
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const Pair& p : pairs) out.emplace_back(p.out, p.in);
  return out;
}

// Carries out the planned swaps one after another and returns how many were completed. A failure
// stops the loop, but swaps already done remain in effect and still raise the epoch.
int32_t InklingModel::swap_copies(int32_t most) {
  if (ram_experts.empty() || request.expert_cache >= 1 || asleep || wedged || copies_frozen || copy_list.empty() ||
      most <= 0)
    return 0;
  const std::vector<std::pair<uint64_t, uint64_t>> pairs = plan_swaps(most);
  if (pairs.empty()) return 0;
  if (!confirm_copies()) {
    wedge(kUnconfirmed);
    return 0;
  }
  const uint64_t E = static_cast<uint64_t>(pack.geometry.expert_count);
  int32_t done = 0;
  for (const auto& [out, in] : pairs) {
    const uint64_t offset = copy_slot[out] - reinterpret_cast<uint64_t>(copy_arena);
    // Finds the copy's index from its address; the binary search relies on copy_starts being
    // ascending, which placement and compaction maintain.
    const auto it = std::lower_bound(copy_starts.begin(), copy_starts.end(), offset);
    if (it == copy_starts.end() || *it != offset) break;
    const size_t k = static_cast<size_t>(it - copy_starts.begin());
    // The old expert's entry goes to 0 before its bytes are overwritten, and the new one is
    // published once its bytes are in place.
    if (!set_table_entry(out, 0)) break;
    uint8_t* at = copy_arena + offset;
    if (cudaMemcpy(at, expert_source(in), layers[in / E].expert_stride, cudaMemcpyDefault) != cudaSuccess) {
      cudaGetLastError();
      wedge("an expert copy swap failed; restart the engine");
      break;
    }
    if (!set_table_entry(in, reinterpret_cast<uint64_t>(at))) break;
    // Starts and ends stay as they are, because both experts have the same stride.
    copy_list[k] = in;
    copy_slot[in] = reinterpret_cast<uint64_t>(at);
    copy_slot[out] = 0;
    --copies_per_layer[out / E];
    ++copies_per_layer[in / E];
    ++done;
  }
  if (done > 0) ++copy_epoch;
  if (!wedged && !confirm_copies()) wedge(kUnconfirmed);
  return done;
}

// Clears the flag as it logs, so a shortage is reported once, under the first label that asks.
void InklingModel::report_shortage(const std::string& where) {
  if (!shortage_changed) return;
  shortage_changed = false;
  platform::log_warning(kTag, "elastic spill: placement changed by a memory shortage at %s", where.c_str());
}

bool InklingModel::sleep_wake(bool sleep) {
  const int64_t before = copies_and_loans();
  if (sleep) {
    // Outstanding loans refuse the sleep without a spill line and without changing anything.
    if (!loans.empty()) return false;
    if (!return_copies(kEverything, nullptr)) {
      spill_line("sleep failed", before, 0, false, false);
      return false;
    }
    asleep = true;
  } else {
    asleep = false;
    size_t free = 0, total = 0;
    if (core::cuda_mem_get_info(free, total) != 0) {
      cudaGetLastError();
      free = 0;
    }
    // The budget starts again from what is free at wake. If the query fails it is 0, and no copy
    // is placed.
    copy_budget = static_cast<int64_t>(free);
    refill_expert_copies(keep_free_floor());
    report_shortage("wake");
  }
  spill_line(sleep ? "sleep" : "wake", before, 0, false, false);
  return !wedged;
}

// Makes room for a new reserve or refuses it. vram_keep takes the new value only on success, so a
// refused or failed request leaves the former reserve in force.
bool InklingModel::set_vram_reserve(uint64_t bytes) {
  size_t free = 0, total = 0;
  if (core::cuda_mem_get_info(free, total) != 0) {
    cudaGetLastError();
    free = 0;
  }
  copy_budget = static_cast<int64_t>(free);
  // A request of 512 MiB with vram_reserve at 0 still aims for 1 GiB free.
  const uint64_t target = std::max(bytes, vram_reserve > 0 ? vram_reserve : kGiB);
  if (ram_experts.empty()) {
    if (free < target || wedged) return false;
    vram_keep = bytes;
    return true;
  }
  const std::string label = "VRAM reserve " + std::to_string(bytes >> 20) + " MiB";
  const int64_t before = copies_and_loans();
  if (free < target) {
    // The most that returning every copy could free. With 1 GiB free, a target of 3 GiB and 1.5
    // GiB mapped, the request is refused before any copy is dropped.
    const uint64_t givable =
        copy_list.empty() || asleep || copies_frozen || wedged ? 0 : copy_handles.size() * copy_granule;
    if (givable < target - free) {
      spill_line(label + " refused", before, 0, true, true);
      return false;
    }
    if (!return_copies(target - free, nullptr)) {
      spill_line(label + " failed", before, 0, false, false);
      return false;
    }
  } else if (!asleep) {
    refill_expert_copies(target);
    report_shortage(label);
  }
  // Forces the line when the reserve itself changed, even if the copy count did not; this must
  // come before vram_keep is overwritten.
  spill_line(label, before, 0, bytes != vram_keep, false);
  if (wedged) return false;
  vram_keep = bytes;
  return true;
}

// Stays silent when the count of copies and loans is unchanged, unless forced or wedged. A swap
// keeps the count equal, so its caller has to force the line to show it.
void InklingModel::spill_line(const std::string& label, int64_t before, uint64_t to_map, bool force, bool warn) {
  const int64_t after = copies_and_loans();
  if (after == before && !force && !wedged) return;
  size_t free = 0, total = 0;
  std::string free_text = "unknown";
  if (core::cuda_mem_get_info(free, total) == 0)
    free_text = std::to_string(free >> 20);
  else
    cudaGetLastError();
  const double mapped = static_cast<double>(copy_handles.size() * copy_granule) / static_cast<double>(kMiB);
  const char* format =
      "elastic spill: %s; expert copies %lld -> %lld%s (%lld loaned after); %s MiB free, %.2f MiB paid mapped, %.2f MiB "
      "to map; copy set %016llx";
  const auto print = warn || wedged ? platform::log_warning : platform::log_info;
  print(kTag, format, label.c_str(), static_cast<long long>(before), static_cast<long long>(after),
        wedged ? " (tracked; placement unconfirmed)" : "", static_cast<long long>(loans.size()), free_text.c_str(),
        mapped, static_cast<double>(to_map) / static_cast<double>(kMiB),
        static_cast<unsigned long long>(copy_set_hash()));
}

// Offers all uncopied RAM experts to place_copies, hottest first. An explicit vram_reserve adds
// 256 MiB to the floor as headroom. copy_budget must be current.
uint64_t InklingModel::refill_expert_copies(uint64_t keep) {
  if (copies_frozen || wedged || static_cast<int64_t>(copy_list.size()) >= ram_expert_count) return 0;
  std::vector<uint64_t> ids;
  for (int64_t id : uncopied_ram_experts()) ids.push_back(static_cast<uint64_t>(id));
  return place_copies(order_by_heat(ids), keep + (vram_reserve > 0 ? 256 * kMiB : 0));
}

}  // namespace trevik::models::inkling2
