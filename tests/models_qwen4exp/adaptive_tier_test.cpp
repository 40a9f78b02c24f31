// The adaptive tier's rounds and state machine over a real slot cache, RAM copy and second
// card: what each advance changes, its failures, and a long run of drifting routing.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "adaptive_tier_rig.h"

namespace trevik::models::qwen4exp {
namespace {

using namespace testing_support;
using core::testing_support::kQ4K;
using core::testing_support::kQ80;

PlannedMove move(int in_layer, int in_expert, int out_layer, int out_expert) {
  return {1.0f, in_layer, in_expert, out_expert, out_layer};
}

// Six layers of four experts, 0 and 1 of each in the cache, 2 and 3 in RAM.
Pairs cached_pairs(int layers, int per_layer) {
  Pairs held;
  for (int l = 0; l < layers; ++l)
    for (int e = 0; e < per_layer; ++e) held.emplace_back(l, e);
  return held;
}

std::vector<int> kinds(int n, int kind) { return std::vector<int>(static_cast<size_t>(n), kind); }

TierSettings swaps(int32_t d) {
  TierSettings s;
  s.adapt_swaps = d;
  return s;
}

TEST(AdaptiveTier, AnAdvanceInStateZeroTouchesNothing) {
  TierRig rig(kinds(2, kQ4K), 4, cached_pairs(2, 2), 2);
  AdaptiveTier& tier = rig.make();
  const std::vector<int32_t> before = rig.slot_of;
  const int64_t places = rig.places();
  EXPECT_TRUE(tier.advance());
  EXPECT_TRUE(tier.drain());
  EXPECT_TRUE(rig.verify.calls.empty());
  EXPECT_EQ(rig.slot_of, before);
  EXPECT_EQ(rig.places(), places);
}

TEST(AdaptiveTier, ARoundLandsOverTwoAdvances) {
  TierRig rig(kinds(2, kQ4K), 4, cached_pairs(2, 2), 2);
  AdaptiveTier& tier = rig.make(swaps(4));
  rig.count(0, 2) = 8.0f;
  rig.count(0, 0) = 1.0f;
  const int32_t slot = rig.slot(0, 0);
  const int64_t places = rig.places();
  const std::vector<PlannedMove> list{move(0, 2, 0, 0)};
  ASSERT_TRUE(tier.round(&list));
  EXPECT_EQ(tier.adapt_state, 1);
  EXPECT_EQ(tier.profile_sums.size(), 0u);
  EXPECT_FLOAT_EQ(rig.count(0, 2), 8.0f * 0.85f);  // decayed once
  ASSERT_EQ(tier.moves.size(), 1u);
  EXPECT_TRUE(tier.moves[0].evict_copied);
  EXPECT_EQ(rig.places(), places);
  EXPECT_TRUE(rig.verify.calls.empty());  // the outgoing expert still serves

  ASSERT_TRUE(tier.advance());
  EXPECT_EQ(tier.adapt_state, 2);
  EXPECT_EQ(rig.verify.calls, (std::vector<std::string>{"upload_residency", "sync_tables", "deferred_job"}));
  EXPECT_EQ(rig.slot(0, 0), -1);
  EXPECT_EQ(rig.slot(0, 2), -1);
  EXPECT_TRUE(rig.file.is_resident(0, 0));  // adopted its eviction copy
  rig.check_places("state 2");

  ASSERT_TRUE(tier.advance());  // runs the deferred copies itself
  EXPECT_EQ(tier.adapt_state, 0);
  EXPECT_EQ(rig.slot(0, 2), slot);
  EXPECT_FALSE(rig.file.is_resident(0, 2));  // its place went back
  EXPECT_TRUE(rig.verify.job == nullptr);
  rig.check_slots("landed");
  rig.check_places("landed");
  EXPECT_EQ(rig.places(), places);
  EXPECT_EQ(tier.moves_total, 1);

  // A drain from state 1 runs both advances.
  const std::vector<PlannedMove> back{move(0, 0, 0, 2)};
  ASSERT_TRUE(tier.round(&back));
  rig.verify.uploads.clear();
  ASSERT_TRUE(tier.drain());
  EXPECT_EQ(rig.verify.uploads.size(), 2u);
  EXPECT_EQ(rig.slot(0, 0), slot);
  rig.check_slots("back");
  rig.check_places("back");
}

TEST(AdaptiveTier, AFailedEventWaitKeepsTheState) {
  TierRig rig(kinds(2, kQ4K), 4, cached_pairs(2, 2), 2);
  AdaptiveTier& tier = rig.make();
  const std::vector<PlannedMove> list{move(1, 3, 1, 1)};
  ASSERT_TRUE(tier.round(&list));
  cudaEvent_t event = tier.refill_event;
  tier.refill_event = nullptr;
  EXPECT_FALSE(tier.advance());
  EXPECT_EQ(tier.adapt_state, 1);
  EXPECT_EQ(tier.moves.size(), 1u);
  EXPECT_TRUE(rig.verify.calls.empty());
  tier.refill_event = event;
  ASSERT_TRUE(tier.drain());
  rig.check_slots("retried");
  EXPECT_GE(rig.slot(1, 3), 0);
}

TEST(AdaptiveTier, ARefusedAdoptionGivesEveryPlaceBack) {
  TierRig rig(kinds(2, kQ4K), 4, cached_pairs(2, 2), 3);
  AdaptiveTier& tier = rig.make();
  const std::vector<int32_t> before = rig.slot_of;
  const size_t free_before = rig.file.free_places.size();
  const std::vector<PlannedMove> list{move(0, 2, 0, 0), move(1, 2, 1, 0)};
  ASSERT_TRUE(tier.round(&list));
  EXPECT_EQ(rig.file.free_places.size(), free_before - 2);
  rig.file.complement_exists = false;  // no place can be adopted
  EXPECT_FALSE(tier.advance());
  rig.file.complement_exists = true;
  EXPECT_EQ(tier.adapt_state, 0);
  EXPECT_TRUE(tier.moves.empty());
  EXPECT_EQ(rig.file.free_places.size(), free_before);
  EXPECT_EQ(rig.slot_of, before);
  ASSERT_FALSE(rig.verify.uploads.empty());
  EXPECT_EQ(rig.verify.uploads.back(), before);
  rig.check_slots("abandoned");
  rig.check_places("abandoned");
}

TEST(AdaptiveTier, MovesWithoutAFreePlaceAreKept) {
  TierRig rig(kinds(2, kQ4K), 4, cached_pairs(2, 2), 1);
  AdaptiveTier& tier = rig.make();
  // 1/1 is in VRAM and in RAM: its move needs no place and still swaps.
  uint64_t place = 0;
  void* host = rig.file.take_place(1, place);
  ASSERT_NE(host, nullptr);
  std::memcpy(host, rig.pack.blob(1, 1), rig.pack.blob_bytes(1));
  ASSERT_TRUE(rig.file.adopt(1, 1, place));
  // Every other free place is set aside: no move finds one.
  const std::vector<core::FileExpertSource::FreePlace> aside = rig.file.free_places;
  rig.file.free_places.clear();
  const int64_t places = rig.places();
  const std::vector<PlannedMove> list{move(0, 2, 0, 0), move(1, 2, 1, 1), move(0, 3, 0, 1)};
  ASSERT_TRUE(tier.round(&list));
  EXPECT_EQ(tier.kept_total, 2);
  EXPECT_EQ(tier.moves_total, 1);
  ASSERT_EQ(tier.moves.size(), 1u);
  EXPECT_FALSE(tier.moves[0].evict_copied);
  ASSERT_TRUE(tier.drain());
  EXPECT_GE(rig.slot(1, 2), 0);
  EXPECT_TRUE(rig.file.is_resident(1, 2));  // nothing was evicted for it, so it keeps its place
  EXPECT_TRUE(rig.file.is_resident(1, 1));
  EXPECT_EQ(rig.places(), places);
  rig.check_slots("kept");
  rig.check_places("kept");
  // A move whose outgoing expert left VRAM in the meantime is dropped.
  const std::vector<PlannedMove> gone{move(0, 3, 1, 1)};
  ASSERT_TRUE(tier.round(&gone));
  EXPECT_EQ(tier.adapt_state, 0);
  EXPECT_EQ(tier.moves_total, 1);
  rig.file.free_places = aside;
}

TEST(AdaptiveTier, SwapCopiesRunInLayerOrderAndAMissingBlobLosesOnlyItsMove) {
  TierRig rig(kinds(6, kQ4K), 4, cached_pairs(6, 2), 4);
  RecordingSource source(rig.file);
  rig.source = &source;
  AdaptiveTier& tier = rig.make();
  source.missing.insert({2, 2});
  const int32_t lost_slot = rig.slot(2, 0);
  const std::vector<PlannedMove> list{move(5, 2, 5, 0), move(2, 2, 2, 0), move(5, 3, 5, 1), move(1, 2, 1, 0)};
  ASSERT_TRUE(tier.round(&list));
  ASSERT_TRUE(tier.drain());
  EXPECT_EQ(source.looked_up, (std::vector<std::pair<int, int>>{{1, 2}, {2, 2}, {5, 2}, {5, 3}}));
  EXPECT_EQ(source.entered, (std::vector<std::pair<int, int>>{{5, 2}, {5, 3}, {1, 2}}));
  EXPECT_EQ(rig.slot(2, 2), -1);
  EXPECT_EQ(rig.slot(2, 0), -1);
  for (int64_t f = 0; f < rig.L * rig.E; ++f) EXPECT_NE(rig.slot_of[static_cast<size_t>(f)], lost_slot);
  EXPECT_TRUE(rig.file.is_resident(2, 2));  // the lost move's incoming expert keeps its place
  EXPECT_TRUE(rig.file.is_resident(2, 0));
  EXPECT_GE(rig.slot(5, 2), 0);
  EXPECT_GE(rig.slot(5, 3), 0);
  EXPECT_GE(rig.slot(1, 2), 0);
  rig.check_slots("landed");
  rig.check_places("landed");
}

TEST(AdaptiveTier, ABurstStartsUpTo4dSkippingExpertsPendingOnThePeer) {
  TierRig rig(kinds(6, kQ4K), 4, cached_pairs(6, 2), 10, Second::shared, {{5, 3}});
  AdaptiveTier& tier = rig.make(swaps(2));
  const std::vector<PlannedMove> first{move(0, 2, 0, 0), move(1, 2, 1, 0), move(2, 2, 2, 0), move(3, 2, 3, 0)};
  ASSERT_TRUE(tier.round(&first));
  EXPECT_EQ(tier.moves.size(), 2u);  // no burst before: d moves
  EXPECT_TRUE(tier.adapt_burst);
  ASSERT_TRUE(tier.drain());
  // 4/2 is pending on the second card: the burst passes over it.
  rig.card.pending_refills.emplace_back(static_cast<int32_t>(rig.flat(4, 2)), 0);
  const std::vector<PlannedMove> second{move(2, 2, 2, 0), move(3, 2, 3, 0), move(4, 2, 4, 0), move(5, 2, 5, 0),
                                        move(0, 3, 0, 1), move(1, 3, 1, 1), move(2, 3, 2, 1), move(3, 3, 3, 1)};
  ASSERT_TRUE(tier.round(&second));
  std::set<std::pair<int, int>> started;
  for (const MoveInFlight& m : tier.moves) started.insert({m.in_layer, m.in_expert});
  EXPECT_EQ(started.size(), 7u);
  EXPECT_EQ(started.count({4, 2}), 0u);
  EXPECT_TRUE(tier.adapt_burst);  // 8 >= 2d again
  rig.card.pending_refills.clear();
  ASSERT_TRUE(tier.drain());
  rig.check_slots("burst");
  rig.check_places("burst");
}

TEST(AdaptiveTier, AFailedCopyFromTheSecondCardResumesAtTheCopyOuts) {
  TierRig rig(kinds(2, kQ80), 4, cached_pairs(2, 2), 2, Second::exclusive, {{0, 3}, {1, 3}});
  AdaptiveTier& tier = rig.make();
  ASSERT_TRUE(tier.peer_exclusive);
  EXPECT_FALSE(tier.rank_all_layers);
  ASSERT_FALSE(rig.file.is_resident(0, 3));
  const int32_t slot = rig.slot(0, 0);
  const std::vector<PlannedMove> list{move(0, 3, 0, 0)};
  ASSERT_TRUE(tier.round(&list));
  ASSERT_EQ(tier.moves.size(), 1u);
  EXPECT_TRUE(tier.moves[0].from_second_card);
  EXPECT_TRUE(tier.moves[0].evict_copied);
  EXPECT_EQ(rig.card.swap_hold[static_cast<size_t>(rig.flat(0, 3))], 1);
  const int64_t places = rig.places();
  // The second card loses the expert for a moment: the copy-out fails, the state stays 1.
  const int32_t peer_slot = rig.card.slot_of[static_cast<size_t>(rig.flat(0, 3))];
  rig.card.slot_of[static_cast<size_t>(rig.flat(0, 3))] = -1;
  EXPECT_FALSE(tier.advance());
  EXPECT_EQ(tier.adapt_state, 1);
  EXPECT_TRUE(rig.file.is_resident(0, 0));
  EXPECT_EQ(rig.places(), places);
  rig.card.slot_of[static_cast<size_t>(rig.flat(0, 3))] = peer_slot;
  ASSERT_TRUE(tier.advance());  // resumes at the copy-outs: no place is given back twice
  EXPECT_EQ(tier.adapt_state, 2);
  EXPECT_EQ(rig.places(), places);
  rig.check_places("resumed");
  ASSERT_TRUE(tier.advance());
  EXPECT_EQ(rig.slot(0, 3), slot);
  rig.check_slots("from the second card");
  // The second card's slot now takes the outgoing expert.
  tier.tier_sync(true);
  tier.tier_sync(true);
  EXPECT_GE(rig.card.slot_for(0, 0), 0);
  EXPECT_LT(rig.card.slot_for(0, 3), 0);
  EXPECT_EQ(rig.card.swap_hold[static_cast<size_t>(rig.flat(0, 3))], 0);
}

TEST(AdaptiveTier, AnAbandonedRoundLetsTheSecondCardKeepItsExpert) {
  TierRig rig(kinds(2, kQ80), 4, cached_pairs(2, 2), 2, Second::exclusive, {{0, 3}, {1, 3}});
  AdaptiveTier& tier = rig.make();
  const std::vector<PlannedMove> list{move(0, 3, 0, 0)};
  ASSERT_TRUE(tier.round(&list));
  const size_t f = static_cast<size_t>(rig.flat(0, 3));
  ASSERT_EQ(rig.card.swap_hold[f], 1);
  rig.file.complement_exists = false;  // the evicted expert cannot be adopted
  EXPECT_FALSE(tier.advance());
  rig.file.complement_exists = true;
  EXPECT_EQ(tier.adapt_state, 0);
  EXPECT_EQ(rig.card.swap_hold[f], 0);  // the second card may swap it out again
  EXPECT_GE(rig.card.slot_for(0, 3), 0);
  rig.check_slots("abandoned");
}

TEST(AdaptiveTier, UpkeepPostsTheSwapCopiesAndUploadsTheMoeTables) {
  TierRig rig(kinds(2, kQ4K), 4, cached_pairs(2, 2), 2);
  rig.verify.tail = true;
  rig.verify.moe_ok = false;  // only a warning
  TierSettings s;
  s.adapt_every = 2;
  AdaptiveTier& tier = rig.make(s);
  rig.count(1, 3) = 9.0f;
  hostcuda::set_copy_rate(2.0e7);  // the worker's copy stays in flight while the test looks
  ASSERT_TRUE(tier.upkeep(1));  // not a round window
  EXPECT_EQ(tier.adapt_state, 0);
  ASSERT_TRUE(tier.upkeep(2));
  EXPECT_EQ(tier.adapt_state, 1);
  ASSERT_TRUE(tier.upkeep(3));
  EXPECT_EQ(tier.adapt_state, 2);
  EXPECT_TRUE(tier.refill.armed());
  EXPECT_TRUE(rig.verify.job == nullptr);  // moved to the worker
  ASSERT_TRUE(tier.upkeep(4));
  EXPECT_EQ(tier.adapt_state, 0);
  EXPECT_GE(rig.slot(1, 3), 0);
  rig.check_slots("upkeep");
  EXPECT_EQ(std::count(rig.verify.calls.begin(), rig.verify.calls.end(), "upload_moe_tables"), 4);
  std::string error;
  EXPECT_TRUE(tier.settle(error)) << error;
  EXPECT_EQ(rig.verify.calls.back(), "commit");
}

// A long run of drifting routing with rounds every 4 windows, the swap copies on the worker
// and random copy failures: after every window each listed slot and every RAM place holds its
// expert's bytes, no place is lost and the counts decay once per round.
void soak(Second second, std::vector<int> layer_kinds) {
  const int L = static_cast<int>(layer_kinds.size()), E = 6;
  Pairs peer;
  if (second != Second::none)
    for (int l = 0; l < L; ++l) peer.emplace_back(l, 2);
  TierRig rig(layer_kinds, E, cached_pairs(L, 2), 4, second, peer);
  TierSettings s;
  s.adapt_every = 4;
  s.adapt_swaps = 3;
  AdaptiveTier& tier = rig.make(s);
  std::vector<float> shadow = rig.counts;
  const int64_t places = rig.places();
  std::mt19937 rng(second == Second::none ? 11 : second == Second::shared ? 12 : 13);
  int failures = 0;
  int64_t from_second = 0, second_holds = 0;
  for (int w = 1; w <= 1000; ++w) {
    const int phase = w / 120;
    for (int l = 0; l < L; ++l)
      for (int row = 0; row < 2; ++row) {
        const int hot = (phase + l + static_cast<int>(rng() % 3)) % E;
        const int other = static_cast<int>(rng() % E);
        for (int e : {hot, other == hot ? (hot + 1) % E : other}) {
          rig.count(l, e) += 1.0f;
          shadow[static_cast<size_t>(l * E + e)] += 1.0f;
        }
      }
    if (rng() % 23 == 0) hostcuda::inject_fault(hostcuda::FaultSite::async_copy, 1 + static_cast<int>(rng() % 4));
    const bool round_due = tier.adapt_state == 0 && w % s.adapt_every == 0;
    const bool ok = tier.upkeep(w);
    failures += ok ? 0 : 1;
    if (tier.adapt_state == 1 && round_due)
      for (const MoveInFlight& m : tier.moves) {
        from_second += m.from_second_card ? 1 : 0;
        second_holds += m.second_card_holds_in ? 1 : 0;
      }
    if (round_due && ok)
      for (float& c : shadow) c *= tier.adapt_decay;
    ASSERT_EQ(rig.counts, shadow) << "window " << w;
    ASSERT_EQ(rig.places(), places) << "window " << w;
    ASSERT_NO_FATAL_FAILURE(rig.check_slots("window"));
    ASSERT_NO_FATAL_FAILURE(rig.check_places("window"));
  }
  hostcuda::clear_faults();
  std::string error;
  ASSERT_TRUE(tier.settle(error)) << error;
  tier.tier_sync(true);
  rig.check_slots("settled");
  rig.check_places("settled");
  EXPECT_EQ(rig.places(), places);
  // Which copy an injected fault lands on depends on the worker thread's timing, so the count
  // of completed moves varies from run to run (29 to 43 seen on a loaded machine with a second
  // card, 75 to 84 without): the bound only checks that the run kept moving experts.
  EXPECT_GT(tier.moves_total, 20);
  EXPECT_LT(failures, 200);
  EXPECT_EQ(from_second > 0, second == Second::exclusive);
  EXPECT_EQ(second_holds > 0, second != Second::none);
}

TEST(AdaptiveTierSoak, NoSecondCard) { soak(Second::none, kinds(4, kQ4K)); }
TEST(AdaptiveTierSoak, SharedSecondCard) { soak(Second::shared, {kQ4K, kQ80, kQ4K, kQ80}); }
TEST(AdaptiveTierSoak, ExclusiveSecondCard) { soak(Second::exclusive, {kQ4K, kQ80, kQ4K, kQ80}); }

}  // namespace
}  // namespace trevik::models::qwen4exp
