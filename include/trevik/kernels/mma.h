// Warp-level tensor-core products (mma.sync) and matrix loads (ldmatrix), with PTX's fragment
// layouts. Let g = lane / 4 and t = lane % 4; elements with the lower index sit in the lower bits.
//
//  m16n8k16 f16/bf16: A regs {A[g][2t..], A[g+8][2t..], A[g][2t+8..], A[g+8][2t+8..]} (two
//    halves each), B regs {B[2t..2t+1][g], B[2t+8..2t+9][g]}, C/D f32 {C[g][2t], C[g][2t+1],
//    C[g+8][2t], C[g+8][2t+1]}, C/D f16 two regs {C[g][2t..], C[g+8][2t..]}.
//  m16n8k8 tf32: A {A[g][t], A[g+8][t], A[g][t+4], A[g+8][t+4]}, B {B[t][g], B[t+4][g]}.
//  m16n8k32 8-bit (s8, u8, e4m3): A {A[g][4t..4t+3], A[g+8][4t..], A[g][16+4t..], A[g+8][16+4t..]}
//    (four bytes each), B {B[4t..4t+3][g], B[16+4t..][g]}.
//  m16n8k16 s8: A {A[g][4t..4t+3], A[g+8][4t..]}, B {B[4t..4t+3][g]}.
//
// Every lane of the warp must call with the whole warp converged. On the host, float products
// add c and then the products in ascending k, each addition rounded to f32.
#pragma once

#include <cstring>

#include "trevik/kernels/ptx_target.h"

namespace trevik::kernels {

#if !defined(__CUDACC__)
namespace mma_host {
template <class C, class D>
inline void run(::trevik::hostcuda::MmaKind kind, D* d, int nd, const unsigned* a, int na, const unsigned* b,
                int nb, const C* c) {
  ::trevik::hostcuda::MmaLane x{};
  x.kind = kind;
  for (int i = 0; i < na; ++i) x.a[i] = a[i];
  for (int i = 0; i < nb; ++i) x.b[i] = b[i];
  for (int i = 0; i < nd; ++i) std::memcpy(&x.c[i], &c[i], 4);
  ::trevik::hostcuda::mma_sync(x);
  for (int i = 0; i < nd; ++i) std::memcpy(&d[i], &x.d[i], 4);
}
}  // namespace mma_host
#define TREVIK_MMA_HOST(KIND, NA, NB) \
  mma_host::run(::trevik::hostcuda::MmaKind::KIND, d, static_cast<int>(sizeof(d) / 4), a, NA, b, NB, c)
#endif

// m16n8k16, f16 x f16 + f32.
__device__ __forceinline__ void mma_m16n8k16_f16_f32(float (&d)[4], const unsigned (&a)[4],
                                                     const unsigned (&b)[2], const float (&c)[4]) {
#if defined(TREVIK_PTX_DEVICE)
  asm volatile(
      "mma.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, "
      "{%10,%11,%12,%13};"
      : "=f"(d[0]), "=f"(d[1]), "=f"(d[2]), "=f"(d[3])
      : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]), "f"(c[0]), "f"(c[1]), "f"(c[2]),
        "f"(c[3]));
#else
  TREVIK_MMA_HOST(f32_f16_k16, 4, 2);
#endif
}

// m16n8k16, bf16 x bf16 + f32.
__device__ __forceinline__ void mma_m16n8k16_bf16_f32(float (&d)[4], const unsigned (&a)[4],
                                                      const unsigned (&b)[2], const float (&c)[4]) {
#if defined(TREVIK_PTX_DEVICE)
  asm volatile(
      "mma.sync.aligned.m16n8k16.row.col.f32.bf16.bf16.f32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, "
      "{%10,%11,%12,%13};"
      : "=f"(d[0]), "=f"(d[1]), "=f"(d[2]), "=f"(d[3])
      : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]), "f"(c[0]), "f"(c[1]), "f"(c[2]),
        "f"(c[3]));
#else
  TREVIK_MMA_HOST(f32_bf16_k16, 4, 2);
#endif
}

