// The draft-log reader, window statistics and matching blocks to requests.
#include "tools/bench/draft_log.h"

#include <gtest/gtest.h>

#include "../support/temp_tree.h"

namespace trevik::tools::bench {
namespace {

TEST(DraftLog, ReadsBlocksAndDropsMalformedLines) {
  test::TempTree tree;
  // Each R line opens a block and W lines join the latest one. A window needs at least six
  // numbers; the first has eight and the rest are ignored. Lines with another letter are skipped.
  tree.write("draft.log",
             "W 2 1 0 1 2 3\n"  // before any request: dropped
             "R temp=0.6 S=3\n"
             "W 3 2 0 0.100 4.500 0.200 0.9000 0.8000\n"
             "W 3 2 0 1 2\n"  // five numbers: dropped
             "X 1 1 1 1 1 1\n"
             "W\n"
             "R temp=0 S=1\n"
             "R temp=0 S=1\n"
             "W 1 0 1 0.5 0.25 0.125\n");
  const auto blocks = read_draft_log(tree.path("draft.log"));
  ASSERT_EQ(blocks.size(), 3u);
  ASSERT_EQ(blocks[0].size(), 1u);
  EXPECT_EQ(blocks[0][0].t, 3);
  EXPECT_EQ(blocks[0][0].a, 2);
  EXPECT_EQ(blocks[0][0].d2, 4.5);
  // Two R lines in a row leave an empty block. It is kept, since blocks are matched to requests by
  // position.
  EXPECT_TRUE(blocks[1].empty());
  ASSERT_EQ(blocks[2].size(), 1u);
  EXPECT_EQ(blocks[2][0].f, 1);
  EXPECT_EQ(blocks[2][0].d3, 0.125);
  // A missing file gives no blocks rather than an error.
  EXPECT_TRUE(read_draft_log(tree.path("absent")).empty());
}

// The verify time goes into the fifth field, d2; the other two times stay 0.
DraftWindow window(double t, double a, double f, double verify) {
  return {t, a, f, 0, verify, 0};
}

TEST(DraftLog, WindowStats) {
  const WindowStats s =
      window_stats({window(1, 0, 0, 2), window(3, 1, 0, 6), window(3, 2, 0, 4), window(5, 4, 0, 8)});
  EXPECT_TRUE(s.has_windows);
  EXPECT_EQ(s.windows, 4);
  EXPECT_DOUBLE_EQ(s.mean_t, 3.0);
  // Accepted tokens are 0 + 1 + 2 + 4 = 7, and each of the 4 windows adds one token: 11 over 4.
  EXPECT_DOUBLE_EQ(s.tokens_per_window, 11.0 / 4);
  EXPECT_EQ(s.median_verify_ms[1], 2);
  EXPECT_EQ(s.median_verify_ms[3], 6);  // the upper middle of [4, 6]
  EXPECT_EQ(s.median_verify_ms[5], 8);
  EXPECT_EQ(s.share[1], 0.25);
  EXPECT_EQ(s.share[3], 0.5);
  EXPECT_EQ(s.share[5], 0.25);
  // Each bucket's median weighted by its share: 0.25 × 2 + 0.5 × 6 + 0.25 × 8 = 5.5.
  EXPECT_DOUBLE_EQ(s.mix_verify_ms, 5.5);

  // A marked window still counts in the number of windows and in the mean, (2 + 20) / 2 = 11. The
  // length 20 falls into bucket 16.
  const WindowStats marked = window_stats({window(2, 1, 1, 9), window(20, 0, 0, 3)});
  EXPECT_EQ(marked.windows, 2);
  EXPECT_DOUBLE_EQ(marked.mean_t, 11);
  EXPECT_EQ(marked.median_verify_ms[2], 0);  // the marked window counts for no bucket
  EXPECT_EQ(marked.median_verify_ms[16], 3);
  EXPECT_EQ(marked.share[16], 1);
  EXPECT_EQ(marked.mix_verify_ms, 3);

  // With only marked windows there is something to count but no bucket to fill, so shares and mix
  // stay 0 instead of dividing by zero.
  const WindowStats all_marked = window_stats({window(2, 1, 1, 9)});
  EXPECT_TRUE(all_marked.has_windows);
  EXPECT_EQ(all_marked.mix_verify_ms, 0);
  for (double v : all_marked.share) EXPECT_EQ(v, 0);
  EXPECT_FALSE(window_stats({}).has_windows);
}

TEST(DraftLog, MatchesBlocksToRequests) {
  // Three decode requests, then two prefill requests.
  const std::vector<bool> prefill{false, false, false, true, true};
  std::vector<DraftBlock> blocks;
  for (int i = 0; i < 5; ++i) blocks.push_back({window(1 + i, 0, 0, 1)});
  std::vector<WindowStats> stats;
  // Five blocks for five requests are paired one to one, prefill included.
  ASSERT_TRUE(match_draft_blocks(blocks, prefill, stats));
  ASSERT_EQ(stats.size(), 5u);
  EXPECT_EQ(stats[4].mean_t, 5);

  blocks.resize(3);
  // Three blocks equal the number of decode requests, so they are dealt to those in order. Prefill
  // requests get an entry without windows, which keeps the positions aligned.
  ASSERT_TRUE(match_draft_blocks(blocks, {false, true, false, true, false}, stats));
  ASSERT_EQ(stats.size(), 5u);
  EXPECT_EQ(stats[0].mean_t, 1);
  EXPECT_FALSE(stats[1].has_windows);
  EXPECT_EQ(stats[2].mean_t, 2);
  EXPECT_EQ(stats[4].mean_t, 3);

  blocks.resize(2);
  // Two blocks fit neither all five requests nor the three decode ones. The match fails and the
  // earlier results are cleared.
  EXPECT_FALSE(match_draft_blocks(blocks, prefill, stats));
  EXPECT_TRUE(stats.empty());
}

}  // namespace
}  // namespace trevik::tools::bench
