// Fragment helpers of the fp16 tensor-core attention tiles (m16n8k16 layouts, see
// trevik/kernels/mma.h): 32-bit loads of half pairs and the B fragment of a V tile read
// transposed.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "trevik/kernels/mma.h"

namespace trevik::kernels {

__device__ __forceinline__ unsigned ld32(const void* p) {
  return *reinterpret_cast<const unsigned*>(p);
}
__device__ __forceinline__ unsigned pack2(uint16_t lo, uint16_t hi) {
  return lo | static_cast<unsigned>(hi) << 16;
}

// B fragment {V[k0 + 2t .. +1][col], V[k0 + 2t + 8 .. +9][col]} of a row-major V tile with row
// stride ld halves, for lane quad position t.
__device__ __forceinline__ void v_fragment(unsigned (&b)[2], const uint16_t* vs, int ld, int k0, int t,
                                           int col) {
  const uint16_t* v0 = vs + (k0 + 2 * t) * ld + col;
  b[0] = pack2(v0[0], v0[ld]);
  b[1] = pack2(v0[8 * ld], v0[9 * ld]);
}

// acc[n] += A x V[kk .. kk+15][col0 + 8n ..] for the N accumulator tiles of a warp.
template <int N>
__device__ __forceinline__ void add_pv(float (&acc)[N][4], const unsigned (&a)[4], const uint16_t* vs, int ld,
                                       int kk, int t, int col0) {
  for (int n = 0; n < N; ++n) {
    unsigned b[2];
    v_fragment(b, vs, ld, kk, t, col0 + 8 * n);
    mma_m16n8k16_f16_f32(acc[n], a, b, acc[n]);
  }
}

// Scales the accumulator rows g (elements 0, 1) and g + 8 (elements 2, 3) of n tiles.
template <int N>
__device__ __forceinline__ void scale_rows(float (&acc)[N][4], float lo, float hi) {
  for (int i = 0; i < N; ++i) {
    acc[i][0] *= lo;
    acc[i][1] *= lo;
    acc[i][2] *= hi;
    acc[i][3] *= hi;
  }
}

}  // namespace trevik::kernels
