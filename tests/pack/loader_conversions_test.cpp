#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "pack/load_conversions.h"
#include "pack/load_plan.h"

namespace trevik::pack {
namespace {

uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
float from_bits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
uint16_t bf16(float f) {
  return static_cast<uint16_t>(bits(f) >> 16);
}

template <class Out, class In>
std::vector<Out> convert(uint8_t code, const std::vector<In>& in) {
  const uint64_t n = in.size() * sizeof(In);
  std::vector<uint8_t> out(core::LoadPlan::output_bytes(code, n) + 16, 0xEE);
  convert_chunk(code, in.data(), n, out.data());
  // Nothing past the output bytes is written.
  for (size_t i = core::LoadPlan::output_bytes(code, n); i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << i;
  std::vector<Out> result(core::LoadPlan::output_bytes(code, n) / sizeof(Out));
  std::memcpy(result.data(), out.data(), result.size() * sizeof(Out));
  return result;
}

TEST(LoadConversions, Fp16FromF32) {
  struct Case {
    uint32_t in;
    uint16_t out;
  };
  const Case cases[] = {
      {bits(65504.0f), 0x7BFF},
      {bits(65520.0f), 0x7C00},
      {bits(65519.996f), 0x7BFF},
      {bits(std::ldexp(1.0f, -24)), 0x0001},
      {bits(std::ldexp(1.0f, -26)), 0x0000},
      {bits(-0.0f), 0x8000},
      {0x7F800001u, 0x7E00},
      {0xFFC12345u, 0xFE00},
      {0x7F800000u, 0x7C00},
      {0xFF800000u, 0xFC00},
      {bits(1.0f), 0x3C00},
      {bits(-2.0f), 0xC000},
      {bits(100000.0f), 0x7C00},
      {bits(std::ldexp(1.0f, -14)), 0x0400},
      // Ties to even on the 13 dropped bits: 1 + 2^-11 lies between 0x3C00 and 0x3C01.
      {bits(1.0f) | 0x1000u, 0x3C00},
      {bits(1.0f) | 0x3000u, 0x3C02},
      {bits(1.0f) | 0x1001u, 0x3C01},
      // Subnormal rounding: 1.5 x 2^-24 is a tie between 1 and 2 units, goes to 2.
      {bits(std::ldexp(1.5f, -24)), 0x0002},
      {bits(std::ldexp(2.5f, -24)), 0x0002},
      // The largest subnormal rounds up into the smallest normal value.
      {bits(std::ldexp(1.0f, -14) - std::ldexp(1.0f, -26)), 0x0400},
      // 2^-25 exactly is a tie with zero; just above it rounds to one unit.
      {bits(std::ldexp(1.0f, -25)), 0x0000},
      {bits(std::ldexp(1.0f, -25)) + 1, 0x0001},
  };
  for (const Case& c : cases) EXPECT_EQ(fp16_from_f32(from_bits(c.in)), c.out) << std::hex << c.in;
  // Conversion 2 applies it to every value.
  std::vector<uint32_t> in;
  for (const Case& c : cases) in.push_back(c.in);
  std::vector<uint16_t> out = convert<uint16_t>(2, in);
  for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], cases[i].out) << i;
}

TEST(LoadConversions, F32ToBf16Truncates) {
  const std::vector<uint32_t> in = {0x3F80FFFFu, 0xBF7FFFFFu, 0x7F800001u, 0x00000000u, 0x7FC00000u};
  EXPECT_EQ(convert<uint16_t>(1, in), (std::vector<uint16_t>{0x3F80, 0xBF7F, 0x7F80, 0x0000, 0x7FC0}));
}

TEST(LoadConversions, WideningIsExact) {
  const std::vector<uint16_t> half = {0x0001, 0x7C01, 0x8000, 0x3C00, 0x03FF, 0xFC00, 0x7BFF, 0x8001};
  const std::vector<uint32_t> wide = convert<uint32_t>(3, half);
  EXPECT_EQ(wide[0], bits(std::ldexp(1.0f, -24)));
  EXPECT_EQ(wide[1], 0x7F802000u);  // NaN keeps its payload shifted by 13
  EXPECT_EQ(wide[2], 0x80000000u);
  EXPECT_EQ(wide[3], bits(1.0f));
  EXPECT_EQ(wide[4], bits(std::ldexp(1023.0f, -24)));
  EXPECT_EQ(wide[5], 0xFF800000u);
  EXPECT_EQ(wide[6], bits(65504.0f));
  EXPECT_EQ(wide[7], bits(-std::ldexp(1.0f, -24)));
  // Every fp16 value survives the round trip through fp32.
  for (uint32_t h = 0; h < 0x10000; ++h) {
    if ((h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0) continue;  // NaNs come back as 0x7E00
    const std::vector<uint32_t> w = convert<uint32_t>(3, std::vector<uint16_t>{static_cast<uint16_t>(h)});
    ASSERT_EQ(fp16_from_f32(from_bits(w[0])), h) << h;
  }
  EXPECT_EQ(convert<uint32_t>(4, std::vector<uint16_t>{0x3F80, 0xFFFF}),
            (std::vector<uint32_t>{0x3F800000u, 0xFFFF0000u}));
}

std::vector<uint16_t> bf16_block(const std::vector<float>& values) {
  std::vector<uint16_t> block(32, 0);
  for (size_t i = 0; i < values.size(); ++i) block[i] = bf16(values[i]);
  return block;
}

TEST(LoadConversions, Q8_0) {
  std::vector<uint16_t> zeros(32, 0);
  std::vector<uint8_t> q = convert<uint8_t>(5, zeros);
  EXPECT_EQ(q, std::vector<uint8_t>(34, 0));

  // Largest magnitude 127: scale 1.0, values rounded half away from zero.
  std::vector<uint8_t> r = convert<uint8_t>(5, bf16_block({127.0f, 2.5f, -2.5f, -127.0f, 0.5f, 1.0f}));
  ASSERT_EQ(r.size(), 34u);
  EXPECT_EQ(r[0] | (r[1] << 8), 0x3C00);
  EXPECT_EQ(static_cast<int8_t>(r[2]), 127);
  EXPECT_EQ(static_cast<int8_t>(r[3]), 3);
  EXPECT_EQ(static_cast<int8_t>(r[4]), -3);
  EXPECT_EQ(static_cast<int8_t>(r[5]), -127);
  EXPECT_EQ(static_cast<int8_t>(r[6]), 1);
  EXPECT_EQ(static_cast<int8_t>(r[7]), 1);

  // 128 source bytes: two blocks, 68 output bytes.
  std::vector<uint16_t> two(64, bf16(1.0f));
  EXPECT_EQ(convert<uint8_t>(5, two).size(), 68u);
  EXPECT_EQ(core::LoadPlan::output_bytes(5, 128), 68u);
}

TEST(LoadConversions, Q4_0) {
  std::vector<uint8_t> q = convert<uint8_t>(6, bf16_block({8.0f, -8.0f}));
  ASSERT_EQ(q.size(), 18u);
  EXPECT_EQ(q[0] | (q[1] << 8), 0xBC00);  // d = -1.0
  EXPECT_EQ(q[2] & 0x0F, 0);              // 8.0
  EXPECT_EQ(q[3] & 0x0F, 15);             // -8.0: 16 clamped
  for (int j = 4; j < 18; ++j) EXPECT_EQ(q[j] & 0x0F, 8) << j;
  for (int j = 2; j < 18; ++j) EXPECT_EQ(q[j] >> 4, 8) << j;  // values 16 to 31 are 0

  // Equal magnitudes: the first wins, so the sign of the scale follows it.
  std::vector<uint8_t> neg = convert<uint8_t>(6, bf16_block({-4.0f, 4.0f}));
  EXPECT_EQ(neg[0] | (neg[1] << 8), 0x3800);  // d = 0.5
  EXPECT_EQ(neg[2] & 0x0F, 0);
  EXPECT_EQ(neg[3] & 0x0F, 15);
  // An all-zero block: the scale is 0 / -8 = -0.0 (0x8000) and every code 8.
  std::vector<uint8_t> zero(18, 0x88);
  zero[0] = 0x00;
  zero[1] = 0x80;
  EXPECT_EQ(convert<uint8_t>(6, std::vector<uint16_t>(32, 0)), zero);
}

TEST(LoadConversions, UnknownCodeWritesNothing) {
  std::vector<uint8_t> in(64, 1), out(64, 0xEE);
  convert_chunk(7, in.data(), in.size(), out.data());
  EXPECT_EQ(out, std::vector<uint8_t>(64, 0xEE));
}

}  // namespace
}  // namespace trevik::pack
