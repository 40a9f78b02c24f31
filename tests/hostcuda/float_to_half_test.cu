// float_to_half, with its short path for round-to-nearest-even, gives the half of the plain
// statement below (the conversion as it read before that path: the same rounding for every
// mode and every input class) for each rounding mode: on every half value, the midpoints between
// neighbouring halves and the floats next to them, the subnormal, overflow and underflow edges,
// zeros, infinities, NaNs, and a few million random floats. The check over all 2^32 floats for
// the four modes takes about 80 CPU-seconds, too long to keep here; it found no difference. Where
// the processor's half conversions stand in for the round to nearest even and for half to float,
// these tests hold them to the same bits.
#include <gtest/gtest.h>
#include <hostcuda/fp_bits.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace hc = trevik::hostcuda;

namespace float_to_half_check {

bool plain_round_up(std::uint32_t truncated, std::uint64_t rem, std::uint64_t half, bool negative, hc::Round mode) {
  switch (mode) {
    case hc::Round::nearest: return rem > half || (rem == half && (truncated & 1u));
    case hc::Round::zero: return false;
    case hc::Round::up: return rem != 0 && !negative;
    case hc::Round::down: return rem != 0 && negative;
  }
  return false;
}

std::uint16_t plain_float_to_half(float f, hc::Round mode) {
  std::uint32_t x = hc::f32_bits(f);
  std::uint32_t sign = (x >> 16) & 0x8000u, ax = x & 0x7fffffffu;
  bool neg = sign != 0;
  if (ax > 0x7f800000u) return 0x7fffu;
  auto overflow = [&]() -> std::uint16_t {
    bool to_inf = mode == hc::Round::nearest || (mode == hc::Round::up && !neg) || (mode == hc::Round::down && neg);
    return static_cast<std::uint16_t>(sign | (to_inf ? 0x7c00u : 0x7bffu));
  };
  if (ax == 0x7f800000u) return static_cast<std::uint16_t>(sign | 0x7c00u);
  if (ax >= 0x47800000u) return overflow();
  if (ax < 0x33000000u) {
    bool up = ax != 0 && ((mode == hc::Round::up && !neg) || (mode == hc::Round::down && neg));
    return static_cast<std::uint16_t>(sign | (up ? 1u : 0u));
  }
  std::uint32_t e = ax >> 23;
  std::uint32_t r;
  if (ax < 0x38800000u) {
    std::uint32_t mant = (ax & 0x7fffffu) | 0x800000u;
    std::uint32_t shift = 126 - e;
    r = mant >> shift;
    std::uint64_t rem = mant & ((1u << shift) - 1u), half = 1ull << (shift - 1);
    if (plain_round_up(r, rem, half, neg, mode)) ++r;
  } else {
    r = (ax >> 13) - (112u << 10);
    if (plain_round_up(r, ax & 0x1fffu, 0x1000u, neg, mode)) ++r;
    if (r >= 0x7c00u) return overflow();
  }
  return static_cast<std::uint16_t>(sign | r);
}

// The float bits to try: each edge and the two floats on either side of it, both signs.
std::vector<std::uint32_t> edge_inputs() {
  std::vector<std::uint32_t> edges = {0x00000000u, 0x00000001u, 0x007fffffu, 0x00800000u, 0x33000000u,
                                      0x33000001u, 0x33800000u, 0x387fe000u, 0x387ff000u, 0x38800000u,
                                      0x3f800000u, 0x477fe000u, 0x477ff000u, 0x47800000u, 0x7f7fffffu,
                                      0x7f800000u, 0x7f800001u, 0x7fc00000u, 0x7fffffffu};
  // Every half value's float and the midpoint to the next half up.
  for (std::uint32_t h = 0; h < 0x7c00u; ++h) {
    const std::uint32_t v = hc::f32_bits(hc::half_to_float(static_cast<std::uint16_t>(h)));
    const std::uint32_t next = h + 1 < 0x7c00u ? hc::f32_bits(hc::half_to_float(static_cast<std::uint16_t>(h + 1)))
                                               : 0x47800000u;  // 2^16, where the next exponent would start
    edges.push_back(v);
    edges.push_back(hc::f32_bits(0.5f * (hc::f32_from(v) + hc::f32_from(next))));  // exact: one more bit
  }
  std::vector<std::uint32_t> xs;
  for (const std::uint32_t e : edges)
    for (std::uint32_t d = 0; d <= 4; ++d) {
      const std::uint32_t m = (e + d - 2u) & 0x7fffffffu;
      xs.push_back(m);
      xs.push_back(m | 0x80000000u);
    }
  return xs;
}

constexpr hc::Round kModes[] = {hc::Round::nearest, hc::Round::zero, hc::Round::up, hc::Round::down};

int mismatches(const std::vector<std::uint32_t>& xs, hc::Round mode) {
  int bad = 0;
  for (const std::uint32_t x : xs) {
    const float f = hc::f32_from(x);
    const std::uint16_t got = hc::float_to_half(f, mode), want = plain_float_to_half(f, mode);
    if (got != want && ++bad <= 5)
      ADD_FAILURE() << "mode " << static_cast<int>(mode) << " float bits 0x" << std::hex << x << ": got 0x" << got
                    << ", want 0x" << want;
  }
  return bad;
}

TEST(FloatToHalf, EveryEdgeGivesThePlainConversionsHalfInEveryMode) {
  const std::vector<std::uint32_t> xs = edge_inputs();
  for (const hc::Round mode : kModes) EXPECT_EQ(mismatches(xs, mode), 0) << "mode " << static_cast<int>(mode);
  // The default argument is round to nearest even.
  for (const std::uint32_t x : xs)
    ASSERT_EQ(hc::float_to_half(hc::f32_from(x)), hc::float_to_half(hc::f32_from(x), hc::Round::nearest));
}

TEST(FloatToHalf, RandomFloatsGiveThePlainConversionsHalfInEveryMode) {
  std::mt19937 rng(15);
  std::vector<std::uint32_t> xs;
  // Uniform bit patterns (every class, mostly out of half's range), then magnitudes spread over
  // the exponents half reaches and a little beyond, with every low-bit pattern likely.
  for (int i = 0; i < 1000000; ++i) xs.push_back(static_cast<std::uint32_t>(rng()));
  for (int i = 0; i < 1000000; ++i) {
    const std::uint32_t exp = 100u + static_cast<std::uint32_t>(rng() % 45u);  // 2^-27 .. 2^17
    xs.push_back((rng() & 0x80000000u) | exp << 23 | (static_cast<std::uint32_t>(rng()) & 0x7fffffu));
  }
  for (const hc::Round mode : kModes) EXPECT_EQ(mismatches(xs, mode), 0) << "mode " << static_cast<int>(mode);
}

// The way back: every half code gives its value, and a NaN (quiet or signalling) keeps its sign
// and payload in the float's top mantissa bits.
TEST(HalfToFloat, EveryHalfGivesItsValueAndANanKeepsItsBits) {
  int bad = 0;
  for (std::uint32_t h = 0; h < 0x10000u; ++h) {
    const std::uint32_t sign = (h & 0x8000u) << 16, e = (h >> 10) & 0x1fu, m = h & 0x3ffu;
    std::uint32_t want;
    if (e == 0x1fu)
      want = sign | 0x7f800000u | m << 13;
    else
      want = sign | hc::f32_bits(std::ldexp(static_cast<float>(e == 0 ? m : 1024u + m),
                                            e == 0 ? -24 : static_cast<int>(e) - 25));
    const std::uint32_t got = hc::f32_bits(hc::half_to_float(static_cast<std::uint16_t>(h)));
    if (got != want && ++bad <= 5)
      ADD_FAILURE() << "half 0x" << std::hex << h << ": float bits 0x" << got << ", want 0x" << want;
  }
  EXPECT_EQ(bad, 0);
}

}  // namespace float_to_half_check
