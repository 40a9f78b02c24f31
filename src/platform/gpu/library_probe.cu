#include <cuda_runtime.h>

#include <cstdint>

#include "platform/gpu/library_probe.h"

namespace trevik::core {

__global__ void poison_kernel(float* out, int64_t n) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < n) out[i] = __uint_as_float(0x7FC00000u);
}

const void* poison_kernel_address() {
  return reinterpret_cast<const void*>(&poison_kernel);
}

}  // namespace trevik::core
