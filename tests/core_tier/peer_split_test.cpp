// The second card's share of a prompt layer's items.
#include "prefill/peer_split.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/expert_tier.h"

namespace trevik::prefill {
namespace {

TEST(ChoosePeerSplit, SlowestLegDecides) {
  const PeerRates even{1.0, 1.0, 1.0, 1.0};
  // Pure compute: 4 items of 10 split evenly between equal cards.
  PeerSplit s = choose_peer_split(even, {10, 10, 10, 10}, 0, 0, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(s.split, 2);
  EXPECT_DOUBLE_EQ(s.time, 20.0);
  EXPECT_DOUBLE_EQ(s.full_time, 40.0);
  // A peer twice as fast takes two thirds.
  s = choose_peer_split({1, 1, 1, 2}, {10, 10, 10}, 0, 0, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(s.split, 2);
  // Any rate not above 0: nothing, whatever the items.
  s = choose_peer_split({1, 0, 1, 1}, {10, 10}, 0, 0, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(s.split, 0);
  EXPECT_EQ(s.time, 0.0);
  EXPECT_EQ(s.full_time, 0.0);
  // An empty list: split 0, time(0) twice (main extra on the main card).
  s = choose_peer_split(even, {}, 5, 0, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(s.split, 0);
  EXPECT_DOUBLE_EQ(s.time, 5.0);
  EXPECT_DOUBLE_EQ(s.full_time, 5.0);
  // Equal times: the smallest split.
  s = choose_peer_split(even, {0, 0, 0}, 0, 0, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(s.split, 0);
  // Per-item link bytes: negative peer item bytes uses item bytes on the peer link too, so
  // moving items only shifts traffic; 0 makes the peer link free of it.
  s = choose_peer_split({1, 1, 1e9, 1e9}, {1, 1, 1, 1}, 0, 0, 0, 10, 0, 0, 0, -1);
  EXPECT_EQ(s.split, 2);
  s = choose_peer_split({1, 1, 1e9, 1e9}, {1, 1, 1, 1}, 0, 0, 0, 10, 0, 0, 0, 0);
  EXPECT_EQ(s.split, 4);
  // A credit larger than the main-link leg: the other legs decide.
  s = choose_peer_split(even, {10, 10}, 0, 100, 0, 0, 0, 0, 1000, 0);
  EXPECT_EQ(s.split, 1);
}

TEST(SplitLayer, UsesTheLayersRatesAndCreditsTheMainCard) {
  core::ExpertTierSpec spec;
  spec.layers = 2;
  spec.hidden = 256;
  spec.layer_entries.resize(2);
  spec.layer_entries[0].blob_bytes = 1000;
  spec.layer_entries[1].blob_bytes = 1000;
  core::ExpertTier tier(std::move(spec));
  EXPECT_EQ(tier.split_layer(0, {10, 10, 10, 10}, 0, 0, 0, 1, 1), 0);  // no rates kept
  tier.layer_rates = {{1e12, 1e12, 1.0, 1.0, 1.0}, {0, 0, 0, 0, 0}};
  EXPECT_EQ(tier.split_layer(0, {10, 10, 10, 10}, 0, 0, 0, 0, 0), 2);
  EXPECT_EQ(tier.split_layer(1, {10, 10, 10, 10}, 0, 0, 0, 0, 0), 0);  // a layer without a second card
}

}  // namespace
}  // namespace trevik::prefill
