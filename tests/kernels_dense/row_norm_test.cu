// Row norms: RMS norm, the fused hyper-connection pre-mix norm and the double-precision layer norm.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "../kernels_attention/attn_test_util.h"
#include "kernels/dense/row_norm.h"

namespace trevik::kernels {
namespace {

using namespace testing;

std::vector<double> ref_rms(const float* x, const float* w, int n, float eps) {
  double ss = 0;
  for (int j = 0; j < n; ++j) ss += double(x[j]) * x[j];
  const double k = 1 / std::sqrt(eps + ss / n);
  std::vector<double> y(n);
  for (int j = 0; j < n; ++j) y[j] = w[j] * (k * x[j]);
  return y;
}

TEST(RowNorm, RmsNormAtTheWidestWidth) {
  const int rows = 2, n = 8192;
  const auto x = random_floats(rows * n, 60, -3, 3), w = random_floats(n, 61, 0.5f, 1.5f);
  Dev<float> dx(x), dw(w), dy(rows * n);
  row_rms_norm(dx.get(), dw.get(), rows, n, 1e-6f, dy.get(), nullptr);
  const auto y = dy.download();
  for (int r = 0; r < rows; ++r) {
    const auto want = ref_rms(&x[r * n], w.data(), n, 1e-6f);
    for (int j = 0; j < n; ++j) ASSERT_NEAR(want[j], y[r * n + j], 1e-5 * std::max(1.0, std::fabs(want[j])));
  }
  EXPECT_THROW(row_rms_norm(dx.get(), dw.get(), rows, 8196, 1e-6f, dy.get(), nullptr), std::invalid_argument);
  try {
    row_rms_norm(dx.get(), dw.get(), rows, 8190, 1e-6f, dy.get(), nullptr);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("row norm: unsupported width", e.what());
  }
  row_rms_norm(dx.get(), dw.get(), rows, 0, 1e-6f, dy.get(), nullptr);  // accepted, writes nothing
  row_rms_norm(dx.get(), dw.get(), 0, n, 1e-6f, dy.get(), nullptr);     // no rows: nothing launched
  EXPECT_EQ(y, dy.download());
}

TEST(RowNorm, PreMixNormMatchesTheMixAndItsNorm) {
  const int tokens = 3, n = 1000, stride = 24;
  const auto x = random_floats(tokens * 4 * n, 62, -2, 2), w = random_floats(n, 63, 0.5f, 1.5f);
  auto coef = random_floats(tokens * stride, 64, 0, 1);
  coef[0] = 1, coef[1] = 0, coef[2] = 0, coef[3] = 0;  // token 0: stream 0 alone
  Dev<float> dx(x), dw(w), dc(coef), dh(tokens * n), dy(tokens * n);
  hc_pre_rms_norm(dx.get(), dc.get(), stride, dw.get(), tokens, n, 1e-6f, dh.get(), dy.get(), nullptr);
  const auto h = dh.download(), y = dy.download();
  for (int t = 0; t < tokens; ++t) {
    std::vector<float> mix(n);
    const float* c = &coef[t * stride];
    for (int j = 0; j < n; ++j) {
      const float* xs = &x[t * 4 * n];
      mix[j] = std::fmaf(xs[3 * n + j], c[3],
                         std::fmaf(xs[2 * n + j], c[2], std::fmaf(xs[n + j], c[1], xs[j] * c[0])));
      ASSERT_EQ(mix[j], h[t * n + j]);
    }
    const auto want = ref_rms(mix.data(), w.data(), n, 1e-6f);
    for (int j = 0; j < n; ++j) ASSERT_NEAR(want[j], y[t * n + j], 1e-5 * std::max(1.0, std::fabs(want[j])));
  }
  for (int j = 0; j < n; ++j) ASSERT_EQ(x[j], h[j]);
}

TEST(RowNorm, LayerNormIsTheDoubleModelBitForBit) {
  const int rows = 130, n = 300;  // two blocks of 128 rows
  auto x = random_floats(rows * n, 65, -5, 5);
  for (int j = 0; j < n; ++j) x[7 * n + j] = 2.5f;  // a constant row
  const auto w = random_floats(n, 66, 0.5f, 1.5f), b = random_floats(n, 67);
  Dev<float> dx(x), dw(w), db(b), dy(rows * n);
  layernorm(dx.get(), dw.get(), db.get(), rows, n, 1e-5f, dy.get(), nullptr);
  const auto y = dy.download();
  for (int r = 0; r < rows; ++r) {
    double sum = 0;
    for (int j = 0; j < n; ++j) sum += x[r * n + j];
    const double mean = sum / n;
    double var = 0;
    for (int j = 0; j < n; ++j) var = std::fma(x[r * n + j] - mean, x[r * n + j] - mean, var);
    var /= n;
    const double rstd = 1.0 / std::sqrt(var + static_cast<double>(1e-5f));
    for (int j = 0; j < n; ++j)
      ASSERT_EQ(static_cast<float>(std::fma(rstd * (x[r * n + j] - mean), double(w[j]), double(b[j]))),
                y[r * n + j]);
  }
  for (int j = 0; j < n; ++j) ASSERT_EQ(b[j], y[7 * n + j]);  // var 0: y = b
  EXPECT_THROW(layernorm(dx.get(), dw.get(), db.get(), rows, 4097, 1e-5f, dy.get(), nullptr),
               std::invalid_argument);
  EXPECT_THROW(layernorm(dx.get(), dw.get(), db.get(), rows, 0, 1e-5f, dy.get(), nullptr),
               std::invalid_argument);
}

}  // namespace
}  // namespace trevik::kernels
