// The stand-in's inline fmaxf and fminf (which the engine's device code calls) against the C
// library's rules written out plainly: every pair of a table of special and ordinary values
// (quiet and signalling NaNs of both signs and payloads, infinities, zeros of both signs,
// subnormals, the largest finite values), then random pairs, many of them NaNs.
#include <gtest/gtest.h>
#include <hostcuda/device.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

float from_bits(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
std::uint32_t bits_of(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// The rules on the codes: exponent all ones with a nonzero mantissa is a NaN, quiet when the
// mantissa's top bit is set. Ordered values compare by sign and magnitude (zeros equal).
bool nan_code(std::uint32_t u) { return (u & 0x7f800000u) == 0x7f800000u && (u & 0x007fffffu) != 0; }
bool signalling(std::uint32_t u) { return nan_code(u) && (u & 0x00400000u) == 0; }
// -1, 0 or 1 as x is below, equal to or above y (neither a NaN).
int order(std::uint32_t x, std::uint32_t y) {
  const auto key = [](std::uint32_t u) -> std::int64_t {
    const std::int64_t mag = u & 0x7fffffffu;
    return (u >> 31) ? -mag : mag;
  };
  const std::int64_t kx = key(x), ky = key(y);
  return kx < ky ? -1 : kx > ky ? 1 : 0;
}
std::uint32_t rule(std::uint32_t x, std::uint32_t y, bool larger) {
  if (signalling(x) || signalling(y)) return (nan_code(x) ? x : y) | 0x00400000u;
  if (nan_code(x) || nan_code(y)) return nan_code(y) ? x : y;
  const int o = order(x, y);
  if (o == 0) return y;
  return (o > 0) == larger ? x : y;
}

TEST(MaxMin, FmaxfAndFminfFollowTheLibraryRulesBitForBit) {
  const std::vector<std::uint32_t> table = {
      0x00000000u, 0x80000000u, 0x00000001u, 0x80000001u, 0x007fffffu, 0x807fffffu, 0x00800000u,
      0x3f800000u, 0xbf800000u, 0x3f800001u, 0x7f7fffffu, 0xff7fffffu, 0x7f800000u, 0xff800000u,
      0x7fc00000u, 0xffc00000u, 0x7fc00001u, 0xffc12345u, 0x7fffffffu, 0x7f800001u, 0xff800001u,
      0x7fa00000u, 0xffbfffffu};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (std::uint32_t x : table)
    for (std::uint32_t y : table) pairs.emplace_back(x, y);
  std::mt19937 rng(41);
  for (int i = 0; i < 200000; ++i) {
    std::uint32_t x = rng(), y = rng();
    if (i % 3 == 0) x |= 0x7f800000u;                  // infinities and NaNs
    if (i % 5 == 0) y |= 0x7f800000u;
    if (i % 7 == 0) y = (x & 0xffff0000u) | (y & 0xffffu);  // near each other
    if (i % 11 == 0) y = x ^ 0x80000000u;                 // the same magnitude, the other sign
    pairs.emplace_back(x, y);
  }
  for (const auto& [x, y] : pairs) {
    ASSERT_EQ(rule(x, y, true), bits_of(trevik::fmaxf(from_bits(x), from_bits(y))))
        << std::hex << "fmaxf(" << x << ", " << y << ")";
    ASSERT_EQ(rule(x, y, false), bits_of(trevik::fminf(from_bits(x), from_bits(y))))
        << std::hex << "fminf(" << x << ", " << y << ")";
    ASSERT_EQ(rule(x, y, true), bits_of(max(from_bits(x), from_bits(y)))) << std::hex << x << " " << y;
    ASSERT_EQ(rule(x, y, false), bits_of(min(from_bits(x), from_bits(y)))) << std::hex << x << " " << y;
  }
}

}  // namespace
