// Kernel tests: a device array filled from and read back into host vectors, and the decoders
// and rounding of the narrow number formats the references need.
#pragma once

#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace trevik::testing_support {

template <class T>
struct DeviceVector {
  T* p = nullptr;
  size_t n = 0;
  explicit DeviceVector(const std::vector<T>& v) : n(v.size()) {
    cudaMalloc(&p, sizeof(T) * (n ? n : 1));
    if (n) cudaMemcpy(p, v.data(), sizeof(T) * n, cudaMemcpyHostToDevice);
  }
  explicit DeviceVector(size_t count, T fill = T{}) : DeviceVector(std::vector<T>(count, fill)) {}
  DeviceVector(const DeviceVector&) = delete;
  DeviceVector& operator=(const DeviceVector&) = delete;
  ~DeviceVector() { cudaFree(p); }
  // The contents, after the device has finished its work.
  std::vector<T> get() const {
    std::vector<T> v(n);
    cudaDeviceSynchronize();
    cudaMemcpy(v.data(), p, sizeof(T) * n, cudaMemcpyDeviceToHost);
    return v;
  }
};

inline float bf16_value(uint16_t b) {
  const uint32_t x = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &x, 4);
  return f;
}

// BF16 bits of a finite float, rounded to nearest even.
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

}  // namespace trevik::testing_support
