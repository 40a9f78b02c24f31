// Element j of one weight block, in fp32, with the operations of the GGUF reference
// dequantisers in their order (explicit rounded products and sums, so nothing is fused).
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "trevik/kernels/block_dots.h"

namespace trevik::kernels {
namespace decode_detail {

// The two bytes are joined low byte first, so the address needs no 2-byte alignment.
__device__ __forceinline__ float h16(const uint8_t* p) {
  return __half2float(__ushort_as_half(static_cast<uint16_t>(p[0] | (p[1] << 8))));
}
__device__ __forceinline__ uint32_t u16(const uint8_t* p) {
  return p[0] | (static_cast<uint32_t>(p[1]) << 8);
}
// Built from single bytes because callers pass offsets such as x + 6 and x + 66 + 4 * g, which are
// not multiples of 4; a direct 32-bit load there would be misaligned.
__device__ __forceinline__ uint32_t u32(const uint8_t* p) {
  return u16(p) | (u16(p + 2) << 16);
}
__device__ __forceinline__ float sign_of(bool neg) {
  return neg ? -1.0f : 1.0f;
}
// The NaN code 0x7f, with either sign, decodes to 0. Normal codes move the exponent bias from 7 to
// 127 by adding 120: 0x38 has e = 7 and m = 0 and gives 1.0. With e = 0 the value is m * 2^-9.
__device__ __forceinline__ float e4m3(uint32_t b) {
  const uint32_t c = b & 0x7fu;
  if (c == 0x7fu) return 0.0f;
  const uint32_t e = c >> 3, m = c & 7u;
  const float v =
      e > 0 ? __uint_as_float(((e + 120) << 23) | (m << 20)) : __fmul_rn(static_cast<float>(m), 0x1p-9f);
  return (b & 0x80u) ? -v : v;
}
// 2^(e - 127), with the NaN byte 255 read as 0. Byte 0 needs its own constant, because shifting a
// zero exponent into place would give 0 instead of 2^-127.
__device__ __forceinline__ float e8m0(uint32_t e) {
  if (e == 255) return 0.0f;
  return e == 0 ? 0x1p-127f : __uint_as_float(e << 23);
}
// 2^(e - 128), subnormal for e = 0 and 1.
__device__ __forceinline__ float e8m0_half(uint32_t e) {
  // Half of what e8m0 gives for the same byte. The shift covers the subnormals: e = 0 sets bit 21
  // (2^-128) and e = 1 sets bit 22 (2^-127). Byte 255 is not special here and gives 2^127.
  return e >= 2 ? __uint_as_float((e - 1) << 23) : __uint_as_float(0x00200000u << e);
}
// The cast sign-extends the byte, for grids with negative entries; grid_value reads its byte as
// unsigned. j must be 0 to 7 in both.
__device__ __forceinline__ int grid_sbyte(uint64_t e, int j) {
  return static_cast<int8_t>((e >> (8 * j)) & 0xff);
}
__device__ __forceinline__ float grid_value(uint64_t e, int j) {
  return static_cast<float>((e >> (8 * j)) & 0xff);
}

}  // namespace decode_detail

// Values per block of the types `decode_value` takes (BF16: one value of 2 bytes).
__host__ __device__ constexpr int decode_block_values(int t) {
  return t == 2 ? 32 : t == 30 ? 1 : block_values(t);
}
// Must agree with decode_block_values for the same type. A Q4_0 block is a 2-byte scale and 16
// bytes of nibbles, 18 bytes for 32 values.
__host__ __device__ constexpr int decode_block_bytes(int t) {
  return t == 2 ? 18 : t == 30 ? 2 : block_bytes_of(t);
}

// x is the first byte of a block and j must lie in 0 .. decode_block_values(T) - 1; neither is
// checked. T is a compile-time constant, so an instance contains just its own branch.
template <int T>
__device__ __forceinline__ float decode_value(const uint8_t* x, int j) {
  using namespace decode_detail;
  using namespace block_tables;
  if constexpr (T == 2) {  // Q4_0
    // The low nibbles hold values 0 to 15 and the high nibbles of the same bytes hold 16 to 31: j
    // = 20 takes the high nibble of x[6].
    const int q = j < 16 ? (x[2 + j] & 15) : (x[2 + j - 16] >> 4);
    return __fmul_rn(h16(x), static_cast<float>(q - 8));
  } else if constexpr (T == 6 || T == 7) {  // Q5_0, Q5_1
    const int off = T == 6 ? 6 : 8;
    const uint32_t qh = u32(x + (T == 6 ? 2 : 4));
    const int nib = j < 16 ? (x[off + j] & 15) : (x[off + j - 16] >> 4);
    // The fifth bit of value j is bit j of the separate 32-bit word.
    const int code = nib | static_cast<int>(((qh >> j) & 1u) << 4);
    if constexpr (T == 6)
      return __fmul_rn(static_cast<float>(code - 16), h16(x));
    else
      return __fmaf_rn(static_cast<float>(code), h16(x), h16(x + 2));
  } else if constexpr (T == 8) {  // Q8_0
    return __fmul_rn(static_cast<float>(static_cast<int8_t>(x[2 + j])), h16(x));
  } else if constexpr (T == 10) {  // Q2_K
    // Four values 32 apart share a byte. For j = 170, h = 1, s = 1 and l = 10, so the code is bits
    // 2 and 3 of x[58], and its scale and minimum nibbles are in x[10].
    const int h = j / 128, s = (j % 128) / 32, l = j % 32;
    const int q = (x[16 + 32 * h + l] >> (2 * s)) & 3;
    const int sb = x[j / 16];
    return __fsub_rn(__fmul_rn(__fmul_rn(h16(x + 80), static_cast<float>(sb & 15)), static_cast<float>(q)),
                     __fmul_rn(h16(x + 82), static_cast<float>(sb >> 4)));
  } else if constexpr (T == 11) {  // Q3_K
    const int g = j / 32, l = j % 32, h = j / 128, s = (j % 128) / 32;
    const int low = (x[32 + 32 * h + l] >> (2 * s)) & 3;
    // The mask bit is the third code bit: set, it leaves 0 to 3; clear, it gives -4 to -1.
    const int q = ((x[l] >> g) & 1) ? low : low - 4;
    const int sc = block_dot_detail::q3k_scale(x + 96, j / 16) - 32;
    return __fmul_rn(__fmul_rn(h16(x + 108), static_cast<float>(sc)), static_cast<float>(q));
  } else if constexpr (T == 12 || T == 13) {  // Q4_K, Q5_K
    int sc, mn;
    block_dot_detail::k4_scale_min(x + 4, j / 32, sc, mn);
    const int c = j / 64, l = j % 32;
    const uint8_t* qs = x + (T == 12 ? 16 : 48);
    // Each 32-byte run holds 64 values, low nibbles first: j = 100 gives c = 1 and l = 4, the high
    // nibble of qs[36].
    int q = (j % 64) < 32 ? (qs[32 * c + l] & 15) : (qs[32 * c + l] >> 4);
    if constexpr (T == 13) q |= ((x[16 + l] >> (j / 32)) & 1) << 4;
    return __fsub_rn(__fmul_rn(__fmul_rn(h16(x), static_cast<float>(sc)), static_cast<float>(q)),
                     __fmul_rn(h16(x + 2), static_cast<float>(mn)));
  } else if constexpr (T == 14) {  // Q6_K
    // For j = 200, h = 1, r = 72, l = 8 and quarter = 2: the low four bits are the high nibble of
    // x[72], the top two are bits 4 and 5 of x[168], and the scale is x[204].
    const int h = j / 128, r = j % 128, l = r % 64, quarter = r / 32;
    const uint8_t lowb = x[64 * h + l];
    const int low = r < 64 ? (lowb & 15) : (lowb >> 4);
    const int high = (x[128 + 32 * h + r % 32] >> (2 * quarter)) & 3;
    const int sc = static_cast<int8_t>(x[192 + j / 16]);
    return __fmul_rn(__fmul_rn(h16(x + 208), static_cast<float>(sc)),
                     static_cast<float>((low | (high << 4)) - 32));
  } else if constexpr (T == 16) {  // IQ2_XXS
    const int g = j / 32, m = (j % 32) / 8, k = j % 8;
    // One word per 32 values: four 7-bit sign indices in bits 0 to 27, then a 4-bit scale.
    const uint32_t w = u32(x + 6 + 8 * g);
    const float dl = __fmul_rn(__fmul_rn(h16(x), static_cast<float>(2 * (w >> 28) + 1)), 0.125f);
    // Seven stored bits select an eight-bit sign mask, one bit for each value of the grid entry.
    const int s = ksigns_iq2xs[(w >> (7 * m)) & 127];
    return __fmul_rn(__fmul_rn(dl, grid_value(iq2xxs_grid[x[2 + 8 * g + m]], k)), sign_of((s >> k) & 1));
  } else if constexpr (T == 17) {  // IQ2_XS
    const int i = j / 8, k = j % 8, sub = i / 2;
    // The low 9 bits index the grid and the top 7 the sign table.
    const uint32_t w = u16(x + 2 + 2 * i);
    const int s = (x[66 + sub / 2] >> (4 * (sub & 1))) & 15;
    const float dl = __fmul_rn(__fmul_rn(h16(x), static_cast<float>(2 * s + 1)), 0.125f);
    const int sg = ksigns_iq2xs[w >> 9];
    return __fmul_rn(__fmul_rn(dl, grid_value(iq2xs_grid[w & 511], k)), sign_of((sg >> k) & 1));
  } else if constexpr (T == 22) {  // IQ2_S
    const int g = j / 32, u = (j % 32) / 8, k = j % 8;
    // The eight stored index bits are extended by two from x[66 + g], so idx runs from 0 to 1023.
    const int idx = x[2 + 4 * g + u] | (((x[66 + g] >> (2 * u)) & 3) << 8);
    const int s = (x[74 + g] >> (u < 2 ? 0 : 4)) & 15;
    const float dl = __fmul_rn(__fmul_rn(h16(x), static_cast<float>(2 * s + 1)), 0.125f);
    // Signs are stored in full here, one bit per value, so no sign table is involved.
    const int sg = x[34 + 4 * g + u];
    return __fmul_rn(__fmul_rn(dl, grid_value(iq2s_grid[idx], k)), sign_of((sg >> k) & 1));
  } else if constexpr (T == 18) {  // IQ3_XXS
    const int g = j / 32, r = (j % 32) / 8, p = j % 8;
    const uint32_t w = u32(x + 66 + 4 * g);
    const float dl = __fmul_rn(__fmul_rn(h16(x), static_cast<float>(2 * (w >> 28) + 1)), 0.25f);
    const int sg = ksigns_iq2xs[(w >> (7 * r)) & 127];
    // A grid entry packs four magnitudes, so eight values take two index bytes: j = 45 gives g =
    // 1, r = 1 and p = 5, which is byte 1 of the entry chosen by x[13].
    const uint32_t e = iq3xxs_grid[x[2 + 8 * g + 2 * r + p / 4]];
    return __fmul_rn(__fmul_rn(dl, static_cast<float>((e >> (8 * (p % 4))) & 255)), sign_of((sg >> p) & 1));
  } else if constexpr (T == 21) {  // IQ3_S
    const int g = j / 32, k = j % 32, q = k / 4;
    const int s = (x[106 + g / 2] >> (4 * (g & 1))) & 15;
    const float dl = __fmul_rn(h16(x), static_cast<float>(2 * s + 1));
    // The ninth index bit comes from x[66 + g], one bit for each run of four values.
    const int idx = x[2 + 8 * g + q] | (((x[66 + g] >> q) & 1) << 8);
    const float c = static_cast<float>((iq3s_grid[idx] >> (8 * (k % 4))) & 255);
    return __fmul_rn(__fmul_rn(dl, c), sign_of((x[74 + 4 * g + k / 8] >> (k % 8)) & 1));
  } else if constexpr (T == 19) {  // IQ1_S
    const int g = j / 32, p = (j % 32) / 8, k = j % 8;
    // Bits 0 to 11 extend the four grid indices by three bits each, bits 12 to 14 are the scale
    // and bit 15 is the sign of delta.
    const uint32_t h = u16(x + 34 + 2 * g);
    const float dl = __fmul_rn(h16(x), static_cast<float>(2 * ((h >> 12) & 7) + 1));
    const float delta = (h & 0x8000u) ? -0.125f : 0.125f;
    const uint64_t e = iq1s_grid[x[2 + 4 * g + p] | (((h >> (3 * p)) & 7) << 8)];
    // The shift is added to the signed grid value before scaling, so it grows with dl; swapping
    // the two steps would change the result.
    return __fmul_rn(dl, __fadd_rn(static_cast<float>(grid_sbyte(e, k)), delta));
  } else if constexpr (T == 29) {  // IQ1_M
    const uint32_t c0 = u16(x + 48), c1 = u16(x + 50), c2 = u16(x + 52), c3 = u16(x + 54);
    // The block's FP16 scale is scattered over the top four bits of the four scale words, with c0
    // holding the lowest nibble.
    const uint32_t dbits = (c0 >> 12) | ((c1 >> 12) << 4) | ((c2 >> 12) << 8) | ((c3 >> 12) << 12);
    const float D = __half2float(__ushort_as_half(static_cast<uint16_t>(dbits)));
    const int g = j / 32, p = (j % 32) / 8, k = j % 8;
    const uint32_t cg = u16(x + 48 + 2 * (g / 2));
    const int nib = (x[32 + 2 * g + p / 2] >> (4 * (p & 1))) & 15;
    // The 12 bits left in each word are four 3-bit scales, one per 16 values: j = 90 has g = 2 and
    // p = 3, so it shifts the word at x + 50 by 3.
    const int s = (cg >> (6 * (g & 1) + (p < 2 ? 0 : 3))) & 7;
    const float dl = __fmul_rn(D, static_cast<float>(2 * s + 1));
    const float delta = (nib & 8) ? -0.125f : 0.125f;
    const uint64_t e = iq1s_grid[x[4 * g + p] | ((nib & 7) << 8)];
    return __fmul_rn(dl, __fadd_rn(static_cast<float>(grid_sbyte(e, k)), delta));
  } else if constexpr (T == 20) {  // IQ4_NL
    const uint8_t q = x[2 + (j & 15)];
    return __fmul_rn(h16(x), static_cast<float>(kvalues_iq4nl[j < 16 ? q & 15 : q >> 4]));
  } else if constexpr (T == 23) {  // IQ4_XS
    const int i = j / 32, k = j % 32;
    // The 6-bit scale joins a nibble with two bits from the word at x + 2: i = 3 uses the high
    // nibble of x[5] and bits 6 and 7 of that word. Subtracting 32 then makes it -32 to 31.
    const int ls = ((x[4 + i / 2] >> (4 * (i & 1))) & 15) | (((u16(x + 2) >> (2 * i)) & 3) << 4);
    const float dl = __fmul_rn(h16(x), static_cast<float>(ls - 32));
    const uint8_t q = x[8 + 16 * i + (k & 15)];
    return __fmul_rn(dl, static_cast<float>(kvalues_iq4nl[k < 16 ? q & 15 : q >> 4]));
  } else if constexpr (T == 30) {  // BF16
    // BF16 is the upper half of an fp32, so the shift is exact.
    return __uint_as_float(u16(x) << 16);
  } else if constexpr (T == 39) {  // MXFP4
    const int q = j < 16 ? (x[1 + j] & 15) : (x[1 + j - 16] >> 4);
    return __fmul_rn(static_cast<float>(kvalues_fp4[q]), e8m0_half(x[0]));
  } else if constexpr (T == 40) {  // NVFP4 (no tensor scale)
    const int g = j / 16, i = j % 16;
    // The scale's sign bit is masked off. The factor 0.5 is the same halving that the MXFP4 branch
    // gets from e8m0_half.
    const float s = __fmul_rn(e4m3(x[g] & 0x7fu), 0.5f);
    // Nibbles are split within each group of 16, not across the block: j = 28 has g = 1 and i =
    // 12, the high nibble of x[16].
    const uint8_t c = x[4 + 8 * g + (i & 7)];
    return __fmul_rn(static_cast<float>(kvalues_fp4[i < 8 ? c & 15 : c >> 4]), s);
  } else if constexpr (T == 42) {  // Q2_0
    // Four codes per byte, lowest bits first; 0 to 3 stand for -1 to 2 times the scale.
    const int code = (x[2 + j / 4] >> (2 * (j % 4))) & 3;
    return __fmul_rn(static_cast<float>(code - 1), h16(x));
  } else if constexpr (T == 46) {  // MXFP8
    // The leading bytes are exponents, one per 32 values. A NaN code in either the element or its
    // exponent gives a zero result.
    return __fmul_rn(e4m3(x[4 + j]), e8m0(x[j / 32]));
  } else {
    static_assert(T < 0, "no decoder for this weight type");
  }
}

}  // namespace trevik::kernels
