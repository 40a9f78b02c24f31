/*
 * Builds reference results and random inputs for checking the vector row kernels. integer_weights
 * unpacks one superblock into 256 integers, superblock_lanes multiplies them by the activation
 * bytes into sixteen integer sums, and model_dot carries those into float accumulators, superblock
 * by superblock, before a final horizontal sum. Results are meant to be compared by bit pattern,
 * so the order of additions and the places where std::fma rounds once are part of the contract.
 * The generators emit the same byte layouts the model reads, while reference_dot works in double
 * precision from already decoded weights and so does not depend on the decoding here.
 */
#pragma once

// Scalar models of the IQ row kernels, written from the block layouts: each
// weight is decoded to its integer (scale factor x grid value x sign), the
// integer lanes of a superblock are formed one product at a time, and the
// float steps follow the stated order one operation at a time.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "kernels/cpu/iq_rows.h"
#include "kernels/cpu/iq_tables.h"
#include "kernels/cpu/scalar_numbers.h"

namespace trevik::kernels::cpu::iqtest {

// memcpy lets a field sit at any byte offset, since packed rows promise no alignment. The value is
// read in host byte order, and the bit positions used below assume little-endian.
inline std::uint16_t rd16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline std::uint32_t rd32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline float rdf(const std::uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}
// Stricter than == for zeros, where +0 and -0 differ, and looser for NaN, where equal bit patterns
// match.
inline bool same_bits(float a, float b) {
  return float_bits(a) == float_bits(b);
}

// The sizes follow from the offsets in integer_weights: type 22 is a 2-byte scale, 32 index bytes,
// 32 sign bytes, 8 bytes of high index bits and 8 scale bytes, 82 in all. Any other type gives 0,
// which random_rows cannot take because it divides by this size.
inline int superblock_bytes(int type) {
  switch (type) {
    case 16:
      return 66;
    case 17:
      return 74;
    case 18:
      return 98;
    case 19:
      return 50;
    case 21:
      return 110;
    case 22:
      return 82;
    case 23:
      return 136;
    case 29:
      return 56;
    default:
      return 0;
  }
}

// A 7-bit sign field with its parity bit 7.
inline int with_parity(int s7) {
  // Bit 7 becomes the XOR of the lower seven, so the full byte has an even number of set bits:
  // 0x01 turns into 0x81, while 0x03 stays 0x03.
  int p = 0;
  for (int b = 0; b < 7; ++b) p ^= (s7 >> b) & 1;
  return s7 | (p << 7);
}
inline int grid8(std::uint64_t e, int j) {
  return static_cast<int>((e >> (8 * j)) & 0xFF);
}

// Scale of a superblock, as the kernels read it.
inline float superblock_scale(int type, const std::uint8_t* x) {
  if (type == 29) {
    std::uint16_t c[4];
    std::memcpy(c, x + 48, 8);
    // Type 29 has no leading scale field. The half is spread over the top nibbles of the four
    // words at offset 48, lowest nibble first: top nibbles 0, 0, C, 3 give 0x3C00, which is 1.0.
    return half_to_float(static_cast<std::uint16_t>((c[0] >> 12) | ((c[1] >> 12) << 4) | ((c[2] >> 12) << 8) |
                                                    ((c[3] >> 12) << 12)));
  }
  return half_to_float(rd16(x));
}

// Integer weights of one superblock: w[i] = factor x grid value x sign
// (IQ1: the grid part; delta[i] receives factor x delta sign).
inline void integer_weights(int type, const std::uint8_t* x, int* w, int* delta = nullptr) {
  // The caller provides room for 256 entries. Types other than 19 and 29 leave delta untouched,
  // and an unknown type writes nothing at all.
  switch (type) {
    case 16:
      for (int g = 0; g < 8; ++g) {
        // Each group of 32 weights is four index bytes and then this word: four 7-bit sign fields
        // from bit 0 up, and a scale code in bits 28 to 31. Codes 0..15 map to the odd factors
        // 1..31.
        const std::uint32_t c = rd32(x + 6 + 8 * g);
        const int f = 2 * static_cast<int>(c >> 28) + 1;
        for (int m = 0; m < 4; ++m) {
          const int sg = with_parity((c >> (7 * m)) & 127);
          for (int j = 0; j < 8; ++j)
            w[32 * g + 8 * m + j] = f * grid8(iq2xxs_grid[x[2 + 8 * g + m]], j) * (((sg >> j) & 1) ? -1 : 1);
        }
      }
      break;
    case 17:
      for (int k = 0; k < 32; ++k) {
        const int word = rd16(x + 2 + 2 * k);
        // One scale nibble covers two grid entries, or 16 weights. Entry k = 5 has sub = 2 and
        // takes the low nibble of byte 67.
        const int sub = k / 2;
        const int f = 2 * ((x[66 + sub / 2] >> (4 * (sub & 1))) & 15) + 1;
        const int sg = with_parity(word >> 9);
        for (int j = 0; j < 8; ++j)
          w[8 * k + j] = f * grid8(iq2xs_grid[word & 511], j) * (((sg >> j) & 1) ? -1 : 1);
      }
      break;
    case 22:
      for (int g = 0; g < 8; ++g)
        for (int u = 0; u < 4; ++u) {
          // Two extra bits per entry widen the index to 0..1023. Signs are stored as whole bytes
          // in this type, so no parity bit is derived.
          const int idx = x[2 + 4 * g + u] + 256 * ((x[66 + g] >> (2 * u)) & 3);
          const int f = 2 * ((x[74 + g] >> (u < 2 ? 0 : 4)) & 15) + 1;
          for (int j = 0; j < 8; ++j)
            w[32 * g + 8 * u + j] = f * grid8(iq2s_grid[idx], j) * (((x[34 + 4 * g + u] >> j) & 1) ? -1 : 1);
        }
      break;
    case 18:
      for (int g = 0; g < 8; ++g) {
        const std::uint32_t c = rd32(x + 66 + 4 * g);
        const int f = 2 * static_cast<int>(c >> 28) + 1;
        for (int k = 0; k < 8; ++k)
          for (int i = 0; i < 4; ++i) {
            // Grid entries hold four values here, so two neighbours share one sign byte: k = 5, i
            // = 2 uses field r = 2 and bit p = 6.
            const int r = k / 2, p = 4 * (k % 2) + i;
            const int sg = with_parity((c >> (7 * r)) & 127);
            const int mag = static_cast<int>((iq3xxs_grid[x[2 + 8 * g + k]] >> (8 * i)) & 0xFF);
            w[32 * g + 4 * k + i] = f * mag * (((sg >> p) & 1) ? -1 : 1);
          }
      }
      break;
    case 21:
      for (int g = 0; g < 8; ++g) {
        const int f = 2 * ((x[106 + g / 2] >> (g % 2 == 0 ? 0 : 4)) & 15) + 1;
        for (int j = 0; j < 8; ++j) {
          const int idx = x[2 + 8 * g + j] + 256 * ((x[66 + g] >> j) & 1);
          for (int c = 0; c < 4; ++c) {
            const int k = 4 * j + c;
            const int mag = static_cast<int>((iq3s_grid[idx] >> (8 * c)) & 0xFF);
            w[32 * g + k] = f * mag * (((x[74 + 4 * g + k / 8] >> (k % 8)) & 1) ? -1 : 1);
          }
        }
      }
      break;
    case 23:
      for (int i = 0; i < 8; ++i) {
        // The 6-bit code takes its low four bits from the nibbles at offset 4 and its high two
        // from the word at offset 2. Subtracting 32 gives a signed factor in -32..31, so code 0
        // has the largest magnitude and code 32 gives zero.
        const int ls = ((x[4 + i / 2] >> (i % 2 == 0 ? 0 : 4)) & 15) + 16 * ((rd16(x + 2) >> (2 * i)) & 3);
        for (int j = 0; j < 16; ++j) {
          const int b = x[8 + 16 * i + j];
          // Low nibbles fill the first 16 weights of the group and high nibbles the last 16; the
          // two are not interleaved.
          w[32 * i + j] = (ls - 32) * kvalues_iq4nl[b & 15];
          w[32 * i + 16 + j] = (ls - 32) * kvalues_iq4nl[b >> 4];
        }
      }
      break;
    case 19:
      for (int g = 0; g < 8; ++g) {
        // Bits 0 to 11 extend the four indices by 3 bits each, bits 12 to 14 hold the scale code
        // and bit 15 the delta sign. All 32 deltas of a group are therefore equal, and model_dot
        // relies on that by reading only the first.
        const int h = rd16(x + 34 + 2 * g);
        const int f = 2 * ((h >> 12) & 7) + 1;
        for (int p = 0; p < 4; ++p) {
          const std::uint64_t e = iq1s_grid[x[2 + 4 * g + p] + 256 * ((h >> (3 * p)) & 7)];
          for (int j = 0; j < 8; ++j) {
            w[32 * g + 8 * p + j] = f * static_cast<std::int8_t>(grid8(e, j));
            if (delta) delta[32 * g + 8 * p + j] = (h & 0x8000) ? -f : f;
          }
        }
      }
      break;
    case 29: {
      std::uint16_t c[4];
      std::memcpy(c, x + 48, 8);
      for (int g = 0; g < 8; ++g)
        for (int p = 0; p < 4; ++p) {
          const int nib = (x[32 + 2 * g + p / 2] >> (p % 2 == 0 ? 0 : 4)) & 15;
          // Each word serves two groups with 3-bit codes at bits 0, 3, 6 and 9, one per 16
          // weights: g = 3, p = 2 reads c[1] at bit 9. Bits 12 to 15 belong to the superblock
          // scale.
          const int f = 2 * ((c[g / 2] >> (6 * (g % 2) + (p < 2 ? 0 : 3))) & 7) + 1;
          const std::uint64_t e = iq1s_grid[x[4 * g + p] + 256 * (nib & 7)];
          for (int j = 0; j < 8; ++j) {
            w[32 * g + 8 * p + j] = f * static_cast<std::int8_t>(grid8(e, j));
            // The delta sign belongs to one grid entry here and can change every 8 weights, so
            // model_dot needs full lanes for it.
            if (delta) delta[32 * g + 8 * p + j] = (nib & 8) ? -f : f;
          }
        }
      break;
    }
    default:
      break;
  }
}

// Lanes of one superblock: lanes[parity of the group][k] collects the
// weights 4k..4k+3 of the groups of that parity.
inline void superblock_lanes(const int* w, const std::int8_t* q, std::int64_t lanes[2][8]) {
  for (int p = 0; p < 2; ++p)
    for (int k = 0; k < 8; ++k) lanes[p][k] = 0;
  // Weight 77 is in group 2, an even one, at position 13, so it adds to lanes[0][3]. Each lane
  // gathers 16 products, and 64-bit sums keep them exact until the conversion to float.
  for (int i = 0; i < 256; ++i) lanes[(i / 32) % 2][(i % 32) / 4] += static_cast<std::int64_t>(w[i]) * q[i];
}

inline float lane_sum(const float* l) {
  // Float addition is not associative, so this pairing must stay as written; the block form in
  // model_dot pairs its lanes differently.
  return ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]));
}

