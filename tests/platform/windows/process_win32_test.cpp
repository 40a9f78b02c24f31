// Child processes on Windows: the job object that ends a child with its parent, exit codes
// through spawn_and_wait, pipes and PeekNamedPipe, and the small process services.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/file.h"
#include "platform/process.h"
#include "win_support.h"

namespace trevik::platform {
namespace {

using testing::helper_command;
using testing::run_helper;

// ---- helpers run in a child -------------------------------------------------------------

TEST(WindowsProcessHelper, DISABLED_Exit3) {
  std::fflush(stdout);
  std::_Exit(3);
}

TEST(WindowsProcessHelper, DISABLED_SpawnExit3) {
  spawn_and_wait(helper_command("WindowsProcessHelper.DISABLED_Exit3"));
  std::_Exit(90);  // spawn_and_wait returned
}

TEST(WindowsProcessHelper, DISABLED_Sleep) {
  ::Sleep(60000);
}

// Starts a grandchild, prints its id and waits to be ended.
TEST(WindowsProcessHelper, DISABLED_StartGrandchild) {
  const ProcessHandle grandchild = start_child(helper_command("WindowsProcessHelper.DISABLED_Sleep"));
  if (grandchild == kNoProcess) std::_Exit(91);
  BOOL in_job = FALSE;
  ::IsProcessInJob(reinterpret_cast<HANDLE>(grandchild), nullptr, &in_job);
  std::printf("grandchild %lu in-job %d\n", static_cast<unsigned long>(::GetProcessId(reinterpret_cast<HANDLE>(grandchild))),
              in_job ? 1 : 0);
  std::fflush(stdout);
  ::Sleep(60000);
}

// ---- the tests ------------------------------------------------------------------------------

TEST(WindowsProcess, AChildEndsWithItsParent) {
  testing::WinTempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string out_path = dir.file("out");
  const HANDLE out = testing::inheritable_file(out_path, GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  ChildStdio stdio;
  stdio.in = reinterpret_cast<NativeFileHandle>(::GetStdHandle(STD_INPUT_HANDLE));
  stdio.out = reinterpret_cast<NativeFileHandle>(out);
  stdio.err = reinterpret_cast<NativeFileHandle>(out);
  const ProcessHandle middle = start_child(helper_command("WindowsProcessHelper.DISABLED_StartGrandchild"), &stdio);
  ::CloseHandle(out);
  ASSERT_NE(middle, kNoProcess);
  unsigned long id = 0;
  int in_job = -1;
  for (int i = 0; i < 300 && id == 0; ++i) {
    const std::string text = testing::read_file_bytes(out_path);
    const size_t at = text.find("grandchild ");
    if (at == std::string::npos || std::sscanf(text.c_str() + at, "grandchild %lu in-job %d", &id, &in_job) != 2) {
      id = 0;
      ::Sleep(50);
    }
  }
  ASSERT_NE(id, 0u) << testing::read_file_bytes(out_path);
  EXPECT_EQ(in_job, 1);
  const HANDLE grandchild = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
  ASSERT_NE(grandchild, nullptr);
  EXPECT_EQ(::WaitForSingleObject(grandchild, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // The middle process's end closes its job handle, which ends the grandchild.
  ASSERT_TRUE(child_kill(middle));
  int code = 0;
  EXPECT_EQ(child_wait(middle, 20000, code), kChildEnded);
  EXPECT_EQ(::WaitForSingleObject(grandchild, 20000), static_cast<DWORD>(WAIT_OBJECT_0));
  ::CloseHandle(grandchild);
}

TEST(WindowsProcess, SpawnAndWaitEndsWithTheChildsCode) {
  const testing::WinChildRun run = run_helper("WindowsProcessHelper.DISABLED_SpawnExit3");
  ASSERT_TRUE(run.ended) << run.err;
  EXPECT_EQ(run.exit_code, 3) << run.out << run.err;
}

TEST(WindowsProcess, MissingProgramsAndEmptyListsAreRefused) {
  errno = 0;
  EXPECT_EQ(start_child({"C:\\no\\such\\program.exe"}), kNoProcess);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(spawn_and_wait({}), -1);
  EXPECT_EQ(errno, EINVAL);
  std::string found;
  EXPECT_FALSE(find_program("trevik-no-such-program", found));
  EXPECT_TRUE(find_program("C:\\x\\y.exe", found));
  EXPECT_EQ(found, "C:\\x\\y.exe");
}

TEST(WindowsProcess, PipesAreReadableOnceDataWaitsOrTheWriterLeaves) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(read_end), _O_RDONLY | _O_BINARY);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(wait_readable(fd, 20));  // an open, empty pipe
  DWORD put = 0;
  ASSERT_TRUE(::WriteFile(write_end, "abc", 3, &put, nullptr));
  EXPECT_TRUE(wait_readable(fd, -1));
  char got[8] = {};
  EXPECT_EQ(fd_read(fd, got, 8), 3);
  EXPECT_STREQ(got, "abc");
  ::CloseHandle(write_end);
  EXPECT_TRUE(wait_readable(fd, -1));  // the writer left: the next read ends the input
  EXPECT_EQ(fd_read(fd, got, 8), 0);
  ::_close(fd);
  EXPECT_EQ(fd_read(-1, got, 1), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(wait_readable(-1, 0));
}

TEST(WindowsProcess, ServicesOfTheProcess) {
  EXPECT_STREQ(os_name(), "Windows");
  EXPECT_EQ(process_id(), ::GetCurrentProcessId());
  set_env("TREVIK_PLATFORM_TEST_VAR", "x=1");
  wchar_t value[16] = {};
  EXPECT_EQ(::GetEnvironmentVariableW(L"TREVIK_PLATFORM_TEST_VAR", value, 16), 3u);
  EXPECT_STREQ(value, L"x=1");
  const ProcessMemory m = process_memory();
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  ASSERT_TRUE(::GlobalMemoryStatusEx(&status));
  EXPECT_GT(m.resident_mib + m.page_faults, 0u);
  EXPECT_GT(m.available_mib, 0u);
  EXPECT_LE(m.available_mib, (status.ullTotalPhys >> 20));
  const DiskWaitThreads none = disk_wait_threads();
  EXPECT_EQ(none.threads, 0);
  EXPECT_TRUE(none.by_name.empty());
  EXPECT_EQ(venv_python("C:\\trevik-no-such-root"), "python");
}

}  // namespace
}  // namespace trevik::platform
