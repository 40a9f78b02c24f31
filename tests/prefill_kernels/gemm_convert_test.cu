// The dense products' conversion kernels against CPU models: bfloat16 to half with its clamp, and
// the SwiGLU of a bfloat16 pair written as half.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "models.h"
#include "prefill/gemm/gemm_convert.h"

namespace gemm_convert_test {

using namespace prefill_test;

// Clamped to the half range unless NaN, then rounded to nearest.
uint16_t clamped_f16(float v) {
  if (!std::isnan(v)) v = std::fmin(std::fmax(v, -65504.0f), 65504.0f);
  return f16(v);
}

TEST(GemmConvert, Bf16ToF16ClampsAndKeepsNaN) {
  const float big = std::ldexp(1.0f, 20), nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> values = {0.0f, -0.0f, 1.0f, -2.5f, 65504.0f, 70000.0f, big, -big, 3.0e-6f,
                                     std::numeric_limits<float>::infinity(), nan, 0.1f};
  std::vector<uint16_t> in;
  for (float v : values) in.push_back(bf16(v));
  Dev<uint16_t> d_in(in), d_out(in.size() + 1, 0xABCD);
  trevik::prefill::bf16_to_f16(d_in.p, d_out.p, static_cast<int64_t>(in.size()), nullptr);
  const auto out = d_out.get();
  for (size_t i = 0; i < in.size(); ++i) {
    const float v = bf(in[i]);
    if (std::isnan(v)) {
      EXPECT_TRUE(std::isnan(hf(out[i]))) << i;
    } else {
      EXPECT_EQ(clamped_f16(v), out[i]) << "value " << v;
    }
  }
  EXPECT_EQ(0x7BFF, out[5]) << "70000 becomes 65504";
  EXPECT_EQ(0xABCD, out[in.size()]) << "past the count";
}

TEST(GemmConvert, SwigluPairF16) {
  std::mt19937 g(4);
  std::normal_distribution<float> d(0.0f, 4.0f);
  const int64_t rows = 3, cols = 300;  // 900 values: four blocks, the last one partial
  std::vector<uint16_t> gate(rows * cols), up(rows * cols);
  for (auto& x : gate) x = bf16(d(g));
  for (auto& x : up) x = bf16(d(g) * 1000.0f);  // some products past the half range
  gate[7] = bf16(std::numeric_limits<float>::quiet_NaN());
  Dev<uint16_t> dg(gate), du(up), dout(static_cast<size_t>(rows * cols + 1), 0xABCD);
  trevik::prefill::swiglu_pair_f16(dg.p, du.p, dout.p, rows, cols, nullptr);
  const auto out = dout.get();
  int clamped = 0;
  for (size_t i = 0; i < gate.size(); ++i) {
    const float gv = bf(gate[i]), uv = bf(up[i]);
    if (std::isnan(gv)) {
      EXPECT_TRUE(std::isnan(hf(out[i])));
      continue;
    }
    // The stand-in's fast exponential is the exact power of two rounded to f32 (a card's
    // ex2.approx is within 2 ulp of it, so there the halves may differ by one step).
    const float e = static_cast<float>(std::exp2(static_cast<double>(gv * -1.4426950216f)));
    const float v = gv / (1.0f + e) * uv;
    clamped += std::fabs(v) > 65504.0f;
#if TREVIK_FLAVOUR_HOST
    ASSERT_EQ(clamped_f16(v), out[i]) << "value " << i << ": gate " << gv << " up " << uv;
#else
    ASSERT_NEAR(hf(clamped_f16(v)), hf(out[i]), std::fabs(v) * 2e-3f + 1e-7f) << i;
#endif
  }
  EXPECT_GT(clamped, 0);
  EXPECT_EQ(0xABCD, out[gate.size()]);
}

}  // namespace gemm_convert_test
