// The records of a gpu-mode peer plan: what a model (or an expert tier) wants placed on second
// cards, and the plan that places it.
#pragma once

#include <cstdint>
#include <vector>

namespace trevik::core {

// What a model wants placed on second cards.
struct PeerNeed {
  int32_t kind = 0;  // 0 nothing per expert, 1 one size per layer, 2 a list of items
  std::vector<uint64_t> sizes;
  int32_t experts = 0;
  uint64_t reserve = 0;
  bool main_holds_all = false;
  int32_t layers = 0;  // when positive, prompt layers to divide as well
  int32_t first_layers = 0;
};

// The peer plan: one entry per chosen card (index 0 the main card) unless said otherwise.
struct PeerPlacement {
  std::vector<int32_t> range_first;
  std::vector<int32_t> range_end;
  int32_t experts_per_layer = 0;
  std::vector<int32_t> item_card;  // per item: the card, -1 the main card
  std::vector<int64_t> card_items;
  std::vector<uint64_t> card_bytes;
  std::vector<int32_t> prompt_first;  // empty unless prompt layers are divided
};

}  // namespace trevik::core
