// Launch and failure helpers of the gated-delta-net launchers.
#pragma once

#include <cuda_runtime.h>

#include <utility>

#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"

namespace trevik::kernels::gdn {

// Launches under the calling thread's dependent-launch rule with the rest of `shape` (clusters,
// dynamic shared memory) as given. Errors stay in the runtime's last error.
template <typename... Params, typename... Args>
void launch_by_rule(LaunchShape shape, void (*kernel)(Params...), Args&&... args) {
  shape.programmatic = pdl_take(reinterpret_cast<const void*>(kernel));
  const cudaError_t e = launch(shape, kernel, std::forward<Args>(args)...);
  if (shape.programmatic && e == cudaSuccess) ++pdl_state().launches;
}

inline LaunchShape shape_of(dim3 grid, dim3 block, cudaStream_t stream, unsigned cluster = 1,
                            size_t smem = 0) {
  LaunchShape s;
  s.grid = grid;
  s.block = block;
  s.stream = stream;
  s.cluster = dim3(cluster);
  s.smem = smem;
  return s;
}

// Logs `text` under "trevik" and ends the process with exit code 1.
[[noreturn]] void fail_exit(const char* text);
// Reads the last CUDA error; on a failure logs "name: error" and ends the process with exit
// code 1 (or aborts when `abort_on_error`).
void check_launch(const char* name, bool abort_on_error = false);

}  // namespace trevik::kernels::gdn
