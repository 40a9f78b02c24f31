// Block-scaled NVFP4 products on the integer tensor cores. Twice an E2M1 value is an integer in
// {0, 1, 2, 3, 4, 6, 8, 12} with its sign, so one 16-value scale group of an activation row and
// a weight row multiply exactly as an m16n8k16 s8 product; each group's integer sum then takes
// the product of its two E4M3 block scales (exact in f32) in one fused multiply-add. The order of
// those additions is fixed (ascending k), so a result never depends on the tiling or the grid.
//
// Staged operands, K values of a step (K a multiple of 64):
// - weights: one row per output row, K / 64 blocks of 36 bytes as the blob stores them (four
//   E4M3 scale bytes, sign bit ignored, then 32 code bytes: byte 4 + 8s + i holds value 16s + i
//   in its low nibble and 16s + 8 + i in its high nibble);
// - activations in the row form: per row K / 2 code bytes (position p in byte p / 2, low nibble
//   for even p), then K / 16 scale bytes, rows K / 64 x 36 bytes apart;
// - activations in the tile form: token tiles of 64 rows x 128 positions (fp4_layout.h), the
//   tiles of one 64-row band side by side.
#pragma once

#include <cstdint>

#include <trevik/kernels/mma.h>

#include "prefill/lowp/fp4_coding.cuh"

