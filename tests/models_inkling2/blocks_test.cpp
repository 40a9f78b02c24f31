// The block order of the looped forward: the states each visit reads, writes and mixes, the
// refused layouts, and the per-card segments and crossings of a layer split.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/inkling2/blocks.h"

namespace trevik::models::inkling2 {
namespace {

using Bytes = std::vector<uint8_t>;

InklingGeometry geometry(int32_t block_size, int32_t layers, int32_t loop_start, int32_t loop_end, int32_t passes) {
  InklingGeometry g;
  g.block_size = block_size;
  g.block_count = layers;
  g.loop_start = loop_start;
  g.loop_end = loop_end;
  g.loop_count = passes;
  g.visits = make_visits(layers, loop_start, loop_end, passes);
  return g;
}

Bytes mixes(const ForwardStep& s) { return Bytes(s.mix_states, s.mix_states + s.mix_count); }

// Blocks of two layers, a loop over layers 2 to 5 run twice.
TEST(Inkling2Blocks, TheWorkedExample) {
  const InklingGeometry g = geometry(2, 8, 2, 6, 2);
  ForwardBlocks b;
  std::string error;
  ASSERT_TRUE(ForwardBlocks::plan(g, b, error)) << error;
  struct Want {
    int layer, read, write;
    Bytes mix;
    int loop, mid;
  };
  const Want want[] = {
      {0, 0, 6, {}, 0, 0},        {1, 6, 1, {0}, 0, 0},          {2, 1, 6, {0}, 0, 0},
      {3, 6, 2, {0, 1}, 0, 0},    {4, 2, 6, {0, 1}, 0, 0},       {5, 6, 4, {0, 1, 2}, 0, 0},
      {2, 1, 6, {0}, 1, 2},       {3, 6, 3, {0, 1}, 1, 2},       {4, 3, 6, {0, 1}, 1, 2},
      {5, 6, 5, {0, 1, 3}, 1, 2}, {6, 5, 6, {0, 1, 3}, 0, 0},    {7, 6, 7, {0, 1, 3, 5}, 0, 0},
  };
  ASSERT_EQ(b.steps.size(), std::size(want));
  for (size_t i = 0; i < b.steps.size(); ++i) {
    const ForwardStep& s = b.steps[i];
    EXPECT_EQ(s.visit, static_cast<int32_t>(i));
    EXPECT_EQ(g.visits[i].layer, want[i].layer) << i;
    EXPECT_EQ(s.read_state, want[i].read) << i;
    EXPECT_EQ(s.write_state, want[i].write) << i;
    EXPECT_EQ(mixes(s), want[i].mix) << i;
    EXPECT_EQ(s.loop_flag, want[i].loop) << i;
    EXPECT_EQ(s.prev_mid_state, want[i].mid) << i;
    EXPECT_EQ(s.prev_end_state, want[i].loop ? 4 : 0) << i;
  }
  EXPECT_EQ(b.final_state, 7);
  EXPECT_EQ(Bytes(b.final_reads, b.final_reads + b.final_count), (Bytes{0, 1, 3, 5}));
}

TEST(Inkling2Blocks, ThreePassesAlternateTheMiddleState) {
  const InklingGeometry g = geometry(1, 4, 1, 3, 3);
  ForwardBlocks b;
  std::string error;
  ASSERT_TRUE(ForwardBlocks::plan(g, b, error)) << error;
  // Visits: 0, (1, 2) x 3, 3. Pass p writes the middle state 2 when even, 3 when odd.
  ASSERT_EQ(b.steps.size(), 8u);
  EXPECT_EQ(b.steps[1].write_state, 2);
  EXPECT_EQ(b.steps[3].write_state, 3);
  EXPECT_EQ(b.steps[5].write_state, 2);
  EXPECT_EQ(b.steps[5].prev_mid_state, 3);  // pass 2 reads what pass 1 wrote
  EXPECT_EQ(b.steps[6].read_state, 2);
  EXPECT_EQ(b.steps[6].write_state, 5);
  EXPECT_EQ(b.steps[4].write_state, 4);
  EXPECT_EQ(b.steps[7].read_state, 5);
}

TEST(Inkling2Blocks, OnePassNeverLoops) {
  const InklingGeometry g = geometry(1, 4, 1, 3, 1);
  ForwardBlocks b;
  std::string error;
  ASSERT_TRUE(ForwardBlocks::plan(g, b, error)) << error;
  for (const ForwardStep& s : b.steps) {
    EXPECT_EQ(s.loop_flag, 0);
    EXPECT_NE(s.write_state, 4);
  }
  EXPECT_EQ(b.steps[3].read_state, 5);  // the first coda layer
}

TEST(Inkling2Blocks, RefusesOtherLayouts) {
  const std::string text = "the forward takes a prelude of one block, a loop of two blocks and a coda of one block";
  const InklingGeometry cases[] = {
      geometry(0, 4, 1, 3, 2),    // no block size
      geometry(2, 10, 4, 8, 2),   // two prelude blocks
      geometry(2, 6, 2, 4, 2),    // a loop of one block
      geometry(2, 10, 2, 8, 2),   // a loop of three blocks
      geometry(2, 10, 2, 6, 2),   // a coda of two blocks
      geometry(1, 3, 1, 3, 2),    // no coda
      geometry(1, 4, 1, 3, 0),    // no pass
  };
  for (const InklingGeometry& g : cases) {
    ForwardBlocks b;
    std::string error;
    EXPECT_FALSE(ForwardBlocks::plan(g, b, error));
    EXPECT_EQ(error, text);
  }
}

TEST(Inkling2Blocks, SegmentsOfASplit) {
  const InklingGeometry g = geometry(2, 8, 2, 6, 2);
  ForwardBlocks b;
  std::string error;
  ASSERT_TRUE(ForwardBlocks::plan(g, b, error)) << error;
  const std::vector<CardSegment> s = ForwardBlocks::segments(g, b, {0, 0, 0, 0, 1, 1, 1, 1});
  ASSERT_EQ(s.size(), 5u);
  struct Want {
    int card;
    uint64_t first, end;
    Bytes needs, changes;
  };
  const Want want[] = {
      {0, 0, 4, {}, {0, 0, 0, 0}},
      {1, 4, 6, {2, 0, 1}, {0, 0}},
      {0, 6, 8, {4}, {1, 0}},
      {1, 8, 12, {3}, {1, 0, 0, 0}},
      {0, 12, 12, {5, 7}, {}},
  };
  for (size_t i = 0; i < s.size(); ++i) {
    EXPECT_EQ(s[i].card, want[i].card) << i;
    EXPECT_EQ(s[i].first, want[i].first) << i;
    EXPECT_EQ(s[i].end, want[i].end) << i;
    EXPECT_EQ(s[i].needs, want[i].needs) << i;
    EXPECT_EQ(s[i].pass_changes, want[i].changes) << i;
    EXPECT_EQ(s[i].last, i == 4) << i;
  }
  EXPECT_EQ(ForwardBlocks::handoffs(g, 4), 4);

  // Every layer on the second card: it needs the embedded input; the output mix on the main
  // card, which still holds that input, takes the rest back.
  const std::vector<CardSegment> all = ForwardBlocks::segments(g, b, std::vector<int32_t>(8, 1));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].needs, (Bytes{0}));
  EXPECT_EQ(all[1].needs, (Bytes{1, 3, 5, 7}));
}

TEST(Inkling2Blocks, SplitsAtTheEndsStayOnOneCard) {
  const InklingGeometry g = geometry(2, 8, 2, 6, 2);
  EXPECT_EQ(ForwardBlocks::handoffs(g, 0), 0);
  EXPECT_EQ(ForwardBlocks::handoffs(g, 8), 0);
  EXPECT_EQ(ForwardBlocks::handoffs(g, 6), 2);  // only the coda on the second card
  EXPECT_EQ(ForwardBlocks::handoffs(geometry(2, 10, 4, 8, 2), 4), 0);  // no plan
  ForwardBlocks b;
  std::string error;
  ASSERT_TRUE(ForwardBlocks::plan(g, b, error));
  const std::vector<CardSegment> one = ForwardBlocks::segments(g, b, std::vector<int32_t>(8, 0));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one[0].needs.empty());
  EXPECT_TRUE(one[0].last);
  EXPECT_EQ(one[0].end, 12u);
}

}  // namespace
}  // namespace trevik::models::inkling2
