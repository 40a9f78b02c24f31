// Synchronisation helpers with one meaning in both device flavours: named barriers over a
// subset of a block's threads, the global nanosecond timer, the pause every wait loop takes,
// and acquire/release accesses to words shared with other blocks, cards or the host.
#pragma once

#include <cuda_runtime.h>

namespace trevik::kernels {

// Waits until `thread_count` threads (a multiple of 32) have reached barrier `id` (0 to 15).
__device__ __forceinline__ void named_barrier_sync(unsigned id, unsigned thread_count) {
#if defined(__CUDACC__)
  asm volatile("bar.sync %0, %1;" ::"r"(id), "r"(thread_count) : "memory");
#else
  ::trevik::hostcuda::named_barrier(id, thread_count);
#endif
}

// The device's global timer in nanoseconds.
__device__ __forceinline__ unsigned long long global_timer_ns() {
#if defined(__CUDACC__)
  unsigned long long t;
  asm volatile("mov.u64 %0, %%globaltimer;" : "=l"(t));
  return t;
#else
  return ::trevik::hostcuda::device_globaltimer_ns();
#endif
}

// The pause of every loop that waits for a word written elsewhere.
__device__ __forceinline__ void wait_pause(unsigned ns = 64) { __nanosleep(ns); }

// Acquire loads and release stores at device scope (other blocks and streams of the card).
__device__ __forceinline__ unsigned load_acquire(const unsigned* p) {
#if defined(__CUDACC__)
  unsigned v;
  asm volatile("ld.acquire.gpu.u32 %0, [%1];" : "=r"(v) : "l"(p) : "memory");
  return v;
#else
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
#endif
}
__device__ __forceinline__ void store_release(unsigned* p, unsigned v) {
#if defined(__CUDACC__)
  asm volatile("st.release.gpu.u32 [%0], %1;" ::"l"(p), "r"(v) : "memory");
#else
  __atomic_store_n(p, v, __ATOMIC_RELEASE);
#endif
}

// The same at system scope (words in mapped host memory or another card's memory).
__device__ __forceinline__ unsigned load_acquire_system(const unsigned* p) {
#if defined(__CUDACC__)
  unsigned v;
  asm volatile("ld.acquire.sys.u32 %0, [%1];" : "=r"(v) : "l"(p) : "memory");
  return v;
#else
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
#endif
}
__device__ __forceinline__ void store_release_system(unsigned* p, unsigned v) {
#if defined(__CUDACC__)
  asm volatile("st.release.sys.u32 [%0], %1;" ::"l"(p), "r"(v) : "memory");
#else
  __atomic_store_n(p, v, __ATOMIC_RELEASE);
#endif
}

}  // namespace trevik::kernels
