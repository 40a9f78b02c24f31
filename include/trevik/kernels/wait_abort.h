// The rule every device wait that holds the wait abort word follows: give up at once when the
// word is raised, raise it after 2 s of waiting, keep waiting otherwise.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::kernels {

inline constexpr unsigned long long kWaitGiveUpNs = 2000000000ull;

// Fields of a raised word: bit 63 raised, 56-62 source, 48-55 kind, 32-47 line, 0-31 block.
__host__ __device__ __forceinline__ unsigned long long abort_raise_value(unsigned source, unsigned kind,
                                                                         unsigned line, unsigned block) {
  return (1ull << 63) | (static_cast<unsigned long long>(source & 0x7Fu) << 56) |
         (static_cast<unsigned long long>(kind & 0xFFu) << 48) |
         (static_cast<unsigned long long>(line & 0xFFFFu) << 32) | block;
}

// True when the wait must give up. `word` may be null (then only the time limit holds).
__device__ __forceinline__ bool wait_give_up(unsigned long long* word, unsigned long long waited_ns,
                                             unsigned long long raise_value) {
  if (!word) return waited_ns > kWaitGiveUpNs;
  const volatile unsigned long long* w = word;
  if (*w != 0) return true;
  if (waited_ns <= kWaitGiveUpNs) return false;
  *reinterpret_cast<volatile unsigned long long*>(word) = raise_value;
  __threadfence_system();
  return true;
}

}  // namespace trevik::kernels
