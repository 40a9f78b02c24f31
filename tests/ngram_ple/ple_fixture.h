// A small GGUF writer for PLE table fixtures: metadata of integer arrays and integers, and tensors
// of given type, dimensions and bytes, in a fresh folder on tmpfs.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ple_test {

// The bytes are written as given and not compared with dims and type, so a test can declare a
// shape that its data does not have.
struct Tensor {
  std::string name;
  std::vector<uint64_t> dims;
  uint32_t type;
  std::vector<uint8_t> bytes;
};

// With `scalar` true the value goes out as 32 bits and the array is ignored. An empty array with
// `scalar` false is written as an array of length zero.
struct Kv {
  std::string key;
  std::vector<uint64_t> array;  // an array of u64 when `scalar` is false
  bool scalar = false;
  uint32_t value = 0;
};

class GgufWriter {
 public:
  GgufWriter() {
    const std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/trevik-pletable-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~GgufWriter() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Writes a file; `extra` bytes are appended after the tensor data.
  std::string write(const std::string& name, const std::vector<Kv>& kvs, const std::vector<Tensor>& tensors,
                    int extra = 0) const {
    std::vector<uint8_t> out;
    // The helpers append the bytes in the host's own order, which matches GGUF's little-endian
    // layout on a little-endian machine.
    auto u32 = [&](uint32_t v) { out.insert(out.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4); };
    auto u64 = [&](uint64_t v) { out.insert(out.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 8); };
    auto str = [&](const std::string& s) {
      u64(s.size());
      out.insert(out.end(), s.begin(), s.end());
    };
    out.insert(out.end(), {'G', 'G', 'U', 'F'});
    u32(3);
    u64(tensors.size());
    u64(kvs.size());
    for (const Kv& kv : kvs) {
      str(kv.key);
      if (kv.scalar) {
        // Each value follows its type tag: 4 announces a 32-bit unsigned integer, 9 an array,
        // whose element tag 10 means 64-bit unsigned.
        u32(4);
        u32(kv.value);
      } else {
        u32(9);
        u32(10);
        u64(kv.array.size());
        for (uint64_t v : kv.array) u64(v);
      }
    }
    uint64_t offset = 0;
    for (const Tensor& t : tensors) {
      str(t.name);
      u32(static_cast<uint32_t>(t.dims.size()));
      for (uint64_t d : t.dims) u64(d);
      u32(t.type);
      u64(offset);
      // Offsets count from the start of the tensor data and must agree with the padding written
      // below: a table of 680 bytes puts the next tensor at (680 + 31) / 32 * 32 = 704.
      offset += (t.bytes.size() + 31) / 32 * 32;
    }
    while (out.size() % 32) out.push_back(0);
    for (size_t i = 0; i < tensors.size(); ++i) {
      out.insert(out.end(), tensors[i].bytes.begin(), tensors[i].bytes.end());
      // The last tensor gets no padding, so the file ends exactly at its data plus `extra`. The
      // size check of the table tests depends on that.
      if (i + 1 < tensors.size())
        while (out.size() % 32) out.push_back(0);
    }
    out.insert(out.end(), static_cast<size_t>(extra), 0);
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return path;
  }

 private:
  std::string dir_;
};

}  // namespace ple_test
