// Test helpers: random quantized weight matrices, the card shapes of a test, and the CPU model
// of the tile products.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../support/device_vector.h"
#include "../support/emulated_cards.h"
#include "kernels/cpu/block_format.h"
#include "kernels/cpu/iq_tables.h"
#include "platform/device_caches.h"
#include "prefill/mmq/mmq.h"

#if !defined(__CUDACC__)
#include "hostcuda/testing.h"
#endif

namespace mmq_test {

using trevik::testing_support::half_value;

// Builds random quantized weight blocks and computes, on the CPU, the output the tile product
// should give for them. random_matrix fills the blocks, unit_of decodes any 32-value slot of one
// into a common form, segment multiplies a range of blocks with one activation column, and model
// cuts the whole product into tiles and ranges and adds the segments up. Float sums depend on
// their order, so the order of additions in segment and model is part of the result. Weight type
// numbers must agree between random_matrix, unit_of and the block size functions.
inline uint16_t half_bits(float f) {
  return __half_as_ushort(__float2half_rn(f));
}

using Cards = trevik::testing_support::ScopedCards;

// Byte offsets of the half scales of a block (d first), for random test blocks.
inline std::vector<int> half_offsets(int type) {
  // Types 29, 39 and 40 don't get here, as random_matrix writes their scales itself. A random byte
  // pair could be an infinity or NaN as a half, so each offset listed is overwritten with a finite
  // value.
  switch (type) {
    case 7:
    case 12:
    case 13:
      return {0, 2};
    case 10:
      return {80, 82};
    case 11:
      return {108};
    case 14:
      return {208};
    default:
      return {0};
  }
}

// `rows` rows of k values of a weight type, random blocks with finite scales.
inline std::vector<uint8_t> random_matrix(int type, int64_t rows, int64_t k, std::mt19937& g) {
  // k has to be a multiple of the block size, or the division drops the rest of the row.
  const int64_t qk = static_cast<int64_t>(trevik::kernels::cpu::block_size(type));
  const int64_t bb = static_cast<int64_t>(trevik::kernels::cpu::block_bytes(type));
  std::vector<uint8_t> m(static_cast<size_t>(rows * (k / qk) * bb));
  std::uniform_real_distribution<float> sd(0.001f, 0.02f);
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t off = 0; off < m.size(); off += static_cast<size_t>(bb)) {
    for (int64_t b = 0; b < bb; ++b) {
      int v = byte(g);
      if (type == 8 && b >= 2 && v == 128) v = 127;  // keep the codes in -127..127
      m[off + static_cast<size_t>(b)] = static_cast<uint8_t>(v);
    }
    if (type == 39) {
      m[off] = static_cast<uint8_t>(120 + byte(g) % 8);  // E8M0 scales 2^-8 .. 2^-1
    } else if (type == 40) {
      // Bytes 0x20 to 0x37 have a clear sign and exponent fields 4 to 6, so unit_of can decode
      // them as normal numbers without a case for zero or subnormals.
      for (int q = 0; q < 4; ++q) m[off + static_cast<size_t>(q)] = static_cast<uint8_t>(0x20 + byte(g) % 24);
    } else if (type == 29) {  // half d in the top nibbles of the four scale words
      const uint16_t d = half_bits(sd(g));
      for (int q = 0; q < 4; ++q) {
        // The low 12 bits of each word stay random, since they hold the slot multipliers. With d =
        // 0x1234 the four top nibbles become 4, 3, 2, 1, lowest first, and unit_of joins them in
        // that order.
        uint8_t& hi = m[off + 49 + 2 * static_cast<size_t>(q)];
        hi = static_cast<uint8_t>((hi & 0x0f) | (((d >> (4 * q)) & 15) << 4));
      }
    } else {
      const std::vector<int> at = half_offsets(type);
      for (size_t n = 0; n < at.size(); ++n) {
        // Types 12 and 13 keep a positive second half because unit_of negates it; type 7 stores
        // its offset with the sign.
        const float v = type == 7 && n == 1 ? -8.0f * sd(g) : sd(g);  // Q5_1: an offset below zero
        const uint16_t h = half_bits(v);
        std::memcpy(&m[off + static_cast<size_t>(at[n])], &h, 2);
      }
    }
  }
  return m;
}

