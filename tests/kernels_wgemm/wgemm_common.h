// Shared helpers of the window GEMM tests: the weight formats the references decode.
#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "../support/device_vector.h"

namespace wgemm_test {

template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;
using trevik::testing_support::bf16_rn;
using trevik::testing_support::bf16_value;
using trevik::testing_support::e4m3_value;
using trevik::testing_support::half_value;

inline float e2m1_value(int c) {
  static const float mags[8] = {0, 0.5f, 1, 1.5f, 2, 3, 4, 6};
  return c & 8 ? -mags[c & 7] : mags[c & 7];
}

// Random E4M3 bytes of modest magnitude (exponent field 4..9), either sign.
inline uint8_t random_e4m3(std::mt19937& g) {
  return static_cast<uint8_t>((g() % 2) << 7 | (4 + g() % 6) << 3 | g() % 8);
}

}  // namespace wgemm_test
