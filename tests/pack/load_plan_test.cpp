/*
 * Checks how a load plan takes in copy pieces: pieces for host memory that touch in both the file
 * and the destination grow into one, output sizes are derived from the conversion where asked, and
 * files get numbers on first use.
 */
#include <gtest/gtest.h>

#include "pack/load_plan.h"

namespace trevik::core {
namespace {

CopyItem host_item(uint64_t offset, uint64_t length, uint8_t* dst, uint8_t conversion = 0) {
  CopyItem i;
  i.file = 0;
  i.source_offset = offset;
  i.length = length;
  i.host_destination = dst;
  i.conversion = conversion;
  i.output_bytes = kDeriveOutputBytes;
  return i;
}

TEST(LoadPlan, ContiguousHostPiecesMerge) {
  static uint8_t h[1 << 16];
  LoadPlan plan;
  plan.add_item(host_item(0, 4096, h));
  plan.add_item(host_item(4096, 8192, h + 4096));
  ASSERT_EQ(plan.items().size(), 1u);
  EXPECT_EQ(plan.items()[0].length, 12288u);
  EXPECT_EQ(plan.items()[0].output_bytes, 12288u);

  // Conversion 1 halves the bytes, so 4096 read fill 2048. A follower must start where the output
  // ends; the third piece does, at 4096 + 2048, and joins the second.
  LoadPlan converted;
  converted.add_item(host_item(0, 4096, h, 1));
  converted.add_item(host_item(4096, 4096, h + 4096, 1));  // not behind the 2048 converted bytes
  converted.add_item(host_item(8192, 4096, h + 4096 + 2048, 1));
  ASSERT_EQ(converted.items().size(), 2u);
  EXPECT_EQ(converted.items()[1].output_bytes, 4096u);
}

// The two card pieces touch in file and destination and still stay apart. An empty piece is
// dropped, and an explicit output size of 0 is kept, not derived.
TEST(LoadPlan, CardItemsAndEmptyItems) {
  LoadPlan plan;
  CopyItem a;
  a.file = 0;
  a.length = 4096;
  a.device_destination = 0x1000;
  a.output_bytes = kDeriveOutputBytes;
  CopyItem b = a;
  b.source_offset = 4096;
  b.device_destination = 0x2000;
  plan.add_item(a);
  plan.add_item(b);
  EXPECT_EQ(plan.items().size(), 2u);
  CopyItem none = a;
  none.length = 0;
  plan.add_item(none);
  EXPECT_EQ(plan.items().size(), 2u);
  CopyItem zero = a;
  zero.output_bytes = 0;
  plan.add_item(zero);
  EXPECT_EQ(plan.items().back().output_bytes, 0u);
}

// Paths and descriptors draw from one numbering, so b gets 2 after descriptor 7 took 1.
TEST(LoadPlan, FilesAndOutputRule) {
  LoadPlan plan;
  EXPECT_EQ(plan.file_index("a"), 0);
  EXPECT_EQ(plan.file_index("a"), 0);
  EXPECT_EQ(plan.fd_index(7), 1);
  EXPECT_EQ(plan.fd_index(7), 1);
  EXPECT_EQ(plan.file_index("b"), 2);
  struct Case {
    uint8_t conversion;
    uint64_t n, out;
  };
  for (Case c : {Case{0, 100, 100}, Case{1, 100, 50}, Case{2, 100, 50}, Case{3, 100, 200}, Case{4, 100, 200},
                 Case{5, 128, 68}, Case{6, 130, 36}, Case{9, 100, 100}})
    EXPECT_EQ(LoadPlan::output_bytes(c.conversion, c.n), c.out) << int{c.conversion};
}

}  // namespace
}  // namespace trevik::core
