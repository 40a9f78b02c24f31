// The qwen4exp peer tier: the experts a second card (gpu-mode peer) holds for the main card.
// `TierPeers` answers the shared peer planner for the family: it opens each peer card, reports
// its room after the card's reserve and lists the profiled experts the main cache lacks, and
// queues the reads of the experts the plan gives each card into the start's load plan, so they
// land in the start's one load pass.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/expert_profile.h"
#include "model/split_hooks.h"
#include "models/qwen4exp/context.h"

namespace trevik::core {
class ExpertCache;
class ExpertSource;
class LoadPlan;
class PeerExperts;
}  // namespace trevik::core

namespace trevik::models::qwen4exp::engine_local {

// What the peer placement works from.
struct TierPeerSettings {
  const std::vector<core::ExpertPair>* ranked = nullptr;  // the profile's pairs, best first
  const core::ExpertCache* main_cache = nullptr;
  core::ExpertSource* source = nullptr;  // the expert source in use
  core::LoadPlan* plan = nullptr;        // the start's load plan
  std::vector<generate::PostStep>* post_steps = nullptr;
  int64_t layers = 0, experts = 0, width = 0, expert_width = 0;
  uint64_t peer_reserve = 0;  // bytes every peer card keeps free: max(--peer-reserve-mib, 128) MiB
  // Bytes a peer card keeps back besides the peer reserve (card index -> bytes); unset: none.
  std::function<uint64_t(uint64_t card)> card_reserve;
  bool prompt_layers = false;  // the prompt split divides the layers over the cards as well
};

class TierPeers : public model::PeerHooks {
 public:
  // `first` is card 1's tier; cards 2 and up are appended to `more` as they open.
  TierPeers(core::PeerExperts& first, std::vector<std::unique_ptr<core::PeerExperts>>& more)
      : first_(first), more_(more) {}

  // Takes the settings and lists the candidates: every ranked pair, in rank order, that the
  // main cache does not hold.
  void configure(TierPeerSettings settings);

  bool open_peer(uint64_t card, int32_t device, std::string& error) override;
  // The card's free VRAM less its reserve, never below 0.
  int64_t card_room(uint64_t card) override;
  model::PeerNeed peer_need() override;
  bool peer_place(const model::PeerPlacement& plan, std::string& error) override;
  // "dense, KV, N experts (G GiB)" of the main cache.
  std::string main_text() override;

  // Card i's tier (1: the first peer card), null when it was never opened.
  core::PeerExperts* card(uint64_t i) const;
  const std::vector<std::pair<int32_t, int32_t>>& candidates() const { return candidates_; }
  // Experts the peer cards hold after the placement.
  int64_t placed() const { return placed_; }

 private:
  core::PeerExperts& first_;
  std::vector<std::unique_ptr<core::PeerExperts>>& more_;
  TierPeerSettings s_;
  std::vector<std::pair<int32_t, int32_t>> candidates_;  // (layer, expert)
  int64_t placed_ = 0;
};

// The peer reserve in bytes: max(--peer-reserve-mib, 128) MiB.
uint64_t peer_reserve_bytes(int32_t peer_reserve_mib);
// A card's reserve for the peer placement, rounded up to a whole MiB: 1/512 of the experts the
// file source keeps device-mapped on every card; card 1 also keeps the split room and the
// prompt share.
uint64_t peer_card_reserve(uint64_t card, uint64_t mapped_bytes, uint64_t split_room, uint64_t prompt_share);

}  // namespace trevik::models::qwen4exp::engine_local
