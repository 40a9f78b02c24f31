// Refused kernel launches and refused asynchronous copies: the nth call fails with its error as the
// thread's pending error, runs or copies nothing, and the calls around it work.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <hostcuda/testing.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/shared_memory.h>

#include <vector>

namespace hc = trevik::hostcuda;
using trevik::kernels::launch;
using trevik::kernels::LaunchShape;

namespace {

__global__ void add_one(int* p) { p[threadIdx.x] += 1; }

class LaunchFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    hc::clear_faults();
    hc::configure_cards("");
  }
  void TearDown() override { hc::clear_faults(); }
};

TEST_F(LaunchFaults, TheNthLaunchIsRefusedAndRunsNothing) {
  int* d = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&d, 4 * sizeof(int)));
  ASSERT_EQ(cudaSuccess, cudaMemset(d, 0, 4 * sizeof(int)));
  LaunchShape shape;
  shape.block = dim3(4);
  hc::inject_fault(hc::FaultSite::kernel_launch, 2);
  EXPECT_EQ(cudaSuccess, launch(shape, &add_one, d));
  EXPECT_EQ(cudaErrorLaunchOutOfResources, launch(shape, &add_one, d));
  EXPECT_EQ(cudaErrorLaunchOutOfResources, cudaGetLastError());
  EXPECT_EQ(cudaSuccess, cudaGetLastError());  // not sticky
  EXPECT_EQ(cudaSuccess, launch(shape, &add_one, d));
  std::vector<int> h(4);
  ASSERT_EQ(cudaSuccess, cudaMemcpy(h.data(), d, 4 * sizeof(int), cudaMemcpyDeviceToHost));
  EXPECT_EQ(h, std::vector<int>(4, 2));  // the refused launch added nothing
  cudaFree(d);
}

TEST_F(LaunchFaults, TheNthAsyncCopyIsRefusedAndCopiesNothing) {
  int* d = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&d, 2 * sizeof(int)));
  const std::vector<int> a{7, 8};
  ASSERT_EQ(cudaSuccess, cudaMemcpy(d, a.data(), 2 * sizeof(int), cudaMemcpyHostToDevice));
  hc::inject_fault(hc::FaultSite::async_copy, 2);
  ASSERT_EQ(cudaSuccess, cudaMemcpyAsync(d, d + 1, sizeof(int), cudaMemcpyDeviceToDevice, nullptr));  // d = {8, 8}
  ASSERT_EQ(cudaSuccess, cudaMemcpy(d + 1, a.data(), sizeof(int), cudaMemcpyHostToDevice));  // not counted: {8, 7}
  EXPECT_EQ(cudaErrorInvalidValue, cudaMemcpyAsync(d, d + 1, sizeof(int), cudaMemcpyDeviceToDevice, nullptr));
  EXPECT_EQ(cudaErrorInvalidValue, cudaGetLastError());
  std::vector<int> h(2);
  ASSERT_EQ(cudaSuccess, cudaMemcpy(h.data(), d, 2 * sizeof(int), cudaMemcpyDeviceToHost));
  EXPECT_EQ(h, (std::vector<int>{8, 7}));
  EXPECT_EQ(cudaSuccess, cudaMemcpyAsync(d, d + 1, sizeof(int), cudaMemcpyDeviceToDevice, nullptr));
  ASSERT_EQ(cudaSuccess, cudaDeviceSynchronize());
  cudaFree(d);
}

__global__ void touch_shared(int* p) {
  int* words = trevik::kernels::dynamic_smem<int>();
  words[threadIdx.x] = static_cast<int>(threadIdx.x);
  __syncthreads();
  p[threadIdx.x] = words[blockDim.x - 1 - threadIdx.x];
}

// Accepted launches are recorded with their shape, shared memory and launch mode; a refused one
// is not, and nothing is kept once recording stops.
TEST_F(LaunchFaults, AcceptedLaunchesAreRecorded) {
  int* d = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&d, 64 * sizeof(int)));
  hc::record_launches(true);
  LaunchShape shape;
  shape.grid = dim3(2, 3);
  shape.block = dim3(4);
  EXPECT_EQ(cudaSuccess, launch(shape, &add_one, d));
  shape.grid = dim3(1);
  shape.block = dim3(64);
  shape.smem = 60 * 1024;  // past the default 48 KiB: refused until the kernel opts in
  EXPECT_EQ(cudaErrorInvalidValue, launch(shape, &touch_shared, d));
  cudaGetLastError();
  ASSERT_EQ(cudaSuccess, cudaFuncSetAttribute(reinterpret_cast<const void*>(&touch_shared),
                                              cudaFuncAttributeMaxDynamicSharedMemorySize, 60 * 1024));
  EXPECT_EQ(cudaSuccess, launch(shape, &touch_shared, d));
  ASSERT_EQ(cudaSuccess, cudaDeviceSynchronize());
  const std::vector<hc::LaunchRecord> all = hc::launch_records();
  ASSERT_EQ(2u, all.size());
  EXPECT_EQ(reinterpret_cast<const void*>(&add_one), all[0].func);
  EXPECT_EQ(2u, all[0].grid.x);
  EXPECT_EQ(3u, all[0].grid.y);
  EXPECT_EQ(4u, all[0].block.x);
  EXPECT_EQ(0u, all[0].dynamic_smem);
  EXPECT_FALSE(all[0].programmatic);
  const auto shared = hc::launch_records(&touch_shared);
  ASSERT_EQ(1u, shared.size());
  EXPECT_EQ(60u * 1024, shared[0].dynamic_smem);
  EXPECT_EQ(64u, shared[0].block.x);
  hc::record_launches(false);
  EXPECT_TRUE(hc::launch_records().empty());
  EXPECT_EQ(cudaSuccess, launch(shape, &touch_shared, d));
  ASSERT_EQ(cudaSuccess, cudaDeviceSynchronize());
  EXPECT_TRUE(hc::launch_records().empty());
  cudaFree(d);
}

}  // namespace
