/*
 * Decides where each routed expert of a mixture-of-experts model lives (main card, second card,
 * RAM or the pack file), makes those places and queues the reads that fill them. open() measures
 * device and host memory, splits a layer's experts into four home counts, builds caches, streams
 * and the CPU pool, and has assign_homes() append copy items to the caller's LoadPlan. Once that
 * plan has run, load_experts() pins the RAM, fills card copies, works out how many more slots fit
 * and makes the routing tables. slot_of and ram_place_of, indexed by layer x experts + expert,
 * connect these steps.
 */
#include "core/expert_tier.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>

#include "core/expert_pool_workers.h"
#include "core/expert_profile.h"
#include "core/memory_figures.h"
#include "kernels/cpu/expert_job.h"
#include "platform/host_memory.h"
#include "platform/file.h"
#include "platform/gpu/device_query.h"
#include "platform/gpu/vmm.h"
#include "platform/log.h"

namespace trevik::core {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr double kGiB = 1073741824.0;

// Rounds up to a multiple of 256: 256 stays, 257 becomes 512. 0 stays 0, so a layer without expert
// bytes adds nothing to unit_bytes.
uint64_t round256(uint64_t n) {
  return (n + 255) / 256 * 256;
}

// Row-major index shared by the per-expert tables. Both factors are widened before the
// multiplication, so a large geometry does not overflow int32. The caller must pass a pair inside
// the geometry, as nothing is checked here.
size_t at(int32_t layer, int32_t expert, int32_t experts) {
  return static_cast<size_t>(layer) * static_cast<size_t>(experts) + static_cast<size_t>(expert);
}

}  // namespace

// Shares out n slots per layer, n x count in all, by weight within [lower, upper]. Each layer
// first gets the whole part of its share, clamped, then single slots are added or removed until
// the sum is right. With n = 3, weights 2, 1, 1 and bounds 1 to 8, the target is 9 and the shares
// 4.5, 2.25, 2.25 become 4, 2, 2; the missing slot goes to the first layer, giving 5, 2, 2.
std::vector<int64_t> spread_slots(int64_t n, const std::vector<float>& weights, int64_t lower,
                                  int64_t upper) {
  const size_t count = weights.size();
  const int64_t target = n * static_cast<int64_t>(count);
  double positive = 0.0;
  // Negative weights count as 0. If no weight is positive, each share is simply n, which also
  // avoids a division by zero below.
  for (float w : weights) positive += std::max(w, 0.0f);
  std::vector<double> share(count);
  std::vector<int64_t> out(count);
  for (size_t j = 0; j < count; ++j) {
    share[j] = positive > 0.0 ? std::max(weights[j], 0.0f) * static_cast<double>(target) / positive
                              : static_cast<double>(n);
    out[j] = std::clamp(static_cast<int64_t>(share[j]), lower, upper);
  }
  int64_t sum = std::accumulate(out.begin(), out.end(), int64_t{0});
  // One slot per turn: the layer furthest below its share gains one, or the layer furthest above
  // it loses one. Layers already at the bound are skipped, and ties go to the lower index because
  // only a larger gap replaces the best.
  while (sum != target) {
    const bool below = sum < target;
    int64_t best = -1;
    double best_gap = 0.0;
    for (size_t j = 0; j < count; ++j) {
      if (below ? out[j] >= upper : out[j] <= lower) continue;
      const double gap =
          below ? share[j] - static_cast<double>(out[j]) : static_cast<double>(out[j]) - share[j];
      if (best < 0 || gap > best_gap) {
        best = static_cast<int64_t>(j);
        best_gap = gap;
      }
    }
    // Reached when all layers sit at the bound and the target cannot be met: 2 layers with upper 4
    // and n = 5 end at 4 and 4, a sum of 8 instead of 10.
    if (best < 0) break;
    out[static_cast<size_t>(best)] += below ? 1 : -1;
    sum += below ? 1 : -1;
  }
  return out;
}

// Returns, for each slot numbered layer by layer, its rank in an order that spreads each layer
// evenly from front to back. Slot p of a layer with c slots sorts by (2p + 1) / c. Counts 2 and 1
// give the keys 1/2 and 3/2 for layer 0 and 1 for layer 1, so slots 0, 1, 2 get the ranks 0, 2, 1.
// The front part of the order thus holds a roughly proportional part of each layer.
std::vector<int32_t> interleave_slots(const std::vector<int64_t>& per_layer) {
  struct Entry {
    int64_t layer, position, count, slot;
  };
  std::vector<Entry> entries;
  int64_t slot = 0;
  for (size_t l = 0; l < per_layer.size(); ++l)
    for (int64_t p = 0; p < per_layer[l]; ++p)
      entries.push_back({static_cast<int64_t>(l), p, per_layer[l], slot++});
  // The fractions are compared by cross-multiplying in 128 bits, so equal keys are recognised
  // exactly, without rounding. Within a layer the key rises with the position and so does the
  // rank; slots_in_use_below() relies on that.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const __int128 left = static_cast<__int128>(2 * a.position + 1) * b.count;
    const __int128 right = static_cast<__int128>(2 * b.position + 1) * a.count;
    if (left != right) return left < right;
    return a.layer < b.layer;
  });
  std::vector<int32_t> order(entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    order[static_cast<size_t>(entries[i].slot)] = static_cast<int32_t>(i);
  return order;
}

// Only takes over the spec; measuring and allocating wait for open().
ExpertTier::ExpertTier(ExpertTierSpec&& s) : spec(std::move(s)) {}

