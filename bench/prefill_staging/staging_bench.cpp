// The prompt path's expert staging readers: blobs from RAM as a fraction of the memory copy
// rate and of the streaming read bandwidth at the readers' thread count, and blobs read from a
// pack (each item at the place the pack's file expert source gives, its pages dropped first) as
// a fraction of the pack's sequential read rate; every baseline is measured in the same run. The
// consumer takes each item as soon as it is ready, so the readers alone bound the rate.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/page_cache.h"
#include "bench/streaming.h"
#include "core/file_expert_source.h"
#include "core/memory_figures.h"
#include "pack/expert_layout.h"
#include "pack/pack_file.h"
#include "platform/file.h"
#include "prefill/staging/expert_staging.h"
#include "tools/packgen/packgen.h"

namespace {

namespace core = trevik::core;
namespace pg = trevik::tools::packgen;
namespace platform = trevik::platform;
using trevik::prefill::ExpertStaging;
using trevik::prefill::StagingItem;

constexpr uint64_t kBlob = 208896;  // Q8_0 gate, up and down at 256 x 256
constexpr int64_t kLayers = 4, kExperts = 160;
constexpr int64_t kItems = kLayers * kExperts;  // about 134 MB
constexpr int kReaders = 4;                     // the most readers a RAM list runs on

// The blobs twice: in RAM, and as the experts section of a pack (its layout published, its
// file expert source open for the items' places).
struct Blobs {
  std::vector<uint8_t> ram;
  std::string path;
  trevik::pack::PackFile file;
  trevik::pack::PackSection section;
  core::FileExpertSource source;
  std::string error;
  bool ok = false;
  Blobs() : ram(kBlob * kItems) {
    std::mt19937_64 gen(5);
    for (size_t i = 0; i + 8 <= ram.size(); i += 8) {
      const uint64_t v = gen();
      std::memcpy(&ram[i], &v, 8);
    }
    path = "/tmp/trevik-bench-staging-" + std::to_string(getpid()) + ".trevik";
    std::string layout = "# experts v6 (n_expert " + std::to_string(kExperts) + ")\n";
    for (int64_t l = 0; l < kLayers; ++l)
      layout += std::to_string(l) + " 8 8 " + std::to_string(l * kExperts * kBlob) + " " + std::to_string(kBlob) + "\n";
    pg::PackSpec spec;
    spec.sections.emplace_back("experts", ram);
    spec.sections.emplace_back("experts.layout", std::vector<uint8_t>(layout.begin(), layout.end()));
    core::set_ram_guard(0);
    ok = pg::write_pack(spec, path, error) && file.open(path, error) &&
         trevik::pack::load_expert_layout(layout, kLayers, kExperts, error, 256, 256, 0);
    if (ok) {
      section = file.section("experts");
      ok = source.open(section, kLayers, kExperts, error);
    }
  }
  ~Blobs() {
    source.close();
    platform::file_remove(path);
  }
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

// The pack's experts section read front to back in 16 MiB pieces, its pages dropped first.
void BM_SequentialRead(benchmark::State& state) {
  Blobs& b = blobs();
  if (!b.ok) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  std::vector<uint8_t> buffer(uint64_t{16} << 20);
  const int fd = platform::file_open_read(b.path);
  double seconds = 0.0, cached = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    cached = std::max(cached, trevik::bench::drop_page_cache(b.path));
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t at = 0; at < b.ram.size(); at += buffer.size())
      if (platform::file_read_at(fd, buffer.data(), buffer.size(), b.section.offset + at) <= 0) break;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  platform::file_close(fd);
  g_read_rate = static_cast<double>(state.iterations() * b.ram.size()) / seconds;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.ram.size()));
  state.counters["pages_cached"] = cached;  // what the drop left (a tmpfs keeps it all)
}
BENCHMARK(BM_SequentialRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One list of every blob through the readers; the consumer only marks items consumed.
void stage(benchmark::State& state, bool from_pack) {
  Blobs& b = blobs();
  if (!b.ok) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  std::vector<StagingItem> items(kItems);
  for (int64_t d = 0; d < kItems; ++d) {
    StagingItem& item = items[static_cast<size_t>(d)];
    const int64_t l = d / kExperts, e = d % kExperts;
    item.host = b.ram.data() + d * kBlob;
    item.bytes = kBlob;
    if (from_pack) {
      // The pack's own place of the blob, its mapped view as the fallback copy.
      int fd = -1;
      uint64_t offset = 0;
      if (!b.source.file_location(l, e, &fd, &offset)) {
        state.SkipWithError("the file expert source gives no place in the pack");
        return;
      }
      item.host = static_cast<const uint8_t*>(b.source.file_view(l, e));
      item.file = fd;
      item.offset = offset;
    }
  }
  ExpertStaging staging;
  if (!staging.start(kBlob, kReaders)) {
    state.SkipWithError("staging cannot start");
    return;
  }
  double seconds = 0.0, cached = 0.0;
  std::string error;
  for (auto _ : state) {
    state.PauseTiming();
    if (from_pack) cached = std::max(cached, trevik::bench::drop_page_cache(b.path));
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
  const double rate = static_cast<double>(state.iterations() * kItems * kBlob) / seconds;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kItems * kBlob));
  if (from_pack) {
    if (g_read_rate > 0) state.counters["of_sequential_read"] = rate / g_read_rate;
    state.counters["pages_cached"] = cached;
  } else {
    if (g_copy_rate > 0) state.counters["of_memory_copy"] = rate / g_copy_rate;
    // A copy reads and writes each byte; the readers' read side against what the same number
    // of threads can stream.
    state.counters["of_stream_read"] = rate / trevik::bench::stream_read_bandwidth(kReaders);
  }
}

void BM_StagingFromRam(benchmark::State& state) {
  stage(state, false);
}
BENCHMARK(BM_StagingFromRam)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_StagingFromPack(benchmark::State& state) {
  stage(state, true);
}
BENCHMARK(BM_StagingFromPack)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
