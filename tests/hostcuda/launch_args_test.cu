// Kernel arguments of a typed launch: converted to the parameter types and copied once at the
// call, a by-value copy for every device thread, and the stand-in's copy freed whatever the
// launch returns.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <hostcuda/testing.h>

#include <atomic>
#include <vector>

namespace hc = trevik::hostcuda;

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

namespace {

cudaLaunchConfig_t config_for(dim3 grid, dim3 block, cudaStream_t stream = nullptr) {
  cudaLaunchConfig_t c = {};
  c.gridDim = grid;
  c.blockDim = block;
  c.stream = stream;
  return c;
}

struct Accumulator {
  int base;
  int steps[4];
};

// Every thread changes its own parameter; a shared copy would show the other threads' changes.
__global__ void add_own_index(Accumulator a, int* out) {
  const unsigned t = blockIdx.x * blockDim.x + threadIdx.x;
  for (int i = 0; i < 4; ++i) {
    a.base += a.steps[i] + static_cast<int>(t);
    __syncthreads();  // let the other threads of the block run between the changes
  }
  out[t] = a.base;
}

TEST(LaunchArgs, EveryDeviceThreadGetsItsOwnCopy) {
  const unsigned blocks = 3, threads = 64, n = blocks * threads;
  int* out;
  CUDA_OK(cudaMalloc(&out, n * sizeof(int)));
  const Accumulator a{100, {1, 2, 3, 4}};
  const cudaLaunchConfig_t c = config_for(dim3(blocks), dim3(threads));
  CUDA_OK(cudaLaunchKernelEx(&c, add_own_index, a, out));
  std::vector<int> got(n);
  CUDA_OK(cudaMemcpy(got.data(), out, n * sizeof(int), cudaMemcpyDeviceToHost));
  for (unsigned t = 0; t < n; ++t) EXPECT_EQ(110 + 4 * static_cast<int>(t), got[t]) << "thread " << t;
  CUDA_OK(cudaFree(out));
}

__global__ void store_converted(float f, long long wide, unsigned u, double d, Accumulator a, double* out) {
  out[0] = f;
  out[1] = static_cast<double>(wide);
  out[2] = u;
  out[3] = d;
  out[4] = a.base;
}

std::atomic<bool> release_gate{false};
void CUDART_CB wait_for_gate(void*) {
  while (!release_gate.load()) {
  }
}

// The kernel runs only after the caller has changed every variable it passed: it must still see
// the values converted at the call.
TEST(LaunchArgs, ArgumentsAreConvertedAndCopiedAtTheCall) {
  cudaStream_t s;
  CUDA_OK(cudaStreamCreate(&s));
  double* out;
  CUDA_OK(cudaMalloc(&out, 5 * sizeof(double)));
  release_gate = false;
  CUDA_OK(cudaLaunchHostFunc(s, wait_for_gate, nullptr));
  int i = 7;                      // to float
  unsigned char byte = 250;       // widened
  int negative = -1;              // to unsigned: wraps
  float single = 0.1f;            // to double: exact
  Accumulator a{42, {}};
  const cudaLaunchConfig_t c = config_for(dim3(1), dim3(1), s);
  CUDA_OK(cudaLaunchKernelEx(&c, store_converted, i, byte, negative, single, a, out));
  i = 0, byte = 0, negative = 0, single = 0, a.base = 0;
  release_gate = true;
  CUDA_OK(cudaStreamSynchronize(s));
  double got[5];
  CUDA_OK(cudaMemcpy(got, out, sizeof got, cudaMemcpyDeviceToHost));
  EXPECT_EQ(7.0, got[0]);
  EXPECT_EQ(250.0, got[1]);
  EXPECT_EQ(4294967295.0, got[2]);
  EXPECT_EQ(static_cast<double>(0.1f), got[3]);
  EXPECT_EQ(42.0, got[4]);
  CUDA_OK(cudaFree(out));
  CUDA_OK(cudaStreamDestroy(s));
}

// Counts the live copies of itself, to show what the stand-in keeps.
struct Tracked {
  static inline std::atomic<int> live{0};
  int value = 0;
  Tracked() { ++live; }
  Tracked(const Tracked& o) : value(o.value) { ++live; }
  Tracked& operator=(const Tracked&) = default;
  ~Tracked() { --live; }
};

__global__ void read_tracked(Tracked t, int* out) { out[threadIdx.x] = t.value; }

TEST(LaunchArgs, TheCopyIsFreedWhenTheLaunchIsRefused) {
  int* out;
  CUDA_OK(cudaMalloc(&out, 4 * sizeof(int)));
  {
    Tracked t;
    t.value = 5;
    const int before = Tracked::live.load();
    struct Case {
      const char* what;
      dim3 block;
      cudaError_t error;
    };
    const Case cases[] = {
        {"too many threads", dim3(2048), cudaErrorInvalidConfiguration},
        {"empty block", dim3(0), cudaErrorInvalidConfiguration},
    };
    for (const Case& k : cases) {
      const cudaLaunchConfig_t c = config_for(dim3(1), k.block);
      EXPECT_EQ(k.error, cudaLaunchKernelEx(&c, read_tracked, t, out)) << k.what;
      EXPECT_EQ(k.error, cudaGetLastError()) << k.what;
      EXPECT_EQ(before, Tracked::live.load()) << k.what;
    }
    hc::inject_fault(hc::FaultSite::kernel_launch, 1);
    const cudaLaunchConfig_t c = config_for(dim3(1), dim3(4));
    EXPECT_EQ(cudaErrorLaunchOutOfResources, cudaLaunchKernelEx(&c, read_tracked, t, out));
    hc::clear_faults();
    cudaGetLastError();
    EXPECT_EQ(before, Tracked::live.load());
    // A launch that runs: every thread reads the value, and the copies go with the work.
    CUDA_OK(cudaLaunchKernelEx(&c, read_tracked, t, out));
    CUDA_OK(cudaDeviceSynchronize());
    int got[4];
    CUDA_OK(cudaMemcpy(got, out, sizeof got, cudaMemcpyDeviceToHost));
    for (int v : got) EXPECT_EQ(5, v);
  }
  CUDA_OK(cudaFree(out));
}

}  // namespace
