// The stand-in's cp.async: copies land only when a wait covers their group, so a kernel that
// reads its destination too early sees the old bytes here (on a card it would race).
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <trevik/kernels/async_copy.h>
#include <trevik/kernels/launch.h>

using trevik::kernels::launch;
using trevik::kernels::LaunchShape;

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

namespace {

// Three groups of one copy each; reads before and after each wait.
__global__ void staged(const int* src, int* seen) {
  __shared__ int dst[3];
  dst[0] = dst[1] = dst[2] = -1;
  for (int g = 0; g < 3; ++g) {
    trevik::kernels::cp_async_4(&dst[g], &src[g]);
    trevik::kernels::cp_async_commit();
  }
  seen[0] = dst[0];  // nothing waited for yet
  trevik::kernels::cp_async_wait<2>();
  seen[1] = dst[0];  // the oldest group is complete
  seen[2] = dst[1];
  trevik::kernels::cp_async_wait<0>();
  seen[3] = dst[1];
  seen[4] = dst[2];
}

TEST(AsyncCopy, GroupsLandInCommitOrderOnlyWhenAWaitCoversThem) {
  const int src[3] = {10, 20, 30};
  int *dsrc, *dseen;
  CUDA_OK(cudaMalloc(&dsrc, sizeof src));
  CUDA_OK(cudaMalloc(&dseen, 5 * sizeof(int)));
  CUDA_OK(cudaMemcpy(dsrc, src, sizeof src, cudaMemcpyHostToDevice));
  LaunchShape shape;
  CUDA_OK(launch(shape, staged, dsrc, dseen));
  int seen[5];
  CUDA_OK(cudaMemcpy(seen, dseen, sizeof seen, cudaMemcpyDeviceToHost));
  EXPECT_EQ(-1, seen[0]);
  EXPECT_EQ(10, seen[1]);
  EXPECT_EQ(-1, seen[2]);
  EXPECT_EQ(20, seen[3]);
  EXPECT_EQ(30, seen[4]);
  CUDA_OK(cudaFree(dsrc));
  CUDA_OK(cudaFree(dseen));
}

}  // namespace
