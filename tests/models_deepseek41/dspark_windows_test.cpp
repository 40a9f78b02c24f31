/*
 * Checks the drafter's host-side bookkeeping on plain values, with no card or model behind it. One
 * group of tests follows which positions a window's ring still holds and how far back a block's
 * context may reach. Another follows a staging from stage to take, then the handing out of
 * windows. The last fixes the word layout of a block's description.
 */
#include "models/deepseek41/dspark_windows.h"

#include <gtest/gtest.h>

#include <vector>

namespace trevik::models::deepseek41 {
namespace {

// The context of a block is the cached run right below its anchor, at most 128 positions.
TEST(Ds41DsparkWindows, TheContextIsTheCachedRunBelowTheAnchor) {
  DsparkWindow w;
  EXPECT_EQ(w.context_start(200), 200) << "nothing cached";
  w.cache(0, 200);  // in order up to 199: the ring keeps 64..199
  // The 128-position limit decides here: 200 - 128 = 72, although 64..71 are still cached.
  EXPECT_EQ(w.context_start(200), 72);
  // Positions 136 apart share a ring slot, so 199 took the place of 63.
  EXPECT_FALSE(w.cached(63)) << "overwritten by 199";
  EXPECT_TRUE(w.cached(64));
  EXPECT_EQ(w.context_start(130), 64) << "the run stops where the ring was overwritten";
  DsparkWindow hole = w;
  hole.truncate(150);
  hole.cache(151, 49);  // 150 is not cached
  EXPECT_EQ(hole.context_start(200), 151);
  DsparkWindow start;
  start.cache(0, 10);
  EXPECT_EQ(start.context_start(10), 0) << "a run from position 0";
  // The run must reach the position right below the anchor; otherwise the context is empty and the
  // start equals the anchor.
  EXPECT_EQ(start.context_start(12), 12) << "11 not cached";
}

TEST(Ds41DsparkWindows, TruncateAndClearUncachePositions) {
  DsparkWindow w;
  w.cache(100, 20);
  w.truncate(110);
  EXPECT_TRUE(w.cached(109));
  EXPECT_FALSE(w.cached(110));
  EXPECT_FALSE(w.cached(119));
  EXPECT_EQ(w.context_start(110), 100);
  w.clear();
  EXPECT_FALSE(w.cached(100));
  // A negative position must read as uncached even when the window holds nothing.
  EXPECT_FALSE(w.cached(-1));
}

// A commit takes a staging only for its window and first position and at most its rows; 0 rows
// clear it; a mismatch keeps it pending.
TEST(Ds41DsparkWindows, ACommitTakesOnlyItsOwnStaging) {
  struct Case {
    const char* what;
    int32_t window;
    int64_t position;
    int32_t accepted;
    bool taken;
  };
  const Case cases[] = {
      {"all rows", 1, 40, 4, true},        {"some rows", 1, 40, 2, true},
      {"no row", 1, 40, 0, true},          {"more than staged", 1, 40, 5, false},
      {"another window", 0, 40, 2, false}, {"another position", 1, 41, 2, false},
  };
  for (const Case& c : cases) {
    DsparkStaging s;
    EXPECT_FALSE(s.take(1, 40, 0)) << "nothing pending";
    s.stage(1, 40, 4);
    EXPECT_EQ(s.take(c.window, c.position, c.accepted), c.taken) << c.what;
    // A taken staging resets its window to -1, while a refused one keeps window 1 and can still be
    // taken.
    EXPECT_EQ(s.window, c.taken ? -1 : 1) << c.what;
    EXPECT_TRUE(s.staged_once) << c.what;
  }
  DsparkStaging s;
  s.stage(0, 10, 3);
  s.stage(0, 13, 2);  // replaces the first
  EXPECT_FALSE(s.take(0, 10, 1));
  EXPECT_TRUE(s.take(0, 13, 2));
}

TEST(Ds41DsparkWindows, WindowsAreClaimedOnceEach) {
  DsparkWindows two(2);
  EXPECT_EQ(two.claim(), 0);
  EXPECT_EQ(two.claim(), 1);
  EXPECT_EQ(two.claim(), -1);
  DsparkWindows none(0);
  // A count of 0 is raised to 1, so one claim still succeeds.
  EXPECT_EQ(none.count(), 1);
  EXPECT_EQ(none.claim(), 0);
  EXPECT_EQ(none.claim(), -1);
}

TEST(Ds41DsparkWindows, TheBlockDescription) {
  EXPECT_EQ(dspark_block_drafts(0), 1);
  EXPECT_EQ(dspark_block_drafts(9), 5);
  EXPECT_EQ(dspark_block_drafts(3), 3);
  // The -7 fill shows which words the call leaves unwritten.
  std::vector<int32_t> meta(kDsparkMetaWords, -7);
  dspark_block_description(200, 72, 9, 33, meta.data());
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(meta[k], 200 + k);
    EXPECT_EQ(meta[5 + k], 72);
    // The context length is the anchor minus the start: 200 - 72 = 128.
    EXPECT_EQ(meta[10 + k], 128);
    EXPECT_EQ(meta[15 + k], 5);
    for (int j = 0; j < 5; ++j) EXPECT_EQ(meta[20 + 5 * k + j], j);
  }
  EXPECT_EQ(meta[45], 5);
  EXPECT_EQ(meta[46], 33);
  for (int i = 47; i < kDsparkMetaWords; ++i) EXPECT_EQ(meta[i], -7) << "the head's words are the device's";
}

}  // namespace
}  // namespace trevik::models::deepseek41
