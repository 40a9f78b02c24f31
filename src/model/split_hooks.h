// What a model offers the shared multi-card planners: SplitHooks for
// gpu-mode split (per-layer figures in, planned cut back), PeerHooks for
// gpu-mode peer (second cards opened, their room and the model's needs
// reported, a plan placed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/model_records.h"
#include "platform/gpu/gpu_cards.h"

namespace trevik::model {

// Divides layers over the chosen cards of a gpu-mode split.
SplitPlan plan_split_layers(const GpuCards& cards, const SplitSpec& spec);
// "layers FIRST-LAST" of a card under a plan.
std::string layer_range_text(const SplitPlan& plan, size_t card, int32_t layer_count);

class SplitHooks {
 public:
  virtual ~SplitHooks() = default;

  virtual SplitSpec split_spec(const GpuCards& cards) = 0;
  // Moves the model's layers to the planned cards.
  virtual bool place_split(const std::vector<int32_t>& starts, const std::vector<int32_t>& devices,
                           std::string& error) = 0;
  // What a part of the split holds besides its layers.
  virtual std::string part_text(uint64_t part) = 0;

  // Plans and places the split; true at once unless the mode is split with two or more cards.
  bool plan_split(const GpuCards& cards, std::string& error);
  std::string card_text(size_t card) const;

  SplitPlan split_plan;
  std::vector<int32_t> devices;
  int32_t layer_count = 0;
  bool active = false;
};

// The peer plan for a model's needs within every second card's room.
PeerPlacement plan_peer_experts(const GpuCards& cards, const PeerNeed& need, const std::vector<uint64_t>& rooms,
                                std::string& refusal);
// What a card holds under a peer plan.
std::string peer_card_text(const PeerPlacement& plan, size_t card, int32_t layer_count);
// Moves layer starts toward the cards' rates when a share outruns its card's rate.
std::vector<int32_t> rebalance_layer_starts(const std::vector<int32_t>& starts, const std::vector<double>& shares,
                                            const std::vector<double>& rates, int32_t total_layers,
                                            int32_t fewest_main);

class PeerHooks {
 public:
  virtual ~PeerHooks() = default;

  // Opens second card `card` (1 for the first) on its CUDA device.
  virtual bool open_peer(uint64_t card, int32_t device, std::string& error) = 0;
  virtual int64_t card_room(uint64_t card) = 0;
  virtual PeerNeed peer_need() = 0;
  virtual bool peer_place(const PeerPlacement& plan, std::string& error) = 0;
  virtual std::string main_text() = 0;

  // The peer placement: nothing unless the mode is peer with two or more cards.
  bool place_all(const GpuCards& cards, std::string& error);
  // Empty while no placement is active; main_text for card 0; the plan's text for the others.
  std::string card_text(uint64_t card);

  PeerPlacement peer_plan;
  int32_t peer_layers = 0;
  bool peer_active = false;
};

}  // namespace trevik::model
