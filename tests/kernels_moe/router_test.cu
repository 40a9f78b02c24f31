// The exact softmax top-k router against a CPU reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "../support/device_vector.h"
#include "kernels/moe/moe.h"

namespace {

namespace tk = trevik::kernels;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;

void reference(const std::vector<float>& logits, int rows, int n, int k, bool normalise,
               std::vector<int>& ids, std::vector<float>& w) {
  ids.assign(static_cast<size_t>(rows * k), 0);
  w.assign(static_cast<size_t>(rows * k), 0.0f);
  for (int r = 0; r < rows; ++r) {
    const float* x = logits.data() + static_cast<size_t>(r) * n;
    float m = -INFINITY;
    for (int i = 0; i < n; ++i) m = std::fmax(m, x[i]);
    std::vector<double> e(static_cast<size_t>(n));
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += e[static_cast<size_t>(i)] = std::exp(static_cast<double>(x[i]) - m);
    const double inv = static_cast<float>(1.0 / sum);
    std::vector<float> p(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
      p[static_cast<size_t>(i)] = static_cast<float>(e[static_cast<size_t>(i)] * inv);
    std::vector<bool> taken(static_cast<size_t>(n));
    for (int j = 0; j < k; ++j) {
      int best = -1;
      for (int i = 0; i < n; ++i) {
        if (taken[static_cast<size_t>(i)]) continue;
        const float v = p[static_cast<size_t>(i)];
        if (best < 0 ? v > -INFINITY : v > p[static_cast<size_t>(best)]) best = i;
      }
      float wt = 0.0f;
      if (best < 0) {
        best = 0;
        for (int i = 0; i < n; ++i)
          if (!taken[static_cast<size_t>(i)]) {
            best = i;
            break;
          }
      } else {
        wt = p[static_cast<size_t>(best)];
      }
      taken[static_cast<size_t>(best)] = true;
      ids[static_cast<size_t>(r * k + j)] = best;
      w[static_cast<size_t>(r * k + j)] = wt;
    }
    if (normalise) {
      double s = 0;
      for (int j = 0; j < k; ++j) s += w[static_cast<size_t>(r * k + j)];
      s = std::max(s, 1.0 / 16384);
      for (int j = 0; j < k; ++j)
        w[static_cast<size_t>(r * k + j)] = static_cast<float>(w[static_cast<size_t>(r * k + j)] / s);
    }
  }
}

void check(const std::vector<float>& logits, int rows, int n, int k, bool normalise) {
  Dev<float> x(logits), w(static_cast<size_t>(rows * k), -1.0f);
  Dev<int32_t> ids(static_cast<size_t>(rows * k), -5);
  tk::router_top10(x.p, rows, n, k, ids.p, w.p, nullptr, normalise);
  std::vector<int> want_ids;
  std::vector<float> want_w;
  reference(logits, rows, n, k, normalise, want_ids, want_w);
  const auto got_ids = ids.get();
  const auto got_w = w.get();
  for (size_t i = 0; i < got_ids.size(); ++i) {
    EXPECT_EQ(want_ids[i], got_ids[i]) << i;
    EXPECT_EQ(0, std::memcmp(&want_w[i], &got_w[i], 4)) << i << " " << got_w[i] << " want " << want_w[i];
  }
}

TEST(RouterTop10, MatchesTheReference) {
  std::mt19937 g(1);
  std::normal_distribution<float> d(0.0f, 3.0f);
  for (const auto& [n, k] : {std::pair{512, 10}, std::pair{33, 8}, std::pair{4000, 64}, std::pair{5, 9}}) {
    SCOPED_TRACE(n);
    std::vector<float> logits(static_cast<size_t>(3 * n));
    for (float& v : logits) v = d(g);
    logits[3] = logits[7] = 50.0f;  // a tie at the top: the smaller id first
    check(logits, 3, n, k, true);
    check(logits, 3, n, k, false);
  }
}

TEST(RouterTop10, RowsWithoutCandidates) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> logits = {nan, 1.0f, nan, 2.0f, -INFINITY, -INFINITY, -INFINITY, -INFINITY};
  check(logits, 2, 4, 3, true);
  Dev<float> x(logits), w(6, -1.0f);
  Dev<int32_t> ids(6, -5);
  tk::router_top10(x.p, 2, 4, 3, ids.p, w.p, nullptr, false);
  const auto i = ids.get();
  EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 0, 1, 2}), i);  // the first untaken experts, weight 0
  for (float v : w.get()) EXPECT_EQ(0.0f, v == v ? v : 0.0f);
}

TEST(RouterTop10, Refusals) {
  EXPECT_EXIT(tk::router_top10(nullptr, 1, 100, 65, nullptr, nullptr, nullptr, true),
              testing::ExitedWithCode(1), "router_top10: k 65 exceeds the kernel's 64");
  EXPECT_EXIT(tk::router_top10(nullptr, 1, 32769, 8, nullptr, nullptr, nullptr, true),
              testing::ExitedWithCode(1), "router_top10: n_expert 32769 is past the kernel's 32768");
  tk::router_top10(nullptr, 0, 100, 8, nullptr, nullptr, nullptr, true);  // nothing to do
}

}  // namespace
