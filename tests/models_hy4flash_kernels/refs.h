// Plain C++ references of the hy4flash kernels and the small helpers their tests share: narrow
// number formats, the warp's butterfly sum, Q8_0 and q8_1 blocks, random data.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "../support/device_vector.h"

namespace trevik::models::hy4flash::refs {

using testing_support::bf16_value;
using testing_support::e4m3_value;
using testing_support::half_value;

inline uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// IEEE half bits of x, rounded to nearest even (overflow to infinity, NaN kept).
inline uint16_t half_rn(float f) {
  const uint32_t x = bits(f);
  const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
  if (std::isnan(f)) return static_cast<uint16_t>(sign | 0x7e00u);
  const double a = std::fabs(static_cast<double>(f));
  if (a >= 65520.0) return static_cast<uint16_t>(sign | 0x7c00u);
  // Units of the smallest subnormal (2^-24), or of the value's own spacing above it.
  int e;
  std::frexp(a, &e);  // a = m 2^e, m in [0.5, 1)
  int exp = e - 1;    // a in [2^exp, 2^(exp+1))
  if (exp < -14) exp = -14;
  const double ulp = std::ldexp(1.0, exp - 10);
  double q = a / ulp;
  double r = std::nearbyint(q);  // ties to even under the default rounding mode
  const double m = r * ulp;
  if (m >= 65520.0) return static_cast<uint16_t>(sign | 0x7c00u);
  // Re-encode m.
  if (m < std::ldexp(1.0, -14)) return static_cast<uint16_t>(sign | static_cast<uint16_t>(m / std::ldexp(1.0, -24)));
  std::frexp(m, &e);
  const int E = e - 1;
  const int mant = static_cast<int>(m / std::ldexp(1.0, E - 10)) - 1024;
  return static_cast<uint16_t>(sign | (E + 15) << 10 | mant);
}

inline float half_round(float f) { return half_value(half_rn(f)); }

// BF16 bits of x, rounded to nearest even.
inline uint16_t bf16_rn(float f) { return testing_support::bf16_rn(f); }
inline float bf16_round(float f) { return bf16_value(bf16_rn(f)); }

// E4M3 byte of x, rounded to nearest even and saturated to +-448.
inline uint8_t e4m3_rn(float f) {
  static const std::array<float, 127> codes = [] {
    std::array<float, 127> v{};
    for (int c = 0; c < 127; ++c) v[size_t(c)] = e4m3_value(static_cast<uint8_t>(c));
    return v;
  }();
  const uint8_t sign = std::signbit(f) ? 0x80 : 0;
  const float a = std::fabs(f);
  int hi = int(std::lower_bound(codes.begin(), codes.end(), a) - codes.begin());  // first code >= a
  if (hi >= 127) return static_cast<uint8_t>(sign | 0x7e);
  if (hi == 0 || codes[size_t(hi)] == a) return static_cast<uint8_t>(sign | hi);
  const int lo = hi - 1;
  const float dl = a - codes[size_t(lo)], dh = codes[size_t(hi)] - a;
  const int best = dl < dh ? lo : dh < dl ? hi : ((lo & 1) == 0 ? lo : hi);
  return static_cast<uint8_t>(sign | best);
}

inline float e4m3_float(uint8_t b) {
  if ((b & 0x7f) == 0x7f) return std::nanf("");
  return e4m3_value(b);
}

// The sum a warp's xor butterfly (16, 8, 4, 2, 1) leaves in lane 0.
inline float butterfly(std::array<float, 32> v) {
  for (int o = 16; o > 0; o >>= 1) {
    std::array<float, 32> n;
    for (int l = 0; l < 32; ++l) n[l] = v[l] + v[l ^ o];
    v = n;
  }
  return v[0];
}

inline std::vector<float> random_floats(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(g);
  return v;
}

inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::vector<uint8_t> v(n);
  for (auto& x : v) x = static_cast<uint8_t>(g());
  return v;
}

// Q8_0 rows: `blocks` blocks of 34 bytes a row (f16 scale, 32 int8) with random scales.
inline std::vector<uint8_t> q8_0_rows(int rows, int blocks, uint32_t seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(0.001f, 0.02f);
  std::vector<uint8_t> v(static_cast<size_t>(rows) * blocks * 34);
  for (size_t b = 0; b < v.size() / 34; ++b) {
    const uint16_t h = half_rn(g() & 1 ? d(g) : -d(g));
    std::memcpy(&v[b * 34], &h, 2);
    for (int i = 0; i < 32; ++i) v[b * 34 + 2 + i] = static_cast<uint8_t>(g());
  }
  return v;
}

inline float q8_0_scale(const uint8_t* blk) {
  uint16_t h;
  std::memcpy(&h, blk, 2);
  return half_value(h);
}

}  // namespace trevik::models::hy4flash::refs
