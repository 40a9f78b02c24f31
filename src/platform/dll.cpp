/*
 * Loads shared libraries by trying full paths folder by folder and keeping the first that opens;
 * when none does, the result is an empty handle. On POSIX the general search builds its folder
 * list from the caller's folder, the program's own folder and PATH, in that order, while
 * load_nvml() goes through a fixed list of system folders instead. Both open files through
 * load_absolute().
 */
#include "platform/dll.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#include <link.h>
#endif

#include <cstdlib>

#include "platform/file.h"

namespace trevik::platform {

DllHandle load_dll(const std::string& file_name) {
  return load_dll_search(file_name, "");
}

}  // namespace trevik::platform

// The POSIX forms; dll_win32.cpp holds the Windows ones.
#if !defined(_WIN32)

namespace trevik::platform {

void* DllHandle::symbol(const char* name) const {
  if (module_ == nullptr || name == nullptr) return nullptr;
  return ::dlsym(module_, name);
}

std::string DllHandle::path() const {
  if (module_ == nullptr) return {};
  struct link_map* map = nullptr;
  if (::dlinfo(module_, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) return {};
  const std::string name = map->l_name;
  // The loader may record an empty name, as it does for the main program; that gives an empty
  // path, like a failed query.
  if (name.empty() || name.size() >= 4095) return {};
  return name;
}

namespace {

// Relative and empty entries are refused, as they would depend on the working directory.
bool absolute_folder(const std::string& folder) {
  return !folder.empty() && folder[0] == '/';
}

// The folder must not be empty, since back() needs a character.
std::string join(const std::string& folder, const std::string& name) {
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

DllHandle load_absolute(const std::string& path) {
  ::dlerror();
  // RTLD_NOW resolves functions at load, so a library with a missing one fails here and the search
  // moves on.
  return DllHandle(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
}

}  // namespace

std::vector<std::string> dll_search_folders(const std::string& extra_folder, const std::string& exe_path,
                                            const char* path_env) {
  std::vector<std::string> folders;
  if (absolute_folder(extra_folder)) folders.push_back(extra_folder);
  // "/opt/app/run" gives "/opt/app", "/run" gives "/", and a path without a slash adds nothing.
  const size_t cut = exe_path.find_last_of('/');
  if (cut != std::string::npos && cut > 0)
    folders.push_back(exe_path.substr(0, cut));
  else if (cut == 0)
    folders.push_back("/");
  if (path_env != nullptr) {
    const std::string path = path_env;
    size_t start = 0;
    // For `/a::"/b"` the entries are /a, an empty one that is dropped, and /b without its quotes.
    while (start <= path.size()) {
      size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      std::string entry = path.substr(start, end - start);
      start = end + 1;
      if (entry.size() > 1 && entry.front() == '"' && entry.back() == '"')
        entry = entry.substr(1, entry.size() - 2);
      if (absolute_folder(entry)) folders.push_back(entry);
    }
  }
  return folders;
}

DllHandle load_dll_search(const std::string& file_name, const std::string& extra_folder) {
  if (file_name.empty()) return {};
  for (const std::string& folder : dll_search_folders(extra_folder, executable_path(), std::getenv("PATH"))) {
    DllHandle h = load_absolute(join(folder, file_name));
    if (h) return h;
  }
  return {};
}

DllHandle load_nvml() {
  static const char* const kFolders[] = {
      "/usr/lib/x86_64-linux-gnu",  "/usr/lib64",       "/usr/lib", "/lib/x86_64-linux-gnu", "/lib64",
      "/usr/lib/aarch64-linux-gnu", "/usr/lib/wsl/lib",
  };
  for (const char* folder : kFolders) {
    DllHandle h = load_absolute(join(folder, "libnvidia-ml.so.1"));
    if (h) return h;
  }
  return {};
}

// For example, "foo" and 3 give "libfoo.so.3".
std::string versioned_dll_name(const std::string& base, int version) {
  return "lib" + base + ".so." + std::to_string(version);
}

}  // namespace trevik::platform

#endif  // !_WIN32
