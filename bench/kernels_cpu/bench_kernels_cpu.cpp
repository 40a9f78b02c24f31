// Weight streaming rate of the CPU expert row kernels, as a fraction of this
// machine's single-thread memory read bandwidth measured in the same run.
// The weights cycle through copies larger than the last-level cache, so
// every pass reads them from memory.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "bench/streaming.h"
#include "kernels/cpu/block_format.h"
#include "kernels/cpu/cpu_features.h"
#include "kernels/cpu/mxfp8.h"
#include "kernels/cpu/quant_rows.h"
#include "kernels/cpu/reference.h"

namespace {

using namespace trevik::kernels::cpu;
using namespace trevik::bench;

// One matrix of `rows` rows of `n` values, copied until the copies exceed
// the stream size, against n_act activations.
void BM_Rows(benchmark::State& state, ggml_type type) {
  if (!cpu_has_avx2()) {
    state.SkipWithError("this processor lacks the AVX2 level");
    return;
  }
  const int n = static_cast<int>(state.range(0));
  const int rows = static_cast<int>(state.range(1));
  const int n_act = static_cast<int>(state.range(2));
  const std::uint64_t row_bytes = block_row_bytes(type, static_cast<std::uint64_t>(n));
  const std::size_t matrix = row_bytes * static_cast<std::size_t>(rows);

  std::mt19937 rng(1);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> x(static_cast<std::size_t>(n) * rows);
  for (float& v : x) v = dist(rng);
  std::vector<std::uint8_t> one(matrix);
  block_formats[type].from_float(x.data(), one.data(), static_cast<std::int64_t>(x.size()));
  std::size_t copies = 0;
  const std::vector<std::uint8_t> weights = cycled(one, &copies);

  const ggml_type act_type = cpu_type_traits(type)->vec_dot_type;
  std::vector<std::vector<std::uint8_t>> acts(n_act);
  std::vector<std::vector<float>> prepared(n_act);
  std::vector<const void*> act_ptrs;
  std::vector<const float*> prep_ptrs;
  for (int j = 0; j < n_act; ++j) {
    std::vector<float> a(static_cast<std::size_t>(n));
    for (float& v : a) v = dist(rng);
    acts[j].resize(block_row_bytes(act_type, static_cast<std::uint64_t>(n)));
    if (act_type == type_id::Q8_K) reference::q8_K_from_float(a.data(), acts[j].data(), n);
    else cpu_type_traits(act_type)->from_float(a.data(), acts[j].data(), n);
    act_ptrs.push_back(acts[j].data());
    if (type == type_id::MXFP8) {
      prepared[j].resize(static_cast<std::size_t>(n / 128) * mxfp8_prepared_group_floats);
      mxfp8_prepare_activation(n, acts[j].data(), prepared[j].data());
      prep_ptrs.push_back(prepared[j].data());
    }
  }
  std::vector<std::vector<float>> out(n_act, std::vector<float>(static_cast<std::size_t>(rows)));
  std::vector<float*> outs;
  for (auto& o : out) outs.push_back(o.data());

  std::size_t c = 0;
  for (auto _ : state) {
    const std::uint8_t* w = weights.data() + c * matrix;
    if (type == type_id::MXFP8) mxfp8_rows(n, w, row_bytes, prep_ptrs.data(), n_act, outs.data(), 0, rows);
    else quant_rows(type, w, row_bytes, n, act_ptrs.data(), n_act, outs.data(), 0, rows);
    benchmark::DoNotOptimize(outs[0][0]);
    c = c + 1 == copies ? 0 : c + 1;
  }
  report_weight_rate(state, matrix);
}

void shapes(benchmark::internal::Benchmark* b) {
  for (auto [n, rows] : {std::pair{2048, 768}, std::pair{4096, 1536}})
    for (int n_act : {1, 2, 4, 8}) b->Args({n, rows, n_act});
  b->ArgNames({"n", "rows", "acts"})->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_MemoryRead)->Iterations(1);
BENCHMARK_CAPTURE(BM_Rows, q4_K, type_id::Q4_K)->Apply(shapes);
BENCHMARK_CAPTURE(BM_Rows, q6_K, type_id::Q6_K)->Apply(shapes);
BENCHMARK_CAPTURE(BM_Rows, q8_0, type_id::Q8_0)->Apply(shapes);
BENCHMARK_CAPTURE(BM_Rows, mxfp8, type_id::MXFP8)->Apply(shapes);

}  // namespace

BENCHMARK_MAIN();
