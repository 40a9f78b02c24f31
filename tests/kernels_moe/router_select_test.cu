// The family routers: logits against a CPU model of their summation order, and the selection
// with its scoring modes, bias, resident prior and weight rules.
#include <cuda_bf16.h>
#include <gtest/gtest.h>

#include <algorithm>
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

// Every logits shape (the 2304-wide pair and eight-expert kernels, the register-held rows at
// 3072 and 5120 with their expert ranges) keeps the summation order of the model.
TEST(Router, LogitsShapesKeepTheOrder) {
  struct Case {
    int hidden, experts, rows;
    bool bf16;
  };
  const Case cases[] = {
      {2304, 32, 1, false},    // one row: the plain kernel
      {2304, 64, 5, false},    // two experts per block
      {2304, 64, 40, false},   // eight experts per block
      {3072, 64, 70, false},   // registers, eight expert ranges of 8
      {3072, 32, 512, true},   // two ranges of 16, bf16 weights
      {5120, 32, 256, false},  // four ranges of 8: a partial group of 32
      {2304, 32, 40, true},    // bf16 has no 2304 shape
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "hidden " << c.hidden << " experts " << c.experts << " rows " << c.rows
                                    << " bf16 " << c.bf16);
    std::mt19937 g(static_cast<unsigned>(c.hidden + c.rows));
    std::normal_distribution<float> d(0.0f, 1.0f);
    tk::RouterGeom geom;
    geom.n_expert = c.experts;
    geom.hidden = c.hidden;
    geom.top_k = 2;
    std::vector<float> x(static_cast<size_t>(c.rows) * c.hidden),
        w(static_cast<size_t>(c.experts) * c.hidden);
    for (float& v : x) v = d(g);
    std::vector<uint16_t> wb(w.size());
    for (size_t i = 0; i < w.size(); ++i) {
      wb[i] = __bfloat16_as_ushort(__float2bfloat16_rn(d(g) * 0.1f));
      const uint32_t bits = static_cast<uint32_t>(wb[i]) << 16;
      std::memcpy(&w[i], &bits, 4);
    }
    Dev<float> dx(x), dw(w), out(static_cast<size_t>(c.rows) * c.experts, -3.0f);
    Dev<uint16_t> dwb(wb);
    if (c.bf16)
      tk::router_logits_bf16(dx.p, dwb.p, c.rows, &geom, out.p, nullptr);
    else
      tk::router_logits(dx.p, dw.p, c.rows, &geom, out.p, nullptr);
    const auto got = out.get();
    size_t bad = 0;
    for (int r = 0; r < c.rows; ++r)
      for (int e = 0; e < c.experts; ++e) {
        const float want = logit_model(x.data() + static_cast<size_t>(r) * c.hidden,
                                       w.data() + static_cast<size_t>(e) * c.hidden, c.hidden);
        const float v = got[static_cast<size_t>(r) * c.experts + e];
        if (std::memcmp(&want, &v, 4) != 0 && bad++ < 5)
          ADD_FAILURE() << "row " << r << " expert " << e << ": " << v << " want " << want;
      }
    EXPECT_EQ(0u, bad);
  }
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

// The selection score of a logit, as the kernels compute it.
float score(float x, int mode) {
  if (mode == 0) return x > 20.0f ? std::sqrt(x) : std::sqrt(std::log(1.0f + std::exp(x)));
  if (mode == 1) return 1.0f / (1.0f + std::exp(-x));
  return x;
}

// The warp selection (128 and 256 experts) against the block selection (forced by a prior over
// an empty residency table) and a CPU ranking: the same ids and bit-identical weights over every
// score mode, ties, NaN and infinite logits.
TEST(Router, WarpSelectionMatchesTheBlockSelection) {
  for (int n : {128, 256}) {
    for (int mode : {0, 1, 2, 3}) {
      for (int k : {1, 6, 16}) {
        for (bool with_bias : {false, true}) {
          SCOPED_TRACE(testing::Message()
                       << "experts " << n << " mode " << mode << " k " << k << " bias " << with_bias);
          std::mt19937 g(static_cast<unsigned>(n + 7 * mode + 131 * k + with_bias));
          std::normal_distribution<float> d(0.0f, 2.0f);
          const int rows = 7;
          std::vector<float> logits(static_cast<size_t>(rows * n));
          for (float& v : logits) v = std::round(d(g) * 4.0f) / 4.0f;  // many ties
          logits[static_cast<size_t>(1 * n + 5)] = std::numeric_limits<float>::quiet_NaN();
          logits[static_cast<size_t>(2 * n + 77)] = INFINITY;
          logits[static_cast<size_t>(3 * n + 3)] = -INFINITY;
          for (int e = 0; e < n; ++e)
            logits[static_cast<size_t>(4 * n + e)] = std::numeric_limits<float>::quiet_NaN();
          for (int e = 0; e < n; e += 3)
            logits[static_cast<size_t>(5 * n + e)] = 1.5f;  // one value, many ids
          std::vector<float> bias(static_cast<size_t>(n));
          for (float& v : bias) v = std::round(d(g)) / 8.0f;
          tk::RouterGeom geom;
          geom.n_expert = n;
          geom.top_k = k;
          geom.scale = 1.5f;
          geom.score_mode = mode;
          const Selected warp = select(logits, with_bias ? &bias : nullptr, rows, geom);
          std::vector<int32_t> none(static_cast<size_t>(n), -1);
          Dev<int32_t> table(none);
          geom.tabs.tables[0] = table.p;
          geom.tabs.n_tables = 1;
          geom.prior = 1.0f;
          const Selected block = select(logits, with_bias ? &bias : nullptr, rows, geom);
          EXPECT_EQ(block.ids, warp.ids);
          EXPECT_EQ(0, std::memcmp(block.w.data(), warp.w.data(), 4 * block.w.size()));
          for (int r = 0; r < rows; ++r) {
            std::vector<std::pair<float, int>> sel;
            for (int e = 0; e < n; ++e) {
              float v = score(logits[static_cast<size_t>(r * n + e)], mode) +
                        (with_bias ? bias[static_cast<size_t>(e)] : 0.0f);
              if (v != v) v = -INFINITY;
              sel.push_back({v, e});
            }
            std::stable_sort(sel.begin(), sel.end(), [](auto& a, auto& b) { return a.first > b.first; });
            for (int i = 0; i < k; ++i)
              EXPECT_EQ(sel[static_cast<size_t>(i)].second, warp.ids[static_cast<size_t>(r * k + i)])
                  << r << " " << i;
          }
        }
      }
    }
  }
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