// Waits for reads and copies first, then destroys events and streams, then releases the memory
// they used, and closes the descriptor last. It also has to serve a tier whose open() returned
// early, hence the null tests on the handles.
ExpertTier::~ExpertTier() {
  // The reader fills places in the RAM tier, so its work must end before that RAM is unpinned and
  // released further down.
  if (reader) {
    std::string ignored;
    reader->wait(ignored);
  }
  const std::string line = stats_line("final");
  if (!line.empty()) {
    platform::log_info(spec.tag.c_str(), "%s", line.c_str());
    if (reader)
      platform::log_info(spec.tag.c_str(), "TIER final: %lld experts read into the RAM tier (%s)",
                         static_cast<long long>(experts_read),
                         reader->direct_file().unbuffered() ? "unbuffered" : "through the file cache");
    // route_counters is a 64-byte device block, read as eight 64-bit words. It is fetched only if
    // at least one lookup was counted, and a failed copy just drops these lines.
    uint64_t words[8] = {};
    if (route_counters != nullptr) {
      if (cudaMemcpy(words, route_counters, 64, cudaMemcpyDeviceToHost) == cudaSuccess) {
        for (const std::string& text : route_stats_lines(words, route_tail_skip, route_prior))
          platform::log_info(spec.tag.c_str(), "TIER final: %s", text.c_str());
      } else {
        cudaGetLastError();
      }
    }
  }
  if (cpu_share) cpu_share->wait();
  if (copy_stream != nullptr) pump_copies(-1, 1);
  if (!pending_refills.empty())
    for (const auto& card : second_cards) {
      std::string ignored;
      card->wait_all_reads(ignored);
    }
  // The streams are drained before staging and the RAM buffers are freed; a copy still in flight
  // would otherwise touch memory that is gone.
  for (cudaStream_t s : {copy_stream, out_stream, fetch_stream})
    if (s != nullptr) cudaStreamSynchronize(s);
  for (size_t i = 0; i < promotion_events_in.size(); ++i) {
    cudaEventDestroy(promotion_events_in[i]);
    cudaEventDestroy(promotion_events_out[i]);
  }
  for (cudaEvent_t e : {promotion_event, staging_event, pending_event})
    if (e != nullptr) cudaEventDestroy(e);
  for (cudaStream_t s : {copy_stream, out_stream, fetch_stream})
    if (s != nullptr) cudaStreamDestroy(s);
  if (staging != nullptr) cudaFree(staging);
  // Unpinning needs the addresses, so it comes before ram_buffers.clear(). Layers without expert
  // bytes have a null base and are skipped, and the second bound covers a tier that was not pinned
  // yet.
  for (size_t l = 0; l < ram_base.size() && l < pinned_regions.size(); ++l)
    if (ram_base[l] != nullptr) unpin_range(ram_base[l], pinned_regions[l]);
  ram_buffers.clear();
  platform::aligned_free_checked(cpu_rows);
  if (route_event != nullptr) {
    cudaEventSynchronize(route_event);
    cudaEventDestroy(route_event);
  }
  if (route_flags != nullptr) cudaFree(route_flags);
  if (route_host != nullptr) cudaFreeHost(route_host);
  if (route_counters != nullptr) cudaFree(route_counters);
  if (route_zeros != nullptr) cudaFree(route_zeros);
  // The reader goes before its descriptor is closed. reader_fd is set only where open() opened the
  // file itself; a descriptor passed in through the spec is not closed here.
  reader.reset();
  platform::file_close(reader_fd);
  cudaGetLastError();
}

// Formats the lookup counters, or returns an empty string when nothing was counted, which also
// keeps the percentages from dividing by 0. The file figure is a share of all lookups, not of the
// CPU part: 60 VRAM and 40 CPU lookups with 10 in counters[7] print as CPU 40.0% (file 10.0%).
std::string ExpertTier::stats_line(const char* name) const {
  const uint64_t vram = counters[0], cpu = counters[1], bus = counters[4], second = counters[6];
  const uint64_t total = vram + cpu + bus + second;
  if (total == 0) return {};
  const double t = static_cast<double>(total);
  return platform::format_string(
      "TIER %s: %lld lookups: %.1f%% VRAM, %.1f%% second card, %.1f%% bus copy, %.1f%% CPU (file %.1f%%); "
      "promoted %lld, dropped %lld, bus %.0f%%/%.0f%%",
      name, static_cast<long long>(total), vram * 100.0 / t, second * 100.0 / t, bus * 100.0 / t,
      cpu * 100.0 / t, counters[7] * 100.0 / t, static_cast<long long>(counters[3]),
      static_cast<long long>(counters[5]), bus_share_short * 100.0, bus_share_long * 100.0);
}

// The last prefix sum is the number of main slots, while side slots are equal for all layers: 9
// main slots and 2 side slots on each of 3 layers make 15.
int64_t ExpertTier::slot_total() const {
  int64_t main = slot_starts.empty() ? 0 : slot_starts.back();
  return main + static_cast<int64_t>(layers) * side_slots;
}

// Fixes each layer's main slots and stores them as prefix sums, so layer l owns slot_starts[l] up
// to but not including slot_starts[l + 1]; counts 5, 2, 2 give 0, 5, 7, 9. Weights apply only when
// the slots hold copies: with main-card homes, assign_homes() puts exactly home_main experts into
// each layer, so the counts must be equal. The lower bound keeps top_k slots per layer whenever n
// reaches that many.
void ExpertTier::set_layer_slots(int64_t n) {
  std::vector<int64_t> counts(static_cast<size_t>(layers), n);
  if (home_main == 0 && spec.layer_weights.size() == static_cast<size_t>(layers) && layers > 0)
    counts = spread_slots(n, spec.layer_weights, std::min<int64_t>(spec.top_k, n), experts);
  slot_starts.assign(static_cast<size_t>(layers) + 1, 0);
  for (int32_t l = 0; l < layers; ++l)
    slot_starts[static_cast<size_t>(l) + 1] =
        slot_starts[static_cast<size_t>(l)] + counts[static_cast<size_t>(l)];
}

// Slot numbers run through the main cache first and then the side cache, which counts from 0
// again. In the main cache slot_order turns the layer-by-layer number into the place in the arena;
// when it is empty the two are the same.
void* ExpertTier::slot_address(int64_t slot) const {
  if (slot < main_slot_count()) {
    const int64_t placed = slot_order.empty() ? slot : slot_order[static_cast<size_t>(slot)];
    return cache.slot_ptr(placed);
  }
  return side_cache.slot_ptr(slot - main_slot_count());
}

// Returns null when the tables are not made yet, the expert has no place or the layer has no
// buffer. Places are packed without padding: place 3 of a layer with 1000-byte blobs starts at
// byte 3000.
const void* ExpertTier::ram_blob(int32_t layer, int32_t expert) const {
  if (ram_place_of.empty()) return nullptr;
  const int32_t place = ram_place_of[at(layer, expert, experts)];
  if (place < 0 || ram_base[static_cast<size_t>(layer)] == nullptr) return nullptr;
  return static_cast<const uint8_t*>(ram_base[static_cast<size_t>(layer)]) +
         static_cast<uint64_t>(place) * spec.layer_entries[static_cast<size_t>(layer)].blob_bytes;
}

int32_t ExpertTier::vram_slot(int32_t layer, int32_t expert) const {
  return slot_of.empty() ? -1 : slot_of[at(layer, expert, experts)];
}

