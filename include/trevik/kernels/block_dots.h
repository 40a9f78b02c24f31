// Device-side decoding of the weight block formats and their dot products with q8_1
// activation blocks on the integer units.
//
// A weight row is cut into units: the piece of a row one lane decodes and dots with the
// matching activation values in one step. `unit_dot<T, N>` adds unit u of one weight block to
// N running sums, one per activation column; its arithmetic (integer sums, then the scales in
// a fixed order of fp32 operations) is the one every kernel family of the expert and IQ
// products uses, so that their results agree bit for bit. The activation sum a format needs
// (offsets, minimums, deltas) is formed from the int8 values, never from a block's `s`.
//
// The lattice tables live in device memory (one copy per translation unit). Kernels that
// stage a table in shared memory pass that copy as `grid`; the others pass `lattice<T>()`.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "trevik/kernels/block_shapes.h"
#include "trevik/kernels/convert.h"

namespace trevik::kernels {

// GGUF's q8_1 block: fp16 scale, fp16 sum of the source values, 32 int8 values.
struct block_q8_1 {
  uint16_t d;  // fp16 bits
  uint16_t s;  // fp16 bits
  int8_t qs[32];
};
static_assert(sizeof(block_q8_1) == 36, "q8_1 block size");

// A q8_1 block as a kernel stages it in shared memory: eight entries of four int8 values with
// the block's scale as float beside each, so a lane takes its values and the scale in one
// 8-byte read. `unit_dot` takes such blocks in place of `block_q8_1` with the same results.
struct staged_q8_1 {
  struct Entry {
    int q;
    float d;
  } e[8];
};
static_assert(sizeof(staged_q8_1) == 64, "staged q8_1 block size");

namespace block_tables {
namespace {
#define TREVIK_IQ_TABLE __device__ const
#include "kernels/cpu/iq_tables.inc"
}  // namespace
}  // namespace block_tables

// Bytes of the lattice table of a type (0 when it has none).
__host__ __device__ constexpr int lattice_bytes(int t) {
  switch (t) {
    case 16:
      return 2048;
    case 17:
      return 4096;
    case 18:
      return 1024;
    case 21:
      return 2048;
    case 19:
    case 29:
      return 8192;
    case 22:
      return 8192;
    default:
      return 0;
  }
}

// The device copy of a type's lattice table (null for types without one).
template <int T>
__device__ __forceinline__ const void* lattice() {
  if constexpr (T == 16)
    return block_tables::iq2xxs_grid;
  else if constexpr (T == 17)
    return block_tables::iq2xs_grid;
  else if constexpr (T == 22)
    return block_tables::iq2s_grid;
  else if constexpr (T == 18)
    return block_tables::iq3xxs_grid;
  else if constexpr (T == 21)
    return block_tables::iq3s_grid;
  else if constexpr (T == 19 || T == 29)
    return block_tables::iq1s_grid_gpu;
  else
    return nullptr;
}

// Copies a type's lattice table into `dst` (shared memory), thread t of `threads` copying pieces
// t, t + threads, ...: 8-byte pieces for the IQ2 grids, 4-byte ones for the others. The caller
// synchronises the block afterwards.
template <int T>
__device__ __forceinline__ void stage_lattice(void* dst, unsigned t, unsigned threads) {
  constexpr int bytes = lattice_bytes(T);
  if constexpr (bytes > 0) {
    if constexpr (T == 16 || T == 17 || T == 22) {
      const uint64_t* src = static_cast<const uint64_t*>(lattice<T>());
      for (unsigned i = t; i < bytes / 8; i += threads) static_cast<uint64_t*>(dst)[i] = src[i];
    } else {
      const uint32_t* src = static_cast<const uint32_t*>(lattice<T>());
      for (unsigned i = t; i < bytes / 4; i += threads) static_cast<uint32_t*>(dst)[i] = src[i];
    }
  }
}

namespace block_dot_detail {

__device__ __forceinline__ float half_bits_to_float(uint16_t h) {
  return __half2float(__ushort_as_half(h));
}
__device__ __forceinline__ uint32_t ld8(const uint8_t* p) {
  return p[0];
}
__device__ __forceinline__ uint32_t ld16(const uint8_t* p) {
  return *reinterpret_cast<const uint16_t*>(p);
}
// A 32-bit word from a 2-byte aligned address.
__device__ __forceinline__ uint32_t ld32(const uint8_t* p) {
  return ld16(p) | (ld16(p + 2) << 16);
}
// A 32-bit word from any address, byte by byte.
__device__ __forceinline__ uint32_t ld32_bytes(const uint8_t* p) {
  return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
__device__ __forceinline__ int q8w(const block_q8_1* b, int k) {
  return reinterpret_cast<const int*>(b->qs)[k];
}
__device__ __forceinline__ float q8d(const block_q8_1* b) {
  return half_bits_to_float(b->d);
}
__device__ __forceinline__ int q8w(const staged_q8_1* b, int k) {
  return b->e[k].q;
}
__device__ __forceinline__ float q8d(const staged_q8_1* b) {
  return b->e[0].d;
}
__device__ __forceinline__ int dp4a(uint32_t a, int b, int c) {
  return __dp4a(static_cast<int>(a), b, c);
}
__device__ __forceinline__ int qsum(int q, int c) {
  return __dp4a(0x01010101, q, c);
}

// Bytewise a - b (no borrow between bytes).
__device__ __forceinline__ uint32_t sub_bytes(uint32_t a, uint32_t b) {
  return ((a | 0x80808080u) - (b & 0x7f7f7f7fu)) ^ ((a ^ ~b) & 0x80808080u);
}
// Bit i of the low four bits of x becomes 0xff in byte i.
__device__ __forceinline__ uint32_t bits_to_bytes(uint32_t x) {
  const uint32_t s = (x & 1u) | ((x & 2u) << 7) | ((x & 4u) << 14) | ((x & 8u) << 21);
  return s * 0xffu;
}
// Bit i of the low four bits of x becomes 1 in byte i.
__device__ __forceinline__ uint32_t bits_to_ones(uint32_t x) {
  return (x & 1u) | ((x & 2u) << 7) | ((x & 4u) << 14) | ((x & 8u) << 21);
}
// Negates the bytes of w whose bit in the low four bits of `signs` is set.
__device__ __forceinline__ uint32_t apply_signs(uint32_t w, uint32_t signs) {
  const uint32_t m = bits_to_bytes(signs);
  return sub_bytes(w ^ m, m);
}
// The sign byte of a 7-bit field: bit 7 is the parity of the seven.
__device__ __forceinline__ uint32_t sign_byte(uint32_t f) {
  return f | ((__popc(f) & 1u) << 7);
}

// Packs the low three bits of each byte of x into the byte-permute selector nibbles.
__device__ __forceinline__ uint32_t byte_selector(uint32_t x) {
  const uint32_t y = x | (x >> 4);
  return (y & 0xffu) | ((y >> 8) & 0xff00u);
}
// Looks up four 4-bit codes (one per byte) in a 16-entry int8 table held in four words.
__device__ __forceinline__ uint32_t lut16(uint32_t codes, uint32_t t0, uint32_t t1, uint32_t t2,
                                          uint32_t t3) {
  const uint32_t sel = byte_selector(codes & 0x07070707u);
  const uint32_t lo = __byte_perm(t0, t1, sel);
  const uint32_t hi = __byte_perm(t2, t3, sel);
  const uint32_t high_half = byte_selector((codes >> 3) & 0x01010101u) << 2;
  return __byte_perm(lo, hi, 0x3210u | high_half);
}
// kvalues_iq4nl: -127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113.
__device__ __forceinline__ uint32_t iq4nl_values(uint32_t codes) {
  return lut16(codes, 0xbfad9881u, 0xf6eaddcfu, 0x26190d01u, 0x71594535u);
}
// kvalues_fp4: 0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12.
__device__ __forceinline__ uint32_t fp4_values(uint32_t codes) {
  return lut16(codes, 0x03020100u, 0x0c080604u, 0xfdfeff00u, 0xf4f8fafcu);
}
// Four 2-bit codes of a byte to code - 1 in four bytes.
__device__ __forceinline__ uint32_t q2_0_values(uint32_t byte) {
  const uint32_t sel = (byte & 3u) | ((byte & 0x0cu) << 2) | ((byte & 0x30u) << 4) | ((byte & 0xc0u) << 6);
  return __byte_perm(0x020100ffu, 0u, sel);
}

// The 6-bit scale k (0..15) of a Q3_K block's 12 scale bytes.
__device__ __forceinline__ int q3k_scale(const uint8_t* sc, int k) {
  const int low = k < 8 ? (sc[k] & 15) : (sc[k - 8] >> 4);
  const int high = (sc[8 + (k & 3)] >> (2 * (k >> 2))) & 3;
  return low | (high << 4);
}
// Scale and minimum j (0..7) of a Q4_K or Q5_K block's 12 scale bytes.
__device__ __forceinline__ void k4_scale_min(const uint8_t* q, int j, int& sc, int& m) {
  if (j < 4) {
    sc = q[j] & 63;
    m = q[j + 4] & 63;
  } else {
    sc = (q[j + 4] & 15) | ((q[j - 4] >> 6) << 4);
    m = (q[j + 4] >> 4) | ((q[j] >> 6) << 4);
  }
}
// Half the E4M3 value of an NVFP4 group scale byte (sign ignored, NaN pattern 0).
__device__ __forceinline__ float nvfp4_half_scale(uint32_t b) {
  const uint32_t m = b & 0x7fu;
  if (m == 0x7fu) return 0.0f;
  if (m < 8) return static_cast<float>(m) * 0.0009765625f;
  const int e = static_cast<int>((b >> 3) & 15u);
  return static_cast<float>(8 + static_cast<int>(b & 7u)) * __int_as_float((e - 11 + 127) << 23);
}
// 2^(e - 128), e taken literally (0 and 1 give subnormals).
__device__ __forceinline__ float mxfp4_scale(uint32_t e) {
  return e >= 2 ? __int_as_float(static_cast<int>(e - 1) << 23) : __int_as_float(0x00200000 << e);
}
// 2^(e - 127); 255 gives 0 and 0 gives 2^-127.
__device__ __forceinline__ float e8m0_scale(uint32_t e) {
  if (e == 255) return 0.0f;
  return e == 0 ? __int_as_float(0x00400000) : __int_as_float(static_cast<int>(e) << 23);
}
// Two IQ2 lattice words with a sign byte applied.
__device__ __forceinline__ void signed_grid8(uint64_t g, uint32_t sb, uint32_t& lo, uint32_t& hi) {
  lo = apply_signs(static_cast<uint32_t>(g), sb);
  hi = apply_signs(static_cast<uint32_t>(g >> 32), sb >> 4);
}

}  // namespace block_dot_detail

// The 32 signed int8 values of unit u (32 values) of an IQ2_XXS, IQ2_XS, IQ3_XXS, IQ3_S or IQ2_S
// block as eight words, value 4k + i in byte i of word k. `grid` is the type's lattice table.
template <int T>
__device__ __forceinline__ void unit_words(const uint8_t* blk, int u, const void* grid, uint32_t (&w)[8]) {
  using namespace block_dot_detail;
  if constexpr (T == 16) {  // IQ2_XXS
    const uint64_t* g = static_cast<const uint64_t*>(grid);
    const uint32_t a0 = ld32(blk + 2 + 8 * u), a1 = ld32(blk + 6 + 8 * u);
    for (int l = 0; l < 4; ++l)
      signed_grid8(g[(a0 >> (8 * l)) & 255u], sign_byte((a1 >> (7 * l)) & 127u), w[2 * l], w[2 * l + 1]);
  } else if constexpr (T == 17 || T == 22) {  // IQ2_XS, IQ2_S
    const uint64_t* g = static_cast<const uint64_t*>(grid);
    for (int l = 0; l < 4; ++l) {
      if constexpr (T == 17) {
        const uint32_t e = ld16(blk + 2 + 2 * (4 * u + l));
        signed_grid8(g[e & 511u], sign_byte(e >> 9), w[2 * l], w[2 * l + 1]);
      } else {
        const uint32_t idx = blk[2 + 4 * u + l] | (((blk[66 + u] >> (2 * l)) & 3u) << 8);
        signed_grid8(g[idx], blk[2 + 32 + 4 * u + l], w[2 * l], w[2 * l + 1]);
      }
    }
  } else if constexpr (T == 18) {  // IQ3_XXS
    const uint32_t* g = static_cast<const uint32_t*>(grid);
    const uint32_t sw = ld32(blk + 66 + 4 * u);
    for (int l = 0; l < 4; ++l) {
      const uint32_t sb = sign_byte((sw >> (7 * l)) & 127u);
      w[2 * l] = apply_signs(g[blk[2 + 8 * u + 2 * l]], sb);
      w[2 * l + 1] = apply_signs(g[blk[2 + 8 * u + 2 * l + 1]], sb >> 4);
    }
  } else if constexpr (T == 21) {  // IQ3_S
    const uint32_t* g = static_cast<const uint32_t*>(grid);
    const uint32_t qh = blk[66 + u];
    const uint32_t signs = ld32(blk + 74 + 4 * u);
    for (int l = 0; l < 8; ++l)
      w[l] = apply_signs(g[blk[2 + 8 * u + l] | (((qh >> l) & 1u) << 8)], signs >> (4 * l));
  } else {
    static_assert(T < 0, "no lattice words for this weight type");
  }
}

// Adds the contribution of unit u of the weight block at `blk` to acc[c] for each of the N
// activation columns; cols[c] is the q8_1 block of column c holding the weight block's first
// element (a `block_q8_1` or a `staged_q8_1`). `grid` is the type's lattice table (device or
// staged copy); others ignore it.
template <int T, int N, class Col>
__device__ __forceinline__ void unit_dot(const uint8_t* blk, int u, const Col* const* cols, float* acc,
                                         const void* grid) {
  using namespace block_dot_detail;
  (void)grid;
  if constexpr (T == 6 || T == 7) {  // Q5_0, Q5_1
    const uint8_t* qs = blk + (T == 6 ? 6 : 8);
    const uint32_t qh = ld32(blk + (T == 6 ? 2 : 4));
    uint32_t lo[2], hi[2];
    for (int w = 0; w < 2; ++w) {
      const uint32_t q = ld32(qs + 8 * u + 4 * w);
      lo[w] = (q & 0x0f0f0f0fu) | (bits_to_ones((qh >> (8 * u + 4 * w)) & 15u) << 4);
      hi[w] = ((q >> 4) & 0x0f0f0f0fu) | (bits_to_ones((qh >> (16 + 8 * u + 4 * w)) & 15u) << 4);
    }
    const float d = half_bits_to_float(static_cast<uint16_t>(ld16(blk)));
    for (int c = 0; c < N; ++c) {
      const Col* b = cols[c];
      int dot = 0, s = 0;
      for (int w = 0; w < 2; ++w) {
        const int a = q8w(b, 2 * u + w), a2 = q8w(b, 4 + 2 * u + w);
        dot = dp4a(lo[w], a, dot);
        dot = dp4a(hi[w], a2, dot);
        s = qsum(a, s);
        s = qsum(a2, s);
      }
      const float d8 = q8d(b);
      if constexpr (T == 6) {
        acc[c] = __fmaf_rn(d * d8, static_cast<float>(dot - 16 * s), acc[c]);
      } else {
        const float m = half_bits_to_float(static_cast<uint16_t>(ld16(blk + 2)));
        acc[c] = acc[c] + __fmaf_rn(d * d8, static_cast<float>(dot), (m * d8) * static_cast<float>(s));
      }
    }
  } else if constexpr (T == 8) {  // Q8_0
    const uint32_t w0 = ld32(blk + 2 + 8 * u), w1 = ld32(blk + 6 + 8 * u);
    const float d = half_bits_to_float(static_cast<uint16_t>(ld16(blk)));
    for (int c = 0; c < N; ++c) {
      const Col* b = cols[c];
      const int dot = dp4a(w1, q8w(b, 2 * u + 1), dp4a(w0, q8w(b, 2 * u), 0));
      acc[c] = __fmaf_rn(d * q8d(b), static_cast<float>(dot), acc[c]);
    }
  } else if constexpr (T == 10) {  // Q2_K
    const int h = u / 8, r = u % 8;
    const uint32_t word = ld32(blk + 16 + 4 * u);
    const float d = half_bits_to_float(static_cast<uint16_t>(ld16(blk + 80)));
    const float dmin = half_bits_to_float(static_cast<uint16_t>(ld16(blk + 82)));
    for (int c = 0; c < N; ++c) {
      float sumd = 0.0f, summ = 0.0f;
      for (int i = 0; i < 4; ++i) {
        const Col* b = cols[c] + 4 * h + i;
        const int a = q8w(b, r);
        const uint32_t sc = blk[8 * h + 2 * i + r / 4];
        const int dot = dp4a((word >> (2 * i)) & 0x03030303u, a, 0);
        const int ms = dp4a((sc >> 4) * 0x01010101u, a, 0);
        const float d8 = q8d(b);
        sumd = __fmaf_rn(d8, static_cast<float>(dot * static_cast<int>(sc & 15u)), sumd);
        summ = __fmaf_rn(d8, static_cast<float>(ms), summ);
      }
      acc[c] = acc[c] + ((d * sumd) - (dmin * summ));
    }
  } else if constexpr (T == 11) {  // Q3_K
    const int h = u / 8, r = u % 8;
    const uint32_t word = ld32(blk + 32 + 4 * u);
    const uint32_t hm = ld32(blk + 4 * r) >> (4 * h);
    const float d = half_bits_to_float(static_cast<uint16_t>(ld16(blk + 108)));
    uint32_t v[4];
    int sc[4];
    for (int i = 0; i < 4; ++i) {
      const uint32_t clear = (~(hm >> i)) & 0x01010101u;
      v[i] = sub_bytes((word >> (2 * i)) & 0x03030303u, clear << 2);
      sc[i] = q3k_scale(blk + 96, 8 * h + r / 4 + 2 * i) - 32;
    }
    for (int c = 0; c < N; ++c) {
      float sumf = 0.0f;
      for (int i = 0; i < 4; ++i) {
        const Col* b = cols[c] + 4 * h + i;
        const int dot = dp4a(v[i], q8w(b, r), 0);
        sumf = __fmaf_rn(q8d(b), static_cast<float>(dot * sc[i]), sumf);
      }
      acc[c] = __fmaf_rn(d, sumf, acc[c]);
    }
  } else if constexpr (T == 12 || T == 13) {  // Q4_K, Q5_K
    const int j = u / 4, r = u % 4;
    const uint8_t* qs = blk + (T == 12 ? 16 : 48);
    const uint32_t w0 = ld32(qs + 32 * j + 4 * r), w1 = ld32(qs + 32 * j + 16 + 4 * r);
    uint32_t v[2][2];
    for (int i = 0; i < 2; ++i) {
      v[i][0] = (w0 >> (4 * i)) & 0x0f0f0f0fu;
      v[i][1] = (w1 >> (4 * i)) & 0x0f0f0f0fu;
    }
    if constexpr (T == 13) {
      const uint32_t h0 = ld32(blk + 16 + 4 * r) >> (2 * j), h1 = ld32(blk + 32 + 4 * r) >> (2 * j);
      for (int i = 0; i < 2; ++i) {
        v[i][0] |= ((h0 >> i) & 0x01010101u) << 4;
        v[i][1] |= ((h1 >> i) & 0x01010101u) << 4;
      }
    }
    int sc[2], m[2];
    k4_scale_min(blk + 4, 2 * j, sc[0], m[0]);
    k4_scale_min(blk + 4, 2 * j + 1, sc[1], m[1]);
    const float d = half_bits_to_float(static_cast<uint16_t>(ld16(blk)));
    const float dmin = half_bits_to_float(static_cast<uint16_t>(ld16(blk + 2)));
    for (int c = 0; c < N; ++c) {
      float sumd = 0.0f, summ = 0.0f;
      for (int i = 0; i < 2; ++i) {
        const Col* b = cols[c] + 2 * j + i;
        const int a0 = q8w(b, r), a1 = q8w(b, 4 + r);
        const int dot = dp4a(v[i][1], a1, dp4a(v[i][0], a0, 0));
        const int s = qsum(a1, qsum(a0, 0));
        const float d8 = q8d(b);
        sumd = __fmaf_rn(d8, static_cast<float>(dot * sc[i]), sumd);
        summ = __fmaf_rn(d8, static_cast<float>(s * m[i]), summ);
      }
      acc[c] = acc[c] + ((d * sumd) - (dmin * summ));
    }
  } else if constexpr (T == 14) {  // Q6_K
    const int h = u / 16, r = u % 16;
    const uint32_t ql = ld32(blk + 4 * u);
    const uint32_t qh = ld32(blk + 128 + 4 * (8 * h + u % 8)) >> (2 * (r / 8));
    const float d = half_bits_to_float(static_cast<uint16_t>(ld16(blk + 208)));
    uint32_t v[2];
    int sc[2];
    for (int i = 0; i < 2; ++i) {
      const uint32_t code = ((ql >> (4 * i)) & 0x0f0f0f0fu) | (((qh >> (4 * i)) & 0x03030303u) << 4);
      v[i] = sub_bytes(code, 0x20202020u);
      sc[i] = static_cast<int8_t>(blk[192 + 8 * h + r / 4 + 4 * i]);
    }
    for (int c = 0; c < N; ++c) {
      float sumf = 0.0f;
      for (int i = 0; i < 2; ++i) {
        const Col* b = cols[c] + 4 * h + r / 8 + 2 * i;
        const int dot = dp4a(v[i], q8w(b, u % 8), 0);
        sumf = __fmaf_rn(q8d(b), static_cast<float>(dot * sc[i]), sumf);
      }
      acc[c] = __fmaf_rn(sumf, d, acc[c]);
    }
  } else if constexpr (T == 16) {  // IQ2_XXS
    uint32_t w[8];
    unit_words<16>(blk, u, grid, w);
    const int ls = static_cast<int>(ld32(blk + 6 + 8 * u) >> 28);
    const float d = half_bits_to_float(static_cast<uint16_t>(ld16(blk)));
    for (int c = 0; c < N; ++c) {
      const Col* b = cols[c] + u;
      int dot = 0;
      for (int k = 0; k < 8; ++k) dot = dp4a(w[k], q8w(b, k), dot);
      acc[c] = __fmaf_rn(d * q8d(b), static_cast<float>((dot * (2 * ls + 1)) / 8), acc[c]);
    }
  } else if constexpr (T == 17 || T == 22) {  // IQ2_XS, IQ2_S
    uint32_t w[8];
    unit_words<T>(blk, u, grid, w);
    const uint32_t scales = blk[(T == 17 ? 66 : 74) + u];
    const int ls0 = static_cast<int>(scales & 15u), ls1 = static_cast<int>(scales >> 4);
    const float d = half_bits_to_float(static_cast<uint16_t>(ld16(blk)));
    for (int c = 0; c < N; ++c) {
      const Col* b = cols[c] + u;
      int dot0 = 0, dot1 = 0;
      for (int k = 0; k < 4; ++k) dot0 = dp4a(w[k], q8w(b, k), dot0);
      for (int k = 4; k < 8; ++k) dot1 = dp4a(w[k], q8w(b, k), dot1);
      const int sum = (dot0 * ls0 + dot1 * ls1 + (dot0 + dot1) / 2) / 4;
      acc[c] = __fmaf_rn(d * q8d(b), static_cast<float>(sum), acc[c]);
    }
  } else if constexpr (T == 18) {  // IQ3_XXS
    uint32_t w[8];
    unit_words<18>(blk, u, grid, w);
    const int ls = static_cast<int>(ld32(blk + 66 + 4 * u) >> 28);
    const float d = half_bits_to_float(static_cast<uint16_t>(ld16(blk)));
    for (int c = 0; c < N; ++c) {
      const Col* b = cols[c] + u;
      int dot = 0;
      for (int k = 0; k < 8; ++k) dot = dp4a(w[k], q8w(b, k), dot);
      acc[c] = __fmaf_rn(d * q8d(b), static_cast<float>((dot * ls + dot / 2) / 2), acc[c]);
    }
  } else if constexpr (T == 19) {  // IQ1_S
    const uint32_t* g = static_cast<const uint32_t*>(grid);
    const uint32_t qh = ld16(blk + 34 + 2 * u);
    uint32_t w[8];
    for (int l = 0; l < 4; ++l) {
      const uint32_t gw = g[blk[2 + 4 * u + l] | (((qh >> (3 * l)) & 7u) << 8)];
      w[2 * l] = gw & 0x0f0f0f0fu;
      w[2 * l + 1] = (gw >> 4) & 0x0f0f0f0fu;
    }
    const float d = half_bits_to_float(static_cast<uint16_t>(ld16(blk)));
    const float dl = d * static_cast<float>(2 * static_cast<int>((qh >> 12) & 7u) + 1);
    const float delta = (qh & 0x8000u) ? -1.125f : -0.875f;
    for (int c = 0; c < N; ++c) {
      const Col* b = cols[c] + u;
      int dot = 0, s = 0;
      for (int k = 0; k < 8; ++k) {
        const int a = q8w(b, k);
        dot = dp4a(w[k], a, dot);
        s = qsum(a, s);
      }
      acc[c] =
          __fmaf_rn(__fmaf_rn(delta, static_cast<float>(s), static_cast<float>(dot)), dl * q8d(b), acc[c]);
    }
  } else if constexpr (T == 20 || T == 39) {  // IQ4_NL, MXFP4
    const uint8_t* qs = blk + (T == 20 ? 2 : 1);
    uint32_t lo[2], hi[2];
    for (int w = 0; w < 2; ++w) {
      const uint32_t q = T == 20 ? ld32(qs + 8 * u + 4 * w) : ld32_bytes(qs + 8 * u + 4 * w);
      if constexpr (T == 20) {
        lo[w] = iq4nl_values(q & 0x0f0f0f0fu);
        hi[w] = iq4nl_values((q >> 4) & 0x0f0f0f0fu);
      } else {
        lo[w] = fp4_values(q & 0x0f0f0f0fu);
        hi[w] = fp4_values((q >> 4) & 0x0f0f0f0fu);
      }
    }
    const float scale =
        T == 20 ? half_bits_to_float(static_cast<uint16_t>(ld16(blk))) : mxfp4_scale(ld8(blk));
    for (int c = 0; c < N; ++c) {
      const Col* b = cols[c];
      int dot = 0;
      for (int w = 0; w < 2; ++w) {
        dot = dp4a(lo[w], q8w(b, 2 * u + w), dot);
        dot = dp4a(hi[w], q8w(b, 4 + 2 * u + w), dot);
      }
      const float f = T == 20 ? scale * q8d(b) : q8d(b) * scale;
      acc[c] = __fmaf_rn(f, static_cast<float>(dot), acc[c]);
    }
  } else if constexpr (T == 21) {  // IQ3_S
    uint32_t w[8];
    unit_words<21>(blk, u, grid, w);
    const int ls = static_cast<int>((blk[106 + u / 2] >> (4 * (u % 2))) & 15u);
    const float d = half_bits_to_float(static_cast<uint16_t>(ld16(blk)));
    for (int c = 0; c < N; ++c) {
      const Col* b = cols[c] + u;
      int dot = 0;
      for (int k = 0; k < 8; ++k) dot = dp4a(w[k], q8w(b, k), dot);
      acc[c] = __fmaf_rn(d * q8d(b), static_cast<float>(dot * (2 * ls + 1)), acc[c]);
    }
  } else if constexpr (T == 23) {  // IQ4_XS
    uint32_t lo[4], hi[4];
    for (int k = 0; k < 4; ++k) {
      const uint32_t q = ld32(blk + 8 + 16 * u + 4 * k);
      lo[k] = iq4nl_values(q & 0x0f0f0f0fu);
      hi[k] = iq4nl_values((q >> 4) & 0x0f0f0f0fu);
    }
    const int ls = static_cast<int>(((blk[4 + u / 2] >> (4 * (u % 2))) & 15u) |
                                    (((ld16(blk + 2) >> (2 * u)) & 3u) << 4));
    const float d = half_bits_to_float(static_cast<uint16_t>(ld16(blk)));
    for (int c = 0; c < N; ++c) {
      const Col* b = cols[c] + u;
      int dot = 0;
      for (int k = 0; k < 4; ++k) {
        dot = dp4a(lo[k], q8w(b, k), dot);
        dot = dp4a(hi[k], q8w(b, 4 + k), dot);
      }
      acc[c] = __fmaf_rn(d * q8d(b), static_cast<float>((ls - 32) * dot), acc[c]);
    }
  } else if constexpr (T == 29) {  // IQ1_M
    const uint32_t* g = static_cast<const uint32_t*>(grid);
    const uint32_t s0 = ld16(blk + 48), s1 = ld16(blk + 50), s2 = ld16(blk + 52), s3 = ld16(blk + 54);
    const uint32_t dbits = (s0 >> 12) | ((s1 >> 8) & 0x00f0u) | ((s2 >> 4) & 0x0f00u) | (s3 & 0xf000u);
    const float d = half_bits_to_float(static_cast<uint16_t>(dbits));
    uint32_t w[8];
    float delta[4];
    for (int l = 0; l < 4; ++l) {
      const uint32_t f = (blk[32 + 2 * u + l / 2] >> (4 * (l % 2))) & 15u;
      const uint32_t gw = g[blk[4 * u + l] | ((f & 7u) << 8)];
      w[2 * l] = gw & 0x0f0f0f0fu;
      w[2 * l + 1] = (gw >> 4) & 0x0f0f0f0fu;
      delta[l] = (f & 8u) ? -1.125f : -0.875f;
    }
    const uint32_t sw = ld16(blk + 48 + 2 * (u / 2)) >> (6 * (u % 2));
    const float ls0 = static_cast<float>(2 * static_cast<int>(sw & 7u) + 1);
    const float ls1 = static_cast<float>(2 * static_cast<int>((sw >> 3) & 7u) + 1);
    for (int c = 0; c < N; ++c) {
      const Col* b = cols[c] + u;
      int dot[4], s[4];
      for (int l = 0; l < 4; ++l) {
        const int a0 = q8w(b, 2 * l), a1 = q8w(b, 2 * l + 1);
        dot[l] = dp4a(w[2 * l + 1], a1, dp4a(w[2 * l], a0, 0));
        s[l] = qsum(a1, qsum(a0, 0));
      }
      const float sumf0 =
          __fmaf_rn(delta[1], static_cast<float>(s[1]), __fmaf_rn(delta[0], static_cast<float>(s[0]), 0.0f));
      const float sumf1 =
          __fmaf_rn(delta[3], static_cast<float>(s[3]), __fmaf_rn(delta[2], static_cast<float>(s[2]), 0.0f));
      const float t0 = sumf0 + static_cast<float>(dot[0] + dot[1]);
      const float t1 = sumf1 + static_cast<float>(dot[2] + dot[3]);
      acc[c] = __fmaf_rn(d * q8d(b), __fmaf_rn(t0, ls0, t1 * ls1), acc[c]);
    }
  } else if constexpr (T == 40) {  // NVFP4
    uint32_t lo[2], hi[2];
    for (int w = 0; w < 2; ++w) {
      const uint32_t q = ld32(blk + 4 + 8 * u + 4 * w);
      lo[w] = fp4_values(q & 0x0f0f0f0fu);
      hi[w] = fp4_values((q >> 4) & 0x0f0f0f0fu);
    }
    const float hs = nvfp4_half_scale(blk[u]);
    for (int c = 0; c < N; ++c) {
      const Col* b = cols[c] + u / 2;
      const int base = 4 * (u % 2);
      int dot = 0;
      for (int w = 0; w < 2; ++w) {
        dot = dp4a(lo[w], q8w(b, base + w), dot);
        dot = dp4a(hi[w], q8w(b, base + 2 + w), dot);
      }
      acc[c] = __fmaf_rn(q8d(b) * hs, static_cast<float>(dot), acc[c]);
    }
  } else if constexpr (T == 42) {  // Q2_0
    uint32_t w[8];
    for (int k = 0; k < 8; ++k) w[k] = q2_0_values(blk[2 + 8 * u + k]);
    const float d = half_bits_to_float(static_cast<uint16_t>(ld16(blk)));
    for (int c = 0; c < N; ++c) {
      const Col* b = cols[c] + u;
      int dot = 0;
      for (int k = 0; k < 8; ++k) dot = dp4a(w[k], q8w(b, k), dot);
      acc[c] = __fmaf_rn(d * q8d(b), static_cast<float>(dot), acc[c]);
    }
  } else if constexpr (T == 46) {  // MXFP8
    float w[8];
    for (int k = 0; k < 8; k += 2) {
      const uint32_t h2 = cvt_e4m3x2_to_f16x2(static_cast<uint16_t>(ld16(blk + 4 + 8 * u + k)));
      w[k] = half_bits_to_float(static_cast<uint16_t>(h2 & 0xffffu));
      w[k + 1] = half_bits_to_float(static_cast<uint16_t>(h2 >> 16));
    }
    const float scale = e8m0_scale(blk[u / 4]);
    for (int c = 0; c < N; ++c) {
      const Col* b = cols[c] + u / 4;
      const int8_t* q = b->qs + 8 * (u % 4);
      float t = 0.0f;
      for (int k = 0; k < 8; ++k) t = __fmaf_rn(w[k], static_cast<float>(q[k]), t);
      acc[c] = __fmaf_rn(t, q8d(b) * scale, acc[c]);
    }
  } else {
    static_assert(T < 0, "no unit dot for this weight type");
  }
}

}  // namespace trevik::kernels
