// Per-card instances of __device__ and __constant__ variables, and the driver's view of kernels.
#include <cuda.h>
#include <cudaTypedefs.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <hostcuda/testing.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/sync.h>

#include <vector>

namespace hc = trevik::hostcuda;
using trevik::kernels::launch;
using trevik::kernels::LaunchShape;

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

namespace {

__constant__ int table[4] = {7, 7, 7, 7};
__device__ unsigned launches;

__global__ void read_table_and_count(int* out) {
  out[threadIdx.x] = table[threadIdx.x];
  if (threadIdx.x == 0) atomicAdd(&launches, 1u);
}

class Symbols : public ::testing::Test {
 protected:
  void SetUp() override { hc::configure_cards("5090:1g,5090:1g"); }
  void TearDown() override { hc::configure_cards(""); }
};

TEST_F(Symbols, EveryCardHasItsOwnInstance) {
  int* out[2];
  const int contents[2][4] = {{1, 2, 3, 4}, {10, 20, 30, 40}};
  const unsigned zero = 0;
  for (int d = 0; d < 2; ++d) {
    CUDA_OK(cudaSetDevice(d));
    CUDA_OK(cudaMemcpyToSymbol(table, contents[d], sizeof contents[d]));
    CUDA_OK(cudaMemcpyToSymbol(launches, &zero, sizeof zero));
    CUDA_OK(cudaMalloc(&out[d], 4 * sizeof(int)));
  }
  // Card 0 runs twice, card 1 three times, interleaved.
  for (int d : {0, 1, 1, 0, 1}) {
    CUDA_OK(cudaSetDevice(d));
    LaunchShape shape;
    shape.block = dim3(4);
    CUDA_OK(launch(shape, read_table_and_count, out[d]));
    std::vector<int> got(4);
    CUDA_OK(cudaMemcpy(got.data(), out[d], 4 * sizeof(int), cudaMemcpyDeviceToHost));
    EXPECT_EQ(std::vector<int>(contents[d], contents[d] + 4), got) << "card " << d;
  }
  const unsigned want[2] = {2, 3};
  for (int d = 0; d < 2; ++d) {
    CUDA_OK(cudaSetDevice(d));
    unsigned n = 0;
    CUDA_OK(cudaMemcpyFromSymbol(&n, launches, sizeof n));
    EXPECT_EQ(want[d], n) << "card " << d;
    int t[4];
    CUDA_OK(cudaMemcpyFromSymbol(t, table, sizeof t));
    EXPECT_EQ(contents[d][3], t[3]);
    CUDA_OK(cudaFree(out[d]));
  }
  // Beyond the end of the variable.
  CUDA_OK(cudaSetDevice(0));
  EXPECT_EQ(cudaErrorInvalidValue, cudaMemcpyToSymbol(table, contents[0], sizeof contents[0], 4));
  cudaGetLastError();
}

__device__ unsigned arrivals;

// Every block counts itself in the card's `arrivals`, after holding until the host says go (or
// 300 ms of device time), so that grids of two cards overlap where they may.
__global__ void count_blocks_after(const unsigned* go) {
  if (threadIdx.x == 0) {
    const unsigned long long t0 = trevik::kernels::global_timer_ns();
    while (!trevik::kernels::load_acquire_system(go) &&
           trevik::kernels::global_timer_ns() - t0 < 300000000ull)
      trevik::kernels::wait_pause();
    atomicAdd(&arrivals, 1u);
  }
}

TEST_F(Symbols, InstancesStayPerCardWhileTwoCardsRunGridsAtOnce) {
  unsigned* go;
  CUDA_OK(cudaHostAlloc(&go, sizeof(unsigned), cudaHostAllocMapped | cudaHostAllocPortable));
  for (int round = 0; round < 3; ++round) {
    *go = 0;
    const unsigned zero = 0;
    for (int d = 0; d < 2; ++d) {
      CUDA_OK(cudaSetDevice(d));
      CUDA_OK(cudaMemcpyToSymbol(arrivals, &zero, sizeof zero));
    }
    const unsigned blocks[2] = {5, 7};
    for (int d = 0; d < 2; ++d) {
      CUDA_OK(cudaSetDevice(d));
      LaunchShape shape;
      shape.grid = dim3(blocks[d]);
      shape.block = dim3(32);
      CUDA_OK(launch(shape, count_blocks_after, go));
    }
    __atomic_store_n(go, 1u, __ATOMIC_RELEASE);
    for (int d = 0; d < 2; ++d) {
      CUDA_OK(cudaSetDevice(d));
      CUDA_OK(cudaDeviceSynchronize());
      unsigned n = 0;
      CUDA_OK(cudaMemcpyFromSymbol(&n, arrivals, sizeof n));
      EXPECT_EQ(blocks[d], n) << "card " << d << ", round " << round;
    }
  }
  CUDA_OK(cudaFreeHost(go));
}

TEST_F(Symbols, KernelsHaveDriverFunctionsThatLoad) {
  cudaFunction_t f = nullptr;
  CUDA_OK(cudaGetFuncBySymbol(&f, read_table_and_count));
  ASSERT_NE(nullptr, f);
  void* fn = nullptr;
  cudaDriverEntryPointQueryResult q;
  CUDA_OK(cudaGetDriverEntryPointByVersion("cuFuncLoad", &fn, 12040, cudaEnableDefault, &q));
  ASSERT_EQ(cudaDriverEntryPointSuccess, q);
  EXPECT_EQ(CUDA_SUCCESS, reinterpret_cast<PFN_cuFuncLoad_v12040>(fn)(reinterpret_cast<CUfunction>(f)));
  CUDA_OK(cudaGetDriverEntryPointByVersion("cuFuncLoad", &fn, 12000, cudaEnableDefault, &q));
  EXPECT_EQ(cudaDriverEntryPointVersionNotSufficent, q);
  // A kernel built without an image for this card has none to give.
  hc::set_kernel_architectures(read_table_and_count, {89});
  EXPECT_EQ(cudaErrorNoKernelImageForDevice, cudaGetFuncBySymbol(&f, read_table_and_count));
  cudaGetLastError();
  hc::set_kernel_architectures(read_table_and_count, {120, 89});
}

}  // namespace

#undef CUDA_OK