// Refuses an empty geometry, a table of the wrong length and layers whose blobs reach past the
// experts section. The section itself must lie inside the file, tested by subtraction so that a
// huge offset cannot wrap around and pass.
bool ExpertTier::check_layers(std::string& error) const {
  if (layers <= 0 || experts <= 0 || raw_unit == 0 ||
      spec.layer_entries.size() != static_cast<size_t>(layers)) {
    error = fail(": the expert tier has no routed experts");
    return false;
  }
  uint64_t file_size = 0;
  const bool sized = !spec.experts_path.empty() && platform::path_state(spec.experts_path, file_size);
  const uint64_t section_offset = spec.experts_section.offset;
  const uint64_t section_size = spec.experts_section.size();
  const bool section_ok = sized && section_offset <= file_size && section_size <= file_size - section_offset;
  for (int32_t l = 0; l < layers; ++l) {
    const ExpertLayerEntry& e = spec.layer_entries[static_cast<size_t>(l)];
    if (e.blob_bytes == 0) continue;
    const uint64_t e64 = static_cast<uint64_t>(experts);
    // The division test comes first so that blob_bytes x experts cannot overflow, and the offset
    // test so that the subtraction cannot go below 0. In a section of 1000 bytes with offset 400
    // and 4 experts, blobs of 150 fit exactly and blobs of 151 do not.
    const bool fits = section_ok && e.blob_bytes <= UINT64_MAX / e64 && e.offset <= section_size &&
                      e.blob_bytes * e64 <= section_size - e.offset;
    if (!fits) {
      error = fail(platform::format_string(": the experts section does not hold layer %d's experts", l));
      return false;
    }
  }
  return true;
}

// Memory free under the cgroup limit less spec.host_bytes, with 0 as the floor. Unreadable figures
// count as nothing free, so ram_experts() then answers 0 unless diag_tier_ram overrides it.
uint64_t ExpertTier::ram_available() const {
  MemoryFigures figures;
  const platform::HostCgroupPaths paths = platform::host_cgroup_paths();
  if (!read_cgroup_memory(figures, paths.meminfo, paths.membership, paths.root)) return 0;
  return figures.free > spec.host_bytes ? figures.free - spec.host_bytes : 0;
}

// Places per layer that `available` allows; one place in all layers together costs raw_unit bytes.
// After the guard, one part in 37 is held back, and one place comes off for the spare that
// assign_homes() allocates in each layer. With 370 bytes left and a raw_unit of 40, 10 are held
// back, 360 / 40 = 9 and the result is 8. resident_budget can only lower this, while diag_tier_ram
// replaces it and is bounded just by the expert count.
int32_t ExpertTier::ram_experts(uint64_t available, uint64_t guard) const {
  const uint64_t a = available > guard ? available - guard : 0;
  const uint64_t f = (a - (a + 36) / 37) / raw_unit;
  int64_t s = f == 0 ? 0 : std::min<int64_t>(experts, static_cast<int64_t>(f) - 1);
  if (spec.resident_budget > 0)
    s = std::min<int64_t>({s, experts, static_cast<int64_t>(spec.resident_budget / raw_unit)});
  if (spec.diag_tier_ram >= 0) s = std::min(experts, spec.diag_tier_ram);
  return static_cast<int32_t>(s);
}

// Turns the optional profile into profile_order, the experts of each tier layer listed best first.
// No path counts as success, and with an empty table assign_homes() ranks by expert index. The
// profile covers the whole model, so n is model_layers even if the tier owns only some of the
// layers. Errors found while filling the table clear it again.
bool ExpertTier::use_profile(std::string& error) {
  if (spec.expert_profile.empty()) return true;
  const int64_t n = spec.model_layers >= 1 ? spec.model_layers : layers;
  uint64_t profile_bytes = 0;
  if (!platform::path_state(spec.expert_profile, profile_bytes)) {
    error = "cannot read the expert profile " + spec.expert_profile;
    return false;
  }
  std::vector<ExpertPair> pairs;
  uint64_t slots = 0;
  if (!read_expert_profile(spec.expert_profile, n, experts, pairs, slots, error)) return false;
  const int64_t first = spec.first_layer;
  if (n < 1 || layers < 1 || experts < 1 || first < 0 || first + layers > n) {
    error = "expert profile: layers [" + std::to_string(first) + ", " + std::to_string(first + layers) +
            ") are outside the profile's " + std::to_string(n) + " layers";
    return false;
  }
  if (static_cast<int64_t>(pairs.size()) != n * experts) {
    error = "expert profile: " + std::to_string(pairs.size()) + " ranked pairs, not the " +
            std::to_string(n * experts) + " of a " + std::to_string(n) + "x" + std::to_string(experts) +
            " profile";
    return false;
  }
  profile_order.assign(static_cast<size_t>(layers) * static_cast<size_t>(experts), -1);
  std::vector<int32_t> filled(static_cast<size_t>(layers), 0);
  for (const ExpertPair& p : pairs) {
    if (p.first < 0 || p.first >= n || p.second < 0 || p.second >= experts) {
      error = "expert profile: a ranked pair (layer " + std::to_string(p.first) + ", expert " +
              std::to_string(p.second) + ") is out of range";
      profile_order.clear();
      return false;
    }
    // Shifts the model's layer number to the tier's own: with first_layer 10, the pair (12, 7)
    // belongs to row 2 and takes the next free rank there. Pairs of layers outside the tier are
    // checked for range but not stored.
    const int64_t l = p.first - first;
    if (l < 0 || l >= layers) continue;
    int32_t& count = filled[static_cast<size_t>(l)];
    if (count >= experts) {
      error = "expert profile: its layer " + std::to_string(p.first) + " ranks more than " +
              std::to_string(experts) + " experts";
      profile_order.clear();
      return false;
    }
    profile_order[at(static_cast<int32_t>(l), count++, experts)] = p.second;
  }
  // The total count checked above does not prove this: a surplus in a layer outside the tier goes
  // unnoticed and would leave a row here short, with -1 entries that assign_homes() would take for
  // expert numbers.
  for (int32_t l = 0; l < layers; ++l)
    if (filled[static_cast<size_t>(l)] != experts) {
      error = "expert profile: its layer " + std::to_string(first + l) + " does not rank every expert";
      profile_order.clear();
      return false;
    }
  return true;
}

// Lays out the slots for n per layer, records the layer and position of each, and creates the
// arena with one size per slot. slot_total(), slot_address() and assign_homes() depend on the
// slot_starts set here.
bool ExpertTier::create_vram_cache(int64_t n, std::string& error) {
  set_layer_slots(n);
  const int64_t total = slot_starts.back();
  slot_layer.assign(static_cast<size_t>(total), 0);
  slot_position.assign(static_cast<size_t>(total), 0);
  std::vector<int64_t> per_layer(static_cast<size_t>(layers));
  for (int32_t l = 0; l < layers; ++l) {
    per_layer[static_cast<size_t>(l)] =
        slot_starts[static_cast<size_t>(l) + 1] - slot_starts[static_cast<size_t>(l)];
    for (int64_t p = 0; p < per_layer[static_cast<size_t>(l)]; ++p) {
      slot_layer[static_cast<size_t>(slot_starts[static_cast<size_t>(l)] + p)] = l;
      slot_position[static_cast<size_t>(slot_starts[static_cast<size_t>(l)] + p)] = static_cast<int32_t>(p);
    }
  }
  slot_order.clear();
  mapped_slots.clear();
  // Interleaving is used only for slots that hold copies in a segmented arena; when just the front
  // of the arena is in use, each layer still has its part there. For homes slot_order stays empty
  // and the plain order applies.
  const bool sorted = spec.vram_segment_bytes > 0 && home_main == 0 && total > 0 && vmm_supported();
  if (sorted) slot_order = interleave_slots(per_layer);
  std::vector<uint64_t> sizes(static_cast<size_t>(total));
  for (int64_t s = 0; s < total; ++s) {
    const size_t rank =
        sorted ? static_cast<size_t>(slot_order[static_cast<size_t>(s)]) : static_cast<size_t>(s);
    // Sizes are listed by place in the arena, not by slot number. Layers can differ in blob size,
    // and slot_address() later finds the place through the same rank.
    sizes[rank] = spec.layer_entries[static_cast<size_t>(slot_layer[static_cast<size_t>(s)])].blob_bytes;
  }
  cache.segment_bytes = sorted ? static_cast<int64_t>(spec.vram_segment_bytes) : 0;
  if (!cache.create_sized(sizes, layers, experts, error)) {
    slot_order.clear();
    return false;
  }
  if (sorted) count_mapped_slots();
  return true;
}

