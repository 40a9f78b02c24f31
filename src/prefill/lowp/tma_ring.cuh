// Pieces shared by the low-precision products that stage tiles through tensor maps: the block's
// dynamic shared memory at a 128-byte boundary, a ring of full/empty transaction barriers, and
// addressing into tiles the maps staged with a swizzle.
#pragma once

#include <trevik/kernels/mbarrier.h>
#include <trevik/kernels/shared_memory.h>
#include <trevik/kernels/tma.h>

#include <cstdint>

// Fully unrolled loops over register arrays keep the accumulators in registers (the host
// compiler takes no such hint).
#if defined(__CUDACC__)
#define TREVIK_LOWP_UNROLL _Pragma("unroll")
#else
#define TREVIK_LOWP_UNROLL
#endif

namespace trevik::prefill::lowp {

// The dynamic shared memory from its first 128-byte boundary (launches ask for 127 bytes more).
__device__ __forceinline__ uint8_t* smem_at_128() {
  uint8_t* raw = kernels::dynamic_smem<uint8_t>();
  return raw + ((128u - (kernels::smem_address(raw) & 127u)) & 127u);
}

// Thread 0 initialises `stages` full barriers (one arrival: the loader's, with its bytes) and
// empty barriers (one arrival per consuming warp); every thread of the block calls.
__device__ __forceinline__ void init_ring(uint64_t* full, uint64_t* empty, int stages, unsigned consumers) {
  if (threadIdx.x == 0) {
    for (int i = 0; i < stages; ++i) {
      kernels::mbarrier_init(&full[i], 1);
      kernels::mbarrier_init(&empty[i], consumers);
    }
    kernels::fence_mbarrier_init();
  }
  __syncthreads();
}

// The loader of a ring whose stages each hold an activation tile of `a_bytes` followed by a weight
// tile, `k_step` columns per stage: stage k % stages is refilled once its consumers have released
// the tile it held `stages` steps before. One thread calls.
__device__ __forceinline__ void load_pair_ring(uint8_t* smem, int stages, int stage_bytes, int a_bytes, uint64_t* full,
                                               uint64_t* empty, int k_tiles, int k_step, const CUtensorMap* act,
                                               int row0, const CUtensorMap* weights, int w0) {
  for (int k = 0; k < k_tiles; ++k) {
    const int st = k % stages;
    if (k >= stages) kernels::mbarrier_wait_parity(&empty[st], static_cast<unsigned>((k / stages - 1) & 1));
    uint8_t* at = smem + st * stage_bytes;
    kernels::mbarrier_arrive_expect_tx(&full[st], static_cast<unsigned>(stage_bytes));  // boxes past the edges count in full
    kernels::tma_load_2d(at, act, k * k_step, row0, &full[st]);
    kernels::tma_load_2d(at + a_bytes, weights, k * k_step, w0, &full[st]);
  }
}

// Byte `offset` of a tile staged at `base` (128-byte aligned) under the 64-byte (Mask 3) or
// 128-byte (Mask 7) swizzle: 16-byte chunk bits of the shared address XORed with its bits [9:7].
template <unsigned Mask>
__device__ __forceinline__ uint8_t* swizzled(uint8_t* base, int offset) {
  const unsigned a = kernels::smem_address(base) + static_cast<unsigned>(offset);
  return base + (offset ^ static_cast<int>(((a >> 7) & Mask) << 4));
}
template <unsigned Mask>
__device__ __forceinline__ const uint8_t* swizzled(const uint8_t* base, int offset) {
  return swizzled<Mask>(const_cast<uint8_t*>(base), offset);
}

// Four bytes, lowest address in the low byte.
__device__ __forceinline__ unsigned load4(const uint8_t* p) {
  return static_cast<unsigned>(p[0]) | (static_cast<unsigned>(p[1]) << 8) | (static_cast<unsigned>(p[2]) << 16) |
         (static_cast<unsigned>(p[3]) << 24);
}

}  // namespace trevik::prefill::lowp
