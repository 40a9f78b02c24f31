// Shared helpers of the native product tests: random matrices in each block format, q8_1
// activation columns, their dequantised values and a float reference.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "../support/device_vector.h"
#include "hostcuda/testing.h"
#include "kernels/cpu/block_format.h"
#include "kernels/cpu/iq_reference.h"
#include "platform/device_caches.h"

namespace native_test {

template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;
namespace cpu = trevik::kernels::cpu;

// Sets the emulated card and clears the per-process card caches.
inline void card(const char* spec) {
  trevik::hostcuda::configure_cards(spec);
  trevik::platform::reset_device_caches();
}

inline uint16_t half_bits(float f) {
  // Round-to-nearest via the standard converter of the stand-in's half type.
  __half h = __float2half(f);
  uint16_t b;
  std::memcpy(&b, &h, 2);
  return b;
}

// A weight matrix of n_out rows of n_in values in `type` and its dequantised values.
struct Matrix {
  std::vector<uint8_t> bytes;
  std::vector<float> values;  // n_out x n_in
};

inline Matrix random_matrix(int type, int n_in, int n_out, std::mt19937& g) {
  Matrix m;
  m.values.resize(static_cast<size_t>(n_in) * n_out);
  std::uniform_real_distribution<float> u(-1.f, 1.f);
  if (type == 1001) {
    m.bytes.resize(static_cast<size_t>(n_in) * n_out + 4 * n_out);
    for (int r = 0; r < n_out; ++r) {
      const float s = 0.002f + 0.001f * (r % 7);
      std::memcpy(&m.bytes[static_cast<size_t>(n_out) * n_in + 4 * r], &s, 4);
      for (int k = 0; k < n_in; ++k) {
        const int8_t c = static_cast<int8_t>(static_cast<int>(g() % 255) - 127);
        m.bytes[static_cast<size_t>(r) * n_in + k] = static_cast<uint8_t>(c);
        m.values[static_cast<size_t>(r) * n_in + k] = s * c;
      }
    }
    return m;
  }
  const auto* f = cpu::block_format(type);
  const size_t row_bytes = cpu::block_row_bytes(type, n_in);
  m.bytes.resize(row_bytes * n_out);
  if (f->from_float) {
    std::vector<float> src(n_in);
    for (int r = 0; r < n_out; ++r) {
      for (auto& v : src) v = u(g);
      f->from_float(src.data(), &m.bytes[row_bytes * r], n_in);
    }
  } else {
    // IQ formats: random codes with a modest block scale in the first two bytes of each block.
    for (auto& b : m.bytes) b = static_cast<uint8_t>(g());
    const size_t bb = f->bytes_per_block;
    for (size_t off = 0; off < m.bytes.size(); off += bb) {
      const uint16_t d = half_bits(0.01f + 0.01f * static_cast<float>(g() % 5));
      std::memcpy(&m.bytes[off], &d, 2);
    }
  }
  for (int r = 0; r < n_out; ++r)
    f->to_float(&m.bytes[row_bytes * r], &m.values[static_cast<size_t>(r) * n_in], n_in);
  return m;
}

// ncols q8_1 columns of n_in values and their dequantised values.
struct Acts {
  std::vector<uint8_t> bytes;
  std::vector<float> values;  // ncols x n_in
};

inline Acts random_acts(int n_in, int ncols, std::mt19937& g) {
  Acts a;
  a.values.resize(static_cast<size_t>(n_in) * ncols);
  a.bytes.resize(static_cast<size_t>(n_in / 32) * 36 * ncols);
  std::uniform_real_distribution<float> u(-2.f, 2.f);
  std::vector<float> src(n_in);
  for (int c = 0; c < ncols; ++c) {
    for (auto& v : src) v = u(g);
    uint8_t* blocks = &a.bytes[static_cast<size_t>(n_in / 32) * 36 * c];
    cpu::block_format(9)->from_float(src.data(), blocks, n_in);
    for (int b = 0; b < n_in / 32; ++b) {
      uint16_t dh;
      std::memcpy(&dh, blocks + 36 * b, 2);
      __half h;
      std::memcpy(&h, &dh, 2);
      const float d = __half2float(h);
      for (int k = 0; k < 32; ++k)
        a.values[static_cast<size_t>(c) * n_in + 32 * b + k] =
            d * static_cast<int8_t>(blocks[36 * b + 4 + k]);
    }
  }
  return a;
}

// Checks y (column-major, ncols x n_out) against the double-precision product within `rel` of
// the sum of magnitudes of each output's terms.
inline void expect_product(const std::vector<float>& y, const Matrix& m, const Acts& a, int n_in, int n_out,
                           int ncols, double rel, const char* what) {
  int bad = 0;
  for (int c = 0; c < ncols; ++c)
    for (int r = 0; r < n_out; ++r) {
      double s = 0, mag = 0;
      for (int k = 0; k < n_in; ++k) {
        const double p = static_cast<double>(m.values[static_cast<size_t>(r) * n_in + k]) *
                         a.values[static_cast<size_t>(c) * n_in + k];
        s += p;
        mag += std::fabs(p);
      }
      const double got = y[static_cast<size_t>(c) * n_out + r];
      if (!(std::fabs(got - s) <= rel * mag + 1e-30) && bad++ < 5)
        ADD_FAILURE() << what << ": row " << r << " column " << c << " got " << got << " want " << s;
    }
}

// A device copy of `bytes` starting `offset` bytes past a 16-byte boundary, with 64 bytes of slack.
struct Placed {
  Dev<uint8_t> buf;
  const uint8_t* p;
  Placed(const std::vector<uint8_t>& bytes, int offset) : buf(bytes.size() + 64 + offset), p(buf.p + offset) {
    cudaMemcpy(buf.p + offset, bytes.data(), bytes.size(), cudaMemcpyHostToDevice);
  }
};

}  // namespace native_test
