// The native router, its planning forms, the route prior and the tail skip against CPU models.
#include <gtest/gtest.h>
#include <trevik/kernels/fast_math.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "../support/device_vector.h"
#include "kernels/decode_moe/native_router.h"

namespace {

namespace tk = trevik::kernels;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

float butterfly(std::vector<float> v) {
  for (int d = 16; d > 0; d >>= 1) {
    std::vector<float> n(32);
    for (int l = 0; l < 32; ++l) n[l] = v[l] + v[l ^ d];
    v = n;
  }
  return v[0];
}

// Softmax as the warp computes it: lane l holds experts l + 32 j.
std::vector<float> softmax(const float* x, int n) {
  const int V = n / 32;
  float m = -INFINITY;
  for (int e = 0; e < n; ++e) m = std::fmax(m, x[e]);
  std::vector<float> e(n), lane(32, 0.0f);
  for (int l = 0; l < 32; ++l)
    for (int j = 0; j < V; ++j) {
      e[l + 32 * j] = tk::fast_exp2((x[l + 32 * j] - m) * 1.4426950408889634f);
      lane[l] += e[l + 32 * j];
    }
  const float r = tk::fast_rcp(butterfly(lane));
  for (auto& v : e) {
    v = v * r;
    if (std::isnan(v)) v = -3.4028235e38f;
  }
  return e;
}

struct Picks {
  std::vector<int32_t> ids;
  std::vector<float> w;
};

// Picks by score (larger first, smaller id on ties); weights from the plain probabilities.
Picks select(const std::vector<float>& score, const std::vector<float>& p, int K, bool norm) {
  const int n = static_cast<int>(p.size());
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return score[a] > score[b]; });
  Picks r;
  std::vector<float> lane(32, 0.0f);
  for (int i = 0; i < K; ++i) {
    r.ids.push_back(order[i]);
    lane[order[i] % 32] += p[order[i]];
  }
  const float S = butterfly(lane);
  for (int i = 0; i < K; ++i) {
    const float pi = p[order[i]];
    r.w.push_back(norm ? pi * tk::fast_rcp(std::fmax(S, 6.103515625e-05f)) : pi);
  }
  return r;
}

std::vector<float> logits(int rows, int n, uint32_t seed) {
  std::mt19937 g(seed);
  std::normal_distribution<float> d(0.0f, 2.0f);
  std::vector<float> v(static_cast<size_t>(rows * n));
  for (auto& x : v) x = d(g);
  if (rows * n > 300) {
    v[7] = v[200] = 9.0f;  // equal logits: expert 7 before 200
    v[n + 3] = NAN;        // a NaN probability goes last
  }
  return v;
}

struct RouterWindow {
  int rows, n, k;
  bool norm;
};

