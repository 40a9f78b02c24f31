// Dynamic shared memory of the running block, the same way in both device flavours.
#pragma once

#include <cuda_runtime.h>

namespace trevik::kernels {

// The block's dynamic shared memory (as many bytes as the launch asked for), 16-byte aligned.
template <class T>
__device__ __forceinline__ T* dynamic_smem() {
#if defined(__CUDACC__)
  extern __shared__ __align__(16) unsigned char trevik_dynamic_smem[];
  return reinterpret_cast<T*>(trevik_dynamic_smem);
#else
  return reinterpret_cast<T*>(::trevik::hostcuda::tl_block->dynamic_smem);
#endif
}

}  // namespace trevik::kernels
