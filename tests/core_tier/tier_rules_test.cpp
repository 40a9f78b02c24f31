// The rules of lookups, planning, promotion and the copy queues, one case at a time.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/core_tier/tier_fixture.h"

namespace trevik::core {
namespace {

using testing_support::ExpertPack;
using testing_support::FakeHost;
using testing_support::kBlobQ4K;
using testing_support::kGiB;
using testing_support::kQ4K;
using testing_support::kQ80;
using testing_support::tier_spec;

class TierRules : public testing_support::TierEnv {
 protected:
  void SetUp() override {
    TierEnv::SetUp();
    host_ = std::make_unique<FakeHost>(8 * kGiB);
  }
  void TearDown() override {
    tier_.reset();
    host_.reset();
    TierEnv::TearDown();
  }
  ExpertTier& make(const ExpertPack& pack, ExpertTierSpec spec, int64_t cache = 64, int64_t home = 64) {
    tier_ = open_and_load(pack, std::move(spec), cache, home);
    return *tier_;
  }
  // Looks the ids up in layer 0 and plans them; returns the bus copies.
  int lookup_and_plan(const std::vector<int32_t>& ids) {
    std::string error;
    EXPECT_TRUE(tier_->lookup(0, ids.data(), static_cast<int32_t>(ids.size()), *plan_, error)) << error;
    return tier_->plan_layer_cpu(0, *plan_, nullptr);
  }

