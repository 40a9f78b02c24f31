/*
 * Drives a loaded expert tier through a fake layer loop and checks that the bytes it hands out and
 * the counts it keeps agree with the loop's own tally. Each test shapes the placement through the
 * spec and the two budget figures, opens and loads the tier, then runs the loop. A shared helper
 * compares the counters, settles the pending work and reads the slots and RAM places back against
 * the pack. The last test does without that helper and looks at the results of the CPU rows
 * instead.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/core_tier/tier_fixture.h"
#include "tests/support/fake_layer_loop.h"

namespace trevik::core {
namespace {

using testing_support::ExpertPack;
using testing_support::FakeHost;
using testing_support::kBlobQ4K;
using testing_support::kGiB;
using testing_support::kQ4K;
using testing_support::tier_spec;

class TierLoop : public testing_support::TierEnv {
 protected:
  // Opens and loads a tier over `pack`; `cache` and `home` are the experts per layer the
  // budgets leave room for.
  std::unique_ptr<ExpertTier> make(const ExpertPack& pack, ExpertTierSpec spec, int64_t cache, int64_t home) {
    return open_and_load(pack, std::move(spec), cache, home);
  }

  // Runs the loop and checks the addresses, the counters against the loop's own tally, and
  // after settling every slot and RAM place against the pack.
  static void loop_and_check(ExpertTier& tier, const ExpertPack& pack, const test::LoopOptions& options) {
    test::LoopTally tally;
    std::string error;
    // A fatal assertion leaves only this helper, so the calling test still goes on to its own
    // checks after a failed loop.
    ASSERT_TRUE(test::run_fake_layer_loop(
        tier, options, [&](int l, int e) { return pack.blob(l, e); }, tally, error))
        << error;
    EXPECT_EQ(tally.bad_bytes, 0u) << tally.first_fault;
    EXPECT_EQ(tier.counters[0], tally.vram);
    EXPECT_EQ(tier.counters[4], tally.bus);
    EXPECT_EQ(tier.counters[1], tally.cpu);
    // Each lookup lands in exactly one of these three counters. Counter 6 is left out, so the sum
    // holds only while no lookup is served by a second card.
    EXPECT_EQ(tier.counters[0] + tier.counters[1] + tier.counters[4], tally.lookups);
    // The lookups that missed VRAM are counted a second time by source: counter 7 takes those from
    // the file, counter 2 the rest.
    EXPECT_EQ(tier.counters[2] + tier.counters[7], tally.lookups - tally.vram);
    // Without a promotion the slots would keep their seeded contents, and the comparison after
    // settling would say nothing about moves.
    EXPECT_GT(tier.counters[3], 0u) << "no promotion was made";
    const std::string line = tier.stats_line("loop");
    EXPECT_EQ(line.rfind("TIER loop: " + std::to_string(tally.lookups) + " lookups: ", 0), 0u) << line;
    EXPECT_NE(line.find("promoted " + std::to_string(tier.counters[3]) + ","), std::string::npos) << line;

    // Settling comes first because a slot's owner and its bytes need not agree while a copy or
    // swap is still pending.
    tier.settle();
    EXPECT_TRUE(tier.pending_copies.empty());
    EXPECT_TRUE(tier.pending_swaps.empty());
    // One buffer of this size serves all layers, so the helper suits only packs made up wholly of
    // kQ4K layers.
    std::vector<uint8_t> back(kBlobQ4K);
    std::vector<int> owners(tier.slot_owner.size(), -1);
    for (int l = 0; l < tier.layers; ++l)
      for (int e = 0; e < tier.experts; ++e) {
        const ExpertPlaces places = tier.locate(l, e);
        if (places.vram != nullptr) {
          ASSERT_EQ(cudaMemcpy(back.data(), places.vram, back.size(), cudaMemcpyDeviceToHost), cudaSuccess);
          EXPECT_TRUE(pack.equals(l, e, back.data())) << "slot of " << l << "/" << e;
          const int32_t slot = tier.vram_slot(l, e);
          EXPECT_EQ(tier.slot_owner[static_cast<size_t>(slot)], e);
          // slot_owner holds an expert id without its layer. Expert 5 of layer 0 and expert 5 of
          // layer 1 in one slot would both pass the check above; this record by slot number
          // catches them.
          EXPECT_EQ(owners[static_cast<size_t>(slot)], -1) << "two experts in one slot";
          owners[static_cast<size_t>(slot)] = e;
        }
        if (places.host != nullptr) {
          EXPECT_TRUE(pack.equals(l, e, places.host)) << "RAM place of " << l << "/" << e;
        }
        // With file homes an expert may rightly have neither a slot nor a RAM place.
        if (tier.home_file == 0) {
          EXPECT_TRUE(places.vram != nullptr || places.host != nullptr) << l << "/" << e;
        }
      }
    for (size_t s = 0; s < tier.slot_busy.size(); ++s) EXPECT_EQ(tier.slot_busy[s], 0) << s;
  }
};

TEST_F(TierLoop, RamHomesWithPromotions) {
  FakeHost host(8 * kGiB);
  ExpertPack pack({kQ4K, kQ4K}, 32);
  ExpertTierSpec spec = tier_spec(pack);
  spec.diag_tier_vram = 8;
  auto tier = make(pack, std::move(spec), 64, 64);
  ASSERT_NE(tier, nullptr);
  EXPECT_EQ(tier->home_main, 0);
  loop_and_check(*tier, pack, {});
}

TEST_F(TierLoop, RamHomesWithStagingUseCountsAndAMissThreshold) {
  FakeHost host(8 * kGiB);
  ExpertPack pack({kQ4K, kQ4K}, 32);
  ExpertTierSpec spec = tier_spec(pack);
  spec.diag_tier_vram = 8;
  spec.staging_slots = 4;
  spec.promotions_per_token = 128;
  spec.use_halving_tokens = 256;
  spec.use_margin = 2;
  spec.miss_threshold = 2;
  auto tier = make(pack, std::move(spec), 64, 64);
  ASSERT_NE(tier, nullptr);
  EXPECT_EQ(tier->staging_count, 4);
  loop_and_check(*tier, pack, {.steps = 1000, .seed = 3, .skew = 1.3, .cpu_form = true, .before_step = {}});
}

TEST_F(TierLoop, MainCardHomesWithOutCopies) {
  FakeHost host(8 * kGiB);
  ExpertPack pack({kQ4K, kQ4K}, 32);
  ExpertTierSpec spec = tier_spec(pack);
  // 26 RAM places and 6 main slots add up to the 32 experts of a layer, which leaves none for the
  // file.
  spec.diag_tier_ram = 26;
  spec.diag_tier_vram = 6;  // no slots beside the prompt workspaces
  auto tier = make(pack, std::move(spec), 6, 6);
  ASSERT_NE(tier, nullptr);
  ASSERT_EQ(tier->home_main, 6);
  ASSERT_EQ(tier->home_ram, 26);
  loop_and_check(*tier, pack, {.steps = 1500, .seed = 5, .skew = 1.1, .cpu_form = false, .before_step = {}});
  // Every expert lives in exactly one home: a main slot or a RAM place; one spare per layer.
  for (int l = 0; l < 2; ++l) {
    EXPECT_GE(tier->ram_spare[static_cast<size_t>(l)], 0);
    // Comparing two booleans for inequality is an exclusive or: it fails when an expert has both
    // homes and also when it has neither.
    for (int e = 0; e < 32; ++e)
      EXPECT_NE(tier->vram_slot(l, e) >= 0, tier->ram_place_of[static_cast<size_t>(l * 32 + e)] >= 0)
          << l << "/" << e;
  }
}

TEST_F(TierLoop, SegmentedTier) {
  FakeHost host(8 * kGiB);
  ExpertPack pack({kQ4K, kQ4K}, 32);
  ExpertTierSpec spec = tier_spec(pack);
  spec.vram_segment_bytes = 2u << 20;
  spec.diag_tier_vram = 8;
  spec.layer_weights = {2.0f, 1.0f};
  auto tier = make(pack, std::move(spec), 64, 64);
  ASSERT_NE(tier, nullptr);
  // slot_order is empty when the slots are not interleaved, so this keeps the test from passing on
  // the plain layout.
  ASSERT_FALSE(tier->slot_order.empty());
  loop_and_check(*tier, pack, {.steps = 1000, .seed = 9, .skew = 1.3, .cpu_form = false, .before_step = {}});
}

TEST_F(TierLoop, FileHomesServeMissesFromTheMappedPack) {
  FakeHost host(8 * kGiB);
  ExpertPack pack({kQ4K, kQ4K}, 32);
  ExpertTierSpec spec = tier_spec(pack);
  // Of 32 experts per layer, 6 live on the main card and 10 in RAM, so 16 are left to the file.
  spec.diag_tier_ram = 10;
  auto tier = make(pack, std::move(spec), 6, 6);
  ASSERT_NE(tier, nullptr);
  ASSERT_EQ(tier->home_file, 16);
  loop_and_check(*tier, pack, {.steps = 1000, .seed = 13, .skew = 1.0, .cpu_form = false, .before_step = {}});
  EXPECT_GT(tier->counters[7], 0u);
  EXPECT_GT(tier->experts_read, 0u);  // misses read into RAM places on demand
}

}  // namespace
}  // namespace trevik::core

namespace trevik::core {
namespace {

TEST_F(TierLoop, CpuShareMatchesTheSerialReference) {
  if (!kernels::cpu::cpu_has_avx2()) GTEST_SKIP() << "this processor lacks the AVX2 level";
  FakeHost host(8 * kGiB);
  ExpertPack pack({testing_support::kQ80, kQ4K}, 32);
  ExpertTierSpec spec = tier_spec(pack);
  spec.diag_tier_ram = 20;
  spec.pool_workers = 2;
  auto tier = make(pack, std::move(spec), 6, 6);
  ASSERT_NE(tier, nullptr);
  test::LoopOptions options;
  options.steps = 300;
  options.check_cpu = true;
  test::LoopTally tally;
  std::string error;
  ASSERT_TRUE(test::run_fake_layer_loop(
      *tier, options, [&](int l, int e) { return pack.blob(l, e); }, tally, error))
      << error;
  EXPECT_EQ(tally.bad_bytes, 0u) << tally.first_fault;
  // bad_cpu would also be zero if no row had run on the CPU, so the row count has to be positive
  // for the next check to mean anything.
  EXPECT_GT(tally.cpu_rows, 0u);
  EXPECT_EQ(tally.bad_cpu, 0u);
}

}  // namespace
}  // namespace trevik::core
