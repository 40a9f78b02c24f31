// Helpers shared by the decode MoE launchers and kernels.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::kernels {

// Logs one "trevik" error line and ends the process with status 1.
[[noreturn]] void dm_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Ends the process with "op: CUDA error text" when the launch failed.
void dm_check_launch(const char* op, cudaError_t launched);
// Logs "op: CUDA error text" and returns false when the launch failed.
bool dm_launched(const char* op, cudaError_t launched);

// A 16-byte load that bypasses every cache (the source is host memory written elsewhere).
__device__ __forceinline__ uint4 dm_load_volatile(const uint4* p) {
#if defined(__CUDA_ARCH__)
  uint4 v;
  asm volatile("ld.volatile.v4.u32 {%0, %1, %2, %3}, [%4];"
               : "=r"(v.x), "=r"(v.y), "=r"(v.z), "=r"(v.w)
               : "l"(p)
               : "memory");
  return v;
#else
  const volatile uint32_t* w = reinterpret_cast<const volatile uint32_t*>(p);
  return uint4{w[0], w[1], w[2], w[3]};
#endif
}

// Polls a 32-bit word until it is at least `target` (unsigned), pausing `pause_ns` between polls.
__device__ __forceinline__ void dm_poll_at_least(const uint32_t* word, uint32_t target, unsigned pause_ns) {
  const volatile uint32_t* w = word;
  while (*w < target) __nanosleep(pause_ns);
}

}  // namespace trevik::kernels
