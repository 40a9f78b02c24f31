// Under the thread sanitizer every device thread runs in a context of its own, which it keeps
// across its waits, and the worker that ran the block is back in its own context afterwards.
// Elsewhere there is nothing to check.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <trevik/kernels/launch.h>

#include <cstdint>
#include <set>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

using trevik::kernels::launch;
using trevik::kernels::LaunchShape;

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

// Named: the folder's tests build in shared units.
namespace tsan_fibers {

#if defined(__SANITIZE_THREAD__)
__device__ inline std::uintptr_t context() { return reinterpret_cast<std::uintptr_t>(__tsan_get_current_fiber()); }
#else
__device__ inline std::uintptr_t context() { return 0; }
#endif

// Each thread notes its context before a barrier, after it and after a sleep, and passes a word
// through shared memory across the barrier (a race-free exchange the sanitizer must let pass).
__global__ void note_contexts(std::uintptr_t* out, unsigned* passed) {
  __shared__ unsigned words[64];
  const unsigned t = threadIdx.x, n = blockDim.x;
  const unsigned i = blockIdx.x * n + t;
  out[3 * i] = context();
  words[t] = t * 7u + blockIdx.x;
  __syncthreads();
  out[3 * i + 1] = context();
  passed[i] = words[(t + 1) % n];
  __nanosleep(100);
  out[3 * i + 2] = context();
}

TEST(TsanFibers, EveryDeviceThreadHasItsOwnContextAcrossItsWaits) {
#if !defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "built without the thread sanitizer";
#else
  const unsigned blocks = 2, n = 64;
  const std::uintptr_t host = reinterpret_cast<std::uintptr_t>(__tsan_get_current_fiber());
  std::uintptr_t* d = nullptr;
  unsigned* p = nullptr;
  CUDA_OK(cudaMalloc(&d, blocks * n * 3 * sizeof(std::uintptr_t)));
  CUDA_OK(cudaMalloc(&p, blocks * n * sizeof(unsigned)));
  LaunchShape shape;
  shape.grid = dim3(blocks);
  shape.block = dim3(n);
  CUDA_OK(launch(shape, note_contexts, d, p));
  CUDA_OK(cudaDeviceSynchronize());
  std::vector<std::uintptr_t> got(blocks * n * 3);
  std::vector<unsigned> passed(blocks * n);
  CUDA_OK(cudaMemcpy(got.data(), d, got.size() * sizeof(std::uintptr_t), cudaMemcpyDeviceToHost));
  CUDA_OK(cudaMemcpy(passed.data(), p, passed.size() * sizeof(unsigned), cudaMemcpyDeviceToHost));
  CUDA_OK(cudaFree(d));
  CUDA_OK(cudaFree(p));
  EXPECT_EQ(host, reinterpret_cast<std::uintptr_t>(__tsan_get_current_fiber()));
  for (unsigned b = 0; b < blocks; ++b) {
    std::set<std::uintptr_t> seen;
    for (unsigned t = 0; t < n; ++t) {
      const unsigned i = b * n + t;
      ASSERT_NE(0u, got[3 * i]) << b << " " << t;
      ASSERT_NE(host, got[3 * i]) << b << " " << t;
      EXPECT_EQ(got[3 * i], got[3 * i + 1]) << b << " " << t;
      EXPECT_EQ(got[3 * i], got[3 * i + 2]) << b << " " << t;
      EXPECT_EQ(((t + 1) % n) * 7u + b, passed[i]) << b << " " << t;
      seen.insert(got[3 * i]);
    }
    // All of a block's threads are live at its barrier at once: no two share a context.
    EXPECT_EQ(n, seen.size()) << b;
  }
#endif
}

}  // namespace tsan_fibers
