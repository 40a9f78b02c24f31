// The family routers: logits against a CPU model of their summation order, and the selection
// with its scoring modes, bias, resident prior and weight rules.
#include <cuda_bf16.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "../support/device_vector.h"
#include "kernels/moe/moe.h"

namespace {

namespace tk = trevik::kernels;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;

// Thread chunks 4 x (t + 256 i) by fused multiply-adds, warp butterflies, warp partials in order.
float logit_model(const float* x, const float* w, int H) {
  float lanes[256];
  for (int t = 0; t < 256; ++t) {
    float acc = 0.0f;
    for (int c = 4 * t; c < H; c += 1024)
      for (int q = 0; q < 4; ++q) acc = std::fmaf(w[c + q], x[c + q], acc);
    lanes[t] = acc;
  }
  float total = 0.0f;
  for (int wp = 0; wp < 8; ++wp) {
    float* l = lanes + 32 * wp;
    for (int o = 16; o > 0; o >>= 1) {
      float n[32];
      for (int i = 0; i < 32; ++i) n[i] = l[i] + l[i ^ o];
      std::memcpy(l, n, sizeof n);
    }
    total += l[0];
  }
  return total;
}

TEST(Router, LogitsFloatAndBf16) {
  std::mt19937 g(31);
  std::normal_distribution<float> d(0.0f, 1.0f);
  tk::RouterGeom geom;
  geom.n_expert = 64;
  geom.hidden = 1152;
  geom.top_k = 4;
  const int rows = 11;
  std::vector<float> x(static_cast<size_t>(rows * geom.hidden)),
      w(static_cast<size_t>(geom.n_expert * geom.hidden));
  for (float& v : x) v = d(g);
  std::vector<uint16_t> wb(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    wb[i] = __bfloat16_as_ushort(__float2bfloat16_rn(d(g) * 0.1f));
    const uint32_t bits = static_cast<uint32_t>(wb[i]) << 16;
    std::memcpy(&w[i], &bits, 4);
  }
  Dev<float> dx(x), dw(w), l1(static_cast<size_t>(rows * geom.n_expert)),
      l2(static_cast<size_t>(rows * geom.n_expert));
  Dev<uint16_t> dwb(wb);
  tk::router_logits(dx.p, dw.p, rows, &geom, l1.p, nullptr);
  tk::router_logits_bf16(dx.p, dwb.p, rows, &geom, l2.p, nullptr);
  const auto a = l1.get(), b = l2.get();
  for (int r = 0; r < rows; ++r)
    for (int e = 0; e < geom.n_expert; ++e) {
      const float want = logit_model(x.data() + r * geom.hidden, w.data() + e * geom.hidden, geom.hidden);
      const size_t i = static_cast<size_t>(r * geom.n_expert + e);
      EXPECT_EQ(0, std::memcmp(&want, &a[i], 4)) << r << " " << e;
      EXPECT_EQ(0, std::memcmp(&want, &b[i], 4)) << r << " " << e;
    }
  tk::RouterGeom bad = geom;
  bad.hidden = 1000;
  EXPECT_THROW(tk::router_logits(dx.p, dw.p, rows, &bad, l1.p, nullptr), std::invalid_argument);
  tk::router_logits(dx.p, dw.p, 0, &bad, l1.p, nullptr);  // no rows: no check
}

struct Selected {
  std::vector<int32_t> ids;
  std::vector<float> w;
};

Selected select(const std::vector<float>& logits, const std::vector<float>* bias, int rows,
                const tk::RouterGeom& g) {
  Dev<float> l(logits), b(bias ? *bias : std::vector<float>{0.0f}),
      w(static_cast<size_t>(rows * g.top_k), -1.0f);
  Dev<int32_t> ids(static_cast<size_t>(rows * g.top_k), -1);
  tk::router_select(l.p, bias ? b.p : nullptr, rows, &g, ids.p, w.p, nullptr);
  return {ids.get(), w.get()};
}

TEST(Router, SelectionModesAndTies) {
  tk::RouterGeom g;
  g.n_expert = 32;
  g.top_k = 3;
  g.scale = 2.0f;
  std::vector<float> logits(32, -5.0f);
  logits[4] = 20.0f;
  logits[9] = 20.5f;
  logits[1] = 20.0f;  // ties with 4: 1 first
  g.score_mode = 0;
  auto s = select(logits, nullptr, 1, g);
  EXPECT_EQ((std::vector<int32_t>{9, 1, 4}), s.ids);
  const float v9 = std::sqrt(20.5f), v1 = std::sqrt(std::log(1.0f + std::exp(20.0f)));
  const float S = v9 + v1 + v1;
  EXPECT_FLOAT_EQ(2.0f * (v9 / (S + 1e-20f)), s.w[0]);
  EXPECT_FLOAT_EQ(2.0f * (v1 / (S + 1e-20f)), s.w[1]);
  g.score_mode = 2;
  s = select(logits, nullptr, 1, g);
  const float e1 = std::exp(20.0f - 20.5f);
  EXPECT_FLOAT_EQ(2.0f * (1.0f / (1.0f + 2 * e1)), s.w[0]);
  EXPECT_FLOAT_EQ(2.0f * (e1 / (1.0f + 2 * e1)), s.w[2]);
  // A bias steers the choice but not the weights.
  g.score_mode = 1;
  std::vector<float> bias(32, 0.0f);
  bias[0] = 10.0f;
  s = select(logits, &bias, 1, g);
  EXPECT_EQ(0, s.ids[0]);
  const float sg0 = 1.0f / (1.0f + std::exp(5.0f)), sg9 = 1.0f / (1.0f + std::exp(-20.5f));
  EXPECT_NEAR(2.0f * sg0 / (sg0 + sg9 + 1.0f / (1.0f + std::exp(-20.0f))), s.w[0], 1e-6f);
  // An infinite score: that pick takes the whole scale.
  g.score_mode = 3;
  logits[7] = INFINITY;
  s = select(logits, nullptr, 1, g);
  EXPECT_EQ(7, s.ids[0]);
  EXPECT_EQ((std::vector<float>{2.0f, 0.0f, 0.0f}), s.w);
  // NaN logits are never preferred.
  logits.assign(32, std::numeric_limits<float>::quiet_NaN());
  logits[30] = -1.0f;
  s = select(logits, nullptr, 1, g);
  EXPECT_EQ(30, s.ids[0]);
  EXPECT_EQ(0, s.ids[1]);
}

TEST(Router, ResidentPrior) {
  tk::RouterGeom g;
  g.n_expert = 64;
  g.top_k = 2;
  g.score_mode = 3;
  std::vector<float> logits(64, 0.0f);
  logits[10] = 3.0f;
  logits[11] = 2.5f;
  logits[40] = 1.0f;
  std::vector<int32_t> table(64, -1);
  table[40] = 0;
  Dev<int32_t> t(table);
  g.tabs.tables[0] = t.p;
  g.tabs.n_tables = 1;
  g.prior = 5.0f;
  auto s = select(logits, nullptr, 1, g);
  EXPECT_EQ((std::vector<int32_t>{40, 10}), s.ids);
  EXPECT_FLOAT_EQ(1.0f / (4.0f + 1e-20f), s.w[0]);  // the plain score, not the bonus
  g.tabs.n_tables = 0;                              // no tables: the prior is off
  s = select(logits, nullptr, 1, g);
  EXPECT_EQ((std::vector<int32_t>{10, 11}), s.ids);
}

TEST(Router, SelectRefusesGeometry) {
  tk::RouterGeom g;
  g.n_expert = 32;
  g.top_k = 17;
  EXPECT_THROW(tk::router_select(nullptr, nullptr, 1, &g, nullptr, nullptr, nullptr), std::invalid_argument);
  g.top_k = 4;
  g.n_expert = 520;
  EXPECT_THROW(tk::router_select(nullptr, nullptr, 1, &g, nullptr, nullptr, nullptr), std::invalid_argument);
  tk::router_select(nullptr, nullptr, 0, &g, nullptr, nullptr, nullptr);
}

}  // namespace
