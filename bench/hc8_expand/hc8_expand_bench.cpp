// The expansion of an 8-bit hyper-connection copy into bfloat16 (what a peer card's prompt
// image holds in place of the 8-bit table): int8 codes with one half scale per 32 codes in,
// bfloat16 values out, as bytes moved per second and as a fraction of this machine's
// streaming-read bandwidth measured in the same run (bench/streaming.h). The expansion reads
// the codes and scales once and writes two bytes per code, so the fraction reads how near the
// conversion comes to the memory's own rate.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bench/streaming.h"
#include "kernels/cpu/scalar_numbers.h"

namespace {

constexpr int64_t kRows = 2048;
constexpr int64_t kCols = 4096;
constexpr int64_t kStride = kCols / 32;

void BM_Hc8ExpandBf16(benchmark::State& state) {
  std::vector<int8_t> codes(static_cast<size_t>(kRows * kCols));
  std::vector<uint16_t> scales(static_cast<size_t>(kRows * kStride));
  std::vector<uint16_t> out(codes.size());
  std::mt19937 gen(5);
  for (int8_t& c : codes) c = static_cast<int8_t>(gen());
  for (uint16_t& s : scales) s = static_cast<uint16_t>(0x2000u + gen() % 0x1800u);  // ordinary small scales
  for (auto _ : state) {
    trevik::kernels::cpu::hc8_rows_to_bf16(codes.data(), scales.data(), kRows, kCols, kStride, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  const uint64_t moved = codes.size() + scales.size() * 2 + out.size() * 2;
  trevik::bench::report_weight_rate(state, moved);
}
BENCHMARK(BM_Hc8ExpandBf16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return trevik::bench::run_weight_benchmarks(argc, argv);
}