// Counts, per layer, the slots whose place in the arena is below `mapped`; slot_order must be
// filled. Ranks rise within a layer, so the first one at or above the limit ends the scan. With
// ranks 0 and 2 in layer 0, rank 1 in layer 1 and mapped = 2, both layers count 1.
std::vector<uint64_t> ExpertTier::slots_in_use_below(int64_t mapped) const {
  std::vector<uint64_t> counts(static_cast<size_t>(layers), 0);
  for (int32_t l = 0; l < layers; ++l) {
    uint64_t count = 0;
    for (int64_t s = slot_starts[static_cast<size_t>(l)]; s < slot_starts[static_cast<size_t>(l) + 1]; ++s) {
      if (slot_order[static_cast<size_t>(s)] >= mapped) break;
      ++count;
    }
    counts[static_cast<size_t>(l)] = count;
  }
  return counts;
}

void ExpertTier::count_mapped_slots() {
  mapped_slots = slots_in_use_below(cache.slots_within(cache.used_bytes()));
}

// Plans and builds the tier and queues the expert reads in `plan` for the caller to run before
// load_experts(). On failure the streams, events and buffers already stored in members are left to
// the destructor.
bool ExpertTier::open(const TierBudgets& budgets, void* host_rows, LoadPlan& plan, std::string& error) {
  layers = spec.layers;
  experts = spec.experts;
  // raw_unit is one expert of each layer as stored, used for RAM and file sums; unit_bytes is the
  // same with each blob rounded up to 256, used for device memory. Blobs of 1000 and 300 bytes
  // give 1300 and 1536. If the table has the wrong length the sums stay 0 and check_layers()
  // refuses.
  raw_unit = unit_bytes = largest_rounded = 0;
  if (spec.layer_entries.size() == static_cast<size_t>(std::max(layers, 0)))
    for (const ExpertLayerEntry& e : spec.layer_entries) {
      raw_unit += e.blob_bytes;
      unit_bytes += round256(e.blob_bytes);
      largest_rounded = std::max(largest_rounded, round256(e.blob_bytes));
    }
  if (!check_layers(error)) return false;

  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) {
    cudaGetLastError();
    device = 0;
  }
  main_device = device;
  // Staging is optional: without the event or the memory both are reset and open() goes on. It is
  // allocated before the free memory is queried, so the slot counts below already allow for it.
  if (spec.staging_slots > 0 && largest_rounded > 0) {
    bool ok = cudaEventCreateWithFlags(&staging_event, cudaEventDisableTiming) == cudaSuccess;
    if (ok)
      ok = cudaMalloc(&staging, static_cast<uint64_t>(spec.staging_slots) * largest_rounded) == cudaSuccess;
    if (ok) {
      staging_stride = largest_rounded;
      staging_count = spec.staging_slots;
    } else {
      cudaGetLastError();
      if (staging_event != nullptr) cudaEventDestroy(staging_event);
      staging_event = nullptr;
      staging = nullptr;
    }
  }
  uint64_t free = 0, total = 0;
  std::string text;
  if (!device_memory(device, free, total, text)) {
    error = fail(": cannot query the free device memory: " + text);
    return false;
  }
  if (!use_profile(error)) return false;

  const uint64_t reserve = static_cast<uint64_t>(std::max(spec.vram_reserve_mib, 0)) * kMiB;
  // Experts per layer that fit on the card beside the reserve and a floor. With 1000 bytes free, a
  // reserve of 100, a floor of 300 and unit_bytes of 50, that is 600 / 50 = 12, capped at the
  // expert count. The comparison comes first so that the unsigned subtraction cannot wrap.
  auto fit = [&](uint64_t floor) -> int64_t {
    const uint64_t n = floor + reserve < free ? (free - reserve - floor) / unit_bytes : 0;
    return static_cast<int64_t>(std::min<uint64_t>(n, static_cast<uint64_t>(experts)));
  };
  int64_t f = fit(budgets.cache_floor_bytes), h = fit(budgets.home_floor_bytes);
  default_reserve_bytes = reserve_bytes = reserve;
  int64_t c = cache_cap;
  // expert_cache is a total over all layers: 100 over 24 layers becomes 4 per layer. cache_request
  // keeps that figure so that fit_expert_cache() can hold the final size against it. A negative
  // cap means no limit.
  if (spec.expert_cache >= 1) {
    c = spec.expert_cache / layers;
    cache_cap = c;
    cache_request = std::min<int64_t>(experts, c);
  }
  if (spec.diag_tier_vram >= 0) c = c < 0 ? spec.diag_tier_vram : std::min<int64_t>(c, spec.diag_tier_vram);
  cache_cap = c;
  if (c >= 0) {
    f = std::min(f, c);
    h = std::min(h, c);
  }
  layer_card.assign(static_cast<size_t>(layers), 0);
  peer_host_rows = host_rows;
  home_budget = static_cast<int32_t>(h);
  if (place_peers && !place_peers(spec.gpus, error)) return false;
  // Second-card homes need a card for every layer: a layer without one would take them into
  // its RAM places, which are not made for them.
  int64_t p = 0;
  if (!second_cards.empty()) {
    bool covered = true;
    for (int32_t l = 0; l < layers && covered; ++l) covered = layer_second_card(l) != nullptr;
    p = covered ? std::max(peer_plan.experts_per_layer, 0) : 0;
  }

  uint64_t guard = ram_guard_bytes();
  // The hook runs before host memory is read, so whatever it does to memory is part of the figures
  // that follow.
  if (spec.before_ram && !spec.before_ram(error)) return false;
  model_host_bytes = spec.held_host_bytes ? spec.held_host_bytes() : 0;
  uint64_t available = ram_available();
  const bool explicit_ram = spec.resident_budget != 0 || spec.diag_tier_ram >= 0;
  int64_t s = ram_experts(available, guard);

  MemoryFigures figures;
  const platform::HostCgroupPaths paths = platform::host_cgroup_paths();
  read_cgroup_memory(figures, paths.meminfo, paths.membership, paths.root);
  const uint64_t system_available = platform::meminfo_available(paths.meminfo);
  // A second estimate that starts from the memory limit instead of the memory free now. `taken`,
  // the held host bytes, the guard and again one part in 37 come off, each step stopping at 0.
  const uint64_t limit = std::min(ram_total(), figures.limit);
  const uint64_t taken =
      std::min(limit, system_available > figures.free ? system_available - figures.free : 0);
  const uint64_t held = std::max(model_host_bytes, spec.host_bytes);
  uint64_t room = limit > taken + held ? limit - taken - held : 0;
  room = room > guard ? room - guard : 0;
  room -= (room + 36) / 37;
  // A tier that owns part of the model gets the matching part of the room. Dividing before
  // multiplying avoids overflow: 1000 bytes for 10 of 30 layers is 33 x 10 + 10 x 10 / 30 = 333.
  if (layers > 0 && layers < spec.model_layers) {
    const uint64_t m = static_cast<uint64_t>(spec.model_layers), l = static_cast<uint64_t>(layers);
    room = (room / m) * l + (room % m) * l / m;
  }
  // Places per layer by the second estimate, less one for the spare. -1 marks an explicit RAM
  // setting, which makes decide() go by s instead. With vram_homes and no explicit setting it
  // stays 0, so the main card gets homes whenever it has room for one.
  int64_t b = 0;
  if (explicit_ram) {
    b = -1;
  } else if (!spec.vram_homes) {
    const uint64_t q = room / raw_unit;
    b = q == 0 ? 0 : static_cast<int64_t>(std::min<uint64_t>(q - 1, 1048576));
  }

  const int64_t second = std::min<int64_t>(p, experts);
  const int64_t rest = experts - second;
  const int64_t bus = std::min(h, rest);
  // Splits a layer's experts over four homes that sum to `experts`. The second card is served
  // first, the main card takes homes only if RAM looks too small, RAM takes what it can and the
  // file gets the remainder. With 64 experts, no second card, h = 10 and an explicit s = 40, 40 <
  // 64 puts 10 on the card, 40 in RAM and 14 in the file.
  auto decide = [&] {
    const int64_t main = (b < 0 ? s < rest : b < rest + bus) ? bus : 0;
    const int64_t ram = std::min(s, rest - main);
    home_main = static_cast<int32_t>(main);
    home_second = static_cast<int32_t>(second);
    home_ram = static_cast<int32_t>(ram);
    home_file = static_cast<int32_t>(rest - main - ram);
  };
  decide();
  // File homes call a hook that may use host memory itself, so RAM is measured again and the split
  // repeated. home_file can change by this, and the later steps test the new value.
  if (home_file > 0) {
    if (spec.on_file_homes && !spec.on_file_homes(spec.file_ring_entries, error)) return false;
    available = ram_available();
    s = ram_experts(available, guard);
    decide();
  }
  // The guard plus the held-back part for the places in use and the spare. 1/36 of what is used
  // equals the 1/37 of the whole that ram_experts() set aside: 9 places x 40 bytes = 360 give 10.
  ram_floor = guard + (home_ram > 0 ? (static_cast<uint64_t>(home_ram) + 1) * raw_unit / 36 : 0);
  prompt_bytes = budgets.prompt_bytes;
  margin_bytes = budgets.margin_bytes;

  // With homes on the card the slots are exactly those homes, and top_k is not tested. Otherwise
  // they hold copies, and there must be at least top_k per layer; the two messages tell a cap set
  // by the user from a lack of device memory.
  if (home_main >= 1) {
    vram_slots = home_main;
  } else {
    vram_slots = f;
    if (f < spec.top_k) {
      if (cache_cap < 0 || cache_cap >= spec.top_k)
        error = fail(": not enough device memory for the expert tier");
      else
        error = fail(": asks for " + std::to_string(cache_cap) +
                     " expert(s) per layer on the card, but a token routes to " + std::to_string(spec.top_k) +
                     " and each needs a card copy of its own, so the floor is " + std::to_string(spec.top_k) +
                     " (--expert-cache or --diag-tier-vram)");
      return false;
    }
  }
  if (!create_vram_cache(vram_slots, error)) return false;

  const size_t le = static_cast<size_t>(layers) * static_cast<size_t>(experts);
  slot_of.assign(le, -1);
  last_use.assign(le, 0);
  if (spec.use_halving_tokens > 0) use_counts.assign(le, 0);
  slot_owner.assign(static_cast<size_t>(slot_starts.back()), -1);
  slot_busy.assign(static_cast<size_t>(slot_starts.back()), 0);

  // fetch_stream gets the highest priority the device offers, so its work can go ahead of the
  // other two streams.
  int least = 0, greatest = 0;
  cudaDeviceGetStreamPriorityRange(&least, &greatest);
  if (cudaEventCreateWithFlags(&promotion_event, cudaEventDisableTiming) != cudaSuccess ||
      cudaEventCreateWithFlags(&pending_event, cudaEventDisableTiming) != cudaSuccess ||
      cudaStreamCreateWithFlags(&copy_stream, cudaStreamNonBlocking) != cudaSuccess ||
      cudaStreamCreateWithFlags(&out_stream, cudaStreamNonBlocking) != cudaSuccess ||
      cudaStreamCreateWithPriority(&fetch_stream, cudaStreamNonBlocking, greatest) != cudaSuccess) {
    cudaGetLastError();
    error = fail(": cannot create the promotion stream");
    return false;
  }
  promotion_budget = 128;
  // At least 256 event pairs, or 16 per promotion allowed for a token: 20 per token give 320,
  // while 8 still give 256.
  const int32_t pairs = std::max(256, 16 * std::max(0, spec.promotions_per_token));
  for (int32_t i = 0; i < pairs; ++i) {
    cudaEvent_t in = nullptr, out = nullptr;
    if (cudaEventCreateWithFlags(&in, cudaEventDisableTiming) != cudaSuccess ||
        cudaEventCreateWithFlags(&out, cudaEventDisableTiming) != cudaSuccess) {
      cudaGetLastError();
      // This half-made pair is not in the vectors yet, so the destructor would not find its first
      // event.
      if (in != nullptr) cudaEventDestroy(in);
      error = fail(": cannot create a promotion event");
      return false;
    }
    promotion_events_in.push_back(in);
    promotion_events_out.push_back(out);
    free_event_pairs.push_back(i);
  }

  // Only experts that stay in the file are read through the mapping, so a tier without file homes
  // does not fail over it.
  if (home_file > 0) {
    std::string why;
    experts_map = platform::map_file_range(spec.experts_path, &why);
    if (!experts_map) {
      error = why;
      return false;
    }
  }

  cpu_layouts.assign(static_cast<size_t>(layers), kernels::cpu::ActivationFormat{});
  for (int32_t l = 0; l < layers; ++l) {
    const ExpertLayerEntry& e = spec.layer_entries[static_cast<size_t>(l)];
    kernels::cpu::ActivationFormat& row = cpu_layouts[static_cast<size_t>(l)];
    // A layer without expert bytes keeps a row with types of -1, so that cpu_layouts stays indexed
    // by layer.
    if (e.blob_bytes == 0) {
      row.gate_type = row.down_type = row.up_type = -1;
      continue;
    }
    std::string why;
    if (!kernels::cpu::check_native_experts(e.gate_type, e.down_type, spec.hidden, spec.intermediate, &row,
                                            &why, e.swiglu_limit)) {
      error = why;
      return false;
    }
    // Set after check_native_experts(), which is handed the row as its output, and before the gate
    // check, which needs the finished row.
    row.activation.gate_softcap = e.gate_softcap;
    row.activation.up_softcap = e.up_softcap;
    row.activation.gelu = e.gelu;
    if (!kernels::cpu::check_native_gate_activation(row, &why)) {
      error = fail(": " + why);
      return false;
    }
  }
  cpu_row_width = kernels::cpu::pool_buffer_width_over(cpu_layouts.data(), cpu_layouts.size());
  cpu_rows = platform::aligned_alloc_checked(64 * cpu_row_width, 64);

  const int32_t mode = spec.pool_affinity_set ? spec.pool_affinity : 2;
  // A pool from the spec is used as it is. Only a pool made here sets own_pool, and with it the
  // auto flags line further down.
  if (spec.pool) {
    pool = spec.pool;
  } else {
    pool = std::make_shared<kernels::cpu::ExpertPool>(
        expert_pool_workers(spec.pool_workers, spec.pool_affinity_set != 0, mode), mode);
    own_pool = true;
  }
  cpu_share = std::make_unique<CpuShare>(spec.name, pool, cpu_layouts);

  // Must come before the reader and miss_counts, since it sets ram_places. The reader moves file
  // experts into RAM places, so it is made only when both exist.
  if (!assign_homes(plan, error)) return false;
  if (home_file > 0 && ram_places > 0) {
    int fd = spec.experts_fd;
    if (fd < 0) {
      reader_fd = platform::file_open_read(spec.experts_path);
      fd = reader_fd;
    }
    reader = std::make_unique<PackExpertReader>();
    if (fd < 0 || !reader->open(spec.experts_path, fd, error)) {
      if (fd < 0) error = fail(": cannot open " + spec.experts_path);
      return false;
    }
  }
  if ((home_file > 0 && ram_places > 0) || spec.miss_threshold > 0)
    miss_counts.assign(static_cast<size_t>(layers) * static_cast<size_t>(experts), 0);

  if (own_pool) {
    platform::protocol_printf("auto flags: resident %.1f GB, pool-workers %d\n",
                              static_cast<double>(ram_places) * static_cast<double>(raw_unit) / 1e9,
                              pool->workers());
  }
  platform::log_info("trevik generate", "RAM floor %.1f GiB of %.1f GiB free", ram_floor / kGiB,
                     available / kGiB);
  for (size_t c = 0; c < second_cards.size() && c < second_first_layer.size(); ++c) {
    const long long count =
        static_cast<long long>(second_end_layer[c] - second_first_layer[c]) * static_cast<long long>(home_second);
    if (second_cards.size() > 1)
      platform::log_info(spec.tag.c_str(), "peer GPU %d: %lld experts (layers %d-%d)", second_cards[c]->device,
                         count, second_first_layer[c], second_end_layer[c] - 1);
    else
      platform::log_info(spec.tag.c_str(), "peer GPU %d: %lld experts", second_cards[c]->device, count);
  }
  platform::log_info(
      spec.tag.c_str(),
      "expert homes of %d per layer: main card %d, second card %d, RAM %d, file %d; main card copies %lld",
      experts, home_main, home_second, home_ram, home_file,
      static_cast<long long>(side_slots + vram_slots - home_main));
  if (static_cast<int64_t>(layers) * home_file > 0) {
    const double gib = static_cast<double>(home_file) * static_cast<double>(raw_unit) / kGiB;
    platform::log_warning("trevik", "%lld experts on SSD (%.1f GiB) \xC2\xB7 free %.1f GiB RAM%s",
                          static_cast<long long>(layers) * home_file, gib, gib,
                          second_cards.empty() ? ", or --gpu 0,1 --gpu-mode peer" : "");
  }
  platform::log_info(spec.tag.c_str(),
                     "VRAM expert tier %.2f GiB, %lld of %d experts per layer (%.0f%%); CPU pool %d workers",
                     cache.arena_bytes() / kGiB, static_cast<long long>(vram_slots), experts,
                     vram_slots * 100.0 / experts, pool->workers());
  std::string by_layer;
  bool differs = false;
  for (int32_t l = 0; l < layers; ++l) {
    const int64_t n = slot_starts[static_cast<size_t>(l) + 1] - slot_starts[static_cast<size_t>(l)];
    differs |= n != vram_slots;
    if (l > 0) by_layer.push_back(' ');
    by_layer.append(std::to_string(n));
  }
  if (differs)
    platform::log_info(spec.tag.c_str(), "VRAM expert tier copies by layer (the model's weights): %s",
                       by_layer.c_str());
  // Tests the final split, so the hook also runs when file homes appeared in the first split but
  // were gone after the second.
  if (home_file == 0 && spec.on_no_file_homes) spec.on_no_file_homes();
  return true;
}

