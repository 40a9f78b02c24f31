// Refused kernel launches and refused asynchronous copies: the nth call fails with its error as the
// thread's pending error, runs or copies nothing, and the calls around it work.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <hostcuda/testing.h>
#include <trevik/kernels/launch.h>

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

}  // namespace
