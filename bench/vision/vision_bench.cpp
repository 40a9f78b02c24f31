// Vision input and the CPU encoder against limits measured in the same run:
// products and encoding over this core's FMA peak (and, for single-row
// products, weight bytes over the read bandwidth), the resampler over the
// read bandwidth, and opening a projector over the file read rate.
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "bench/streaming.h"
#include "kernels/cpu/cpu_features.h"
#include "platform/file.h"
#include "tests/vision/encoder_fixture.h"
#include "tools/packgen/packgen.h"
#include "vision/cpu_encoder.h"
#include "vision/cpu_matmul.h"
#include "vision/input/picture.h"
#include "vision/input/projector_file.h"

namespace {

using namespace trevik::vision;
namespace pg = trevik::tools::packgen;

// Single-thread multiply-add rate (FLOP/s, two per lane), measured once: ten
// independent 8-lane chains on AVX2 with FMA, plain code elsewhere.
__attribute__((target("avx2,fma"))) double fma_peak_avx2() {
  __m256 acc[10];
  for (int i = 0; i < 10; ++i) acc[i] = _mm256_set1_ps(0.1f * i);
  const __m256 a = _mm256_set1_ps(0.999999f), b = _mm256_set1_ps(1e-7f);
  const long iters = 20000000;
  const auto t0 = std::chrono::steady_clock::now();
  for (long n = 0; n < iters; ++n)
    for (int i = 0; i < 10; ++i) acc[i] = _mm256_fmadd_ps(acc[i], a, b);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  float sink[8];
  __m256 s = acc[0];
  for (int i = 1; i < 10; ++i) s = _mm256_add_ps(s, acc[i]);
  _mm256_storeu_ps(sink, s);
  benchmark::DoNotOptimize(sink[0]);
  return static_cast<double>(iters) * 10 * 8 * 2 / secs;
}

double fma_peak() {
  static const double peak = trevik::kernels::cpu::cpu_has_avx2() ? fma_peak_avx2() : 1e9;
  return peak;
}

std::vector<uint16_t> random_bf16(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-0.05f, 0.05f);
  std::vector<uint16_t> out(n);
  for (auto& v : out) {
    const float f = d(rng);
    uint32_t b;
    std::memcpy(&b, &f, 4);
    v = static_cast<uint16_t>(b >> 16);
  }
  return out;
}

std::vector<float> random_f32(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> out(n);
  for (auto& v : out) v = d(rng);
  return out;
}

