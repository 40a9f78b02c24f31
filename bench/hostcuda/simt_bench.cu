// How fast the stand-in runs a block through barriers and warp collectives, and how long an
// empty launch takes from enqueue to completion.
#include <benchmark/benchmark.h>
#include <cuda_runtime.h>
#include <trevik/kernels/launch.h>

namespace {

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
  state.counters["barriers"] = benchmark::Counter(11.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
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

__global__ void empty() {}

void BM_EmptyLaunch(benchmark::State& state) {
  trevik::kernels::LaunchShape shape;
  for (auto _ : state) {
    trevik::kernels::launch(shape, empty);
    cudaDeviceSynchronize();
  }
}
BENCHMARK(BM_EmptyLaunch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
