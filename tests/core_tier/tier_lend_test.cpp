// Lending the tier's slots to prompt work, taking them back and refits.
#include <gtest/gtest.h>

#include <memory>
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

constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST(SlotsThatFit, AllOrWhatFitsBesideTheMargin) {
  struct Case {
    uint64_t free, margin, reserve, unit;
    int64_t most, want;
  };
  // In the second case 50 slots of 100 MiB plus the 700 MiB reserve need 5700 MiB, one byte more
  // than is free. Taking off the 1024 MiB margin as well leaves just under 3976 MiB, which holds
  // 39 slots. The zero unit case must return 0 and not divide by it.
  const std::vector<Case> cases = {
      {10 * kGiB, kGiB, 700 * kMiB, 100 * kMiB, 50, 50},                     // all fit
      {700 * kMiB + 5000 * kMiB - 1, kGiB, 700 * kMiB, 100 * kMiB, 50, 39},  // one short: the margin applies
      {2 * kGiB, kGiB, kGiB, 100 * kMiB, 50, 0},                             // margin + reserve take it all
      {10 * kGiB, 0, 0, 0, 50, 0},                                           // no unit
      {10 * kGiB, 0, 0, 100 * kMiB, 0, 0},                                   // nothing asked
  };
  for (const Case& c : cases)
    EXPECT_EQ(slots_that_fit(c.free, c.margin, c.reserve, c.unit, c.most), c.want) << c.free << " " << c.most;
}

class TierLend : public testing_support::TierEnv {
 protected:
  std::unique_ptr<ExpertTier> make(const ExpertPack& pack, ExpertTierSpec spec) {
    // The default budgets leave room for 64 experts per layer, twice what these packs hold, so the
    // slot counts expected below come from the limits set in each spec.
    return open_and_load(pack, std::move(spec));
  }
  // Reads every occupied slot back from the card and compares it with the pack's blob. Experts
  // without a slot are skipped, so an empty tier passes too and callers check the slot counts
  // separately. The buffer fits Q4_K blobs, the only kind these packs use.
  static void expect_slots_hold_the_pack(ExpertTier& tier, const ExpertPack& pack) {
    std::vector<uint8_t> back(kBlobQ4K);
    for (int l = 0; l < tier.layers; ++l)
      for (int e = 0; e < tier.experts; ++e) {
        const int32_t slot = tier.vram_slot(l, e);
        if (slot < 0) continue;
        ASSERT_EQ(cudaMemcpy(back.data(), tier.slot_address(slot), back.size(), cudaMemcpyDeviceToHost),
                  cudaSuccess);
        EXPECT_TRUE(pack.equals(l, e, back.data())) << l << "/" << e;
      }
  }
};

TEST_F(TierLend, LendEverythingThenTakeBackTheRecentExperts) {
  FakeHost host(8 * kGiB);
  ExpertPack pack({kQ4K, kQ4K}, 32);
  ExpertTierSpec spec = tier_spec(pack);
  spec.diag_tier_vram = 8;
  auto tier = make(pack, std::move(spec));
  ASSERT_NE(tier, nullptr);
  std::string error;
  // Nothing lent: taking back returns at once.
  ASSERT_TRUE(tier->take_back(error, true)) << error;
  EXPECT_EQ(tier->vram_slots, 8);
  // Route some experts so the remembered order is by recency.
  auto plan = std::make_unique<StepPlan>();
  const int32_t recent[4] = {20, 21, 22, 23};
  // Each round looks up the same four experts, waits for the work queued on fetch_stream, and only
  // then promotes the misses and lands them. The checks after lending rely on 20 to 23 having
  // reached slots in layer 0.
  for (int round = 0; round < 4; ++round) {
    tier->advance(1);
    ASSERT_TRUE(tier->lookup(0, recent, 4, *plan, error)) << error;
    tier->plan_layer_cpu(0, *plan, nullptr);
    cudaStreamSynchronize(tier->fetch_stream);
    tier->promote_misses(0, *plan);
    tier->land(-1, 1048576);
  }
  tier->settle();
  // Taken after settle() and just before lending: this is the set take_back must restore. The
  // later check accepts any slot number, since an expert may return to a different slot.
  std::vector<int32_t> held;
  for (int e = 0; e < 32; ++e)
    if (tier->vram_slot(0, e) >= 0) held.push_back(e);
  ASSERT_EQ(held.size(), 8u);

  tier->lend_all_slots();
  EXPECT_EQ(tier->vram_slots, 0);
  EXPECT_EQ(tier->slot_total(), 0);
  // Slots are counted per layer here: 8 were lent in each of the two layers, and layer 0 alone
  // remembers 8 experts in released[0].
  EXPECT_EQ(tier->lent_slots, 8);
  EXPECT_EQ(tier->take_back_slots, 8);
  for (int e = 0; e < 32; ++e) EXPECT_EQ(tier->vram_slot(0, e), -1);
  ASSERT_EQ(tier->released[0].size(), 8u);
  // Most recent first: the four routed experts lead the list.
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(std::find(recent, recent + 4, tier->released[0][static_cast<size_t>(i)]), recent + 4);
  // With no bytes free, all 8 lent slots are missing. With 64 GiB free nothing is, and the result
  // stops at 0 instead of wrapping around as an unsigned difference would.
  EXPECT_EQ(tier->take_back_shortfall(0), 8 * tier->unit_bytes);  // no reserve here
  EXPECT_EQ(tier->take_back_shortfall(64 * kGiB), 0u);
  // Lookups while lent are misses served from RAM.
  ASSERT_TRUE(tier->lookup(0, recent, 4, *plan, error)) << error;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(plan->vram_ptr[i], nullptr);

  const uint64_t promoted = tier->counters[3];
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(tier->take_back(error, true)) << error;
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(tier->vram_slots, 8);
  EXPECT_EQ(tier->lent_slots, 0);
  EXPECT_EQ(tier->counters[3], promoted);  // restoring is no promotion
  for (int e : held) EXPECT_GE(tier->vram_slot(0, e), 0) << e;
  expect_slots_hold_the_pack(*tier, pack);
}

