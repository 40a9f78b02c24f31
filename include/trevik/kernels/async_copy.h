// Asynchronous copies from global to shared memory (cp.async) with commit and wait groups, L2
// prefetches and cache-eviction policies.
//
// A thread's copies land only when a wait covers their group: after cp_async_wait<N>() every
// group but the N newest is complete and visible to the issuing thread; other threads need a
// block barrier after the wait. The host flavour performs the copies at that wait (or at the
// thread's exit), so a kernel that reads too early sees stale bytes there too.
#pragma once

#include <cstdint>

#include "trevik/kernels/ptx_target.h"

namespace trevik::kernels {

// Copies 16 bytes (both addresses 16-byte aligned), caching in L2 only.
__device__ __forceinline__ void cp_async_16(void* smem_dst, const void* gmem_src) {
#if defined(TREVIK_PTX_DEVICE)
  asm volatile("cp.async.cg.shared.global [%0], [%1], 16;" ::"r"(smem_address(smem_dst)), "l"(gmem_src)
               : "memory");
#else
  ::trevik::hostcuda::async_copy(smem_dst, gmem_src, 16, 0);
#endif
}

// Copies the first `src_bytes` (0 to 16) of 16 bytes and zero-fills the rest.
__device__ __forceinline__ void cp_async_16_zfill(void* smem_dst, const void* gmem_src, unsigned src_bytes) {
#if defined(TREVIK_PTX_DEVICE)
  asm volatile("cp.async.cg.shared.global [%0], [%1], 16, %2;" ::"r"(smem_address(smem_dst)), "l"(gmem_src),
               "r"(src_bytes)
               : "memory");
#else
  if (src_bytes > 16) __trap();  // undefined on a card
  ::trevik::hostcuda::async_copy(smem_dst, gmem_src, src_bytes, 16 - src_bytes);
#endif
}

// Copies 4 or 8 bytes (naturally aligned), caching at all levels.
__device__ __forceinline__ void cp_async_4(void* smem_dst, const void* gmem_src) {
#if defined(TREVIK_PTX_DEVICE)
  asm volatile("cp.async.ca.shared.global [%0], [%1], 4;" ::"r"(smem_address(smem_dst)), "l"(gmem_src)
               : "memory");
#else
  ::trevik::hostcuda::async_copy(smem_dst, gmem_src, 4, 0);
#endif
}
__device__ __forceinline__ void cp_async_8(void* smem_dst, const void* gmem_src) {
#if defined(TREVIK_PTX_DEVICE)
  asm volatile("cp.async.ca.shared.global [%0], [%1], 8;" ::"r"(smem_address(smem_dst)), "l"(gmem_src)
               : "memory");
#else
  ::trevik::hostcuda::async_copy(smem_dst, gmem_src, 8, 0);
#endif
}

// 16 bytes with an L2 cache policy from l2_policy_*().
__device__ __forceinline__ void cp_async_16_hint(void* smem_dst, const void* gmem_src, std::uint64_t policy) {
#if defined(TREVIK_PTX_DEVICE)
  asm volatile("cp.async.cg.shared.global.L2::cache_hint [%0], [%1], 16, %2;" ::"r"(smem_address(smem_dst)),
               "l"(gmem_src), "l"(policy)
               : "memory");
#else
  (void)policy;
  ::trevik::hostcuda::async_copy(smem_dst, gmem_src, 16, 0);
#endif
}

// Closes the thread's uncommitted copies into a group.
__device__ __forceinline__ void cp_async_commit() {
#if defined(TREVIK_PTX_DEVICE)
  asm volatile("cp.async.commit_group;" ::: "memory");
#else
  ::trevik::hostcuda::async_copy_commit();
#endif
}

// Waits until at most the `Pending` newest groups are incomplete.
template <int Pending>
__device__ __forceinline__ void cp_async_wait() {
  static_assert(Pending >= 0 && Pending < 8, "cp.async wait depth");
#if defined(TREVIK_PTX_DEVICE)
  asm volatile("cp.async.wait_group %0;" ::"n"(Pending) : "memory");
#else
  ::trevik::hostcuda::async_copy_wait(Pending);
#endif
}

// Commits and waits for every copy of the thread.
__device__ __forceinline__ void cp_async_wait_all() {
#if defined(TREVIK_PTX_DEVICE)
  asm volatile("cp.async.wait_all;" ::: "memory");
#else
  ::trevik::hostcuda::async_copy_commit();
  ::trevik::hostcuda::async_copy_wait(0);
#endif
}

// L2 prefetch of the line holding `p` (a hint; nothing on the host).
__device__ __forceinline__ void prefetch_l2(const void* p) {
#if defined(TREVIK_PTX_DEVICE)
  asm volatile("prefetch.global.L2 [%0];" ::"l"(p));
#else
  (void)p;
#endif
}

// Asynchronous L2 prefetch of `bytes` (a multiple of 16, 16-byte aligned address) starting at
// `p` (a hint; nothing on the host).
__device__ __forceinline__ void prefetch_l2_bulk(const void* p, unsigned bytes) {
#if defined(TREVIK_PTX_SM90)
  asm volatile("cp.async.bulk.prefetch.L2.global [%0], %1;" ::"l"(p), "r"(bytes) : "memory");
#else
  (void)p, (void)bytes;
#endif
}

// Cache policies for the *_hint forms: lines loaded under them are evicted first or last.
__device__ __forceinline__ std::uint64_t l2_policy_evict_first() {
#if defined(TREVIK_PTX_DEVICE)
  std::uint64_t p;
  asm volatile("createpolicy.fractional.L2::evict_first.b64 %0, 1.0;" : "=l"(p));
  return p;
#else
  return 0;
#endif
}
__device__ __forceinline__ std::uint64_t l2_policy_evict_last() {
#if defined(TREVIK_PTX_DEVICE)
  std::uint64_t p;
  asm volatile("createpolicy.fractional.L2::evict_last.b64 %0, 1.0;" : "=l"(p));
  return p;
#else
  return 0;
#endif
}

// A 16-byte global load under a cache policy.
__device__ __forceinline__ uint4 load_16_hint(const void* gmem_src, std::uint64_t policy) {
#if defined(TREVIK_PTX_DEVICE)
  uint4 v;
  asm volatile("ld.global.L2::cache_hint.v4.u32 {%0,%1,%2,%3}, [%4], %5;"
               : "=r"(v.x), "=r"(v.y), "=r"(v.z), "=r"(v.w)
               : "l"(gmem_src), "l"(policy));
  return v;
#else
  (void)policy;
  return *static_cast<const uint4*>(gmem_src);
#endif
}

}  // namespace trevik::kernels