// Gives each expert one home by rank and queues a read for each home outside the file. The items
// hold raw addresses, so the RAM buffers and slot caches must stay in place until the plan has
// run.
bool ExpertTier::assign_homes(LoadPlan& plan, std::string& error) {
  ram_places = home_ram;
  const size_t le = static_cast<size_t>(layers) * static_cast<size_t>(experts);
  ram_base.assign(static_cast<size_t>(layers), nullptr);
  ram_place_of.assign(le, -1);
  ram_spare.assign(static_cast<size_t>(layers), -1);
  last_miss.assign(le, 0);
  std::vector<int32_t> second_slot;
  if (!second_cards.empty()) {
    second_slot.assign(le, -1);
    second_experts.assign(static_cast<size_t>(home_second) * static_cast<size_t>(layers), -1);
    uint64_t largest = 0;
    for (const ExpertLayerEntry& e : spec.layer_entries) largest = std::max(largest, e.blob_bytes);
    for (size_t c = 0; c < second_cards.size(); ++c) {
      PeerExperts& card = *second_cards[c];
      std::vector<uint64_t> sizes;
      // Each layer served by this card takes home_second consecutive slots, in layer order. The
      // slot number computed further down depends on this layout.
      if (c < second_first_layer.size())
        for (int32_t l = std::max(second_first_layer[c], 0); l < std::min(second_end_layer[c], layers); ++l)
          sizes.insert(sizes.end(), static_cast<size_t>(home_second), blob(l));
      if (!sizes.empty() && !card.create_slots(sizes, error)) return false;
      const uint64_t free = card.free_vram();
      const uint64_t reserve = static_cast<uint64_t>(std::max(spec.peer_reserve_mib, 0)) << 20;
      if (free <= reserve || largest == 0) continue;
      // Up to 8 fetch buffers, as many as fit into what the card has left beyond its reserve. They
      // are an extra: a failure is logged and loading goes on.
      const uint64_t g = std::min<uint64_t>(8, (free - reserve) / round256(largest));
      std::string why;
      if (g >= 1 && !card.allocate_fetch(static_cast<int64_t>(g), static_cast<int64_t>(largest), why))
        platform::log_warning(spec.tag.c_str(), "second card GPU %d fetches no misses over its link: %s",
                              card.device, why.c_str());
    }
  }
  for (int32_t l = 0; l < layers; ++l) {
    const int64_t count = slot_starts[static_cast<size_t>(l) + 1] - slot_starts[static_cast<size_t>(l)];
    int64_t next_slot = 0, next_second = 0;
    std::vector<int32_t> in_ram;
    for (int32_t e = 0; e < experts; ++e) {
      const int32_t expert = profile_order.empty() ? e : profile_order[at(l, e, experts)];
      if (e < home_main) {
        const int64_t slot = slot_starts[static_cast<size_t>(l)] + next_slot++;
        slot_of[at(l, expert, experts)] = static_cast<int32_t>(slot);
        slot_owner[static_cast<size_t>(slot)] = expert;
        continue;
      }
      // When the main card holds only copies, the top ranks stay in RAM ahead of the second card.
      // With 64 experts, 10 slots per layer, home_second 16 and home_ram 40, o is 10: ranks 0-9 go
      // to RAM, 10-25 to the second card, 26-55 to RAM and 56-63 stay in the file. With main-card
      // homes o is 0.
      const int64_t o = home_main == 0 ? std::min<int64_t>(count, home_ram) : 0;
      if (e - home_main < o) {
        in_ram.push_back(expert);
      } else if (e - home_main - o < home_second) {
        PeerExperts* card = layer_second_card(l);
        const size_t c = static_cast<size_t>(layer_card[static_cast<size_t>(l)]);
        const int64_t slot = next_second + static_cast<int64_t>(home_second) * (l - second_first_layer[c]);
        card->slot_of[at(l, expert, experts)] = static_cast<int32_t>(slot);
        second_experts[static_cast<size_t>(l) * static_cast<size_t>(home_second) +
                       static_cast<size_t>(next_second)] = expert;
        second_slot[at(l, expert, experts)] = static_cast<int32_t>(slot);
        ++next_second;
      } else if (e >= home_main + home_second + home_ram) {
        continue;  // only in the file
      } else {
        in_ram.push_back(expert);
      }
    }
    // Places follow the expert index, not the rank, so the reads queued below go forward through
    // both the file and the RAM buffer.
    std::sort(in_ram.begin(), in_ram.end());
    for (size_t i = 0; i < in_ram.size(); ++i)
      ram_place_of[at(l, in_ram[i], experts)] = static_cast<int32_t>(i);
  }
  // Places 0 to ram_places - 1 can hold homes, so the extra place at the end of each buffer,
  // number ram_places, starts as the spare.
  if (ram_places > 0) ram_spare.assign(static_cast<size_t>(layers), ram_places);
  // With only file homes there is nothing to queue, and ram_loading is not set, which is what
  // pin_ram_tier() tests first.
  if (ram_places == 0 && home_main == 0 && home_second == 0) return true;
  ram_load_start = std::chrono::steady_clock::now();
  ram_loading = 1;
  ram_buffers.resize(static_cast<size_t>(layers));
  for (int32_t l = 0; l < layers && ram_places >= 1; ++l) {
    const uint64_t blob = spec.layer_entries[static_cast<size_t>(l)].blob_bytes;
    if (blob == 0) continue;
    uint64_t allowance = 0;
    std::string text;
    // One place more than the homes need, for the spare: 40 places of 1000 bytes take 41000. Host
    // VMM is chosen only if the allowance, asked again for each layer, covers the whole buffer.
    const uint64_t want = (static_cast<uint64_t>(ram_places) + 1) * blob;
    const bool vmm = host_mapping_allowance(allowance, text, true) && allowance >= want;
    if (!ram_buffers[static_cast<size_t>(l)].allocate(want, vmm, false)) {
      error = fail(": cannot allocate the RAM expert tier");
      return false;
    }
    ram_base[static_cast<size_t>(l)] = ram_buffers[static_cast<size_t>(l)].address;
  }
  const int32_t file =
      spec.experts_fd >= 0 ? plan.fd_index(spec.experts_fd) : plan.file_index(spec.experts_path);
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) {
    cudaGetLastError();
    device = 0;
  }
  for (int32_t l = 0; l < layers; ++l) {
    const ExpertLayerEntry& entry = spec.layer_entries[static_cast<size_t>(l)];
    if (entry.blob_bytes == 0) continue;
    for (int32_t e = 0; e < experts; ++e) {
      // A layer's blobs lie back to back in the section. With the section at 4096, a layer offset
      // of 1000 and blobs of 200 bytes, expert 3 starts at 5696.
      CopyItem item;
      item.file = file;
      item.source_offset =
          spec.experts_section.offset + entry.offset + static_cast<uint64_t>(e) * entry.blob_bytes;
      item.length = entry.blob_bytes;
      // The RAM address goes into a separate copy, so the item used for a device destination
      // carries no host address. At this point an expert has at most one home and adds at most one
      // item; file-only experts add none.
      if (const void* place = ram_blob(l, e)) {
        CopyItem to_ram = item;
        to_ram.host_destination = const_cast<void*>(place);
        plan.add_item(to_ram);
      }
      const int32_t slot = slot_of[at(l, e, experts)];
      if (slot >= 0) {
        item.device_destination = reinterpret_cast<uint64_t>(slot_address(slot));
        item.destination_device = device;
        plan.add_item(item);
      } else if (!second_slot.empty() && second_slot[at(l, e, experts)] >= 0) {
        const PeerExperts* card = layer_second_card(l);
        item.device_destination = reinterpret_cast<uint64_t>(card->slots.slot_ptr(second_slot[at(l, e, experts)]));
        item.destination_device = card->device;
        plan.add_item(item);
      }
    }
  }
  return true;
}

