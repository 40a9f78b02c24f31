// The low-precision prompt products end the process on any failure: one error line, exit 1.
// Their launches share the per-device set-up.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <cuda_runtime.h>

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

// Before a launch: the current device (0-63) and, on the first launch of `kernel` there, its
// dynamic shared-memory limit raised to `smem`; `raised` remembers it per device.
inline void raise_smem_once(const void* kernel, bool (&raised)[64], int smem, const char* family) {
  int device = 0;
  cudaError_t error = cudaGetDevice(&device);
  if (error != cudaSuccess) fatal("%s: device: %s", family, cudaGetErrorString(error));
  if (device < 0 || device > 63) fatal("%s: device range: %s", family, cudaGetErrorString(cudaErrorInvalidDevice));
  if (raised[device]) return;
  error = cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, smem);
  if (error != cudaSuccess) fatal("%s: smem: %s", family, cudaGetErrorString(error));
  raised[device] = true;
}

}  // namespace trevik::prefill::lowp
