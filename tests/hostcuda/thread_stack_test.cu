// Threads of an executable whose kernels hold megabytes of shared arrays (thread-local storage
// in the host flavour) keep a stack of the usual size below that storage.
#include <gtest/gtest.h>
#include <pthread.h>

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

}  // namespace
