// The peer-mode tier under a fake layer loop, and swaps of experts into second-card slots.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "tests/model_tier_peer/tier_peer_fixture.h"
#include "tests/support/fake_layer_loop.h"

namespace trevik::model::tier_peer_testing {
namespace {

// After settling: every expert lives on its layer's second card or in one RAM place, never
// both; the tier's list of second-card experts is the card's map; every slot and place holds
// the pack's bytes.
void check_homes(core::ExpertTier& t, const ExpertPack& pack) {
  std::vector<uint8_t> back(kBlobQ80);
  for (int l = 0; l < t.layers; ++l) {
    core::PeerExperts* card = t.layer_second_card(l);
    ASSERT_NE(card, nullptr);
    std::set<int32_t> places{t.ram_spare[static_cast<size_t>(l)]};
    std::set<int32_t> listed;
    for (int m = 0; m < t.home_second; ++m)
      listed.insert(t.second_experts[static_cast<size_t>(l * t.home_second + m)]);
    for (int e = 0; e < t.experts; ++e) {
      const int32_t place = t.ram_place_of[static_cast<size_t>(l * t.experts + e)];
      const bool on_card = card->slot_for(l, e) >= 0;
      EXPECT_NE(on_card, place >= 0) << l << "/" << e;
      EXPECT_EQ(on_card, listed.count(e) == 1) << l << "/" << e;
      const core::ExpertPlaces at = t.locate(l, e);
      if (on_card) {
        core::DeviceScope scope(card->device);
        ASSERT_EQ(cudaMemcpy(back.data(), at.peer, kBlobQ80, cudaMemcpyDeviceToHost), cudaSuccess);
        EXPECT_TRUE(pack.equals(l, e, back.data())) << "second card " << l << "/" << e;
      } else {
        EXPECT_TRUE(places.insert(place).second) << "two experts in place " << place;
        EXPECT_TRUE(pack.equals(l, e, at.host)) << "RAM " << l << "/" << e;
      }
      if (at.vram != nullptr) {
        ASSERT_EQ(cudaMemcpy(back.data(), at.vram, kBlobQ80, cudaMemcpyDeviceToHost), cudaSuccess);
        EXPECT_TRUE(pack.equals(l, e, back.data())) << "VRAM " << l << "/" << e;
      }
    }
  }
}

TEST_F(TierPeer, ALayerLoopFindsEveryExpertWhereThePlanSaysAndSwapsColdOnesOut) {
  core::testing_support::FakeHost host(8 * kGiB);
  ExpertPack pack(std::vector<int>(kLayers, kQ80), kExperts);
  std::string error;
  ASSERT_TRUE(open(spec_for(pack), error)) << error;
  core::ExpertTier& t = *tier_;
  const std::vector<int32_t> placed = t.second_experts;

  test::LoopOptions options;
  // Four experts of each layer are never routed, and which four changes once: second-card
  // experts among them grow cold and are swapped for RAM experts that keep missing.
  options.steps = 900;
  options.seed = 21;
  options.skew = 1.2;
  options.routed = 12;
  options.reshuffle_at = 300;
  test::LoopTally tally;
  ASSERT_TRUE(test::run_fake_layer_loop(
      t, options, [&](int l, int e) { return pack.blob(l, e); }, tally, error))
      << error;
  EXPECT_EQ(tally.bad_bytes, 0u) << tally.first_fault;
  EXPECT_GT(tally.second, 0u);
  EXPECT_GT(tally.fetched, 0u);
  EXPECT_EQ(t.counters[0], tally.vram);
  EXPECT_EQ(t.counters[6], tally.second);
  EXPECT_EQ(t.counters[4], tally.bus + tally.fetched);
  EXPECT_EQ(t.counters[1], tally.cpu);
  EXPECT_EQ(t.counters[0] + t.counters[1] + t.counters[4] + t.counters[6], tally.lookups);
  const std::string line = t.stats_line("loop");
  EXPECT_EQ(line.rfind("TIER loop: " + std::to_string(tally.lookups) + " lookups: ", 0), 0u) << line;
  EXPECT_NE(t.second_experts, placed) << "no cold second-card expert was swapped out";

  t.settle();
  EXPECT_TRUE(t.pending_refills.empty());
  EXPECT_TRUE(t.pending_copies.empty());
  check_homes(t, pack);
}

class TierSwaps : public TierPeer {
 protected:
  // Layer 1 with its second-card experts last used at `second` and its main slots' experts at
  // `main`; the lookup stamp is past both.
  void age(int32_t second, int32_t main) {
    core::ExpertTier& t = *tier_;
    t.lookup_clock = 100000;
    for (int e = 0; e < kExperts; ++e) t.last_use[static_cast<size_t>(kExperts + e)] = 50000;
    for (int m = 0; m < t.home_second; ++m)
      t.last_use[static_cast<size_t>(kExperts + t.second_experts[static_cast<size_t>(t.home_second + m)])] =
          static_cast<uint64_t>(second) + static_cast<uint64_t>(m);
    for (int64_t s = t.slot_starts[1]; s < t.slot_starts[2]; ++s)
      t.last_use[static_cast<size_t>(kExperts + t.slot_owner[static_cast<size_t>(s)])] =
          static_cast<uint64_t>(main);
  }
  // A RAM expert of layer 1 without a main slot.
  int32_t ram_only() const {
    for (int e = 0; e < kExperts; ++e)
      if (tier_->ram_place_of[static_cast<size_t>(kExperts + e)] >= 0 && tier_->vram_slot(1, e) < 0) return e;
    return -1;
  }
};

TEST_F(TierSwaps, ASecondCardEntryMustBeMoreThan1280LookupsOlderThanTheMainVictim) {
  core::testing_support::FakeHost host(8 * kGiB);
  ExpertPack pack(std::vector<int>(kLayers, kQ80), kExperts);
  std::string error;
  ASSERT_TRUE(open(spec_for(pack), error)) << error;
  core::ExpertTier& t = *tier_;
  const int32_t x = ram_only();
  ASSERT_GE(x, 0);
  struct Case {
    int32_t gap;
    bool swapped;
  };
  for (const Case c : {Case{1280, false}, Case{1281, true}, Case{5000, true}}) {
    age(1000, 1000 + c.gap);
    EXPECT_EQ(t.promote_to_peer(1, x, t.ram_blob(1, x)), c.swapped) << c.gap;
    if (c.swapped) {
      t.land_all();
      const int32_t back = t.second_experts[static_cast<size_t>(t.home_second)];
      EXPECT_EQ(back, x);
      // Swap the expert out again for the next case.
      age(1000, 1000 + 5000);
      t.last_use[static_cast<size_t>(kExperts + x)] = 0;
      const int32_t other = ram_only();
      ASSERT_TRUE(t.promote_to_peer(1, other, t.ram_blob(1, other)));
      t.land_all();
      ASSERT_LT(t.layer_second_card(1)->slot_for(1, x), 0);
    }
  }
  check_homes(t, pack);
}

TEST_F(TierSwaps, ARefillLandsItsBytesAndKeepsEveryExpertInOneHome) {
  core::testing_support::FakeHost host(8 * kGiB);
  ExpertPack pack(std::vector<int>(kLayers, kQ80), kExperts);
  std::string error;
  ASSERT_TRUE(open(spec_for(pack), error)) << error;
  core::ExpertTier& t = *tier_;
  core::PeerExperts& card = *t.layer_second_card(1);
  age(1000, 90000);
  const int32_t x = ram_only();
  const int32_t on_card = t.second_experts[static_cast<size_t>(t.home_second)];  // the oldest entry
  const int32_t with_slot = t.slot_owner[static_cast<size_t>(t.slot_starts[1])];
  const int32_t spare = t.ram_spare[1];
  const int32_t x_place = t.ram_place_of[static_cast<size_t>(kExperts + x)];
  const int32_t old_slot = card.slot_for(1, on_card);

  // Refusals: an expert already on the card, one with a main slot, one whose main copy is
  // queued, and a layer without a spare RAM place.
  EXPECT_FALSE(t.promote_to_peer(1, t.second_experts[static_cast<size_t>(t.home_second + 1)], t.ram_blob(1, x)));
  EXPECT_FALSE(t.promote_to_peer(1, with_slot, t.ram_blob(1, with_slot)));
  t.ram_spare[1] = -1;
  EXPECT_FALSE(t.promote_to_peer(1, x, t.ram_blob(1, x)));
  t.ram_spare[1] = spare;
  const int32_t y = [&] {
    for (int e = 0; e < kExperts; ++e)
      if (e != x && t.ram_place_of[static_cast<size_t>(kExperts + e)] >= 0 && t.vram_slot(1, e) < 0) return e;
    return -1;
  }();
  ASSERT_GE(y, 0);
  ASSERT_GE(t.promote(1, y, t.ram_blob(1, y), t.copy_stream, true, false, true), 0);
  EXPECT_FALSE(t.promote_to_peer(1, y, t.ram_blob(1, y)));
  t.land_all();
  age(1000, 90000);

  // The swap: queued, not yet visible; the main card will not take the expert meanwhile, nor
  // is it swapped in twice.
  ASSERT_TRUE(t.promote_to_peer(1, x, t.ram_blob(1, x)));
  ASSERT_EQ(t.pending_refills.size(), 1u);
  EXPECT_EQ(card.slot_for(1, x), -1);
  EXPECT_EQ(t.promote(1, x, t.ram_blob(1, x), t.copy_stream, true, false, true), -1);
  EXPECT_FALSE(t.promote_to_peer(1, x, t.ram_blob(1, x)));
  EXPECT_EQ(t.ram_spare[1], -1);

  // The caller's event orders the refill; waiting on it issues the refill to its end.
  cudaEvent_t event = nullptr;
  ASSERT_EQ(cudaEventCreateWithFlags(&event, cudaEventDisableTiming), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(event, nullptr), cudaSuccess);
  t.record_pending(nullptr);
  EXPECT_EQ(t.pending_flag, 1);
  t.wait_layer(1, event);
  EXPECT_EQ(t.pending_flag, 0);
  EXPECT_GE(t.pending_refills[0].ticket, 0);
  EXPECT_EQ(t.pending_refills[0].in_progress, kBlobQ80);
  t.land_layer(1);
  cudaEventDestroy(event);

  EXPECT_TRUE(t.pending_refills.empty());
  EXPECT_EQ(card.slot_for(1, x), old_slot);
  EXPECT_EQ(card.slot_for(1, on_card), -1);
  EXPECT_EQ(t.ram_place_of[static_cast<size_t>(kExperts + on_card)], spare);
  EXPECT_EQ(t.ram_place_of[static_cast<size_t>(kExperts + x)], -1);
  EXPECT_EQ(t.ram_spare[1], x_place);
  EXPECT_TRUE(pack.equals(1, on_card, t.ram_blob(1, on_card)));
  check_homes(t, pack);
}

}  // namespace
}  // namespace trevik::model::tier_peer_testing

