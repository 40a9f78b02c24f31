// The watch list, the lossy routing flags and their report lines.
#include <gtest/gtest.h>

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
using testing_support::tier_spec;

TEST(WatchList, SamplesEvenlyAndIndexesBack) {
  WatchList w;
  // Pairs are numbered layer times experts plus expert, so 2 layers of 4 give 0 to 7, and asking
  // for 640 is cut to those 8.
  watch_list_build(w, 2, 4, 640);  // fewer pairs than asked: every pair
  EXPECT_EQ(w.list, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  // The same object is built again, so nothing from the first list may remain in the list, the
  // index or the counts.
  watch_list_build(w, 4, 10, 4);  // 40 pairs, 4 watched: floor((2i + 1) x 40 / 8)
  EXPECT_EQ(w.list, (std::vector<int32_t>{5, 15, 25, 35}));
  // index is the way back from a pair to its position in the list: pair 15 is the second one
  // watched, and a pair that is not watched gives -1.
  EXPECT_EQ(w.index[15], 1);
  EXPECT_EQ(w.index[16], -1);
  EXPECT_EQ(w.counts, (std::vector<int32_t>{0, 0, 0, 0}));
  EXPECT_EQ(w.experts, 10);
}

TEST(RouteStatsLines, WordsOfTheOptionsThatAreOn) {
  const uint64_t words[8] = {1000, 200, 50, 400, 100, 40, 9, 9};
  const std::vector<std::string> lines = route_stats_lines(words, 3, 0.25f);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0],
      "route-tail-skip 3: 50 of 200 routed entries no GPU held dropped (25.0%); 5.0% of all 1000 entries");
  EXPECT_EQ(lines[1],
            "route-prior 0.25: 25.0% of 400 routed entries picked because of the bias; 10.0% of entries held "
            "by no GPU");
  // Counts alone produce no lines when both options are off, and the options alone produce none
  // when nothing was counted.
  EXPECT_TRUE(route_stats_lines(words, 0, 0.0f).empty());
  const uint64_t none[8] = {};
  EXPECT_TRUE(route_stats_lines(none, 3, 0.25f).empty());
  // Entries were routed, but none of them lacked a GPU copy. The line still appears, and the
  // division by zero has to come out as 0.0%.
  const uint64_t unheld[8] = {10, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(route_stats_lines(unheld, 1, 0.0f)[0],
            "route-tail-skip 1: 0 of 0 routed entries no GPU held dropped (0.0%); 0.0% of all 10 entries");
}

class TierReports : public testing_support::TierEnv {
 protected:
  std::unique_ptr<ExpertTier> make(const ExpertPack& pack, ExpertTierSpec spec, std::string& log,
                                   int64_t home = 64) {
    return open_and_load(pack, std::move(spec), 64, home, &log);
  }
};

TEST_F(TierReports, EveryExpertOnTheCardTurnsLossyRoutingOff) {
  FakeHost host(8 * kGiB);
  ExpertPack pack({kQ4K, kQ4K}, 8);
  ExpertTierSpec spec = tier_spec(pack);
  // Without RAM homes all 8 experts sit on the card, which leaves nothing for either option to act
  // on.
  spec.diag_tier_ram = 0;
  spec.route_tail_skip = 2;
  spec.route_prior = 0.5f;
  std::string log;
  auto tier = make(pack, std::move(spec), log);
  ASSERT_NE(tier, nullptr);
  EXPECT_NE(log.find("route-tail-skip is off: every expert is held by a GPU"), std::string::npos) << log;
  EXPECT_NE(log.find("route-prior is off: every expert is held by a GPU"), std::string::npos) << log;
  EXPECT_EQ(tier->layer_route_flags(0), nullptr);
}

TEST_F(TierReports, RouteFlagsFollowTheSlotsAndTheWatchListCountsLookups) {
  FakeHost host(8 * kGiB);
  ExpertPack pack({kQ4K, kQ4K}, 32);
  ExpertTierSpec spec = tier_spec(pack);
  spec.diag_tier_vram = 8;
  spec.route_tail_skip = 2;
  std::string log;
  auto tier = make(pack, std::move(spec), log);
  ASSERT_NE(tier, nullptr);
  ASSERT_NE(tier->layer_route_flags(1), nullptr);
  tier->refresh_route_flags(nullptr);
  // The flags are written by work queued on the device, so it has to finish before they are read
  // back.
  cudaDeviceSynchronize();
  std::vector<int32_t> flags(64);
  // Layer 0's pointer is read for 64 entries, which relies on the two layers' flags lying next to
  // each other, 32 each.
  ASSERT_EQ(cudaMemcpy(flags.data(), tier->layer_route_flags(0), 64 * 4, cudaMemcpyDeviceToHost),
            cudaSuccess);
  for (int l = 0; l < 2; ++l)
    for (int e = 0; e < 32; ++e)
      EXPECT_EQ(flags[static_cast<size_t>(l * 32 + e)], tier->vram_slot(l, e) >= 0 ? 0 : -1) << l << "/" << e;
  // The watch list: 64 pairs, all watched; homes by place and lookups counted.
  std::vector<uint8_t> homes;
  std::vector<int32_t> counts;
  // 2 layers of 32 experts, so here a pair number and a position in the watch list are the same.
  ASSERT_EQ(tier->expert_homes(homes, counts), 64);
  EXPECT_EQ(homes[0], 0);   // seeded into a slot
  EXPECT_EQ(homes[31], 2);  // in RAM
  auto plan = std::make_unique<StepPlan>();
  std::string error;
  // Expert 31 is asked for twice, and repeats count separately. In layer 1 it is pair 32 + 31 = 63
  // with a count of 2, while expert 4 is pair 36 with a count of 1.
  const int32_t ids[3] = {31, 31, 4};
  ASSERT_TRUE(tier->lookup(1, ids, 3, *plan, error)) << error;
  // The counts are filled in at each call, so they have to be fetched again after the lookup.
  tier->expert_homes(homes, counts);
  EXPECT_EQ(counts[63], 2);
  EXPECT_EQ(counts[36], 1);
  EXPECT_EQ(counts[0], 0);
}

}  // namespace
}  // namespace trevik::core
