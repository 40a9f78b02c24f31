// How fast the stand-in runs a block through barriers and warp collectives (also with a kernel's
// working state live across every wait), how long an empty launch takes from enqueue to
// completion, how the library products and a decode-shaped kernel compare with plain
// single-thread C++ doing the same arithmetic in the same run, how the products' 256-bit path
// compares with the portable one, and what a resident grid of 170
// blocks x 512 threads takes in memory.
#include <benchmark/benchmark.h>
#include <cublas_v2.h>
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <hostcuda/fp_bits.h>
#include <hostcuda/testing.h>
#include <trevik/kernels/butterfly.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/mma.h>
#include <trevik/kernels/shared_memory.h>
#include <trevik/kernels/sync.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

__global__ void barriers(int rounds, int* out) {
  __shared__ int s[1024];
  int v = static_cast<int>(threadIdx.x);
  for (int r = 0; r < rounds; ++r) {
    s[threadIdx.x] = v;
    __syncthreads();
    v += s[(threadIdx.x + 1) % blockDim.x];
  }
  if (threadIdx.x == 0) *out = v;
}

__global__ void shuffles(int rounds, int* out) {
  int v = static_cast<int>(threadIdx.x);
  for (int r = 0; r < rounds; ++r) v += __shfl_xor_sync(0xffffffffu, v, 1 + r % 16);
  if (threadIdx.x == 0) *out = v;
}

