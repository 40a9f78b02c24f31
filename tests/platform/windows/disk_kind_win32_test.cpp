// Whether a file's volume spins, on Windows: the seek-penalty query of the volume's device.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/disk_kind.h"
#include "platform/file.h"
#include "win_support.h"

namespace trevik::platform {
namespace {

TEST(WindowsDiskKind, AMissingPathCannotBeTold) {
  testing::WinTempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string description = "left over";
  EXPECT_EQ(rotational_disk(dir.file("missing"), description), -1);
  EXPECT_EQ(description, "");
}

TEST(WindowsDiskKind, AnAnswerNamesItsDrive) {
  testing::WinTempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string description;
  const int kind = rotational_disk(dir.path(), description);
  ASSERT_GE(kind, -1);
  ASSERT_LE(kind, 1);
  // Told or not, the description is the drive the folder lies on, or nothing.
  if (kind >= 0) {
    EXPECT_EQ(description, dir.path().substr(0, 2));
  } else {
    EXPECT_EQ(description, "");
  }
}

}  // namespace
}  // namespace trevik::platform
