// The low-precision prompt products end the process on any failure: one error line, exit 1.
// Their launches share the per-device set-up.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <cuda_runtime.h>

#include "platform/gpu/smem_raise.h"
#include "platform/log.h"

namespace trevik::prefill::lowp {

[[noreturn]] inline void fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  platform::log_fatal_v("trevik", format, args);
}

// After a launch: the launch's own error or else the runtime's last one, as "<family>: <step>: <text>".
inline void check_launch(cudaError_t launched, const char* family, const char* step) {
  const cudaError_t last = cudaGetLastError();
  const cudaError_t error = launched != cudaSuccess ? launched : last;
  if (error != cudaSuccess) fatal("%s: %s: %s", family, step, cudaGetErrorString(error));
}

// Before a launch: `kernel`'s dynamic shared-memory limit raised to `smem` on the current card,
// on the first launch there.
inline void raise_smem(const void* kernel, int smem, const char* family) {
  const cudaError_t error = core::raise_smem_once(kernel, smem);
  if (error != cudaSuccess) fatal("%s: smem: %s", family, cudaGetErrorString(error));
}

}  // namespace trevik::prefill::lowp
