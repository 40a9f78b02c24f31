// The conversation store's folder lock and folder flush on Windows.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/file_lock.h"
#include "win_support.h"

namespace trevik::platform {
namespace {

TEST(WindowsFolderLock, OneHolderAtATime) {
  testing::WinTempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string lock = dir.file("lock");
  const int first = lock_folder(lock);
  ASSERT_GE(first, 0);
  EXPECT_EQ(lock_folder(lock), -1);  // held
  unlock_folder(first);
  const int again = lock_folder(lock);
  EXPECT_GE(again, 0);
  unlock_folder(again);
  EXPECT_EQ(lock_folder(dir.file("no-folder\\lock")), -1);
}

TEST(WindowsFolderLock, FlushNeedsAFolder) {
  testing::WinTempDir dir;
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(flush_folder(dir.path()));
  EXPECT_FALSE(flush_folder(dir.file("missing")));
}

}  // namespace
}  // namespace trevik::platform