void BM_BlockThroughBarriers(benchmark::State& state) {
  int* out;
  cudaMalloc(&out, sizeof(int));
  trevik::kernels::LaunchShape shape;
  shape.block = dim3(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) {
    trevik::kernels::launch(shape, barriers, 11, out);
    cudaDeviceSynchronize();
  }
  state.counters["barriers"] =
      benchmark::Counter(11.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  cudaFree(out);
}
BENCHMARK(BM_BlockThroughBarriers)->Arg(128)->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_WarpShuffles(benchmark::State& state) {
  int* out;
  cudaMalloc(&out, sizeof(int));
  trevik::kernels::LaunchShape shape;
  shape.grid = dim3(8);
  shape.block = dim3(256);
  for (auto _ : state) {
    trevik::kernels::launch(shape, shuffles, 64, out);
    cudaDeviceSynchronize();
  }
  cudaFree(out);
}
BENCHMARK(BM_WarpShuffles)->Unit(benchmark::kMicrosecond);

// A warp sum per round, as the five xor shuffles (`one_exchange` 0) or through the shared
// butterfly (1), which the stand-in serves in one exchange; both give the same bits.
__global__ void warp_sums_per_round(int rounds, bool one_exchange, float* out) {
  float v = static_cast<float>(threadIdx.x) * 0.37f, acc = 0.0f;
  for (int r = 0; r < rounds; ++r) {
    float s;
    if (one_exchange) {
      s = trevik::kernels::butterfly_sum(v);
    } else {
      s = v;
      for (int d = 16; d >= 1; d /= 2) s += __shfl_xor_sync(0xffffffffu, s, d);
    }
    acc += s;
    v = v * 0.5f + 1.0f;
  }
  out[blockIdx.x * blockDim.x + threadIdx.x] = acc;
}

void BM_WarpButterflies(benchmark::State& state) {
  float* out;
  cudaMalloc(&out, 8 * 256 * sizeof(float));
  trevik::kernels::LaunchShape shape;
  shape.grid = dim3(8);
  shape.block = dim3(256);
  for (auto _ : state) {
    trevik::kernels::launch(shape, warp_sums_per_round, 64, state.range(0) != 0, out);
    cudaDeviceSynchronize();
  }
  state.counters["sums"] =
      benchmark::Counter(8.0 * 8 * 64 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  cudaFree(out);
}
BENCHMARK(BM_WarpButterflies)->ArgName("one_exchange")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A kernel's working state held across every wait: eight integers and four floats per thread,
// updated each round from what a barrier (`shuffle` 0) or a warp shuffle (1) brought.
__global__ void live_state(int rounds, int shuffle, unsigned* out) {
  __shared__ unsigned ring[1024];
  const unsigned tid = threadIdx.x, lane = tid % 32;
  unsigned a = tid, b = tid * 3u, c = tid ^ 0x55u, d = tid + 7u, e = tid * 11u, f = ~tid, g = tid << 2, h = 1u;
  float x = static_cast<float>(tid), y = 0.5f, z = 0.25f, w = -1.0f;
  for (int r = 0; r < rounds; ++r) {
    unsigned got;
    if (shuffle) {
      got = __shfl_xor_sync(0xffffffffu, a, 1 + r % 16);
    } else {
      ring[tid] = a;
      __syncthreads();
      got = ring[tid - lane + (lane + 1) % 32];
      __syncthreads();
    }
    const unsigned t = b * 2654435761u + got;
    b = c ^ (got >> 3);
    c = d + static_cast<unsigned>(r);
    d = e * 3u + 1u;
    e = f ^ t;
    f = g + got;
    g = h ^ (a << 1);
    h = h + t;
    a = t;
    x = x * 0.5f + static_cast<float>(got & 255u);
    y = y + x * 0.25f;
    z = z - y * 0.125f;
    w = w + z;
  }
  out[blockIdx.x * blockDim.x + tid] = a ^ b ^ c ^ d ^ e ^ f ^ g ^ h ^ static_cast<unsigned>(x + y + z + w);
}

// Counter `switches`: waits per second (every thread's barrier or shuffle counts one).
void BM_LiveStateThroughWaits(benchmark::State& state) {
  const int shuffle = static_cast<int>(state.range(0)), rounds = 64;
  trevik::kernels::LaunchShape shape;
  shape.grid = dim3(4);
  shape.block = dim3(256);
  unsigned* out;
  cudaMalloc(&out, 4 * 256 * sizeof(unsigned));
  for (auto _ : state) {
    trevik::kernels::launch(shape, live_state, rounds, shuffle, out);
    cudaDeviceSynchronize();
  }
  const double waits_per_launch = 4.0 * 256 * rounds * (shuffle ? 1 : 2);
  state.counters["switches"] =
      benchmark::Counter(waits_per_launch * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  cudaFree(out);
}
BENCHMARK(BM_LiveStateThroughWaits)->ArgName("shuffle")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Warp sums as reductions write them (five xor shuffles each) over a row of partial sums per
// thread, in blocks of one warp, eight warps and 32 warps with the same threads in all.
__global__ void warp_sums(int rows, float* out) {
  float acc[16];
  for (int r = 0; r < 16; ++r) acc[r] = static_cast<float>(threadIdx.x * 16 + r);
  float total = 0.0f;
  for (int i = 0; i < rows; ++i) {
    float v = acc[i % 16];
    for (int o = 16; o > 0; o >>= 1) v += __shfl_xor_sync(0xffffffffu, v, o);
    total += v;
    acc[i % 16] = v * 0.5f;
  }
  out[blockIdx.x * blockDim.x + threadIdx.x] = total;
}

// Counter `switches`: shuffles per second (every thread's shuffle counts one).
void BM_WarpSumsByBlock(benchmark::State& state) {
  const unsigned block = static_cast<unsigned>(state.range(0)), threads = 2048;
  const int rows = 32;
  trevik::kernels::LaunchShape shape;
  shape.grid = dim3(threads / block);
  shape.block = dim3(block);
  float* out;
  cudaMalloc(&out, threads * sizeof(float));
  for (auto _ : state) {
    trevik::kernels::launch(shape, warp_sums, rows, out);
    cudaDeviceSynchronize();
  }
  state.counters["switches"] = benchmark::Counter(5.0 * rows * threads * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
  cudaFree(out);
}
BENCHMARK(BM_WarpSumsByBlock)->ArgName("block")->Arg(32)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Four xor shuffles a step from one call site in a loop, or from four call sites one after
// another: the same work, but the lanes of the second resume from a different call than the one
// the lane before them made.
__global__ void shuffle_sites(int rows, int distinct, float* out) {
  float v = static_cast<float>(threadIdx.x), total = 0.0f;
  for (int i = 0; i < rows; ++i) {
    if (distinct) {
      v += __shfl_xor_sync(0xffffffffu, v, 1);
      v += __shfl_xor_sync(0xffffffffu, v, 2);
      v += __shfl_xor_sync(0xffffffffu, v, 4);
      v += __shfl_xor_sync(0xffffffffu, v, 8);
    } else {
      for (int o = 1; o <= 8; o <<= 1) v += __shfl_xor_sync(0xffffffffu, v, o);
    }
    total += v;
    v *= 0.5f;
  }
  out[blockIdx.x * blockDim.x + threadIdx.x] = total;
}

// Counter `switches`: shuffles per second (every thread's shuffle counts one).
void BM_ShuffleCallSites(benchmark::State& state) {
  const int distinct = static_cast<int>(state.range(0)), rows = 64;
  trevik::kernels::LaunchShape shape;
  shape.grid = dim3(8);
  shape.block = dim3(128);
  float* out;
  cudaMalloc(&out, 8 * 128 * sizeof(float));
  for (auto _ : state) {
    trevik::kernels::launch(shape, shuffle_sites, rows, distinct, out);
    cudaDeviceSynchronize();
  }
  state.counters["switches"] =
      benchmark::Counter(4.0 * rows * 8 * 128 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  cudaFree(out);
}
BENCHMARK(BM_ShuffleCallSites)->ArgName("distinct")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

__global__ void empty() {}

void BM_EmptyLaunch(benchmark::State& state) {
  trevik::kernels::LaunchShape shape;
  for (auto _ : state) {
    trevik::kernels::launch(shape, empty);
    cudaDeviceSynchronize();
  }
}
BENCHMARK(BM_EmptyLaunch)->Unit(benchmark::kMicrosecond);

// ---- library products against a plain single-thread product ----

// bf16 A (m x k, column-major) times bf16 B (k x n), f32 out: cublasGemmEx against the plain
// loop over the same values. Counter `vs_plain`: the plain loop's time over the library's.
void BM_LibraryProduct(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1)),
            k = static_cast<int>(state.range(2));
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<std::uint16_t> a(static_cast<size_t>(m) * k), b(static_cast<size_t>(k) * n);
  std::vector<float> af(a.size()), bf(b.size()), plain(static_cast<size_t>(m) * n);
  for (size_t i = 0; i < a.size(); ++i)
    af[i] = trevik::hostcuda::bf16_to_float(a[i] = trevik::hostcuda::float_to_bf16(u(rng)));
  for (size_t i = 0; i < b.size(); ++i)
    bf[i] = trevik::hostcuda::bf16_to_float(b[i] = trevik::hostcuda::float_to_bf16(u(rng)));
  void *da, *db;
  float* dc;
  cudaMalloc(&da, a.size() * 2);
  cudaMalloc(&db, b.size() * 2);
  cudaMalloc(&dc, plain.size() * 4);
  cudaMemcpy(da, a.data(), a.size() * 2, cudaMemcpyHostToDevice);
  cudaMemcpy(db, b.data(), b.size() * 2, cudaMemcpyHostToDevice);
  cublasHandle_t h;
  cublasCreate(&h);
  const float alpha = 1.0f, beta = 0.0f;
  double lib = 0, ref = 0, portable = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    cublasGemmEx(h, CUBLAS_OP_N, CUBLAS_OP_N, m, n, k, &alpha, da, CUDA_R_16BF, m, db, CUDA_R_16BF, k, &beta,
                 dc, CUDA_R_32F, m, CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT);
    cudaDeviceSynchronize();
    lib += seconds_since(t0);
    state.PauseTiming();
    t0 = std::chrono::steady_clock::now();
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < m; ++i) {
        float acc = 0.0f;
        for (int q = 0; q < k; ++q)
          acc = acc + af[i + static_cast<size_t>(q) * m] * bf[q + static_cast<size_t>(j) * k];
        plain[i + static_cast<size_t>(j) * m] = acc;
      }
    ref += seconds_since(t0);
    benchmark::DoNotOptimize(plain.data());
    // The same product on the portable path (the same bits).
    trevik::hostcuda::set_wide_products(false);
    t0 = std::chrono::steady_clock::now();
    cublasGemmEx(h, CUBLAS_OP_N, CUBLAS_OP_N, m, n, k, &alpha, da, CUDA_R_16BF, m, db, CUDA_R_16BF, k, &beta,
                 dc, CUDA_R_32F, m, CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT);
    cudaDeviceSynchronize();
    portable += seconds_since(t0);
    trevik::hostcuda::set_wide_products(true);
    state.ResumeTiming();
  }
  state.counters["vs_plain"] = ref / lib;
  state.counters["portable_over_wide"] = portable / lib;
  state.counters["GFLOP/s"] = 2.0 * m * n * k * static_cast<double>(state.iterations()) / lib / 1e9;
  cublasDestroy(h);
  cudaFree(da);
  cudaFree(db);
  cudaFree(dc);
}
BENCHMARK(BM_LibraryProduct)
    ->Args({256, 256, 1024})
    ->Args({64, 512, 2048})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- tensor-core tiles: the 256-bit path against the portable one ----

// Each warp chains `rounds` products of one kind, D feeding the next C.
__global__ void tile_chain(int kind, int rounds, unsigned seed, unsigned* out) {
  const unsigned lane = threadIdx.x % 32;
  const unsigned a[4] = {seed * 0x9e3779b9u + lane, seed ^ (lane * 0x85ebca6bu), lane * 0x27d4eb2fu, seed + 7u},
                 b[2] = {lane * 0x165667b1u, seed * 3u + lane};
  unsigned d[4] = {};
  for (int r = 0; r < rounds; ++r) {
    if (kind == 0) {
      float c[4], f[4];
      std::memcpy(c, d, sizeof c);
      for (float& x : c) x = x == x ? x * 0.5f : 0.0f;
      trevik::kernels::mma_m16n8k32_e4m3_f32(f, a, b, c);
      std::memcpy(d, f, sizeof d);
    } else if (kind == 1 || kind == 3) {
      float c[4], f[4];
      std::memcpy(c, d, sizeof c);
      for (float& x : c) x = x == x ? x * 0.5f : 0.0f;
      if (kind == 1)
        trevik::kernels::mma_m16n8k16_bf16_f32(f, a, b, c);
      else
        trevik::kernels::mma_m16n8k16_f16_f32(f, a, b, c);
      std::memcpy(d, f, sizeof d);
    } else {
      int c[4], v[4];
      std::memcpy(c, d, sizeof c);
      trevik::kernels::mma_m16n8k32_s8s8_s32(v, a, b, c);
      std::memcpy(d, v, sizeof d);
    }
  }
  out[blockIdx.x * blockDim.x + threadIdx.x] = d[0] ^ d[1] ^ d[2] ^ d[3];
}

// Counter `portable_over_wide`: the portable path's time over the 256-bit path's, both in each
// iteration, on the same inputs (and the same bits: the run stops if they differ).
void BM_TensorTiles(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0)), rounds = 2000, warps = 4;
  unsigned* out;
  cudaMalloc(&out, warps * 32 * sizeof(unsigned));
  std::vector<unsigned> wide_bits(warps * 32), portable_bits(warps * 32);
  trevik::kernels::LaunchShape shape;
  shape.grid = dim3(warps);
  shape.block = dim3(32);
  double wide = 0, portable = 0;
  unsigned seed = 1;
  for (auto _ : state) {
    for (int path = 0; path < 2; ++path) {
      if (trevik::hostcuda::set_wide_products(path == 0) != (path == 0)) {
        state.SkipWithError("no 256-bit path on this processor");
        break;
      }
      auto t0 = std::chrono::steady_clock::now();
      trevik::kernels::launch(shape, tile_chain, kind, rounds, seed, out);
      cudaDeviceSynchronize();
      (path == 0 ? wide : portable) += seconds_since(t0);
      cudaMemcpy((path == 0 ? wide_bits : portable_bits).data(), out, warps * 32 * sizeof(unsigned),
                 cudaMemcpyDeviceToHost);
    }
    if (wide_bits != portable_bits) state.SkipWithError("the paths' bits differ");
    ++seed;
  }
  trevik::hostcuda::set_wide_products(true);
  state.counters["portable_over_wide"] = portable / wide;
  state.counters["tiles/s"] = static_cast<double>(warps) * rounds * static_cast<double>(state.iterations()) / wide;
  cudaFree(out);
}
BENCHMARK(BM_TensorTiles)
    ->ArgName("e4m3_bf16_s8_f16")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- a decode-shaped kernel against the plain loop ----