// Pins the RAM tier for the GPUs after loading and logs the time since assign_homes() allocated
// it. Layers left unpinned only cause a warning, but a device that can no longer allocate
// afterwards is an error.
bool ExpertTier::pin_ram_tier(std::string& error) {
  if (!ram_loading) return true;
  if (ram_places > 0) {
    uint64_t vmm_bytes = 0;
    std::vector<const HostBuffer*> buffers;
    // Empty buffers are passed as well, so pinned_regions keeps the layer index that the
    // destructor uses to unpin.
    for (const HostBuffer& b : ram_buffers) {
      if (b.vmm) vmm_bytes += b.bytes;
      buffers.push_back(&b);
    }
    pinned_regions = pin_buffers(buffers, true);
    if (vmm_bytes != 0)
      platform::log_info(spec.tag.c_str(), "RAM expert tier: %.2f GiB CUDA-pinned through host VMM",
                         vmm_bytes / kGiB);
    int unpinned = 0;
    std::string lock_text;
    for (size_t l = 0; l < pinned_regions.size(); ++l) {
      if (ram_buffers[l].bytes == 0) continue;
      if (!pinned_regions[l].vmm && pinned_regions[l].pinned_bytes < ram_buffers[l].bytes) ++unpinned;
      lock_text = pinned_regions[l].note.empty() ? pinned_regions[l].reason : pinned_regions[l].note;
    }
    if (unpinned > 0)
      platform::log_warning(spec.tag.c_str(), "RAM expert tier: %d of %d layers not pinned, locked: %s",
                            unpinned, layers, lock_text.c_str());
    int device = 0;
    if (cudaGetDevice(&device) != cudaSuccess) cudaGetLastError();
    std::string text;
    std::vector<int> devices = {device};
    for (const auto& card : second_cards) devices.push_back(card->device);
    if (!probe_devices(devices, text)) {
      error = fail(": the device cannot allocate after pinning the RAM tier (" + text +
                   "); pin less with a smaller --resident-budget-gib");
      return false;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - ram_load_start).count();
    platform::log_info(
        spec.tag.c_str(), "RAM expert tier %.1f GiB (%d of %d experts per layer) loaded in %.1f s",
        static_cast<double>(ram_places) * static_cast<double>(raw_unit) / kGiB, ram_places, experts, seconds);
  }
  return true;
}

