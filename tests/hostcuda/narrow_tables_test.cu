// The narrow formats' conversions to half by table (E4M3, E5M2, E2M1 codes to half bits) against
// the arithmetic conversions they replace (decode to double, then round to half), for every
// code; and the flush-to-zero helper against its classification, over every float class.
#include <cuda_fp4.h>
#include <cuda_fp8.h>
#include <gtest/gtest.h>
#include <hostcuda/fp_bits.h>
#include <trevik/kernels/convert.h>
#include <trevik/kernels/fast_math.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

using namespace trevik::hostcuda;

// The decode of the formats by powers of two, as fp_bits.h decodes them.
double by_ldexp(std::uint32_t code, int ebits, int mbits, int bias) {
  const std::uint32_t e = (code >> mbits) & ((1u << ebits) - 1u), m = code & ((1u << mbits) - 1u);
  if (e == 0) return std::ldexp(static_cast<double>(m), 1 - bias - mbits);
  return std::ldexp(static_cast<double>(m + (1u << mbits)), static_cast<int>(e) - bias - mbits);
}

TEST(NarrowTables, E4m3CodesGiveTheHalfOfTheirValue) {
  for (unsigned v = 0; v < 256; ++v) {
    const auto c = static_cast<std::uint8_t>(v);
    const double m = by_ldexp(v & 0x7fu, 4, 3, 7);
    const double value = (v & 0x7fu) == 0x7fu ? std::nan("") : (v & 0x80u ? -m : m);
    ASSERT_EQ(double_to_half(value), e4m3_to_half_bits(c)) << "code " << v;
    ASSERT_EQ(double_to_half(e4m3_to_double(c)), e4m3_to_half_bits(c)) << "code " << v;
    ASSERT_EQ(double_to_half(e4m3_to_double(c)), __nv_cvt_fp8_to_halfraw(c, __NV_E4M3).x) << "code " << v;
  }
  // The packed PTX form: the first byte goes to the upper half.
  for (unsigned hi = 0; hi < 256; hi += 7)
    for (unsigned lo = 0; lo < 256; ++lo) {
      const unsigned want = static_cast<unsigned>(double_to_half(e4m3_to_double(static_cast<std::uint8_t>(hi)))) << 16 |
                            double_to_half(e4m3_to_double(static_cast<std::uint8_t>(lo)));
      ASSERT_EQ(want, trevik::kernels::cvt_e4m3x2_to_f16x2(static_cast<std::uint16_t>(hi << 8 | lo)))
          << hi << " " << lo;
    }
}

TEST(NarrowTables, E5m2CodesGiveTheHalfOfTheirValue) {
  for (unsigned v = 0; v < 256; ++v) {
    const auto c = static_cast<std::uint8_t>(v);
    ASSERT_EQ(double_to_half(e5m2_to_double(c)), e5m2_to_half_bits(c)) << "code " << v;
    ASSERT_EQ(double_to_half(e5m2_to_double(c)), __nv_cvt_fp8_to_halfraw(c, __NV_E5M2).x) << "code " << v;
  }
}

TEST(NarrowTables, E2m1CodesGiveTheHalfOfTheirValue) {
  for (unsigned v = 0; v < 256; ++v) {  // the upper nibble is ignored
    const auto c = static_cast<std::uint8_t>(v);
    const double m = by_ldexp(v & 0x7u, 2, 1, 1);
    ASSERT_EQ(double_to_half((v & 8u) ? -m : m), e2m1_to_half_bits(c)) << "code " << v;
    ASSERT_EQ(double_to_half(e2m1_to_double(static_cast<std::uint8_t>(v & 0xfu))), __nv_cvt_fp4_to_halfraw(c, __NV_E2M1).x)
        << "code " << v;
  }
}

// The flush as the classification states it: a subnormal becomes the zero of its sign.
float ftz_by_class(float x) { return std::fpclassify(x) == FP_SUBNORMAL ? std::copysign(0.0f, x) : x; }

std::uint32_t bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

TEST(NarrowTables, FlushToZeroKeepsEveryBitButASubnormals) {
  // Every exponent field with mantissas at both ends and spread between them, both signs: zeros,
  // subnormals, normals, infinities and NaNs.
  for (std::uint32_t sign = 0; sign < 2; ++sign)
    for (std::uint32_t e = 0; e < 256; ++e)
      for (std::uint32_t m = 0; m < (1u << 23); m += m < 4 || m > (1u << 23) - 5 ? 1 : 4099) {
        const std::uint32_t u = sign << 31 | e << 23 | m;
        float x;
        std::memcpy(&x, &u, 4);
        ASSERT_EQ(bits(ftz_by_class(x)), bits(trevik::kernels::fast_host::ftz(x))) << std::hex << u;
      }
  // The arithmetic forms flush their operands and results alike.
  const float tiny = std::numeric_limits<float>::denorm_min(), small = std::numeric_limits<float>::min();
  EXPECT_EQ(bits(-0.0f), bits(trevik::kernels::ftz_mul(-small, 0.5f)));
  EXPECT_EQ(bits(1.0f), bits(trevik::kernels::ftz_add(1.0f, tiny)));
  EXPECT_EQ(bits(0.0f), bits(trevik::kernels::ftz_fma(tiny, 1e30f, 0.0f)));
}

}  // namespace
