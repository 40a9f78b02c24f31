// Shared helpers of the deepseek41 kernel tests: seeded values, BF16 matrices and device copies.
#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/mmvq/native_mmvq.h"
#include "models/deepseek41/kernels/latent_rows.h"
#include "tests/support/deepseek41/reference.h"
#include "tests/support/device_vector.h"

namespace trevik::models::deepseek41::testing {

using testing_support::DeviceVector;
namespace ref = testing_support::deepseek41;

inline std::vector<float> random_floats(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen);
  return v;
}

inline std::vector<uint16_t> random_bf16(size_t n, uint32_t seed, float scale) {
  const auto f = random_floats(n, seed, -scale, scale);
  std::vector<uint16_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = ref::bf16_bits(f[i]);
  return b;
}

template <class T>
std::vector<T> bytes_as(const std::vector<uint8_t>& bytes, size_t index) {
  std::vector<T> out(1);
  std::memcpy(out.data(), bytes.data() + index * sizeof(T), sizeof(T));
  return out;
}

// The values of `count` q8_1 blocks from block `first`.
inline std::vector<double> decode_q8(const std::vector<kernels::Q81Block>& b, int64_t first, int64_t count) {
  std::vector<double> v(static_cast<size_t>(count) * 32);
  for (int64_t i = 0; i < count; ++i) {
    const double d = f16_decode(b[first + i].d);
    for (int k = 0; k < 32; ++k) v[i * 32 + k] = d * b[first + i].qs[k];
  }
  return v;
}

// A stream of its own (the native products refuse the null stream).
struct Stream {
  cudaStream_t s = nullptr;
  Stream() { cudaStreamCreate(&s); }
  ~Stream() { cudaStreamDestroy(s); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
};

// The text of the std::invalid_argument that f throws, or "no throw".
template <class F>
std::string refusal(F&& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "no throw";
}

}  // namespace trevik::models::deepseek41::testing
