// A kernel whose block `trap_block` traps in thread 5 between two barriers, with the others
// waiting at the second one, some of them inside a nested call: every waiting thread unwinds on
// its own stack. For the stand-in's tests (block_runs_test.cu, windows/fibers_win32_test.cu).
#pragma once

#include <cuda_runtime.h>

namespace trevik::hostcuda::testing_kernels {

__device__ __attribute__((noinline)) inline void nested_barrier(int depth) {
  if (depth > 0) {
    nested_barrier(depth - 1);
    return;
  }
  __syncthreads();
}

__global__ inline void trap_between_barriers(unsigned* out, unsigned trap_block) {
  __syncthreads();
  if (blockIdx.x == trap_block && threadIdx.x == 5) __trap();
  nested_barrier(static_cast<int>(threadIdx.x % 4));
  out[blockIdx.x * blockDim.x + threadIdx.x] = 1;
}

}  // namespace trevik::hostcuda::testing_kernels
