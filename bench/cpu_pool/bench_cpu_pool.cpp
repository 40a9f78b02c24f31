// Weight streaming rate of the CPU expert pool (ExpertPool::run, as the
// engine runs a layer's routed experts) for every block type of the expert
// benchmarks, at 1 and 2 tokens (and 8 for Q4_K and Q8_0) with 8 and 32
// experts per batch, as a fraction of a vector streaming read by the same
// number of threads measured in the same run (before the pool and again
// after it; see bench/streaming.h), on one thread and on all usable CPUs.
// On all CPUs the pool has one worker per usable CPU less one: the calling
// thread takes tasks too, so the threads that compute are as many as the
// usable CPUs; on one thread the caller takes every task. Each batch takes the next experts from
// copies that cycle past the last-level cache, so that every batch reads
// its weights from memory.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bench/expert_layers.h"
#include "bench/streaming.h"
#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/cpu_features.h"
#include "kernels/cpu/expert_pool.h"

namespace {

using namespace trevik::kernels::cpu;
using namespace trevik::bench;

// Arguments: experts per batch, tokens, threads (the pool's workers and the
// caller).
void BM_Pool(benchmark::State& state, ggml_type type) {
  if (!cpu_has_avx2()) {
    state.SkipWithError("this processor lacks the AVX2 level");
    return;
  }
  const int experts = static_cast<int>(state.range(0));
  const int tokens = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  const ExpertLayer& l = expert_layer(type);
  if (!l.error.empty()) {
    state.SkipWithError(l.error.c_str());
    return;
  }
  const ActivationFormat& f = l.format;
  std::vector<float> out(static_cast<std::size_t>(experts) * tokens * f.n_in);
  std::vector<CpuJob> jobs(static_cast<std::size_t>(experts));
  for (int x = 0; x < experts; ++x) {
    CpuJob& job = jobs[static_cast<std::size_t>(x)];
    job.rows = tokens;
    for (int r = 0; r < tokens; ++r) {
      job.in[r] = l.gate_acts[static_cast<std::size_t>(r)].data();
      job.out[r] = out.data() + (static_cast<std::size_t>(x) * tokens + r) * f.n_in;
    }
  }
  ExpertPool pool(std::max(threads - 1, 1), 2);
  if (threads == 1) pool.set_caller_only();
  std::size_t next = 0;
  for (auto _ : state) {
    for (CpuJob& job : jobs) job.blob = l.blob(next++);
    pool.run(f, jobs.data(), experts);
    benchmark::DoNotOptimize(out.data());
  }
  report_weight_rate(state, static_cast<std::size_t>(f.blob_bytes) * experts, threads);
}

// One thread, then all usable CPUs.
std::vector<int> pool_threads() {
  std::vector<int> t{1};
  if (usable_cpus() >= 2) t.push_back(usable_cpus());
  return t;
}

void shapes(benchmark::internal::Benchmark* b, std::vector<int> tokens) {
  for (const int threads : pool_threads())
    for (const int experts : {8, 32})
      for (const int t : tokens) b->Args({experts, t, threads});
  b->ArgNames({"experts", "tokens", "threads"})->Unit(benchmark::kMicrosecond)->UseRealTime();
}
void shapes_12(benchmark::internal::Benchmark* b) { shapes(b, {1, 2}); }
void shapes_128(benchmark::internal::Benchmark* b) { shapes(b, {1, 2, 8}); }

// The readings of the pool's thread counts.
void stream_read_all(benchmark::internal::Benchmark* b) {
  for (const int t : pool_threads()) b->Arg(t);
  b->ArgName("threads")->Unit(benchmark::kMicrosecond)->UseRealTime();
}

BENCHMARK(BM_StreamRead)->Apply(stream_read_all);
#define POOL(name, type)                                                                             \
  BENCHMARK_CAPTURE(BM_Pool, name, type)                                                             \
      ->Apply(type == type_id::Q4_K || type == type_id::Q8_0 ? shapes_128 : shapes_12);
TREVIK_EXPERT_BLOCK_TYPES(POOL)
#undef POOL

}  // namespace

int main(int argc, char** argv) { return run_weight_benchmarks(argc, argv, stream_read_all); }
