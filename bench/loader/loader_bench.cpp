// Loading a 1 GiB pack into RAM with the weight loader, as a fraction of the
// file's sequential read rate (one reader) and of the drive's rate with 8
// readers, both measured in the same run. Before every timed
// read the pack is flushed and dropped from the page cache, so both read the
// drive; "cached_after_drop" tells what the system kept anyway.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <string>

#include "pack/load_ledger.h"
#include "pack/load_plan.h"
#include "pack/weight_loader.h"
#include "platform/file.h"
#include "platform/host_memory.h"
#include "bench/page_cache.h"
#include "tools/packgen/packgen.h"

namespace {

namespace pg = trevik::tools::packgen;
using trevik::pack::LoadLedger;
using trevik::pack::WeightLoader;

constexpr uint64_t kPiece = uint64_t{16} << 20;

// A pack of sixteen 64 MiB tensors of random weights, written once per run.
struct BenchPack {
  std::string path;
  uint64_t size = 0;
  BenchPack() {
    path = "/tmp/trevik-bench-loader-" + std::to_string(getpid()) + ".trevik";
    pg::PackSpec spec;
    std::string error;
    pg::parse_description("tensor blk.{L}.w F16 8192 4096 layers=16\n", spec, error);
    if (!pg::write_pack(spec, path, error) || !trevik::platform::file_size(path, size)) size = 0;
  }
  ~BenchPack() { trevik::platform::file_remove(path); }
};

BenchPack& bench_pack() {
  static BenchPack p;
  return p;
}

double g_sequential_rate = 0.0;  // bytes per second, from BM_DirectRead with one reader
double g_parallel_rate = 0.0;    // the same with 8 readers

// Reads the pack with `readers` threads, each over its share of the 16 MiB
// pieces with unbuffered reads; false when a read failed.
bool read_pack(const BenchPack& pk, int readers) {
  std::vector<std::thread> team;
  std::atomic<bool> bad{false};
  const uint64_t pieces = (pk.size + kPiece - 1) / kPiece;
  for (int r = 0; r < readers; ++r) {
    team.emplace_back([&, r] {
      void* buffer = trevik::platform::aligned_alloc_checked(kPiece, 4096);
      const int fd = trevik::platform::file_open_direct(pk.path);
      for (uint64_t p = pieces * r / readers; p < pieces * (r + 1) / readers && !bad; ++p) {
        const uint64_t at = p * kPiece, n = std::min(kPiece, pk.size - at);
        if (trevik::platform::file_read_at(fd, buffer, (n + 4095) & ~uint64_t{4095}, at) <= 0) bad = true;
      }
      trevik::platform::file_close(fd);
      trevik::platform::aligned_free_checked(buffer);
    });
  }
  for (std::thread& t : team) t.join();
  return !bad;
}

// The baselines: one reader from the start to the end (the sequential read),
// and 8 readers over their eighths (the drive's rate with depth).
void BM_DirectRead(benchmark::State& state) {
  BenchPack& pk = bench_pack();
  if (pk.size == 0) {
    state.SkipWithError("cannot write the pack");
    return;
  }
  const int readers = static_cast<int>(state.range(0));
  double seconds = 0.0, cached = 0.0;
  for (auto _ : state) {
    state.PauseTiming();  // the drop is not the read
    cached = std::max(cached, trevik::bench::drop_page_cache(pk.path));
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const bool read = read_pack(pk, readers);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!read) {
      state.SkipWithError("read failed");
      break;
    }
  }
  (readers == 1 ? g_sequential_rate : g_parallel_rate) = static_cast<double>(state.iterations() * pk.size) / seconds;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pk.size));
  state.counters["GiB"] = static_cast<double>(pk.size) / (1ull << 30);
  state.counters["cached_after_drop"] = cached;
}
BENCHMARK(BM_DirectRead)->ArgName("readers")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The whole file into one RAM buffer with 8 readers.
void BM_LoadIntoRam(benchmark::State& state) {
  BenchPack& pk = bench_pack();
  if (pk.size == 0) {
    state.SkipWithError("cannot write the pack");
    return;
  }
  auto* destination = static_cast<uint8_t*>(trevik::platform::aligned_alloc_checked(pk.size + 4096, 4096));
  trevik::core::LoadPlan plan;
  trevik::core::CopyItem item;
  item.file = plan.file_index(pk.path);
  item.length = pk.size;
  item.host_destination = destination;
  item.output_bytes = trevik::core::kDeriveOutputBytes;
  plan.add_item(item);
  auto loader = WeightLoader::create(static_cast<int32_t>(state.range(0)));
  LoadLedger quiet;
  loader->set_ledger(&quiet);
  double seconds = 0.0, cached = 0.0;
  for (auto _ : state) {
    std::string error;
    state.PauseTiming();  // the drop is not the read
    cached = std::max(cached, trevik::bench::drop_page_cache(pk.path));
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    if (!loader->execute(plan, error)) state.SkipWithError(error.c_str());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double rate = static_cast<double>(state.iterations() * pk.size) / seconds;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pk.size));
  if (g_sequential_rate > 0) state.counters["of_sequential_read"] = rate / g_sequential_rate;
  if (g_parallel_rate > 0) state.counters["of_parallel_read"] = rate / g_parallel_rate;
  state.counters["direct"] = loader->reads_were_direct() ? 1 : 0;
  state.counters["cached_after_drop"] = cached;
  trevik::platform::aligned_free_checked(destination);
}
BENCHMARK(BM_LoadIntoRam)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
