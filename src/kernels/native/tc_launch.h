// Host helpers shared by the tensor-core product launchers: the occupancy and SM-count queries
// and the odd 16-byte row strides.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::kernels::native {

// The smallest odd multiple of 16 not below `bytes`.
__host__ __device__ constexpr int odd16(int bytes) {
  int p = (bytes + 15) / 16;
  if (p % 2 == 0) ++p;
  return p * 16;
}

// Resident blocks per multiprocessor (at least 1).
template <class Kernel>
int occupancy(Kernel k, int threads, int smem) {
  int b = 0;
  if (cudaOccupancyMaxActiveBlocksPerMultiprocessor(&b, k, threads, smem) != cudaSuccess) {
    cudaGetLastError();
    b = 1;
  }
  return b < 1 ? 1 : b;
}

// The multiprocessor count of the current device (1 when it cannot be read).
inline int current_sm_count() {
  int dev = 0, n = 0;
  if (cudaGetDevice(&dev) != cudaSuccess ||
      cudaDeviceGetAttribute(&n, cudaDevAttrMultiProcessorCount, dev) != cudaSuccess) {
    cudaGetLastError();
    return 1;
  }
  return n > 0 ? n : 1;
}

constexpr int kOptInBytes = 101376;

}  // namespace trevik::kernels::native
