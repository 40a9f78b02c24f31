// The kernel frame (copy choice, bfloat16 rounding, launch errors), routing and the expert
// combines against CPU models of their arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "models.h"
#include "prefill/kernels/prefill_kernels.h"

namespace {

using namespace prefill_test;
namespace pf = trevik::prefill;

TEST(PrefillFrame, GeometryPicksTheCopyAtEveryCall) {
  // gate_attn writes H x 256 values a row: 24 heads in the flash copy, 16 in the others.
  const struct {
    int geometry;
    int heads;
  } cases[] = {{0, 24}, {3, 24}, {-1, 24}, {1, 16}, {2, 16}};
  for (const auto& c : cases) {
    GeometryScope scope(c.geometry);
    EXPECT_EQ(pf::current_geometry().heads, c.heads);
    Dev<float> a(std::vector<float>(24 * 256, 1.0f)), q(std::vector<float>(24 * 512, 0.0f));
    Dev<uint16_t> o(24 * 256, 0xFFFF);
    pf::gate_attn(a.p, q.p, o.p, 1, nullptr);
    const auto got = o.get();
    const auto written = std::count(got.begin(), got.end(), f16(0.5f));
    EXPECT_EQ(written, c.heads * 256) << "geometry " << c.geometry;
  }
}

TEST(PrefillFrame, Bf16RoundsToNearestEvenOnTheBitPattern) {
  const float cases[][2] = {
      {1.0f + 1.0f / 256, 1.0f},                          // halfway: even (1)
      {1.0f + 3.0f / 256, 1.0f + 1.0f / 64},              // halfway: even (1 + 1/64)
      {std::nextafter(1.0f + 1.0f / 256, 2.0f), 1.0f + 1.0f / 128},
      {std::numeric_limits<float>::max(), INFINITY},
      {-2.5f, -2.5f},
  };
  std::vector<float> in;
  for (const auto& c : cases) in.push_back(c[0]);
  Dev<float> din(in);
  Dev<uint16_t> out(in.size()), low(in.size());
  pf::to_bf16(din.p, out.p, static_cast<int64_t>(in.size()), nullptr, low.p);
  const auto got = out.get(), lo = low.get();
  for (size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(bf(got[i]), cases[i][1]) << i;
    if (std::isfinite(cases[i][1])) {
      EXPECT_EQ(lo[i], bf16(in[i] - bf(got[i]))) << i;
    }
  }
}

TEST(PrefillFrameDeathTest, FailedLaunchNamesTheOperation) {
  // Zero rows make an empty grid, which the launch refuses.
  EXPECT_EXIT(pf::gate_attn(nullptr, nullptr, nullptr, 0, nullptr), testing::ExitedWithCode(1),
              "^trevik: error: prefill gate_attn: [^\n]+\n$");
  EXPECT_EXIT(pf::moe_combine(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 8, nullptr),
              testing::ExitedWithCode(1), "prefill moe_combine: ");
}

// The warp algorithm of the routing kernel, lane by lane.
void route_model(const std::vector<float>& logits, int rows, int n, int k, bool renorm, std::vector<int>& ids,
                 std::vector<float>& w) {
  const int e = n / 32;
  ids.assign(static_cast<size_t>(rows * k), -1);
  w.assign(static_cast<size_t>(rows * k), 0.0f);
  auto butterfly = [](std::vector<float> v, auto op) {
    for (int off = 16; off > 0; off >>= 1) {
      std::vector<float> next(32);
      for (int l = 0; l < 32; ++l) next[l] = op(v[l], v[l ^ off]);
      v = next;
    }
    return v[0];
  };
  for (int r = 0; r < rows; ++r) {
    std::vector<std::vector<float>> p(32, std::vector<float>(e));
    std::vector<float> lane_max(32, -INFINITY), lane_sum(32, 0.0f), picked(32, 0.0f), mine(32, 0.0f);
    for (int l = 0; l < 32; ++l)
      for (int j = 0; j < e; ++j) {
        p[l][j] = logits[static_cast<size_t>(r) * n + l + 32 * j];
        lane_max[l] = std::fmax(lane_max[l], p[l][j]);
      }
    const float mx = butterfly(lane_max, [](float a, float b) { return std::fmax(a, b); });
    for (int l = 0; l < 32; ++l)
      for (int j = 0; j < e; ++j) {
        p[l][j] = std::exp(p[l][j] - mx);
        lane_sum[l] += p[l][j];
      }
    const float inv = 1.0f / butterfly(lane_sum, [](float a, float b) { return a + b; });
    for (auto& lane : p)
      for (auto& x : lane) {
        x *= inv;
        if (std::isnan(x)) x = -3.4028235e38f;
      }
    for (int round = 0; round < k; ++round) {
      std::vector<float> bv(32);
      std::vector<int> bi(32);
      for (int l = 0; l < 32; ++l) {
        bv[l] = p[l][0], bi[l] = l;
        for (int j = 1; j < e; ++j)
          if (p[l][j] > bv[l]) bv[l] = p[l][j], bi[l] = l + 32 * j;
      }
      for (int off = 16; off > 0; off >>= 1) {
        auto nv = bv;
        auto ni = bi;
        for (int l = 0; l < 32; ++l) {
          const float ov = bv[l ^ off];
          const int oi = bi[l ^ off];
          if (ov > bv[l] || (ov == bv[l] && oi < bi[l])) nv[l] = ov, ni[l] = oi;
        }
        bv = nv, bi = ni;
      }
      const int idx = bi[0];
      p[idx & 31][idx >> 5] = -INFINITY;
      picked[idx & 31] += bv[0];
      ids[static_cast<size_t>(r * k + round)] = idx;
      mine[round] = bv[0];
    }
    const float s = butterfly(picked, [](float a, float b) { return a + b; });
    for (int j = 0; j < k; ++j)
      w[static_cast<size_t>(r * k + j)] = renorm ? mine[j] / std::fmax(s, 6.1035156e-05f) : mine[j];
  }
}

TEST(PrefillRoute, MatchesTheWarpModelBitForBit) {
  const int rows = 11;
  for (int n : {256, 512})
    for (int k : {8, 10})
      for (bool renorm : {false, true}) {
        auto logits = random_floats(static_cast<size_t>(rows * n), 7u + n + k, -4, 4);
        // Row 1: all equal; row 2: a tie for the last pick; row 3: a NaN logit; row 4: infinities.
        std::fill(logits.begin() + n, logits.begin() + 2 * n, 0.25f);
        for (int i = 0; i < n; ++i) logits[2 * n + i] = -10.0f;
        for (int i = 0; i < k - 1; ++i) logits[2 * n + 3 * i + 1] = 5.0f;
        logits[2 * n + 200] = 3.0f;
        logits[2 * n + 77] = 3.0f;
        logits[3 * n + 17] = NAN;
        logits[4 * n + 5] = INFINITY;
        Dev<float> dl(logits), dw(static_cast<size_t>(rows * k));
        Dev<int32_t> di(static_cast<size_t>(rows * k));
        pf::route(dl.p, di.p, dw.p, rows, n, k, nullptr, renorm);
        std::vector<int> ids;
        std::vector<float> w;
        route_model(logits, rows, n, k, renorm, ids, w);
        const auto gi = di.get();
        const auto gw = dw.get();
        for (size_t i = 0; i < ids.size(); ++i) {
          ASSERT_EQ(gi[i], ids[i]) << n << " " << k << " " << renorm << " at " << i;
          ASSERT_EQ(bits(gw[i]), bits(w[i])) << n << " " << k << " " << renorm << " at " << i;
        }
        // The equal row picks 0..k-1; the tie goes to the lower expert (77); the NaN row picks 0..k-1.
        for (int j = 0; j < k; ++j) {
          EXPECT_EQ(gi[static_cast<size_t>(k + j)], j);
          EXPECT_EQ(gi[static_cast<size_t>(3 * k + j)], j);
          // Renormalised, the sum of the picks is -inf, so the floor 2^-14 divides: -inf.
          EXPECT_EQ(gw[static_cast<size_t>(3 * k + j)], renorm ? -INFINITY : -3.4028235e38f);
        }
        EXPECT_EQ(gi[static_cast<size_t>(2 * k + k - 1)], 77);
        EXPECT_FLOAT_EQ(gw[static_cast<size_t>(k)], renorm ? 1.0f / k : 1.0f / n);
      }
}

TEST(PrefillRoute, OtherShapesGoToTheGeneralRouter) {
  const struct {
    int n, k;
  } cases[] = {{384, 8}, {256, 6}, {128, 8}};
  for (const auto& c : cases) {
    const int rows = 3;
    const auto logits = random_floats(static_cast<size_t>(rows * c.n), 3u + c.n, -3, 3);
    Dev<float> dl(logits), dw(static_cast<size_t>(rows * c.k));
    Dev<int32_t> di(static_cast<size_t>(rows * c.k), -5);
    pf::route(dl.p, di.p, dw.p, rows, c.n, c.k, nullptr, true);
    const auto gi = di.get();
    const auto gw = dw.get();
    for (int r = 0; r < rows; ++r) {
      // The k largest logits, highest first.
      std::vector<int> order(static_cast<size_t>(c.n));
      for (int i = 0; i < c.n; ++i) order[static_cast<size_t>(i)] = i;
      std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return logits[static_cast<size_t>(r * c.n + a)] > logits[static_cast<size_t>(r * c.n + b)];
      });
      float s = 0;
      for (int j = 0; j < c.k; ++j) {
        EXPECT_EQ(gi[static_cast<size_t>(r * c.k + j)], order[static_cast<size_t>(j)]);
        s += gw[static_cast<size_t>(r * c.k + j)];
      }
      EXPECT_NEAR(s, 1.0f, 1e-5f);
    }
  }
}

