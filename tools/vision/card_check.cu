#include <cuda.h>
#include <cudaTypedefs.h>
#include <cuda_runtime.h>

#include "tools/vision/card_check.h"
#include "trevik/kernels/launch.h"
#if defined(TREVIK_FLAVOUR_HOST)
#include "hostcuda/testing.h"
#endif

namespace trevik::tools::vision {
namespace {

__global__ void probe_kernel(void*) {}

}  // namespace

bool card_can_run(std::string& error) {
#if defined(TREVIK_FLAVOUR_HOST)
  // This program's kernels are built for compute capability 12.0 only; the stand-in is told so.
  hostcuda::set_kernel_architectures(probe_kernel, {120});
#endif
  kernels::LaunchShape shape;
  cudaError_t e = kernels::launch(shape, probe_kernel, nullptr);
  if (e == cudaSuccess) e = cudaDeviceSynchronize();
  if (e != cudaSuccess) {
    error = cudaGetErrorString(e);
    (void)cudaGetLastError();
    return false;
  }
  return true;
}

void* current_cuda_context() {
  if (cudaFree(nullptr) != cudaSuccess) {
    (void)cudaGetLastError();
    return nullptr;
  }
  void* fn = nullptr;
  cudaDriverEntryPointQueryResult status{};
  if (cudaGetDriverEntryPointByVersion("cuCtxGetCurrent", &fn, 12000, cudaEnableDefault, &status) !=
          cudaSuccess ||
      !fn || status != cudaDriverEntryPointSuccess) {
    (void)cudaGetLastError();
    return nullptr;
  }
  CUcontext ctx = nullptr;
  if (reinterpret_cast<PFN_cuCtxGetCurrent_v4000>(fn)(&ctx) != CUDA_SUCCESS) return nullptr;
  return ctx;
}

}  // namespace trevik::tools::vision
