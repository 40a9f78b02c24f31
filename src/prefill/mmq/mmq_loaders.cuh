// The weight-tile loaders of the MMQ tile kernel. Per K iteration (256 values) every tile row
// receives its 256 weight values as int8 in K order (int32 0..63 of the row) and one float scale
// per 32 values (int32 64..71). A type supplies the decode of one 32-value slot of its block;
// blocks at or past the row's end are zeros and are never read.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <trevik/kernels/block_dots.h>

#include <cstdint>

namespace trevik::prefill::mmq {

template <int type>
struct TileType;

__device__ __forceinline__ uint32_t load_u16(const uint8_t* p) {
  return *reinterpret_cast<const uint16_t*>(p);
}

__device__ __forceinline__ float load_half(const uint8_t* p) {
  return __half2float(__ushort_as_half(static_cast<unsigned short>(load_u16(p))));
}

// Q8_0: a half scale, then 32 int8 values (blocks are only 2-byte aligned).
template <>
struct TileType<8> {
  static constexpr int qk = 32;
  static constexpr int bytes = 34;
  static constexpr int kScaleOffset = 64;
  static constexpr int kLayout = 0;
  static constexpr bool kSub16 = false;
  static __device__ __forceinline__ float slot(const uint8_t* blk, int, int (&w)[8], float&) {
    for (int k = 0; k < 8; ++k)
      w[k] = static_cast<int>(load_u16(blk + 2 + 4 * k) | load_u16(blk + 4 + 4 * k) << 16);
    return load_half(blk);
  }
};

// Q2_0: a half scale and 64 2-bit codes standing for code - 1 (-1, 0, +1, +2); two slots of 32
// values share the block's scale.
template <>
struct TileType<42> {
  static constexpr int qk = 64;
  static constexpr int bytes = 18;
  static constexpr int kScaleOffset = 64;
  static constexpr int kLayout = 0;
  static constexpr bool kSub16 = false;
  static __device__ __forceinline__ float slot(const uint8_t* blk, int part, int (&w)[8], float&) {
    for (int k = 0; k < 4; ++k) {
      const uint32_t word = load_u16(blk + 2 + 8 * part + 2 * k);
      for (int h = 0; h < 2; ++h) {
        uint32_t v = 0;
        for (int c = 0; c < 4; ++c) {
          const int code = static_cast<int>((word >> (8 * h + 2 * c)) & 3u) - 1;
          v |= (static_cast<uint32_t>(code) & 0xffu) << (8 * c);
        }
        w[2 * k + h] = static_cast<int>(v);
      }
    }
    return load_half(blk);
  }
};

// 32 five-bit codes (low nibbles: values 0-15 low, 16-31 high; bit j of the 32 high bits at hb
// is value j's fifth bit), each less `bias`, as int8.
__device__ __forceinline__ void five_bit_slot(const uint8_t* hb, const uint8_t* qs, int bias, int (&w)[8]) {
  const uint32_t qh = load_u16(hb) | load_u16(hb + 2) << 16;
  for (int k = 0; k < 8; ++k) {
    uint32_t v = 0;
    for (int c = 0; c < 4; ++c) {
      const int j = 4 * k + c;
      const int nib = j < 16 ? (qs[j] & 0x0F) : (qs[j - 16] >> 4);
      const int code = (nib | static_cast<int>(((qh >> j) & 1u) << 4)) - bias;
      v |= (static_cast<uint32_t>(code) & 0xffu) << (8 * c);
    }
    w[k] = static_cast<int>(v);
  }
}

// Q5_0: a half scale, 32 high bits, then 16 bytes of low nibbles (values 0-15 low, 16-31 high);
// value = code - 16.
template <>
struct TileType<6> {
  static constexpr int qk = 32;
  static constexpr int bytes = 22;
  static constexpr int kScaleOffset = 64;
  static constexpr int kLayout = 0;
  static constexpr bool kSub16 = false;
  static __device__ __forceinline__ float slot(const uint8_t* blk, int, int (&w)[8], float&) {
    five_bit_slot(blk + 2, blk + 6, 16, w);
    return load_half(blk);
  }
};

// The 4-bit codes of IQ4_NL and MXFP4 (values 0-15 in the low nibbles, 16-31 in the high ones)
// through a 16-entry int8 table.
__device__ __forceinline__ void nibble_table_slot(const uint8_t* qs, const int8_t (&table)[16], int (&w)[8]) {
  for (int k = 0; k < 8; ++k) {
    uint32_t v = 0;
    for (int c = 0; c < 4; ++c) {
      const int j = 4 * k + c;
      const int nib = j < 16 ? (qs[j] & 0x0F) : (qs[j - 16] >> 4);
      v |= (static_cast<uint32_t>(table[nib]) & 0xffu) << (8 * c);
    }
    w[k] = static_cast<int>(v);
  }
}

// IQ4_NL: a half scale and 32 nibbles of the non-linear table.
template <>
struct TileType<20> {
  static constexpr int qk = 32;
  static constexpr int bytes = 18;
  static constexpr int kScaleOffset = 64;
  static constexpr int kLayout = 0;
  static constexpr bool kSub16 = false;
  static __device__ __forceinline__ float slot(const uint8_t* blk, int, int (&w)[8], float&) {
    const int8_t table[16] = {-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113};
    nibble_table_slot(blk + 2, table, w);
    return load_half(blk);
  }
};

// MXFP4: an E8M0 scale byte and 32 E2M1 nibbles, taken as twice their value with half the
// scale, 2^(e - 128).
template <>
struct TileType<39> {
  static constexpr int qk = 32;
  static constexpr int bytes = 17;
  static constexpr int kScaleOffset = 64;
  static constexpr int kLayout = 0;
  static constexpr bool kSub16 = false;
  static __device__ __forceinline__ float slot(const uint8_t* blk, int, int (&w)[8], float&) {
    const int8_t table[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};
    nibble_table_slot(blk + 1, table, w);
    return ::trevik::kernels::block_dot_detail::mxfp4_scale(blk[0]);
  }
};

// IQ4_XS: a half scale, 8 six-bit sub-block scales (high bits in a 16-bit word, low nibbles in
// 4 bytes) and 8 x 16 bytes of IQ4_NL nibbles; each 32-value slot carries d x (scale - 32).
template <>
struct TileType<23> {
  static constexpr int qk = 256;
  static constexpr int bytes = 136;
  static constexpr int kScaleOffset = 64;
  static constexpr int kLayout = 0;
  static constexpr bool kSub16 = false;
  static __device__ __forceinline__ float slot(const uint8_t* blk, int part, int (&w)[8], float&) {
    const int8_t table[16] = {-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113};
    nibble_table_slot(blk + 8 + 16 * part, table, w);
    const int hi = static_cast<int>(load_u16(blk + 2));
    const int ls = ((blk[4 + part / 2] >> (4 * (part & 1))) & 15) | (((hi >> (2 * part)) & 3) << 4);
    return load_half(blk) * static_cast<float>(ls - 32);
  }
};

// Q5_1: half scale d and offset m, 32 high bits, 16 bytes of low nibbles; value = d x code + m.
// The slot keeps {d, m} as a half pair and meets activations in header layout 1, whose partial
// sums carry the offset term.
template <>
struct TileType<7> {
  static constexpr int qk = 32;
  static constexpr int bytes = 24;
  static constexpr int kScaleOffset = 64;
  static constexpr int kLayout = 1;
  static constexpr bool kSub16 = false;
  static __device__ __forceinline__ float slot(const uint8_t* blk, int, int (&w)[8], float& m) {
    five_bit_slot(blk + 4, blk + 8, 0, w);
    m = load_half(blk + 2);
    return load_half(blk);
  }
};

// NVFP4: four E4M3 group scales (one per 16 values), then 32 bytes of E2M1 codes (group g:
// values 0-7 in the low nibbles of bytes 4 + 8g.., values 8-15 in the high ones); the codes are
// taken as twice their value with half the scale. A 32-value slot carries two scales.
template <>
struct TileType<40> {
  static constexpr int qk = 64;
  static constexpr int bytes = 36;
  static constexpr int kScaleOffset = 64;
  static constexpr int kLayout = 0;
  static constexpr bool kSub16 = true;
  static __device__ __forceinline__ void slot16(const uint8_t* blk, int part, int (&w)[8], float (&d)[2]) {
    const int8_t table[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};
    for (int h = 0; h < 2; ++h) {
      const int g = 2 * part + h;
      const uint8_t* qs = blk + 4 + 8 * g;
      for (int k = 0; k < 4; ++k) {
        uint32_t v = 0;
        for (int c = 0; c < 4; ++c) {
          const int i = 4 * k + c;
          const int nib = i < 8 ? (qs[i] & 0x0F) : (qs[i - 8] >> 4);
          v |= (static_cast<uint32_t>(table[nib]) & 0xffu) << (8 * c);
        }
        w[4 * h + k] = static_cast<int>(v);
      }
      d[h] = ::trevik::kernels::block_dot_detail::nvfp4_half_scale(blk[g]);
    }
  }
};

// Fills the x tile with K iteration kb0 of the 128 tile rows at block offset xoff. With
// `fallback`, rows past i_max read row i_max (their results are never stored).
template <int type, int kXW, bool fallback>
__device__ __forceinline__ void load_x_tile(int* xtile, const char* xbase, int xoff, int kb0, int row_blocks,
                                            int bpn, int i_max) {
  using T = TileType<type>;
  constexpr int kParts = T::qk / 32;
  const int tid = threadIdx.y * 32 + threadIdx.x;
  for (int u = tid; u < 128 * 8; u += 256) {
    const int r = u / 8, s = u % 8;
    const int b = s / kParts, part = s % kParts;
    const int rr = fallback && r > i_max ? i_max : r;
    int w[8];
    float d[2] = {0.0f, 0.0f}, m = 0.0f;
    const bool live = kb0 + b < bpn;
    const uint8_t* blk = reinterpret_cast<const uint8_t*>(xbase) +
                         static_cast<int64_t>(xoff + rr * row_blocks + kb0 + b) * T::bytes;
    if (!live) {
      for (int k = 0; k < 8; ++k) w[k] = 0;
    } else if constexpr (T::kSub16) {
      T::slot16(blk, part, w, d);
    } else {
      d[0] = T::slot(blk, part, w, m);
    }
    int* row = xtile + r * kXW;
    for (int k = 0; k < 8; ++k) row[8 * s + k] = w[k];
    if constexpr (T::kSub16) {
      reinterpret_cast<float*>(row + T::kScaleOffset)[2 * s] = d[0];
      reinterpret_cast<float*>(row + T::kScaleOffset)[2 * s + 1] = d[1];
    } else if constexpr (T::kLayout == 1) {
      row[T::kScaleOffset + s] =
          static_cast<int>(static_cast<uint32_t>(__half_as_ushort(__float2half_rn(d[0]))) |
                           static_cast<uint32_t>(__half_as_ushort(__float2half_rn(m))) << 16);
    } else {
      reinterpret_cast<float*>(row + T::kScaleOffset)[s] = d[0];
    }
  }
}

}  // namespace trevik::prefill::mmq
