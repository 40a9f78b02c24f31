// The low-precision prompt products end the process on any failure: one error line, exit 1.
// Their launches share the per-device set-up.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <cuda_runtime.h>

#include "platform/device_caches.h"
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

// Per-device flags of raises made (shared-memory opt-ins hold on one card only). Every set of
// flags that records a raise is cleared with the other device caches, so that a reconfigured
// card is raised afresh.
inline std::mutex& raise_flags_mutex() {
  static std::mutex m;
  return m;
}
inline std::vector<bool*>& raise_flag_sets() {
  static std::vector<bool*> sets;
  return sets;
}
inline void forget_raises() {
  std::lock_guard<std::mutex> lock(raise_flags_mutex());
  for (bool* set : raise_flag_sets()) std::fill(set, set + 64, false);
}

// Records that the current card, `device` (0-63), has made the raise `raised` stands for.
inline void remember_raise(bool (&raised)[64], int device) {
  static const bool registered = platform::register_device_cache(&forget_raises);
  (void)registered;
  std::lock_guard<std::mutex> lock(raise_flags_mutex());
  std::vector<bool*>& sets = raise_flag_sets();
  if (std::find(sets.begin(), sets.end(), raised) == sets.end()) sets.push_back(raised);
  raised[device] = true;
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
  remember_raise(raised, device);
}

}  // namespace trevik::prefill::lowp