TEST(NativeRouter, RoutesEveryInstanceLikeTheModel) {
  cudaStream_t s;
  CUDA_OK(cudaStreamCreate(&s));
  const RouterWindow cases[] = {{1, 256, 8, true}, {3, 512, 10, false}, {5, 256, 10, true}, {2, 512, 8, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, " << c.n << " experts, k " << c.k);
    const auto x = logits(c.rows, c.n, static_cast<uint32_t>(c.n + c.k));
    Dev<float> dx(x), w(static_cast<size_t>(c.rows * c.k));
    Dev<int32_t> ids(static_cast<size_t>(c.rows * c.k));
    if (c.rows == 1 && c.norm)
      tk::native_route(dx.p, ids.p, w.p, c.n, c.k, s);
    else
      tk::native_route_multi(dx.p, ids.p, w.p, c.rows, c.n, c.k, s, c.norm);
    const auto gi = ids.get();
    const auto gw = w.get();
    for (int r = 0; r < c.rows; ++r) {
      const auto p = softmax(x.data() + r * c.n, c.n);
      const auto want = select(p, p, c.k, c.norm);
      for (int i = 0; i < c.k; ++i) {
        EXPECT_EQ(want.ids[i], gi[r * c.k + i]) << "row " << r << " pick " << i;
        EXPECT_EQ(want.w[i], gw[r * c.k + i]) << "row " << r << " pick " << i;
      }
      if (r == 1 && c.n * c.rows > 300) {
        EXPECT_NE(3, gi[r * c.k]);
      }
    }
    if (c.n * c.rows > 300) {
      EXPECT_EQ(7, gi[0]);
      EXPECT_EQ(200, gi[1]);
    }
  }
  CUDA_OK(cudaStreamDestroy(s));
}

TEST(NativeRouter, TinyProbabilitiesStayFiniteWithTheClampedDivisor) {
  cudaStream_t s;
  CUDA_OK(cudaStreamCreate(&s));
  std::vector<float> x(256, -200.0f);
  x[0] = 0.0f;  // one expert takes almost all the mass; the other picks are tiny
  Dev<float> dx(x), w(8);
  Dev<int32_t> ids(8);
  // The picks after the first hold probabilities near e^-200: their weights must stay finite.
  tk::native_route(dx.p, ids.p, w.p, 256, 8, s);
  for (float v : w.get()) EXPECT_TRUE(std::isfinite(v));
  CUDA_OK(cudaStreamDestroy(s));
}

// The plan a window of ids gives: positions by expert in first-appearance order, groups of 8.
void expect_plan(const std::vector<int32_t>& ids, int K, const std::vector<int32_t>& slot, int64_t cap,
                 const std::vector<int32_t>& plan, uint64_t arena, int64_t slot_bytes) {
  const tk::ResidentPlanLayout L{cap};
  const int E = static_cast<int>(ids.size());
  std::vector<int> experts;
  for (int id : ids)
    if (std::find(experts.begin(), experts.end(), id) == experts.end()) experts.push_back(id);
  int groups = 0, pos = 0;
  const uint64_t* gw = reinterpret_cast<const uint64_t*>(plan.data() + L.group_weights());
  for (int x : experts) {
    std::vector<int> mine;
    for (int e = 0; e < E; ++e)
      if (ids[e] == x) mine.push_back(e);
    for (size_t j = 0; j < mine.size(); j += 8) {
      EXPECT_EQ(pos + static_cast<int>(j), plan[L.group_start() + groups]) << "group " << groups;
      EXPECT_EQ(arena + static_cast<uint64_t>(slot[x]) * slot_bytes, gw[groups]) << "group " << groups;
      ++groups;
    }
    for (int e : mine) {
      EXPECT_EQ(e, plan[L.entry_index() + pos]) << "position " << pos;
      EXPECT_EQ(e / K, plan[L.entry_row() + pos]) << "position " << pos;
      ++pos;
    }
  }
  EXPECT_EQ(groups, plan[0]);
  EXPECT_EQ(E, plan[1]);
  EXPECT_EQ(0, plan[2]);
  EXPECT_EQ(E, plan[L.group_start() + groups]);
  EXPECT_EQ(E, plan[L.entry_total()]);
}

TEST(NativeRouter, PlansEveryWindowSizeAndRaisesTheMissFlag) {
  cudaStream_t s;
  CUDA_OK(cudaStreamCreate(&s));
  struct Case {
    int rows, n, k;
    bool miss;
  } cases[] = {{1, 256, 8, false}, {4, 256, 8, false}, {3, 512, 10, false}, {10, 256, 8, false},
               {9, 256, 8, false}, {40, 512, 10, false}, {3, 256, 8, true}, {12, 256, 10, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, " << c.n << " experts, k " << c.k);
    const int64_t cap = 400;
    auto x = logits(c.rows, c.n, static_cast<uint32_t>(c.rows * 7 + c.k));
    // Make every row pick expert 5 first so that one expert gathers more than 8 entries.
    for (int r = 0; r < c.rows; ++r) x[static_cast<size_t>(r * c.n + 5)] = 40.0f;
    std::vector<int32_t> slot(static_cast<size_t>(c.n));
    for (int e = 0; e < c.n; ++e) slot[e] = (e * 37) % c.n;
    if (c.miss) {
      const auto p = softmax(x.data() + c.n, c.n);  // row 1's second pick is not resident
      slot[select(p, p, c.k, true).ids[1]] = -1;
    }
    Dev<float> dx(x), w(static_cast<size_t>(c.rows * c.k));
    Dev<int32_t> ids(static_cast<size_t>(c.rows * c.k)), dslot(slot);
    tk::ResidentPlanLayout L{cap};
    Dev<int32_t> plan(static_cast<size_t>(L.words()), 77);
    Dev<uint32_t> miss(1, 0);
    const uint64_t arena = 0x40000000;
    tk::ResidentPlanArgs a{dslot.p, c.n, reinterpret_cast<const uint8_t*>(arena), nullptr, 4096, plan.p, cap, miss.p};
    tk::native_route_plan(dx.p, ids.p, w.p, c.rows, c.n, c.k, true, a, s);
    const auto gi = ids.get();
    const auto gp = plan.get();
    for (int r = 0; r < c.rows; ++r) {
      const auto p = softmax(x.data() + r * c.n, c.n);
      const auto want = select(p, p, c.k, true);
      for (int i = 0; i < c.k; ++i) ASSERT_EQ(want.ids[i], gi[r * c.k + i]) << "row " << r;
    }
    if (c.miss) {
      EXPECT_EQ(1u, miss.get()[0]);
      EXPECT_EQ(0, gp[0]);
      EXPECT_EQ(0, gp[1]);
      EXPECT_EQ(0, gp[2]);
    } else {
      EXPECT_EQ(0u, miss.get()[0]);
      expect_plan(gi, c.k, slot, cap, gp, arena, 4096);
      if (c.rows >= 9) {
        EXPECT_GT(gp[0], static_cast<int>(std::set<int32_t>(gi.begin(), gi.end()).size()) - 1)
            << "expert 5 owns two groups";
      }
    }
  }
  CUDA_OK(cudaStreamDestroy(s));
}

TEST(NativeRouter, RefusesWhatItCannotServe) {
  cudaStream_t s;
  CUDA_OK(cudaStreamCreate(&s));
  Dev<float> x(512 * 200), w(2000);
  Dev<int32_t> ids(2000), slot(512), plan(20000);
  tk::ResidentPlanArgs a{slot.p, 512, nullptr, nullptr, 64, plan.p, 80, nullptr};
  const auto text = [](auto&& f) {
    try {
      f();
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ("native router: not built for these experts and picks",
            text([&] { tk::native_route(x.p, ids.p, w.p, 384, 8, s); }));
  EXPECT_EQ("native router requires a stream, aligned spans, and disjoint outputs",
            text([&] { tk::native_route(x.p, ids.p, reinterpret_cast<float*>(ids.p + 4), 256, 8, s); }));
  EXPECT_EQ("native router (multi) requires a stream and aligned [n,experts]/[n,k] buffers",
            text([&] { tk::native_route_multi(x.p, ids.p, w.p, 0, 256, 8, s, true); }));
  EXPECT_EQ("native router (plan) requires a stream, aligned buffers, a plan and at most 1024 entries",
            text([&] { tk::native_route_plan(x.p, ids.p, w.p, 103, 512, 10, true, a, s); }));
  EXPECT_EQ("native router (plan): 90 entries exceed the plan's capacity of 80",
            text([&] { tk::native_route_plan(x.p, ids.p, w.p, 9, 512, 10, true, a, s); }));
  EXPECT_EQ("native router (plan): not built for these experts and picks",
            text([&] { tk::native_route_plan(x.p, ids.p, w.p, 1, 512, 9, true, a, s); }));
  CUDA_OK(cudaStreamDestroy(s));
}

TEST(RoutePrior, PrefersHeldExpertsAndKeepsPlainWeights) {
  cudaStream_t s;
  CUDA_OK(cudaStreamCreate(&s));
  const int rows = 3;
  const auto x = logits(rows, 512, 99);
  std::vector<int32_t> t0(512, -1), t1(512, -1);
  for (int e = 0; e < 512; e += 3) t0[e] = e;
  for (int e = 1; e < 512; e += 7) t1[e] = 0;
  Dev<int32_t> d0(t0), d1(t1);
  for (int n_tables : {0, 2}) {
    for (float lambda : {1.5f, 16.0f}) {
      SCOPED_TRACE(testing::Message() << n_tables << " tables, lambda " << lambda);
      tk::ResidentTabs tabs;
      tabs.tables[0] = d0.p;
      tabs.tables[1] = d1.p;
      tabs.n_tables = n_tables;
      Dev<float> dx(x), w(rows * 10);
      Dev<int32_t> ids(rows * 10);
      Dev<tk::RouteStats> stats(1, tk::RouteStats{});
      tk::native_route_prior(dx.p, tabs, lambda, ids.p, w.p, rows, stats.p, s);
      const auto gi = ids.get();
      const auto gw = w.get();
      uint64_t changed = 0, not_held = 0;
      const float mult = std::exp(lambda);
      for (int r = 0; r < rows; ++r) {
        const auto p = softmax(x.data() + r * 512, 512);
        std::vector<float> score(p);
        const auto held = [&](int e) { return n_tables > 0 && (t0[e] >= 0 || t1[e] >= 0); };
        for (int e = 0; e < 512; ++e)
          if (held(e)) score[e] = mult * p[e];
        const auto want = select(score, p, 10, true);
        auto sorted = p;
        std::sort(sorted.rbegin(), sorted.rend());
        for (int i = 0; i < 10; ++i) {
          EXPECT_EQ(want.ids[i], gi[r * 10 + i]);
          EXPECT_EQ(want.w[i], gw[r * 10 + i]);
          changed += p[want.ids[i]] < sorted[9];
          not_held += !held(want.ids[i]);
        }
      }
      const auto st = stats.get()[0];
      EXPECT_EQ(30u, st.prior_picks);
      EXPECT_EQ(changed, st.prior_changed);
      EXPECT_EQ(not_held, st.prior_not_held);
      if (n_tables == 0) {
        EXPECT_EQ(30u, st.prior_not_held);
        EXPECT_EQ(0u, st.prior_changed);
      } else {
        EXPECT_GT(st.prior_changed, 0u) << "the case must move some picks";
      }
    }
  }
  CUDA_OK(cudaStreamDestroy(s));
}

TEST(RouteTailSkip, DropsOnlyExpertsThatEveryRowHasInItsTail) {
  // Three rows of k = 4, R = 2. Expert 9 (not held) is last in rows 0 and 2: dropped in both.
  // Expert 8 (not held) is first in row 1 and last in row 0: kept in both. Expert 6 is held.
  // Row 2 has two equal weights: the earlier ranks first (entry 9 is rank 1, entry 10 rank 2).
  const std::vector<int32_t> ids = {1, 2, 8, 9, 8, 3, 4, 6, 5, 7, 6, 9};
  const std::vector<float> w = {0.4f, 0.3f, 0.2f, 0.1f, 0.5f, 0.2f, 0.2f, 0.1f, 0.6f, 0.15f, 0.15f, 0.1f};
  std::vector<int32_t> held(16, -1);
  held[1] = held[2] = held[3] = held[4] = held[5] = held[6] = held[7] = 0;
  Dev<int32_t> dh(held);
  struct Case {
    int R, k, entries, tables;
    std::vector<int> dropped;
  } cases[] = {
      {2, 4, 12, 1, {3, 11}},
      {0, 4, 12, 1, {}},   // R = 0: nothing
      {4, 4, 12, 1, {}},   // R >= k: nothing
      {2, 4, 12, 0, {3, 6, 7, 10, 11}},  // no tables: every valid expert is missing; 8 is saved by row 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "R " << c.R << ", tables " << c.tables);
    Dev<int32_t> d_ids(ids);
    Dev<float> d_w(w);
    Dev<tk::RouteStats> stats(1, tk::RouteStats{});
    tk::ResidentTabs tabs;
    tabs.tables[0] = dh.p;
    tabs.n_tables = c.tables;
    tk::route_tail_skip(d_ids.p, d_w.p, tabs, c.entries, c.k, c.R, 16, stats.p, nullptr);
    auto want_ids = ids;
    auto want_w = w;
    for (int e : c.dropped) {
      want_ids[e] = -1;
      want_w[e] = 0.0f;
    }
    EXPECT_EQ(want_ids, d_ids.get());
    EXPECT_EQ(want_w, d_w.get());
    const auto st = stats.get()[0];
    const bool ran = c.R >= 1 && c.R < c.k;
    EXPECT_EQ(ran ? 12u : 0u, st.tail_entries);
    EXPECT_EQ(ran ? (c.tables ? 4u : 12u) : 0u, st.tail_missing);
    EXPECT_EQ(c.dropped.size(), st.tail_dropped);
  }
  // At R 1 with no tables only the experts some row ranks first survive (1, 8 and 5).
  Dev<int32_t> d_ids(ids);
  Dev<float> d_w(w);
  tk::route_tail_skip(d_ids.p, d_w.p, tk::ResidentTabs{}, 12, 4, 1, 16, nullptr, nullptr);
  EXPECT_EQ((std::vector<int32_t>{1, -1, 8, -1, 8, -1, -1, -1, 5, -1, -1, -1}), d_ids.get());
}

}  // namespace

#undef CUDA_OK
