// Weight rates of the IQ row kernels.
// - BM_IqRows: streaming, as a fraction of this machine's single-thread
//   memory read bandwidth measured in the same run. The weights cycle through
//   copies larger than the last-level cache, so every pass reads them from
//   memory.
// - BM_IqResident: one thread on the engine's own route (native_job_rows for
//   the down rows, native_gu_rows for gate/up) over one expert blob that stays
//   in the caches, in weight bytes per second of CPU time: the compute limit
//   of the kernel, apart from the memory system. It is not a streaming rate.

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
#include "kernels/cpu/expert_job.h"
#include "kernels/cpu/iq_rows.h"
#include "kernels/cpu/scalar_numbers.h"

namespace {

using namespace trevik::kernels::cpu;
using namespace trevik::bench;

// Random superblocks with moderate scales (the IQ formats have no quantizer
// here; the kernels' speed does not depend on the values).
std::vector<std::uint8_t> random_matrix(ggml_type type, std::size_t bytes, std::mt19937& rng) {
  std::vector<std::uint8_t> w(bytes);
  std::uniform_int_distribution<int> byte(0, 255);
  for (auto& b : w) b = static_cast<std::uint8_t>(byte(rng));
  const std::size_t sb = block_bytes(type);
  const std::uint16_t h = float_to_half(0.01f);
  for (std::size_t s = 0; s < bytes / sb; ++s) std::memcpy(w.data() + s * sb, &h, 2);
  return w;
}

void BM_IqRows(benchmark::State& state, ggml_type type) {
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
  const std::vector<std::uint8_t> one = random_matrix(type, matrix, rng);
  std::size_t copies = 0;
  const std::vector<std::uint8_t> weights = cycled(one, &copies);

  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<std::vector<std::uint8_t>> acts(n_act);
  std::vector<const void*> act_ptrs;
  for (int j = 0; j < n_act; ++j) {
    std::vector<float> a(static_cast<std::size_t>(n));
    for (float& v : a) v = dist(rng);
    acts[j].resize(static_cast<std::size_t>(n / 256) * 292);
    quantize_row_q8_K_avx2(a.data(), acts[j].data(), n);
    act_ptrs.push_back(acts[j].data());
  }
  std::vector<std::vector<float>> out(n_act, std::vector<float>(static_cast<std::size_t>(rows)));
  std::vector<float*> outs;
  for (auto& o : out) outs.push_back(o.data());

  std::size_t c = 0;
  for (auto _ : state) {
    iq256_rows(static_cast<std::uint32_t>(type), weights.data() + c * matrix, row_bytes, n, act_ptrs.data(),
               n_act, outs.data(), 0, rows);
    benchmark::DoNotOptimize(outs[0][0]);
    c = c + 1 == copies ? 0 : c + 1;
  }
  report_weight_rate(state, matrix);
}

// Arguments: tokens. One blob of a 2048-wide layer with 768 hidden values
// (gate, up and down of the type), run again and again by one thread.
void BM_IqResident(benchmark::State& state, ggml_type type, bool down) {
  if (!cpu_has_avx2()) {
    state.SkipWithError("this processor lacks the AVX2 level");
    return;
  }
  constexpr std::int64_t n_in = 2048, n_ff = 768;
  ActivationFormat f{};
  std::string error;
  if (!check_native_experts(type, type, n_in, n_ff, &f, &error, 0.0f)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const int tokens = static_cast<int>(state.range(0));
  std::mt19937 rng(1);
  std::vector<std::uint8_t> blob(f.blob_bytes, 0);
  const auto place = [&](std::uint64_t offset, std::int64_t rows, std::int64_t n) {
    const auto m = random_matrix(type, block_row_bytes(type, static_cast<std::uint64_t>(n)) * rows, rng);
    std::memcpy(blob.data() + offset, m.data(), m.size());
  };
  place(0, n_ff, n_in);
  place(f.up_offset, n_ff, n_in);
  place(f.down_offset, n_in, f.n_ff_padded);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<std::vector<std::uint8_t>> acts;
  std::vector<const void*> act_ptrs;
  for (int j = 0; j < tokens; ++j) {
    std::vector<float> x(static_cast<std::size_t>(down ? f.n_ff : f.n_in));
    for (float& v : x) v = dist(rng);
    acts.emplace_back(down ? f.down_act_bytes : f.gate_act_bytes);
    if (down)
      f.convert_padded(x.data(), acts.back().data());
    else
      f.convert(x.data(), acts.back().data());
    act_ptrs.push_back(acts.back().data());
  }
  const std::int64_t rows = down ? f.n_in : f.n_ff;
  std::vector<std::vector<float>> out(tokens, std::vector<float>(static_cast<std::size_t>(rows)));
  std::vector<float*> outs;
  for (auto& o : out) outs.push_back(o.data());
  state.SetLabel(std::string("cache-resident, ") +
                 expert_route_name(down ? native_job_route(f, tokens, current_cpu_levels())
                                        : native_gu_route(f, tokens, current_cpu_levels())));
  for (auto _ : state) {
    if (down)
      native_job_rows(f, blob.data(), act_ptrs.data(), tokens, outs.data(), 0, static_cast<int>(rows));
    else
      native_gu_rows(f, blob.data(), act_ptrs.data(), tokens, outs.data(), 0, static_cast<int>(rows));
    benchmark::DoNotOptimize(outs[0][0]);
  }
  const std::uint64_t bytes = down ? static_cast<std::uint64_t>(f.n_in) * f.down_row_bytes
                                   : static_cast<std::uint64_t>(f.n_ff) * (f.gate_row_bytes + f.up_row_bytes);
  state.counters["weight_bytes_per_second"] =
      benchmark::Counter(static_cast<double>(bytes) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void resident(benchmark::internal::Benchmark* b) {
  for (int tokens : {1, 2}) b->Arg(tokens);
  b->ArgName("tokens")->Unit(benchmark::kMicrosecond);
}

void shapes(benchmark::internal::Benchmark* b) {
  for (int n_act : {1, 8}) b->Args({2048, 768, n_act});
  b->ArgNames({"n", "rows", "tokens"})->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_MemoryRead)->Iterations(1);
BENCHMARK_CAPTURE(BM_IqRows, iq2_xxs, type_id::IQ2_XXS)->Apply(shapes);
BENCHMARK_CAPTURE(BM_IqRows, iq3_s, type_id::IQ3_S)->Apply(shapes);
BENCHMARK_CAPTURE(BM_IqRows, iq4_xs, type_id::IQ4_XS)->Apply(shapes);
#define RESIDENT(name, type)                                                        \
  BENCHMARK_CAPTURE(BM_IqResident, name##_down, type, true)->Apply(resident);     \
  BENCHMARK_CAPTURE(BM_IqResident, name##_gate_up, type, false)->Apply(resident)
RESIDENT(iq2_xxs, type_id::IQ2_XXS);
RESIDENT(iq3_s, type_id::IQ3_S);
RESIDENT(iq4_xs, type_id::IQ4_XS);
RESIDENT(iq2_xs, type_id::IQ2_XS);
RESIDENT(iq3_xxs, type_id::IQ3_XXS);
RESIDENT(iq2_s, type_id::IQ2_S);
#undef RESIDENT

}  // namespace

BENCHMARK_MAIN();
