/*
 * Lends the tier a callback to place_all for the length of one open call, then clears it whatever
 * open returned, since it captures this.
 */
#include "model/tier_peer_hooks.h"

namespace trevik::model {

bool TierPeerHooks::open(const core::TierBudgets& budgets, void* peer_host_rows, core::LoadPlan& plan,
                         std::string& error) {
  tier_->place_peers = [this](const core::GpuCards& cards, std::string& why) { return place_all(cards, why); };
  const bool ok = tier_->open(budgets, peer_host_rows, plan, error);
  tier_->place_peers = nullptr;
  return ok;
}

}  // namespace trevik::model
