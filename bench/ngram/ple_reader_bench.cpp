// Gather speed of the table reader, in rows per second, and the rate at which
// its page reads move bytes as a fraction of the file's sequential read rate
// measured in the same run.
//
// The table file goes to $TREVIK_BENCH_DIR (default: the temporary folder)
// and is removed at the end of the run; $TREVIK_BENCH_TABLE_MIB sets its size
// (default 256).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ngram/ple_reader.h"
#include "platform/direct_file.h"
#include "platform/file.h"
#include "platform/host_memory.h"
#include "bench/page_cache.h"

namespace {

using trevik::ngram::PleReader;
using trevik::ngram::PleStats;
namespace platform = trevik::platform;

constexpr uint64_t kPiece = uint64_t{16} << 20;

struct Table {
  std::string path;
  uint64_t bytes = 0;
  double sequential_bytes_per_s = 0;  // whole-file read in 16 MiB pieces
  bool ok = false;
};

double sequential_rate(const std::string& path, uint64_t bytes) {
  int fd = platform::file_open_direct(path);
  if (fd < 0) return 0;
  void* buffer = platform::ram_commit(kPiece);
  const double start = platform::steady_microseconds();
  uint64_t done = 0;
  while (done < bytes) {
    const int64_t got = platform::file_read_at(fd, buffer, kPiece, done);
    if (got <= 0) break;
    done += static_cast<uint64_t>(got);
  }
  const double seconds = (platform::steady_microseconds() - start) / 1e6;
  platform::virtual_free(buffer);
  platform::file_close(fd);
  return seconds > 0 ? static_cast<double>(done) / seconds : 0;
}

Table& table() {
  static Table t = [] {
    Table made;
    const char* dir = std::getenv("TREVIK_BENCH_DIR");
    const char* mib = std::getenv("TREVIK_BENCH_TABLE_MIB");
    made.path = std::string(dir ? dir : "/tmp") + "/trevik-ple-bench.bin";
    made.bytes = (mib ? std::strtoull(mib, nullptr, 10) : 256) << 20;
    const int fd = platform::file_create(made.path);
    if (fd < 0) return made;
    std::vector<uint64_t> piece(kPiece / 8);
    std::mt19937_64 gen(1);
    bool written = true;
    for (uint64_t at = 0; at < made.bytes && written; at += kPiece) {
      for (auto& v : piece) v = gen();
      written = platform::file_write_all_at(fd, piece.data(), std::min(kPiece, made.bytes - at), at);
    }
    platform::file_sync(fd);
    platform::file_close(fd);
    made.ok = written;
    // Once to settle the file cache as the reader will find it, then measured.
    sequential_rate(made.path, made.bytes);
    made.sequential_bytes_per_s = sequential_rate(made.path, made.bytes);
    return made;
  }();
  static const trevik::bench::RemoveAtExit remove_at_exit{t.path};
  return t;
}

std::vector<uint32_t> random_ids(uint64_t rows, size_t n) {
  std::mt19937 gen(7);
  std::vector<uint32_t> ids(n);
  for (auto& id : ids) id = static_cast<uint32_t>(gen() % rows);
  return ids;
}

// Arguments: row bytes, ids per gather, reads in flight, row-cache rows; the
// last argument 1 opens the table in RAM instead.
void BM_Gather(benchmark::State& state) {
  Table& t = table();
  if (!t.ok) {
    state.SkipWithError("cannot write the table file");
    return;
  }
  const uint32_t row_size = static_cast<uint32_t>(state.range(0));
  const size_t batch = static_cast<size_t>(state.range(1));
  const uint32_t inflight = static_cast<uint32_t>(state.range(2));
  const uint64_t cache_rows = static_cast<uint64_t>(state.range(3));
  const bool ram = state.range(4) != 0;
  const uint64_t rows = t.bytes / row_size;
  PleReader reader;
  std::string error;
  const bool opened = ram ? reader.open_ram(t.path, 0, rows, error, row_size, false)
                          : reader.open_direct(t.path, 0, rows, inflight, cache_rows, error, row_size);
  if (!opened) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::vector<uint32_t> ids = random_ids(rows, 1 << 20);
  std::vector<uint8_t> destination(batch * row_size);
  if (ram) reader.wait(reader.gather(ids.data(), 1, destination.data()), error);  // staging is not measured
  reader.reset_stats();
  size_t next = 0;
  uint64_t gathered = 0;
  const double start = platform::steady_microseconds();
  for (auto _ : state) {
    if (next + batch > ids.size()) next = 0;
    if (!reader.wait(reader.gather(ids.data() + next, batch, destination.data()), error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    next += batch;
    gathered += batch;
    benchmark::DoNotOptimize(destination.data());
  }
  const double seconds = (platform::steady_microseconds() - start) / 1e6;
  const PleStats s = reader.stats();
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(gathered), benchmark::Counter::kIsRate);
  if (!ram && seconds > 0 && t.sequential_bytes_per_s > 0) {
    state.counters["read_vs_sequential"] = static_cast<double>(s.ssd_bytes) / seconds / t.sequential_bytes_per_s;
    state.counters["hit_pct"] = s.rows ? 100.0 * static_cast<double>(s.cache_hits) / static_cast<double>(s.rows) : 0;
    state.counters["p50_us"] = s.quantile(0.5);
    state.counters["p99_us"] = s.quantile(0.99);
  }
  state.counters["sequential_MBps"] = t.sequential_bytes_per_s / 1e6;
}

BENCHMARK(BM_Gather)
    ->ArgNames({"row", "batch", "inflight", "cache", "ram"})
    ->Args({90, 256, 256, 0, 0})
    ->Args({90, 256, 256, 1 << 20, 0})
    ->Args({4096, 64, 256, 0, 0})
    ->Args({90, 4096, 1024, 0, 0})
    ->Args({90, 256, 0, 0, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
