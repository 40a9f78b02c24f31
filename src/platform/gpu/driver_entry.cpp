/*
 * Asks the CUDA runtime for a driver function's address and accepts it only when the return code,
 * the status and the pointer all say it was found.
 */
#include "platform/gpu/driver_entry.h"

#include <cuda_runtime.h>

namespace trevik::core {

bool resolve_driver_entry(const char* name, void*& function) {
  void* found = nullptr;
  cudaDriverEntryPointQueryResult status = cudaDriverEntryPointSymbolNotFound;
  const cudaError_t e = cudaGetDriverEntryPointByVersion(name, &found, 12000, cudaEnableDefault, &status);
  if (e == cudaSuccess && status == cudaDriverEntryPointSuccess && found != nullptr) {
    function = found;
    return true;
  }
  cudaGetLastError();
  return false;
}

}  // namespace trevik::core
