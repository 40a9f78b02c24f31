// A slot's picture spans: the image position block they give (a grid picture's patch rows and
// columns, the text after it moved on by the grid's larger side) and the spans a block refuses.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "models/qwen4exp/serve/image_positions.h"

namespace trevik::test {
namespace {

namespace qs = models::qwen4exp::serve;
using Entry = std::array<int32_t, 3>;

// A grid of 4 columns x 2 rows at position 10: entries 10..17 are (10, 10, 10) .. (10, 10, 13),
// (10, 11, 10) .. (10, 11, 13); the text token after it is at (14, 14, 14).
TEST(ImagePositions, AGridPicture) {
  const std::vector<qs::ImageSpan> spans = {{10, 8, 4, 2}};
  ASSERT_EQ(qs::image_spans_error(spans, 32), "");
  const std::vector<Entry> block = qs::image_block(spans, 32);
  ASSERT_EQ(block.size(), 32u);
  for (int32_t i = 0; i < 10; ++i) EXPECT_EQ(block[static_cast<size_t>(i)], (Entry{i, i, i})) << i;
  for (int32_t j = 0; j < 8; ++j) EXPECT_EQ(block[static_cast<size_t>(10 + j)], (Entry{10, 10 + j / 4, 10 + j % 4})) << j;
  EXPECT_EQ(block[18], (Entry{14, 14, 14}));
  EXPECT_EQ(block[31], (Entry{27, 27, 27}));
  EXPECT_EQ(qs::image_position_shift(spans), -4);
}

// A span that is no grid (its columns x rows is not its tokens) counts on one position a token
// and shifts nothing; two grids add their shifts.
TEST(ImagePositions, PlainSpansAndTwoGrids) {
  const std::vector<qs::ImageSpan> spans = {{2, 3, 2, 2}, {6, 4, 2, 2}, {12, 6, 3, 2}};
  ASSERT_EQ(qs::image_spans_error(spans, 24), "");
  const std::vector<Entry> block = qs::image_block(spans, 24);
  EXPECT_EQ(block[2], (Entry{2, 2, 2}));
  EXPECT_EQ(block[4], (Entry{4, 4, 4}));
  EXPECT_EQ(block[5], (Entry{5, 5, 5}));
  // The 2 x 2 grid at 6: shift 2 - 4 = -2 after it.
  EXPECT_EQ(block[6], (Entry{6, 6, 6}));
  EXPECT_EQ(block[9], (Entry{6, 7, 7}));
  EXPECT_EQ(block[10], (Entry{8, 8, 8}));
  // The 3 x 2 grid at 12 starts from 10 (the shift so far) and shifts 3 - 6 more.
  EXPECT_EQ(block[12], (Entry{10, 10, 10}));
  EXPECT_EQ(block[17], (Entry{10, 11, 12}));
  EXPECT_EQ(block[18], (Entry{13, 13, 13}));
  EXPECT_EQ(qs::image_position_shift(spans), -5);
}

// Spans a checkpoint header may carry: each one outside the block, overlapping or out of order
// is refused before any entry is written.
TEST(ImagePositions, SpansOutsideTheTable) {
  const char* refusal = "image positions: a span outside the table";
  struct Case {
    const char* what;
    std::vector<qs::ImageSpan> spans;
    bool ok;
  };
  const Case cases[] = {
      {"ends at the block's end", {{24, 8, 4, 2}}, true},
      {"one past the end", {{25, 8, 4, 2}}, false},
      {"a negative first position", {{-1, 4, 2, 2}}, false},
      {"no tokens", {{3, 0, 0, 0}}, false},
      {"overlapping", {{2, 4, 2, 2}, {5, 4, 2, 2}}, false},
      {"out of order", {{10, 4, 2, 2}, {2, 4, 2, 2}}, false},
      {"touching spans", {{2, 4, 2, 2}, {6, 4, 2, 2}}, true},
      {"first + tokens past 32 bits", {{2147483000, 2147483000, 1, 1}}, false},
      {"none", {}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(qs::image_spans_error(c.spans, 32), c.ok ? "" : refusal) << c.what;
}

}  // namespace
}  // namespace trevik::test
