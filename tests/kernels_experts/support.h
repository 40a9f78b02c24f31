// Shared pieces of the expert kernel tests: fixtures with finite scales, q8_1 rows and device
// buffers.
#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "../kernels_cpu/test_support.h"
#include "trevik/kernels/block_dots.h"

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

namespace trevik::kernels::test {

using cpu::float_to_half;
using cpu::half_to_float;

// Random weight blocks of type t with finite, moderate scales and no E4M3 NaN patterns.
inline std::vector<uint8_t> weights(int t, size_t blocks, std::mt19937& rng) {
  std::vector<uint8_t> w = cpu::test::random_weights(t, blocks, rng);
  const size_t bytes = static_cast<size_t>(block_bytes_of(t));
  std::uniform_real_distribution<float> scale(0.001f, 0.05f);
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t k = 0; k < blocks; ++k) {
    uint8_t* b = w.data() + k * bytes;
    switch (t) {
      case 16:
      case 17:
      case 18:
      case 19:
      case 20:
      case 21:
      case 22:
      case 23:
      case 42:
        cpu::test::put_half(b, scale(rng));
        break;
      case 29: {  // the fp16 scale lives in the top nibbles of the four scale words
        const uint16_t h = float_to_half(scale(rng));
        for (int i = 0; i < 4; ++i) {
          b[48 + 2 * i + 1] = static_cast<uint8_t>((b[48 + 2 * i + 1] & 0x0f) | (((h >> (4 * i)) & 15) << 4));
        }
        break;
      }
      case 39:
        b[0] = static_cast<uint8_t>(116 + byte(rng) % 8);  // weights up to 12 x 2^-5
        break;
      case 40:
        for (int i = 0; i < 4; ++i) {
          int v = byte(rng);
          if ((v & 0x7f) == 0x7f) v ^= 1;
          b[i] = static_cast<uint8_t>(v);
        }
        break;
      case 46:
        for (int i = 4; i < 132; ++i)
          if ((b[i] & 0x7f) == 0x7f) b[i] ^= 1;
        break;
      default:
        break;
    }
  }
  return w;
}

// q8_1 blocks of random int8 values, random scales and an arbitrary (wrong) sum field.
inline std::vector<block_q8_1> random_q8_1(size_t blocks, std::mt19937& rng) {
  std::vector<block_q8_1> a(blocks);
  std::uniform_int_distribution<int> q(-127, 127);
  std::uniform_real_distribution<float> d(0.002f, 0.03f);
  for (auto& b : a) {
    b.d = float_to_half(d(rng));
    b.s = float_to_half(static_cast<float>(q(rng)));
    for (auto& v : b.qs) v = static_cast<int8_t>(q(rng));
  }
  return a;
}

template <class T>
T* to_device(const std::vector<T>& v) {
  T* p = nullptr;
  if (cudaMalloc(&p, std::max<size_t>(1, v.size()) * sizeof(T)) != cudaSuccess) return nullptr;
  if (!v.empty()) cudaMemcpy(p, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice);
  return p;
}

template <class T>
std::vector<T> from_device(const T* p, size_t n) {
  std::vector<T> v(n);
  if (n) cudaMemcpy(v.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost);
  return v;
}

inline void put_half_bits(uint8_t* p, uint16_t h) {
  std::memcpy(p, &h, 2);
}

inline uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

}  // namespace trevik::kernels::test
