// Which routed experts leave the card for page-locked RAM when the card cannot hold them all, in
// which order, and what that leaves on the card; and the byte layout of expert copies in the
// card's spare memory.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace trevik::models::inkling2 {

struct SpillPlan {
  std::vector<std::vector<int32_t>> slot_of;  // per layer: each expert's slot, card experts first; empty: none left
  std::vector<int32_t> ram_count;             // per layer
  std::vector<std::pair<int32_t, int32_t>> ram_experts;  // (layer, expert), the most valuable first
  uint64_t staging_bytes = 0;          // the largest prompt staging a layer's address range needs
  uint64_t card_expert_bytes = 0;      // the experts' bytes left on the card, staging included
  uint64_t resident_expert_bytes = 0;  // with every expert on the card
  int64_t ram_expert_count = 0;
};

// Moves experts to RAM, the least valuable first (the profile's coldest, else the highest expert
// numbers of the least visited layers), until the card gave up `deficit` bytes and at most `cap`
// experts (-1: no cap) stay. False with the reason in `error`; `out` then holds the walk so far.
bool plan_spill(int32_t layers, int32_t experts, const std::vector<uint64_t>& strides, uint64_t granule,
                const std::vector<std::pair<int32_t, int32_t>>& ranked, uint64_t deficit, int64_t cap, SpillPlan& out,
                std::string& error, const std::vector<int32_t>& visit_counts = {},
                const std::vector<uint64_t>& resident_sizes = {});

// Expert copies laid out one after another at 256-byte starts.
struct CopyLayout {
  std::vector<uint64_t> starts;
  std::vector<uint64_t> ends;
  uint64_t granule = 0;

  static CopyLayout build(const std::vector<uint64_t>& sizes, uint64_t granule);
  // How many leading copies (from k down) can stay while at least `bytes` of whole granules of
  // the `granules` stay free.
  int64_t fit_count(int64_t k, uint64_t granules, uint64_t bytes) const;
};

}  // namespace trevik::models::inkling2