// Q8_0 rows: 32 signed bytes and an f16 scale per block.
struct BlockQ8 {
  std::uint16_t d;
  std::int8_t q[32];
};

// One warp per row of `cols` values: each lane sums its blocks, then the warp adds the lanes.
__global__ void q8_dot_rows(const BlockQ8* w, const float* x, float* y, int rows, int cols) {
  const int warp = static_cast<int>(threadIdx.x / 32), lane = static_cast<int>(threadIdx.x % 32);
  const int row = static_cast<int>(blockIdx.x) * static_cast<int>(blockDim.x / 32) + warp;
  if (row >= rows) return;
  const int blocks = cols / 32;
  float sum = 0.0f;
  for (int bidx = lane; bidx < blocks; bidx += 32) {
    const BlockQ8& blk = w[static_cast<size_t>(row) * blocks + bidx];
    float s = 0.0f;
    for (int i = 0; i < 32; ++i) s = s + static_cast<float>(blk.q[i]) * x[bidx * 32 + i];
    sum = sum + __half2float(__ushort_as_half(blk.d)) * s;
  }
  for (int off = 16; off > 0; off /= 2) sum = sum + __shfl_xor_sync(0xffffffffu, sum, off);
  if (lane == 0) y[row] = sum;
}

// Counter `slowdown`: the kernel's time over the plain loop's (same order of operations).
void BM_DecodeQ8Dot(benchmark::State& state) {
  const int rows = 2048, cols = 8192, blocks = cols / 32;
  std::mt19937 rng(2);
  std::vector<BlockQ8> w(static_cast<size_t>(rows) * blocks);
  for (BlockQ8& b : w) {
    b.d = trevik::hostcuda::float_to_half(0.01f + static_cast<float>(rng() % 100) * 1e-4f);
    for (std::int8_t& q : b.q) q = static_cast<std::int8_t>(static_cast<int>(rng() % 255) - 127);
  }
  std::vector<float> x(cols), y(rows);
  for (float& v : x) v = std::uniform_real_distribution<float>(-1, 1)(rng);
  BlockQ8* dw;
  float *dx, *dy;
  cudaMalloc(&dw, w.size() * sizeof(BlockQ8));
  cudaMalloc(&dx, x.size() * 4);
  cudaMalloc(&dy, y.size() * 4);
  cudaMemcpy(dw, w.data(), w.size() * sizeof(BlockQ8), cudaMemcpyHostToDevice);
  cudaMemcpy(dx, x.data(), x.size() * 4, cudaMemcpyHostToDevice);
  trevik::kernels::LaunchShape shape;
  shape.block = dim3(256);
  shape.grid = dim3(rows / 8);
  double kernel = 0, ref = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    trevik::kernels::launch(shape, q8_dot_rows, dw, dx, dy, rows, cols);
    cudaDeviceSynchronize();
    kernel += seconds_since(t0);
    state.PauseTiming();
    t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rows; ++r) {
      float lanes[32];
      for (int lane = 0; lane < 32; ++lane) {
        float sum = 0.0f;
        for (int bidx = lane; bidx < blocks; bidx += 32) {
          const BlockQ8& blk = w[static_cast<size_t>(r) * blocks + bidx];
          float s = 0.0f;
          for (int i = 0; i < 32; ++i) s = s + static_cast<float>(blk.q[i]) * x[bidx * 32 + i];
          sum = sum + trevik::hostcuda::half_to_float(blk.d) * s;
        }
        lanes[lane] = sum;
      }
      for (int off = 16; off > 0; off /= 2) {
        float next[32];
        for (int lane = 0; lane < 32; ++lane) next[lane] = lanes[lane] + lanes[lane ^ off];
        std::memcpy(lanes, next, sizeof lanes);
      }
      y[r] = lanes[0];
    }
    ref += seconds_since(t0);
    benchmark::DoNotOptimize(y.data());
    state.ResumeTiming();
  }
  std::vector<float> got(rows);
  cudaMemcpy(got.data(), dy, rows * 4, cudaMemcpyDeviceToHost);
  if (std::memcmp(got.data(), y.data(), rows * 4) != 0) state.SkipWithError("the kernel and the loop differ");
  state.counters["slowdown"] = kernel / ref;
  cudaFree(dw);
  cudaFree(dx);
  cudaFree(dy);
}
BENCHMARK(BM_DecodeQ8Dot)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- a resident grid's memory ----

