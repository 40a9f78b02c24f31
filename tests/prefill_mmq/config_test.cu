// The tile table, shared-memory sizes, width choice, grid rule and fast division.
#include <gtest/gtest.h>

#include <cstdint>

#include "prefill/mmq/mmq.h"

namespace {

using namespace trevik::prefill::mmq;

TEST(MmqConfig, TableEntriesAndSharedBytes) {
  const int offered[] = {8, 16, 24, 32, 40, 48, 64, 80, 96, 112, 128};
  const uint32_t w76[] = {40992, 42048, 43104, 44160, 45216, 46272, 48384, 51520, 53632, 55744, 57856};
  const uint32_t w84[] = {45088, 46144, 47200, 48256, 49312, 50368, 52480, 55616, 57728, 59840, 61952};
  const uint32_t w100[] = {53280, 54336, 55392, 56448, 57504, 58560, 60672, 63808, 65920, 68032, 70144};
  for (int n = 0; n < 11; ++n) {
    EXPECT_EQ(w76[n], nbytes_shared(tile_config(8, offered[n], false)));
    EXPECT_EQ(w84[n], nbytes_shared(tile_config(14, offered[n], false)));
    EXPECT_EQ(w100[n], nbytes_shared(tile_config(10, offered[n], false)));
  }
  for (int J : {56, 72, 88, 104, 120, 0, 136, 12})
    EXPECT_EQ(kNoEntryType, tile_config(8, J, false).type) << J;
  for (int J : {24, 40, 48, 80, 96, 112}) EXPECT_EQ(kNoEntryType, tile_config(42, J, true).type) << J;
  for (int t : {2, 3, 9, 15, 24, 30, 41, 43, -1})
    EXPECT_EQ(kNoEntryType, tile_config(t, 64, false).type) << t;
  const MmqTileConfig c = tile_config(42, 64, true);
  EXPECT_EQ(42, c.type);
  EXPECT_EQ(256, c.nthreads);
  EXPECT_EQ(128, c.tile_rows);
  EXPECT_EQ(64, c.J);
  EXPECT_TRUE(c.stream_k);
  int covered = 0;
  for (int t = -2; t < 60; ++t) covered += covers(t);
  EXPECT_EQ(20, covered);
}

TEST(MmqConfig, WidthChoice) {
  struct Case {
    int64_t columns;
    int plain, fallback;
  };
  const uint64_t roomy = 101376;
  for (const Case& c : {Case{1, 8, 8}, Case{9, 16, 16}, Case{17, 24, 32}, Case{41, 48, 64},
                        Case{100, 112, 128}, Case{129, 80, 128}, Case{1000, 128, 128}}) {
    EXPECT_EQ(c.plain, j_best(8, false, c.columns, roomy)) << c.columns;
    EXPECT_EQ(c.fallback, j_best(8, true, c.columns, roomy)) << c.columns;
  }
  // A 48 KiB card: row width 76 stops at 64; Q2_K (row width 100) has no width at all.
  EXPECT_EQ(64, j_best(8, false, 1000, 49152));
  EXPECT_EQ(64, j_best(42, true, 1000, 49152));
  EXPECT_EQ(0, j_best(10, false, 1, 49152));
  EXPECT_EQ(128, j_best(10, false, 1000, 70144));
}

TEST(MmqConfig, GridRule) {
  struct Case {
    int64_t tiles;
    int blocks;
    bool fixup;
  };
  for (const Case& c :
       {Case{153, 153, false}, Case{152, 170, true}, Case{171, 170, true}, Case{300, 170, true},
        Case{306, 306, false}, Case{340, 340, false}, Case{10, 170, true}}) {
    const GridChoice g = grid_rule(c.tiles, 170);
    EXPECT_EQ(c.blocks, g.blocks) << c.tiles;
    EXPECT_EQ(c.fixup, g.fixup) << c.tiles;
  }
  // A 2-SM card: three tiles fill 75% of two waves, so stream-k with a fix-up.
  EXPECT_EQ(2, grid_rule(3, 2).blocks);
  EXPECT_TRUE(grid_rule(3, 2).fixup);
  EXPECT_FALSE(grid_rule(4, 2).fixup);
}

TEST(MmqConfig, FastDivision) {
  struct Case {
    uint64_t d;
    uint32_t mp, L;
  };
  for (const Case& c : {Case{1, 1, 0}, Case{7, 613566757u, 3}, Case{128, 1, 7}}) {
    const FastDiv f = make_fastdiv(c.d);
    EXPECT_EQ(c.mp, f.mp);
    EXPECT_EQ(c.L, f.L);
    EXPECT_EQ(c.d, f.d);
  }
  for (uint64_t d : {3ull, 5ull, 100ull, 1000003ull, 4294967295ull}) {
    const FastDiv f = make_fastdiv(d);
    for (uint32_t n : {0u, 1u, 2u, 99u, 12345u, 1000002u, (1u << 30) - 1}) {
      const uint32_t hi = static_cast<uint32_t>((static_cast<uint64_t>(n) * f.mp) >> 32);
      EXPECT_EQ(n / d, (static_cast<uint64_t>(hi) + n) >> f.L) << d << " " << n;
    }
  }
  EXPECT_DEATH(make_fastdiv(0), "GGML_ASSERT\\(d_64 != 0\\) failed");
  EXPECT_DEATH(make_fastdiv(4294967296ull),
               "GGML_ASSERT\\(d_64 <= std::numeric_limits<uint32_t>::max\\(\\)\\) failed");
}

TEST(MmqConfig, BufferSizes) {
  EXPECT_EQ(23040u, q8_1_bytes(1, 4096));
  EXPECT_EQ(18432u, q8_1_bytes(0, 4096));
  EXPECT_EQ(4, q8_1_blocks(1));
  EXPECT_EQ(8, q8_1_blocks(513));
  EXPECT_EQ(36, row_pad_bytes(42, 640));
  EXPECT_EQ(0, row_pad_bytes(42, 512));
  EXPECT_EQ(0, row_pad_bytes(12, 640));
  EXPECT_EQ(34 * 2, row_pad_bytes(8, 32 * 6));
  EXPECT_EQ(2992, gate_up_bytes(8, 6, 1, 64));
  EXPECT_EQ(136, gate_up_bytes(8, 8, 1, 64));
  EXPECT_EQ(18 * 10 * 7, matrix_bytes(42, 7, 640));
}

}  // namespace
