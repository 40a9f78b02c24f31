// The tier's probe environment and its path to the second card that serves layer 0.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/peer_path.h"
#include "tests/core_peer/peer_fixture.h"
#include "tests/model_tier_peer/tier_peer_fixture.h"

namespace trevik::model::tier_peer_testing {
namespace {

// A tier over two second cards and the probe environment it fills.
class TierProbe : public TierPeer {
 protected:
  void SetUp() override {
    TierPeer::SetUp();
    std::string error;
    ASSERT_TRUE(open(spec_for(pack), error)) << error;
    tier_->probe_env(env);
  }
  void TearDown() override {
    env = core::ProbeEnv{};  // the environment shares the tier
    TierPeer::TearDown();
  }
  core::testing_support::FakeHost host{8 * kGiB};
  ExpertPack pack{std::vector<int>(kLayers, kQ80), kExperts};
  core::ProbeEnv env;
};

TEST_F(TierProbe, TheProbeEnvironmentDescribesTheTier) {
  EXPECT_EQ(env.pool, tier_->pool.get());
  EXPECT_EQ(env.layers, kLayers);
  EXPECT_EQ(env.experts, kExperts);
  EXPECT_EQ(env.top_k, 4);
  ASSERT_EQ(env.layout.size(), static_cast<size_t>(kLayers));
  EXPECT_EQ(env.layout[0].gate_type, 8);
  EXPECT_EQ(env.layout[0].blob_bytes, kBlobQ80);
  EXPECT_EQ(env.peer_device, 1);
  ASSERT_NE(env.peer_path, nullptr);
  // The reader gives RAM copies only: null for the second card's experts and outside the tier.
  for (int l = 0; l < kLayers; ++l) {
    for (int e = 0; e < kExperts; ++e) {
      const void* blob = env.blob(l, e);
      EXPECT_EQ(blob, tier_->ram_blob(l, e));
      if (blob != nullptr) {
        EXPECT_TRUE(pack.equals(l, e, blob));
      }
    }
  }
  EXPECT_EQ(env.blob(kLayers, 0), nullptr);
  EXPECT_EQ(env.blob(0, -1), nullptr);
}

TEST_F(TierProbe, APassComputesTheListedExpertsOnTheSecondCard) {
  auto* path = dynamic_cast<core::PeerPath*>(env.peer_path.get());
  ASSERT_NE(path, nullptr);
  std::string reason;
  ASSERT_TRUE(path->prepare(env, env.layout[0], reason)) << reason;
  core::PeerExperts& card = *tier_->layer_second_card(0);
  std::vector<int32_t> held;
  for (int e = 0; e < kExperts; ++e)
    if (card.slot_for(0, e) >= 0) held.push_back(e);
  EXPECT_EQ(path->ids(), held);
  EXPECT_EQ(path->max_entries(), kPerLayer);
  EXPECT_EQ(path->rounds(), 24);
  EXPECT_EQ(path->co_resident_blocks(), 0);
  const std::vector<float> input = core::probe_normal_values(256);
  ASSERT_EQ(std::memcmp(path->input(), input.data(), 256 * sizeof(float)), 0);

  for (int count : {1, 3, kPerLayer}) {
    path->set_entries(count);
    EXPECT_EQ(path->id_count(), count);
    std::memset(rows_, 0xFF, static_cast<size_t>(kPerLayer) * 256 * sizeof(float));
    std::vector<int> steps;
    std::vector<double> times;
    ASSERT_TRUE(path->run(env.layout[0], [&](int p) { steps.push_back(p); }, times, reason)) << reason;
    ASSERT_EQ(times.size(), 24u);
    for (int p = 0; p < 24; ++p) EXPECT_EQ(steps[static_cast<size_t>(p)], p);
    for (double t : times) EXPECT_GE(t, 0.0);
    // The pass's entries land in the card's result rows, each the product of its expert.
    std::vector<int32_t> entries;
    std::vector<uint64_t> addresses;
    for (int i = 0; i < count; ++i) {
      entries.push_back(i);
      addresses.push_back(reinterpret_cast<uint64_t>(card.slots.slot_ptr(card.slot_for(0, held[static_cast<size_t>(i)]))));
    }
    const std::vector<float> want = core::peer_testing::direct(input, 1, 4, entries, addresses);
    EXPECT_EQ(std::memcmp(rows_, want.data(), want.size() * sizeof(float)), 0) << count << " entries";
  }
  // The count stays within the prepared ids.
  path->set_entries(0);
  EXPECT_EQ(path->id_count(), 1);
  path->set_entries(100);
  EXPECT_EQ(path->id_count(), kPerLayer);
}

TEST_F(TierPeer, TheProbePathsRefusals) {
  core::testing_support::FakeHost host(8 * kGiB);
  ExpertPack pack(std::vector<int>(kLayers, kQ80), kExperts);
  std::string error, reason;
  // A card set up without mapped result rows: the passes refuse instead of writing through a
  // null address, and leave no time behind.
  ASSERT_TRUE(open(spec_for(pack), error, nullptr, false)) << error;
  {
    core::ProbeEnv env;
    tier_->probe_env(env);
    ASSERT_TRUE(env.peer_path->prepare(env, env.layout[0], reason)) << reason;
    std::vector<double> times;
    EXPECT_FALSE(env.peer_path->run(env.layout[0], {}, times, reason));
    EXPECT_EQ(reason, "peer experts: the card has no mapped result rows");
    EXPECT_TRUE(times.empty());
  }
  ASSERT_TRUE(open(spec_for(pack), error)) << error;
  {
    // The input cannot be allocated: the CUDA error is cleared.
    core::ProbeEnv env;
    tier_->probe_env(env);
    hostcuda::inject_fault(hostcuda::FaultSite::host_alloc, 1);
    EXPECT_FALSE(env.peer_path->prepare(env, env.layout[0], reason));
    EXPECT_EQ(reason, "alloc_failed");
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    hostcuda::clear_faults();
    // No expert of layer 0 on the card.
    core::PeerExperts& card = *tier_->layer_second_card(0);
    for (int e = 0; e < kExperts; ++e) card.slot_of[static_cast<size_t>(e)] = -1;
    EXPECT_FALSE(env.peer_path->prepare(env, env.layout[0], reason));
    EXPECT_EQ(reason, "no_experts_on_peer");
  }
  // A tier without second cards offers no path.
  core::ExpertTierSpec spec = spec_for(pack, 1);
  ASSERT_TRUE(open(std::move(spec), error)) << error;
  core::ProbeEnv env;
  tier_->probe_env(env);
  EXPECT_EQ(env.peer_device, -1);
  EXPECT_EQ(env.peer_path, nullptr);
}

}  // namespace
}  // namespace trevik::model::tier_peer_testing
