// Weight streaming rate of the CPU expert pool on every core, as a fraction
// of this machine's all-core memory read bandwidth measured in the same run.
// Each batch takes the next experts from a ring of copies larger than the
// last-level cache, so that every batch reads its weights from memory.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/streaming.h"
#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/block_format.h"
#include "kernels/cpu/cpu_features.h"
#include "kernels/cpu/expert_pool.h"

namespace {

using namespace trevik::kernels::cpu;
using namespace trevik::bench;

constexpr int kHidden = 2048;
constexpr int kIntermediate = 768;

// One expert of the layer from random values, in its block formats.
std::vector<std::uint8_t> one_expert(const ActivationFormat& f) {
  std::mt19937 rng(1);
  std::normal_distribution<float> d(0.0f, 0.05f);
  std::vector<std::uint8_t> blob(f.blob_bytes, 0);
  auto fill = [&](ggml_type t, std::uint8_t* dst, int rows, int n) {
    std::vector<float> x(static_cast<std::size_t>(rows) * n);
    for (float& v : x) v = d(rng);
    block_formats[t].from_float(x.data(), dst, static_cast<std::int64_t>(x.size()));
  };
  fill(f.gate_type, blob.data(), kIntermediate, kHidden);
  fill(f.up_type, blob.data() + f.up_offset, kIntermediate, kHidden);
  fill(f.down_type, blob.data() + f.down_offset, kHidden, static_cast<int>(f.n_ff_padded));
  return blob;
}

// n experts of `rows` tokens per batch, on one worker per hardware thread
// less the host's.
void BM_Pool(benchmark::State& state, ggml_type type) {
  if (!cpu_has_avx2()) {
    state.SkipWithError("this processor lacks the AVX2 level");
    return;
  }
  const int experts = static_cast<int>(state.range(0));
  const int rows = static_cast<int>(state.range(1));
  ActivationFormat f{};
  std::string err;
  if (!check_native_experts(type, type, kHidden, kIntermediate, &f, &err, 0.0f)) {
    state.SkipWithError(err.c_str());
    return;
  }
  std::size_t ring = 0;
  const std::vector<std::uint8_t> w = cycled(one_expert(f), &ring, static_cast<std::size_t>(experts) + 1);

  std::mt19937 rng(2);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<std::vector<std::uint8_t>> acts(static_cast<std::size_t>(rows),
                                              std::vector<std::uint8_t>(f.gate_act_bytes));
  for (auto& a : acts) {
    std::vector<float> x(kHidden);
    for (float& v : x) v = d(rng);
    f.convert(x.data(), a.data());
  }
  std::vector<float> out(static_cast<std::size_t>(experts) * rows * kHidden);
  std::vector<CpuJob> jobs(static_cast<std::size_t>(experts));
  for (int x = 0; x < experts; ++x) {
    jobs[static_cast<std::size_t>(x)].rows = rows;
    for (int r = 0; r < rows; ++r) {
      jobs[static_cast<std::size_t>(x)].in[r] = acts[static_cast<std::size_t>(r)].data();
      jobs[static_cast<std::size_t>(x)].out[r] =
          out.data() + (static_cast<std::size_t>(x) * rows + r) * kHidden;
    }
  }
  const int workers = std::max(1, static_cast<int>(std::thread::hardware_concurrency()) - 1);
  ExpertPool pool(workers, 2);
  std::size_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int x = 0; x < experts; ++x) {
      jobs[static_cast<std::size_t>(x)].blob = w.data() + (next % ring) * f.blob_bytes;
      ++next;
    }
    state.ResumeTiming();
    pool.run(f, jobs.data(), experts);
    benchmark::DoNotOptimize(out.data());
  }
  const double bytes = static_cast<double>(f.blob_bytes) * experts * static_cast<double>(state.iterations());
  state.counters["weight_bytes_per_second"] = benchmark::Counter(bytes, benchmark::Counter::kIsRate);
  state.counters["fraction_of_all_core_read_bandwidth"] =
      benchmark::Counter(bytes / read_bandwidth_all_cores(), benchmark::Counter::kIsRate);
  state.counters["workers"] = workers;
}

void BM_MemoryReadAllCores(benchmark::State& state) {
  const double bw = read_bandwidth_all_cores();
  for (auto _ : state) benchmark::DoNotOptimize(bw);
  state.counters["read_bytes_per_second"] = bw;
}

void shapes(benchmark::internal::Benchmark* b) {
  for (int experts : {8, 32, 96})
    for (int rows : {1, 8}) b->Args({experts, rows});
  b->ArgNames({"experts", "rows"})->UseRealTime();
}

}  // namespace

BENCHMARK(BM_MemoryReadAllCores)->Iterations(1);
BENCHMARK_CAPTURE(BM_Pool, q4_K, type_id::Q4_K)->Apply(shapes);
BENCHMARK_CAPTURE(BM_Pool, q8_0, type_id::Q8_0)->Apply(shapes);

BENCHMARK_MAIN();
