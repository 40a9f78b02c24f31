// Tensor-core pieces shared by the window GEMM and the q8 MMA GEMM: staged copies into shared
// memory (asynchronous where the source allows it), the XOR swizzle of staged rows, weights
// widened exactly to BF16, weight fragments, and the m16n8k16 BF16 step.
//
// Staged rows are cut into 16-byte units; unit u of row r sits at unit u ^ (r mod 8) (mod 4
// for rows of four units), so the eight rows of a matrix load fall on different banks.
//
// Fragments (g = lane / 4, t = lane % 4) of an 8-bit weight block of 32 values: one fragment over
// rows 0-15 (`weight_frag`, as ldmatrix.x4 loads it) gives register 0 = bytes 4t..4t+3 of row g
// (values 0-15), 1 = the same of row g + 8, 2 and 3 = the same for values 16-31. Each register pair
// feeds one m16n8k16 product whose k slots (2t, 2t+1, 2t+8, 2t+9) hold values 4t..4t+3; the
// activation fragment of token g holds the same four values, one 8-byte read. The sum over k does
// not depend on the slots, so every product is the exact dot of its values (each product of two
// BF16 values is exact in float).
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "trevik/kernels/async_copy.h"
#include "trevik/kernels/convert.h"
#include "trevik/kernels/mma.h"

