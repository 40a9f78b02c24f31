// What the glm5next kernel tests share: seeded random rows, device arrays, and a comparison
// of float results with a double reference within a stated tolerance.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/device_vector.h"
#include "tests/support/emulated_cards.h"

namespace trevik::test {

using testing_support::DeviceVector;

inline std::vector<float> random_floats(size_t n, uint64_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// |got - want| <= abs + rel x |want| for every element; the first miss is reported.
inline void expect_near_all(const std::vector<float>& got, const std::vector<double>& want, double abs,
                            double rel, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::isinf(want[i])) {
      ASSERT_EQ(static_cast<double>(got[i]), want[i]) << what << " at " << i;
      continue;
    }
    ASSERT_LE(std::fabs(got[i] - want[i]), abs + rel * std::fabs(want[i]))
        << what << " at " << i << ": " << got[i] << " against " << want[i];
  }
}

class GlmKernels : public ::testing::Test {
 protected:
  testing_support::ScopedCards cards_{"sm120:8g"};
};

}  // namespace trevik::test