namespace trevik::model::tier_peer_testing {
namespace {

struct Gate {
  std::atomic<bool> open{false};
};
void hold(void* gate) {
  while (!static_cast<Gate*>(gate)->open.load()) std::this_thread::yield();
}

// Four misses at a bus share of 0.5 give a budget of two; the second card's part of it follows
// the links, and a second card still fetching when the layer's CPU share is done shrinks the
// share as a busy bus does.
TEST_F(TierPeer, TheSecondCardFetchesItsShareOfTheMissesByItsLink) {
  core::testing_support::FakeHost host(8 * kGiB);
  ExpertPack pack(std::vector<int>(kLayers, kQ80), kExperts);
  struct Case {
    double main_link, second_link;
    bool card_busy;
    int fetched;
    float share;
  };
  const Case cases[] = {{1, 1, false, 1, 0.505f}, {1, 1, true, 1, 0.495f}, {2, 1, false, 0, 0.505f},
                        {0, 1, false, 1, 0.505f}};
  for (const Case& c : cases) {
    std::string error;
    ASSERT_TRUE(open(spec_for(pack), error)) << error;
    core::ExpertTier& t = *tier_;
    core::PeerExperts& card = *t.layer_second_card(0);
    t.layer_rates[0][0] = c.main_link;
    t.layer_rates[0][1] = c.second_link;
    // Experts 10..13 live in RAM without a slot (the slots hold 0..5, the card 6..9).
    const std::vector<int32_t> ids = {10, 11, 12, 13};
    for (int32_t e : ids) ASSERT_LT(t.vram_slot(0, e), 0);
    t.advance(1);
    auto plan = std::make_unique<core::StepPlan>();
    ASSERT_TRUE(t.lookup(0, ids.data(), 4, *plan, error)) << error;
    Gate gate;
    if (c.card_busy) {
      core::DeviceScope scope(card.device);
      ASSERT_EQ(cudaLaunchHostFunc(card.fetch_stream, hold, &gate), cudaSuccess);
    }
    const int bus = t.plan_layer_cpu(0, *plan, std::vector<int>{0, 1, 2, 3, 4}.data());
    EXPECT_EQ(bus, 2 - c.fetched);
    int fetched = 0;
    for (int i = 0; i < 4; ++i) fetched += plan->peer_ptr[i] != nullptr;
    EXPECT_EQ(fetched, c.fetched);
    EXPECT_EQ(t.counters[4], 2u);
    EXPECT_EQ(t.counters[1], 2u);
    cudaStreamSynchronize(t.fetch_stream);
    if (!c.card_busy) {
      core::DeviceScope scope(card.device);
      cudaStreamSynchronize(card.fetch_stream);
    }
    t.adapt_bus_share();
    EXPECT_FLOAT_EQ(t.bus_share_short, c.share);
    gate.open = true;
    {
      core::DeviceScope scope(card.device);
      cudaStreamSynchronize(card.fetch_stream);
    }
    std::vector<uint8_t> back(kBlobQ80);
    for (int i = 0; i < 4; ++i) {
      if (plan->peer_ptr[i] != nullptr) {
        EXPECT_TRUE(pack.equals(0, ids[static_cast<size_t>(i)], card_bytes(card, plan->peer_ptr[i], kBlobQ80).data()));
        EXPECT_EQ(plan->host_ptr[i], 0u);
      } else if (plan->vram_ptr[i] != nullptr) {
        ASSERT_EQ(cudaMemcpy(back.data(), plan->vram_ptr[i], kBlobQ80, cudaMemcpyDeviceToHost), cudaSuccess);
        EXPECT_TRUE(pack.equals(0, ids[static_cast<size_t>(i)], back.data()));
      }
    }
  }
}

}  // namespace
}  // namespace trevik::model::tier_peer_testing
