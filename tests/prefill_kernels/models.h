// CPU models of the prompt kernels' arithmetic, step for step, for bit-exact comparisons.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "../support/device_vector.h"
#include "kernels/qsa/qsa_records.h"

namespace prefill_test {

template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;

inline uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
inline float from_bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
// The engine's bfloat16 rounding: high half of b + 0x7FFF + ((b >> 16) & 1).
inline uint16_t bf16(float f) {
  const uint32_t b = bits(f);
  return static_cast<uint16_t>((b + 0x7FFFu + ((b >> 16) & 1u)) >> 16);
}
inline float bf(uint16_t h) { return from_bits(static_cast<uint32_t>(h) << 16); }
inline float round_bf(float f) { return bf(bf16(f)); }

// IEEE half by round to nearest even (through the stand-in's own rounding).
uint16_t f16(float f);
inline float hf(uint16_t h) {
  if ((h & 0x7C00) == 0x7C00) return (h & 0x3FF) ? NAN : (h & 0x8000 ? -INFINITY : INFINITY);
  return trevik::testing_support::half_value(h);
}

inline float sigmoid_fast(float x) { return 1.0f / (1.0f + std::exp2(x * -1.44269502f)); }
inline float silu(float v) { return v / (1.0f + std::exp(-v)); }
inline int8_t q8(float v) {
  if (std::isnan(v)) return -127;
  const float r = std::nearbyint(v);
  return static_cast<int8_t>(r > 127 ? 127 : r < -127 ? -127 : static_cast<int>(r));
}

inline std::vector<float> random_floats(size_t n, uint32_t seed, float lo = -1, float hi = 1) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(g);
  return v;
}
inline std::vector<uint16_t> random_bf16(size_t n, uint32_t seed, float lo = -1, float hi = 1) {
  std::vector<uint16_t> v(n);
  const auto f = random_floats(n, seed, lo, hi);
  for (size_t i = 0; i < n; ++i) v[i] = bf16(f[i]);
  return v;
}

// Sets the native geometry for one test and restores 0 afterwards.
struct GeometryScope {
  explicit GeometryScope(int g) { trevik::kernels::set_native_geometry(g); }
  ~GeometryScope() { trevik::kernels::set_native_geometry(0); }
};

}  // namespace prefill_test
