// CPU references shared by the NVFP4 prompt-expert tests: the 4-bit coding, a reference
// quantizer, the layouts' decoders and test rows.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "../support/device_vector.h"
#include "hostcuda/fp_bits.h"
#include "prefill/lowp/moe_fp4.h"

namespace fp4_test {

namespace fp4 = trevik::prefill::fp4;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;

// ---- reference coding: nearest representable value, ties to the even code ----

inline float e4m3_ref(int c) {
  const int e = (c >> 3) & 15, m = c & 7;
  const float mag = e == 0 ? std::ldexp(m / 8.0f, -6) : std::ldexp(1.0f + m / 8.0f, e - 7);
  return (c & 0x80) ? -mag : mag;
}
inline float e2m1_ref(int c) {
  static const float mags[8] = {0, 0.5f, 1, 1.5f, 2, 3, 4, 6};
  return (c & 8) ? -mags[c & 7] : mags[c & 7];
}
inline int nearest(float x, int codes, float (*value)(int), int sign_bit) {
  const float a = std::fabs(x);
  int best = 0;
  for (int c = 1; c < codes; ++c) {
    const float d = std::fabs(value(c) - a), db = std::fabs(value(best) - a);
    if (d < db || (d == db && (c & 1) == 0)) best = c;
  }
  return (x < 0 && best != 0) || std::signbit(x) ? (best | sign_bit) : best;
}
inline int e4m3_code(float x) { return nearest(x, 0x7f, e4m3_ref, 0x80); }  // x >= 0; above 448 saturates
inline int e2m1_code(float x) { return nearest(x, 8, e2m1_ref, 8); }

struct RefRow {
  std::vector<uint8_t> codes;   // one per position
  std::vector<uint8_t> scales;  // one per 16 positions
  float global = 0;
};

inline RefRow quantize_row(const std::vector<float>& x, bool two_terms, float given_amax = -1.0f) {
  float amax = 0;
  for (float v : x) amax = std::fmax(amax, std::fabs(v));
  if (given_amax >= 0) amax = given_amax;
  RefRow row;
  row.global = amax / 2688.0f;
  for (size_t g = 0; g < x.size() / 16; ++g) {
    std::vector<float> v(x.begin() + g * 16, x.begin() + g * 16 + 16);
    for (int t = 0; t < (two_terms ? 2 : 1); ++t) {
      float gmax = 0;
      for (float f : v) gmax = std::fmax(gmax, std::fabs(f));
      int scale = 0;
      float step = 0;
      if (row.global > 0) {
        scale = e4m3_code(gmax / 6.0f / row.global);
        step = e4m3_ref(scale) * row.global;
      }
      row.scales.push_back(static_cast<uint8_t>(scale));
      for (float& f : v) {
        const int c = step > 0 ? e2m1_code(f / step) : 0;
        row.codes.push_back(static_cast<uint8_t>(c));
        f = f - e2m1_ref(c) * step;
      }
    }
  }
  return row;
}

// Rows of mixed magnitude: a plain row, one with a large outlier, one with tiny values and a zero
// row, cycling.
inline std::vector<float> make_rows(int64_t rows, int64_t cols, unsigned seed) {
  std::mt19937 g(seed);
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> x(rows * cols);
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = 0; c < cols; ++c) {
      float v = n(g);
      switch (r % 4) {
        case 1: v *= (c == 7 ? 300.0f : 0.5f); break;
        case 2: v *= 1e-5f; break;
        case 3: v = 0.0f; break;
        default: break;
      }
      x[r * cols + c] = v;
    }
  return x;
}

inline std::vector<uint16_t> to_half(std::vector<float>& x) {
  std::vector<uint16_t> h(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    h[i] = trevik::hostcuda::float_to_half(x[i]);
    x[i] = trevik::hostcuda::half_to_float(h[i]);
  }
  return h;
}

// Writes a reference row into either layout.
inline void place(const RefRow& row, int64_t r, int64_t rows, int64_t P, bool tiles, std::vector<uint8_t>& out,
           std::vector<float>& scales) {
  for (int64_t p = 0; p < P; ++p) {
    const int64_t at = tiles ? fp4::tile_value_offset(r, p, P) : fp4::row_value_offset(r, p, P);
    if (p % 2 == 0) out[at] = static_cast<uint8_t>((out[at] & 0xf0) | row.codes[p]);
    else out[at] = static_cast<uint8_t>((out[at] & 0x0f) | (row.codes[p] << 4));
  }
  for (int64_t g = 0; g < P / 16; ++g)
    out[tiles ? fp4::tile_scale_offset(r, g, P) : fp4::row_scale_offset(rows, r, g, P)] = row.scales[g];
  scales[r] = row.global;
}


// The value a quantized row carries at source column k (both terms added in the two-term form),
// from token rows or token tiles.
inline double carried(const std::vector<uint8_t>& buf, const std::vector<float>& row_scales, int64_t rows, int64_t r,
                      int64_t k, int64_t columns, bool two_terms, bool tiles) {
  const int64_t P = fp4::positions(columns, two_terms);
  double v = 0;
  for (int t = 0; t < (two_terms ? 2 : 1); ++t) {
    const int64_t p = two_terms ? 32 * (k / 16) + k % 16 + 16 * t : k;
    const uint8_t byte = buf[tiles ? fp4::tile_value_offset(r, p, P) : fp4::row_value_offset(r, p, P)];
    const uint8_t scale = buf[tiles ? fp4::tile_scale_offset(r, p / 16, P) : fp4::row_scale_offset(rows, r, p / 16, P)];
    v += static_cast<double>(e2m1_ref(p % 2 ? byte >> 4 : byte & 15)) * e4m3_ref(scale);
  }
  return v * row_scales[r];
}

// One unit in the last place of a bf16 value of v's magnitude (of 1e-30 for values nearer zero).
inline double bf16_ulp(double v) {
  const int e = std::ilogb(std::fabs(v) > 1e-30 ? v : 1e-30);
  return std::ldexp(1.0, e - 7);
}

}  // namespace fp4_test
