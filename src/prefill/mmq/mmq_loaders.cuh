// The weight-tile loaders of the MMQ tile kernel. Per K iteration (256 values) every tile row
// receives its 256 weight values as int8 in K order (int32 0..63 of the row), then the scale
// words of its eight 32-value slots (one or two per slot, from int32 64), then, for the 256-value
// K-quant blocks, two words of the block (d and dmin as float). A type supplies the decode of one
// 32-value slot of its block and says how the dot product reads the words:
//   kDot 0: one float scale per slot; value = scale x int8.
//   kDot 1: one scale and one offset per slot, met with layout-1 activations whose partial sums
//           carry the offset term (value = scale x int8 + offset).
//   kDot 2: two float scales per slot, one per 16 values.
//   kDot 3: value = d x int8 - dmin x (per-16 minimum); the minimums (two bytes per slot) go
//           through a second int8 product against the same activations.
// kYLayout is the header layout of the activation blocks the type is quantized with. Blocks at
// or past the row's end are zeros and are never read.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <trevik/kernels/block_dots.h>

#include <cstdint>

namespace trevik::prefill::mmq {

template <int type>
struct TileType;

namespace tile_detail {

using ::trevik::kernels::block_dot_detail::apply_signs;
using ::trevik::kernels::block_dot_detail::ld16;
using ::trevik::kernels::block_dot_detail::ld32;
using ::trevik::kernels::block_dot_detail::sign_byte;
using ::trevik::kernels::block_dot_detail::signed_grid8;

__device__ __forceinline__ float half_at(const uint8_t* p) {
  return __half2float(__ushort_as_half(static_cast<unsigned short>(ld16(p))));
}
__device__ __forceinline__ uint32_t fbits(float f) {
  return static_cast<uint32_t>(__float_as_int(f));
}
// Four int8 values in one word, the first in the low byte.
__device__ __forceinline__ int pack4(int a, int b, int c, int d) {
  return static_cast<int>((static_cast<uint32_t>(a) & 0xffu) | (static_cast<uint32_t>(b) & 0xffu) << 8 |
                          (static_cast<uint32_t>(c) & 0xffu) << 16 |
                          (static_cast<uint32_t>(d) & 0xffu) << 24);
}
// A lattice scale d x (2 ls + 1) / den, exact in float for a half d and a 4-bit ls.
__device__ __forceinline__ uint32_t odd_scale(float d, int ls, float inv_den) {
  return fbits(d * static_cast<float>(2 * ls + 1) * inv_den);
}
// Eight 4-bit fields of an IQ1 lattice word (value + 1) to 8 x value + delta in int8, where
// delta is +1 or -1 (the block's delta of +-1/8 in eighths).
__device__ __forceinline__ void iq1_words(uint32_t gw, int delta, int& lo, int& hi) {
  int v[8];
  for (int e = 0; e < 4; ++e) {
    v[e] = 8 * (static_cast<int>((gw >> (8 * e)) & 15u) - 1) + delta;
    v[4 + e] = 8 * (static_cast<int>((gw >> (8 * e + 4)) & 15u) - 1) + delta;
  }
  lo = pack4(v[0], v[1], v[2], v[3]);
  hi = pack4(v[4], v[5], v[6], v[7]);
}

}  // namespace tile_detail

// Scale-word conventions shared by several types.
struct PlainScales {
  static constexpr int kDot = 0, kYLayout = 0, kScaleWords = 1, kBlockWords = 0;
  static __device__ __forceinline__ void scales(const int* w, int u, float& a, float& b) {
    a = __int_as_float(w[u]);
    b = 0.0f;
  }
};
struct Split16Scales {
  static constexpr int kDot = 2, kYLayout = 0, kScaleWords = 2, kBlockWords = 0;
  static __device__ __forceinline__ void scales(const int* w, int u, float& a, float& b) {
    a = __int_as_float(w[2 * u]);
    b = __int_as_float(w[2 * u + 1]);
  }
};
// Q4_K and Q5_K: slot word = 6-bit scale | 6-bit minimum << 8; block words d, dmin. The slot's
// scale d x sc and offset -(dmin x m) are exact in float.
struct KMinScales {
  static constexpr int kDot = 1, kYLayout = 1, kScaleWords = 1, kBlockWords = 2;
  static __device__ __forceinline__ void scales(const int* w, int u, float& a, float& b) {
    const uint32_t v = static_cast<uint32_t>(w[u]);
    a = __int_as_float(w[8]) * static_cast<float>(v & 0xffu);
    b = -(__int_as_float(w[9]) * static_cast<float>((v >> 8) & 0xffu));
  }
  static __device__ __forceinline__ void block(const uint8_t* blk, uint32_t (&bw)[2]) {
    bw[0] = tile_detail::fbits(tile_detail::half_at(blk));
    bw[1] = tile_detail::fbits(tile_detail::half_at(blk + 2));
  }
};

// Q8_0: a half scale, then 32 int8 values (blocks are only 2-byte aligned).
template <>
struct TileType<8> : PlainScales {
  static constexpr int qk = 32, bytes = 34;
  static __device__ __forceinline__ void slot(const uint8_t* blk, int, int (&w)[8], uint32_t (&sw)[2]) {
    for (int k = 0; k < 8; ++k) w[k] = static_cast<int>(tile_detail::ld32(blk + 2 + 4 * k));
    sw[0] = tile_detail::fbits(tile_detail::half_at(blk));
  }
};

// Q2_0: a half scale and 64 2-bit codes standing for code - 1 (-1, 0, +1, +2); two slots of 32
// values share the block's scale.
template <>
struct TileType<42> : PlainScales {
  static constexpr int qk = 64, bytes = 18;
  static __device__ __forceinline__ void slot(const uint8_t* blk, int part, int (&w)[8], uint32_t (&sw)[2]) {
    for (int k = 0; k < 8; ++k) {
      const uint32_t b = blk[2 + 8 * part + k];
      w[k] = tile_detail::pack4(static_cast<int>(b & 3u) - 1, static_cast<int>((b >> 2) & 3u) - 1,
                                static_cast<int>((b >> 4) & 3u) - 1, static_cast<int>(b >> 6) - 1);
    }
    sw[0] = tile_detail::fbits(tile_detail::half_at(blk));
  }
};

// 32 five-bit codes (low nibbles: values 0-15 low, 16-31 high; bit j of the 32 high bits at hb
// is value j's fifth bit), each less `bias`, as int8.
__device__ __forceinline__ void five_bit_slot(const uint8_t* hb, const uint8_t* qs, int bias, int (&w)[8]) {
  const uint32_t qh = tile_detail::ld32(hb);
  for (int k = 0; k < 8; ++k) {
    int v[4];
    for (int c = 0; c < 4; ++c) {
      const int j = 4 * k + c;
      const int nib = j < 16 ? (qs[j] & 0x0F) : (qs[j - 16] >> 4);
      v[c] = (nib | static_cast<int>(((qh >> j) & 1u) << 4)) - bias;
    }
    w[k] = tile_detail::pack4(v[0], v[1], v[2], v[3]);
  }
}

// Q5_0: a half scale, 32 high bits, then 16 bytes of low nibbles (values 0-15 low, 16-31 high);
// value = code - 16.
template <>
struct TileType<6> : PlainScales {
  static constexpr int qk = 32, bytes = 22;
  static __device__ __forceinline__ void slot(const uint8_t* blk, int, int (&w)[8], uint32_t (&sw)[2]) {
    five_bit_slot(blk + 2, blk + 6, 16, w);
    sw[0] = tile_detail::fbits(tile_detail::half_at(blk));
  }
};

// The 4-bit codes of IQ4_NL and MXFP4 (values 0-15 in the low nibbles, 16-31 in the high ones)
// through a 16-entry int8 table.
__device__ __forceinline__ void nibble_table_slot(const uint8_t* qs, const int8_t (&table)[16], int (&w)[8]) {
  for (int k = 0; k < 8; ++k) {
    int v[4];
    for (int c = 0; c < 4; ++c) {
      const int j = 4 * k + c;
      v[c] = table[j < 16 ? (qs[j] & 0x0F) : (qs[j - 16] >> 4)];
    }
    w[k] = tile_detail::pack4(v[0], v[1], v[2], v[3]);
  }
}

// IQ4_NL: a half scale and 32 nibbles of the non-linear table.
template <>
struct TileType<20> : PlainScales {
  static constexpr int qk = 32, bytes = 18;
  static __device__ __forceinline__ void slot(const uint8_t* blk, int, int (&w)[8], uint32_t (&sw)[2]) {
    const int8_t table[16] = {-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113};
    nibble_table_slot(blk + 2, table, w);
    sw[0] = tile_detail::fbits(tile_detail::half_at(blk));
  }
};

// MXFP4: an E8M0 scale byte and 32 E2M1 nibbles, taken as twice their value with half the
// scale, 2^(e - 128).
template <>
struct TileType<39> : PlainScales {
  static constexpr int qk = 32, bytes = 17;
  static __device__ __forceinline__ void slot(const uint8_t* blk, int, int (&w)[8], uint32_t (&sw)[2]) {
    const int8_t table[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};
    nibble_table_slot(blk + 1, table, w);
    sw[0] = tile_detail::fbits(::trevik::kernels::block_dot_detail::mxfp4_scale(blk[0]));
  }
};

// IQ4_XS: a half scale, 8 six-bit sub-block scales (high bits in a 16-bit word, low nibbles in
// 4 bytes) and 8 x 16 bytes of IQ4_NL nibbles; each 32-value slot carries d x (scale - 32).
template <>
struct TileType<23> : PlainScales {
  static constexpr int qk = 256, bytes = 136;
  static __device__ __forceinline__ void slot(const uint8_t* blk, int part, int (&w)[8], uint32_t (&sw)[2]) {
    const int8_t table[16] = {-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113};
    nibble_table_slot(blk + 8 + 16 * part, table, w);
    const int hi = static_cast<int>(tile_detail::ld16(blk + 2));
    const int ls = ((blk[4 + part / 2] >> (4 * (part & 1))) & 15) | (((hi >> (2 * part)) & 3) << 4);
    sw[0] = tile_detail::fbits(tile_detail::half_at(blk) * static_cast<float>(ls - 32));
  }
};

// Q5_1: half scale d and offset m, 32 high bits, 16 bytes of low nibbles; value = d x code + m.
// The slot word is the half pair {d, m} as stored.
template <>
struct TileType<7> {
  static constexpr int qk = 32, bytes = 24;
  static constexpr int kDot = 1, kYLayout = 1, kScaleWords = 1, kBlockWords = 0;
  static __device__ __forceinline__ void slot(const uint8_t* blk, int, int (&w)[8], uint32_t (&sw)[2]) {
    five_bit_slot(blk + 4, blk + 8, 0, w);
    sw[0] = tile_detail::ld32(blk);
  }
  static __device__ __forceinline__ void scales(const int* w, int u, float& a, float& b) {
    const uint32_t v = static_cast<uint32_t>(w[u]);
    a = __half2float(__ushort_as_half(static_cast<unsigned short>(v & 0xffffu)));
    b = __half2float(__ushort_as_half(static_cast<unsigned short>(v >> 16)));
  }
};

// NVFP4: four E4M3 group scales (one per 16 values), then 32 bytes of E2M1 codes (group g:
// values 0-7 in the low nibbles of bytes 4 + 8g.., values 8-15 in the high ones); the codes are
// taken as twice their value with half the scale.
template <>
struct TileType<40> : Split16Scales {
  static constexpr int qk = 64, bytes = 36;
  static __device__ __forceinline__ void slot(const uint8_t* blk, int part, int (&w)[8], uint32_t (&sw)[2]) {
    const int8_t table[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};
    for (int h = 0; h < 2; ++h) {
      const int g = 2 * part + h;
      const uint8_t* qs = blk + 4 + 8 * g;
      for (int k = 0; k < 4; ++k) {
        int v[4];
        for (int c = 0; c < 4; ++c) {
          const int i = 4 * k + c;
          v[c] = table[i < 8 ? (qs[i] & 0x0F) : (qs[i - 8] >> 4)];
        }
        w[4 * h + k] = tile_detail::pack4(v[0], v[1], v[2], v[3]);
      }
      sw[h] = tile_detail::fbits(::trevik::kernels::block_dot_detail::nvfp4_half_scale(blk[g]));
    }
  }
};

// Q2_K: 16 scale bytes (scale in the low nibble, minimum in the high one, one per 16 values),
// 64 bytes of 2-bit codes, half d and dmin. Slot u covers values 32u..32u+31: half h = u / 4,
// shift 2 (u % 4), code byte 32h + l. The int8 value is code x scale (at most 45); the slot word
// holds the two minimums, the block words d and dmin.
template <>
struct TileType<10> {
  static constexpr int qk = 256, bytes = 84;
  static constexpr int kDot = 3, kYLayout = 2, kScaleWords = 1, kBlockWords = 2;
  static __device__ __forceinline__ void slot(const uint8_t* blk, int u, int (&w)[8], uint32_t (&sw)[2]) {
    const int h = u / 4, shift = 2 * (u % 4);
    const uint8_t* sc = blk + 2 * u;
    const uint8_t* qs = blk + 16 + 32 * h;
    for (int k = 0; k < 8; ++k) {
      int v[4];
      for (int c = 0; c < 4; ++c) {
        const int l = 4 * k + c;
        v[c] = ((qs[l] >> shift) & 3) * (sc[l / 16] & 15);
      }
      w[k] = tile_detail::pack4(v[0], v[1], v[2], v[3]);
    }
    sw[0] = static_cast<uint32_t>(sc[0] >> 4) | static_cast<uint32_t>(sc[1] >> 4) << 8;
  }
  static __device__ __forceinline__ void block(const uint8_t* blk, uint32_t (&bw)[2]) {
    bw[0] = tile_detail::fbits(tile_detail::half_at(blk + 80));
    bw[1] = tile_detail::fbits(tile_detail::half_at(blk + 82));
  }
  static __device__ __forceinline__ void scales(const int* w, int, float& a, float& b) {
    a = __int_as_float(w[8]);
    b = __int_as_float(w[9]);
  }
};

// Q3_K: 32 bytes of high bits, 64 bytes of 2-bit codes, 12 bytes of 6-bit scales, half d. Slot u:
// half h = u / 4, j = u % 4; value l = ((code byte 32h + l) >> 2j & 3) - (4 unless bit 4h + j of
// high byte l is set); per-16 scales d x (scale - 32).
template <>
struct TileType<11> : Split16Scales {
  static constexpr int qk = 256, bytes = 110;
  static __device__ __forceinline__ void slot(const uint8_t* blk, int u, int (&w)[8], uint32_t (&sw)[2]) {
    const int h = u / 4, j = u % 4;
    const uint8_t* qs = blk + 32 + 32 * h;
    for (int k = 0; k < 8; ++k) {
      int v[4];
      for (int c = 0; c < 4; ++c) {
        const int l = 4 * k + c;
        v[c] = ((qs[l] >> (2 * j)) & 3) - (((blk[l] >> (4 * h + j)) & 1) ? 0 : 4);
      }
      w[k] = tile_detail::pack4(v[0], v[1], v[2], v[3]);
    }
    const float d = tile_detail::half_at(blk + 108);
    for (int q = 0; q < 2; ++q)
      sw[q] = tile_detail::fbits(
          d * static_cast<float>(::trevik::kernels::block_dot_detail::q3k_scale(blk + 96, 2 * u + q) - 32));
  }
};

// Q4_K and Q5_K: half d and dmin, 12 bytes of 6-bit scales and minimums, (Q5_K: 32 bytes of fifth
// bits,) 128 bytes of nibbles. Slot u: byte 32 (u / 2) + l, nibble u % 2, fifth bit u of byte l.
template <>
struct TileType<12> : KMinScales {
  static constexpr int qk = 256, bytes = 144;
  static __device__ __forceinline__ void slot(const uint8_t* blk, int u, int (&w)[8], uint32_t (&sw)[2]) {
    const uint8_t* qs = blk + 16 + 32 * (u / 2);
    for (int k = 0; k < 8; ++k) {
      int v[4];
      for (int c = 0; c < 4; ++c) v[c] = (qs[4 * k + c] >> (4 * (u % 2))) & 15;
      w[k] = tile_detail::pack4(v[0], v[1], v[2], v[3]);
    }
    int sc, m;
    ::trevik::kernels::block_dot_detail::k4_scale_min(blk + 4, u, sc, m);
    sw[0] = static_cast<uint32_t>(sc) | static_cast<uint32_t>(m) << 8;
  }
};
template <>
struct TileType<13> : KMinScales {
  static constexpr int qk = 256, bytes = 176;
  static __device__ __forceinline__ void slot(const uint8_t* blk, int u, int (&w)[8], uint32_t (&sw)[2]) {
    const uint8_t* qs = blk + 48 + 32 * (u / 2);
    for (int k = 0; k < 8; ++k) {
      int v[4];
      for (int c = 0; c < 4; ++c) {
        const int l = 4 * k + c;
        v[c] = ((qs[l] >> (4 * (u % 2))) & 15) | (((blk[16 + l] >> u) & 1) << 4);
      }
      w[k] = tile_detail::pack4(v[0], v[1], v[2], v[3]);
    }
    int sc, m;
    ::trevik::kernels::block_dot_detail::k4_scale_min(blk + 4, u, sc, m);
    sw[0] = static_cast<uint32_t>(sc) | static_cast<uint32_t>(m) << 8;
  }
};

// Q6_K: 128 bytes of low nibbles, 64 bytes of 2-bit highs, 16 int8 scales, half d. Slot u: half
// h = u / 4, k = u % 4; value l = (low nibble k / 2 of byte 64h + 32 (k % 2) + l | (high byte
// 32h + l >> 2k & 3) << 4) - 32; per-16 scales d x scale.
template <>
struct TileType<14> : Split16Scales {
  static constexpr int qk = 256, bytes = 210;
  static __device__ __forceinline__ void slot(const uint8_t* blk, int u, int (&w)[8], uint32_t (&sw)[2]) {
    const int h = u / 4, k4 = u % 4;
    const uint8_t* ql = blk + 64 * h + 32 * (k4 % 2);
    const uint8_t* qh = blk + 128 + 32 * h;
    for (int k = 0; k < 8; ++k) {
      int v[4];
      for (int c = 0; c < 4; ++c) {
        const int l = 4 * k + c;
        v[c] = (((ql[l] >> (4 * (k4 / 2))) & 15) | (((qh[l] >> (2 * k4)) & 3) << 4)) - 32;
      }
      w[k] = tile_detail::pack4(v[0], v[1], v[2], v[3]);
    }
    const float d = tile_detail::half_at(blk + 208);
    for (int q = 0; q < 2; ++q)
      sw[q] = tile_detail::fbits(d * static_cast<float>(static_cast<int8_t>(blk[192 + 2 * u + q])));
  }
};

// IQ2_XXS: half d, then per slot two words: four 8-bit lattice indices, and four 7-bit sign
// fields with a 4-bit scale on top; slot scale d x (2 ls + 1) / 8.
template <>
struct TileType<16> : PlainScales {
  static constexpr int qk = 256, bytes = 66;
  static __device__ __forceinline__ void slot(const uint8_t* blk, int u, int (&w)[8], uint32_t (&sw)[2]) {
    const uint64_t* g = static_cast<const uint64_t*>(::trevik::kernels::lattice<16>());
    const uint32_t a0 = tile_detail::ld32(blk + 2 + 8 * u), a1 = tile_detail::ld32(blk + 6 + 8 * u);
    for (int l = 0; l < 4; ++l) {
      uint32_t lo, hi;
      tile_detail::signed_grid8(g[(a0 >> (8 * l)) & 255u], tile_detail::sign_byte((a1 >> (7 * l)) & 127u), lo,
                                hi);
      w[2 * l] = static_cast<int>(lo);
      w[2 * l + 1] = static_cast<int>(hi);
    }
    sw[0] = tile_detail::odd_scale(tile_detail::half_at(blk), static_cast<int>(a1 >> 28), 0.125f);
  }
};

// IQ2_XS and IQ2_S: 9- or 10-bit lattice indices with sign bytes, two 4-bit scales per slot
// (one per 16 values), each d x (2 ls + 1) / 8.
template <>
struct TileType<17> : Split16Scales {
  static constexpr int qk = 256, bytes = 74;
  static __device__ __forceinline__ void slot(const uint8_t* blk, int u, int (&w)[8], uint32_t (&sw)[2]) {
    const uint64_t* g = static_cast<const uint64_t*>(::trevik::kernels::lattice<17>());
    for (int l = 0; l < 4; ++l) {
      const uint32_t e = tile_detail::ld16(blk + 2 + 2 * (4 * u + l));
      uint32_t lo, hi;
      tile_detail::signed_grid8(g[e & 511u], tile_detail::sign_byte(e >> 9), lo, hi);
      w[2 * l] = static_cast<int>(lo);
      w[2 * l + 1] = static_cast<int>(hi);
    }
    const float d = tile_detail::half_at(blk);
    sw[0] = tile_detail::odd_scale(d, blk[66 + u] & 15, 0.125f);
    sw[1] = tile_detail::odd_scale(d, blk[66 + u] >> 4, 0.125f);
  }
};
template <>
struct TileType<22> : Split16Scales {
  static constexpr int qk = 256, bytes = 82;
  static __device__ __forceinline__ void slot(const uint8_t* blk, int u, int (&w)[8], uint32_t (&sw)[2]) {
    const uint64_t* g = static_cast<const uint64_t*>(::trevik::kernels::lattice<22>());
    for (int l = 0; l < 4; ++l) {
      const uint32_t idx = blk[2 + 4 * u + l] | (((blk[66 + u] >> (2 * l)) & 3u) << 8);
      uint32_t lo, hi;
      tile_detail::signed_grid8(g[idx], blk[34 + 4 * u + l], lo, hi);
      w[2 * l] = static_cast<int>(lo);
      w[2 * l + 1] = static_cast<int>(hi);
    }
    const float d = tile_detail::half_at(blk);
    sw[0] = tile_detail::odd_scale(d, blk[74 + u] & 15, 0.125f);
    sw[1] = tile_detail::odd_scale(d, blk[74 + u] >> 4, 0.125f);
  }
};

// IQ3_XXS: half d, 8 lattice indices per slot (4 values each), then per slot a word of four
// 7-bit sign fields and a 4-bit scale; slot scale d x (2 ls + 1) / 4.
template <>
struct TileType<18> : PlainScales {
  static constexpr int qk = 256, bytes = 98;
  static __device__ __forceinline__ void slot(const uint8_t* blk, int u, int (&w)[8], uint32_t (&sw)[2]) {
    const uint32_t* g = static_cast<const uint32_t*>(::trevik::kernels::lattice<18>());
    const uint32_t s = tile_detail::ld32(blk + 66 + 4 * u);
    for (int l = 0; l < 4; ++l) {
      const uint32_t sb = tile_detail::sign_byte((s >> (7 * l)) & 127u);
      w[2 * l] = static_cast<int>(tile_detail::apply_signs(g[blk[2 + 8 * u + 2 * l]], sb));
      w[2 * l + 1] = static_cast<int>(tile_detail::apply_signs(g[blk[2 + 8 * u + 2 * l + 1]], sb >> 4));
    }
    sw[0] = tile_detail::odd_scale(tile_detail::half_at(blk), static_cast<int>(s >> 28), 0.25f);
  }
};

// IQ3_S: half d, 9-bit lattice indices (low bytes, then one high-bit byte per slot), 32 sign
// bytes and 4-bit scales; slot scale d x (2 ls + 1).
template <>
struct TileType<21> : PlainScales {
  static constexpr int qk = 256, bytes = 110;
  static __device__ __forceinline__ void slot(const uint8_t* blk, int u, int (&w)[8], uint32_t (&sw)[2]) {
    const uint32_t* g = static_cast<const uint32_t*>(::trevik::kernels::lattice<21>());
    const uint32_t qh = blk[66 + u];
    const uint32_t signs = tile_detail::ld32(blk + 74 + 4 * u);
    for (int l = 0; l < 8; ++l)
      w[l] = static_cast<int>(
          tile_detail::apply_signs(g[blk[2 + 8 * u + l] | (((qh >> l) & 1u) << 8)], signs >> (4 * l)));
    const int ls = (blk[106 + u / 2] >> (4 * (u % 2))) & 15;
    sw[0] = tile_detail::odd_scale(tile_detail::half_at(blk), ls, 1.0f);
  }
};

// IQ1_S: half d, 11-bit indices into the {-1, 0, 1} lattice (low bytes, then per slot a 16-bit
// word of four 3-bit high parts, a 3-bit scale and the delta sign). The delta of +-1/8 is folded
// into the values: 8 x point +- 1 with the slot scale d x (2 ls + 1) / 8.
template <>
struct TileType<19> : PlainScales {
  static constexpr int qk = 256, bytes = 50;
  static constexpr int kYLayout = 1;
  static __device__ __forceinline__ void slot(const uint8_t* blk, int u, int (&w)[8], uint32_t (&sw)[2]) {
    const uint32_t* g = static_cast<const uint32_t*>(::trevik::kernels::lattice<19>());
    const uint32_t qh = tile_detail::ld16(blk + 34 + 2 * u);
    const int delta = (qh & 0x8000u) ? -1 : 1;
    for (int l = 0; l < 4; ++l)
      tile_detail::iq1_words(g[blk[2 + 4 * u + l] | (((qh >> (3 * l)) & 7u) << 8)], delta, w[2 * l],
                             w[2 * l + 1]);
    sw[0] = tile_detail::odd_scale(tile_detail::half_at(blk), static_cast<int>((qh >> 12) & 7u), 0.125f);
  }
};

// IQ1_M: 8-bit index bytes, 4-bit fields of 3 high index bits and a delta sign (one per 8
// values), four 16-bit scale words holding 3-bit scales (two per slot) and, in their top
// nibbles, half d. Values 8 x point +- 1, scales d x (2 ls + 1) / 8 per 16 values.
template <>
struct TileType<29> : Split16Scales {
  static constexpr int qk = 256, bytes = 56;
  static __device__ __forceinline__ void slot(const uint8_t* blk, int u, int (&w)[8], uint32_t (&sw)[2]) {
    const uint32_t* g = static_cast<const uint32_t*>(::trevik::kernels::lattice<29>());
    for (int l = 0; l < 4; ++l) {
      const uint32_t f = (blk[32 + 2 * u + l / 2] >> (4 * (l % 2))) & 15u;
      tile_detail::iq1_words(g[blk[4 * u + l] | ((f & 7u) << 8)], (f & 8u) ? -1 : 1, w[2 * l], w[2 * l + 1]);
    }
    const uint32_t s0 = tile_detail::ld16(blk + 48), s1 = tile_detail::ld16(blk + 50),
                   s2 = tile_detail::ld16(blk + 52), s3 = tile_detail::ld16(blk + 54);
    const uint32_t dbits = (s0 >> 12) | ((s1 >> 8) & 0x00f0u) | ((s2 >> 4) & 0x0f00u) | (s3 & 0xf000u);
    const float d = __half2float(__ushort_as_half(static_cast<unsigned short>(dbits)));
    const uint32_t sc = tile_detail::ld16(blk + 48 + 2 * (u / 2)) >> (6 * (u % 2));
    sw[0] = tile_detail::odd_scale(d, static_cast<int>(sc & 7u), 0.125f);
    sw[1] = tile_detail::odd_scale(d, static_cast<int>((sc >> 3) & 7u), 0.125f);
  }
};

// Fills the x tile with K iteration kb0 of the 128 tile rows at block offset xoff. With
// `fallback`, rows past i_max read row i_max (their results are never stored).
template <int type, int kXW, bool fallback>
__device__ __forceinline__ void load_x_tile(int* xtile, const char* xbase, int xoff, int kb0, int row_blocks,
                                            int bpn, int i_max) {
  using T = TileType<type>;
  constexpr int kParts = T::qk / 32;
  static_assert(64 + 8 * T::kScaleWords + T::kBlockWords <= kXW, "the x tile row holds the scale words");
  static_assert(T::kBlockWords == 0 || T::qk == 256, "block words need one block per K iteration");
  const int tid = threadIdx.y * 32 + threadIdx.x;
  for (int u = tid; u < 128 * 8; u += 256) {
    const int r = u / 8, s = u % 8;
    const int b = s / kParts, part = s % kParts;
    const int rr = fallback && r > i_max ? i_max : r;
    int w[8];
    uint32_t sw[2] = {0u, 0u};
    const bool live = kb0 + b < bpn;
    const uint8_t* blk = reinterpret_cast<const uint8_t*>(xbase) +
                         static_cast<int64_t>(xoff + rr * row_blocks + kb0 + b) * T::bytes;
    if (live) {
      T::slot(blk, part, w, sw);
    } else {
      for (int k = 0; k < 8; ++k) w[k] = 0;
    }
    int* row = xtile + r * kXW;
    for (int k = 0; k < 8; ++k) row[8 * s + k] = w[k];
    for (int q = 0; q < T::kScaleWords; ++q) row[64 + T::kScaleWords * s + q] = static_cast<int>(sw[q]);
    if constexpr (T::kBlockWords > 0) {
      if (s == 0) {
        uint32_t bw[2] = {0u, 0u};
        if (live) T::block(blk, bw);
        row[64 + 8 * T::kScaleWords] = static_cast<int>(bw[0]);
        row[65 + 8 * T::kScaleWords] = static_cast<int>(bw[1]);
      }
    }
  }
}

}  // namespace trevik::prefill::mmq
