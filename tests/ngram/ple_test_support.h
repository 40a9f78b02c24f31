// Shared pieces of the table-reader tests: a seeded table file on tmpfs, the
// plain reference gather, a clock the test moves by hand and a bounded poll.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace trevik::ngram::testing {

// A file of seeded bytes in a fresh folder on tmpfs (/dev/shm) when there is
// one, else in the temporary folder.
class TableFile {
 public:
  explicit TableFile(uint64_t bytes, uint32_t seed = 1) {
    const std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/trevik-ple-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    path_ = dir_ + "/table.bin";
    std::mt19937 gen(seed);
    bytes_.resize(bytes);
    for (auto& c : bytes_) c = static_cast<char>(gen());
    rewrite(bytes);
  }
  ~TableFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Writes the first `bytes` of the content (a shorter file for failure tests).
  void rewrite(uint64_t bytes) const {
    std::ofstream(path_, std::ios::binary | std::ios::trunc).write(bytes_.data(), static_cast<std::streamsize>(bytes));
  }
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }
  const char* at(uint64_t offset) const { return bytes_.data() + offset; }

 private:
  std::string dir_, path_, bytes_;
};

// What a gather must produce: the rows of the ids, zeros for ids at or past rows.
inline std::vector<uint8_t> reference_rows(const TableFile& file, uint64_t offset, uint64_t rows, uint32_t row_size,
                                           const std::vector<uint32_t>& ids) {
  std::vector<uint8_t> out(ids.size() * row_size, 0);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] < rows) std::memcpy(out.data() + i * row_size, file.at(offset + uint64_t{row_size} * ids[i]), row_size);
  }
  return out;
}

// A clock in microseconds that only moves when the test moves it.
// With a tick, every reading moves it on by that much (time never stands still).
struct ManualClock {
  std::atomic<double> now{1.0e6};
  double tick = 0;
  std::function<double()> fn() {
    return [this] { return tick == 0 ? now.load() : now.fetch_add(tick) + tick; };
  }
  void advance(double us) { now.store(now.load() + us); }
};

// Polls `condition` every millisecond for up to 10 s; what it finally saw.
inline bool eventually(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

}  // namespace trevik::ngram::testing
