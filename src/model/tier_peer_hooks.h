// The expert tier as a model's PeerHooks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/expert_tier.h"
#include "model/split_hooks.h"

namespace trevik::model {

// Forwards the PeerHooks operations to the tier, which keeps the plan's effects itself.
class TierPeerHooks : public PeerHooks {
 public:
  explicit TierPeerHooks(std::shared_ptr<core::ExpertTier> tier) : tier_(std::move(tier)) {}

  // Opens the tier with these hooks placing its experts on the second cards its `ExpertTierSpec` names.
  bool open(const core::TierBudgets& budgets, void* peer_host_rows, core::LoadPlan& plan, std::string& error);

  bool open_peer(uint64_t card, int32_t device, std::string& error) override {
    return tier_->open_peer(card, device, error);
  }
  int64_t card_room(uint64_t card) override { return tier_->card_room(card); }
  PeerNeed peer_need() override { return tier_->peer_need(); }
  bool peer_place(const PeerPlacement& plan, std::string& error) override {
    return tier_->peer_place(plan, error);
  }
  std::string main_text() override { return tier_->main_text(); }

  core::ExpertTier& tier() { return *tier_; }

 private:
  std::shared_ptr<core::ExpertTier> tier_;
};

}  // namespace trevik::model