inline float type_factor(int type) {
  return type == 18 ? 0.25f : (type == 21 || type == 23) ? 1.0f : 0.125f;
}
// Types 21 and 23 have a factor of 1. For 19 and 29 model_dot applies 0.125 to the delta part
// alone, so they are excluded too.
inline bool has_factor(int type) {
  return type == 16 || type == 17 || type == 18 || type == 22;
}

// The forms differ in rounding, not in the exact value: job applies the type factor after the
// horizontal sum, the others fold it into the scale, and second also keeps even and odd groups in
// separate accumulators.
enum class Fam { job, block, second };

// The model of one tile result: weight row against one token's Q8_K row.
inline float model_dot(int type, Fam fam, const std::uint8_t* row, int nb, const std::uint8_t* act) {
  float fe[8] = {}, fo[8] = {};
  float e = 0.0f;
  float kd[8] = {};
  for (int b = 0; b < nb; ++b) {
    const std::uint8_t* x = row + static_cast<std::size_t>(b) * superblock_bytes(type);
    // An activation block is 292 bytes: a float scale, 256 signed bytes at offset 4 and sixteen
    // 16-bit block sums at offset 260.
    const std::uint8_t* a = act + static_cast<std::size_t>(b) * 292;
    const auto* q = reinterpret_cast<const std::int8_t*>(a + 4);
    int w[256], dl[256];
    integer_weights(type, x, w, dl);
    std::int64_t L[2][8];
    superblock_lanes(w, q, L);
    const float d = superblock_scale(type, x);
    const float dy = rdf(a);
    // These two types have a single form, so fam is ignored for them.
    if (type == 19 || type == 29) {
      const float c = d * dy;
      for (int k = 0; k < 8; ++k) fe[k] = std::fma(c, static_cast<float>(L[0][k] + L[1][k]), fe[k]);
      if (type == 19) {
        std::int16_t bs[16];
        std::memcpy(bs, a + 260, 32);
        std::int64_t J = 0;
        // The delta part of a group is its constant delta times the sum of its 32 activations,
        // read as two neighbouring block sums. The bsums must therefore agree with the values.
        for (int g = 0; g < 8; ++g) J += static_cast<std::int64_t>(dl[32 * g]) * (bs[2 * g] + bs[2 * g + 1]);
        const float p = static_cast<float>(J) * c;
        // The product was rounded before this addition, unlike in the fma steps; fusing the two
        // could change the last bit.
        e = e + p;
      } else {
        std::int64_t D[2][8];
        superblock_lanes(dl, q, D);
        for (int k = 0; k < 8; ++k) kd[k] = std::fma(c, static_cast<float>(D[0][k] + D[1][k]), kd[k]);
      }
      continue;
    }
    float c;
    if (fam == Fam::job || !has_factor(type)) {
      c = d * dy;
    } else {
      const float df = d * type_factor(type);
      c = df * dy;
    }
    for (int k = 0; k < 8; ++k) {
      if (fam == Fam::second) {
        fe[k] = std::fma(c, static_cast<float>(L[0][k]), fe[k]);
        fo[k] = std::fma(c, static_cast<float>(L[1][k]), fo[k]);
      } else {
        fe[k] = std::fma(c, static_cast<float>(L[0][k] + L[1][k]), fe[k]);
      }
    }
  }
  if (type == 19) {
    const float p = e * 0.125f;
    return p + lane_sum(fe);
  }
  if (type == 29) {
    const float p = lane_sum(kd) * 0.125f;
    return p + lane_sum(fe);
  }
  if (fam == Fam::job) {
    const float s = lane_sum(fe);
    return has_factor(type) ? s * type_factor(type) : s;
  }
  if (fam == Fam::block) {
    const float p0 = fe[0] + fe[4], p1 = fe[1] + fe[5], p2 = fe[2] + fe[6], p3 = fe[3] + fe[7];
    // Lanes 0, 4, 1, 5 are summed before 2, 6, 3, 7, whereas lane_sum joins the even lanes first.
    return (p0 + p1) + (p2 + p3);
  }
  float s[8];
  for (int j = 0; j < 8; ++j) s[j] = fe[j] + fo[j];
  const float c0 = s[0] + s[4], c1 = s[1] + s[5], c2 = s[2] + s[6], c3 = s[3] + s[7];
  return (c0 + c2) + (c1 + c3);
}