// One 32-value slot of a weight block as the tile arithmetic sees it: int8 values q, scales a
// (a[1] the second 16-value scale where the type has one, else equal to a[0]), an offset or
// minimum factor b and per-16 minimums. `dot` and `ylayout` as the kernel's kDot and kYLayout:
//   0: value = q a0;  1: value = q a0 + b;  2: value = q a[v / 16];  3: value = q a0 - b mins[v / 16].
struct Unit {
  int q[32] = {};
  float a[2] = {0.0f, 0.0f};
  float b = 0.0f;
  int mins[2] = {0, 0};
  int dot = 0;
  // Tells segment how to read the activation scales: 0 is a float per 32 values, 1 a pair of
  // halves per 32 values, 2 one half per 64 values.
  int ylayout = 0;
  // Decodes a single weight; segment doesn't use it, but sums the integer codes first and applies
  // the scales afterwards.
  float value(int v) const {
    const float x = static_cast<float>(q[v]);
    switch (dot) {
      case 1:
        return x * a[0] + b;
      case 2:
        return x * a[v / 16];
      case 3:
        return x * a[0] - b * static_cast<float>(mins[v / 16]);
      default:
        return x * a[0];
    }
  }
};

inline uint32_t le16(const uint8_t* p) {
  return p[0] | static_cast<uint32_t>(p[1]) << 8;
}
inline uint32_t le32(const uint8_t* p) {
  return le16(p) | le16(p + 2) << 16;
}
inline float h16(const uint8_t* p) {
  return half_value(static_cast<uint16_t>(le16(p)));
}
// Byte e of a lattice entry, with bit e of `signs` negating it.
inline int lattice_byte(uint64_t entry, int e, uint32_t signs) {
  const int v = static_cast<int>((entry >> (8 * e)) & 0xff);
  return (signs >> e) & 1u ? -v : v;
}

