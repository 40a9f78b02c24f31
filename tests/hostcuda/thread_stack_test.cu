// Threads of an executable whose kernels hold megabytes of shared arrays (thread-local storage
// in the host flavour) keep a stack of the usual size below that storage; a device thread that
// runs past its own 256 KiB stack faults on the guard page below it.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <trevik/kernels/launch.h>

#include <cstddef>
#include <thread>

namespace {

// Its shared array alone puts 9 MiB into the binary's static thread-local block: more than a
// thread's default stack of 8 MiB.
__global__ void wide_shared(unsigned char* out) {
  __shared__ unsigned char bytes[9 << 20];
  bytes[threadIdx.x] = 1;
  out[threadIdx.x] = bytes[threadIdx.x];
}

// The bytes of stack below the caller's frame on the current thread.
std::size_t stack_left() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* low = nullptr;
  std::size_t size = 0;
  const int got = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  if (got != 0) return 0;
  volatile char here = 0;
  return static_cast<std::size_t>(const_cast<char*>(&here) - static_cast<char*>(low));
}

TEST(ThreadStacks, AThreadMadeWithoutASizeKeepsMegabytesOfStackBesideTheSharedArrays) {
  void (*volatile kernel)(unsigned char*) = wide_shared;  // the kernel stays in the binary
  ASSERT_NE(kernel, nullptr);
  std::size_t left = 0;
  std::thread worker([&left] { left = stack_left(); });
  worker.join();
  // glibc would leave such a thread the static block plus a few kilobytes; the stand-in asks for
  // the usual 8 MiB beside it (a little of which the thread's first frames take).
  EXPECT_GE(left, std::size_t{7} << 20);
}

// Each level keeps 2 KiB of its own on the stack; the sum reads every level back.
__device__ __attribute__((noinline)) int stack_levels(int levels) {
  volatile unsigned char pad[2048];
  pad[0] = static_cast<unsigned char>(levels);
  pad[sizeof pad - 1] = 1;
  if (levels == 0) return pad[0];
  return stack_levels(levels - 1) + pad[sizeof pad - 1];
}

__global__ void stack_levels_kernel(int levels, int* out) { *out = stack_levels(levels); }

int call_stack_levels(int levels) {
  int* out = nullptr;
  if (cudaMalloc(&out, sizeof(int)) != cudaSuccess) return -1;
  trevik::kernels::LaunchShape shape;
  shape.grid = dim3(1);
  shape.block = dim3(1);
  int got = -1;
  if (trevik::kernels::launch(shape, stack_levels_kernel, levels, out) != cudaSuccess ||
      cudaDeviceSynchronize() != cudaSuccess || cudaMemcpy(&got, out, sizeof got, cudaMemcpyDeviceToHost) != cudaSuccess)
    got = -1;
  cudaFree(out);
  return got;
}

TEST(FiberStacks, AThreadThatRunsPastItsStackFaultsOnTheGuardBelowIt) {
  // 40 levels (80 KiB) fit a device thread's stack and return their sum.
  EXPECT_EQ(40, call_stack_levels(40));
  // 160 levels (320 KiB) run past it: without the guard they would write over the top of the
  // next stack down in the slab (a free one here) and return.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(call_stack_levels(160), "");
}

}  // namespace