namespace trevik::kernels::tc {

// Byte offset of byte `b` of row r in rows of `row_bytes` (a multiple of 64), swizzled.
__device__ __forceinline__ int swizzled(int r, int b, int row_bytes) {
  const int mask = row_bytes >= 128 ? 7 : 3;
  return r * row_bytes + ((((b >> 4) ^ (r & mask))) << 4) + (b & 15);
}

// 16 bytes from global to shared: cp.async when the source is 16-byte aligned, else plain
// loads of the source's own alignment (`align` 1 or 2; the destination is always aligned).
__device__ __forceinline__ void stage16(void* dst, const void* src, bool aligned, int align) {
  if (aligned) {
    cp_async_16(dst, src);
  } else if (align == 2) {
    const auto* s = static_cast<const uint16_t*>(src);
    auto* d = static_cast<uint16_t*>(dst);
    for (int i = 0; i < 8; ++i) d[i] = s[i];
  } else {
    const auto* s = static_cast<const uint8_t*>(src);
    auto* d = static_cast<uint8_t*>(dst);
    for (int i = 0; i < 16; ++i) d[i] = s[i];
  }
}

__device__ __forceinline__ void zero16(void* dst) {
  *static_cast<uint4*>(dst) = make_uint4(0u, 0u, 0u, 0u);
}

// Rows 0 .. rows - 1 of `row_bytes` bytes (a multiple of 64) from src + r x stride into the
// swizzled rows at dst; rows from `valid` on are zero-filled without being read. The 16-byte
// pieces are spread over the threads first, first + step, ...
__device__ __forceinline__ void stage_rows(uint8_t* dst, int row_bytes, int rows, int valid,
                                           const uint8_t* src, int64_t stride, bool aligned, int align,
                                           int first, int step) {
  const int units = row_bytes / 16;
  for (int i = first; i < rows * units; i += step) {
    const int r = i / units, u = i % units;
    uint8_t* d = dst + swizzled(r, 16 * u, row_bytes);
    if (r >= valid)
      zero16(d);
    else
      stage16(d, src + r * stride + 16 * u, aligned, align);
  }
}

// `n` bytes (4 or 8) from global to shared: cp.async when the source is n-byte aligned.
__device__ __forceinline__ void stage_small(void* dst, const void* src, int n) {
  const bool aligned = reinterpret_cast<uintptr_t>(src) % static_cast<uintptr_t>(n) == 0;
  if (aligned && n == 8) {
    cp_async_8(dst, src);
  } else if (aligned) {
    cp_async_4(dst, src);
  } else {
    for (int i = 0; i < n; ++i) static_cast<uint8_t*>(dst)[i] = static_cast<const uint8_t*>(src)[i];
  }
}

// The 16-row fragment of the staged rows r0 .. r0 + 15 (`row_bytes` a multiple of 64) at byte
// `b0` (a multiple of 16), by the warp's matrix load: register j holds bytes b0 + 16 (j / 2) + 4t
// .. + 3 of row r0 + g + 8 (j mod 2).
__device__ __forceinline__ void weight_frag(unsigned (&r)[4], const uint8_t* rows, int r0, int b0,
                                            int row_bytes) {
  const int lane = static_cast<int>(threadIdx.x) & 31;
  const int j = lane / 8, row = r0 + lane % 8 + 8 * (j % 2);
  ldmatrix_x4(r, rows + swizzled(row, b0 + 16 * (j / 2), row_bytes));
}

// BF16 bits of a float that BF16 holds exactly.
__device__ __forceinline__ uint32_t exact_bf16(float v) {
  return __float_as_uint(v) >> 16;
}
__device__ __forceinline__ uint32_t pair(float lo, float hi) {
  return exact_bf16(lo) | (exact_bf16(hi) << 16);
}

// Two int8 values (bytes 2h and 2h + 1 of w) as a BF16 pair.
__device__ __forceinline__ uint32_t s8_pair(uint32_t w, int h) {
  const int lo = static_cast<int8_t>((w >> (16 * h)) & 0xffu),
            hi = static_cast<int8_t>((w >> (16 * h + 8)) & 0xffu);
  return pair(static_cast<float>(lo), static_cast<float>(hi));
}

// Two E4M3 codes (bytes 2h and 2h + 1 of w) as a BF16 pair.
__device__ __forceinline__ uint32_t e4m3_pair(uint32_t w, int h) {
  const unsigned f = cvt_e4m3x2_to_f16x2(static_cast<uint16_t>((w >> (16 * h)) & 0xffffu));
  return pair(__half2float(__ushort_as_half(static_cast<unsigned short>(f & 0xffffu))),
              __half2float(__ushort_as_half(static_cast<unsigned short>(f >> 16))));
}

// An E2M1 code times half its E4M3 group scale: twice the code's magnitude is an integer (0, 1,
// 2, 3, 4, 6, 8 or 12 for magnitudes 0 .. 7: nibble m of 0xC8643210), bit 3 is the sign (code 8
// is -0), and the product is the code's value times the scale rounded once (halving the scale is
// exact). A table in a constant rather than branches, which weight codes in no order defeat.
__device__ __forceinline__ float e2m1_scaled(uint32_t code, float half_scale) {
  const float twice = static_cast<float>((0xC8643210u >> (4u * (code & 7u))) & 15u);
  return __uint_as_float(__float_as_uint(twice) | (code & 8u) << 28) * half_scale;
}

// The two A fragments of 32 NVFP4 values (one m16n8k16 product each): `lo` holds the eight codes
// of row g, `hi` those of row g + 8 (low nibble first), under their E4M3 group scales s0 and s1;
// a0 takes codes 0-3 of each row, a1 codes 4-7, as BF16 pairs (a code times its scale has at
// most six significant bits: exact). One helper for all eight pairs, so that a compiler that
// keeps helpers out of line (the host flavour) makes one call where eight were.
__device__ __forceinline__ void e2m1_frags(unsigned (&a0)[4], unsigned (&a1)[4], uint32_t lo, uint32_t hi,
                                           float s0, float s1) {
  const float h0 = 0.5f * s0, h1 = 0.5f * s1;
  unsigned f[8];
  for (int h = 0; h < 4; ++h, lo >>= 8, hi >>= 8) {
    f[2 * h] = pair(e2m1_scaled(lo & 15u, h0), e2m1_scaled((lo >> 4) & 15u, h0));
    f[2 * h + 1] = pair(e2m1_scaled(hi & 15u, h1), e2m1_scaled((hi >> 4) & 15u, h1));
  }
  for (int i = 0; i < 4; ++i) {
    a0[i] = f[i];
    a1[i] = f[4 + i];
  }
}

__device__ __forceinline__ float e4m3(uint8_t code) {
  const unsigned f = cvt_e4m3x2_to_f16x2(code);
  return __half2float(__ushort_as_half(static_cast<unsigned short>(f & 0xffffu)));
}

// Activation fragment of 8-bit or 4-bit weights: four BF16 values at `p` (8 bytes).
__device__ __forceinline__ void act4(unsigned (&b)[2], const uint8_t* p) {
  const uint2 v = *reinterpret_cast<const uint2*>(p);
  b[0] = v.x;
  b[1] = v.y;
}

__device__ __forceinline__ void mma(float (&d)[4], const unsigned (&a)[4], const unsigned (&b)[2]) {
  mma_m16n8k16_bf16_f32(d, a, b, d);
}

}  // namespace trevik::kernels::tc
