// Loading shared libraries by name at run time (NVML, the FFmpeg libraries),
// so that the engine still starts without them.
//
// Libraries are only ever loaded by absolute path: from an extra folder the
// caller names, the executable's own folder and the absolute entries of PATH,
// in that order. The current folder, relative PATH entries and the system's
// own search for a bare name are never used. A loaded library stays loaded
// until the process ends.
#pragma once

#include <string>
#include <vector>

namespace trevik::platform {

// One loaded library; empty (null) when nothing is loaded. Dropping or
// clearing it never unloads the library.
class DllHandle {
 public:
  DllHandle() = default;
  explicit DllHandle(void* module) : module_(module) {}
  explicit operator bool() const { return module_ != nullptr; }
  void clear() { module_ = nullptr; }
  void* module() const { return module_; }
  // The exported function's address; null for an empty handle or a missing name.
  void* symbol(const char* name) const;
  // The full path of the loaded file; empty for an empty handle.
  std::string path() const;

 private:
  void* module_ = nullptr;
};

// The folders searched for a library, in order: the extra folder when it is
// absolute, the executable's folder, then each absolute PATH entry (entries
// split at ':', on Windows at ';', and stripped of surrounding double quotes;
// empty and relative entries skipped; duplicates kept). On Windows a folder is
// absolute when it is a drive path ("C:" or "C:/") or begins with two
// backslashes.
std::vector<std::string> dll_search_folders(const std::string& extra_folder, const std::string& exe_path,
                                            const char* path_env);

// Loads `file_name` from the first folder of dll_search_folders that holds a
// loadable copy; an empty handle when none does.
DllHandle load_dll_search(const std::string& file_name, const std::string& extra_folder);
DllHandle load_dll(const std::string& file_name);

// NVML by its system name, from the system's library folders only; empty when missing.
DllHandle load_nvml();

// The file name of a library of a given major version: "libavformat.so.61"
// for "avformat" and 61 ("avformat-61.dll" on Windows).
std::string versioned_dll_name(const std::string& base, int version);

}  // namespace trevik::platform
