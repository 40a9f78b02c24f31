// PROBE's host-memory job (one word read per 64-byte line of each sampled
// expert blob, on every pool worker) against the all-core streaming read of
// this machine measured in the same run. Host CPU figures only.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "bench/streaming.h"
#include "kernels/cpu/expert_pool.h"
#include "program/serve/probe_rates.h"

namespace trevik::bench {
namespace {

constexpr std::size_t kBlobBytes = std::size_t{2} << 20;
constexpr std::size_t kBlobs = 128;  // 256 MiB, well past the last-level cache

void BM_ProbeHostMemoryJob(benchmark::State& state) {
  std::vector<std::vector<std::uint64_t>> memory(kBlobs, std::vector<std::uint64_t>(kBlobBytes / 8));
  std::vector<const void*> blobs;
  for (auto& blob : memory) {
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = i * 0x9E3779B97F4A7C15ull;
    blobs.push_back(blob.data());
  }
  const int workers = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  kernels::cpu::ExpertPool pool(workers, 0);
  const int active = pool.set_active_workers(static_cast<int>(state.range(0)) > 0 ? static_cast<int>(state.range(0))
                                                                                   : workers);
  double best = 0.0;
  for (auto _ : state) {
    const double gbps = program::serve::host_read_rate(pool, blobs, blobs.size(), kBlobBytes, active);
    best = std::max(best, gbps);
  }
  const double limit = read_bandwidth_all_cores() / 1e9;
  state.counters["workers"] = active;
  state.counters["job_gbps"] = best;
  state.counters["all_core_read_gbps"] = limit;
  state.counters["ratio_to_all_core_read"] = limit > 0.0 ? best / limit : 0.0;
}
BENCHMARK(BM_ProbeHostMemoryJob)->Arg(1)->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trevik::bench
BENCHMARK_MAIN();
