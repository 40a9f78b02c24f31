// EXL3 expert rows on one thread over cache-resident blobs: the rate at which
// one core works through weight bytes when memory is not the limit, by CPU
// time, on the engine's route (down rows through native_job_rows; gate/up as
// the CPU pool runs them, raw rows and then one finishing step) at 1 and 2
// tokens and 2, 3 and 4 bits. Two expert blobs of a 2048-wide layer with a
// 768-wide hidden layer alternate, a working set that stays in the caches.
//
// Next to the rate stands its ratio to one thread's share of the vector
// streaming read by every usable CPU, measured in the same run: at full load
// each core gets about that share of memory, so a kernel keeps the bus busy
// only while this ratio stays above its target fraction of the read.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/streaming.h"
#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/cpu_features.h"
#include "kernels/cpu/exl3.h"
#include "kernels/cpu/expert_job.h"
#include "kernels/cpu/scalar_numbers.h"

namespace {

using namespace trevik::kernels::cpu;
using namespace trevik::bench;

constexpr std::int64_t kIn = 2048;
constexpr std::int64_t kFf = 768;
constexpr int kBlobs = 2;

// Arguments: tokens. `down` times the job rows, else the gate/up rows.
void BM_Exl3Resident(benchmark::State& state, ggml_type type, bool down) {
  if (!cpu_has_avx2()) {
    state.SkipWithError("this processor lacks the AVX2 level");
    return;
  }
  ActivationFormat f{};
  std::string error;
  if (!check_native_experts(type, type, kIn, kFf, &f, &error, 0.0f)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const int tokens = static_cast<int>(state.range(0));
  std::mt19937 rng(4);
  // Random tiles (the kernels' speed does not depend on the codes) and
  // scale vectors near the model's.
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<std::uint8_t> blobs(kBlobs * f.blob_bytes);
  for (auto& b : blobs) b = static_cast<std::uint8_t>(byte(rng));
  const std::uint16_t h = float_to_half(0.04f);
  for (int k = 0; k < kBlobs; ++k)
    for (std::uint64_t i = f.blob_bytes - f.tail_bytes; i < f.blob_bytes; i += 2)
      std::memcpy(&blobs[k * f.blob_bytes + i], &h, 2);
  const std::int64_t rows = down ? f.n_in : f.n_ff;
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::vector<std::vector<float>> x(tokens, std::vector<float>(static_cast<std::size_t>(down ? kFf : kIn)));
  std::vector<std::vector<float>> out(tokens, std::vector<float>(static_cast<std::size_t>(rows)));
  std::vector<std::vector<float>> gate = out, up = out;
  std::vector<const float*> xs;
  std::vector<float*> outs, gates, ups;
  for (int t = 0; t < tokens; ++t) {
    for (float& v : x[t]) v = unit(rng);
    xs.push_back(x[t].data());
    outs.push_back(out[t].data());
    gates.push_back(gate[t].data());
    ups.push_back(up[t].data());
  }
  const std::vector<const void*> acts(xs.begin(), xs.end());
  const int isa = exl3_isa_level();
  state.SetLabel("cache-resident, one thread");
  int k = 0;
  for (auto _ : state) {
    const std::uint8_t* blob = blobs.data() + k * f.blob_bytes;
    if (down) {
      native_job_rows(f, blob, acts.data(), tokens, outs.data(), 0, static_cast<int>(rows));
    } else {
      exl3_gu_raw_rows(isa, f, blob, xs.data(), tokens, gates.data(), ups.data(), 0, static_cast<int>(rows));
      exl3_gu_finish(isa, f, blob, tokens, gates.data(), ups.data(), outs.data());
    }
    benchmark::DoNotOptimize(outs[0][0]);
    k = (k + 1) % kBlobs;
  }
  const double weight_bytes = static_cast<double>(
      down ? f.n_in * f.down_row_bytes : f.n_ff * (f.gate_row_bytes + f.up_row_bytes));
  const double bytes = weight_bytes * static_cast<double>(state.iterations());
  const double share = stream_read_bandwidth(usable_cpus()) / usable_cpus();
  state.counters["weight_bytes_per_second"] = benchmark::Counter(bytes, benchmark::Counter::kIsRate);
  state.counters["ratio_to_thread_share_of_read"] = benchmark::Counter(bytes / share, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_StreamRead)->Arg(usable_cpus())->ArgName("threads")->Unit(benchmark::kMicrosecond)->UseRealTime();
#define RESIDENT(name, type)                                                                     \
  BENCHMARK_CAPTURE(BM_Exl3Resident, name##_down, type, true)                                    \
      ->Arg(1)->Arg(2)->ArgName("tokens")->Unit(benchmark::kMicrosecond);                        \
  BENCHMARK_CAPTURE(BM_Exl3Resident, name##_gate_up, type, false)                                \
      ->Arg(1)->Arg(2)->ArgName("tokens")->Unit(benchmark::kMicrosecond)
RESIDENT(exl3_2bit, 164);
RESIDENT(exl3_3bit, 166);
RESIDENT(exl3_4bit, 168);
#undef RESIDENT

}  // namespace

BENCHMARK_MAIN();
