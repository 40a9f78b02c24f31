// The slot of the calling thread's current CUDA device in the per-device tables of the dense
// kernels: slot 0 when the query fails or the device number is 64 or more.
#pragma once

#include <cuda_runtime.h>

namespace trevik::kernels {

inline int current_device_slot() {
  int d = 0;
  if (cudaGetDevice(&d) != cudaSuccess) {
    cudaGetLastError();
    return 0;
  }
  return d >= 0 && d < 64 ? d : 0;
}

}  // namespace trevik::kernels