TEST_F(TierLend, RefitKeepsTheReserveAndAddsSideSlots) {
  FakeHost host(8 * kGiB);
  ExpertPack pack({kQ4K, kQ4K}, 32);
  ExpertTierSpec spec = tier_spec(pack);
  spec.vram_reserve_mib = 4;
  // The cap is a total over both layers, which is why slot_total() is expected to be 40 while the
  // slots of one layer add up to 20.
  spec.expert_cache = 2 * 20;  // a cap of 20 per layer
  auto tier = make(pack, std::move(spec));
  ASSERT_NE(tier, nullptr);
  std::string error;
  ::testing::internal::CaptureStderr();
  // An explicit value replaces the reserve, here with 100 MiB; the -1 that follows goes back to
  // the 4 MiB from the spec.
  ASSERT_TRUE(tier->refit_vram(100, error)) << error;
  EXPECT_EQ(tier->reserve_bytes, 100 * kMiB);
  ASSERT_TRUE(tier->refit_vram(-1, error)) << error;
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(tier->reserve_bytes, 4 * kMiB);
  // How the 20 slots divide between the main and the side area is left open. Side slots may be 0,
  // so the log line is required only when there are some.
  EXPECT_EQ(tier->vram_slots + tier->side_slots, 20);
  EXPECT_EQ(tier->slot_total(), 2 * 20);
  if (tier->side_slots > 0) {
    EXPECT_NE(log.find("beside the prompt workspaces"), std::string::npos) << log;
  }
  expect_slots_hold_the_pack(*tier, pack);
}

TEST_F(TierLend, LoopWithLendingAndRefits) {
  // The first pass runs without segments, where the partial lending steps are skipped; the second
  // uses 2 MiB segments and mixes partial with full lending.
  for (uint64_t segment : {uint64_t{0}, uint64_t{2} << 20}) {
    FakeHost host(8 * kGiB);
    ExpertPack pack({kQ4K, kQ4K}, 32);
    ExpertTierSpec spec = tier_spec(pack);
    spec.diag_tier_vram = 8;
    spec.vram_segment_bytes = segment;
    spec.use_halving_tokens = 256;
    spec.use_margin = 2;
    spec.promotions_per_token = 128;
    auto tier = make(pack, std::move(spec));
    ASSERT_NE(tier, nullptr);
    test::LoopOptions options;
    options.steps = 600;
    // Each block of 100 steps lends part of the tier at 20 and takes it back at 30, then lends
    // everything at 50 and restores it at 60. The steps between 50 and 60 therefore run with no
    // slots at all.
    options.before_step = [&](int step, std::string& error) {
      if (segment != 0 && step % 100 == 20) {
        ::testing::internal::CaptureStderr();
        // Asking for 1 MiB more than is free at this moment forces the tier to give something up;
        // a smaller request could be met without lending.
        tier->lend_vram(card_free() + (1u << 20));
        ::testing::internal::GetCapturedStderr();
        return true;
      }
      if (segment != 0 && step % 100 == 30) {
        ::testing::internal::CaptureStderr();
        const bool ok = tier->take_back(error, true);
        ::testing::internal::GetCapturedStderr();
        return ok;
      }
      if (step % 100 == 50) {
        tier->lend_all_slots();
        return true;
      }
      if (step % 100 == 60) {
        ::testing::internal::CaptureStderr();
        // The two ways of restoring alternate: steps 60, 260 and 460 take the slots back, while
        // 160, 360 and 560 go through a refit.
        const bool ok = step % 200 == 60 ? tier->take_back(error, true) : tier->refit_vram(-1, error);
        ::testing::internal::GetCapturedStderr();
        return ok;
      }
      return true;
    };
    test::LoopTally tally;
    std::string error;
    ASSERT_TRUE(test::run_fake_layer_loop(
        *tier, options, [&](int l, int e) { return pack.blob(l, e); }, tally, error))
        << error;
    EXPECT_EQ(tally.bad_bytes, 0u) << tally.first_fault;
    // The tier's own counts must match what the loop saw: index 0 goes with VRAM, 4 with the bus
    // and 1 with the CPU. Lending must not lose a lookup or count it twice.
    EXPECT_EQ(tier->counters[0], tally.vram);
    EXPECT_EQ(tier->counters[4], tally.bus);
    EXPECT_EQ(tier->counters[1], tally.cpu);
    tier->settle();
    expect_slots_hold_the_pack(*tier, pack);
  }
}

}  // namespace
}  // namespace trevik::core

