// Device helpers the glm5next kernels share.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::models::glm5next {

__device__ __forceinline__ float glm_warp_sum(float v) {
  for (int o = 16; o > 0; o >>= 1) v += __shfl_xor_sync(0xffffffffu, v, o);
  return v;
}

__device__ __forceinline__ float glm_warp_max(float v) {
  for (int o = 16; o > 0; o >>= 1) v = fmaxf(v, __shfl_xor_sync(0xffffffffu, v, o));
  return v;
}

inline unsigned glm_blocks(int64_t n, int64_t per) {
  return static_cast<unsigned>((n + per - 1) / per);
}

}  // namespace trevik::models::glm5next