// matmul_bf16 on one thread: M rows against an N x K bf16 matrix.
void BM_MatmulBf16(benchmark::State& state) {
  const int64_t M = state.range(0), N = state.range(1), K = state.range(2);
  const auto A = random_f32(static_cast<size_t>(M * K), 1);
  const auto W = random_bf16(static_cast<size_t>(N * K), 2);
  std::vector<float> C(static_cast<size_t>(M * N));
  for (auto _ : state) {
    matmul_bf16(A.data(), W.data(), C.data(), M, N, K, 1);
    benchmark::DoNotOptimize(C.data());
  }
  const double flops = 2.0 * M * N * K;
  state.counters["flops_over_fma_peak"] =
      benchmark::Counter(flops / fma_peak(), benchmark::Counter::kIsIterationInvariantRate);
  if (M == 1)
    state.counters["weight_bytes_over_bandwidth"] =
        benchmark::Counter(static_cast<double>(N * K * 2) / trevik::bench::read_bandwidth(),
                           benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MatmulBf16)
    ->Args({1, 4608, 4608})
    ->Args({64, 1152, 1152})
    ->Args({256, 4304, 1152})
    ->Unit(benchmark::kMillisecond);

// The resampler: source and result bytes over the read bandwidth.
void BM_ResizeImage(benchmark::State& state) {
  const int sw = static_cast<int>(state.range(0)), sh = static_cast<int>(state.range(1));
  const int w = static_cast<int>(state.range(2)), h = static_cast<int>(state.range(3));
  RgbImage src;
  src.width = sw;
  src.height = sh;
  std::mt19937 rng(3);
  src.rgb.resize(static_cast<size_t>(sw) * sh * 3);
  for (auto& b : src.rgb) b = static_cast<uint8_t>(rng());
  for (auto _ : state) {
    RgbImage out = resize_image(src, w, h);
    benchmark::DoNotOptimize(out.rgb.data());
  }
  const double bytes = static_cast<double>(src.rgb.size()) + 3.0 * w * h;
  state.counters["bytes_over_bandwidth"] = benchmark::Counter(bytes / trevik::bench::read_bandwidth(),
                                                              benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ResizeImage)
    ->Args({1920, 1080, 1216, 672})
    ->Args({4000, 3000, 2336, 1760})
    ->Args({1, 1048576, 32, 2048})
    ->Unit(benchmark::kMillisecond);

// A merger projector of one block at the encoder's widths (its weights left
// as holes of the file), in a temporary file.
struct BenchProjector {
  std::string path;
  BenchProjector() {
    path = (std::filesystem::temp_directory_path() / ("trevik_bench_projector_" + std::to_string(::getpid())))
               .string();
    trevik::vision::testing::EncoderFixtureOptions o;
    o.zero = true;
    o.projection_dim = 2048;
    std::string error;
    if (!pg::write_gguf(trevik::vision::testing::merger_projector_spec(o), path, error)) path.clear();
  }
  ~BenchProjector() {
    if (!path.empty()) std::filesystem::remove(path);
  }
};

BenchProjector& bench_projector() {
  static BenchProjector p;
  return p;
}

// Reading the same file plainly, in 16 MiB pieces, once a run.
double file_read_rate(const std::string& path, uint64_t size) {
  std::vector<uint8_t> buf(16u << 20);
  const int fd = trevik::platform::file_open_read(path);
  const auto t0 = std::chrono::steady_clock::now();
  for (uint64_t at = 0; at < size;) {
    const int64_t n = trevik::platform::file_read_at(fd, buf.data(), buf.size(), at);
    if (n <= 0) break;
    at += static_cast<uint64_t>(n);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  trevik::platform::file_close(fd);
  return static_cast<double>(size) / secs;
}

void BM_ProjectorOpen(benchmark::State& state) {
  const BenchProjector& p = bench_projector();
  uint64_t size = 0;
  if (p.path.empty() || !trevik::platform::file_size(p.path, size)) {
    state.SkipWithError("cannot write the projector");
    return;
  }
  const double plain = file_read_rate(p.path, size);
  trevik::pack::PackSection section;
  section.path = p.path;
  ProjectorFile file;
  std::string error;
  for (auto _ : state) {
    if (!file.open(section, error, "qwen3vl_merger")) state.SkipWithError(error.c_str());
    file.close();
  }
  state.counters["bytes_over_file_read_rate"] =
      benchmark::Counter(static_cast<double>(size) / plain, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ProjectorOpen)->Unit(benchmark::kMillisecond)->UseRealTime();

// One picture through the encoder on all threads; the products' multiply-adds
// over the FMA peak of as many cores.
void BM_Encode(benchmark::State& state) {
  const BenchProjector& p = bench_projector();
  trevik::pack::PackSection section;
  section.path = p.path;
  ProjectorFile file;
  std::string error;
  CpuEncoder encoder;
  if (p.path.empty() || !file.open(section, error, "qwen3vl_merger") || !encoder.load(file, 0, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const int side = static_cast<int>(state.range(0));
  const int64_t P = static_cast<int64_t>(side / 16) * (side / 16), T = P / 4;
  const auto rows = random_f32(static_cast<size_t>(P * 768), 4);
  std::vector<float> out;
  for (auto _ : state) {
    if (!encoder.encode(rows, pack_size(side, side), out)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  const double H = 1152, F = 4304, M = 4608, D = 2048;
  const double flops =
      2.0 * P * (768 * H + 3 * H * H + H * H + 2 * H * F) + 4.0 * P * P * H + 2.0 * T * M * (M + D);
  state.counters["flops_over_fma_peak"] = benchmark::Counter(flops / (fma_peak() * encoder.threads),
                                                             benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Encode)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
