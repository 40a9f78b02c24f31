// Library loading on Windows: the search folders' rules and the order in which two copies of
// one DLL under one name are found (the test's probe builds, copied into temporary folders).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dll.h"
#include "platform/file.h"
#include "win_support.h"

namespace trevik::platform {
namespace {

using testing::WinTempDir;

std::string probe_build(const char* file_name) {
  const std::string exe = executable_path();
  return exe.substr(0, exe.find_last_of("\\/") + 1) + file_name;
}

bool copy_to(const std::string& from, const std::string& to) {
  return ::CopyFileW(utf8_to_wide(from).c_str(), utf8_to_wide(to).c_str(), FALSE) != 0;
}

std::string ident_of(const DllHandle& h) {
  using Ident = const char* (*)();
  auto f = reinterpret_cast<Ident>(h.symbol("trevik_probe_ident"));
  return f != nullptr ? f() : "";
}

// A name no other test loads, so that each load below is the first of its file.
std::string fresh_name() {
  static int n = 0;
  return "trevikprobe" + std::to_string(::GetCurrentProcessId()) + "_" + std::to_string(++n) + ".dll";
}

class ScopedPath {
 public:
  explicit ScopedPath(const std::wstring& value) {
    wchar_t old[32767];
    const DWORD n = ::GetEnvironmentVariableW(L"PATH", old, 32767);
    had_ = n > 0 && n < 32767;
    if (had_) old_.assign(old, n);
    ::SetEnvironmentVariableW(L"PATH", value.c_str());
  }
  ~ScopedPath() { ::SetEnvironmentVariableW(L"PATH", had_ ? old_.c_str() : nullptr); }

 private:
  bool had_ = false;
  std::wstring old_;
};

TEST(WindowsDll, SearchFoldersTakeOnlyAbsoluteEntries) {
  const std::vector<std::string> folders = dll_search_folders(
      "C:\\extra\\", "C:\\app\\bin\\trevik.exe", "\"C:\\quoted dir\";relative;D:;\\\\server\\share;E:/fwd;;");
  EXPECT_EQ(folders, (std::vector<std::string>{"C:\\extra\\", "C:\\app\\bin", "C:\\quoted dir",
                                               "\\\\server\\share", "E:/fwd"}));
  EXPECT_EQ(dll_search_folders("extra", "", nullptr), std::vector<std::string>{});
  EXPECT_EQ(dll_search_folders("", "trevik.exe", "C:\\a;C:\\a"),
            (std::vector<std::string>{"C:\\a", "C:\\a"}));  // duplicates kept
  EXPECT_EQ(versioned_dll_name("swscale", 8), "swscale-8.dll");
}

TEST(WindowsDll, TheExtraFolderComesBeforePath) {
  WinTempDir extra, on_path;
  ASSERT_TRUE(extra.ok() && on_path.ok());
  const std::string name = fresh_name();
  ASSERT_TRUE(copy_to(probe_build(TREVIK_PROBE_ONE), extra.file(name)));
  ASSERT_TRUE(copy_to(probe_build(TREVIK_PROBE_TWO), on_path.file(name)));
  ScopedPath path(L"relative;\"" + utf8_to_wide(on_path.path()) + L"\"");
  const DllHandle h = load_dll_search(name, extra.path() + "\\");
  ASSERT_TRUE(h);
  EXPECT_EQ(ident_of(h), "one");
  EXPECT_EQ(h.path(), extra.file(name));
  EXPECT_EQ(h.symbol("no_such_export"), nullptr);
  ::FreeLibrary(static_cast<HMODULE>(h.module()));  // so that the temporary folders can go
}

TEST(WindowsDll, PathIsSearchedWithoutItsQuotes) {
  WinTempDir on_path;
  ASSERT_TRUE(on_path.ok());
  const std::string name = fresh_name();
  ASSERT_TRUE(copy_to(probe_build(TREVIK_PROBE_TWO), on_path.file(name)));
  ScopedPath path(L"\"" + utf8_to_wide(on_path.path()) + L"\";");
  const DllHandle h = load_dll(name);
  ASSERT_TRUE(h);
  EXPECT_EQ(ident_of(h), "two");
  ::FreeLibrary(static_cast<HMODULE>(h.module()));
  // A relative extra folder is never searched, nor is the current folder.
  EXPECT_FALSE(load_dll_search(fresh_name(), "."));
  const DllHandle none;
  EXPECT_EQ(none.symbol("trevik_probe_ident"), nullptr);
  EXPECT_EQ(none.path(), "");
}

}  // namespace
}  // namespace trevik::platform
