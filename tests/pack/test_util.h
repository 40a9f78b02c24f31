// Helpers shared by the pack tests: a private temporary folder and small file
// writers.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace trevik::pack::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "trevik-pack-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer that ends in NUL;
    // the iterator range copies the text without its terminator.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    char* made = mkdtemp(buf.data());
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    // The error_code overload reports a failed removal through ec, where the other one would throw
    // out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  // Truncation drops the old content, so a shorter rewrite leaves no tail of the earlier file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void write_text(const std::string& path, const std::string& text) {
  write_bytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

inline std::vector<uint8_t> read_bytes(const std::string& path, uint64_t offset, uint64_t length) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  // The buffer starts at the requested length and is cut to what was read: 10 bytes asked at
  // offset 6 of an 8-byte file return 2. A file that can't be opened returns an empty vector.
  std::vector<uint8_t> out(static_cast<size_t>(length));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

// A literal followed by a number. (Spelled out: GCC 12 at -O3 warns falsely
// about "literal" + std::to_string(n).)
inline std::string numbered(const char* prefix, long long n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

// Growing a file this way fills the new part with zero bytes.
inline void resize_file(const std::string& path, uint64_t size) { std::filesystem::resize_file(path, size); }

}  // namespace trevik::pack::testing
