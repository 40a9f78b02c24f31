// Shared pieces of the tensor-map GEMMs: a ring of shared-memory stages, each filled by one
// loader thread through TMA (128-byte swizzled boxes of 128-byte rows) and freed by the compute
// warps, and the 8-bit m16n8k32 fragments read out of a swizzled box.
#pragma once

#include <cstdint>

#include "trevik/kernels/mbarrier.h"

namespace trevik::kernels::gemm_ring {

// Four bytes at (row, col) of a 128-byte-swizzled box of 128-byte rows.
__device__ __forceinline__ uint32_t swz32(const unsigned char* box, int row, int col) {
  return *reinterpret_cast<const uint32_t*>(box + row * 128 + (col ^ ((row & 7) << 4)));
}

// Stage barriers: `full` completes when a stage's loads have landed, `empty` when every compute
// warp has released it.
__device__ __forceinline__ void init(uint64_t* full, uint64_t* empty, int stages, int compute_warps) {
  for (int s = 0; s < stages; ++s) {
    mbarrier_init(&full[s], 1);
    mbarrier_init(&empty[s], compute_warps);
  }
  fence_mbarrier_init();
}

// The A fragment (16 rows from `row0`, 32 bytes of unit u) and the B fragment (8 rows from
// `row0`) of an 8-bit m16n8k32 product.
__device__ __forceinline__ void a_fragment(unsigned (&a)[4], const unsigned char* box, int row0, int u, int g,
                                           int t) {
  a[0] = swz32(box, row0 + g, u * 32 + 4 * t);
  a[1] = swz32(box, row0 + g + 8, u * 32 + 4 * t);
  a[2] = swz32(box, row0 + g, u * 32 + 16 + 4 * t);
  a[3] = swz32(box, row0 + g + 8, u * 32 + 16 + 4 * t);
}
__device__ __forceinline__ void b_fragment(unsigned (&b)[2], const unsigned char* box, int row0, int u, int g,
                                           int t) {
  b[0] = swz32(box, row0 + g, u * 32 + 4 * t);
  b[1] = swz32(box, row0 + g, u * 32 + 16 + 4 * t);
}

}  // namespace trevik::kernels::gemm_ring
