// The expert tier as a model's PeerHooks, and the tier's part in the PROBE measurements: the
// probe environment it fills and the path through which the probe times its second card.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/expert_tier.h"
#include "kernels/experts/native_expert_layout.h"
#include "model/probe_env.h"
#include "model/split_hooks.h"

namespace trevik::model {

// Forwards the PeerHooks operations to the tier, which keeps the plan's effects itself.
class TierPeerHooks : public PeerHooks {
 public:
  explicit TierPeerHooks(std::shared_ptr<core::ExpertTier> tier) : tier_(std::move(tier)) {}

  // Opens the tier with these hooks placing its experts on the spec's second cards.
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

// The probe's path to the second card that serves the tier's layer 0: a window of one row whose
// first entries are experts that card holds, computed from its own slots.
class PeerPath : public ProbePeerPath {
 public:
  static constexpr int kRounds = 24;
  static constexpr size_t kMostIds = 32;

  PeerPath(std::shared_ptr<core::ExpertTier> tier, core::PeerExperts* card)
      : tier_(std::move(tier)), card_(card), top_k_(tier_->spec.top_k) {}
  ~PeerPath() override;
  PeerPath(const PeerPath&) = delete;
  PeerPath& operator=(const PeerPath&) = delete;

  bool prepare(ProbeEnv& env, const kernels::cpu::ActivationFormat& row, std::string& reason) override;
  int max_entries() override { return static_cast<int>(ids_.size()); }
  int rounds() override { return kRounds; }
  int co_resident_blocks() override { return 0; }
  void set_entries(int count) override;
  bool run(const kernels::cpu::ActivationFormat& row, const std::function<void(int)>& step,
           std::vector<double>& times_us, std::string& reason) override;

  const std::vector<int32_t>& ids() const { return ids_; }
  int id_count() const { return id_count_; }
  const float* input() const { return input_; }

 private:
  std::shared_ptr<core::ExpertTier> tier_;
  core::PeerExperts* card_;
  float* input_ = nullptr;  // pinned, portable and mapped
  int32_t top_k_ = 0;
  int32_t id_count_ = 1;
  int64_t width_ = 0;
  kernels::NativeExpertLayout layout_{};
  std::vector<int32_t> ids_;
};

// The probe's standard normal input: MT19937 seeded with 5, polar method, v then u of each pair.
std::vector<float> probe_normal_values(size_t count);

// Fills the probe environment from the tier: its pool, RAM blob reader, CPU layouts and geometry,
// and with a second card serving layer 0, that card and a PeerPath to it.
void tier_probe_env(const std::shared_ptr<core::ExpertTier>& tier, ProbeEnv& env);

}  // namespace trevik::model
