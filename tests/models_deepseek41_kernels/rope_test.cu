// Rotary tables: the plain and YaRN frequencies against the formula in double, and rope_rows
// against the double turn and undone by its inverse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "models/deepseek41/kernels/rope.h"
#include "test_util.h"

namespace trevik::models::deepseek41::testing {
namespace {

TEST(RopeTables, PlainTableIsTenThousandToMinusIOver32) {
  const RopeTable t = plain_rope_table();
  EXPECT_EQ(1.0f, t.mscale);
  // The table raises the float g = 10000^(-1/32) to the i-th power in float; the reference takes
  // the same g, so only powf's own rounding (a few ulp) remains.
  const double g = std::pow(10000.0f, -1.0f / 32.0f);
  for (int i = 0; i < kRopePairs; ++i) {
    EXPECT_NEAR(std::pow(g, i), t.inv_freq[i], 3e-7 * std::pow(g, i)) << i;
    EXPECT_NEAR(std::pow(10000.0, -i / 32.0), t.inv_freq[i], 2e-6 * std::pow(10000.0, -i / 32.0)) << i;
  }
  EXPECT_EQ(1.0f, t.inv_freq[0]);
}

TEST(RopeTables, YarnScalesTheLowFrequenciesOnly) {
  const double base = 160000, factor = 16, len = 65536, pi = 3.1415927;
  const RopeTable t = yarn_rope_table(160000.0f, 16.0f, 32.0f, 1.0f, 65536);
  EXPECT_NEAR(1.0, t.mscale, 1e-6);
  const double low = std::max(0.0, std::floor(64 * std::log(len / (2 * pi * 32)) / (2 * std::log(base))));
  const double high = std::min(63.0, std::ceil(64 * std::log(len / (2 * pi * 1)) / (2 * std::log(base))));
  ASSERT_EQ(15, low);
  ASSERT_EQ(25, high);
  float dev[kRopePairs];
  rope_yarn_freqs(RopeYarnParams{160000.0f, 1.0f / 16.0f, 1.0f, 32.0f, 1.0f, 65536}, dev);
  for (int i = 0; i < kRopePairs; ++i) {
    const double u = std::clamp((i - low) / std::max(high - low, 0.001), 0.0, 1.0), r = 1 - u;
    // g as the table takes it: the float 160000^(-1/32).
    const double want = std::pow(double(std::pow(160000.0f, -1.0f / 32.0f)), i) * ((1 - r) / factor + r);
    EXPECT_NEAR(want, t.inv_freq[i], 1e-6 * want) << i;
    EXPECT_EQ(t.inv_freq[i], dev[i]) << i;  // the device table is the same formula
  }
}

TEST(RopeTables, RopeRowsTurnsByTheGroupPositionAndTheInverseUndoesIt) {
  const int rows = 4, stride = 128, group = 2;
  const auto x = random_floats(rows * stride, 11);
  const std::vector<int32_t> pos = {3, 70000};
  RopeTable plain = plain_rope_table();
  DeviceVector<float> d(x);
  DeviceVector<int32_t> dp(pos);
  rope_rows(d.p, rows, stride, group, dp.p, plain, false, nullptr);
  const auto turned = d.get();
  for (int r = 0; r < rows; ++r) {
    std::vector<double> want(x.begin() + r * stride, x.begin() + (r + 1) * stride);
    ref::rope_turn(want.data(), stride, plain.inv_freq, pos[r / group]);
    for (int i = 0; i < stride; ++i) ASSERT_NEAR(want[i], turned[r * stride + i], 1e-6) << r << " " << i;
  }
  rope_rows(d.p, rows, stride, group, dp.p, plain, true, nullptr);
  const auto back = d.get();
  for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(x[i], back[i], 1e-6) << i;
  // mscale 2 turns and scales: the inverse then does not undo the forward turn.
  plain.mscale = 2.0f;
  DeviceVector<float> d2(x);
  rope_rows(d2.p, rows, stride, group, dp.p, plain, false, nullptr);
  rope_rows(d2.p, rows, stride, group, dp.p, plain, true, nullptr);
  EXPECT_NEAR(4 * x[stride - 1], d2.get()[stride - 1], 1e-5);
  EXPECT_EQ("rope_rows: bad args", refusal([&] { rope_rows(d.p, rows, 32, group, dp.p, plain, false, nullptr); }));
}

}  // namespace
}  // namespace trevik::models::deepseek41::testing
