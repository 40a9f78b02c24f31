// The blob read rate of one inkling2 CPU-experts layer job: a window's rows at the model's width
// (2304) each routed to 8 experts of a layer of 256 Q8_0 experts, the experts that the card does
// not hold computed by the CPU expert pool as the job runs them (one pool job per expert, at most
// 8 of its pairs, rows converted with the family's softcapped gate and up activation), as a
// fraction of a vector streaming read by the same number of threads measured in the same run
// (bench/streaming.h). Each job takes the next experts from copies that cycle past the last-level
// cache, so that every blob comes from memory.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "bench/expert_layers.h"
#include "bench/streaming.h"
#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/cpu_features.h"
#include "kernels/cpu/expert_pool.h"

namespace {

using namespace trevik::kernels::cpu;
using namespace trevik::bench;

constexpr std::int64_t kWidth = 2304;  // the only width the family runs
constexpr std::int64_t kExpertFf = 1024;
constexpr int kExperts = 256;
constexpr int kTopK = 8;

struct Layer {
  ActivationFormat format{};
  std::string error;
  std::vector<std::uint8_t> blobs;  // copies of one blob, cycling past the caches
  std::size_t copies = 0;
  std::vector<std::vector<std::uint8_t>> rows;  // converted input rows
  const std::uint8_t* blob(std::size_t c) const { return blobs.data() + (c % copies) * format.blob_bytes; }
};

const Layer& layer() {
  static std::unique_ptr<Layer> l = [] {
    auto out = std::make_unique<Layer>();
    if (!check_native_experts(type_id::Q8_0, type_id::Q8_0, kWidth, kExpertFf, &out->format, &out->error, 0.0f))
      return out;
    out->format.activation.gate_softcap = 20.0f;
    out->format.activation.up_softcap = 20.0f;
    std::mt19937 rng(7);
    out->blobs = cycled(blob_of(out->format, rng), &out->copies);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (int r = 0; r < 16; ++r) {
      std::vector<float> x(kWidth);
      for (float& v : x) v = normal(rng);
      out->rows.emplace_back(out->format.gate_act_bytes);
      out->format.convert(x.data(), out->rows.back().data());
    }
    return out;
  }();
  return *l;
}

// Arguments: window rows, the share of the routed pairs whose experts are in RAM (percent),
// threads (the pool's workers and the caller).
void BM_LayerJob(benchmark::State& state) {
  if (!cpu_has_avx2()) {
    state.SkipWithError("this processor lacks the AVX2 level");
    return;
  }
  const Layer& l = layer();
  if (!l.error.empty()) {
    state.SkipWithError(l.error.c_str());
    return;
  }
  const int rows = static_cast<int>(state.range(0));
  const int in_ram = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  // The routing: row r chooses experts (r * 5 + k * 31) mod 256, distinct within a row; the first
  // in_ram percent of the experts live in RAM. Pairs gather into one job per expert, 8 at most.
  std::vector<int> job_of(kExperts, -1);
  std::vector<CpuJob> jobs;
  std::vector<float> out(static_cast<std::size_t>(rows) * kTopK * kWidth);
  for (int r = 0; r < rows; ++r)
    for (int k = 0; k < kTopK; ++k) {
      const int e = (r * 5 + k * 31) % kExperts;
      if (e * 100 >= in_ram * kExperts) continue;
      int& j = job_of[static_cast<std::size_t>(e)];
      if (j < 0 || jobs[static_cast<std::size_t>(j)].rows >= CpuJob::max_rows) {
        jobs.emplace_back();
        j = static_cast<int>(jobs.size() - 1);
      }
      CpuJob& job = jobs[static_cast<std::size_t>(j)];
      job.in[job.rows] = l.rows[static_cast<std::size_t>(r)].data();
      job.out[job.rows] = out.data() + (static_cast<std::size_t>(r) * kTopK + k) * kWidth;
      ++job.rows;
    }
  if (jobs.empty()) {
    state.SkipWithError("no pair of the window is routed into RAM");
    return;
  }
  ExpertPool pool(std::max(threads - 1, 1), 2);
  if (threads == 1) pool.set_caller_only();
  std::size_t next = 0;
  for (auto _ : state) {
    for (CpuJob& job : jobs) job.blob = l.blob(next++);
    pool.run(l.format, jobs.data(), static_cast<int>(jobs.size()));
    benchmark::DoNotOptimize(out.data());
  }
  report_weight_rate(state, static_cast<std::size_t>(l.format.blob_bytes) * jobs.size(), threads);
}

std::vector<int> pool_threads() {
  std::vector<int> t{1};
  if (usable_cpus() >= 2) t.push_back(usable_cpus());
  return t;
}

void shapes(benchmark::internal::Benchmark* b) {
  for (const int threads : pool_threads())
    for (const int rows : {1, 4, 16})
      for (const int in_ram : {50, 100}) b->Args({rows, in_ram, threads});
  b->ArgNames({"rows", "ram_percent", "threads"})->Unit(benchmark::kMicrosecond)->UseRealTime();
}

void stream_read_all(benchmark::internal::Benchmark* b) {
  for (const int t : pool_threads()) b->Arg(t);
  b->ArgName("threads")->Unit(benchmark::kMicrosecond)->UseRealTime();
}

BENCHMARK(BM_StreamRead)->Apply(stream_read_all);
BENCHMARK(BM_LayerJob)->Apply(shapes);

}  // namespace

int main(int argc, char** argv) { return run_weight_benchmarks(argc, argv, stream_read_all); }
