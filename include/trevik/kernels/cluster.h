// Thread-block clusters: the block's rank, cluster-wide barriers, distributed shared memory
// and arrivals on another block's transaction barrier. Launch with LaunchShape::cluster set;
// every block of a cluster runs at the same time.
#pragma once

#include <cstdint>

#include "trevik/kernels/ptx_target.h"

namespace trevik::kernels {

// This block's rank in its cluster (0 to cluster_size() - 1).
__device__ __forceinline__ unsigned cluster_rank() {
#if defined(TREVIK_PTX_SM90)
  unsigned r;
  asm volatile("mov.u32 %0, %%cluster_ctarank;" : "=r"(r));
  return r;
#elif defined(TREVIK_PTX_DEVICE)
  return 0;
#else
  return ::trevik::hostcuda::cluster_rank();
#endif
}

__device__ __forceinline__ unsigned cluster_size() {
#if defined(TREVIK_PTX_SM90)
  unsigned r;
  asm volatile("mov.u32 %0, %%cluster_nctarank;" : "=r"(r));
  return r;
#elif defined(TREVIK_PTX_DEVICE)
  return 1;
#else
  return ::trevik::hostcuda::cluster_size();
#endif
}

// Arrive at and wait on the cluster barrier: every thread of every block of the cluster
// arrives before any wait returns. The arrive releases and the wait acquires shared memory
// writes across the cluster.
__device__ __forceinline__ void cluster_arrive() {
#if defined(TREVIK_PTX_SM90)
  asm volatile("barrier.cluster.arrive.release.aligned;" ::: "memory");
#elif !defined(TREVIK_PTX_DEVICE)
  ::trevik::hostcuda::cluster_barrier_arrive();
#endif
}
__device__ __forceinline__ void cluster_wait() {
#if defined(TREVIK_PTX_SM90)
  asm volatile("barrier.cluster.wait.acquire.aligned;" ::: "memory");
#elif defined(TREVIK_PTX_DEVICE)
  __syncthreads();
#else
  ::trevik::hostcuda::cluster_barrier_wait();
#endif
}
__device__ __forceinline__ void cluster_sync() {
  cluster_arrive();
  cluster_wait();
}

// The address of `p` (in this block's shared memory) in the shared memory of block `rank` of
// the cluster; ordinary loads, stores and atomics work through it. A block must not exit while
// others may still access its shared memory (end with cluster_sync()).
template <class T>
__device__ __forceinline__ T* map_shared_rank(T* p, unsigned rank) {
#if defined(TREVIK_PTX_SM90)
  unsigned long long r;
  asm volatile("mapa.u64 %0, %1, %2;" : "=l"(r) : "l"(p), "r"(rank));
  return reinterpret_cast<T*>(r);
#elif defined(TREVIK_PTX_DEVICE)
  return p;
#else
  return static_cast<T*>(::trevik::hostcuda::map_shared_rank(p, rank));
#endif
}

// One arrival (release at cluster scope) on the barrier at the offset of `bar` in block `rank`.
__device__ __forceinline__ void mbarrier_arrive_cluster(std::uint64_t* bar, unsigned rank) {
#if defined(TREVIK_PTX_SM90)
  unsigned b;
  asm volatile("mapa.shared::cluster.u32 %0, %1, %2;" : "=r"(b) : "r"(smem_address(bar)), "r"(rank));
  asm volatile("mbarrier.arrive.release.cluster.shared::cluster.b64 _, [%0];" ::"r"(b) : "memory");
#elif defined(TREVIK_PTX_DEVICE)
  __trap();
#else
  ::trevik::hostcuda::mbarrier_arrive(
      static_cast<std::uint64_t*>(::trevik::hostcuda::map_shared_rank(bar, rank)), 1);
#endif
}

// An asynchronous store of `value` at the offset of `smem_dst` in block `rank`'s shared memory
// that completes 4 (8) bytes of the transaction count of the barrier at the offset of `bar`
// there: the receiver expects the bytes (mbarrier_arrive_expect_tx) and waits on its barrier.
__device__ __forceinline__ void st_async_cluster(std::uint32_t* smem_dst, std::uint32_t value, std::uint64_t* bar,
                                                 unsigned rank) {
#if defined(TREVIK_PTX_SM90)
  unsigned d, b;
  asm volatile("mapa.shared::cluster.u32 %0, %1, %2;" : "=r"(d) : "r"(smem_address(smem_dst)), "r"(rank));
  asm volatile("mapa.shared::cluster.u32 %0, %1, %2;" : "=r"(b) : "r"(smem_address(bar)), "r"(rank));
  asm volatile("st.async.shared::cluster.mbarrier::complete_tx::bytes.b32 [%0], %1, [%2];" ::"r"(d), "r"(value),
               "r"(b)
               : "memory");
#elif defined(TREVIK_PTX_DEVICE)
  __trap();
#else
  ::trevik::hostcuda::store_async_remote(::trevik::hostcuda::map_shared_rank(smem_dst, rank), &value, 4,
                                         static_cast<std::uint64_t*>(::trevik::hostcuda::map_shared_rank(bar, rank)));
#endif
}

__device__ __forceinline__ void st_async_cluster(std::uint64_t* smem_dst, std::uint64_t value, std::uint64_t* bar,
                                                 unsigned rank) {
#if defined(TREVIK_PTX_SM90)
  unsigned d, b;
  asm volatile("mapa.shared::cluster.u32 %0, %1, %2;" : "=r"(d) : "r"(smem_address(smem_dst)), "r"(rank));
  asm volatile("mapa.shared::cluster.u32 %0, %1, %2;" : "=r"(b) : "r"(smem_address(bar)), "r"(rank));
  asm volatile("st.async.shared::cluster.mbarrier::complete_tx::bytes.b64 [%0], %1, [%2];" ::"r"(d), "l"(value),
               "r"(b)
               : "memory");
#elif defined(TREVIK_PTX_DEVICE)
  __trap();
#else
  ::trevik::hostcuda::store_async_remote(::trevik::hostcuda::map_shared_rank(smem_dst, rank), &value, 8,
                                         static_cast<std::uint64_t*>(::trevik::hostcuda::map_shared_rank(bar, rank)));
#endif
}

}  // namespace trevik::kernels
