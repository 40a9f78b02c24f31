/*
 * Runs cudaMemcpy, returns its error at once, and adds a device wait for host-side kinds when any
 * integrated GPU is reported; cudaMemcpyDefault never gets that wait.
 */
#include "dense/cuda_copy.h"

#include "platform/gpu/device_scope.h"

namespace trevik::dense {

cudaError_t cuda_copy(void* destination, const void* source, size_t bytes, cudaMemcpyKind kind) {
  const cudaError_t e = cudaMemcpy(destination, source, bytes, kind);
  if (e != cudaSuccess) return e;
  const bool host_side =
      kind == cudaMemcpyHostToHost || kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToHost;
  if (host_side && core::any_integrated_gpu()) return cudaDeviceSynchronize();
  return cudaSuccess;
}

}  // namespace trevik::dense