// IQ4_NL weights against Q8_0 activations.
inline float model_iq4nl(const std::uint8_t* row, int n, const std::uint8_t* act) {
  float f[8] = {};
  // Weight blocks are 18 bytes, a half and 32 nibbles; activation blocks are 34, a half and 32
  // signed bytes. Values past the last multiple of 32 are ignored.
  for (int k = 0; k < n / 32; ++k) {
    const std::uint8_t* blk = row + 18 * k;
    const std::uint8_t* a = act + 34 * k;
    std::int64_t lane[8] = {};
    for (int j = 0; j < 32; ++j) {
      const int b = blk[2 + (j % 16)];
      const int wv = kvalues_iq4nl[j < 16 ? (b & 15) : (b >> 4)];
      lane[j / 4] += static_cast<std::int64_t>(wv) * static_cast<std::int8_t>(a[2 + j]);
    }
    const float c = half_to_float(rd16(a)) * half_to_float(rd16(blk));
    for (int m = 0; m < 8; ++m) f[m] = std::fma(c, static_cast<float>(lane[m]), f[m]);
  }
  const float p0 = f[0] + f[4], p1 = f[1] + f[5], p2 = f[2] + f[6], p3 = f[3] + f[7];
  return (p0 + p1) + (p2 + p3);
}

