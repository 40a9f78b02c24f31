// The bit-level double-to-half conversion gives the general encoder's half for
// every half value, every midpoint between neighbouring halves and the doubles
// next to them, the subnormal and overflow edges, zeros, infinities, NaN and
// doubles of every exponent.
#include <gtest/gtest.h>
#include <hostcuda/fp_bits.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "tests/hostcuda/rounding_samples.h"

namespace hc = trevik::hostcuda;

namespace {

double half_value(std::uint16_t h) { return static_cast<double>(hc::half_to_float(h)); }

TEST(HalfRounding, BitsGiveTheEncodersHalf) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> xs = {0.0, -0.0, inf, -inf, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
                            std::numeric_limits<double>::max(), 65504.0, 65519.999, 65520.0, 65536.0, 0x1p-24,
                            0x1p-25, 0x3p-26, 0x1p-14, 0x1p-15, 1e-300, 1e300};
  // Every finite half, the midpoints to the next one up and the doubles on both sides.
  std::vector<double> halves;
  for (std::uint32_t h = 0; h < 0x7c00u; ++h) halves.push_back(half_value(static_cast<std::uint16_t>(h)));
  xs = trevik::test::rounding_samples(xs, halves, 65536.0, -50, 30, 5);
  size_t bad = 0;
  for (const double x : xs) {
    const std::uint16_t got = hc::double_to_half(x), want = hc::double_to_half_by_encoder(x);
    if (got != want && ++bad <= 8)
      ADD_FAILURE() << "x = " << x << ": half " << std::hex << got << ", the encoder gives " << want << std::dec;
  }
  EXPECT_EQ(bad, 0u);
}

}  // namespace
