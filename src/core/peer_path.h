// The probe's path to a second card that holds experts of the tier's layer 0: timed passes of a
// window of one row whose first entries are experts the card holds, computed from its own slots.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/peer_experts.h"
#include "core/probe_env.h"
#include "kernels/experts/native_expert_layout.h"

namespace trevik::core {

class PeerPath : public ProbePeerPath {
 public:
  static constexpr int kRounds = 24;
  static constexpr size_t kMostIds = 32;

  // `owner` keeps the card's owner alive while the path exists (may be null).
  PeerPath(PeerExperts* card, int32_t experts, int32_t top_k, std::shared_ptr<const void> owner)
      : owner_(std::move(owner)), card_(card), experts_(experts), top_k_(top_k) {}
  ~PeerPath() override;
  PeerPath(const PeerPath&) = delete;
  PeerPath& operator=(const PeerPath&) = delete;

  bool prepare(ProbeEnv& env, const kernels::cpu::ActivationFormat& row, std::string& reason) override;
  // The number of prepared ids.
  int max_entries() override { return static_cast<int>(ids_.size()); }
  int rounds() override { return kRounds; }
  int co_resident_blocks() override { return 0; }
  // How many prepared ids a pass uses: at least 1, at most the prepared ids.
  void set_entries(int count) override;
  bool run(const kernels::cpu::ActivationFormat& row, const std::function<void(int)>& step,
           std::vector<double>& times_us, std::string& reason) override;

  const std::vector<int32_t>& ids() const { return ids_; }
  int id_count() const { return id_count_; }
  const float* input() const { return input_; }

 private:
  std::shared_ptr<const void> owner_;
  PeerExperts* card_;
  int32_t experts_ = 0;
  int32_t top_k_ = 0;
  float* input_ = nullptr;  // pinned, portable and mapped
  int32_t id_count_ = 1;
  int64_t width_ = 0;
  kernels::NativeExpertLayout layout_{};
  std::vector<int32_t> ids_;
};

// The probe's standard normal input: MT19937 seeded with 5, polar method, v then u of each pair.
std::vector<float> probe_normal_values(size_t count);

}  // namespace trevik::core
