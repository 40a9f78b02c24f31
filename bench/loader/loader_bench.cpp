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

double g_sequential_rate = 0.0;  // bytes per second, from BM_SequentialRead

// The baseline: one reader, 16 MiB unbuffered reads from the start to the end.
void BM_SequentialRead(benchmark::State& state) {
  BenchPack& pk = bench_pack();
  if (pk.size == 0) {
    state.SkipWithError("cannot write the pack");
    return;
  }
  void* buffer = trevik::platform::aligned_alloc_checked(kPiece, 4096);
  const int fd = trevik::platform::file_open_direct(pk.path);
  double seconds = 0.0, cached = 0.0;
  for (auto _ : state) {
    cached = std::max(cached, trevik::bench::drop_page_cache(pk.path));
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t at = 0; at < pk.size; at += kPiece) {
      const uint64_t n = std::min(kPiece, pk.size - at);
      if (trevik::platform::file_read_at(fd, buffer, (n + 4095) & ~uint64_t{4095}, at) <= 0) {
        state.SkipWithError("read failed");
        break;
      }
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  trevik::platform::file_close(fd);
  trevik::platform::aligned_free_checked(buffer);
  g_sequential_rate = static_cast<double>(state.iterations() * pk.size) / seconds;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pk.size));
  state.counters["GiB"] = static_cast<double>(pk.size) / (1ull << 30);
  state.counters["cached_after_drop"] = cached;
}
BENCHMARK(BM_SequentialRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

double g_parallel_rate = 0.0;  // bytes per second, from BM_ParallelRead

// The drive's limit with depth: 8 readers, each over its eighth of the file
// in 16 MiB unbuffered reads.
void BM_ParallelRead(benchmark::State& state) {
  BenchPack& pk = bench_pack();
  if (pk.size == 0) {
    state.SkipWithError("cannot write the pack");
    return;
  }
  constexpr int kReaders = 8;
  double seconds = 0.0, cached = 0.0;
  bool failed = false;
  for (auto _ : state) {
    cached = std::max(cached, trevik::bench::drop_page_cache(pk.path));
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> readers;
    std::atomic<bool> bad{false};
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&, r] {
        void* buffer = trevik::platform::aligned_alloc_checked(kPiece, 4096);
        const int fd = trevik::platform::file_open_direct(pk.path);
        const uint64_t pieces = (pk.size + kPiece - 1) / kPiece;
        for (uint64_t p = pieces * r / kReaders; p < pieces * (r + 1) / kReaders; ++p) {
          const uint64_t at = p * kPiece, n = std::min(kPiece, pk.size - at);
          if (trevik::platform::file_read_at(fd, buffer, (n + 4095) & ~uint64_t{4095}, at) <= 0) bad = true;
        }
        trevik::platform::file_close(fd);
        trevik::platform::aligned_free_checked(buffer);
      });
    }
    for (std::thread& t : readers) t.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    failed = failed || bad;
  }
  if (failed) state.SkipWithError("read failed");
  g_parallel_rate = static_cast<double>(state.iterations() * pk.size) / seconds;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pk.size));
  state.counters["cached_after_drop"] = cached;
}
BENCHMARK(BM_ParallelRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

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
    cached = std::max(cached, trevik::bench::drop_page_cache(pk.path));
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
