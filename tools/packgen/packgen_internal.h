// Pieces shared by the packgen writers.
#pragma once

#include <cstdint>
#include <string>

namespace trevik::tools::packgen {

// Defined here so that the fill loops inline them: an out-of-line call a value
// (not inlined in a -fPIC build) cost more than the quantiser that takes it.
struct Rng {
  uint64_t state;
  uint64_t next() {
    // splitmix64
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // [-1, 1)
  float uniform() { return static_cast<float>(static_cast<double>(next() >> 11) * (2.0 / 9007199254740992.0) - 1.0); }
  void bytes(uint8_t* out, uint64_t n);
};

uint16_t half_of(float f);

// Writes a file sparse: zero ranges are left as holes, writes past an optional
// end are dropped, and close() makes the file exactly `size` bytes long (or
// the cut, when that is shorter).
class SparseFile {
 public:
  bool open(const std::string& path, std::string& error);
  bool write(uint64_t offset, const void* data, uint64_t length);
  bool close(uint64_t size, std::string& error);
  void cut_at(uint64_t end) {
    cut_ = end;
    has_cut_ = true;
  }

 private:
  std::string path_;
  std::string temp_;
  int fd_ = -1;
  bool ok_ = true;
  bool has_cut_ = false;
  uint64_t cut_ = 0;
  uint64_t written_end_ = 0;
};

struct TensorSpec;
// A Fill::ends tensor's given first and last bytes fit in its size (they may meet, not overlap);
// false with the reason. Every other tensor fits.
bool ends_fit(const TensorSpec& t, std::string& error);

struct GgufSpec;
// Writes the GGUF of `spec` at `base` of `file` (tensor holes and random prefixes as write_gguf
// leaves them); returns its length. The spec's truncation fault is not applied.
uint64_t write_gguf_at(const GgufSpec& spec, SparseFile& file, uint64_t base);

}  // namespace trevik::tools::packgen