// Works out how many more slots per layer fit now that the tier is loaded. With 10 slots of 64
// experts, no cap, 1000 bytes free, 400 for reserve, margin and prompt and a unit of 50, side_fit
// becomes 600 / 50 = 12, below the limit of 54.
bool ExpertTier::fit_expert_cache(std::string& error) {
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) cudaGetLastError();
  uint64_t free = 0, total = 0;
  std::string text;
  if (!device_memory(device, free, total, text)) {
    error = fail(": cannot query the free device memory: " + text);
    return false;
  }
  int64_t d = 0;
  if (vram_slots < experts && cache.n_slots > 0) {
    const int64_t f = (cache_cap < 0 || cache_cap >= experts ? experts : cache_cap) - vram_slots;
    const uint64_t g = reserve_bytes + margin_bytes + prompt_bytes;
    if (g < free && unit_bytes > 0 && f > 0)
      d = std::min<int64_t>(static_cast<int64_t>((free - g) / unit_bytes), f);
  }
  side_fit = d;
  // Without a request, whatever fits is accepted. With one, a shortfall is an error: a request of
  // 20 with 10 slots and room for 6 more fails and reports 16.
  if (cache_request <= 0 || vram_slots + d >= cache_request) return true;
  error = platform::format_string(
      "--expert-cache %lld: only %lld%s fit (%.2f GiB free, %d MiB reserve); use a smaller value or auto",
      static_cast<long long>(spec.expert_cache), static_cast<long long>(std::max<int64_t>(0, vram_slots + d)),
      " per layer", free / kGiB, spec.vram_reserve_mib);
  if (error.size() > 255) error.resize(255);
  return false;
}