TEST(PrefillRoute, CountsOnlyValidIdsExactly) {
  for (int64_t count : {int64_t{37}, int64_t{20000}}) {
    const int n = 256;
    std::vector<int32_t> ids(static_cast<size_t>(count));
    std::vector<uint32_t> want(n, 3);
    for (int64_t i = 0; i < count; ++i) {
      ids[static_cast<size_t>(i)] = static_cast<int32_t>((i * 7919) % (n + 2)) - 1;  // -1 .. n
      const int32_t id = ids[static_cast<size_t>(i)];
      if (id >= 0 && id < n) ++want[static_cast<size_t>(id)];
    }
    Dev<int32_t> di(ids);
    Dev<uint32_t> counters(std::vector<uint32_t>(n, 3));
    pf::route_count(di.p, count, counters.p, n, nullptr);
    EXPECT_EQ(counters.get(), want) << count;
  }
}

// The combine of one element as the kernels chain it.
template <class T>
std::vector<uint16_t> combine_model(const std::vector<T>& expert, const std::vector<int32_t>& rows_of,
                                    const std::vector<float>& w, const std::vector<uint16_t>& shared,
                                    const std::vector<float>& gate, int64_t rows, int picks, int64_t width) {
  std::vector<uint16_t> out(static_cast<size_t>(rows * width));
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = 0; c < width; ++c) {
      float acc = 0;
      for (int j = 0; j < picks; ++j) {
        const int64_t row = rows_of[static_cast<size_t>(r * picks + j)];
        float v;
        if constexpr (sizeof(T) == 2)
          v = bf(expert[static_cast<size_t>(row * width + c)]);
        else
          v = expert[static_cast<size_t>(row * width + c)];
        acc = std::fmaf(w[static_cast<size_t>(r * picks + j)], v, acc);
      }
      acc = std::fmaf(sigmoid_fast(gate[static_cast<size_t>(r)]), bf(shared[static_cast<size_t>(r * width + c)]), acc);
      out[static_cast<size_t>(r * width + c)] = bf16(acc);
    }
  return out;
}

