// The host side of one qwen4exp window MoE layer whose routed experts all run on the CPU expert
// pool (expert_pool_window_layer, as the engine serves a layer): 8 tokens of 10 picks among 512
// Q4_K experts of 2048 x 512, as expert blob bytes read per second and as a fraction of a
// vector streaming read by the same number of threads measured in the same run (see
// bench/streaming.h). Every job reads the next of a set of blob copies that cycles past the
// last-level cache, so that its weights come from memory. The pool has one worker per usable
// CPU less one; the calling thread takes tasks too.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "bench/expert_layers.h"
#include "bench/streaming.h"
#include "core/expert_source.h"
#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/cpu_features.h"
#include "kernels/cpu/expert_pool.h"
#include "models/qwen4exp/serve/pool_window.h"

namespace {

using namespace trevik;
using namespace trevik::bench;
namespace cpu = trevik::kernels::cpu;

constexpr int64_t kExperts = 512, kWidth = 2048, kFf = 512, kTokens = 8, kPicks = 10;

// Each lookup answers the next blob copy in turn, so that no job reads a copy the caches hold.
class CopySource : public core::ExpertSource {
 public:
  const std::vector<uint8_t>* blobs = nullptr;
  uint64_t blob_bytes = 0;
  size_t copies = 0;
  size_t next = 0;
  const void* blob(int64_t, int64_t) override { return blobs->data() + (next++ % copies) * blob_bytes; }
  uint64_t lookups() const override { return 0; }
  const void* peek(int64_t, int64_t) const override { return nullptr; }
  bool is_mapped(int64_t, int64_t) const override { return false; }
  uint64_t device_view(int64_t, int64_t, uint64_t) const override { return 0; }
  uint64_t resident_version() const override { return 0; }
  void note_kept(int64_t, int64_t) override {}
  void prefetch(int64_t, const int*, int) override {}
  int64_t note_dropped(int64_t, int64_t) override { return 0; }
  bool device_readable(int64_t, uint64_t) const override { return false; }
  bool file_location(int64_t, int64_t, int*, uint64_t*) const override { return false; }
  bool copy(int64_t, int64_t, void*) override { return false; }
  bool advise(const std::pair<int, int>*, int) override { return false; }
};

void BM_WindowLayerCpu(benchmark::State& state) {
  if (!cpu::cpu_has_avx2()) {
    state.SkipWithError("this processor lacks the AVX2 level");
    return;
  }
  const int threads = static_cast<int>(state.range(0));
  std::string error;
  cpu::ActivationFormat f{};
  if (!cpu::check_native_experts(cpu::type_id::Q4_K, cpu::type_id::Q4_K, kWidth, kFf, &f, &error, 0.0f)) {
    state.SkipWithError(error.c_str());
    return;
  }
  f.activation.gelu = 0;
  std::mt19937 rng(3);
  size_t copies = 0;
  std::vector<uint8_t> blobs;
  blobs = cycled(blob_of(f, rng), &copies, 96);
  pack::ExpertLayout layout;
  layout.present = true;
  layout.layers = 1;
  layout.experts = kExperts;
  layout.rows = {f};
  layout.blob_bytes = {f.blob_bytes};

  // Routings of 10 distinct experts a token, drawn once.
  std::vector<std::vector<int32_t>> routings(16);
  double distinct = 0;
  for (auto& r : routings) {
    std::vector<int32_t> all(kExperts);
    for (int32_t e = 0; e < kExperts; ++e) all[static_cast<size_t>(e)] = e;
    std::vector<uint8_t> used(kExperts, 0);
    for (int t = 0; t < kTokens; ++t) {
      std::shuffle(all.begin(), all.end(), rng);
      for (int j = 0; j < kPicks; ++j) {
        r.push_back(all[static_cast<size_t>(j)]);
        used[static_cast<size_t>(all[static_cast<size_t>(j)])] = 1;
      }
    }
    distinct += static_cast<double>(std::count(used.begin(), used.end(), 1));
  }
  distinct /= static_cast<double>(routings.size());

  std::vector<float> rows(static_cast<size_t>(kTokens * kWidth));
  std::normal_distribution<float> d(0.0f, 1.0f);
  for (float& v : rows) v = d(rng);
  std::vector<float> out(static_cast<size_t>(kTokens * kPicks * kWidth));

  cpu::ExpertPool pool(threads - 1, 2);
  CopySource source;
  source.blobs = &blobs;
  source.blob_bytes = f.blob_bytes;
  source.copies = copies;
  models::qwen4exp::PoolWindow w;
  w.pool = &pool;
  w.source = &source;
  w.experts = kExperts;
  w.layout = &layout;
  w.freeze_estimate = 1;
  size_t i = 0;
  for (auto _ : state) {
    w.layer = 0;
    models::qwen4exp::expert_pool_window_layer(w, rows.data(), routings[i % routings.size()].data(), kTokens,
                                               kPicks, out.data());
    ++i;
    benchmark::DoNotOptimize(out.data());
  }
  if (w.failed) {
    state.SkipWithError(w.failure.c_str());
    return;
  }
  state.counters["experts"] = distinct;
  report_weight_rate(state, static_cast<size_t>(distinct * static_cast<double>(f.blob_bytes)), threads);
}

void all_threads(benchmark::internal::Benchmark* b) {
  b->Arg(std::max(usable_cpus(), 2))->ArgName("threads")->Unit(benchmark::kMicrosecond)->UseRealTime();
}

BENCHMARK(BM_StreamRead)->Apply(all_threads);
BENCHMARK(BM_WindowLayerCpu)->Apply(all_threads);

}  // namespace

int main(int argc, char** argv) { return run_weight_benchmarks(argc, argv, all_threads); }
