// The directed-rounding intrinsics of the stand-in: results on the right side of the exact value,
// one step from round-to-nearest where it is not, exact results unchanged.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(DirectedRounding, DoubleAddMulSqrtRoundUp) {
  EXPECT_EQ(std::nextafter(1.0, kInf), __dadd_ru(1.0, 0x1p-60));
  EXPECT_EQ(1.0, __dadd_ru(1.0, -0x1p-60));
  EXPECT_EQ(3.0, __dadd_ru(1.0, 2.0));
  const double third = 1.0 / 3.0;
  EXPECT_GE(__dmul_ru(third, 3.0), 1.0);
  EXPECT_EQ(6.0, __dmul_ru(2.0, 3.0));
  const double r = __dsqrt_ru(2.0);
  EXPECT_GE(std::fma(r, r, -2.0), 0.0);
  EXPECT_LE(r, std::nextafter(std::sqrt(2.0), kInf));
  EXPECT_EQ(3.0, __dsqrt_ru(9.0));
}

TEST(DirectedRounding, FloatResults) {
  EXPECT_EQ(std::nextafter(1.0f, kInfF), __double2float_ru(1.0 + 0x1p-40));
  EXPECT_EQ(1.0f, __double2float_ru(1.0));
  EXPECT_EQ(1.0f, __double2float_rd(1.0 + 0x1p-40));
  EXPECT_EQ(std::nextafter(0x1p100f, kInfF), __fadd_ru(0x1p100f, 0x1p-100f));
  EXPECT_EQ(0x1p100f, __fadd_rd(0x1p100f, 0x1p-100f));
  EXPECT_EQ(std::nextafter(1.0f, -kInfF), __fsub_rd(1.0f, 0x1p-100f));
  EXPECT_EQ(1.0f, __fsub_rd(1.5f, 0.5f));
  EXPECT_EQ(std::nextafter(1.0f, kInfF), __fmaf_ru(1.0f, 1.0f, 0x1p-100f));
  EXPECT_EQ(1.0f, __fmaf_ru(1.0f, 1.0f, -0x1p-100f));
  EXPECT_EQ(kInfF, __fadd_ru(3e38f, 3e38f));
}

}  // namespace
