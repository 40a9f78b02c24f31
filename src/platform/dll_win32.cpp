// The Windows forms of library loading (dll.cpp holds the portable part and the POSIX forms).
#if defined(_WIN32)

#include <windows.h>

#include <string>
#include <vector>

#include "platform/dll.h"
#include "platform/file.h"

namespace trevik::platform {

namespace {

// A drive path ("C:\..." or "C:/...") or a share or device path ("\\...").
bool absolute_folder(const std::wstring& folder) {
  // A third character that is a separator is required because "C:name" is relative to the current
  // folder of that drive. "C:\lib" passes here, while "lib" and "\lib" fail both tests.
  if (folder.size() >= 3 && folder[1] == L':' && (folder[2] == L'\\' || folder[2] == L'/')) return true;
  return folder.size() >= 2 && folder[0] == L'\\' && folder[1] == L'\\';
}

// `folder` must not be empty, since its last character is read. A drive root keeps its own
// separator: "C:\" and "a.dll" give "C:\a.dll", and "C:\x" gives "C:\x\a.dll".
std::wstring join(const std::wstring& folder, const std::wstring& name) {
  const wchar_t last = folder.back();
  return last == L'\\' || last == L'/' ? folder + name : folder + L"\\" + name;
}

// The first flag makes Windows also look for the library's own dependencies in the folder it is
// loaded from, so a set of libraries that need each other can sit in one folder. That flag
// requires `path` to be absolute.
DllHandle load_with_own_folder(const std::wstring& path) {
  return DllHandle(::LoadLibraryExW(path.c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS));
}

// An environment variable read in two calls; empty when it is unset or changed in between.
std::wstring environment(const wchar_t* name) {
  // The size from this first call counts the terminating NUL, but the count from the second does
  // not: for "abc" they are 4 and 3. A second count that reaches `size` therefore means the value
  // grew in between.
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::vector<wchar_t> value(size);
  const DWORD n = ::GetEnvironmentVariableW(name, value.data(), size);
  if (n == 0 || n >= size) return {};
  return std::wstring(value.data(), n);
}

}  // namespace

void* DllHandle::symbol(const char* name) const {
  if (module_ == nullptr || name == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module_), name));
}

std::string DllHandle::path() const {
  if (module_ == nullptr) return {};
  wchar_t buffer[4095];
  const DWORD n = ::GetModuleFileNameW(static_cast<HMODULE>(module_), buffer, 4095);
  // A path that does not fit is cut off and reported as the full buffer size, so that count is
  // refused rather than returning a shortened path.
  if (n == 0 || n >= 4095) return {};
  return wide_to_utf8(std::wstring(buffer, n));
}

std::vector<std::string> dll_search_folders(const std::string& extra_folder, const std::string& exe_path,
                                            const char* path_env) {
  std::vector<std::string> folders;
  if (absolute_folder(utf8_to_wide(extra_folder))) folders.push_back(extra_folder);
  const size_t cut = exe_path.find_last_of("\\/");
  if (cut != std::string::npos) folders.push_back(exe_path.substr(0, cut));
  if (path_env != nullptr) {
    const std::string path = path_env;
    size_t start = 0;
    // With "C:\a;D:\b" (9 characters) `start` goes 0, 5, 10, and 10 ends the loop. The last entry
    // needs no trailing semicolon, and an empty one is dropped by the absolute_folder test.
    while (start <= path.size()) {
      size_t end = path.find(';', start);
      if (end == std::string::npos) end = path.size();
      std::string entry = path.substr(start, end - start);
      start = end + 1;
      // The size test keeps a lone quote from counting as both the opening and the closing one,
      // which would make `size() - 2` wrap around.
      if (entry.size() > 1 && entry.front() == '"' && entry.back() == '"') entry = entry.substr(1, entry.size() - 2);
      if (absolute_folder(utf8_to_wide(entry))) folders.push_back(entry);
    }
  }
  return folders;
}

DllHandle load_dll_search(const std::string& file_name, const std::string& extra_folder) {
  if (file_name.empty()) return {};
  const std::string path_env = wide_to_utf8(environment(L"PATH"));
  const std::wstring name = utf8_to_wide(file_name);
  for (const std::string& folder : dll_search_folders(extra_folder, executable_path(), path_env.c_str())) {
    // A copy that fails to load does not end the search; the next folder is tried.
    DllHandle h = load_with_own_folder(join(utf8_to_wide(folder), name));
    if (h) return h;
  }
  return {};
}

DllHandle load_nvml() {
  DllHandle h(::LoadLibraryExW(L"nvml.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (h) return h;
  for (const wchar_t* variable : {L"ProgramFiles", L"ProgramFiles(x86)"}) {
    const std::wstring root = environment(variable);
    if (root.empty() || root.size() > 4095) continue;
    h = load_with_own_folder(root + L"\\NVIDIA Corporation\\NVSMI\\nvml.dll");
    if (h) return h;
  }
  return {};
}

std::string versioned_dll_name(const std::string& base, int version) {
  return base + "-" + std::to_string(version) + ".dll";
}

}  // namespace trevik::platform

#endif  // _WIN32
