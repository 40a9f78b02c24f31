// Bulk copies and tensor (TMA) loads from global to shared memory, completing on a transaction
// barrier: each delivers its byte count to the barrier's transaction count, so the consumer
// pairs it with mbarrier_arrive_expect_tx(bar, bytes) and waits on the barrier's parity.
//
// Tensor loads take a map made by cuTensorMapEncodeTiled (a __grid_constant__ kernel parameter
// or a map in constant or global memory) and box coordinates in elements, innermost first;
// elements outside the tensor are filled (zero, or NaN for float types when the map asks), and
// the full box counts as delivered. With a swizzled map, byte address A of the box (dense, dim 0
// fastest) lands at A ^ (((A >> 7) & m) << 4), m = 1, 3, 7 for 32, 64, 128 bytes, so the
// destination is aligned to 256, 512 or 1024 bytes to make offset 0 start the pattern.
#pragma once

#include <cuda.h>

#include <cstdint>

#include "trevik/kernels/ptx_target.h"

namespace trevik::kernels {

// Copies `bytes` (a multiple of 16; both addresses 16-byte aligned) into this block's shared memory.
__device__ __forceinline__ void bulk_copy_g2s(void* smem_dst, const void* gmem_src, unsigned bytes,
                                              std::uint64_t* bar) {
#if defined(TREVIK_PTX_SM90)
  asm volatile("cp.async.bulk.shared::cta.global.mbarrier::complete_tx::bytes [%0], [%1], %2, [%3];" ::"r"(
                   smem_address(smem_dst)),
               "l"(gmem_src), "r"(bytes), "r"(smem_address(bar))
               : "memory");
#elif defined(TREVIK_PTX_DEVICE)
  __trap();
#else
  ::trevik::hostcuda::bulk_copy_g2s(smem_dst, gmem_src, bytes, bar);
#endif
}

// As bulk_copy_g2s, the lines read under an L2 cache policy (l2_policy_evict_first and
// friends in trevik/kernels/async_copy.h); the host copies as bulk_copy_g2s does.
__device__ __forceinline__ void bulk_copy_g2s_hint(void* smem_dst, const void* gmem_src, unsigned bytes,
                                                   std::uint64_t* bar, std::uint64_t policy) {
#if defined(TREVIK_PTX_SM90)
  asm volatile(
      "cp.async.bulk.shared::cta.global.mbarrier::complete_tx::bytes.L2::cache_hint [%0], [%1], %2, [%3], %4;" ::"r"(
          smem_address(smem_dst)),
      "l"(gmem_src), "r"(bytes), "r"(smem_address(bar)), "l"(policy)
      : "memory");
#elif defined(TREVIK_PTX_DEVICE)
  (void)policy;
  __trap();
#else
  (void)policy;
  ::trevik::hostcuda::bulk_copy_g2s(smem_dst, gmem_src, bytes, bar);
#endif
}

// The same into the shared memory of block `rank` of this cluster: the bytes land at the
// offset of `smem_dst` in that block and complete the barrier at the offset of `bar` there.
__device__ __forceinline__ void bulk_copy_g2s_cluster(void* smem_dst, const void* gmem_src, unsigned bytes,
                                                      std::uint64_t* bar, unsigned rank) {
#if defined(TREVIK_PTX_SM90)
  unsigned dst, b;
  asm volatile("mapa.shared::cluster.u32 %0, %1, %2;" : "=r"(dst) : "r"(smem_address(smem_dst)), "r"(rank));
  asm volatile("mapa.shared::cluster.u32 %0, %1, %2;" : "=r"(b) : "r"(smem_address(bar)), "r"(rank));
  asm volatile(
      "cp.async.bulk.shared::cluster.global.mbarrier::complete_tx::bytes [%0], [%1], %2, [%3];" ::"r"(dst),
      "l"(gmem_src), "r"(bytes), "r"(b)
      : "memory");
#elif defined(TREVIK_PTX_DEVICE)
  __trap();
#else
  ::trevik::hostcuda::bulk_copy_g2s(
      ::trevik::hostcuda::map_shared_rank(smem_dst, rank), gmem_src, bytes,
      static_cast<std::uint64_t*>(::trevik::hostcuda::map_shared_rank(bar, rank)));
#endif
}

// Tile-mode tensor loads of ranks 2, 3 and 4 into this block's shared memory (128-byte aligned,
// or aligned to the swizzle pattern).
__device__ __forceinline__ void tma_load_2d(void* smem_dst, const CUtensorMap* map, int c0, int c1,
                                            std::uint64_t* bar) {
#if defined(TREVIK_PTX_SM90)
  asm volatile(
      "cp.async.bulk.tensor.2d.shared::cta.global.tile.mbarrier::complete_tx::bytes [%0], [%1, {%2, %3}], "
      "[%4];" ::"r"(smem_address(smem_dst)),
      "l"(map), "r"(c0), "r"(c1), "r"(smem_address(bar))
      : "memory");
#elif defined(TREVIK_PTX_DEVICE)
  __trap();
#else
  const int c[2] = {c0, c1};
  ::trevik::hostcuda::tensor_load(smem_dst, map, c, 2, bar, 0);
#endif
}

__device__ __forceinline__ void tma_load_3d(void* smem_dst, const CUtensorMap* map, int c0, int c1, int c2,
                                            std::uint64_t* bar) {
#if defined(TREVIK_PTX_SM90)
  asm volatile(
      "cp.async.bulk.tensor.3d.shared::cta.global.tile.mbarrier::complete_tx::bytes [%0], [%1, {%2, %3, "
      "%4}], "
      "[%5];" ::"r"(smem_address(smem_dst)),
      "l"(map), "r"(c0), "r"(c1), "r"(c2), "r"(smem_address(bar))
      : "memory");
#elif defined(TREVIK_PTX_DEVICE)
  __trap();
#else
  const int c[3] = {c0, c1, c2};
  ::trevik::hostcuda::tensor_load(smem_dst, map, c, 3, bar, 0);
#endif
}

__device__ __forceinline__ void tma_load_4d(void* smem_dst, const CUtensorMap* map, int c0, int c1, int c2,
                                            int c3, std::uint64_t* bar) {
#if defined(TREVIK_PTX_SM90)
  asm volatile(
      "cp.async.bulk.tensor.4d.shared::cta.global.tile.mbarrier::complete_tx::bytes [%0], [%1, {%2, %3, %4, "
      "%5}], "
      "[%6];" ::"r"(smem_address(smem_dst)),
      "l"(map), "r"(c0), "r"(c1), "r"(c2), "r"(c3), "r"(smem_address(bar))
      : "memory");
#elif defined(TREVIK_PTX_DEVICE)
  __trap();
#else
  const int c[4] = {c0, c1, c2, c3};
  ::trevik::hostcuda::tensor_load(smem_dst, map, c, 4, bar, 0);
#endif
}

// Tile-mode tensor stores of ranks 2 and 3 from this block's shared memory (laid out as the
// loads lay it out, swizzle included): only the elements inside the tensor are written; start
// coordinates are non-negative. The stores read shared memory asynchronously and belong to this
// thread's bulk group: bulk_commit_group(), then bulk_wait_group_read<0>() before the shared
// memory is written again (or bulk_wait_group<0>() before the results are needed by this
// thread). Write the tile, fence_proxy_async(), a block barrier, then one thread stores.
__device__ __forceinline__ void tma_store_2d(const CUtensorMap* map, int c0, int c1, const void* smem_src) {
#if defined(TREVIK_PTX_SM90)
  asm volatile("cp.async.bulk.tensor.2d.global.shared::cta.tile.bulk_group [%0, {%1, %2}], [%3];" ::"l"(map),
               "r"(c0), "r"(c1), "r"(smem_address(smem_src))
               : "memory");
#elif defined(TREVIK_PTX_DEVICE)
  __trap();
#else
  const int c[2] = {c0, c1};
  ::trevik::hostcuda::tensor_store(map, c, 2, smem_src, false);
#endif
}

__device__ __forceinline__ void tma_store_3d(const CUtensorMap* map, int c0, int c1, int c2, const void* smem_src) {
#if defined(TREVIK_PTX_SM90)
  asm volatile("cp.async.bulk.tensor.3d.global.shared::cta.tile.bulk_group [%0, {%1, %2, %3}], [%4];" ::"l"(map),
               "r"(c0), "r"(c1), "r"(c2), "r"(smem_address(smem_src))
               : "memory");
#elif defined(TREVIK_PTX_DEVICE)
  __trap();
#else
  const int c[3] = {c0, c1, c2};
  ::trevik::hostcuda::tensor_store(map, c, 3, smem_src, false);
#endif
}

// The same, adding the tile to the tensor's elements (each sum rounded to the map's element type:
// f32, f16 or bf16) instead of overwriting them; concurrent reductions into one element all count.
__device__ __forceinline__ void tma_reduce_add_2d(const CUtensorMap* map, int c0, int c1, const void* smem_src) {
#if defined(TREVIK_PTX_SM90)
  asm volatile("cp.reduce.async.bulk.tensor.2d.global.shared::cta.add.tile.bulk_group [%0, {%1, %2}], [%3];" ::"l"(
                   map),
               "r"(c0), "r"(c1), "r"(smem_address(smem_src))
               : "memory");
#elif defined(TREVIK_PTX_DEVICE)
  __trap();
#else
  const int c[2] = {c0, c1};
  ::trevik::hostcuda::tensor_store(map, c, 2, smem_src, true);
#endif
}

// Closes this thread's bulk group of stores.
__device__ __forceinline__ void bulk_commit_group() {
#if defined(TREVIK_PTX_SM90)
  asm volatile("cp.async.bulk.commit_group;" ::: "memory");
#endif
  // Host: stores are complete when issued.
}

// Waits until at most N of this thread's committed bulk groups still read shared memory.
template <int N>
__device__ __forceinline__ void bulk_wait_group_read() {
#if defined(TREVIK_PTX_SM90)
  asm volatile("cp.async.bulk.wait_group.read %0;" ::"n"(N) : "memory");
#endif
}

// Waits until at most N of this thread's committed bulk groups are incomplete.
template <int N>
__device__ __forceinline__ void bulk_wait_group() {
#if defined(TREVIK_PTX_SM90)
  asm volatile("cp.async.bulk.wait_group %0;" ::"n"(N) : "memory");
#endif
}

// Fetches a tensor map into the cache ahead of its first use (a hint; nothing on the host).
__device__ __forceinline__ void prefetch_tensor_map(const CUtensorMap* map) {
#if defined(TREVIK_PTX_SM90)
  asm volatile("prefetch.tensormap [%0];" ::"l"(map) : "memory");
#else
  (void)map;
#endif
}

}  // namespace trevik::kernels