// ---------------------------------------------------------------- inputs

inline void put_half(std::uint8_t* p, float v) {
  const std::uint16_t h = float_to_half(v);
  std::memcpy(p, &h, 2);
}

// Random superblocks with a moderate positive or negative scale.
inline std::vector<std::uint8_t> random_rows(int type, int rows, int nb, std::mt19937& rng) {
  const int bytes = superblock_bytes(type);
  std::vector<std::uint8_t> w(static_cast<std::size_t>(rows) * nb * bytes);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> scale(-0.05f, 0.05f);
  // Any bit pattern is a valid index, sign or scale code, but a random half could be infinite or
  // NaN, so the scale is overwritten afterwards.
  for (auto& b : w) b = static_cast<std::uint8_t>(byte(rng));
  for (std::size_t s = 0; s < w.size() / bytes; ++s) {
    std::uint8_t* x = w.data() + s * bytes;
    if (type == 29) {
      const std::uint16_t h = float_to_half(scale(rng));
      for (int m = 0; m < 4; ++m) {
        std::uint16_t c = rd16(x + 48 + 2 * m);
        // Only the top nibble is replaced; the low 12 bits keep their random group scale codes.
        c = static_cast<std::uint16_t>((c & 0x0FFF) | (((h >> (4 * m)) & 15) << 12));
        std::memcpy(x + 48 + 2 * m, &c, 2);
      }
    } else {
      put_half(x, scale(rng));
    }
  }
  return w;
}