// m16n8k16, f16 x f16 + f16 (C and D as two packed f16 pairs).
__device__ __forceinline__ void mma_m16n8k16_f16_f16(unsigned (&d)[2], const unsigned (&a)[4],
                                                     const unsigned (&b)[2], const unsigned (&c)[2]) {
#if defined(TREVIK_PTX_DEVICE)
  asm volatile("mma.sync.aligned.m16n8k16.row.col.f16.f16.f16.f16 {%0,%1}, {%2,%3,%4,%5}, {%6,%7}, {%8,%9};"
               : "=r"(d[0]), "=r"(d[1])
               : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]), "r"(c[0]), "r"(c[1]));
#else
  TREVIK_MMA_HOST(f16_f16_k16, 4, 2);
#endif
}

// m16n8k8, tf32 x tf32 + f32 (operands as f32 bits; only the upper 19 bits take part).
__device__ __forceinline__ void mma_m16n8k8_tf32_f32(float (&d)[4], const unsigned (&a)[4],
                                                     const unsigned (&b)[2], const float (&c)[4]) {
#if defined(TREVIK_PTX_DEVICE)
  asm volatile(
      "mma.sync.aligned.m16n8k8.row.col.f32.tf32.tf32.f32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, "
      "{%10,%11,%12,%13};"
      : "=f"(d[0]), "=f"(d[1]), "=f"(d[2]), "=f"(d[3])
      : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]), "f"(c[0]), "f"(c[1]), "f"(c[2]),
        "f"(c[3]));
#else
  TREVIK_MMA_HOST(f32_tf32_k8, 4, 2);
#endif
}

#if defined(TREVIK_PTX_DEVICE)
#define TREVIK_MMA_K32_INT(TYPES)                                                                        \
  asm volatile("mma.sync.aligned.m16n8k32.row.col.s32." TYPES                                            \
               ".s32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, {%10,%11,%12,%13};"                          \
               : "=r"(d[0]), "=r"(d[1]), "=r"(d[2]), "=r"(d[3])                                          \
               : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]), "r"(c[0]), "r"(c[1]), \
                 "r"(c[2]), "r"(c[3]))
#endif

// m16n8k32, s8 x s8 + s32 (wrapping).
__device__ __forceinline__ void mma_m16n8k32_s8s8_s32(int (&d)[4], const unsigned (&a)[4],
                                                      const unsigned (&b)[2], const int (&c)[4]) {
#if defined(TREVIK_PTX_DEVICE)
  TREVIK_MMA_K32_INT("s8.s8");
#else
  TREVIK_MMA_HOST(s32_s8s8_k32, 4, 2);
#endif
}

// m16n8k32, u8 (A) x s8 (B) + s32 (wrapping).
__device__ __forceinline__ void mma_m16n8k32_u8s8_s32(int (&d)[4], const unsigned (&a)[4],
                                                      const unsigned (&b)[2], const int (&c)[4]) {
#if defined(TREVIK_PTX_DEVICE)
  TREVIK_MMA_K32_INT("u8.s8");
#else
  TREVIK_MMA_HOST(s32_u8s8_k32, 4, 2);
#endif
}

// m16n8k32, u8 x u8 + s32 (wrapping).
__device__ __forceinline__ void mma_m16n8k32_u8u8_s32(int (&d)[4], const unsigned (&a)[4],
                                                      const unsigned (&b)[2], const int (&c)[4]) {
#if defined(TREVIK_PTX_DEVICE)
  TREVIK_MMA_K32_INT("u8.u8");
#else
  TREVIK_MMA_HOST(s32_u8u8_k32, 4, 2);
#endif
}

// m16n8k16, s8 x s8 + s32 (wrapping).
__device__ __forceinline__ void mma_m16n8k16_s8s8_s32(int (&d)[4], const unsigned (&a)[2],
                                                      const unsigned (&b)[1], const int (&c)[4]) {
#if defined(TREVIK_PTX_DEVICE)
  asm volatile("mma.sync.aligned.m16n8k16.row.col.s32.s8.s8.s32 {%0,%1,%2,%3}, {%4,%5}, {%6}, {%7,%8,%9,%10};"
               : "=r"(d[0]), "=r"(d[1]), "=r"(d[2]), "=r"(d[3])
               : "r"(a[0]), "r"(a[1]), "r"(b[0]), "r"(c[0]), "r"(c[1]), "r"(c[2]), "r"(c[3]));
#else
  TREVIK_MMA_HOST(s32_s8s8_k16, 2, 1);
#endif
}