namespace trevik::prefill::lowp {

// Four E2M1 codes (the low nibble of each byte of `codes`) as four s8 values of twice their value.
__device__ __forceinline__ unsigned e2m1x4_to_s8x4(unsigned codes) {
  constexpr unsigned kPosLo = 0x03020100u, kPosHi = 0x0C080604u;  // 2 x {0, .5, 1, 1.5, 2, 3, 4, 6}
  constexpr unsigned kNegLo = 0xFDFEFF00u, kNegHi = 0xF4F8FAFCu;  // their negatives
  const unsigned mags = codes & 0x07070707u;
  const unsigned sel = (mags & 7u) | ((mags >> 4) & 0x70u) | ((mags >> 8) & 0x700u) | ((mags >> 12) & 0x7000u);
  const unsigned pos = __byte_perm(kPosLo, kPosHi, sel);
  const unsigned neg = __byte_perm(kNegLo, kNegHi, sel);
  const unsigned signs = (codes >> 3) & 0x01010101u;  // 1 in each negative byte
  const unsigned pick = 0x3210u | ((signs & 1u) << 2) | ((signs >> 2) & 0x40u) | ((signs >> 6) & 0x400u) |
                        ((signs >> 10) & 0x4000u);
  return __byte_perm(pos, neg, pick);
}

// Four consecutive 4-bit positions packed two to a byte (16 bits, low nibble first) spread to
// the low nibbles of four bytes.
__device__ __forceinline__ unsigned spread_nibbles(unsigned h) {
  return (h & 0xFu) | ((h & 0xF0u) << 4) | ((h & 0xF00u) << 8) | ((h & 0xF000u) << 12);
}

struct RowActs {
  // Code bytes of positions 16q + 4t .. 16q + 4t + 3 of row r, and the scale byte of group q.
  __device__ static unsigned codes(const uint8_t* a, int r, int q, int t, int K) {
    const uint8_t* p = a + r * (K / 64 * 36) + q * 8 + 2 * t;
    return spread_nibbles(static_cast<unsigned>(p[0]) | (static_cast<unsigned>(p[1]) << 8));
  }
  __device__ static uint8_t scale(const uint8_t* a, int r, int q, int K) { return a[r * (K / 64 * 36) + K / 2 + q]; }
};

struct TileActs {
  __device__ static const uint8_t* tile(const uint8_t* a, int r, int q, int K) {
    return a + ((r / 64) * (K / 128) + (q * 16) / 128) * 4608;
  }
  __device__ static unsigned codes(const uint8_t* a, int r, int q, int t, int K) {
    const uint8_t* p = tile(a, r, q, K) + (r % 64) * 64 + ((q * 16) % 128) / 2 + 2 * t;
    return spread_nibbles(static_cast<unsigned>(p[0]) | (static_cast<unsigned>(p[1]) << 8));
  }
  __device__ static uint8_t scale(const uint8_t* a, int r, int q, int K) {
    return tile(a, r, q, K)[4096 + (r % 64) * 8 + q % 8];
  }
};

// Weight codes of values 16q + 4t .. 16q + 4t + 3 of weight row n, and its scale of group q.
__device__ __forceinline__ unsigned weight_codes(const uint8_t* w, int n, int q, int t, int K) {
  const uint8_t* p = w + n * (K / 64 * 36) + (q / 4) * 36 + 4 + 8 * (q % 4) + 4 * (t % 2);
  const unsigned word = static_cast<unsigned>(p[0]) | (static_cast<unsigned>(p[1]) << 8) |
                        (static_cast<unsigned>(p[2]) << 16) | (static_cast<unsigned>(p[3]) << 24);
  return (t < 2 ? word : word >> 4) & 0x0F0F0F0Fu;
}
// Code 0x7f (E4M3's NaN) reads as zero, as every other reader of these blocks takes it.
__device__ __forceinline__ float weight_scale(const uint8_t* w, int n, int q, int K) {
  const uint8_t c = static_cast<uint8_t>(w[n * (K / 64 * 36) + (q / 4) * 36 + q % 4] & 0x7f);
  return c == 0x7f ? 0.0f : e4m3_value(c);
}

// A warp's share of a 128-row by 128-weight-row tile: rows 32 (warp / 2) .. + 31 as two 16-row
// fragments, and eight 8-column fragments whose first weight rows `col0` gives. acc holds the
// sums in units of a quarter (the doubled codes); callers scale by 0.25 x row scale at the end.
//
// Two-term activations (Terms = 2) carry each value in two positions under their own scales:
// weight group q meets position groups 2q and 2q + 1, so the staged activations hold K x Terms
// positions a row.
template <class Acts, int K, int Terms = 1>
__device__ void stage_product(const uint8_t* w, const uint8_t* a, int warp, int lane, const int (&col0)[8],
                              float (&acc)[2][8][4], int live = 1 << 30) {
  constexpr int P = K * Terms;
  const int g = lane >> 2, t = lane & 3;
  const int row0 = (warp / 2) * 32;
  // Only the first `live` rows of the tile hold rows: a warp skips its 16-row fragments that lie
  // wholly past them (the same for every lane), whose sums nobody stores.
  const int fragments = live <= row0 ? 0 : live <= row0 + 16 ? 1 : 2;
  for (int q = 0; q < K / 16 && fragments > 0; ++q)
    for (int term = 0; term < Terms; ++term) {
      const int pq = Terms * q + term;
      unsigned af[2][2] = {};
      float sa[2][2] = {};
      for (int m = 0; m < 2; ++m)
        for (int h = 0; h < 2 && m < fragments; ++h) {
          const int r = row0 + 16 * m + g + 8 * h;
          af[m][h] = e2m1x4_to_s8x4(Acts::codes(a, r, pq, t, P));
          sa[m][h] = e4m3_value(Acts::scale(a, r, pq, P));
        }
      for (int n = 0; n < 8; ++n) {
        const unsigned bf[1] = {e2m1x4_to_s8x4(weight_codes(w, col0[n] + g, q, t, K))};
        const float sw0 = weight_scale(w, col0[n] + 2 * t, q, K);
        const float sw1 = weight_scale(w, col0[n] + 2 * t + 1, q, K);
        for (int m = 0; m < 2; ++m) {
          if (m >= fragments) continue;
          const unsigned a2[2] = {af[m][0], af[m][1]};
          int d[4];
          const int zero[4] = {0, 0, 0, 0};
          kernels::mma_m16n8k16_s8s8_s32(d, a2, bf, zero);
          acc[m][n][0] = __fmaf_rn(static_cast<float>(d[0]), sa[m][0] * sw0, acc[m][n][0]);
          acc[m][n][1] = __fmaf_rn(static_cast<float>(d[1]), sa[m][0] * sw1, acc[m][n][1]);
          acc[m][n][2] = __fmaf_rn(static_cast<float>(d[2]), sa[m][1] * sw0, acc[m][n][2]);
          acc[m][n][3] = __fmaf_rn(static_cast<float>(d[3]), sa[m][1] * sw1, acc[m][n][3]);
        }
      }
    }
}

// The first weight rows of a warp's eight column fragments. Gate/up tiles hold 64 gate rows then
// the 64 up rows of the same outputs: fragments 0-3 are gate rows and 4-7 the matching up rows,
// so one thread holds both halves of its outputs. Down tiles: 64 consecutive rows per warp.
template <bool Gate>
__device__ __forceinline__ void warp_columns(int warp, int (&col0)[8]) {
  for (int n = 0; n < 8; ++n)
    col0[n] = Gate ? (n < 4 ? (warp % 2) * 32 + 8 * n : 64 + (warp % 2) * 32 + 8 * (n - 4)) : (warp % 2) * 64 + 8 * n;
}

}  // namespace trevik::prefill::lowp
