// Transaction barriers (mbarrier) in shared memory, and the proxy fences around them.
//
// A barrier's phase completes when its pending arrivals and its transaction count (bytes
// expected minus bytes delivered; it may go negative) are both zero; then the phase flips and
// the pending count reloads. mbarrier_try_wait_parity(bar, P) is true once the phase with parity
// P has completed: start waiting with P = 0 and flip P after each round.
#pragma once

#include <cstdint>

#include "trevik/kernels/ptx_target.h"

namespace trevik::kernels {

// Initialises the barrier for `count` arrivals per phase (1 to 2^20 - 1).
__device__ __forceinline__ void mbarrier_init(std::uint64_t* bar, unsigned count) {
#if defined(TREVIK_PTX_SM90)
  asm volatile("mbarrier.init.shared::cta.b64 [%0], %1;" ::"r"(smem_address(bar)), "r"(count) : "memory");
#elif defined(TREVIK_PTX_DEVICE)
  __trap();
#else
  ::trevik::hostcuda::mbarrier_init(bar, count);
#endif
}

// Makes this thread's barrier initialisations visible to the other threads and the async proxy
// (follow it with a block barrier).
__device__ __forceinline__ void fence_mbarrier_init() {
#if defined(TREVIK_PTX_SM90)
  asm volatile("fence.mbarrier_init.release.cluster;" ::: "memory");
#endif
  // Host: barriers are initialised with a release store and read with acquire loads.
}

// Orders this thread's shared-memory accesses with those of the async proxy (bulk and tensor
// copies) in both directions.
__device__ __forceinline__ void fence_proxy_async() {
#if defined(TREVIK_PTX_SM90)
  asm volatile("fence.proxy.async.shared::cta;" ::: "memory");
#endif
  // Host: bulk and tensor copies are ordinary stores of the issuing thread.
}

// One arrival (release at block scope).
__device__ __forceinline__ void mbarrier_arrive(std::uint64_t* bar) {
#if defined(TREVIK_PTX_SM90)
  asm volatile("{ .reg .b64 st; mbarrier.arrive.shared::cta.b64 st, [%0]; }" ::"r"(smem_address(bar))
               : "memory");
#elif defined(TREVIK_PTX_DEVICE)
  __trap();
#else
  ::trevik::hostcuda::mbarrier_arrive(bar, 1);
#endif
}

// Raises the transaction count by `bytes`, then arrives once.
__device__ __forceinline__ void mbarrier_arrive_expect_tx(std::uint64_t* bar, unsigned bytes) {
#if defined(TREVIK_PTX_SM90)
  asm volatile(
      "{ .reg .b64 st; mbarrier.arrive.expect_tx.shared::cta.b64 st, [%0], %1; }" ::"r"(smem_address(bar)),
      "r"(bytes)
      : "memory");
#elif defined(TREVIK_PTX_DEVICE)
  __trap();
#else
  ::trevik::hostcuda::mbarrier_arrive_expect_tx(bar, bytes);
#endif
}

// Raises the transaction count by `bytes` without arriving.
__device__ __forceinline__ void mbarrier_expect_tx(std::uint64_t* bar, unsigned bytes) {
#if defined(TREVIK_PTX_SM90)
  asm volatile("mbarrier.expect_tx.relaxed.cta.shared::cta.b64 [%0], %1;" ::"r"(smem_address(bar)), "r"(bytes)
               : "memory");
#elif defined(TREVIK_PTX_DEVICE)
  __trap();
#else
  ::trevik::hostcuda::mbarrier_expect_tx(bar, bytes);
#endif
}

// True when the phase with parity `parity` has completed; may suspend the thread for a while.
__device__ __forceinline__ bool mbarrier_try_wait_parity(std::uint64_t* bar, unsigned parity) {
#if defined(TREVIK_PTX_SM90)
  unsigned ok;
  asm volatile("{ .reg .pred p; mbarrier.try_wait.parity.shared::cta.b64 p, [%1], %2; selp.u32 %0, 1, 0, p; }"
               : "=r"(ok)
               : "r"(smem_address(bar)), "r"(parity)
               : "memory");
  return ok != 0;
#elif defined(TREVIK_PTX_DEVICE)
  __trap();
  return false;
#else
  return ::trevik::hostcuda::mbarrier_try_wait_parity(bar, parity);
#endif
}

// As mbarrier_try_wait_parity, with a hint of how long (in ns) the thread may be suspended
// waiting for the phase before the call returns false.
__device__ __forceinline__ bool mbarrier_try_wait_parity_suspend(std::uint64_t* bar, unsigned parity,
                                                                 unsigned suspend_ns) {
#if defined(TREVIK_PTX_SM90)
  unsigned ok;
  asm volatile(
      "{ .reg .pred p; mbarrier.try_wait.parity.shared::cta.b64 p, [%1], %2, %3; selp.u32 %0, 1, 0, p; }"
      : "=r"(ok)
      : "r"(smem_address(bar)), "r"(parity), "r"(suspend_ns)
      : "memory");
  return ok != 0;
#elif defined(TREVIK_PTX_DEVICE)
  __trap();
  return false;
#else
  (void)suspend_ns;
  return ::trevik::hostcuda::mbarrier_try_wait_parity(bar, parity);
#endif
}

// Waits until the phase with parity `parity` has completed.
__device__ __forceinline__ void mbarrier_wait_parity(std::uint64_t* bar, unsigned parity) {
  while (!mbarrier_try_wait_parity(bar, parity)) {
  }
}

// Invalidates the barrier before its memory is used for something else.
__device__ __forceinline__ void mbarrier_inval(std::uint64_t* bar) {
#if defined(TREVIK_PTX_SM90)
  asm volatile("mbarrier.inval.shared::cta.b64 [%0];" ::"r"(smem_address(bar)) : "memory");
#elif !defined(TREVIK_PTX_DEVICE)
  (void)bar;
#endif
}

// An arrival that fires once every earlier cp.async of this thread has completed; it counts as
// one of the phase's expected arrivals.
__device__ __forceinline__ void cp_async_mbarrier_arrive(std::uint64_t* bar) {
#if defined(TREVIK_PTX_DEVICE)
  asm volatile("cp.async.mbarrier.arrive.noinc.shared::cta.b64 [%0];" ::"r"(smem_address(bar)) : "memory");
#else
  ::trevik::hostcuda::cp_async_mbarrier_arrive(bar, true);
#endif
}

}  // namespace trevik::kernels
