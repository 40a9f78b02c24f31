// Free and total RAM on Windows come from the system's memory status (no meminfo file, no
// control groups); a meminfo file named by a caller is still read.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/memory_figures.h"
#include "platform/text.h"
#include "win_support.h"

namespace trevik::platform {
namespace {

TEST(WindowsMemoryFigures, TheSystemStatusGivesTotalAndFreeRam) {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  ASSERT_TRUE(::GlobalMemoryStatusEx(&status));
  EXPECT_EQ(ram_total(), status.ullTotalPhys);
  const uint64_t available = system_ram_available();
  EXPECT_GT(available, 0u);
  EXPECT_LE(available, status.ullTotalPhys);
  bool known = false;
  const uint64_t reserve = ram_guard_bytes();
  const uint64_t free_for = ram_free_for(&known, false);
  EXPECT_TRUE(known);
  EXPECT_LE(free_for, status.ullTotalPhys > reserve ? status.ullTotalPhys - reserve : 0);
  EXPECT_GT(ram_free(), 0u);
}

TEST(WindowsMemoryFigures, ANamedMeminfoFileIsStillRead) {
  testing::WinTempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("meminfo");
  std::FILE* f = file_fopen(path, "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("MemTotal:       1024 kB\nMemAvailable:    512 kB\n", f);
  std::fclose(f);
  EXPECT_EQ(meminfo_total(path), 1024u << 10);
  EXPECT_EQ(meminfo_available(path), 512u << 10);
  EXPECT_EQ(meminfo_available(dir.file("none")), 0u);
}

}  // namespace
}  // namespace trevik::platform
