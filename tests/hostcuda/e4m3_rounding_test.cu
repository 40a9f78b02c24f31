// The bit-level double-to-E4M3 conversion gives the general encoder's code, saturated or not, for
// every E4M3 value, every midpoint between neighbouring codes and the doubles next to them, the
// subnormal, underflow and overflow edges, zeros, infinities, NaN and doubles of every exponent.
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

TEST(E4m3Rounding, BitsGiveTheEncodersCode) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> xs = {0.0, -0.0, inf, -inf, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
                            std::numeric_limits<double>::max(), 448.0, 463.999, 464.0, 464.001, 480.0, 0x1p-9,
                            0x1p-10, 0x3p-11, 0x1p-6, 0x1p-7, 1e-300, 1e300};
  // Every finite code, the midpoints to the next one up (past 448: 480, the step the format
  // lacks) and the doubles on both sides.
  std::vector<double> codes;
  for (std::uint32_t c = 0; c < 0x7fu; ++c) codes.push_back(hc::e4m3_to_double(static_cast<std::uint8_t>(c)));
  xs = trevik::test::rounding_samples(xs, codes, 480.0, -25, 15, 7);
  size_t bad = 0;
  for (const double x : xs)
    for (const bool sat : {true, false}) {
      const std::uint8_t got = hc::double_to_e4m3(x, sat), want = hc::double_to_e4m3_by_encoder(x, sat);
      if (got != want && ++bad <= 8)
        ADD_FAILURE() << "x = " << x << (sat ? " saturated" : "") << ": code " << std::hex << +got
                      << ", the encoder gives " << +want << std::dec;
    }
  EXPECT_EQ(bad, 0u);
}

}  // namespace
