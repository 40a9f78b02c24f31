// The gating projection against a double reference over the BF16-rounded token rows.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "gdn_reference.h"
#include "kernels/gdn/gating_proj.h"

namespace gdn_test {
namespace {

using trevik::kernels::gdn_gating_proj;
using trevik::kernels::gdn_gating_proj_bf16;

struct ProjCase {
  int tokens, hv, k;
  bool bf16_rows;
};

class GatingProj : public ::testing::TestWithParam<ProjCase> {};

TEST_P(GatingProj, MatchesTheReference) {
  const ProjCase c = GetParam();
  std::mt19937 rng(c.tokens * 7 + c.hv);
  std::uniform_real_distribution<float> u(-1.f, 1.f);
  std::vector<float> x(size_t(c.tokens) * c.k), bias(c.hv), factor(c.hv);
  std::vector<__nv_bfloat16> xb(x.size()), w(size_t(2) * c.hv * c.k);
  for (size_t i = 0; i < x.size(); ++i) x[i] = u(rng), xb[i] = __float2bfloat16_rn(x[i]);
  for (auto& v : w) v = __float2bfloat16_rn(u(rng) * 0.1f);
  for (int h = 0; h < c.hv; ++h) bias[h] = u(rng), factor[h] = -0.5f + 0.2f * u(rng);
  Dev<float> dx(x), db(bias), df(factor), dg(size_t(c.tokens) * c.hv), dbeta(size_t(c.tokens) * c.hv);
  Dev<__nv_bfloat16> dxb(xb), dw(w);
  if (c.bf16_rows)
    gdn_gating_proj_bf16(dxb.p, dw.p, db.p, df.p, dg.p, dbeta.p, c.tokens, c.hv, c.k, nullptr);
  else
    gdn_gating_proj(dx.p, dw.p, db.p, df.p, dg.p, dbeta.p, c.tokens, c.hv, c.k, nullptr);
  CUDA_OK(cudaDeviceSynchronize());
  const std::vector<float> g = dg.get(), beta = dbeta.get();
  for (int t = 0; t < c.tokens; ++t)
    for (int h = 0; h < c.hv; ++h) {
      double a = 0, b = 0;
      for (int k = 0; k < c.k; ++k) {
        const double xv = bf16_value(xb[size_t(t) * c.k + k]);
        a += xv * bf16_value(w[size_t(h) * c.k + k]);
        b += xv * bf16_value(w[size_t(c.hv + h) * c.k + k]);
      }
      ASSERT_NEAR(softplus(a + bias[h]) * factor[h], g[size_t(t) * c.hv + h], 1e-4) << t << " " << h;
      ASSERT_NEAR(sigmoid(b), beta[size_t(t) * c.hv + h], 1e-4) << t << " " << h;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, GatingProj,
                         ::testing::Values(ProjCase{1, 32, 256, false}, ProjCase{5, 48, 512, false},
                                           ProjCase{65, 32, 256, true}, ProjCase{3, 48, 256, true}));

TEST(GatingProjEdges, LargeArgumentsPassSoftplusThrough) {
  const int hv = 32, k = 256;
  std::vector<__nv_bfloat16> w(size_t(2) * hv * k, __float2bfloat16_rn(0.f));
  std::vector<float> x(k, 1.f), bias(hv, 25.f), factor(hv, -0.75f);
  Dev<float> dx(x), db(bias), df(factor), dg(hv), dbeta(hv);
  Dev<__nv_bfloat16> dw(w);
  gdn_gating_proj(dx.p, dw.p, db.p, df.p, dg.p, dbeta.p, 1, hv, k, nullptr);
  CUDA_OK(cudaDeviceSynchronize());
  for (float v : dg.get()) EXPECT_EQ(25.f * -0.75f, v);
  for (float v : dbeta.get()) EXPECT_EQ(0.5f, v);
}

TEST(GatingProjEdges, RefusesOtherShapes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(gdn_gating_proj(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1, 40, 256, nullptr),
              ::testing::ExitedWithCode(1), "gdn_gating_proj: HV 40 K 256");
  EXPECT_EXIT(gdn_gating_proj_bf16(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1, 32, 300, nullptr),
              ::testing::ExitedWithCode(1), "gdn_gating_proj: HV 32 K 300");
  gdn_gating_proj(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 40, 300,
                  nullptr);  // nothing to do
}

}  // namespace
}  // namespace gdn_test
