// The glm5next token embedding's host path: rows of a Q6_K table read from a file in the page
// cache and turned into floats, as table bytes per second and as a fraction of a plain read of
// the same rows measured in the same run (positional reads of the row bytes, nothing decoded).
//
// The table file goes to $TREVIK_BENCH_DIR (default: the temporary folder); $TREVIK_BENCH_TABLE_MIB
// sets its size (default 64).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/page_cache.h"
#include "models/glm5next/forward.h"
#include "pack/tensor_info.h"

namespace {

constexpr int32_t kWidth = 4096;
constexpr uint64_t kRowBytes = kWidth / 256 * 210;  // Q6_K
constexpr int32_t kTokens = 512;                    // one prompt window's ids

// A file of `rows` Q6_K rows: random quants and scales with a small finite fp16 block scale.
std::string write_table(uint64_t rows) {
  const char* dir = std::getenv("TREVIK_BENCH_DIR");
  const std::string path = std::string(dir ? dir : "/tmp") + "/trevik-glm5next-embd-bench.bin";
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::mt19937 g(1);
  std::vector<uint8_t> row(kRowBytes);
  for (uint64_t r = 0; r < rows; ++r) {
    for (auto& b : row) b = static_cast<uint8_t>(g());
    for (uint64_t b = 0; b < kRowBytes; b += 210) {
      row[b + 208] = 0x00;
      row[b + 209] = 0x1c;  // d = 2^-8
    }
    f.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(kRowBytes));
  }
  return path;
}

void BM_EmbedRowsQ6K(benchmark::State& state) {
  const char* mib = std::getenv("TREVIK_BENCH_TABLE_MIB");
  const uint64_t rows = (static_cast<uint64_t>(mib ? std::atoi(mib) : 64) << 20) / kRowBytes;
  const std::string path = write_table(rows);
  const trevik::bench::RemoveAtExit remove_on_return{path};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("cannot open the table");
    return;
  }
  trevik::pack::TensorInfo table;
  table.name = "token_embd.weight";
  table.type = 14;
  table.shape = {static_cast<uint64_t>(kWidth), rows};
  table.bytes = rows * kRowBytes;
  std::mt19937 g(2);
  std::vector<int32_t> ids(static_cast<size_t>(kTokens) * 16);
  for (auto& id : ids) id = static_cast<int32_t>(g() % rows);
  // Warm the page cache with every row, then time the plain read of the same rows.
  std::vector<uint8_t> plain(kRowBytes);
  for (uint64_t r = 0; r < rows; ++r) benchmark::DoNotOptimize(::pread(fd, plain.data(), kRowBytes, static_cast<off_t>(r * kRowBytes)));
  double plain_rate = 0;
  for (int k = 0; k < 5; ++k) {
    const auto start = std::chrono::steady_clock::now();
    for (int32_t id : ids)
      benchmark::DoNotOptimize(::pread(fd, plain.data(), kRowBytes, static_cast<off_t>(static_cast<uint64_t>(id) * kRowBytes)));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    plain_rate = std::max(plain_rate, static_cast<double>(ids.size() * kRowBytes) / s);
  }
  std::vector<float> out(static_cast<size_t>(kTokens) * kWidth);
  std::string error;
  size_t next = 0;
  uint64_t read = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!trevik::models::glm5next::glm_embed_rows(fd, &table, kWidth, static_cast<int32_t>(rows), &ids[next], kTokens,
                                                  out.data(), error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::DoNotOptimize(out.data());
    next = (next + kTokens) % ids.size();
    read += kTokens;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  state.counters["table_bytes_per_s"] =
      benchmark::Counter(static_cast<double>(read * kRowBytes), benchmark::Counter::kIsRate);
  state.counters["plain_read_bytes_per_s"] = plain_rate;
  state.counters["fraction_of_plain_read"] =
      seconds > 0 && plain_rate > 0 ? static_cast<double>(read * kRowBytes) / seconds / plain_rate : 0.0;
}
BENCHMARK(BM_EmbedRowsQ6K)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
