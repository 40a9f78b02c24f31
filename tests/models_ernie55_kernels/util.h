// Shared helpers of the ernie55 kernel tests: device arrays, seeded values, exact comparisons and
// the refusal check.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../kernels_attention/attn_test_util.h"
#include "models/ernie55/kernels/ops.h"
#include "models/ernie55/kernels/rope.h"
#include "tests/support/ernie55/ops_model.h"
#include "tests/support/ernie55/rope_model.h"

namespace trevik::models::ernie55::test {

using kernels::testing::Dev;
using kernels::testing::random_floats;
namespace model = testing_support::ernie55;

// Bitwise equality of two float arrays, naming the first difference.
inline void expect_bits(const std::vector<float>& want, const std::vector<float>& got, const char* what) {
  ASSERT_EQ(want.size(), got.size()) << what;
  for (size_t i = 0; i < want.size(); ++i)
    if (std::memcmp(&want[i], &got[i], 4) != 0) {
      ADD_FAILURE() << what << " differs at " << i << ": " << want[i] << " vs " << got[i];
      return;
    }
}

inline void expect_blocks(const std::vector<model::Q81Ref>& want, const std::vector<Q81>& got, const char* what) {
  ASSERT_EQ(want.size(), got.size()) << what;
  for (size_t i = 0; i < want.size(); ++i)
    if (std::memcmp(&want[i], &got[i], sizeof(Q81)) != 0) {
      ADD_FAILURE() << what << " block " << i << " differs";
      return;
    }
}

// `fn` throws std::invalid_argument with exactly `message`.
inline void expect_refusal(const std::function<void()>& fn, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "no refusal; expected " << message;
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(message, e.what());
  }
}

// The model's copy of a rotary table.
inline model::RopeRef ref_of(const RopeTable& t) {
  model::RopeRef r{};
  std::memcpy(r.theta, t.theta, sizeof r.theta);
  r.mscale = t.mscale;
  return r;
}

inline std::vector<float> slice(const std::vector<float>& v, size_t at, size_t n) {
  return std::vector<float>(v.begin() + at, v.begin() + at + n);
}

}  // namespace trevik::models::ernie55::test
