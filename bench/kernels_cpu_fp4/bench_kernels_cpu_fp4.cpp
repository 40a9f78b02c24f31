// Weight streaming rate of the NVFP4, MXFP4 and EXL3 (3 bits) CPU rows at 1
// and 8 tokens, as a fraction of this machine's single-thread memory read
// bandwidth measured in the same run. The weights cycle through copies larger
// than the last-level cache, so every pass reads them from memory.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "bench/streaming.h"
#include "kernels/cpu/block_format.h"
#include "kernels/cpu/cpu_features.h"
#include "kernels/cpu/exl3.h"
#include "kernels/cpu/fp4.h"
#include "kernels/cpu/reference.h"

namespace {

using namespace trevik::kernels::cpu;
using namespace trevik::bench;

// NVFP4 or MXFP4 job rows: rows x n against `tokens` Q8_0 activation rows,
// through the entries the expert dispatch picks on this processor.
void BM_Fp4(benchmark::State& state, ggml_type type) {
  if (!cpu_has_avx2()) {
    state.SkipWithError("this processor lacks the AVX2 level");
    return;
  }
  const int n = static_cast<int>(state.range(0)), rows = static_cast<int>(state.range(1));
  const int tokens = static_cast<int>(state.range(2));
  const std::uint64_t row_bytes = block_row_bytes(type, static_cast<std::uint64_t>(n));
  std::mt19937 rng(1);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> x(static_cast<std::size_t>(n) * rows);
  for (float& v : x) v = dist(rng);
  std::vector<std::uint8_t> one(row_bytes * rows);
  block_formats[type].from_float(x.data(), one.data(), static_cast<std::int64_t>(x.size()));
  std::size_t copies = 0;
  const std::vector<std::uint8_t> weights = cycled(one, &copies);
  std::vector<std::vector<std::uint8_t>> acts(tokens);
  std::vector<const void*> ap;
  for (auto& a : acts) {
    std::vector<float> v(static_cast<std::size_t>(n));
    for (float& f : v) f = dist(rng);
    a.resize(block_row_bytes(type_id::Q8_0, static_cast<std::uint64_t>(n)));
    reference::q8_0_from_float(v.data(), a.data(), n);
    ap.push_back(a.data());
  }
  std::vector<std::vector<float>> out(tokens, std::vector<float>(rows));
  std::vector<float*> op;
  for (auto& o : out) op.push_back(o.data());
  const bool a512 = cpu_has_avx512();
  std::size_t c = 0;
  for (auto _ : state) {
    const std::uint8_t* w = weights.data() + c * one.size();
    if (type == type_id::NVFP4) {
      if (a512) nvfp4_rows_avx512(w, row_bytes, n, 1.0f, ap.data(), tokens, op.data(), 0, rows);
      else nvfp4_rows_avx2(w, row_bytes, n, 1.0f, ap.data(), tokens, op.data(), 0, rows);
    } else {
      if (a512) mxfp4_rows_avx512(w, row_bytes, n, ap.data(), tokens, op.data(), 0, rows);
      else mxfp4_rows_avx2(w, row_bytes, n, ap.data(), tokens, op.data(), 0, rows);
    }
    benchmark::DoNotOptimize(op[0][0]);
    c = c + 1 == copies ? 0 : c + 1;
  }
  report_weight_rate(state, one.size());
}

// EXL3 3-bit rows (raw products of prepared inputs) at this processor's level.
void BM_Exl3(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0)), rows = static_cast<int>(state.range(1));
  const int tokens = static_cast<int>(state.range(2));
  const int k2 = 6;
  std::mt19937 rng(2);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<std::uint8_t> one(static_cast<std::size_t>(rows) * n * k2 / 16);
  for (auto& b : one) b = static_cast<std::uint8_t>(byte(rng));
  std::size_t copies = 0;
  const std::vector<std::uint8_t> weights = cycled(one, &copies);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<std::uint16_t> scales(static_cast<std::size_t>(n), 0x3C00);
  Exl3Scratch* s = exl3_scratch();
  std::vector<const Exl3PreparedInput*> ip;
  for (int t = 0; t < tokens; ++t) {
    std::vector<float> v(static_cast<std::size_t>(n));
    for (float& f : v) f = dist(rng);
    exl3_prepare_input(exl3_isa_level(), v.data(), scales.data(), n, &s->slots[t]);
    ip.push_back(&s->slots[t]);
  }
  std::vector<std::vector<float>> out(tokens, std::vector<float>(rows));
  std::vector<float*> op;
  for (auto& o : out) op.push_back(o.data());
  std::size_t c = 0;
  for (auto _ : state) {
    exl3_rows(exl3_isa_level(), 160 + k2, weights.data() + c * one.size(), n, ip.data(), tokens, op.data(), 0, rows);
    benchmark::DoNotOptimize(op[0][0]);
    c = c + 1 == copies ? 0 : c + 1;
  }
  report_weight_rate(state, one.size());
}

void shapes(benchmark::internal::Benchmark* b) {
  for (int tokens : {1, 8}) b->Args({4096, 1536, tokens});
  b->ArgNames({"n", "rows", "tokens"})->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_MemoryRead)->Iterations(1);
BENCHMARK_CAPTURE(BM_Fp4, nvfp4, type_id::NVFP4)->Apply(shapes);
BENCHMARK_CAPTURE(BM_Fp4, mxfp4, type_id::MXFP4)->Apply(shapes);
BENCHMARK(BM_Exl3)->Apply(shapes);

}  // namespace

BENCHMARK_MAIN();
