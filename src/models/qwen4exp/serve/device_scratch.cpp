/*
 * Serves each take by counting, carving or allocating, with `used` growing by the same step in
 * every mode.
 */
#include "models/qwen4exp/serve/device_scratch.h"

#include <cuda_runtime.h>

namespace trevik::models::qwen4exp {

void* DeviceScratch::take_bytes(uint64_t n, bool& ok) {
  // A larger n would wrap inside step(); the saturated sizes of take_f16 and take_f32 are turned
  // away here too.
  if (n > UINT64_MAX - 511) {
    ok = false;
    return nullptr;
  }
  const uint64_t s = step(n);
  if (measuring) {
    used += s;
    return nullptr;
  }
  if (base) {
    if (used > capacity || s > capacity - used) {
      ok = false;
      return nullptr;
    }
    void* at = base + used;
    used += s;
    return at;
  }
  void* p = nullptr;
  if (!allocations || cudaMalloc(&p, s) != cudaSuccess) {
    cudaGetLastError();
    ok = false;
    return nullptr;
  }
  allocations->push_back(p);
  used += s;
  return p;
}

}  // namespace trevik::models::qwen4exp