// Slot u (0 .. qk/32 - 1) of the block at blk.
inline Unit unit_of(int type, const uint8_t* blk, int u) {
  namespace cpu = trevik::kernels::cpu;
  // These are twice the real 4-bit values, which makes them whole numbers, so types 39 and 40
  // halve their scales to match. Code 5 stands for 3 and is stored as 6; a type 39 scale byte of
  // 127 gives 2^-1 instead of 1, and 6 x 0.5 is 3 again.
  static const int8_t fp4[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};
  Unit t;
  // Sixteen bytes hold 32 codes: values 0 to 15 in the low nibbles, 16 to 31 in the high ones.
  auto nib32 = [](const uint8_t* qs, int l) { return l < 16 ? (qs[l] & 15) : (qs[l - 16] >> 4); };
  switch (type) {
    case 6:
    case 7: {
      const int hb = type == 6 ? 2 : 4;
      const uint32_t qh = le32(blk + hb);
      // Bit l of qh is the fifth bit of code l. Nibble 5 with the bit set is 21, which type 6
      // centres to 5 and type 7 leaves as 21, its offset b doing the shift.
      for (int l = 0; l < 32; ++l)
        t.q[l] = (nib32(blk + hb + 4, l) | static_cast<int>(((qh >> l) & 1u) << 4)) - (type == 6 ? 16 : 0);
      t.a[0] = h16(blk);
      if (type == 7) {
        t.dot = 1;
        t.ylayout = 1;
        t.b = h16(blk + 2);
      }
      break;
    }
    case 8:
      for (int l = 0; l < 32; ++l) t.q[l] = static_cast<int8_t>(blk[2 + l]);
      t.a[0] = h16(blk);
      break;
    case 10: {  // Q2_K
      // Four slots share the same 32 bytes, two bits each. Slot 5 has h = 1 and j = 1, so it reads
      // bits 2-3 of bytes 48 to 79. The 4-bit scale of each 16 values is multiplied into q, giving
      // at most 3 x 15 = 45, so one float scale serves the whole slot.
      const int h = u / 4, j = u % 4;
      for (int l = 0; l < 32; ++l)
        t.q[l] = ((blk[16 + 32 * h + l] >> (2 * j)) & 3) * (blk[2 * u + l / 16] & 15);
      t.mins[0] = blk[2 * u] >> 4;
      t.mins[1] = blk[2 * u + 1] >> 4;
      t.a[0] = h16(blk + 80);
      t.b = h16(blk + 82);
      t.dot = 3;
      t.ylayout = 2;
      break;
    }
    case 11: {  // Q3_K
      // The two low bits are packed as in type 10; the third is bit u of byte l and takes 4 off
      // when clear, for codes of -4 to 3.
      const int h = u / 4, j = u % 4;
      for (int l = 0; l < 32; ++l)
        t.q[l] = ((blk[32 + 32 * h + l] >> (2 * j)) & 3) - ((blk[l] >> u) & 1 ? 0 : 4);
      for (int i = 0; i < 2; ++i) {
        // Sixteen 6-bit scales, two per slot, are split into a nibble and two high bits. For u =
        // 5, i = 1, k is 11: the nibble is the high half of byte 99 and the top bits are bits 4-5
        // of byte 107. Taking off 32 makes the scale signed.
        const int k = 2 * u + i;
        const int low = k < 8 ? (blk[96 + k] & 15) : (blk[96 + k - 8] >> 4);
        const int high = (blk[104 + k % 4] >> (2 * (k / 4))) & 3;
        t.a[i] = h16(blk + 108) * static_cast<float>((low | high << 4) - 32);
      }
      t.dot = 2;
      break;
    }
    case 12:
    case 13: {  // Q4_K, Q5_K
      // Two neighbouring slots share 32 bytes, the even one in the low nibbles. Type 13 takes a
      // fifth bit from bit u of bytes 16 to 47.
      const uint8_t* qs = blk + (type == 12 ? 16 : 48) + 32 * (u / 2);
      for (int l = 0; l < 32; ++l) {
        t.q[l] = (qs[l] >> (4 * (u % 2))) & 15;
        if (type == 13) t.q[l] |= ((blk[16 + l] >> u) & 1) << 4;
      }
      const uint8_t* sc = blk + 4;
      // Slots 0 to 3 have their 6-bit scale and minimum in whole bytes, whose spare top bits
      // complete those of slots 4 to 7. For u = 5 with sc[9] = 0xA3, sc[1] = 0x80 and sc[5] =
      // 0x40, s is 3 + 2 x 16 = 35 and m is 10 + 1 x 16 = 26.
      const int s = u < 4 ? sc[u] & 63 : (sc[u + 4] & 15) | ((sc[u - 4] >> 6) << 4);
      const int m = u < 4 ? sc[u + 4] & 63 : (sc[u + 4] >> 4) | ((sc[u] >> 6) << 4);
      t.a[0] = h16(blk) * static_cast<float>(s);
      // The minimum is subtracted from the value, so it is negated here to fit the q a0 + b form.
      t.b = -(h16(blk + 2) * static_cast<float>(m));
      t.dot = 1;
      t.ylayout = 1;
      break;
    }
    case 14: {  // Q6_K
      // Slot 6 has h = 1 and k = 2: its low nibbles are the high halves of bytes 64 to 95 and its
      // top two bits are bits 4-5 of bytes 160 to 191.
      const int h = u / 4, k = u % 4;
      for (int l = 0; l < 32; ++l) {
        const int low = (blk[64 * h + 32 * (k % 2) + l] >> (4 * (k / 2))) & 15;
        const int high = (blk[128 + 32 * h + l] >> (2 * k)) & 3;
        t.q[l] = (low | high << 4) - 32;
      }
      for (int i = 0; i < 2; ++i)
        t.a[i] = h16(blk + 208) * static_cast<float>(static_cast<int8_t>(blk[192 + 2 * u + i]));
      t.dot = 2;
      break;
    }
    case 16: {  // IQ2_XXS
      // The word follows the slot's four grid indices. It holds four 7-bit sign indices and, in
      // the top four bits, the scale: a field of 5 gives (0.5 + 5) x 0.25 = 1.375 times d.
      const uint32_t aux = le32(blk + 6 + 8 * u);
      for (int l = 0; l < 4; ++l) {
        const uint32_t signs = cpu::ksigns_iq2xs[(aux >> (7 * l)) & 127];
        for (int e = 0; e < 8; ++e)
          t.q[8 * l + e] = lattice_byte(cpu::iq2xxs_grid[blk[2 + 8 * u + l]], e, signs);
      }
      t.a[0] = h16(blk) * (0.5f + static_cast<float>(aux >> 28)) * 0.25f;
      break;
    }
    case 17:
    case 22: {  // IQ2_XS, IQ2_S
      for (int l = 0; l < 4; ++l) {
        uint64_t entry;
        uint32_t signs;
        if (type == 17) {
          // The low 9 bits pick the grid entry and the upper 7 the sign pattern. Type 22 instead
          // adds two index bits from a separate byte and stores all eight signs outright.
          const uint32_t e = le16(blk + 2 + 2 * (4 * u + l));
          entry = cpu::iq2xs_grid[e & 511];
          signs = cpu::ksigns_iq2xs[e >> 9];
        } else {
          entry = cpu::iq2s_grid[blk[2 + 4 * u + l] | ((blk[66 + u] >> (2 * l)) & 3) << 8];
          signs = blk[34 + 4 * u + l];
        }
        for (int e = 0; e < 8; ++e) t.q[8 * l + e] = lattice_byte(entry, e, signs);
      }
      // One byte scales both halves of the slot, the low nibble for the first 16 values.
      const int sc = blk[(type == 17 ? 66 : 74) + u];
      t.a[0] = h16(blk) * (0.5f + static_cast<float>(sc & 15)) * 0.25f;
      t.a[1] = h16(blk) * (0.5f + static_cast<float>(sc >> 4)) * 0.25f;
      t.dot = 2;
      break;
    }
    case 18: {  // IQ3_XXS
      const uint32_t aux = le32(blk + 66 + 4 * u);
      for (int l = 0; l < 4; ++l) {
        const uint32_t signs = cpu::ksigns_iq2xs[(aux >> (7 * l)) & 127];
        // Grid entries have four values here, so two of them share one 8-bit sign pattern and the
        // second takes its upper half.
        for (int e = 0; e < 4; ++e) {
          t.q[8 * l + e] = lattice_byte(cpu::iq3xxs_grid[blk[2 + 8 * u + 2 * l]], e, signs);
          t.q[8 * l + 4 + e] = lattice_byte(cpu::iq3xxs_grid[blk[3 + 8 * u + 2 * l]], e, signs >> 4);
        }
      }
      t.a[0] = h16(blk) * (0.5f + static_cast<float>(aux >> 28)) * 0.5f;
      break;
    }
    case 21: {  // IQ3_S
      for (int l = 0; l < 8; ++l) {
        const uint32_t entry = cpu::iq3s_grid[blk[2 + 8 * u + l] | ((blk[66 + u] >> l) & 1) << 8];
        const uint32_t signs = blk[74 + 4 * u + l / 2] >> (4 * (l % 2));
        for (int e = 0; e < 4; ++e) t.q[4 * l + e] = lattice_byte(entry, e, signs);
      }
      // Two slots share a scale byte. Slot 3 reads the high nibble of byte 107, and a nibble of 7
      // gives 15 times d.
      t.a[0] = h16(blk) * static_cast<float>(1 + 2 * ((blk[106 + u / 2] >> (4 * (u % 2))) & 15));
      break;
    }
    case 19: {  // IQ1_S: 8 x point + delta in eighths
      const uint32_t qh = le16(blk + 34 + 2 * u);
      const int delta = qh & 0x8000u ? -1 : 1;
      for (int l = 0; l < 4; ++l) {
        // Three bits of qh extend each index byte. Entry bytes are signed, so they don't go
        // through lattice_byte.
        const uint64_t entry = cpu::iq1s_grid[blk[2 + 4 * u + l] | ((qh >> (3 * l)) & 7) << 8];
        for (int e = 0; e < 8; ++e)
          t.q[8 * l + e] = 8 * static_cast<int8_t>((entry >> (8 * e)) & 0xff) + delta;
      }
      // The division by 8 undoes the eighths in q: point 1 with delta -1 is stored as 7 and stands
      // for 7/8.
      t.a[0] = h16(blk) * static_cast<float>(2 * ((qh >> 12) & 7) + 1) / 8.0f;
      t.ylayout = 1;
      break;
    }
    case 29: {  // IQ1_M
      uint16_t dbits = 0;
      for (int q = 0; q < 4; ++q)
        dbits = static_cast<uint16_t>(dbits | (le16(blk + 48 + 2 * q) >> 12) << (4 * q));
      const float d = half_value(dbits);
      for (int l = 0; l < 4; ++l) {
        // The low three bits extend the grid index; the fourth, when set, makes the delta -1.
        const int f = (blk[32 + 2 * u + l / 2] >> (4 * (l % 2))) & 15;
        const uint64_t entry = cpu::iq1s_grid[blk[4 * u + l] | (f & 7) << 8];
        for (int e = 0; e < 8; ++e)
          t.q[8 * l + e] = 8 * static_cast<int8_t>((entry >> (8 * e)) & 0xff) + (f & 8 ? -1 : 1);
      }
      // Each word serves two slots with two 3-bit multipliers each, under the nibble of d. Slot 5
      // uses word 2 shifted by 6.
      const uint32_t sc = le16(blk + 48 + 2 * (u / 2)) >> (6 * (u % 2));
      t.a[0] = d * static_cast<float>(2 * (sc & 7) + 1) / 8.0f;
      t.a[1] = d * static_cast<float>(2 * ((sc >> 3) & 7) + 1) / 8.0f;
      t.dot = 2;
      break;
    }
    case 20:
    case 23: {  // IQ4_NL, IQ4_XS
      const uint8_t* qs = type == 20 ? blk + 2 : blk + 8 + 16 * u;
      for (int l = 0; l < 32; ++l) t.q[l] = cpu::kvalues_iq4nl[nib32(qs, l)];
      t.a[0] = h16(blk);
      if (type == 23) {
        // The 6-bit scale takes four bits from a nibble and two from the word at offset 2, then
        // loses 32 to become signed.
        const int ls = ((blk[4 + u / 2] >> (4 * (u & 1))) & 15) | (((le16(blk + 2) >> (2 * u)) & 3) << 4);
        t.a[0] = h16(blk) * static_cast<float>(ls - 32);
      }
      break;
    }
    case 39:
      for (int l = 0; l < 32; ++l) t.q[l] = fp4[nib32(blk + 1, l)];
      t.a[0] = std::ldexp(1.0f, static_cast<int>(blk[0]) - 128);
      break;
    case 40:  // half the E4M3 group scales (normal codes only in the tests)
      for (int l = 0; l < 32; ++l) {
        // Each 16-value group is 8 bytes, with values 0 to 7 in the low nibbles and 8 to 15 in the
        // high ones. Value 20 is thus the low nibble of byte 4 of the slot's second group.
        const uint8_t c = blk[4 + 8 * (2 * u + l / 16) + l % 8];
        t.q[l] = fp4[l % 16 < 8 ? (c & 15) : (c >> 4)];
      }
      for (int i = 0; i < 2; ++i) {
        const int b = blk[2 * u + i];
        t.a[i] = std::ldexp(1.0f + static_cast<float>(b & 7) / 8.0f, ((b >> 3) & 15) - 8);
      }
      t.dot = 2;
      break;
    default:  // Q2_0
      for (int l = 0; l < 32; ++l)
        t.q[l] = static_cast<int>((blk[2 + 8 * u + l / 4] >> (2 * (l % 4))) & 3) - 1;
      t.a[0] = h16(blk);
  }
  // Kind 2 has set both scales itself, and segment doesn't read a[1] for kind 3.
  if (t.dot == 0 || t.dot == 1) t.a[1] = t.a[0];
  return t;
}

