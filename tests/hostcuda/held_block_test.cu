// Held blocks: one block of one grid stops at its first sleep or clock read until the test lets
// it go on, while the grid's other blocks run.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <hostcuda/testing.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/sync.h>

#include <thread>

namespace hc = trevik::hostcuda;
using trevik::kernels::launch;
using trevik::kernels::LaunchShape;

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

namespace {

// Block 1 sleeps once, then raises words[0]; block 0 counts its polls until it sees the word.
__global__ void raise_after_sleep(unsigned* words) {
  if (threadIdx.x != 0) return;
  if (blockIdx.x == 1) {
    __nanosleep(100);
    trevik::kernels::store_release(&words[0], 1u);
  } else {
    while (trevik::kernels::load_acquire(&words[0]) == 0) {
      words[1] += 1;
      __nanosleep(100);
    }
  }
}

__global__ void other_kernel(unsigned* words) {
  if (threadIdx.x == 0 && blockIdx.x == 1) {
    __nanosleep(100);
    words[2] = 7;
  }
}

TEST(HeldBlock, StandsAtItsFirstSleepUntilReleasedWhileTheOthersRun) {
  unsigned* words = nullptr;
  CUDA_OK(cudaHostAlloc(reinterpret_cast<void**>(&words), 4 * sizeof(unsigned), cudaHostAllocMapped));
  words[0] = words[1] = words[2] = 0;
  cudaStream_t s;
  CUDA_OK(cudaStreamCreate(&s));
  hc::hold_block(raise_after_sleep, 1);
  // A grid of another kernel does not take the hold.
  LaunchShape shape;
  shape.grid = dim3(2);
  shape.block = dim3(64);
  shape.stream = s;
  CUDA_OK(launch(shape, other_kernel, words));
  CUDA_OK(cudaStreamSynchronize(s));
  EXPECT_EQ(7u, words[2]);
  EXPECT_FALSE(hc::held_block_waiting());
  shape.cooperative = true;
  CUDA_OK(launch(shape, raise_after_sleep, words));
  while (!hc::held_block_waiting()) std::this_thread::yield();
  // Block 0 keeps polling while block 1 stands before its store.
  const unsigned polls = __atomic_load_n(&words[1], __ATOMIC_ACQUIRE);
  while (__atomic_load_n(&words[1], __ATOMIC_ACQUIRE) < polls + 3) std::this_thread::yield();
  EXPECT_EQ(0u, __atomic_load_n(&words[0], __ATOMIC_ACQUIRE));
  EXPECT_EQ(cudaErrorNotReady, cudaStreamQuery(s));
  hc::release_held_block();
  CUDA_OK(cudaStreamSynchronize(s));
  EXPECT_EQ(1u, words[0]);
  EXPECT_FALSE(hc::held_block_waiting());
  // The hold was taken once: the next grid runs through.
  words[0] = 0;
  CUDA_OK(launch(shape, raise_after_sleep, words));
  CUDA_OK(cudaStreamSynchronize(s));
  EXPECT_EQ(1u, words[0]);
  CUDA_OK(cudaStreamDestroy(s));
  CUDA_OK(cudaFreeHost(words));
}

}  // namespace

#undef CUDA_OK
