// Which PTX-level features the device code being compiled may use. The wrappers in this folder
// emit an instruction only where the target has it and trap elsewhere (the 8.9 peer build).
#pragma once

#include <cuda_runtime.h>

// nvcc's host pass sees the device bodies too (it compiles none of them), so it takes the PTX
// branches as the device pass does.
#if defined(__CUDACC__)
#define TREVIK_PTX_DEVICE 1
#if !defined(__CUDA_ARCH__) || __CUDA_ARCH__ >= 900
#define TREVIK_PTX_SM90 1  // transaction barriers, bulk and tensor copies, clusters, griddepcontrol
#endif
#if !defined(__CUDA_ARCH__) || defined(__CUDA_ARCH_FEAT_SM120_ALL) || defined(__CUDA_ARCH_FEAT_SM100_ALL)
#define TREVIK_PTX_SM120A 1  // e2m1 and ue8m0 conversions
#endif
#endif

#if !defined(__CUDACC__)
#include "hostcuda/ptx.h"
#endif

namespace trevik::kernels {

// The 32-bit shared-memory address of a generic pointer into shared memory.
__device__ __forceinline__ unsigned smem_address(const void* p) {
#if defined(TREVIK_PTX_DEVICE)
  return static_cast<unsigned>(__cvta_generic_to_shared(p));
#else
  return static_cast<unsigned>(reinterpret_cast<unsigned long long>(p));
#endif
}

}  // namespace trevik::kernels
