/*
 * Feeds read_memory_stall small pressure files from a temporary tree, then the host's own file,
 * and checks that a result carries both figures or is marked invalid with both at 0.
 */
#include "platform/memory_pressure.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "../support/temp_tree.h"

namespace trevik::platform {
namespace {

TEST(MemoryStall, ReadsBothAvg10Figures) {
  test::TempTree tree;
  tree.write("memory",
             "some avg10=12.50 avg60=3.00 avg300=1.00 total=123\n"
             "full avg10=4.25 avg60=1.00 avg300=0.50 total=45\n");
  const MemoryStall s = read_memory_stall(tree.path("memory"));
  EXPECT_TRUE(s.valid);
  EXPECT_DOUBLE_EQ(s.some, 12.5);
  EXPECT_DOUBLE_EQ(s.full, 4.25);
}

TEST(MemoryStall, AMissingOrDamagedFileGivesNone) {
  test::TempTree tree;
  tree.write("some-only", "some avg10=1.00 avg60=0.00 avg300=0.00 total=1\n");
  tree.write("garbage", "some avg10=x\nfull avg10=\n");
  tree.write("out-of-range", "some avg10=250.00\nfull avg10=1.00\n");
  // One bad line voids the whole result: "some-only" has a good first line and "out-of-range" a
  // good second one, yet both figures must read 0. The averages are percentages, so 250 cannot be
  // a real one.
  for (const char* name : {"missing", "some-only", "garbage", "out-of-range"}) {
    const MemoryStall s = read_memory_stall(tree.path(name));
    EXPECT_FALSE(s.valid) << name;
    EXPECT_EQ(s.some, 0) << name;
    EXPECT_EQ(s.full, 0) << name;
  }
}

TEST(MemoryStall, TheHostFileWhereTheKernelHasIt) {
  const MemoryStall s = read_memory_stall();
  EXPECT_EQ(s.valid, std::filesystem::exists("/proc/pressure/memory"));
}

}  // namespace
}  // namespace trevik::platform