__global__ void ring_token(unsigned* token) {
  if (threadIdx.x == 0) {
    while (trevik::kernels::load_acquire(token) != blockIdx.x) trevik::kernels::wait_pause();
    trevik::kernels::store_release(token, blockIdx.x + 1);
    while (trevik::kernels::load_acquire(token) != gridDim.x) trevik::kernels::wait_pause();
  }
  __syncthreads();
}

long status_kib(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long v = 0;
  const size_t len = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, len) == 0) v = std::atol(line + len);
  std::fclose(f);
  return v;
}

// 170 blocks x 512 threads passing a token round a ring on a 170-SM card. Counters: the peak
// resident memory the process reached (MiB) and the resident memory left after the grid.
void BM_ResidentRing170x512(benchmark::State& state) {
  trevik::hostcuda::configure_cards("5090:sm170");
  cudaFuncSetAttribute(ring_token, cudaFuncAttributeMaxDynamicSharedMemorySize, 101376);
  unsigned* token;
  cudaMalloc(&token, sizeof(unsigned));
  trevik::kernels::LaunchShape shape;
  shape.grid = dim3(170);
  shape.block = dim3(512);
  shape.smem = 101376;
  const long before = status_kib("VmRSS:");
  for (auto _ : state) {
    cudaMemset(token, 0, sizeof(unsigned));
    trevik::kernels::launch(shape, ring_token, token);
    if (cudaDeviceSynchronize() != cudaSuccess) state.SkipWithError("the ring did not complete");
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(status_kib("VmHWM:")) / 1024.0;
  state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024.0;
  state.counters["rss_after_MiB"] = static_cast<double>(status_kib("VmRSS:")) / 1024.0;
  cudaFree(token);
  trevik::hostcuda::configure_cards("");
}
BENCHMARK(BM_ResidentRing170x512)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
