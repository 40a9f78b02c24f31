// Helpers of the Windows platform tests: a fresh temporary folder, removed with its contents.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

#include "platform/file.h"

namespace trevik::platform::testing {

class WinTempDir {
 public:
  WinTempDir() {
    wchar_t base[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
    if (n == 0 || n > MAX_PATH) return;
    // Process ids come round again: a folder left by an earlier run is passed over.
    static std::atomic<int> serial{0};
    for (int tries = 0; tries < 1000 && path_.empty(); ++tries) {
      const std::wstring wide = std::wstring(base, n) + L"trevik-platform-" +
                                std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++serial);
      if (::CreateDirectoryW(wide.c_str(), nullptr)) path_ = wide_to_utf8(wide);
    }
  }
  ~WinTempDir() {
    if (!path_.empty()) remove_tree(L"\\\\?\\" + utf8_to_wide(path_));
  }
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