// Makes the device and host tables for route_tail_skip and route_prior, if either is set. It must
// run after the slots are filled, because it looks at what the GPUs hold.
bool ExpertTier::make_route_tables(std::string& error) {
  if (route_flags != nullptr) return true;  // made once
  if (spec.route_tail_skip < 1 && spec.route_prior <= 0) return true;
  bool all_held = true;
  // slot_of does not tell copies from homes, so both count as held. If the GPUs hold all experts,
  // the two options are reported as off and no tables are made.
  for (size_t k = 0; k < slot_of.size() && all_held; ++k)
    all_held = slot_of[k] >= 0 || second_slot_address(static_cast<int32_t>(k / static_cast<size_t>(experts)),
                                                      static_cast<int32_t>(k % static_cast<size_t>(experts))) !=
                                      nullptr;
  if (all_held) {
    if (spec.route_tail_skip > 0)
      platform::log_info(spec.tag.c_str(), "route-tail-skip is off: every expert is held by a GPU");
    if (spec.route_prior > 0)
      platform::log_info(spec.tag.c_str(), "route-prior is off: every expert is held by a GPU");
    return true;
  }
  const size_t le = static_cast<size_t>(layers) * static_cast<size_t>(experts);
  // The chain stops at the first call that fails. Filling with 0xFF bytes makes each int32 flag
  // -1, the same start value as route_shadow.
  bool ok = cudaMalloc(reinterpret_cast<void**>(&route_flags), le * sizeof(int32_t)) == cudaSuccess &&
            cudaHostAlloc(reinterpret_cast<void**>(&route_host), le * sizeof(int32_t),
                          cudaHostAllocPortable) == cudaSuccess &&
            cudaMalloc(reinterpret_cast<void**>(&route_counters), 64) == cudaSuccess &&
            cudaMemset(route_counters, 0, 64) == cudaSuccess &&
            cudaMalloc(reinterpret_cast<void**>(&route_zeros), static_cast<size_t>(spec.hidden) * 4) ==
                cudaSuccess &&
            cudaMemset(route_zeros, 0, static_cast<size_t>(spec.hidden) * 4) == cudaSuccess &&
            cudaMemset(route_flags, 0xFF, le * sizeof(int32_t)) == cudaSuccess &&
            cudaEventCreateWithFlags(&route_event, cudaEventDisableTiming) == cudaSuccess;
  if (!ok) {
    cudaGetLastError();
    error = fail(": cannot allocate the lossy routing flags' tables");
    return false;
  }
  route_shadow.assign(le, -1);
  route_tail_skip = spec.route_tail_skip;
  route_prior = spec.route_prior;
  return true;
}

// Runs after the load plan, in a fixed order: pinning, card copies, then the size check that sets
// side_fit ahead of add_side_slots(), and the route tables last. With main-card homes seed() is
// skipped, as the plan has already filled those slots.
bool ExpertTier::load_experts(std::string& error) {
  if (!pin_ram_tier(error)) return false;
  if (home_main == 0) seed(0, true);
  // Starts the promoted figure of stats_line() from 0, so whatever seed() added to it is not
  // reported.
  counters[3] = 0;
  if (!fit_expert_cache(error)) return false;
  add_side_slots();
  return make_route_tables(error);
}

}  // namespace trevik::core
