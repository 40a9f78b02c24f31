// The Windows stand-in's fmaf and fma (src/hostcuda/fma_win32.cpp) round once, as the Linux C
// library and the FMA instructions do: the cases where rounding the product first lands the sum
// on a tie, broken to even on the wrong side of the exact value, and a random triple MinGW-w64's
// own fmaf rounded wrong.
#include <gtest/gtest.h>

#include <cmath>

namespace {

struct FloatCase {
  float a, b, c, want;
};

// Volatile operands: GCC folds a constant fmaf exactly at compile time, which would hide the
// library's rounding.
float fused(const FloatCase& k) {
  volatile float a = k.a, b = k.b, c = k.c;
  return std::fmaf(a, b, c);
}

TEST(WindowsFma, FloatSumsOnATieRoundTowardsTheExactValue) {
  // (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24: half an ulp above 1 + 2^-11, a tie once 2^-60 is rounded
  // away; the exact sum lies above it with +2^-60 and below with -2^-60.
  const float u = 1.0f + 0x1p-12f;
  const FloatCase cases[] = {
      {u, u, 0x1p-60f, 1.0f + 0x1p-11f + 0x1p-23f},
      {u, u, -0x1p-60f, 1.0f + 0x1p-11f},
      {-u, u, 0x1p-60f, -(1.0f + 0x1p-11f)},
      {-u, u, -0x1p-60f, -(1.0f + 0x1p-11f + 0x1p-23f)},
      // A random triple (the exact sum is 0x1.3440b1abc114p+3, nearer ...b2 than ...b0).
      {-0x1.b1dc3ep+1f, -0x1.17346cp+1f, 0x1.1ea308p+1f, 0x1.3440b2p+3f},
      // A tie among subnormal floats: (2^-75 (1 + 2^-20)) (2^-75 (1 - 2^-20)) = 2^-150 - 2^-190
      // puts 2^-127 + 2^-149 + 2^-150 - 2^-190, just under a tie, whose lower side is c itself.
      {0x1p-75f * (1.0f + 0x1p-20f), 0x1p-75f * (1.0f - 0x1p-20f), 0x1.000004p-127f, 0x1.000004p-127f},
      // Exact results and signed zeros.
      {3.0f, 5.0f, -15.0f, 0.0f},
      {2.0f, 0.25f, 0.5f, 1.0f},
  };
  for (const FloatCase& k : cases) EXPECT_EQ(k.want, fused(k)) << k.a << " * " << k.b << " + " << k.c;
  EXPECT_FALSE(std::signbit(fused({3.0f, 5.0f, -15.0f, 0.0f})));
  EXPECT_TRUE(std::signbit(fused({-0.0f, 1.0f, -0.0f, 0.0f})));
  EXPECT_TRUE(std::isnan(fused({INFINITY, 0.0f, 1.0f, 0.0f})));
}

TEST(WindowsFma, DoubleSumsOnATieRoundTowardsTheExactValue) {
  // (1 + 2^-26)(1 + 2^-27) = 1 + 2^-26 + 2^-27 + 2^-53: half an ulp above a double.
  const double a = 1.0 + 0x1p-26, b = 1.0 + 0x1p-27, base = 1.0 + 0x1p-26 + 0x1p-27;
  volatile double va = a, vb = b, up = 0x1p-100, down = -0x1p-100;
  EXPECT_EQ(base + 0x1p-52, std::fma(va, vb, up));
  EXPECT_EQ(base, std::fma(va, vb, down));
  volatile double x = 3.0, y = 7.0, z = -21.0;
  EXPECT_EQ(0.0, std::fma(x, y, z));
  // The rounding error of a product, as the directed-rounding products take it: (1 + 2^-30)^2
  // rounds to 1 + 2^-29, 2^-60 short.
  volatile double w = 1.0 + 0x1p-30, product = 1.0 + 0x1p-29;
  EXPECT_EQ(0x1p-60, std::fma(w, w, -product));
}

}  // namespace