  std::unique_ptr<FakeHost> host_;
  std::unique_ptr<ExpertTier> tier_;
  std::unique_ptr<StepPlan> plan_ = std::make_unique<StepPlan>();
};

TEST_F(TierRules, PlanBudgetFollowsTheBusShare) {
  ExpertPack pack({kQ4K}, 64);
  ExpertTierSpec spec = tier_spec(pack);
  spec.diag_tier_vram = 8;
  spec.diag_tier_frozen = 0;
  ExpertTier& tier = make(pack, std::move(spec));
  struct Case {
    float share;
    std::vector<int32_t> ids;
    int want;
  };
  const std::vector<Case> cases = {
      {0.5f, {10, 11, 12, 13}, 2},               // n = 2
      {0.15f, {14, 15}, 1},                      // trunc(0.3) = 0, raised to 1
      {0.75f, {16}, 0},                          // a single miss stays on the CPU
      {0.9f, {17, 18, 19, 20}, 3},               // a stored share above the range is used as 0.75
      {0.05f, {21, 22, 23, 24, 25, 26, 27}, 1},  // below: 0.15 x 7 = 1.05
  };
  for (const Case& c : cases) {
    tier.bus_share_short = c.share;
    tier.advance(1);
    EXPECT_EQ(lookup_and_plan(c.ids), c.want) << "share " << c.share;
    for (int i = 0; i < static_cast<int>(c.ids.size()); ++i)
      if (plan_->bus[i]) {
        EXPECT_NE(plan_->vram_ptr[i], nullptr);
      }
    cudaStreamSynchronize(tier.fetch_stream);
    // Adaptation stores a clamped share.
    tier.adapt_bus_share();
    EXPECT_GE(tier.bus_share_short, 0.15f);
    EXPECT_LE(tier.bus_share_short, 0.75f);
  }
  // The finished copies raised the share by 0.005 from its clamped value.
  tier.bus_share_short = 0.5f;
  tier.advance(1);
  ASSERT_EQ(lookup_and_plan({40, 41, 42, 43}), 2);
  cudaStreamSynchronize(tier.fetch_stream);
  tier.adapt_bus_share();
  EXPECT_FLOAT_EQ(tier.bus_share_short, 0.505f);
  tier.adapt_bus_share();  // nothing planned since: unchanged
  EXPECT_FLOAT_EQ(tier.bus_share_short, 0.505f);
  // A frozen tier plans nothing.
  tier.spec.diag_tier_frozen = 1;
  EXPECT_EQ(lookup_and_plan({50, 51, 52, 53}), 0);
}

TEST_F(TierRules, HotRuleUseCountersAndHalving) {
  ExpertPack pack({kQ4K}, 32);
  ExpertTierSpec spec = tier_spec(pack);
  spec.diag_tier_vram = 8;
  spec.use_halving_tokens = 256;
  ExpertTier& tier = make(pack, std::move(spec));
  std::string error;
  const int32_t x = 20;  // experts 0..7 were seeded into the slots
  auto look = [&](int32_t id) {
    EXPECT_TRUE(tier.lookup(0, &id, 1, *plan_, error)) << error;
    return plan_->hot[0];
  };
  EXPECT_EQ(look(x), 0);  // first miss
  tier.advance(64);
  EXPECT_EQ(look(x), 1);  // 64 tokens later: hot
  tier.advance(65);
  EXPECT_EQ(look(x), 0);  // 65 tokens later: not hot
  for (int i = 0; i < 20; ++i) look(x);
  EXPECT_EQ(tier.use_counts[x], 15);  // saturates
  tier.advance(256 - 129);            // 129 + 127 = 256 crosses the period
  EXPECT_EQ(tier.use_counts[x], 7);
  // The same expert twice in one lookup: two entries, two lookups.
  const uint64_t before = tier.counters[1];
  const int32_t twice[2] = {25, 25};
  ASSERT_TRUE(tier.lookup(0, twice, 2, *plan_, error));
  EXPECT_EQ(tier.counters[1], before + 2);
  // Bad ids; -1 only with route-tail-skip.
  const int32_t bad[3] = {1, 32, 2};
  EXPECT_FALSE(tier.lookup(0, bad, 3, *plan_, error));
  EXPECT_EQ(error, "tiertest: router returned a bad expert id");
  const int32_t skip[2] = {-1, 3};
  EXPECT_FALSE(tier.lookup(0, skip, 2, *plan_, error));
  tier.spec.route_tail_skip = 2;
  const uint64_t total = tier.counters[0] + tier.counters[1];
  ASSERT_TRUE(tier.lookup(0, skip, 2, *plan_, error)) << error;
  EXPECT_EQ(plan_->skipped[0], 1);
  EXPECT_EQ(plan_->host_ptr[0], 0u);
  EXPECT_EQ(tier.counters[0] + tier.counters[1], total + 1);
  // A step of no tokens still gets a budget; tokens seen stays.
  const uint64_t clock = tier.miss_clock;
  EXPECT_EQ(tier.advance(0), 128);
  EXPECT_EQ(tier.miss_clock, clock);
  EXPECT_EQ(tier.step_tokens, 1);
}

TEST_F(TierRules, MissThresholdAndMissCounterHalving) {
  ExpertPack pack({kQ4K}, 32);
  ExpertTierSpec spec = tier_spec(pack);
  spec.diag_tier_vram = 8;
  spec.miss_threshold = 3;
  spec.promotions_per_token = 4;
  ExpertTier& tier = make(pack, std::move(spec));
  std::string error;
  const int32_t x = 20;
  std::vector<uint8_t> hot;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(tier.lookup(0, &x, 1, *plan_, error));
    hot.push_back(plan_->hot[0]);
  }
  EXPECT_EQ(hot, (std::vector<uint8_t>{0, 0, 1, 0, 0, 1}));
  ASSERT_TRUE(tier.lookup(0, &x, 1, *plan_, error));
  ASSERT_TRUE(tier.lookup(0, &x, 1, *plan_, error));
  EXPECT_EQ(tier.miss_counts[x], 2);
  EXPECT_EQ(tier.advance(130), 4 * 130);  // 0 >> 7 = 0, 130 >> 7 = 1: halved once
  EXPECT_EQ(tier.miss_counts[x], 1);
  tier.advance(100);  // 130 >> 7 = 1, 230 >> 7 = 1: kept
  EXPECT_EQ(tier.miss_counts[x], 1);
}

TEST_F(TierRules, TheTwelfthMissPromotesWithFileHomes) {
  ExpertPack pack({kQ4K}, 32);
  ExpertTierSpec spec = tier_spec(pack);
  spec.diag_tier_ram = 10;
  spec.diag_tier_vram = 6;  // no slots beside the prompt workspaces
  ExpertTier& tier = make(pack, std::move(spec), 6, 6);
  ASSERT_GT(tier.home_file, 0);
  ASSERT_EQ(tier.home_main, 6);
  // Expert 6 is the first RAM expert; every miss of it goes unplanned to promote_misses.
  const int32_t x = 6;
  ASSERT_GE(tier.ram_place_of[x], 0);
  std::string error;
  for (int i = 1; i <= 12; ++i) {
    tier.advance(1);  // with file homes the count decides, not the hot flag
    ASSERT_TRUE(tier.lookup(0, &x, 1, *plan_, error));
    tier.promote_misses(0, *plan_);
    EXPECT_EQ(tier.pending_copies.size(), i == 12 ? 1u : 0u) << "miss " << i;
  }
  EXPECT_EQ(tier.miss_counts[x], 0);
  tier.settle();
  EXPECT_GE(tier.vram_slot(0, x), 0);
  // The evicted main-card expert took the spare place and holds its own bytes there.
  int evicted = -1;
  for (int e = 0; e < 6; ++e)
    if (tier.vram_slot(0, e) < 0) evicted = e;
  ASSERT_GE(evicted, 0);
  EXPECT_TRUE(pack.equals(0, evicted, tier.ram_blob(0, evicted)));
  EXPECT_EQ(tier.ram_place_of[x], -1);
}

TEST_F(TierRules, ReportFiguresOfATierWithFileHomes) {
  ExpertPack pack({kQ4K, kQ4K}, 32);
  ExpertTierSpec spec = tier_spec(pack);
  spec.diag_tier_ram = 10;
  spec.diag_tier_vram = 6;
  spec.use_halving_tokens = 256;
  ExpertTier& tier = make(pack, std::move(spec), 6, 6);
  ASSERT_EQ(tier.home_main, 6);
  ASSERT_EQ(tier.home_ram, 10);
  ASSERT_EQ(tier.home_file, 16);
  const uint64_t unit = 2 * kBlobQ4K;
  EXPECT_EQ(tier.ram_place_bytes(), 11 * unit);
  const ExpertTier::TableSizes sizes = tier.table_sizes();
  EXPECT_EQ(sizes.file_entries, 32);
  EXPECT_EQ(sizes.pairs, 64);
  EXPECT_EQ(sizes.file_bytes, 16 * unit);
  EXPECT_EQ(tier.vram_slots_in_use(), 12);
  // The source of an expert's bytes: its RAM place, else the mapped pack, whatever its home.
  for (int l = 0; l < 2; ++l) {
    for (int e = 0; e < 32; ++e) {
      const void* source = tier.source_bytes(l, e);
      EXPECT_TRUE(pack.equals(l, e, source)) << l << "/" << e;
      if (tier.ram_blob(l, e) != nullptr) {
        EXPECT_EQ(source, tier.ram_blob(l, e));
      }
    }
  }
  std::string error;
  const std::vector<int32_t> ids = {0, 1, 7};
  ASSERT_TRUE(tier.lookup(0, ids.data(), 3, *plan_, error)) << error;
  EXPECT_EQ(tier.use_counts[0], 1);
  tier.clear_use_counts();
  for (uint16_t c : tier.use_counts) EXPECT_EQ(c, 0);
}

TEST_F(TierRules, VictimChoiceAndBusySlots) {
  ExpertPack pack({kQ4K}, 32);
  ExpertTierSpec spec = tier_spec(pack);
  spec.diag_tier_vram = 4;
  ExpertTier& tier = make(pack, std::move(spec));
  // Seeding filled the four slots in order: the first holds the oldest expert.
  uint64_t stamp = 0;
  EXPECT_EQ(tier.pick_victim(0, false, stamp), 0);
  EXPECT_EQ(stamp, tier.last_use[static_cast<size_t>(tier.slot_owner[0])]);
  // An empty slot goes before any slot holding an expert.
  tier.slot_of[static_cast<size_t>(tier.slot_owner[2])] = -1;
  tier.slot_owner[2] = -1;
  EXPECT_EQ(tier.pick_victim(0, false, stamp), 2);
  EXPECT_EQ(stamp, 0u);
  // Every slot in flight: no victim, and the promotion is refused without a drop.
  for (auto& b : tier.slot_busy) b = 1;
  EXPECT_EQ(tier.pick_victim(0, false, stamp), -1);
  const uint64_t dropped = tier.counters[5];
  EXPECT_EQ(tier.promote(0, 9, pack.blob(0, 9), tier.copy_stream, false, false, true), -1);
  EXPECT_EQ(tier.counters[5], dropped);
  for (auto& b : tier.slot_busy) b = 0;
  // A spent budget refuses and counts a drop.
  tier.promotions_done = tier.promotion_budget;
  EXPECT_EQ(tier.promote(0, 9, pack.blob(0, 9), tier.copy_stream, false, false, true), -1);
  EXPECT_EQ(tier.counters[5], dropped + 1);
}

// Slots beside the prompt workspaces take promotions like the layer's own slots, also in a tier
// whose main card holds homes (no main-slot out copies asked for).
TEST_F(TierRules, SideSlotsAreVictimsToo) {
  ExpertPack pack({kQ4K}, 32);
  ExpertTierSpec spec = tier_spec(pack);
  spec.diag_tier_ram = 26;
  spec.expert_cache = 10;  // six homes and four slots beside the prompt workspaces
  ExpertTier& tier = make(pack, std::move(spec), 6, 6);
  ASSERT_EQ(tier.home_main, 6);
  ASSERT_EQ(tier.side_slots, 4);
  const int64_t main = tier.main_slot_count();
  // Seeding filled the side slots with RAM experts, each still in its RAM place.
  for (int64_t s = main; s < main + 4; ++s) {
    const int32_t e = tier.slot_owner[static_cast<size_t>(s)];
    ASSERT_GE(e, 0);
    EXPECT_GE(tier.ram_place_of[static_cast<size_t>(e)], 0);
  }
  uint64_t stamp = 0;
  const int victim = tier.pick_victim(0, false, stamp);
  EXPECT_GE(victim, main);
  EXPECT_EQ(stamp, tier.last_use[static_cast<size_t>(tier.slot_owner[static_cast<size_t>(victim)])]);
  // A promotion into a side slot needs no out copy: the evicted expert keeps its RAM place.
  const int32_t x = 20;
  ASSERT_LT(tier.vram_slot(0, x), 0);
  ++tier.lookup_clock;
  const int32_t evicted = tier.slot_owner[static_cast<size_t>(victim)];
  ASSERT_EQ(tier.promote(0, x, tier.ram_blob(0, x), tier.copy_stream, false, false, true), victim);
  tier.settle();
  EXPECT_EQ(tier.vram_slot(0, x), victim);
  EXPECT_GE(tier.ram_place_of[static_cast<size_t>(evicted)], 0);
  std::vector<uint8_t> back(kBlobQ4K);
  ASSERT_EQ(cudaMemcpy(back.data(), tier.slot_address(victim), back.size(), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_TRUE(pack.equals(0, x, back.data()));
}

TEST_F(TierRules, QueuedCopyMovesInMebibytePieces) {
  // One layer whose blob is 2.5 MiB: three pieces of 1, 1 and 0.5 MiB.
  const uint64_t blob = 5u << 19;
  ExpertPack pack({kQ80}, 4, 4 * blob);
  ExpertTierSpec spec = tier_spec(pack);
  spec.layer_entries[0].blob_bytes = blob;
  spec.diag_tier_vram = 2;
  spec.top_k = 2;
  tier_ = std::make_unique<ExpertTier>(std::move(spec));
  LoadPlan plan;
  std::string error;
  TierBudgets b;
  b.cache_floor_bytes = b.home_floor_bytes = card_free() - 6 * blob;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(tier_->open(b, nullptr, plan, error)) << error;
  ASSERT_TRUE(run(plan, error)) << error;
  ASSERT_TRUE(tier_->load_experts(error)) << error;
  ::testing::internal::GetCapturedStderr();
  ExpertTier& tier = *tier_;
  const void* source = tier.ram_blob(0, 2);
  ASSERT_NE(source, nullptr);
  const int32_t other = 3;
  ASSERT_TRUE(tier.lookup(0, &other, 1, *plan_, error)) << error;
  const int slot = tier.promote(0, 2, source, tier.copy_stream, true, false, true);
  ASSERT_GE(slot, 0);
  ASSERT_EQ(tier.pending_copies.size(), 1u);
  const uint64_t mib = uint64_t{1} << 20;
  tier.pump_copies(-1, 1);
  EXPECT_EQ(tier.pending_copies[0].progress, mib);
  tier.pump_copies(-1, 1);
  EXPECT_EQ(tier.pending_copies[0].progress, 2 * mib);
  EXPECT_TRUE(tier.pending_swaps.empty());
  tier.pump_copies(-1, 1);
  EXPECT_TRUE(tier.pending_copies.empty());
  ASSERT_EQ(tier.pending_swaps.size(), 1u);
  EXPECT_EQ(tier.vram_slot(0, 2), -1);  // not a hit before it lands
  tier.land_layer(0);
  ASSERT_EQ(tier.vram_slot(0, 2), slot);
  std::vector<uint8_t> back(blob);
  ASSERT_EQ(cudaMemcpy(back.data(), tier.slot_address(slot), blob, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(std::memcmp(back.data(), source, blob), 0);
  // Landing a layer with nothing queued changes nothing.
  const auto free_pairs = tier.free_event_pairs.size();
  tier.land_layer(0);
  EXPECT_EQ(tier.free_event_pairs.size(), free_pairs);
}

}  // namespace
}  // namespace trevik::core
