// Expert planning, the counting sort and the 2048-wide block kernels against CPU references.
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

std::vector<int32_t> random_ids(int n, int experts, std::mt19937& g) {
  std::uniform_int_distribution<int> d(0, experts - 1);
  std::vector<int32_t> v(static_cast<size_t>(n));
  for (auto& x : v) x = d(g);
  return v;
}

// Plans ids over E experts (address 0: not on this GPU) and checks every output against a plain
// stable grouping; the hit counters start at 1.
void check_plan(const std::vector<int32_t>& ids, int rows, int k, const std::vector<uint64_t>& addr) {
  const int E = static_cast<int>(addr.size());
  Dev<int32_t> dids(ids), gs(E + 2, -1), ng(1, -1), pair_of(ids.size(), -1), row_of(ids.size(), -1),
      nh(1, -1);
  Dev<uint64_t> daddr(addr), gw(E, 7), head(8, 7);
  Dev<uint32_t> hits(E, 1);
  tk::moe_plan(dids.p, rows, k, E, daddr.p, gw.p, gs.p, ng.p, pair_of.p, row_of.p, nullptr, hits.p, head.p,
               nh.p);
  std::vector<uint64_t> want_w;
  std::vector<int32_t> want_start, want_pairs;
  std::vector<uint32_t> want_hits(static_cast<size_t>(E), 1);
  for (int e = 0; e < E; ++e) {
    std::vector<int32_t> mine;
    for (int i = 0; i < rows * k; ++i)
      if (ids[static_cast<size_t>(i)] == e && addr[static_cast<size_t>(e)] != 0) mine.push_back(i);
    if (mine.empty()) continue;
    want_w.push_back(addr[static_cast<size_t>(e)]);
    want_start.push_back(static_cast<int32_t>(want_pairs.size()));
    want_pairs.insert(want_pairs.end(), mine.begin(), mine.end());
    want_hits[static_cast<size_t>(e)] += static_cast<uint32_t>(mine.size());
  }
  const int G = static_cast<int>(want_w.size());
  const int T = static_cast<int>(want_pairs.size());
  ASSERT_EQ(G, ng.get()[0]);
  const auto gwv = gw.get();
  const auto gsv = gs.get();
  for (int i = 0; i < G; ++i) {
    EXPECT_EQ(want_w[static_cast<size_t>(i)], gwv[static_cast<size_t>(i)]) << i;
    EXPECT_EQ(want_start[static_cast<size_t>(i)], gsv[static_cast<size_t>(i)]) << i;
  }
  EXPECT_EQ(T, gsv[static_cast<size_t>(G)]);
  EXPECT_EQ(T, gsv[static_cast<size_t>(G + 1)]);
  const auto po = pair_of.get(), ro = row_of.get();
  for (int i = 0; i < T; ++i) {
    EXPECT_EQ(want_pairs[static_cast<size_t>(i)], po[static_cast<size_t>(i)]) << i;
    EXPECT_EQ(want_pairs[static_cast<size_t>(i)] / k, ro[static_cast<size_t>(i)]) << i;
  }
  for (int i = T; i < rows * k; ++i) EXPECT_EQ(-1, po[static_cast<size_t>(i)]) << "past T: " << i;
  EXPECT_EQ(want_hits, hits.get());
  const auto hv = head.get();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(i < G ? want_w[static_cast<size_t>(i)] : 0u, hv[static_cast<size_t>(i)]);
  EXPECT_EQ(std::min(G, 8), nh.get()[0]);
}

TEST(MoePlan, GroupsUsedExpertsInOrderWithStablePairs) {
  std::mt19937 g(3);
  {
    const int rows = 512, k = 8, E = 40;  // 4096 pairs
    auto ids = random_ids(rows * k, E, g);
    ids[5] = -1;  // outside the range: left out
    ids[6] = 40;  // likewise
    ids[7] = 9;   // expert 9 is not on this GPU
    std::vector<uint64_t> addr(E);
    for (int e = 0; e < E; ++e) addr[static_cast<size_t>(e)] = e == 9 ? 0 : 0x1000 + 16 * e;
    for (auto& id : ids)
      if (id == 30) id = 31;  // expert 30 is never routed
    check_plan(ids, rows, k, addr);
  }
  {
    // Every thread an expert: 2,048 pairs over 256 experts, with one expert routed by several
    // warps of every chunk and a stretch of one expert (one match set per warp).
    const int rows = 256, k = 8, E = 256;
    auto ids = random_ids(rows * k, E, g);
    for (int i = 0; i < rows * k; i += 7) ids[static_cast<size_t>(i)] = 255;
    for (int i = 300; i < 700; ++i) ids[static_cast<size_t>(i)] = 17;
    std::vector<uint64_t> addr(E);
    for (int e = 0; e < E; ++e) addr[static_cast<size_t>(e)] = e % 50 == 3 ? 0 : 0x8000 + 64 * e;
    check_plan(ids, rows, k, addr);
  }
  {
    // Fewer than eight groups: the head table is filled with zeros past them; an expert not on
    // this GPU routed 5 times makes T = P - 5.
    const int rows = 3, k = 3;
    std::vector<int32_t> ids = {4, 1, 4, 2, 2, 2, 2, 2, 0};
    std::vector<uint64_t> addr = {0x10, 0x20, 0, 0x40, 0x50};
    check_plan(ids, rows, k, addr);
  }
}

