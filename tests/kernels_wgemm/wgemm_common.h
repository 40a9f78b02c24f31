// Shared helpers of the window GEMM tests: device buffers and the weight formats' decoders.
#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace wgemm_test {

template <class T>
struct Dev {
  T* p = nullptr;
  size_t n = 0;
  explicit Dev(const std::vector<T>& v) : n(v.size()) {
    cudaMalloc(&p, sizeof(T) * (n ? n : 1));
    if (n) cudaMemcpy(p, v.data(), sizeof(T) * n, cudaMemcpyHostToDevice);
  }
  explicit Dev(size_t count, T fill = T{}) : Dev(std::vector<T>(count, fill)) {}
  ~Dev() { cudaFree(p); }
  std::vector<T> get() const {
    std::vector<T> v(n);
    cudaDeviceSynchronize();
    cudaMemcpy(v.data(), p, sizeof(T) * n, cudaMemcpyDeviceToHost);
    return v;
  }
};

inline float bf16_value(uint16_t b) {
  uint32_t x = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &x, 4);
  return f;
}

inline uint16_t bf16_rn(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  return static_cast<uint16_t>((x + 0x7fffu + ((x >> 16) & 1u)) >> 16);
}

inline float half_value(uint16_t h) {
  const int e = (h >> 10) & 31, m = h & 1023;
  const double v = e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25);
  return static_cast<float>(h & 0x8000 ? -v : v);
}

inline float e4m3_value(uint8_t b) {
  const int e = (b >> 3) & 15, m = b & 7;
  const double v = e == 0 ? std::ldexp(m, -9) : std::ldexp(8 + m, e - 10);
  return static_cast<float>(b & 0x80 ? -v : v);
}

inline float e2m1_value(int c) {
  static const float mags[8] = {0, 0.5f, 1, 1.5f, 2, 3, 4, 6};
  return c & 8 ? -mags[c & 7] : mags[c & 7];
}

// Random E4M3 bytes of modest magnitude (exponent field 4..9), either sign.
inline uint8_t random_e4m3(std::mt19937& g) {
  return static_cast<uint8_t>((g() % 2) << 7 | (4 + g() % 6) << 3 | g() % 8);
}

}  // namespace wgemm_test
