// The q8_1 column quantizers against a scalar model, and their block rules.
#include <gtest/gtest.h>

#include <cmath>

#include "support.h"

namespace trevik::kernels {
namespace {

float d_of(const Q81Block& b) {
  return cpu::half_to_float(b.d);
}
float s_of(const Q81Block& b) {
  return cpu::half_to_float(b.s);
}

// One block as the quantizer forms it: butterfly max and sum, d = amax / 127 saturated, values
// rounded half away from zero and clamped.
Q81Block model_block(const float* v) {
  float amax[32], sum[32];
  for (int l = 0; l < 32; ++l) {
    amax[l] = std::fabs(v[l]);
    sum[l] = v[l];
  }
  for (int off = 16; off >= 1; off /= 2) {
    float a2[32], s2[32];
    for (int l = 0; l < 32; ++l) {
      a2[l] = std::fmax(amax[l], amax[l ^ off]);
      s2[l] = sum[l] + sum[l ^ off];
    }
    std::memcpy(amax, a2, sizeof a2);
    std::memcpy(sum, s2, sizeof s2);
  }
  float d = static_cast<float>(static_cast<double>(amax[0]) / 127.0);
  if (d > 65504.0f) d = 65504.0f;
  Q81Block b{};
  for (int l = 0; l < 32; ++l) {
    int q = 0;
    if (amax[0] != 0.0f) {
      const float r = static_cast<float>(static_cast<double>(v[l]) / static_cast<double>(d));
      const double t = std::trunc(static_cast<double>(r) + (r < 0 ? -0.5 : 0.5));
      q = t > 127 ? 127 : (t < -127 ? -127 : static_cast<int>(t));
    }
    b.qs[l] = static_cast<int8_t>(q);
  }
  const float s = std::fmax(-65504.0f, std::fmin(65504.0f, sum[0]));
  b.d = cpu::float_to_half(d);
  b.s = cpu::float_to_half(s);
  return b;
}

TEST(Quantize, BlockRules) {
  test::Stream st;
  std::vector<float> x(128, 0.0f);
  x[32] = 127.0f;
  x[33] = 2.5f;
  x[34] = -2.5f;
  x[64] = 1e7f;
  x[65] = -3.0f;
  for (int i = 96; i < 128; ++i) x[i] = 3000.0f;  // the sum saturates
  const auto b = test::quantize_columns(x, 64, 2, st.s);
  EXPECT_EQ(0.0f, d_of(b[0]));
  EXPECT_EQ(0.0f, s_of(b[0]));
  for (int8_t q : b[0].qs) EXPECT_EQ(0, q);
  EXPECT_EQ(1.0f, d_of(b[1]));
  EXPECT_EQ(127, b[1].qs[0]);
  EXPECT_EQ(3, b[1].qs[1]);
  EXPECT_EQ(-3, b[1].qs[2]);
  EXPECT_EQ(65504.0f, d_of(b[2]));
  EXPECT_EQ(127, b[2].qs[0]);
  EXPECT_EQ(0, b[2].qs[1]);
  EXPECT_EQ(65504.0f, s_of(b[3]));
}

TEST(Quantize, RandomColumnsMatchTheModel) {
  test::Stream st;
  std::mt19937 rng(2);
  const int n_in = 96, ncols = 3;
  const auto x = cpu::test::random_floats(n_in * ncols, rng);
  const auto b = test::quantize_columns(x, n_in, ncols, st.s);
  for (size_t k = 0; k < b.size(); ++k) {
    const Q81Block m = model_block(x.data() + 32 * k);
    EXPECT_EQ(0, std::memcmp(&m, &b[k], sizeof m)) << k;
  }
  EXPECT_EQ(36864u, native_q8_1_bytes(4096, 8));
}

TEST(Quantize, SwigluMatchesTheModelAndGateZeroGivesZero) {
  test::Stream st;
  std::mt19937 rng(4);
  const int n = 64;
  auto gate = cpu::test::random_floats(n, rng);
  const auto up = cpu::test::random_floats(n, rng);
  for (int i = 32; i < 64; ++i) gate[i] = 0.0f;
  float* dg = test::to_device(gate);
  float* du = test::to_device(up);
  Q81Block* dq = test::to_device(std::vector<Q81Block>(2));
  native_swiglu_quantize_q8_1(dg, du, dq, 32, 2, st.s);
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(st.s));
  const auto b = test::from_device(dq, 2);
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i) {
    const float e = static_cast<float>(std::exp2(static_cast<double>(gate[i] * -1.4426950408889634f)));
    v[i] = static_cast<float>(static_cast<double>(gate[i]) / static_cast<double>(1.0f + e)) * up[i];
  }
  for (int k = 0; k < 2; ++k) {
    const Q81Block m = model_block(v.data() + 32 * k);
    EXPECT_EQ(0, std::memcmp(&m, &b[k], sizeof m)) << k;
  }
  EXPECT_EQ(0.0f, d_of(b[1]));
  cudaFree(dg);
  cudaFree(du);
  cudaFree(dq);
}

}  // namespace
}  // namespace trevik::kernels