struct Product {
  int type = 8;
  int64_t rows = 0, k = 0;
  std::vector<std::vector<uint8_t>> experts;  // one matrix per expert
  // Expert e owns columns bounds[e] up to bounds[e + 1], so there is one entry more than experts,
  // and columns() needs at least one.
  std::vector<int32_t> bounds;
  // The output row of each column; model writes element i of column c at ids_dst[c] * dst_stride +
  // i.
  std::vector<int32_t> ids_dst;
  int64_t dst_stride = 0;
  int64_t columns() const { return bounds.back(); }
  int64_t max_columns() const {
    int64_t m = 0;
    for (size_t e = 0; e + 1 < bounds.size(); ++e) m = std::max<int64_t>(m, bounds[e + 1] - bounds[e]);
    return m;
  }
};

// One output element of one K range [lo, hi) of blocks, in the tile kernel's order.
inline float segment(const Product& p, const std::vector<uint8_t>& y, int e, int64_t i, int64_t c, int64_t lo,
                     int64_t hi) {
  const int qk = static_cast<int>(trevik::kernels::cpu::block_size(p.type));
  const int bb = static_cast<int>(trevik::kernels::cpu::block_bytes(p.type));
  // The loop below moves 256 values at a time: 8 blocks of 32 or a single block of 256.
  const int64_t bpn = p.k / qk, iter = 256 / qk;
  float acc = 0.0f;
  for (int64_t kb0 = lo; kb0 < hi; kb0 += iter) {
    for (int h = 0; h < 2; ++h) {
      // Activations lie in slices of 128 values, all columns of a slice together. Each is 144
      // bytes: 16 of scales, then the 128 codes. With blocks of 32, kb0 = 8 and h = 1 give slice
      // 3.
      const int64_t slice = kb0 * qk / 128 + h;
      const uint8_t* yb = y.data() + 144 * (slice * p.columns() + c);
      for (int s = 0; s < 4; ++s) {
        const int64_t unit = kb0 * qk / 32 + 4 * h + s;  // 32-value unit of the row
        const int64_t kb = unit * 32 / qk;
        // A row that ends inside a 256-value step has no block here, so the last one is decoded
        // instead to keep the read in bounds; only its dot and ylayout survive below.
        const uint8_t* blk =
            p.experts[static_cast<size_t>(e)].data() + (i * bpn + std::min(kb, bpn - 1)) * bb;
        Unit t = unit_of(p.type, blk, static_cast<int>(unit * 32 % qk / 32));
        if (kb >= bpn) {  // past the row: zero values and scale words
          const int dot = t.dot, layout = t.ylayout;
          t = Unit{};
          t.dot = dot;
          t.ylayout = layout;
          // Decoding an all-zero block gives -0.0f for types 12 and 13, whose minimum is negated,
          // but +0.0f for type 7.
          if (dot == 1) t.b = p.type == 7 ? 0.0f : -0.0f;
        }
        float dy, sy = 0.0f;
        if (t.ylayout == 0) {
          std::memcpy(&dy, yb + 4 * s, 4);
        } else if (t.ylayout == 1) {
          dy = h16(yb + 4 * s);
          sy = h16(yb + 4 * s + 2);
        } else {
          dy = h16(yb + 2 * (s / 2));
        }
        const int8_t* qy = reinterpret_cast<const int8_t*>(yb + 16 + 32 * s);
        int C[2] = {0, 0}, M = 0;
        for (int v = 0; v < 32; ++v) {
          // The integer sums are exact, so rounding starts only with the scales. The halves stay
          // apart because kind 2 scales each on its own.
          C[v / 16] += t.q[v] * qy[v];
          M += t.mins[v / 16] * qy[v];
        }
        switch (t.dot) {
          case 2:
            // The scaled sum is rounded to float first, then multiplied by dy and added with a
            // single rounding. Merging the two halves or swapping them could change the last bits.
            acc = std::fmaf(static_cast<float>(C[0]) * t.a[0], dy, acc);
            acc = std::fmaf(static_cast<float>(C[1]) * t.a[1], dy, acc);
            break;
          case 3:
            acc = std::fmaf(static_cast<float>(C[0] + C[1]) * t.a[0], dy, acc);
            acc = std::fmaf(static_cast<float>(-M) * t.b, dy, acc);
            break;
          case 1:
            // Summing (q a0 + b) y splits into a scaled code sum and b times the sum of the
            // activations, so sy has to carry that sum. The code term goes in first.
            acc = std::fmaf(t.b, sy, std::fmaf(static_cast<float>(C[0] + C[1]) * t.a[0], dy, acc));
            break;
          default:
            acc = std::fmaf(static_cast<float>(C[0] + C[1]) * t.a[0], dy, acc);
        }
      }
    }
  }
  return acc;
}

