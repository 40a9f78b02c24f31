// The 16-byte cache-bypassing loads re-read memory that another thread writes.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <trevik/kernels/launch.h>

#include <cstring>

namespace {

__global__ void poll_vector_kernel(const float4* f, const uint4* u, float4* fout, uint4* uout) {
  float4 a = __ldcv(f);
  while (a.w == 0.0f) {
    __nanosleep(100);
    a = __ldcv(f);
  }
  uint4 b = __ldcv(u);
  while (b.w == 0u) {
    __nanosleep(100);
    b = __ldcv(u);
  }
  *fout = a;
  *uout = b;
}

TEST(CacheHints, SixteenByteVolatileLoadsSeeLaterHostWrites) {
  float4* f = nullptr;
  uint4* u = nullptr;
  ASSERT_EQ(cudaSuccess, cudaHostAlloc(reinterpret_cast<void**>(&f), 2 * sizeof(float4), cudaHostAllocMapped));
  ASSERT_EQ(cudaSuccess, cudaHostAlloc(reinterpret_cast<void**>(&u), 2 * sizeof(uint4), cudaHostAllocMapped));
  std::memset(f, 0, 2 * sizeof(float4));
  std::memset(u, 0, 2 * sizeof(uint4));
  ASSERT_EQ(cudaSuccess, trevik::kernels::launch(trevik::kernels::LaunchShape{}, poll_vector_kernel, f, u, f + 1, u + 1));
  // The stand-in's fence: a standalone fence is refused under the thread sanitizer.
  hostcuda_fence();
  f[0] = float4{1.5f, -2.0f, 3.25f, 4.0f};
  u[0] = uint4{7u, 8u, 9u, 0xFFFFFFFFu};
  ASSERT_EQ(cudaSuccess, cudaDeviceSynchronize());
  EXPECT_EQ(1.5f, f[1].x);
  EXPECT_EQ(-2.0f, f[1].y);
  EXPECT_EQ(3.25f, f[1].z);
  EXPECT_EQ(4.0f, f[1].w);
  EXPECT_EQ(7u, u[1].x);
  EXPECT_EQ(9u, u[1].z);
  EXPECT_EQ(0xFFFFFFFFu, u[1].w);
  cudaFreeHost(f);
  cudaFreeHost(u);
}

}  // namespace
