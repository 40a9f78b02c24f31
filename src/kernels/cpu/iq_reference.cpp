/*
 * Decodes packed IQ weight rows to plain floats, one scalar decoder per format. Each walks whole
 * blocks, 32 values for IQ4_NL and 256 for the others, and rebuilds a value from the block scale,
 * a small sub-scale where the format has one, and a table entry with its sign or shift. Output
 * goes in order through a moving pointer, so out needs room for every decoded value. Values past
 * the last whole block are not decoded.
 */
#include "kernels/cpu/iq_reference.h"

#include <cstring>

#include "kernels/cpu/iq_tables.h"
#include "kernels/cpu/scalar_numbers.h"

namespace trevik::kernels::cpu::reference {

namespace {

std::uint16_t u16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
std::uint32_t u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
float f16(const std::uint8_t* p) {
  return half_to_float(u16(p));
}
int grid_byte(std::uint64_t entry, int j) {
  return static_cast<int>((entry >> (8 * j)) & 0xFF);
}
// Sign-extends the byte, so 0xFF reads as -1 here and as 255 in grid_byte.
int grid_sbyte(std::uint64_t entry, int j) {
  return static_cast<std::int8_t>((entry >> (8 * j)) & 0xFF);
}

}  // namespace

void iq2_xxs_to_float(const void* blocks, float* out, std::int64_t n) {
  const auto* x = static_cast<const std::uint8_t*>(blocks);
  for (std::int64_t b = 0; b < n / 256; ++b, x += 66) {
    const float d = f16(x);
    for (int g = 0; g < 8; ++g) {
      const std::uint32_t w = u32(x + 6 + 8 * g);
      // The top 4 bits give an odd multiplier from 1 to 31: 5 becomes 11 x 0.125 = 1.375. The 28
      // bits below hold four 7-bit sign indices.
      const float dl = d * static_cast<float>(2 * (w >> 28) + 1) * 0.125f;
      for (int m = 0; m < 4; ++m) {
        const std::uint64_t e = iq2xxs_grid[x[2 + 8 * g + m]];
        const int s = ksigns_iq2xs[(w >> (7 * m)) & 127];
        for (int j = 0; j < 8; ++j)
          *out++ = dl * static_cast<float>(grid_byte(e, j)) * ((s >> j) & 1 ? -1.0f : 1.0f);
      }
    }
  }
}

void iq2_xs_to_float(const void* blocks, float* out, std::int64_t n) {
  const auto* x = static_cast<const std::uint8_t*>(blocks);
  for (std::int64_t b = 0; b < n / 256; ++b, x += 74) {
    const float d = f16(x);
    for (int i = 0; i < 32; ++i) {
      const std::uint16_t w = u16(x + 2 + 2 * i);
      const int sub = i / 2;  // 16 weights per sub-block
      // Two 8-value groups share a 4-bit scale: i = 5 gives sub 2 and the low half of byte 67.
      const int s = (x[66 + sub / 2] >> (4 * (sub & 1))) & 15;
      const float dl = d * static_cast<float>(2 * s + 1) * 0.125f;
      const std::uint64_t e = iq2xs_grid[w & 511];
      const int sg = ksigns_iq2xs[w >> 9];
      for (int j = 0; j < 8; ++j)
        *out++ = dl * static_cast<float>(grid_byte(e, j)) * ((sg >> j) & 1 ? -1.0f : 1.0f);
    }
  }
}

void iq2_s_to_float(const void* blocks, float* out, std::int64_t n) {
  const auto* x = static_cast<const std::uint8_t*>(blocks);
  for (std::int64_t b = 0; b < n / 256; ++b, x += 82) {
    const float d = f16(x);
    for (int g = 0; g < 8; ++g) {
      for (int u = 0; u < 4; ++u) {
        // Eight low bits come from the index byte and two from a shared byte, for an index of 0 to
        // 1023.
        const int idx = x[2 + 4 * g + u] | (((x[66 + g] >> (2 * u)) & 3) << 8);
        const int s = (x[74 + g] >> (u < 2 ? 0 : 4)) & 15;
        const float dl = d * static_cast<float>(2 * s + 1) * 0.125f;
        const std::uint64_t e = iq2s_grid[idx];
        // Signs are stored here as a whole byte, one bit per value, so no sign table is needed.
        const int sg = x[34 + 4 * g + u];
        for (int j = 0; j < 8; ++j)
          *out++ = dl * static_cast<float>(grid_byte(e, j)) * ((sg >> j) & 1 ? -1.0f : 1.0f);
      }
    }
  }
}

void iq3_xxs_to_float(const void* blocks, float* out, std::int64_t n) {
  const auto* x = static_cast<const std::uint8_t*>(blocks);
  for (std::int64_t b = 0; b < n / 256; ++b, x += 98) {
    const float d = f16(x);
    for (int g = 0; g < 8; ++g) {
      const std::uint32_t w = u32(x + 66 + 4 * g);
      const float dl = d * static_cast<float>(2 * (w >> 28) + 1) * 0.25f;
      for (int r = 0; r < 4; ++r) {
        const int sg = ksigns_iq2xs[(w >> (7 * r)) & 127];
        for (int p = 0; p < 8; ++p) {
          // A table entry holds four values, so one 8-bit sign mask spans two entries: g = 1, r =
          // 2, p = 5 reads byte 15.
          const std::uint32_t e = iq3xxs_grid[x[2 + 8 * g + 2 * r + p / 4]];
          const int c = static_cast<int>((e >> (8 * (p % 4))) & 0xFF);
          *out++ = dl * static_cast<float>(c) * ((sg >> p) & 1 ? -1.0f : 1.0f);
        }
      }
    }
  }
}

void iq3_s_to_float(const void* blocks, float* out, std::int64_t n) {
  const auto* x = static_cast<const std::uint8_t*>(blocks);
  for (std::int64_t b = 0; b < n / 256; ++b, x += 110) {
    const float d = f16(x);
    for (int g = 0; g < 8; ++g) {
      const int s = (x[106 + g / 2] >> (4 * (g & 1))) & 15;
      const float dl = d * static_cast<float>(2 * s + 1);
      for (int k = 0; k < 32; ++k) {
        const int j = k / 4;
        const int idx = x[2 + 8 * g + j] | (((x[66 + g] >> j) & 1) << 8);
        const int c = static_cast<int>((iq3s_grid[idx] >> (8 * (k % 4))) & 0xFF);
        // One plain sign bit per value: k = 13 tests bit 5 of the group's second sign byte.
        const bool neg = (x[74 + 4 * g + k / 8] >> (k % 8)) & 1;
        *out++ = dl * static_cast<float>(c) * (neg ? -1.0f : 1.0f);
      }
    }
  }
}

void iq4_xs_to_float(const void* blocks, float* out, std::int64_t n) {
  const auto* x = static_cast<const std::uint8_t*>(blocks);
  for (std::int64_t b = 0; b < n / 256; ++b, x += 136) {
    const float d = f16(x);
    const int hi = u16(x + 2);
    for (int i = 0; i < 8; ++i) {
      // Four low bits and two high bits form 0 to 63, and subtracting 32 gives a signed scale of
      // -32 to 31; a stored 32 zeroes the group.
      const int ls = ((x[4 + i / 2] >> (4 * (i & 1))) & 15) | (((hi >> (2 * i)) & 3) << 4);
      const float dl = d * static_cast<float>(ls - 32);
      for (int j = 0; j < 32; ++j) {
        const std::uint8_t q = x[8 + 16 * i + (j & 15)];
        *out++ = dl * static_cast<float>(kvalues_iq4nl[j < 16 ? q & 15 : q >> 4]);
      }
    }
  }
}

void iq4_nl_to_float(const void* blocks, float* out, std::int64_t n) {
  const auto* x = static_cast<const std::uint8_t*>(blocks);
  for (std::int64_t b = 0; b < n / 32; ++b, x += 18) {
    const float d = f16(x);
    for (int j = 0; j < 32; ++j) {
      // The low halves of the 16 bytes hold values 0 to 15 and the high halves 16 to 31, so the
      // bytes are read twice.
      const std::uint8_t q = x[2 + (j & 15)];
      *out++ = d * static_cast<float>(kvalues_iq4nl[j < 16 ? q & 15 : q >> 4]);
    }
  }
}

void iq1_s_to_float(const void* blocks, float* out, std::int64_t n) {
  const auto* x = static_cast<const std::uint8_t*>(blocks);
  for (std::int64_t b = 0; b < n / 256; ++b, x += 50) {
    const float d = f16(x);
    for (int g = 0; g < 8; ++g) {
      // The word packs four 3-bit index extensions, a 3-bit scale in bits 12 to 14 and the shift
      // direction in bit 15.
      const int h = u16(x + 34 + 2 * g);
      const float dl = d * static_cast<float>(2 * ((h >> 12) & 7) + 1);
      const float delta = (h & 0x8000) ? -0.125f : 0.125f;
      for (int p = 0; p < 4; ++p) {
        const std::uint64_t e = iq1s_grid[x[2 + 4 * g + p] | (((h >> (3 * p)) & 7) << 8)];
        for (int j = 0; j < 8; ++j) *out++ = dl * (static_cast<float>(grid_sbyte(e, j)) + delta);
      }
    }
  }
}

void iq1_m_to_float(const void* blocks, float* out, std::int64_t n) {
  const auto* x = static_cast<const std::uint8_t*>(blocks);
  for (std::int64_t b = 0; b < n / 256; ++b, x += 56) {
    std::uint16_t c[4];
    std::memcpy(c, x + 48, 8);
    // The block's half-float scale is spread over the top 4 bits of four words, lowest first. Top
    // nibbles 0, 0, C, 3 make 0x3C00, which is 1.0.
    const float D = half_to_float(static_cast<std::uint16_t>((c[0] >> 12) | ((c[1] >> 12) << 4) |
                                                             ((c[2] >> 12) << 8) | ((c[3] >> 12) << 12)));
    for (int g = 0; g < 8; ++g) {
      const int e6 = 6 * (g & 1);
      for (int p = 0; p < 4; ++p) {
        const int nib = (x[32 + 2 * g + p / 2] >> (4 * (p & 1))) & 15;
        // The other 12 bits of a word are four scales, one per 16 values: g = 3, p = 2 shifts c[1]
        // by 9.
        const int s = (c[g / 2] >> (e6 + (p < 2 ? 0 : 3))) & 7;
        const float dl = D * static_cast<float>(2 * s + 1);
        const float delta = (nib & 8) ? -0.125f : 0.125f;
        const std::uint64_t e = iq1s_grid[x[4 * g + p] | ((nib & 7) << 8)];
        for (int j = 0; j < 8; ++j) *out++ = dl * (static_cast<float>(grid_sbyte(e, j)) + delta);
      }
    }
  }
}

}  // namespace trevik::kernels::cpu::reference
