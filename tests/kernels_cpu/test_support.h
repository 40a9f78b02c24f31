#pragma once

// Shared pieces of the CPU kernel tests: random blocks, activation rows and
// scalar decoders written straight from the block layouts.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "kernels/cpu/block_format.h"
#include "kernels/cpu/cpu_features.h"
#include "kernels/cpu/reference.h"
#include "kernels/cpu/scalar_numbers.h"

namespace trevik::kernels::cpu::test {

// Whether this CPU runs a build's instructions, as functions a table of builds can hold.
inline bool have_avx2() { return cpu_has_avx2(); }
inline bool have_avx512() { return cpu_has_avx512(); }

inline float half_at(const std::uint8_t* p) {
  std::uint16_t h;
  std::memcpy(&h, p, 2);
  return half_to_float(h);
}
inline void put_half(std::uint8_t* p, float v) {
  const std::uint16_t h = float_to_half(v);
  std::memcpy(p, &h, 2);
}
inline float f32_at(const std::uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

// ((a0 + a4) + (a2 + a6)) + ((a1 + a5) + (a3 + a7)).
inline float hsum8(const float* a) {
  return ((a[0] + a[4]) + (a[2] + a[6])) + ((a[1] + a[5]) + (a[3] + a[7]));
}

inline bool same_bits(float a, float b) {
  return float_bits(a) == float_bits(b);
}

// Offsets of the half-precision scale fields of a weight block.
inline std::vector<int> half_fields(ggml_type t) {
  switch (t) {
    case 6:
    case 8:
    case 42:
      return {0};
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
      return {};
  }
}

// Random weight blocks: random bytes with finite, moderate scales.
inline std::vector<std::uint8_t> random_weights(ggml_type t, std::size_t blocks, std::mt19937& rng) {
  const std::size_t bytes = block_bytes(t);
  std::vector<std::uint8_t> w(blocks * bytes);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> scale(0.001f, 0.05f);
  for (auto& b : w) b = static_cast<std::uint8_t>(byte(rng));
  for (std::size_t k = 0; k < blocks; ++k) {
    std::uint8_t* blk = w.data() + k * bytes;
    for (int off : half_fields(t)) put_half(blk + off, scale(rng));
    if (t == 46) {
      std::uniform_int_distribution<int> e(118, 130);
      for (int s = 0; s < 4; ++s) blk[s] = static_cast<std::uint8_t>(e(rng));
    }
  }
  return w;
}

inline std::vector<float> random_floats(std::size_t n, std::mt19937& rng) {
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// An activation row of n values in the given activation type (8, 9 or 15).
inline std::vector<std::uint8_t> quantize_activation(ggml_type act, const std::vector<float>& x) {
  std::vector<std::uint8_t> out(block_row_bytes(act, x.size()));
  const auto n = static_cast<std::int64_t>(x.size());
  if (act == 8)
    reference::q8_0_from_float(x.data(), out.data(), n);
  else if (act == 9)
    reference::q8_1_from_float(x.data(), out.data(), n);
  else
    reference::q8_K_from_float(x.data(), out.data(), n);
  return out;
}

// Dequantized activation values (d x q).
inline std::vector<double> activation_values(ggml_type act, const std::uint8_t* a, std::size_t n) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (act == 15) {
      const std::uint8_t* b = a + 292 * (i / 256);
      v[i] = static_cast<double>(f32_at(b)) * static_cast<std::int8_t>(b[4 + i % 256]);
    } else {
      const std::size_t bytes = act == 8 ? 34 : 36, off = act == 8 ? 2 : 4;
      const std::uint8_t* b = a + bytes * (i / 32);
      v[i] = static_cast<double>(half_at(b)) * static_cast<std::int8_t>(b[off + i % 32]);
    }
  }
  return v;
}

// Dot product in double of the reference-dequantized weights with the
// dequantized activation, and the sum of the magnitudes of its terms.
inline void double_dot(ggml_type t, const std::uint8_t* row, ggml_type act, const std::uint8_t* a,
                       std::size_t n, double* dot, double* mag) {
  std::vector<float> w(n);
  block_formats[t].to_float(row, w.data(), static_cast<std::int64_t>(n));
  const std::vector<double> y = activation_values(act, a, n);
  *dot = 0;
  *mag = 0;
  for (std::size_t i = 0; i < n; ++i) {
    *dot += static_cast<double>(w[i]) * y[i];
    *mag += std::fabs(static_cast<double>(w[i]) * y[i]);
  }
}

}  // namespace trevik::kernels::cpu::test
