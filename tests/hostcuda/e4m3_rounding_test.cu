// The bit-level double-to-E4M3 conversion gives the general encoder's code, saturated or not, for
// every E4M3 value, every midpoint between neighbouring codes and the doubles next to them, the
// subnormal, underflow and overflow edges, zeros, infinities, NaN and doubles of every exponent.
#include <gtest/gtest.h>
#include <hostcuda/fp_bits.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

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
  for (std::uint32_t c = 0; c < 0x7fu; ++c) {
    const double v = hc::e4m3_to_double(static_cast<std::uint8_t>(c));
    const double next = c + 1 < 0x7fu ? hc::e4m3_to_double(static_cast<std::uint8_t>(c + 1)) : 480.0;
    const double mid = 0.5 * (v + next);
    for (const double w : {v, mid, std::nextafter(v, -inf), std::nextafter(v, inf), std::nextafter(mid, -inf),
                           std::nextafter(mid, inf)})
      for (const double s : {w, -w}) xs.push_back(s);
  }
  std::mt19937_64 rng(7);
  for (int i = 0; i < 300000; ++i) {
    const int e = static_cast<int>(rng() % 40) - 25;
    const double m = std::uniform_real_distribution<double>(1.0, 2.0)(rng);
    xs.push_back((rng() & 1) ? std::ldexp(m, e) : -std::ldexp(m, e));
  }
  for (int i = 0; i < 100000; ++i) {
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    xs.push_back(d);
  }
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
