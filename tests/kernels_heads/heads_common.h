// Shared helpers of the head tests: seeded Q8_0 heads, Q8_1 activation columns and a double
// model of the exact product.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "hostcuda/testing.h"
#include "platform/device_caches.h"

namespace heads_test {

inline void card(const char* spec) {
  trevik::hostcuda::configure_cards(spec);
  trevik::platform::reset_device_caches();
}

inline uint16_t half_bits(float f) {
  __half h = __float2half(f);
  uint16_t b;
  std::memcpy(&b, &h, 2);
  return b;
}
inline float half_value(const uint8_t* p) {
  uint16_t b = static_cast<uint16_t>(p[0] | p[1] << 8);
  __half h;
  std::memcpy(&h, &b, 2);
  return __half2float(h);
}

// Q8_0 rows (34 bytes per block). Row r's scale carries the sign `neg[r]` with every value negated,
// so a negative-scale row holds the same values as its positive twin.
struct Head {
  int n_in = 0, n_out = 0;
  std::vector<uint8_t> bytes;
};

// Rows of random values; `planted` rows lean towards `towards` (an n_in vector) so that a few
// rows stand out; every third row is stored with a negative scale.
inline Head random_head(int n_in, int n_out, std::mt19937& g, const std::vector<float>& towards = {},
                        int planted = 0) {
  Head h{n_in, n_out, std::vector<uint8_t>(static_cast<size_t>(n_out) * n_in / 32 * 34)};
  std::normal_distribution<float> nd(0.f, 1.f);
  std::vector<float> v(n_in);
  for (int r = 0; r < n_out; ++r) {
    const bool lean = !towards.empty() && static_cast<int>(g() % n_out) < planted;
    const float w = lean ? 0.3f + 0.1f * static_cast<float>(g() % 7) : 0.f;
    for (int k = 0; k < n_in; ++k) v[k] = nd(g) + (lean ? w * towards[k] : 0.f);
    const bool neg = r % 3 == 2;
    for (int b = 0; b < n_in / 32; ++b) {
      float a = 0.f;
      for (int j = 0; j < 32; ++j) a = std::max(a, std::fabs(v[32 * b + j]));
      const float d = a / 127.f * 0.05f;
      uint8_t* blk = &h.bytes[(static_cast<size_t>(r) * (n_in / 32) + b) * 34];
      const uint16_t db = half_bits(neg ? -d : d);
      std::memcpy(blk, &db, 2);
      for (int j = 0; j < 32; ++j) {
        int q = static_cast<int>(std::lround(v[32 * b + j] / (a / 127.f)));
        q = std::clamp(q, -127, 127);
        blk[2 + j] = static_cast<uint8_t>(static_cast<int8_t>(neg ? -q : q));
      }
    }
  }
  return h;
}

// Q8_1 columns (36 bytes per block) of ncols random vectors; returns also the float vectors.
inline std::vector<uint8_t> random_columns(int n_in, int ncols, std::mt19937& g, std::vector<float>* values = nullptr) {
  std::vector<uint8_t> x(static_cast<size_t>(ncols) * n_in / 32 * 36);
  std::normal_distribution<float> nd(0.f, 1.f);
  if (values) values->assign(static_cast<size_t>(ncols) * n_in, 0.f);
  for (int c = 0; c < ncols; ++c)
    for (int b = 0; b < n_in / 32; ++b) {
      float v[32], a = 0.f;
      for (float& e : v) {
        e = nd(g);
        a = std::max(a, std::fabs(e));
      }
      uint8_t* blk = &x[(static_cast<size_t>(c) * (n_in / 32) + b) * 36];
      const uint16_t db = half_bits(a / 127.f);
      std::memcpy(blk, &db, 2);
      for (int j = 0; j < 32; ++j) {
        const int q = std::clamp(static_cast<int>(std::lround(v[j] / (a / 127.f))), -127, 127);
        blk[4 + j] = static_cast<uint8_t>(static_cast<int8_t>(q));
        if (values) (*values)[static_cast<size_t>(c) * n_in + 32 * b + j] = v[j];
      }
    }
  return x;
}

// The exact product in double, and the sum of the blocks' magnitudes (for the tolerance).
inline double model_logit(const Head& h, const std::vector<uint8_t>& x, int r, int c, double* scale = nullptr) {
  const int B = h.n_in / 32;
  double s = 0, m = 0;
  for (int b = 0; b < B; ++b) {
    const uint8_t* w = &h.bytes[(static_cast<size_t>(r) * B + b) * 34];
    const uint8_t* a = &x[(static_cast<size_t>(c) * B + b) * 36];
    long dot = 0;
    for (int j = 0; j < 32; ++j) dot += static_cast<int8_t>(w[2 + j]) * static_cast<int8_t>(a[4 + j]);
    const double t = static_cast<double>(half_value(w)) * half_value(a) * static_cast<double>(dot);
    s += t;
    m += std::fabs(t);
  }
  if (scale) *scale = m;
  return s;
}

}  // namespace heads_test
