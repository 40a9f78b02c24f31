// The stand-in's cp.async: copies land only when a wait covers their group, so a kernel that
// reads its destination too early sees the old bytes here (on a card it would race).
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <hostcuda/testing.h>
#include <trevik/kernels/async_copy.h>
#include <trevik/kernels/launch.h>

#include <cstring>
#include <string>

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

// One copy of `size` bytes (16 with zero fill: `bytes` read) from src + src_off to a shared
// buffer at dst_off; then every thread marks `done`.
__global__ void one_copy(const unsigned char* src, int src_off, int dst_off, int size, int bytes, int* done) {
  __shared__ __align__(16) unsigned char dst[64];
  if (threadIdx.x == 0) {
    if (size == 4) trevik::kernels::cp_async_4(dst + dst_off, src + src_off);
    if (size == 8) trevik::kernels::cp_async_8(dst + dst_off, src + src_off);
    if (size == 16 && bytes == 16) trevik::kernels::cp_async_16(dst + dst_off, src + src_off);
    if (size == 16 && bytes < 16)
      trevik::kernels::cp_async_16_zfill(dst + dst_off, src + src_off, static_cast<unsigned>(bytes));
    trevik::kernels::cp_async_wait_all();
    done[0] = 1;
  }
}

// A card faults on a copy whose destination, or whose source when it reads one, is not aligned
// to the copy's size; the stand-in reports the same misaligned-address error and stops the block.
TEST(AsyncCopy, MisalignedAddressesFaultAsOnACard) {
  struct Case {
    int size, bytes, src_off, dst_off;
    bool faults;
  };
  const Case cases[] = {
      {16, 16, 0, 0, false}, {16, 16, 0, 8, true}, {16, 16, 8, 0, true}, {16, 16, 4, 4, true},
      {8, 8, 8, 8, false},   {8, 8, 4, 0, true},   {8, 8, 0, 4, true},   {4, 4, 4, 12, false},
      {4, 4, 2, 0, true},    {16, 0, 3, 0, false}, {16, 0, 3, 8, true},  {16, 12, 4, 16, true},
  };
  for (const Case& c : cases) {
    trevik::hostcuda::configure_cards("");
    unsigned char* src;
    int* done;
    CUDA_OK(cudaMalloc(&src, 64));
    CUDA_OK(cudaMalloc(&done, sizeof(int)));
    CUDA_OK(cudaMemset(src, 7, 64));
    CUDA_OK(cudaMemset(done, 0, sizeof(int)));
    LaunchShape shape;
    shape.block = dim3(32);
    CUDA_OK(launch(shape, one_copy, static_cast<const unsigned char*>(src), c.src_off, c.dst_off, c.size,
                   c.bytes, done));
    const cudaError_t e = cudaDeviceSynchronize();
    const std::string what = std::to_string(c.size) + "/" + std::to_string(c.bytes) + " from +" +
                             std::to_string(c.src_off) + " to +" + std::to_string(c.dst_off);
    if (!c.faults) {
      EXPECT_EQ(cudaSuccess, e) << what;
      int d = 0;
      CUDA_OK(cudaMemcpy(&d, done, sizeof d, cudaMemcpyDeviceToHost));
      EXPECT_EQ(1, d) << what;
      continue;
    }
    EXPECT_EQ(716, static_cast<int>(e)) << what;
    EXPECT_STREQ("misaligned address", cudaGetErrorString(e)) << what;
    EXPECT_STREQ("cudaErrorMisalignedAddress", cudaGetErrorName(e)) << what;
  }
  trevik::hostcuda::configure_cards("");
}

}  // namespace

#undef CUDA_OK
