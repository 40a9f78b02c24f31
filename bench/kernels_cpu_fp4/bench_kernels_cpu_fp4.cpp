// Weight streaming rate of the NVFP4, MXFP4 and EXL3 (3 bits) CPU rows at 1,
// 2 and 8 tokens, as a fraction of this machine's single-thread memory read
// bandwidth measured in the same run. The weights cycle through copies larger
// than the last-level cache, so every pass reads them from memory.
//
// BM_Resident times one thread on the engine's own route (native_job_rows and
// native_gu_rows) for NVFP4, MXFP4 and MXFP8 at 1 and 2 tokens over a single
// expert blob that stays in the caches: the rate at which one core works
// through weight bytes when memory is not the limit, by CPU time. A core
// shares the memory bus with the others at full load, so this rate must stay
// well above the all-thread read's share per thread for the kernel to keep up.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/streaming.h"
#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/block_format.h"
#include "kernels/cpu/cpu_features.h"
#include "kernels/cpu/exl3.h"
#include "kernels/cpu/expert_job.h"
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

// Arguments: tokens. One expert of a 2048-wide layer with a 768-wide hidden
// layer, built from normal values; `down` times the job rows, else the gate/up
// rows with the gate activation.
void BM_Resident(benchmark::State& state, ggml_type type, bool down) {
  if (!cpu_has_avx2()) {
    state.SkipWithError("this processor lacks the AVX2 level");
    return;
  }
  ActivationFormat f{};
  std::string error;
  if (!check_native_experts(type, type, 2048, 768, &f, &error, 0.0f)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const int tokens = static_cast<int>(state.range(0));
  std::mt19937 rng(3);
  std::normal_distribution<float> dist(0.0f, 0.05f);
  std::vector<std::uint8_t> blob(f.blob_bytes, 0);
  const auto fill = [&](ggml_type t, std::int64_t rows, std::int64_t n, std::uint64_t at) {
    std::vector<float> x(static_cast<std::size_t>(rows * n));
    for (float& v : x) v = dist(rng);
    block_formats[t].from_float(x.data(), blob.data() + at, static_cast<std::int64_t>(x.size()));
  };
  fill(f.gate_type, f.n_ff, f.n_in, 0);
  fill(f.up_type, f.n_ff, f.n_in, f.up_offset);
  fill(f.down_type, f.n_in, f.n_ff_padded, f.down_offset);
  if (f.tail_bytes == 16) {
    const float s[4] = {0.8f, 1.25f, 0.5f, 0.0f};
    std::memcpy(blob.data() + f.blob_bytes - 16, s, 16);
  }
  std::vector<std::vector<std::uint8_t>> acts;
  std::vector<const void*> ap;
  std::normal_distribution<float> unit(0.0f, 1.0f);
  for (int j = 0; j < tokens; ++j) {
    std::vector<float> v(static_cast<std::size_t>(down ? f.n_ff : f.n_in));
    for (float& x : v) x = unit(rng);
    acts.emplace_back(down ? f.down_act_bytes : f.gate_act_bytes);
    if (down) f.convert_padded(v.data(), acts.back().data());
    else f.convert(v.data(), acts.back().data());
    ap.push_back(acts.back().data());
  }
  const std::int64_t rows = down ? f.n_in : f.n_ff;
  std::vector<std::vector<float>> out(tokens, std::vector<float>(static_cast<std::size_t>(rows)));
  std::vector<float*> op;
  for (auto& o : out) op.push_back(o.data());
  const std::size_t weight_bytes = down ? static_cast<std::size_t>(f.n_in * f.down_row_bytes)
                                        : static_cast<std::size_t>(f.n_ff * (f.gate_row_bytes + f.up_row_bytes));
  state.SetLabel(std::string("cache-resident, one thread, ") +
                 expert_route_name(down ? native_job_route(f, tokens, current_cpu_levels())
                                        : native_gu_route(f, tokens, current_cpu_levels())));
  for (auto _ : state) {
    if (down) native_job_rows(f, blob.data(), ap.data(), tokens, op.data(), 0, static_cast<int>(rows));
    else native_gu_rows(f, blob.data(), ap.data(), tokens, op.data(), 0, static_cast<int>(rows));
    benchmark::DoNotOptimize(op[0][0]);
  }
  report_weight_rate(state, weight_bytes);
}

void shapes(benchmark::internal::Benchmark* b) {
  for (int tokens : {1, 2, 8}) b->Args({4096, 1536, tokens});
  b->ArgNames({"n", "rows", "tokens"})->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_MemoryRead)->Iterations(1);
BENCHMARK_CAPTURE(BM_Fp4, nvfp4, type_id::NVFP4)->Apply(shapes);
BENCHMARK_CAPTURE(BM_Fp4, mxfp4, type_id::MXFP4)->Apply(shapes);
BENCHMARK(BM_Exl3)->Apply(shapes);
void resident_tokens(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(2)->ArgName("tokens")->Unit(benchmark::kMicrosecond);
}
#define RESIDENT(name, type)                                                      \
  BENCHMARK_CAPTURE(BM_Resident, name##_down, type, true)->Apply(resident_tokens); \
  BENCHMARK_CAPTURE(BM_Resident, name##_gate_up, type, false)->Apply(resident_tokens)
RESIDENT(nvfp4, type_id::NVFP4);
RESIDENT(mxfp4, type_id::MXFP4);
RESIDENT(mxfp8, type_id::MXFP8);
#undef RESIDENT

}  // namespace

BENCHMARK_MAIN();