TEST(MoePlan, Refusals) {
  EXPECT_THROW(
      tk::moe_plan(nullptr, 4097, 1, 8, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
      std::runtime_error);
  EXPECT_THROW(
      tk::moe_plan(nullptr, 1, 1, 257, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
      std::runtime_error);
  tk::moe_plan(nullptr, 0, 8, 8, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);  // nothing
}

TEST(MoeSort, StableCountingSort) {
  std::mt19937 g(8);
  for (const auto& [pairs, E] : {std::pair{1025, 7}, std::pair{3000, 512}, std::pair{10, 3}}) {
    SCOPED_TRACE(pairs);
    auto ids = random_ids(pairs, E, g);
    ids[2] = -1;
    const int k = 5;
    Dev<int32_t> dids(ids), scratch(static_cast<size_t>(tk::moe_sort_scratch_bytes(pairs, E) / 4), 0),
        off(static_cast<size_t>(E + 1), -1), ro(ids.size(), -1), po(ids.size(), -1), eo(ids.size(), -1);
    tk::moe_sort(dids.p, 1, pairs, E, scratch.p, off.p, ro.p, po.p, eo.p, nullptr);
    (void)k;
    std::vector<int32_t> order;
    for (int e = 0; e < E; ++e)
      for (int i = 0; i < pairs; ++i)
        if (ids[static_cast<size_t>(i)] == e) order.push_back(i);
    const auto offs = off.get(), pv = po.get(), ev = eo.get(), rv = ro.get();
    EXPECT_EQ(static_cast<int>(order.size()), offs[static_cast<size_t>(E)]);
    for (size_t i = 0; i < order.size(); ++i) {
      ASSERT_EQ(order[i], pv[i]) << i;
      EXPECT_EQ(ids[static_cast<size_t>(order[i])], ev[i]);
      EXPECT_EQ(0, rv[i]);  // one row of `pairs` picks
    }
    EXPECT_EQ(-1, pv[order.size()]);  // the -1 pair is not written
  }
  EXPECT_EQ(2 * 7 * 4, tk::moe_sort_scratch_bytes(1025, 7));
  EXPECT_THROW(tk::moe_sort(nullptr, 1, 1, 513, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
               std::runtime_error);
}

// --- the 2048-wide block kernels ---

std::vector<float> softmax_topk_reference(const std::vector<float>& x, int E, int k, std::vector<int>& ids) {
  float m = -INFINITY;
  for (int e = 0; e < E; ++e) m = std::fmax(m, x[static_cast<size_t>(e)]);
  std::vector<float> p(static_cast<size_t>(E));
  for (int e = 0; e < E; ++e) p[static_cast<size_t>(e)] = std::exp(x[static_cast<size_t>(e)] - m);
  // Per-thread partials (256 threads), warp sums, warp totals in order.
  float warp_total[8] = {};
  for (int w = 0; w < 8; ++w) {
    float lanes[32] = {};
    for (int l = 0; l < 32; ++l)
      for (int e = 32 * w + l; e < E; e += 256) lanes[l] += p[static_cast<size_t>(e)];
    for (int o = 16; o > 0; o >>= 1) {
      float nl[32];
      for (int l = 0; l < 32; ++l) nl[l] = lanes[l] + lanes[l ^ o];
      std::memcpy(lanes, nl, sizeof lanes);
    }
    warp_total[w] = lanes[0];
  }
  float sum = 0.0f;
  for (float t : warp_total) sum += t;
  for (float& v : p) v = v / sum;
  std::vector<bool> taken(static_cast<size_t>(E));
  std::vector<float> vals;
  float total = 0.0f;
  ids.clear();
  for (int i = 0; i < k; ++i) {
    int best = -1;
    for (int e = 0; e < E; ++e) {
      if (taken[static_cast<size_t>(e)]) continue;
      const float v = p[static_cast<size_t>(e)];
      if (best < 0 || v > p[static_cast<size_t>(best)] ||
          (std::isnan(p[static_cast<size_t>(best)]) && !std::isnan(v)))
        best = e;
    }
    taken[static_cast<size_t>(best)] = true;
    ids.push_back(best);
    const float v = std::isnan(p[static_cast<size_t>(best)]) ? 0.0f : p[static_cast<size_t>(best)];
    vals.push_back(v);
    total += v;
  }
  const float inv = 1.0f / std::fmax(total, 1.0f / 16384);
  for (float& v : vals) v = v * inv;
  return vals;
}

TEST(MoeBlock, TopKMatchesTheReference) {
  std::mt19937 g(12);
  std::normal_distribution<float> d(0.0f, 2.0f);
  const int E = 300, k = 8, stride = E + 1, rows = 3;
  std::vector<float> logits(static_cast<size_t>(rows * stride));
  for (float& v : logits) v = d(g);
  logits[5] = logits[9] = 30.0f;  // equal probabilities: the smaller id first
  for (int e = 0; e < E; ++e)
    logits[static_cast<size_t>(2 * stride + e)] = std::numeric_limits<float>::quiet_NaN();
  logits[static_cast<size_t>(2 * stride + 17)] = 1.0f;
  Dev<float> x(logits), w(static_cast<size_t>(rows * k), -1.0f);
  Dev<int32_t> ids(static_cast<size_t>(rows * k), -1);
  tk::moe::top_k(x.p, stride, rows, E, k, ids.p, w.p, nullptr);
  const auto gi = ids.get();
  const auto gw = w.get();
  for (int r = 0; r < rows; ++r) {
    std::vector<float> row(logits.begin() + r * stride, logits.begin() + r * stride + E);
    std::vector<int> want_ids;
    const auto want = softmax_topk_reference(row, E, k, want_ids);
    for (int i = 0; i < k; ++i) {
      EXPECT_EQ(want_ids[static_cast<size_t>(i)], gi[static_cast<size_t>(r * k + i)]) << r << " " << i;
      EXPECT_EQ(0, std::memcmp(&want[static_cast<size_t>(i)], &gw[static_cast<size_t>(r * k + i)], 4))
          << r << " " << i;
    }
  }
  EXPECT_EQ(5, gi[0]);
  EXPECT_EQ(9, gi[1]);
  // The NaN row: every pick a distinct valid expert.
  std::vector<int> picks(gi.begin() + 2 * k, gi.begin() + 3 * k);
  std::sort(picks.begin(), picks.end());
  EXPECT_EQ(picks.end(), std::unique(picks.begin(), picks.end()));
  for (int id : picks) EXPECT_TRUE(id >= 0 && id < E);
  EXPECT_DEATH(tk::moe::top_k(x.p, stride, 1, 513, 8, ids.p, w.p, nullptr), "moe top_k: 513 experts, 8 used");
  EXPECT_DEATH(tk::moe::top_k(x.p, stride, 1, 8, 17, ids.p, w.p, nullptr), "moe top_k: 8 experts, 17 used");
}

TEST(MoeBlock, GroupLeavesOutIdsOutsideTheRange) {
  std::mt19937 g(2);
  const int E = 20, rows = 64, k = 4;
  auto ids = random_ids(rows * k, E, g);
  ids[3] = -1;
  ids[4] = 20;
  ids[5] = 1 << 20;
  Dev<int32_t> dids(ids), off(E + 1, -1), ro(ids.size(), -1), po(ids.size(), -1), eo(ids.size(), -1);
  tk::moe::group(dids.p, rows, k, E, off.p, ro.p, po.p, eo.p, nullptr);
  const auto offs = off.get(), pv = po.get(), ev = eo.get(), rv = ro.get();
  int n = 0;
  for (int e = 0; e < E; ++e) {
    std::vector<int32_t> want, got;
    for (int i = 0; i < rows * k; ++i)
      if (ids[static_cast<size_t>(i)] == e) want.push_back(i);
    EXPECT_EQ(n, offs[static_cast<size_t>(e)]);
    for (int p = offs[static_cast<size_t>(e)]; p < offs[static_cast<size_t>(e) + 1]; ++p) {
      got.push_back(pv[static_cast<size_t>(p)]);
      EXPECT_EQ(e, ev[static_cast<size_t>(p)]);
      EXPECT_EQ(pv[static_cast<size_t>(p)] / k, rv[static_cast<size_t>(p)]);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(want, got) << e;
    n += static_cast<int>(want.size());
  }
  EXPECT_EQ(rows * k - 3, offs[E]);
  EXPECT_DEATH(tk::moe::group(dids.p, 32769, 1, E, off.p, ro.p, po.p, eo.p, nullptr),
               "moe group: 20 experts, 32769 pairs");
}

uint16_t bf16_bits(float f) {
  return __bfloat16_as_ushort(__float2bfloat16_rn(f));
}
float bf16_float(uint16_t b) {
  const uint32_t x = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &x, 4);
  return f;
}

TEST(MoeBlock, RouterLogits) {
  std::mt19937 g(6);
  std::normal_distribution<float> d(0.0f, 1.0f);
  const int rows = 5, E = 11, stride = 12;
  std::vector<float> x(static_cast<size_t>(rows * 2048));
  for (float& v : x) v = d(g);
  std::vector<uint16_t> w(static_cast<size_t>(E * 2048));
  for (auto& v : w) v = bf16_bits(d(g) * 0.05f);
  Dev<float> dx(x), lg(static_cast<size_t>(rows * stride), 123.0f);
  Dev<uint16_t> dw(w);
  tk::moe::router(dx.p, dw.p, rows, 2048, E, lg.p, stride, nullptr);
  const auto got = lg.get();
  for (int r = 0; r < rows; ++r) {
    for (int e = 0; e < E; ++e) {
      double ref = 0, mag = 0;
      for (int i = 0; i < 2048; ++i) {
        const double p = static_cast<double>(bf16_float(w[static_cast<size_t>(e * 2048 + i)])) *
                         x[static_cast<size_t>(r * 2048 + i)];
        ref += p;
        mag += std::fabs(p);
      }
      EXPECT_NEAR(ref, got[static_cast<size_t>(r * stride + e)], 1e-5 * mag + 1e-6);
    }
    EXPECT_EQ(123.0f, got[static_cast<size_t>(r * stride + E)]);  // the column past the experts
  }
  EXPECT_DEATH(tk::moe::router(dx.p, dw.p, rows, 2560, E, lg.p, stride, nullptr),
               "moe router: hidden 2560 \\(the kernel is built for 2048\\)");
}

TEST(MoeBlock, CombineIntoTheResidual) {
  const int tokens = 3, width = 300;
  std::mt19937 g(9);
  std::normal_distribution<float> d(0.0f, 1.0f);
  for (int k : {0, 2}) {
    SCOPED_TRACE(k);
    std::vector<float> rows(static_cast<size_t>(tokens * std::max(k, 1) * width)),
        wts(static_cast<size_t>(tokens * std::max(k, 1)));
    std::vector<float> gate(static_cast<size_t>(tokens * 4)), shared(static_cast<size_t>(tokens * width));
    std::vector<uint16_t> out(static_cast<size_t>(tokens * width)), half_rows(rows.size());
    for (auto& v : rows) v = d(g);
    for (size_t i = 0; i < rows.size(); ++i) {
      half_rows[i] = __half_as_ushort(__float2half_rn(rows[i]));
      rows[i] = __half2float(__ushort_as_half(half_rows[i]));  // the same values in both forms
    }
    for (auto& v : wts) v = std::fabs(d(g));
    for (auto& v : gate) v = d(g);
    for (auto& v : shared) v = d(g);
    for (auto& v : out) v = bf16_bits(d(g));
    std::vector<uint16_t> want = out;
    for (int t = 0; t < tokens; ++t) {
      const float e = static_cast<float>(
          std::exp2(static_cast<double>(-gate[static_cast<size_t>(t * 4)] * 1.4426950408889634f)));
      const float gg = 1.0f / (1.0f + e);
      for (int c = 0; c < width; ++c) {
        float acc = 0.0f;
        for (int j = 0; j < k; ++j)
          acc = std::fmaf(wts[static_cast<size_t>(t * k + j)],
                          rows[static_cast<size_t>((t * k + j) * width + c)], acc);
        const size_t o = static_cast<size_t>(t * width + c);
        want[o] = bf16_bits((acc + bf16_float(out[o])) + gg * shared[o]);
      }
    }
    Dev<float> dr(rows), dwt(wts), dg(gate), ds(shared);
    Dev<uint16_t> dh(half_rows), o1(out), o2(out);
    tk::moe::combine(o1.p, dr.p, dwt.p, dg.p, 4, ds.p, tokens, k, width, nullptr);
    tk::moe::combine_half(o2.p, dh.p, dwt.p, dg.p, 4, ds.p, tokens, k, width, nullptr);
    EXPECT_EQ(want, o1.get());
    EXPECT_EQ(want, o2.get());
  }
}

TEST(MoeBlock, ExpertBytes) {
  EXPECT_EQ(1769472, tk::moe_expert_bytes(2048, 512));
  EXPECT_EQ(1769616, tk::moe_expert_stride(2048, 512));
}

}  // namespace
