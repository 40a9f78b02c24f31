// The tools' pipes and files on Windows: pipe ends that reach only the child they are handed
// to, writes to a pipe whose reader left, and the owner-only temporaries and logs.
#include <windows.h>

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/file.h"
#include "platform/process.h"
#include "win_support.h"

namespace trevik::platform {
namespace {

using testing::helper_command;

// Copies standard input to standard output until the input ends.
TEST(WindowsPipesHelper, DISABLED_Echo) {
  char buffer[256];
  int64_t n;
  while ((n = fd_read(0, buffer, sizeof buffer)) > 0) {
    if (fd_write(1, buffer, static_cast<uint64_t>(n)) != n) std::_Exit(92);
  }
  std::_Exit(0);
}

TEST(WindowsPipesHelper, DISABLED_Sleep) {
  ::Sleep(60000);
}

// Everything that waits in `fd` up to the end of its input; false when the input has not
// ended within about five seconds (some process still holds the write end).
bool read_to_end(int fd, std::string& out) {
  char buffer[256];
  for (;;) {
    if (!wait_readable(fd, 5000)) return false;
    const int64_t n = fd_read(fd, buffer, sizeof buffer);
    if (n <= 0) return n == 0;
    out.append(buffer, static_cast<size_t>(n));
  }
}

TEST(WindowsPipes, AChildGetsOnlyThePipeEndsHandedToIt) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  ASSERT_TRUE(make_pipe(in));
  ASSERT_TRUE(make_pipe(out));
  // A child started with no handles of its own inherits whatever this process lets children
  // inherit: were the pipe ends among them, it would keep the echo's output from ending.
  const int null_fd = open_null_device();
  ASSERT_GE(null_fd, 0);
  const ChildStdio quiet{child_stdio_handle(null_fd), child_stdio_handle(null_fd), child_stdio_handle(null_fd)};
  const ProcessHandle bystander = start_child(helper_command("WindowsPipesHelper.DISABLED_Sleep"), &quiet);
  ASSERT_NE(bystander, kNoProcess);
  ChildStdio stdio;
  stdio.in = child_stdio_handle(in[0]);
  stdio.out = child_stdio_handle(out[1]);
  stdio.err = child_stdio_handle(null_fd);
  const ProcessHandle echo = start_child(helper_command("WindowsPipesHelper.DISABLED_Echo"), &stdio);
  file_close(in[0]);
  file_close(out[1]);
  file_close(null_fd);
  ASSERT_NE(echo, kNoProcess);
  ASSERT_EQ(fd_write(in[1], "one two", 7), 7);
  file_close(in[1]);
  std::string echoed;
  EXPECT_TRUE(read_to_end(out[0], echoed)) << echoed;
  // The helper's own test framework writes its heading first.
  EXPECT_TRUE(echoed.size() >= 7 && echoed.compare(echoed.size() - 7, 7, "one two") == 0) << echoed;
  int code = -1;
  EXPECT_EQ(child_wait(echo, 20000, code), kChildEnded);
  EXPECT_EQ(code, 0);
  child_kill(bystander);
  child_wait(bystander, 20000, code);
  file_close(out[0]);
}

TEST(WindowsPipes, WritesFailOnceTheReaderLeft) {
  int fds[2] = {-1, -1};
  ASSERT_TRUE(make_pipe(fds));
  file_close(fds[0]);
  errno = 0;
  EXPECT_EQ(fd_write(fds[1], "x", 1), -1);
  EXPECT_NE(errno, 0);
  file_close(fds[1]);
  errno = 0;
  EXPECT_EQ(fd_write(-1, "x", 1), -1);
  EXPECT_EQ(errno, EBADF);
}

// True when the entry's access list is its own (nothing inherited from its folder) and holds
// one entry.
bool owner_only(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring wide = utf8_to_wide(path);
  if (::GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ACL_SIZE_INFORMATION size{};
  const bool own = dacl != nullptr && ::GetSecurityDescriptorControl(descriptor, &control, &revision) &&
                   (control & SE_DACL_PROTECTED) &&
                   ::GetAclInformation(dacl, &size, sizeof size, AclSizeInformation) && size.AceCount == 1;
  ::LocalFree(descriptor);
  return own;
}

// True when the file system keeps the access list a file is made with: Wine's keeps none and
// reports an empty, unprotected list for every file, whatever was asked.
bool keeps_access_lists(const testing::WinTempDir& dir) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;WD)", SDDL_REVISION_1, &descriptor,
                                                              nullptr))
    return false;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const std::string path = dir.file("access-list-check");
  const HANDLE h = ::CreateFileW(utf8_to_wide(path).c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  ::LocalFree(descriptor);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(h);
  return owner_only(path);
}

TEST(WindowsPipes, PrivateFoldersFilesAndLogs) {
  testing::WinTempDir dir;
  ASSERT_TRUE(dir.ok());
  // Where the file system keeps no access lists, only the names, kinds and contents are checked.
  const bool lists = keeps_access_lists(dir);
  if (!lists) std::printf("this file system keeps no access lists: the owner-only lists go unchecked\n");
  const std::string stem = dir.file("trevik-probe-7-");
  const std::string a = make_private_folder(stem), b = make_private_folder(stem);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind(stem, 0), 0u) << a;
  EXPECT_EQ(a.size(), stem.size() + 6) << a;
  DWORD attributes = ::GetFileAttributesW(utf8_to_wide(a).c_str());
  EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));
  if (lists) {
    EXPECT_TRUE(owner_only(a));
  }

  const std::string f = make_private_file(stem);
  ASSERT_FALSE(f.empty());
  uint64_t size = 1;
  ASSERT_TRUE(file_size(f, size));
  EXPECT_EQ(size, 0u);
  if (lists) {
    EXPECT_TRUE(owner_only(f));
  }

  // A log is created, then truncated when made again.
  const std::string log = a + "\\engine.log";
  for (const char* text : {"first run\n", "2nd\n"}) {
    const int fd = file_create_private(log);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fd_write(fd, text, std::strlen(text)), static_cast<int64_t>(std::strlen(text)));
    file_close(fd);
    EXPECT_EQ(testing::read_file_bytes(log), text);
  }
  if (lists) {
    EXPECT_TRUE(owner_only(log));
  }

  // A folder that is not there is refused at once, not tried a hundred times.
  EXPECT_EQ(make_private_folder(dir.file("missing\\x-")), "");
  EXPECT_EQ(make_private_file(dir.file("missing\\x-")), "");
  errno = 0;
  EXPECT_EQ(file_create_private(dir.file("missing\\engine.log")), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace trevik::platform
