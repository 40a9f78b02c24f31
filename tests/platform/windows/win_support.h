// Helpers of the Windows platform tests: a fresh temporary folder, removed with its contents.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

#include "platform/file.h"

namespace trevik::platform::testing {

// Gives each test its own scratch folder and runs this same test program again as a child whose
// output is captured. WinTempDir makes the folder when built and deletes the tree when it goes out
// of scope; ok() must be checked first, as a failed creation leaves the path empty. run_helper
// puts the child's output files in such a folder, starts the child on inheritable handles, waits,
// and reads both files back before the folder is removed on return.
class WinTempDir {
 public:
  WinTempDir() {
    wchar_t base[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
    // Zero means the call failed and a larger count that the path did not fit; both leave path_
    // empty. A good path ends in a backslash, so the name is appended directly.
    if (n == 0 || n > MAX_PATH) return;
    // Process ids come round again: a folder left by an earlier run is passed over.
    static std::atomic<int> serial{0};
    for (int tries = 0; tries < 1000 && path_.empty(); ++tries) {
      const std::wstring wide = std::wstring(base, n) + L"trevik-platform-" +
                                std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++serial);
      // CreateDirectoryW fails on a folder that exists, so a path is kept only if this object made
      // it, and the destructor deletes nothing else.
      if (::CreateDirectoryW(wide.c_str(), nullptr)) path_ = wide_to_utf8(wide);
    }
  }
  ~WinTempDir() {
    if (!path_.empty()) remove_tree(L"\\\\?\\" + utf8_to_wide(path_));
  }
  // A copy would delete the same folder a second time, perhaps while the other object still uses
  // it.
  WinTempDir(const WinTempDir&) = delete;
  WinTempDir& operator=(const WinTempDir&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "\\" + name; }

 private:
  // Removes a folder with everything in it, paths of any length (the folder is prefixed).
  static void remove_tree(const std::wstring& folder) {
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = found.cFileName;
        // Following these two would recurse without end or climb out of the folder. In a do-while,
        // continue still runs FindNextFileW, so the search moves on.
        if (name == L"." || name == L"..") continue;
        const std::wstring child = folder + L"\\" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
          remove_tree(child);
        else
          ::DeleteFileW(child.c_str());
      } while (::FindNextFileW(search, &found));
      ::FindClose(search);
    }
    ::RemoveDirectoryW(folder.c_str());
  }
  std::string path_;
};

}  // namespace trevik::platform::testing

#include <gtest/gtest.h>

#include <vector>

#include "platform/process.h"

namespace trevik::platform::testing {

// This test program run again with one helper test (a DISABLED_ one), its standard output and
// error sent to files; waits up to `timeout_ms` and returns how it ended.
struct WinChildRun {
  // Stays false if the child could not be started or had to be killed.
  bool ended = false;
  int exit_code = 0;
  std::string out, err;
};

inline std::string read_file_bytes(const std::string& path) {
  std::string bytes;
  std::FILE* f = file_fopen(path, "rb");
  // A file that can't be opened reads the same as an empty one.
  if (f == nullptr) return bytes;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
  std::fclose(f);
  return bytes;
}

inline HANDLE inheritable_file(const std::string& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return ::CreateFileW(utf8_to_wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       &inherit, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

inline std::vector<std::string> helper_command(const std::string& test) {
  // Without exception catching a crash ends the child itself, so the exit code shows it rather
  // than a failed test.
  return {executable_path(), "--gtest_filter=" + test, "--gtest_also_run_disabled_tests",
          "--gtest_catch_exceptions=0"};
}

inline WinChildRun run_helper(const std::string& test, int timeout_ms = 30000) {
  WinChildRun run;
  WinTempDir dir;
  if (!dir.ok()) return run;
  const std::string out_path = dir.file("out"), err_path = dir.file("err");
  ChildStdio stdio;
  // Reading NUL gives end of file at once, so a helper can't hang on input.
  const HANDLE in = inheritable_file("NUL", GENERIC_READ, OPEN_EXISTING);
  const HANDLE out = inheritable_file(out_path, GENERIC_WRITE, CREATE_ALWAYS);
  const HANDLE err = inheritable_file(err_path, GENERIC_WRITE, CREATE_ALWAYS);
  stdio.in = reinterpret_cast<NativeFileHandle>(in);
  stdio.out = reinterpret_cast<NativeFileHandle>(out);
  stdio.err = reinterpret_cast<NativeFileHandle>(err);
  const ProcessHandle child = start_child(helper_command(test), &stdio);
  ::CloseHandle(in);
  ::CloseHandle(out);
  ::CloseHandle(err);
  if (child == kNoProcess) return run;
  int code = 0;
  const int waited = child_wait(child, timeout_ms, code);
  // A child that overran is killed and waited for again before its files are read.
  if (waited == kChildRunning) {
    child_kill(child);
    child_wait(child, -1, code);
  }
  // Tests the first wait, so a killed child doesn't count as ended.
  run.ended = waited == kChildEnded;
  run.exit_code = code;
  run.out = read_file_bytes(out_path);
  run.err = read_file_bytes(err_path);
  return run;
}

}  // namespace trevik::platform::testing