// The product as the tile kernel computes it with column width J on a grid of G blocks: each
// tile's K ranges as the blocks split them, the earlier parts summed nearest first, then added
// to the finishing block's part.
inline std::vector<float> model(const Product& p, const std::vector<uint8_t>& y, int J, int64_t G,
                                float fill) {
  const int qk = static_cast<int>(trevik::kernels::cpu::block_size(p.type));
  const int64_t bpn = p.k / qk, iter = 256 / qk;
  const int64_t nty = (p.rows + 127) / 128, nch = static_cast<int64_t>(p.experts.size());
  const int64_t ntx = (p.max_columns() + J - 1) / J;
  const int64_t W = nty * nch * ntx * bpn;
  // Shares W weight blocks evenly among G grid blocks, then moves each start back to a 256-value
  // step within its tile. With bpn = 20, iter = 8, W = 40 and G = 3 the starts are 0, 8, 20 and
  // 40: tile 0 is split into 0-8 and 8-20, and tile 1 stays whole.
  auto start = [&](int64_t b) {
    const int64_t v = b * W / G;
    return v - (v % bpn) % iter;
  };
  // Segments per tile, in block order.
  std::vector<std::vector<std::pair<int64_t, int64_t>>> segs(static_cast<size_t>(W / bpn));
  for (int64_t b = 0; b < G; ++b) {
    int64_t lo = start(b);
    const int64_t stop = start(b + 1);
    while (lo < stop) {
      const int64_t tile = lo / bpn;
      // A grid block that runs past a tile's end goes on in the next tile, as a separate range.
      const int64_t end = std::min(stop, (tile + 1) * bpn);
      segs[static_cast<size_t>(tile)].push_back({lo - tile * bpn, end - tile * bpn});
      lo = end;
    }
  }
  // Elements that no column maps to, including those between p.rows and the stride, keep the fill
  // value.
  std::vector<float> out(
      static_cast<size_t>((*std::max_element(p.ids_dst.begin(), p.ids_dst.end()) + 1) * p.dst_stride), fill);
  for (int64_t tile = 0; tile < W / bpn; ++tile) {
    // Column tiles vary fastest, then experts, then row tiles. With ntx = 2 and nch = 3, tile 9 is
    // column tile 1 of expert 1 in row tile 1.
    const int64_t jt = tile % ntx, zt = (tile / ntx) % nch, it = tile / ntx / nch;
    const int64_t lo_c = p.bounds[static_cast<size_t>(zt)];
    const int64_t ncol = p.bounds[static_cast<size_t>(zt) + 1] - lo_c;
    // Never empty: the starts run from 0 to W without a gap, so each tile gets at least one range.
    const auto& sg = segs[static_cast<size_t>(tile)];
    // The tile count follows the widest expert, so tiles beyond a narrower expert's columns write
    // nothing.
    for (int64_t j = 0; j < J && jt * J + j < ncol; ++j) {
      const int64_t c = lo_c + jt * J + j;
      for (int64_t i = it * 128; i < std::min(p.rows, it * 128 + 128); ++i) {
        const int e = static_cast<int>(zt);
        const float own = segment(p, y, e, i, c, sg.back().first, sg.back().second);
        float sum = 0.0f;
        // With three ranges this adds range 1, then range 0; with one it does not run.
        for (size_t n = sg.size() - 1; n-- > 0;) sum += segment(p, y, e, i, c, sg[n].first, sg[n].second);
        // An unsplit tile takes its value as it is, since adding 0.0f would turn -0.0f into +0.0f.
        out[static_cast<size_t>(p.ids_dst[static_cast<size_t>(c)] * p.dst_stride + i)] =
            sg.size() > 1 ? sum + own : own;
      }
    }
  }
  return out;
}

}  // namespace mmq_test
