// A kernel's dynamic shared-memory raise, made once per card. cudaFuncSetAttribute's
// cudaFuncAttributeMaxDynamicSharedMemorySize holds only on the card it was made on, so a launcher
// that needs more than the 48 KiB default raises on each card it launches on; this remembers, per
// card and kernel, the largest limit raised, and is cleared with the other device caches
// (platform/device_caches.h) when the cards change.
#pragma once

#include <cuda_runtime.h>

namespace trevik::core {

// Raises `kernel`'s dynamic shared-memory limit to `bytes` on the current card unless a raise to
// at least `bytes` was already made there; answers cudaSuccess then, else what
// cudaFuncSetAttribute answered (its error also stays the pending error, as a direct call leaves
// it). A failed raise is not remembered: the next call tries again. A smaller limit asked after a
// larger one keeps the larger. Thread-safe; after the first raise a call is one table look-up.
// `made`, when given, tells whether this call made the raise (a launcher that sets the kernel's
// other attributes along with its first raise on a card).
cudaError_t raise_smem_once(const void* kernel, int bytes, bool* made = nullptr);

template <class Kernel>
cudaError_t raise_smem_once(Kernel* kernel, int bytes, bool* made = nullptr) {
  return raise_smem_once(reinterpret_cast<const void*>(kernel), bytes, made);
}

}  // namespace trevik::core
