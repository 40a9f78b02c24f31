// Hyper-connection mixes: coefficient builders against a double reference, the 8-token partial
// path against the per-row path, and the two mixing kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "../kernels_attention/attn_test_util.h"
#include "kernels/dense/mhc.h"

namespace trevik::kernels {
namespace {

using namespace testing;

double sig(double z) {
  return 1 / (1 + std::exp(-z));
}

std::vector<double> logits(const float* x, const std::vector<float>& m, int rows, int K, double eps) {
  double ss = 0;
  for (int i = 0; i < K; ++i) ss += double(x[i]) * x[i];
  const double r = 1 / std::sqrt(eps + ss / K);
  std::vector<double> l(rows);
  for (int i = 0; i < rows; ++i) {
    double d = 0;
    for (int k = 0; k < K; ++k) d += double(m[size_t(i) * K + k]) * x[k];
    l[i] = r * d;
  }
  return l;
}

std::vector<double> ref_coefs(const float* x, const std::vector<float>& m, const float* sc, const float* bias,
                              int K, const HcGeometry& g) {
  const auto l = logits(x, m, 24, K, g.eps);
  std::vector<double> c(24);
  for (int i = 0; i < 4; ++i) {
    c[i] = sig(sc[0] * l[i] + bias[i]) + g.sinkhorn_eps;
    c[4 + i] = 2 * sig(sc[1] * l[4 + i] + bias[4 + i]);
  }
  double M[4][4];
  for (int r = 0; r < 4; ++r) {
    double a[4], mx = -1e300, sum = 0;
    for (int s = 0; s < 4; ++s)
      a[s] = sc[2] * l[8 + 4 * r + s] + bias[8 + 4 * r + s], mx = std::max(mx, a[s]);
    for (int s = 0; s < 4; ++s) sum += std::exp(a[s] - mx);
    for (int s = 0; s < 4; ++s) M[r][s] = std::exp(a[s] - mx) / sum + g.sinkhorn_eps;
  }
  for (int k = 0; k < g.iterations; ++k) {
    if (k > 0)
      for (int r = 0; r < 4; ++r) {
        const double rs = M[r][0] + M[r][1] + M[r][2] + M[r][3];
        for (int s = 0; s < 4; ++s) M[r][s] /= g.sinkhorn_eps + rs;
      }
    for (int s = 0; s < 4; ++s) {
      const double cs = M[0][s] + M[1][s] + M[2][s] + M[3][s];
      for (int r = 0; r < 4; ++r) M[r][s] /= g.sinkhorn_eps + cs;
    }
  }
  for (int r = 0; r < 4; ++r)
    for (int s = 0; s < 4; ++s) c[8 + 4 * r + s] = M[r][s];
  return c;
}

struct Mixes {
  int n, tokens;
  std::vector<float> x, m, sc, bias;
  Mixes(int n_, int tokens_, int rows, uint32_t seed) : n(n_), tokens(tokens_) {
    x = random_floats(size_t(tokens) * 4 * n, seed, -2, 2);
    m = random_floats(size_t(rows) * 4 * n, seed + 1, -0.05f, 0.05f);
    sc = {0.8f, 1.1f, 0.7f};
    bias = random_floats(rows, seed + 2, -0.5f, 0.5f);
  }
};

TEST(HcMixes, CoefficientsMatchTheReferenceAndSinkhornNormalisesColumns) {
  Mixes mx(64, 3, 24, 70);
  const int K = 256;
  for (int iters : {1, 20}) {
    SCOPED_TRACE(iters);
    HcGeometry g{64, 1e-6f, 1e-6f, iters};
    Dev<float> dx(mx.x), dm(mx.m), dsc(mx.sc), db(mx.bias), part(3 * 8 * 25), coef(3 * 24);
    hc_mixes(dx.get(), dm.get(), dsc.get(), db.get(), 3, &g, part.get(), coef.get(), nullptr);
    const auto c = coef.download();
    for (int t = 0; t < 3; ++t) {
      const auto want = ref_coefs(&mx.x[t * K], mx.m, mx.sc.data(), mx.bias.data(), K, g);
      for (int i = 0; i < 24; ++i) ASSERT_NEAR(want[i], c[t * 24 + i], 1e-5) << t << " " << i;
      for (int s = 0; s < 4; ++s) {
        double col = 0;
        for (int r = 0; r < 4; ++r) col += c[t * 24 + 8 + 4 * r + s];
        EXPECT_NEAR(1.0, col, 1e-5);
      }
    }
  }
}

TEST(HcMixes, SeventyTokensTakeTheGroupPathThenThePerRowPath) {
  const int n = 2048, K = 8192, tokens = 70;
  Mixes mx(n, tokens, 24, 71);
  HcGeometry g{n, 1e-6f, 1e-6f, 3};
  Dev<float> dx(mx.x), dm(mx.m), dsc(mx.sc), db(mx.bias), part(tokens * 8 * 25), coef(tokens * 24);
  hc_mixes(dx.get(), dm.get(), dsc.get(), db.get(), tokens, &g, part.get(), coef.get(), nullptr);
  const auto all_p = part.download();
  const auto all_c = coef.download();
  // Single tokens take the per-row path: their partials and coefficients are the same bits.
  for (int t : {0, 63, 64, 69}) {
    SCOPED_TRACE(t);
    Dev<float> one(std::vector<float>(mx.x.begin() + size_t(t) * K, mx.x.begin() + size_t(t + 1) * K));
    Dev<float> p1(8 * 25), c1(24);
    hc_mixes(one.get(), dm.get(), dsc.get(), db.get(), 1, &g, p1.get(), c1.get(), nullptr);
    EXPECT_EQ(std::vector<float>(all_p.begin() + t * 200, all_p.begin() + (t + 1) * 200), p1.download());
    EXPECT_EQ(std::vector<float>(all_c.begin() + t * 24, all_c.begin() + (t + 1) * 24), c1.download());
  }
  const auto want = ref_coefs(&mx.x[size_t(66) * K], mx.m, mx.sc.data(), mx.bias.data(), K, g);
  for (int i = 0; i < 24; ++i) EXPECT_NEAR(want[i], all_c[66 * 24 + i], 1e-5);
}

TEST(HcMixes, PlainFormsAndGeometryRefusals) {
  Mixes mx(32, 2, 8, 72);
  const int K = 128;
  HcPlainGeometry g{32, 1e-6f, 0.01f, 2.0f};
  for (int R : {8, 4}) {
    SCOPED_TRACE(R);
    const int stride = R == 8 ? 24 : 4;
    Dev<float> dx(mx.x), dm(mx.m), dsc(mx.sc), db(mx.bias), part(2 * 8 * (R + 1)), coef(2 * 24);
    coef.fill_bytes(0x7f);
    hc_mixes_plain(dx.get(), dm.get(), dsc.get(), db.get(), 2, R, &g, part.get(), coef.get(), nullptr);
    const auto c = coef.download();
    for (int t = 0; t < 2; ++t) {
      const auto l = logits(&mx.x[t * K], mx.m, R, K, g.eps);
      for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(sig(mx.sc[0] * l[i] + mx.bias[i]) + 0.01, c[t * stride + i], 1e-5);
        if (R == 8) {
          EXPECT_NEAR(2 * sig(mx.sc[1] * l[4 + i] + mx.bias[4 + i]) + 0.01, c[t * stride + 4 + i], 1e-5);
        }
      }
      if (R == 8) {
        for (int k = 0; k < 16; ++k) EXPECT_EQ(k / 4 == k % 4 ? 1.0f : 0.0f, c[t * 24 + 8 + k]);
      }
    }
    if (R == 4) {
      uint32_t bits;
      std::memcpy(&bits, &c[8], 4);
      EXPECT_EQ(0x7f7f7f7fu, bits);  // 4 coefficients per token only
    }
  }
  HcGeometry bad{2052, 1e-6f, 1e-6f, 1};  // K = 8208 is not a multiple of 32
  HcPlainGeometry bad_plain{2052, 1e-6f, 0, 1};
  EXPECT_THROW(hc_mixes(nullptr, nullptr, nullptr, nullptr, 1, &bad, nullptr, nullptr, nullptr),
               std::invalid_argument);
  EXPECT_THROW(
      hc_mixes_plain(nullptr, nullptr, nullptr, nullptr, 1, 8, &bad_plain, nullptr, nullptr, nullptr),
      std::invalid_argument);
  EXPECT_THROW(hc_mixes_plain(nullptr, nullptr, nullptr, nullptr, 1, 6, &g, nullptr, nullptr, nullptr),
               std::invalid_argument);
  HcGeometry no_iter{64, 1e-6f, 1e-6f, 0};
  EXPECT_THROW(hc_mixes(nullptr, nullptr, nullptr, nullptr, 1, &no_iter, nullptr, nullptr, nullptr),
               std::invalid_argument);
  // Zero tokens: nothing is launched (the null pointers are never touched).
  HcGeometry ok{64, 1e-6f, 1e-6f, 1};
  hc_mixes(nullptr, nullptr, nullptr, nullptr, 0, &ok, nullptr, nullptr, nullptr);
  hc_pre(nullptr, nullptr, 24, 0, 64, nullptr, nullptr);
  hc_post(nullptr, nullptr, nullptr, 24, 0, 64, nullptr, nullptr);
}

TEST(HcMixes, PreAndPostMixInStreamOrderAndPostMayWriteInPlace) {
  const int n = 520, tokens = 2, stride = 24;
  const auto x = random_floats(tokens * 4 * n, 73), y = random_floats(tokens * n, 74);
  const auto c = random_floats(tokens * stride, 75, 0, 1);
  Dev<float> dx(x), dy(y), dc(c), pre(tokens * n), post(tokens * 4 * n), inplace(x);
  hc_pre(dx.get(), dc.get(), stride, tokens, n, pre.get(), nullptr);
  hc_post(dy.get(), dx.get(), dc.get(), stride, tokens, n, post.get(), nullptr);
  hc_post(dy.get(), inplace.get(), dc.get(), stride, tokens, n, inplace.get(), nullptr);
  const auto hp = pre.download(), hq = post.download();
  EXPECT_EQ(hq, inplace.download());
  for (int t = 0; t < tokens; ++t) {
    const float* ct = &c[t * stride];
    const float* xt = &x[t * 4 * n];
    for (int j = 0; j < n; ++j) {
      ASSERT_EQ(std::fmaf(xt[3 * n + j], ct[3],
                          std::fmaf(xt[2 * n + j], ct[2], std::fmaf(xt[n + j], ct[1], xt[j] * ct[0]))),
                hp[t * n + j]);
      for (int s = 0; s < 4; ++s) {
        float v = y[t * n + j] * ct[4 + s];
        for (int r = 0; r < 4; ++r) v = std::fmaf(xt[r * n + j], ct[8 + 4 * r + s], v);
        ASSERT_EQ(v, hq[(t * 4 + s) * n + j]);
      }
    }
  }
}

}  // namespace
}  // namespace trevik::kernels