// m16n8k32, e4m3 x e4m3 + f32.
__device__ __forceinline__ void mma_m16n8k32_e4m3_f32(float (&d)[4], const unsigned (&a)[4],
                                                      const unsigned (&b)[2], const float (&c)[4]) {
#if defined(TREVIK_PTX_DEVICE)
  asm volatile(
      "mma.sync.aligned.m16n8k32.row.col.f32.e4m3.e4m3.f32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, "
      "{%10,%11,%12,%13};"
      : "=f"(d[0]), "=f"(d[1]), "=f"(d[2]), "=f"(d[3])
      : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]), "f"(c[0]), "f"(c[1]), "f"(c[2]),
        "f"(c[3]));
#else
  TREVIK_MMA_HOST(f32_e4m3_k32, 4, 2);
#endif
}

#undef TREVIK_MMA_HOST
#undef TREVIK_MMA_K32_INT

// ldmatrix .x4: four 8x8 matrices of 16-bit elements from shared memory. Lane 8j+p supplies the
// (16-byte aligned) address of row p of matrix j; register j of lane L receives elements
// 2(L%4) and 2(L%4)+1 of row L/4 of matrix j. With `trans` it receives rows 2(L%4) and
// 2(L%4)+1 of column L/4 instead.
__device__ __forceinline__ void ldmatrix_x4(unsigned (&r)[4], const void* row) {
#if defined(TREVIK_PTX_DEVICE)
  asm volatile("ldmatrix.sync.aligned.m8n8.x4.shared.b16 {%0,%1,%2,%3}, [%4];"
               : "=r"(r[0]), "=r"(r[1]), "=r"(r[2]), "=r"(r[3])
               : "r"(smem_address(row))
               : "memory");
#else
  ::trevik::hostcuda::ldmatrix(row, r, 4, false);
#endif
}

__device__ __forceinline__ void ldmatrix_x4_trans(unsigned (&r)[4], const void* row) {
#if defined(TREVIK_PTX_DEVICE)
  asm volatile("ldmatrix.sync.aligned.m8n8.x4.trans.shared.b16 {%0,%1,%2,%3}, [%4];"
               : "=r"(r[0]), "=r"(r[1]), "=r"(r[2]), "=r"(r[3])
               : "r"(smem_address(row))
               : "memory");
#else
  ::trevik::hostcuda::ldmatrix(row, r, 4, true);
#endif
}

// ldmatrix .x2: matrices 0 and 1 from the addresses of lanes 0-15.
__device__ __forceinline__ void ldmatrix_x2(unsigned (&r)[2], const void* row) {
#if defined(TREVIK_PTX_DEVICE)
  asm volatile("ldmatrix.sync.aligned.m8n8.x2.shared.b16 {%0,%1}, [%2];"
               : "=r"(r[0]), "=r"(r[1])
               : "r"(smem_address(row))
               : "memory");
#else
  ::trevik::hostcuda::ldmatrix(row, r, 2, false);
#endif
}

__device__ __forceinline__ void ldmatrix_x2_trans(unsigned (&r)[2], const void* row) {
#if defined(TREVIK_PTX_DEVICE)
  asm volatile("ldmatrix.sync.aligned.m8n8.x2.trans.shared.b16 {%0,%1}, [%2];"
               : "=r"(r[0]), "=r"(r[1])
               : "r"(smem_address(row))
               : "memory");
#else
  ::trevik::hostcuda::ldmatrix(row, r, 2, true);
#endif
}

// ldmatrix .x1: matrix 0 from the addresses of lanes 0-7.
__device__ __forceinline__ void ldmatrix_x1(unsigned (&r)[1], const void* row) {
#if defined(TREVIK_PTX_DEVICE)
  asm volatile("ldmatrix.sync.aligned.m8n8.x1.shared.b16 {%0}, [%1];"
               : "=r"(r[0])
               : "r"(smem_address(row))
               : "memory");
#else
  ::trevik::hostcuda::ldmatrix(row, r, 1, false);
#endif
}

__device__ __forceinline__ void ldmatrix_x1_trans(unsigned (&r)[1], const void* row) {
#if defined(TREVIK_PTX_DEVICE)
  asm volatile("ldmatrix.sync.aligned.m8n8.x1.trans.shared.b16 {%0}, [%1];"
               : "=r"(r[0])
               : "r"(smem_address(row))
               : "memory");
#else
  ::trevik::hostcuda::ldmatrix(row, r, 1, true);
#endif
}

}  // namespace trevik::kernels
