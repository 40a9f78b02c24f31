// Helpers of the GPU encoder tests: device arrays, seeded values and BF16/FP16 conversions.
#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "hostcuda/fp_bits.h"

namespace trevik::vision::testing {

template <class T>
class Dev {
 public:
  explicit Dev(size_t n) : n_(n) {
    if (n) {
      EXPECT_EQ(cudaSuccess, cudaMalloc(reinterpret_cast<void**>(&p_), n * sizeof(T)));
      EXPECT_EQ(cudaSuccess, cudaMemset(p_, 0, n * sizeof(T)));
    }
  }
  explicit Dev(const std::vector<T>& v) : Dev(v.size()) { upload(v); }
  ~Dev() { cudaFree(p_); }
  Dev(const Dev&) = delete;
  Dev& operator=(const Dev&) = delete;
  void upload(const std::vector<T>& v) {
    EXPECT_EQ(cudaSuccess, cudaMemcpy(p_, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice));
  }
  std::vector<T> download() const {
    std::vector<T> v(n_);
    EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
    EXPECT_EQ(cudaSuccess, cudaMemcpy(v.data(), p_, n_ * sizeof(T), cudaMemcpyDeviceToHost));
    return v;
  }
  T* get() const { return p_; }
  template <class U>
  U* as() const {
    return reinterpret_cast<U*>(p_);
  }

 private:
  T* p_ = nullptr;
  size_t n_ = 0;
};

inline std::vector<float> random_floats(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// A file name in the temporary folder, private to this process.
inline std::string temp_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() /
          ("trevik_vision_gpu_" + std::to_string(::getpid()) + "_" + name))
      .string();
}

inline uint16_t bf(float x) {
  return hostcuda::float_to_bf16(x);
}
inline float bff(uint16_t b) {
  return hostcuda::bf16_to_float(b);
}
inline float bfr(float x) {
  return bff(bf(x));
}
inline uint16_t hf(float x) {
  return hostcuda::float_to_half(x);
}
inline float hff(uint16_t h) {
  return hostcuda::half_to_float(h);
}

// The warp's butterfly sum (distances 16, 8, 4, 2, 1) over 32 lane partial sums.
inline float butterfly(std::vector<float> lanes) {
  for (int o = 16; o > 0; o >>= 1) {
    std::vector<float> next(32);
    for (int l = 0; l < 32; ++l) next[l] = lanes[l] + lanes[l ^ o];
    lanes = next;
  }
  return lanes[0];
}

// Sum of f(c) over a row of `width` columns the way a warp forms it: lane l adds columns l,
// l + 32, ... in order, then the butterfly.
template <class F>
float warp_row_sum(int width, F f) {
  std::vector<float> lanes(32, 0.0f);
  for (int l = 0; l < 32; ++l)
    for (int c = l; c < width; c += 32) lanes[l] += f(c);
  return butterfly(lanes);
}

}  // namespace trevik::vision::testing
