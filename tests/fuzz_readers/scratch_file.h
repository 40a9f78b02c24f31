// A per-process scratch file that a fuzz target writes its input to, for readers that take a
// path or a descriptor. Removed when the process exits.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz_support {

inline const std::string& scratch_path(const char* tag) {
  static const std::string path = [tag] {
    std::string p = "/tmp/trevik-fuzz-" + std::string(tag) + "-" + std::to_string(getpid());
    static std::string removed;
    removed = p;
    std::atexit([] { std::remove(removed.c_str()); });
    return p;
  }();
  return path;
}

// Writes the bytes to the scratch file; false when it could not be written.
inline bool write_scratch(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace fuzz_support
