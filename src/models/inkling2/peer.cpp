// The inkling2 model in gpu-mode peer: part of its RAM experts on the second card (the shared
// peer planner asks the model's needs and hands it the placement), the link rates, the price rule
// of the peer prefill arena and the arena's fill.
#include <cuda_runtime.h>

#include <algorithm>
#include <cstdio>

#include "models/inkling2/model.h"
#include "platform/gpu/device_query.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"
#include "prefill/peer_split.h"

namespace trevik::models::inkling2 {

namespace {

constexpr const char* kTag = "trevik inkling2";
// Rounds up to a multiple of 256: 1 gives 256, 256 stays, 257 gives 512. The sizes requested, the
// slots created and the offsets walked in fill_peer_arena all use it and have to agree.
uint64_t up256(uint64_t n) { return (n + 255) / 256 * 256; }

}  // namespace

bool InklingModel::open_peer(uint64_t card, int32_t device, std::string& error) {
  (void)card;
  const InklingGeometry& g = pack.geometry;
  auto fresh = std::make_unique<core::PeerExperts>();
  std::string why;
  // The staging is built in a local object and moved into `peer` only on success, so a failed open
  // leaves the member as it was. Both exits select the main card again, because the current CUDA
  // device is a state of the calling thread.
  if (!fresh->allocate_staging(device, g.block_count, g.expert_count, g.width, g.expert_ff, nullptr, why)) {
    error = "gpu-mode peer: Razazoz-2-Ovoz cannot open the second card: " + why;
    cudaSetDevice(main_device);
    return false;
  }
  peer = std::move(fresh);
  second_device = device;
  cudaSetDevice(main_device);
  return true;
}

int64_t InklingModel::card_room(uint64_t card) {
  (void)card;
  return peer ? static_cast<int64_t>(peer->free_vram()) : 0;
}

model::PeerNeed InklingModel::peer_need() {
  model::PeerNeed need;
  need.kind = 2;
  // One size for each entry of ram_experts, in the same order. peer_place matches the placement
  // back to the experts by this index, so the list must not be reordered between the two calls.
  for (const auto& [l, e] : ram_experts) need.sizes.push_back(up256(layers[static_cast<size_t>(l)].expert_stride));
  need.experts = 0;
  need.reserve = prompt_path_bytes(pack.geometry, false) + kGiB;
  return need;
}

std::string InklingModel::main_text() {
  const int64_t all = static_cast<int64_t>(pack.geometry.expert_count) * pack.geometry.block_count;
  char bytes[32];
  std::snprintf(bytes, sizeof bytes, "%.1f GiB", static_cast<double>(card_expert_bytes) / static_cast<double>(kGiB));
  return "dense, KV, " + std::to_string(all - ram_expert_count) + " of " + std::to_string(all) + " experts (" + bytes +
         ")";
}

// Marks the experts placed on the second card, numbers their slots by layer and then by expert,
// creates the slots, uploads a map for each layer and finally reorders slot_of. The numbering
// keeps a layer's experts adjacent, which fill_peer_arena depends on.
bool InklingModel::peer_place(const model::PeerPlacement& placement, std::string& error) {
  const InklingGeometry& g = pack.geometry;
  const int32_t L = g.block_count, E = g.expert_count;
  std::vector<uint8_t> marked(static_cast<size_t>(L) * E, 0);
  peer_count.assign(static_cast<size_t>(L), 0);
  for (size_t i = 0; i < ram_experts.size() && i < placement.item_card.size(); ++i) {
    // Only a positive card index sends an expert to the second card. Entries beyond the shorter of
    // the two lists are not marked either.
    if (placement.item_card[i] <= 0) continue;
    const auto& [l, e] = ram_experts[i];
    marked[static_cast<size_t>(l) * E + e] = 1;
    ++peer_count[static_cast<size_t>(l)];
  }
  peer_slot_of.assign(static_cast<size_t>(L) * E, -1);
  peer_first.assign(static_cast<size_t>(L), 0);
  std::vector<uint64_t> sizes;
  for (int32_t l = 0; l < L; ++l) {
    // Set for layers with no expert there as well, where it merely equals the next free slot, so
    // it means something only when peer_count is above zero. If layer 0 sends experts 1 and 3 and
    // layer 1 sends expert 0, the first slots are 0 and 2.
    peer_first[l] = static_cast<int32_t>(sizes.size());
    for (int32_t e = 0; e < E; ++e) {
      if (!marked[static_cast<size_t>(l) * E + e]) continue;
      peer_slot_of[static_cast<size_t>(l) * E + e] = static_cast<int32_t>(sizes.size());
      sizes.push_back(up256(layers[l].expert_stride));
    }
  }
  // One more slot after the experts, which belongs to none of them. It keeps the list from being
  // empty when nothing was placed, and its size is taken off again in peer_expert_bytes.
  sizes.push_back(65536);
  std::string why;
  if (!peer->create_slots(sizes, why)) {
    error = "gpu-mode peer: " + why;
    cudaSetDevice(main_device);
    return false;
  }
  uint64_t total = 0;
  for (uint64_t s : sizes) total += up256(s);
  peer_expert_bytes = total - 65536;
  cudaSetDevice(peer->device);
  // A single clear from slot 0 relies on the slots lying back to back at their rounded sizes.
  cudaMemset(peer->slots.slot_ptr(0), 0, total);
  peer_maps.assign(static_cast<size_t>(L), nullptr);
  for (int32_t l = 0; l < L; ++l) {
    if (peer_count[l] == 0) continue;
    // Maps an expert to its position among this layer's experts on the second card, or -1. In a
    // layer of 4 with experts 1 and 3 there, the map is -1, 0, -1, 1; adding peer_first gives the
    // slot.
    std::vector<int32_t> map(static_cast<size_t>(E), -1);
    int32_t local = 0;
    for (int32_t e = 0; e < E; ++e) {
      const size_t id = static_cast<size_t>(l) * E + e;
      if (!marked[id]) continue;
      map[e] = local++;
      peer->slot_of[id] = peer_slot_of[id];
    }
    // Replaces the earlier tally with the number of distinct experts, which is lower if
    // ram_experts names one twice.
    peer_count[l] = local;
    void* buffer = nullptr;
    if (cudaMalloc(&buffer, static_cast<size_t>(E) * 4) != cudaSuccess ||
        cudaMemcpy(buffer, map.data(), static_cast<size_t>(E) * 4, cudaMemcpyHostToDevice) != cudaSuccess) {
      // Clears the recorded CUDA error so that a later check does not pick it up. If only the copy
      // failed, the buffer exists and is still entered in peer_buffers, so it is not lost.
      cudaGetLastError();
      if (buffer != nullptr) peer_buffers.push_back({peer->device, buffer});
      cudaSetDevice(main_device);
      error = "gpu-mode peer: out of device memory for the expert maps";
      return false;
    }
    peer_buffers.push_back({peer->device, buffer});
    peer_maps[l] = buffer;
  }
  cudaSetDevice(main_device);
  // The CPU's RAM experts first, in expert order; the second card's in the last slots.
  for (int32_t l = 0; l < L; ++l) {
    if (peer_count[l] == 0 || slot_of[l].empty()) continue;
    // Slots below this one belong to experts that are not in RAM and stay untouched. With 8
    // experts, RAM experts 1, 3, 4, 6 and 3 and 6 on the second card, the first pass gives 1 and 4
    // slots 4 and 5, the second gives 3 and 6 slots 6 and 7.
    int32_t next = E - ram_count[l];
    for (int pass = 0; pass < 2; ++pass)
      for (int32_t e = 0; e < E; ++e) {
        const size_t id = static_cast<size_t>(l) * E + e;
        // Rewriting slot_of while testing it works because new values also start at E - ram_count,
        // so an expert moved in the first pass still counts as a RAM expert in the second.
        if (slot_of[l][e] < E - ram_count[l] || (marked[id] != 0) != (pass == 1)) continue;
        slot_of[l][e] = next++;
      }
  }
  return true;
}

// A success is cached, while a failure is tried again on the next call and warned about only once.
// With a second card open, both link figures must be positive.
bool InklingModel::read_link_rates() {
  if (link_rates_read) return true;
  const auto [main_link, main_compute] = core::nvml_link_info(main_device);
  double peer_link = 0, peer_compute = 0;
  if (peer) std::tie(peer_link, peer_compute) = core::nvml_link_info(peer->device);
  if (main_link > 0 && (!peer || peer_link > 0)) {
    link_rates[0] = main_link;
    link_rates[1] = main_compute;
    link_rates[2] = peer_link;
    link_rates[3] = peer_compute;
    link_rates_read = true;
    return true;
  }
  if (!link_rates_warned) {
    platform::log_warning(kTag, "the peer prefill arena is disabled: the cards' link rates could not be read");
    link_rates_warned = true;
  }
  return false;
}

std::array<double, 5> InklingModel::peer_link_rates() {
  read_link_rates();
  // The number of weights in one expert's three width by expert_ff matrices. Dividing by it turns
  // a card's compute figure into one per row.
  const double per_row = 3.0 * static_cast<double>(pack.geometry.width) * static_cast<double>(pack.geometry.expert_ff);
  const bool two = peer != nullptr;
  return {link_rates[0], two ? link_rates[2] : 0.0, link_rates[1] * 128.0 / per_row,
          two ? link_rates[3] * 128.0 / per_row : 0.0, link_rates[1]};
}

// Rebuilds the mask from nothing, one bit for each layer whose prompts gain from the arena. The
// mask has 64 bits, so layers from 64 on are not priced.
void InklingModel::price_peer_arena() {
  peer_arena_layers = 0;
  if (ram_experts.empty()) return;
  const std::array<double, 5> rates = peer_link_rates();
  const InklingGeometry& g = pack.geometry;
  const int64_t E = g.expert_count, K = g.expert_used;
  // Spreads 4096 tokens with K experts each evenly over the layer's experts. With K = 8 and E =
  // 256 that is 128 rows an expert and T = 32768. The division rounds down, hence the floor of 1.
  const int64_t r = std::max<int64_t>(K * 4096 / E, 1);
  const int64_t T = E * r;
  int declined = 0;
  for (int32_t b = 0; b < g.block_count && b < 64; ++b) {
    if (ram_count.empty() || ram_count[b] == 0 || peer_count.empty() || peer_count[b] == 0) continue;
    const std::vector<int64_t> rows(static_cast<size_t>(peer_count[b]), r);
    const uint64_t slot = layers[b].expert_stride;
    const prefill::PeerRates peer_rates{rates[0], rates[1], rates[2], rates[3]};
    // ram_count includes the experts held on the second card, so they are subtracted to leave the
    // CPU's share: 40 in RAM with 24 of them there leaves 16 strides.
    const double cpu_bytes = static_cast<double>(std::max(ram_count[b] - peer_count[b], 0)) * static_cast<double>(slot);
    const prefill::PeerSplit split = prefill::choose_peer_split(
        peer_rates, rows, T - r * peer_count[b], cpu_bytes, 0, static_cast<double>(slot),
        static_cast<double>((2 * K + g.width) * 4), static_cast<double>(g.width * 4), 0.0, -1.0);
    // A layer is taken only if the second card's link is slower than the main card's and the split
    // takes at most 80 percent of the full time: against 10, a split of 8 passes and 8.5 does not.
    if (rates[1] < rates[0] && split.time > 0 && split.time <= split.full_time / 1.25)
      peer_arena_layers |= uint64_t{1} << b;
    else
      ++declined;
  }
  if (declined > 0)
    platform::log_info(kTag,
                       "gpu-mode peer arena: %d layers declined by the price (the crossing is not the bottleneck or "
                       "the win is under the margin)",
                       declined);
}

void InklingModel::fill_peer_arena() {
  if (peer_arena_done) return;
  // Set before any other test, so a call that returns early also counts as the one fill. Placement
  // and pricing must therefore come first.
  peer_arena_done = true;
  if (ram_experts.empty() || !peer) return;
  const InklingGeometry& g = pack.geometry;
  const int32_t E = g.expert_count;
  cudaSetDevice(peer->device);
  int64_t filled = 0, all = 0;
  uint64_t bytes = 0;
  for (int32_t b = 0; b < g.block_count; ++b) {
    if (peer_count.empty() || peer_count[b] == 0) continue;
    // Counted before the mask is tested, so the total in the log includes the declined layers.
    all += peer_count[b];
    if (b >= 64 || !(peer_arena_layers >> b & 1)) continue;
    const int32_t f0 = E - ram_count[b];
    const uint64_t s = layers[b].expert_stride;
    uint8_t* host = ram_slots.empty() ? nullptr : ram_slots[b];
    const auto* device = static_cast<const uint8_t*>(peer->slots.slot_ptr(peer_first[b]));
    if (host == nullptr || device == nullptr) {
      platform::log_warning(kTag,
                            "gpu-mode peer arena: layer %d is not filled (its arena is unavailable) - prompts cross to "
                            "the second card as they do today",
                            b);
      peer_arena_layers &= ~(uint64_t{1} << b);
      continue;
    }
    std::string missed;
    uint64_t offset = 0;
    for (int32_t e = 0; e < E; ++e) {
      if (peer_slot_of[static_cast<size_t>(b) * E + e] < 0) continue;
      // Position in the host arena, which holds only RAM experts. With 256 experts and 40 in RAM,
      // f0 is 216 and slot 250 is position 34. A position outside the arena is reported as missed
      // and not copied.
      const int32_t k = slot_of[b][e] - f0;
      const bool inside = k >= 0 && k < ram_count[b];
      if (!inside || cudaMemcpy(host + static_cast<uint64_t>(k) * s, device + offset, s, cudaMemcpyDefault) != cudaSuccess) {
        cudaGetLastError();
        missed += (missed.empty() ? "" : ", ") + std::to_string(e);
      }
      // Advances after a failed copy too, or the later experts would be read from the wrong slot.
      // Device slots are rounded while the host arena is packed at the stride: for 1000 bytes the
      // device offsets are 0, 1024, 2048 and the host positions 0, 1000, 2000.
      offset += up256(s);
    }
    if (!missed.empty()) {
      platform::log_warning(kTag,
                            "gpu-mode peer arena: layer %d experts %s not filled - prompts cross to the second card as "
                            "they do today",
                            b, missed.c_str());
      // A single missed expert drops the whole layer, so a bit left set means that all of the
      // layer's second-card experts were copied.
      peer_arena_layers &= ~(uint64_t{1} << b);
      continue;
    }
    filled += peer_count[b];
    bytes += s * static_cast<uint64_t>(peer_count[b]);
  }
  cudaSetDevice(main_device);
  if (filled > 0)
    platform::log_info(kTag,
                       "gpu-mode peer arena: %lld of the second card's %lld experts filled into %.2f GiB of arena; "
                       "prompts run part of each arena-filled layer's rows on the main card",
                       static_cast<long long>(filled), static_cast<long long>(all),
                       static_cast<double>(bytes) / static_cast<double>(kGiB));
}

std::vector<int32_t> flagged_indexes_desc(const std::vector<uint8_t>& flags) {
  std::vector<int32_t> out;
  // The test reads i before the decrement, so index 0 is visited and an empty vector ends at once
  // without the unsigned counter wrapping inside the body. Flags 1, 0, 1 give 2, 0.
  for (size_t i = flags.size(); i-- > 0;)
    if (flags[i] != 0) out.push_back(static_cast<int32_t>(i));
  return out;
}

}  // namespace trevik::models::inkling2
