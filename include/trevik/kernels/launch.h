// The project's typed launch helper: every kernel is launched through cudaLaunchKernelEx with
// its arguments checked against the kernel's parameter types, in both device flavours.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <utility>

namespace trevik::kernels {

// The shape and options of one launch.
struct LaunchShape {
  dim3 grid{1, 1, 1};
  dim3 block{1, 1, 1};
  size_t smem = 0;               // dynamic shared memory in bytes
  cudaStream_t stream = nullptr;
  bool cooperative = false;      // all blocks resident at once
  bool programmatic = false;     // programmatic stream serialisation allowed
  dim3 cluster{1, 1, 1};         // thread-block cluster dimension (1,1,1: none)
};

// Launches `kernel` with `args`, each converted to the matching parameter type and passed by value.
template <typename... Params, typename... Args>
cudaError_t launch(const LaunchShape& shape, void (*kernel)(Params...), Args&&... args) {
  static_assert(sizeof...(Params) == sizeof...(Args), "kernel argument count");
  cudaLaunchAttribute attrs[3] = {};
  unsigned n = 0;
  if (shape.cooperative) {
    attrs[n].id = cudaLaunchAttributeCooperative;
    attrs[n].val.cooperative = 1;
    ++n;
  }
  if (shape.programmatic) {
    attrs[n].id = cudaLaunchAttributeProgrammaticStreamSerialization;
    attrs[n].val.programmaticStreamSerializationAllowed = 1;
    ++n;
  }
  if (shape.cluster.x * shape.cluster.y * shape.cluster.z > 1) {
    attrs[n].id = cudaLaunchAttributeClusterDimension;
    attrs[n].val.clusterDim.x = shape.cluster.x;
    attrs[n].val.clusterDim.y = shape.cluster.y;
    attrs[n].val.clusterDim.z = shape.cluster.z;
    ++n;
  }
  cudaLaunchConfig_t config = {};
  config.gridDim = shape.grid;
  config.blockDim = shape.block;
  config.dynamicSmemBytes = shape.smem;
  config.stream = shape.stream;
  config.attrs = n ? attrs : nullptr;
  config.numAttrs = n;
  return cudaLaunchKernelEx(&config, kernel, static_cast<Params>(std::forward<Args>(args))...);
}

}  // namespace trevik::kernels
