#include "platform/disk_kind.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>

#include "test_support.h"

namespace trevik::platform {
namespace {

namespace fs = std::filesystem;

// A stand-in attribute tree: dev/block/MAJ:MIN links to the partition's folder under a disk whose
// queue says whether it spins.
TEST(RotationalDisk, ReadsTheDiskAboveAPartitionAndKnowsWhenItCannotTell) {
  testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const fs::path root = dir.path();
  const fs::path file = root / "model.bin";
  std::ofstream(file) << "x";
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  const std::string id = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  const fs::path disk = root / "sys" / "devices" / "sdz";
  fs::create_directories(disk / "sdz1");
  fs::create_directories(disk / "queue");
  fs::create_directories(root / "sys" / "dev" / "block");
  fs::create_symlink(disk / "sdz1", root / "sys" / "dev" / "block" / id);
  const std::string sys = (root / "sys").string();
  std::string what;
  struct Case {
    const char* flag;
    int want;
  };
  for (const Case k : {Case{"1\n", 1}, Case{"0\n", 0}, Case{"", -1}}) {
    std::ofstream(disk / "queue" / "rotational") << k.flag;
    EXPECT_EQ(rotational_disk(file.string(), what, sys), k.want) << k.flag;
    EXPECT_EQ(what, k.want >= 0 ? "sdz" : "") << k.flag;
  }
  // The partition's own queue answers first.
  fs::create_directories(disk / "sdz1" / "queue");
  std::ofstream(disk / "sdz1" / "queue" / "rotational") << "0\n";
  std::ofstream(disk / "queue" / "rotational") << "1\n";
  EXPECT_EQ(rotational_disk(file.string(), what, sys), 0);
  EXPECT_EQ(what, "sdz1");
  // No file, or no device entry in the tree.
  EXPECT_EQ(rotational_disk((root / "absent").string(), what, sys), -1);
  EXPECT_EQ(what, "");
  EXPECT_EQ(rotational_disk(file.string(), what, (root / "empty").string()), -1);
}

}  // namespace
}  // namespace trevik::platform