TEST(PrefillCombine, EqualsTheScalarChainForEveryPickCount) {
  for (int geometry : {0, 2}) {
    GeometryScope scope(geometry);
    const int64_t width = pf::current_geometry().width, rows = 3, experts = 12;
    for (int picks : {0, 8, 9, 10}) {
      std::vector<int32_t> rows_of(static_cast<size_t>(rows * std::max(picks, 1)));
      for (size_t i = 0; i < rows_of.size(); ++i) rows_of[i] = static_cast<int32_t>((i * 5 + 3) % experts);
      const auto w = random_floats(rows_of.size(), 11u + picks, 0, 1);
      const auto expert = random_floats(static_cast<size_t>(experts * width), 12u + picks, -2, 2);
      const auto shared = random_bf16(static_cast<size_t>(rows * width), 13u + picks, -2, 2);
      const std::vector<float> gate = {0.0f, -1.5f, 2.25f};
      Dev<int32_t> dr(rows_of);
      Dev<float> dw(w), de(expert), dg(gate);
      Dev<uint16_t> ds(shared), out(static_cast<size_t>(rows * width));
      pf::moe_combine(de.p, dr.p, dw.p, ds.p, dg.p, out.p, rows, picks, nullptr);
      EXPECT_EQ(out.get(), combine_model(expert, rows_of, w, shared, gate, rows, picks, width)) << picks;
      if (picks == 0) {
        // The gated shared row alone; a gate of 0 halves it.
        const auto got = out.get();
        EXPECT_EQ(bf(got[5]), round_bf(0.5f * bf(shared[5])));
      }
      if (picks == 8 || picks == 10) {
        std::vector<uint16_t> expert16(expert.size());
        for (size_t i = 0; i < expert.size(); ++i) expert16[i] = bf16(expert[i]);
        Dev<uint16_t> de16(expert16), out16(static_cast<size_t>(rows * width));
        pf::moe_combine16(de16.p, dr.p, dw.p, ds.p, dg.p, out16.p, rows, picks, nullptr);
        EXPECT_EQ(out16.get(), combine_model(expert16, rows_of, w, shared, gate, rows, picks, width)) << picks;
      }
    }
  }
}

TEST(PrefillCombineDeathTest, Bf16CombineRefusesOtherPickCounts) {
  EXPECT_EXIT(pf::moe_combine16(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 4, 9, nullptr),
              testing::ExitedWithCode(1), "^trevik: error: moe_combine16: 9 picks\n$");
}

}  // namespace