// Random Q8_K rows: values -127..127, a random scale, consistent block sums.
inline std::vector<std::uint8_t> random_q8k(int nb, std::mt19937& rng) {
  std::vector<std::uint8_t> a(static_cast<std::size_t>(nb) * 292);
  std::uniform_int_distribution<int> val(-127, 127);
  std::uniform_real_distribution<float> scale(0.001f, 0.02f);
  for (int b = 0; b < nb; ++b) {
    BlockQ8K blk{};
    blk.d = scale(rng);
    for (int i = 0; i < 256; ++i) blk.qs[i] = static_cast<std::int8_t>(val(rng));
    for (int g = 0; g < 16; ++g) {
      int s = 0;
      for (int i = 0; i < 16; ++i) s += blk.qs[16 * g + i];
      // A sum of 16 values is at most 2032 in magnitude, so the narrowing loses nothing.
      blk.bsums[g] = static_cast<std::int16_t>(s);
    }
    std::memcpy(a.data() + 292 * b, &blk, 292);
  }
  return a;
}

inline std::vector<std::uint8_t> random_q8_0(int n, std::mt19937& rng) {
  std::vector<std::uint8_t> a(static_cast<std::size_t>(n / 32) * 34);
  std::uniform_int_distribution<int> val(-127, 127);
  std::uniform_real_distribution<float> scale(0.001f, 0.02f);
  for (int k = 0; k < n / 32; ++k) {
    put_half(a.data() + 34 * k, scale(rng));
    for (int j = 0; j < 32; ++j)
      a[34 * k + 2 + j] = static_cast<std::uint8_t>(static_cast<std::int8_t>(val(rng)));
  }
  return a;
}

// Exact dot product of the reference-dequantized row with the activations,
// and the sum of magnitudes that bounds its rounding.
struct RefDot {
  double value, magnitude;
};
inline RefDot reference_dot(const float* wf, const std::uint8_t* act, int n) {
  RefDot r{0, 0};
  for (int i = 0; i < n; ++i) {
    const std::uint8_t* a = act + 292 * (i / 256);
    const double av = static_cast<double>(rdf(a)) * static_cast<std::int8_t>(a[4 + i % 256]);
    r.value += static_cast<double>(wf[i]) * av;
    // Terms of opposite sign can cancel in value, so a tolerance has to scale with this sum
    // instead.
    r.magnitude += std::fabs(static_cast<double>(wf[i]) * av);
  }
  return r;
}

}  // namespace trevik::kernels::cpu::iqtest
