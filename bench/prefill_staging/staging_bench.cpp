// The prompt path's expert staging readers: blobs from RAM as a fraction of the memory copy
// rate, and blobs from a pack-like file (its pages dropped first) as a fraction of the file's
// sequential read rate, both baselines measured in the same run. The consumer takes each item
// as soon as it is ready, so the readers alone bound the rate.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/page_cache.h"
#include "platform/file.h"
#include "prefill/staging/expert_staging.h"

namespace {

namespace platform = trevik::platform;
using trevik::prefill::ExpertStaging;
using trevik::prefill::StagingItem;

constexpr uint64_t kBlob = 208896;  // Q8_0 gate, up and down at 256 x 256
constexpr int64_t kItems = 640;     // about 134 MB

struct Blobs {
  std::vector<uint8_t> ram;
  std::string path;
  bool ok = false;
  Blobs() : ram(kBlob * kItems) {
    std::mt19937_64 gen(5);
    for (size_t i = 0; i + 8 <= ram.size(); i += 8) {
      const uint64_t v = gen();
      std::memcpy(&ram[i], &v, 8);
    }
    path = "/tmp/trevik-bench-staging-" + std::to_string(getpid()) + ".bin";
    const int fd = platform::file_create(path);
    ok = fd >= 0 && platform::file_write_all_at(fd, ram.data(), ram.size(), 0);
    if (fd >= 0) platform::file_close(fd);
  }
  ~Blobs() { platform::file_remove(path); }
};

Blobs& blobs() {
  static Blobs b;
  return b;
}

double g_copy_rate = 0.0, g_read_rate = 0.0;

void BM_MemoryCopy(benchmark::State& state) {
  Blobs& b = blobs();
  std::vector<uint8_t> dst(b.ram.size());
  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::memcpy(dst.data(), b.ram.data(), b.ram.size());
    benchmark::DoNotOptimize(dst.data());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  g_copy_rate = static_cast<double>(state.iterations() * b.ram.size()) / seconds;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.ram.size()));
}
BENCHMARK(BM_MemoryCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SequentialRead(benchmark::State& state) {
  Blobs& b = blobs();
  if (!b.ok) {
    state.SkipWithError("cannot write the blob file");
    return;
  }
  std::vector<uint8_t> buffer(uint64_t{16} << 20);
  const int fd = platform::file_open_read(b.path);
  double seconds = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    trevik::bench::drop_page_cache(b.path);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t at = 0; at < b.ram.size(); at += buffer.size())
      if (platform::file_read_at(fd, buffer.data(), buffer.size(), at) <= 0) break;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  platform::file_close(fd);
  g_read_rate = static_cast<double>(state.iterations() * b.ram.size()) / seconds;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.ram.size()));
}
BENCHMARK(BM_SequentialRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One list through the readers; the consumer only marks items consumed.
void stage(benchmark::State& state, bool from_file) {
  Blobs& b = blobs();
  if (!b.ok) {
    state.SkipWithError("cannot write the blob file");
    return;
  }
  const int fd = from_file ? platform::file_open_read(b.path) : -1;
  ExpertStaging staging;
  if (!staging.start(kBlob, 4)) {
    state.SkipWithError("staging cannot start");
    return;
  }
  std::vector<StagingItem> items(kItems);
  for (int64_t d = 0; d < kItems; ++d)
    items[static_cast<size_t>(d)] = {b.ram.data() + d * kBlob, kBlob, fd, static_cast<uint64_t>(d) * kBlob};
  double seconds = 0.0;
  std::string error;
  for (auto _ : state) {
    state.PauseTiming();
    if (from_file) trevik::bench::drop_page_cache(b.path);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    if (!staging.submit(items, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    for (int64_t d = 0; d < kItems; ++d) {
      staging.wait_ready(d);
      staging.consume(d + 1);
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (fd >= 0) platform::file_close(fd);
  const double rate = static_cast<double>(state.iterations() * kItems * kBlob) / seconds;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kItems * kBlob));
  const double base = from_file ? g_read_rate : g_copy_rate;
  if (base > 0) state.counters[from_file ? "of_sequential_read" : "of_memory_copy"] = rate / base;
}

void BM_StagingFromRam(benchmark::State& state) {
  stage(state, false);
}
BENCHMARK(BM_StagingFromRam)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_StagingFromFile(benchmark::State& state) {
  stage(state, true);
}
BENCHMARK(BM_StagingFromFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