namespace trevik::core {
namespace {

TEST_F(TierLend, SegmentedLendingKeepsTheMostRecentExperts) {
  FakeHost host(8 * kGiB);
  ExpertPack pack({kQ4K, kQ4K}, 32);
  ExpertTierSpec spec = tier_spec(pack);
  spec.diag_tier_vram = 16;
  spec.vram_segment_bytes = 2u << 20;
  auto tier = make(pack, std::move(spec));
  ASSERT_NE(tier, nullptr);
  ASSERT_FALSE(tier->slot_order.empty());
  ASSERT_EQ(tier->layer_slots_in_use(0), 16);
  std::string error;
  // Seeding put experts 0..15 in each layer; look up 10..13 so they are the most recent.
  auto plan = std::make_unique<StepPlan>();
  const int32_t recent[4] = {10, 11, 12, 13};
  // Both layers are looked up because each one's recency is checked after lending; otherwise layer
  // 1 would have no reason to keep 10 to 13.
  for (int l = 0; l < 2; ++l) ASSERT_TRUE(tier->lookup(l, recent, 4, *plan, error)) << error;
  // Nothing to do when the card already has the bytes free.
  EXPECT_TRUE(tier->lend_vram(0));
  EXPECT_EQ(tier->layer_slots_in_use(0), 16);

  ::testing::internal::CaptureStderr();
  // The request is only 1 MiB above the free bytes, so part of the tier must go and part must
  // stay: layer 0 keeps more than 4 and fewer than 16 slots.
  EXPECT_TRUE(tier->lend_vram(card_free() + (1u << 20)));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("VRAM expert tier lends"), std::string::npos) << log;
  const int64_t kept0 = tier->layer_slots_in_use(0), kept1 = tier->layer_slots_in_use(1);
  EXPECT_GT(kept0, 4);
  EXPECT_LT(kept0, 16);
  EXPECT_LT(kept1, 16);
  for (int l = 0; l < 2; ++l) {
    int held = 0;
    for (int e = 0; e < 32; ++e) held += tier->vram_slot(l, e) >= 0;
    // The expert map and the slot count must agree after lending; an expert still mapped to a lent
    // slot would make held too large.
    EXPECT_EQ(held, tier->layer_slots_in_use(l));
    for (int32_t e : recent) EXPECT_GE(tier->vram_slot(l, e), 0) << l << "/" << e;
    EXPECT_FALSE(tier->released[static_cast<size_t>(l)].empty());
  }
  expect_slots_hold_the_pack(*tier, pack);
  // A lookup after lending finds every kept expert where the map says.
  for (int l = 0; l < 2; ++l) {
    // Unlike after lend_all_slots, these lookups must still hit, so each pointer is non-null.
    ASSERT_TRUE(tier->lookup(l, recent, 4, *plan, error)) << error;
    for (int i = 0; i < 4; ++i) EXPECT_NE(plan->vram_ptr[i], nullptr);
  }
  // Taking back maps the whole arena again and restores the remembered experts.
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(tier->take_back(error, true)) << error;
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(tier->layer_slots_in_use(0), 16);
  EXPECT_EQ(tier->layer_slots_in_use(1), 16);
  for (int l = 0; l < 2; ++l) {
    // All 16 slots must be filled again, not merely mapped, so the experts are counted as well as
    // the slots in use.
    int held = 0;
    for (int e = 0; e < 32; ++e) held += tier->vram_slot(l, e) >= 0;
    EXPECT_EQ(held, 16) << l;
  }
  expect_slots_hold_the_pack(*tier, pack);
}

}  // namespace
}  // namespace trevik::core
