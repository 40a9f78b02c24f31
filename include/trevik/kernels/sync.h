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

// Relaxed loads and stores at system scope: the strength of a volatile access in the card's memory
// model (never merged, hoisted or torn, no ordering of its own), for a count read once, a stop word
// polled beside another wait, or a word that another agent also writes and whose readers only need
// its value.
__device__ __forceinline__ unsigned load_relaxed_system(const unsigned* p) {
#if defined(__CUDACC__)
  unsigned v;
  asm volatile("ld.relaxed.sys.u32 %0, [%1];" : "=r"(v) : "l"(p) : "memory");
  return v;
#else
  return __atomic_load_n(p, __ATOMIC_RELAXED);
#endif
}
__device__ __forceinline__ int load_relaxed_system(const int* p) {
  return static_cast<int>(load_relaxed_system(reinterpret_cast<const unsigned*>(p)));
}
__device__ __forceinline__ void store_relaxed_system(unsigned* p, unsigned v) {
#if defined(__CUDACC__)
  asm volatile("st.relaxed.sys.u32 [%0], %1;" ::"l"(p), "r"(v) : "memory");
#else
  __atomic_store_n(p, v, __ATOMIC_RELAXED);
#endif
}
__device__ __forceinline__ void store_relaxed_system(float* p, float v) {
#if defined(__CUDACC__)
  asm volatile("st.relaxed.sys.f32 [%0], %1;" ::"l"(p), "f"(v) : "memory");
#else
  __atomic_store(p, &v, __ATOMIC_RELAXED);
#endif
}
// A 16-byte row that another card also writes (four relaxed words; one vector store on a card).
__device__ __forceinline__ void store_relaxed_system(float4* p, float4 v) {
#if defined(__CUDACC__)
  asm volatile("st.relaxed.sys.v4.f32 [%0], {%1, %2, %3, %4};" ::"l"(p), "f"(v.x), "f"(v.y), "f"(v.z),
               "f"(v.w)
               : "memory");
#else
  float* f = reinterpret_cast<float*>(p);
  __atomic_store(f, &v.x, __ATOMIC_RELAXED);
  __atomic_store(f + 1, &v.y, __ATOMIC_RELAXED);
  __atomic_store(f + 2, &v.z, __ATOMIC_RELAXED);
  __atomic_store(f + 3, &v.w, __ATOMIC_RELAXED);
#endif
}

// Acquire loads and release stores at system scope (words in mapped host memory or another card's
// memory).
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
