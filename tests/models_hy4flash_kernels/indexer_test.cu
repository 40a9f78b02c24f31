// The sparse indexer against plain references: pooled keys (within half an f16 step of the exact
// pool), the query rotation, both scoring kernels, and the top-k selection bit for bit, with its
// ties, signed zeros, untouched tokens and tails; the geometry refusals.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "mla_refs.h"
#include "models/hy4flash/kernels/indexer.h"

namespace trevik::models::hy4flash {
namespace {

using testing_support::DeviceVector;
using namespace refs;

IndexerArgs idx_args(int heads, int dim = 128, int pool = 4) {
  IndexerArgs a{};
  a.heads = heads;
  a.dim = dim;
  a.rope_dims = 64;
  a.pool = pool;
  a.rope_theta = 10000.0f;
  a.norm_eps = 1e-6f;
  return a;
}

// One pooled key in double (then rotated as the kernels rotate the f32 row).
std::vector<double> pool_ref(const std::vector<float>& values, const std::vector<float>& gates,
                             const std::vector<float>& ape, const std::vector<float>& norm, const IndexerArgs& a,
                             const int32_t* table, int ring, int f) {
  const int s = f % ring;
  std::vector<double> v(128);
  for (int d = 0; d < 128; ++d) {
    double m = -1e300, sum = 0, acc = 0;
    std::vector<double> g(size_t(a.pool));
    for (int j = 0; j < a.pool; ++j) m = std::fmax(m, g[size_t(j)] = double(gates[size_t(s + j) * 128 + d] + ape[size_t(j) * 128 + d]));
    for (int j = 0; j < a.pool; ++j) sum += std::exp(g[size_t(j)] - m);
    for (int j = 0; j < a.pool; ++j) acc += std::exp(g[size_t(j)] - m) / sum * values[size_t(s + j) * 128 + d];
    v[size_t(d)] = acc;
  }
  double ss = 0;
  for (double x : v) ss += x * x;
  const double r = 1.0 / std::sqrt(ss / 128 + a.norm_eps);
  for (int d = 0; d < 128; ++d) v[size_t(d)] *= r * norm[size_t(d)];
  for (int i = 0; i < a.rope_dims / 2; ++i) {
    const int e = 128 - a.rope_dims + 2 * i;
    const int p = rotary_position_ref(table, a.sections_h, a.sections_w, f, i);
    const float angle = float(p) * std::pow(a.rope_theta, float(-2 * i) / float(a.rope_dims));
    const double c = std::cos(double(angle)), sn = std::sin(double(angle));
    const double x = v[size_t(e)], y = v[size_t(e + 1)];
    v[size_t(e)] = x * c - y * sn;
    v[size_t(e + 1)] = y * c + x * sn;
  }
  return v;
}

TEST(Hy4Indexer, PoolsGroupsIntoF16Keys) {
  const int ring = 16, start = 8, groups = 3;  // tokens 8..19 at ring rows 8..15, 0..3
  const auto values = random_floats(size_t(ring) * 128, 1), gates = random_floats(size_t(ring) * 128, 2, -3, 3);
  const auto ape = random_floats(4 * 128, 3, -0.5f, 0.5f), norm = random_floats(128, 4, 0.5f, 1.5f);
  std::vector<int32_t> table(3 * 32);
  for (int p = 0; p < 32; ++p) {
    table[size_t(3 * p)] = p;
    table[size_t(3 * p + 1)] = p / 2 + 3;
    table[size_t(3 * p + 2)] = p * 3 + 1;
  }
  DeviceVector<float> dv(values), dg(gates), da(ape), dn(norm);
  DeviceVector<int32_t> dt(table);
  for (bool picture : {false, true}) {
    SCOPED_TRACE(picture);
    IndexerArgs a = idx_args(4);
    a.sections_h = 8;
    a.sections_w = 5;
    a.pos_table = picture ? dt.p : nullptr;
    DeviceVector<uint16_t> keys(size_t(8) * 128, 0x7777);
    idx_pool(dv.p, dg.p, da.p, dn.p, a, ring, start, groups, keys.p, nullptr);
    const auto k = keys.get();
    for (int x = 0; x < groups; ++x) {
      const int f = start + 4 * x;
      const auto ref = pool_ref(values, gates, ape, norm, a, picture ? table.data() : nullptr, ring, f);
      for (int d = 0; d < 128; ++d) {
        const double want = ref[size_t(d)], got = half_value(k[size_t(f / 4) * 128 + d]);
        // The f32 pool (fast exp2 and rsqrt, 2^-22 relative) rounded to f16: within half an f16
        // step of the exact value, plus the f32 error at a rounding boundary.
        const double step = std::ldexp(1.0, std::max(-24, std::ilogb(std::fabs(want) + 1e-30) - 10));
        ASSERT_LE(std::fabs(got - want), 0.5 * step + 2e-6 * std::fabs(want)) << "group " << x << " dim " << d;
      }
    }
    for (int b : {0, 1, 5, 6, 7})
      for (int d = 0; d < 128; ++d) ASSERT_EQ(k[size_t(b) * 128 + d], 0x7777) << "block " << b << " written";
  }
  DeviceVector<uint16_t> keys(128, 0);
  const IndexerArgs a = idx_args(4);
  idx_pool(dv.p, dg.p, da.p, dn.p, a, 272, 0, 0, keys.p, nullptr);  // no groups: nothing to do
  idx_pool(dv.p, dg.p, da.p, dn.p, a, 272, 12, 0, keys.p, nullptr);
  struct Bad {
    int ring, start, pool, dim;
  };
  for (const Bad b : {Bad{272, 2, 4, 128}, Bad{272, 0, 9, 128}, Bad{272, 0, 0, 128}, Bad{270, 0, 4, 128},
                      Bad{0, 0, 4, 128}, Bad{272, -4, 4, 128}, Bad{272, 0, 4, 64}}) {
    IndexerArgs bad = a;
    bad.pool = b.pool;
    bad.dim = b.dim;
    try {
      idx_pool(dv.p, dg.p, da.p, dn.p, bad, b.ring, b.start, 1, keys.p, nullptr);
      ADD_FAILURE() << "accepted ring " << b.ring << " start " << b.start << " pool " << b.pool << " dim " << b.dim;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "idx_pool: geometry");
    }
  }
  for (uint16_t v : keys.get()) ASSERT_EQ(v, 0);
}

TEST(Hy4Indexer, RotatesQueryHeadsInPlace) {
  const int heads = 3, tokens = 2, start = 37;
  const IndexerArgs a = idx_args(heads);
  const auto q = random_floats(size_t(tokens) * heads * 128, 5);
  DeviceVector<float> dq(q);
  idx_rope_heads(dq.p, a, start, tokens, nullptr);
  const auto got = dq.get();
  for (int j = 0; j < tokens; ++j)
    for (int h = 0; h < heads; ++h) {
      const size_t o = (size_t(j) * heads + h) * 128;
      for (int d = 0; d < 64; ++d) ASSERT_EQ(bits(got[o + d]), bits(q[o + d]));
      for (int i = 0; i < 32; ++i) {
        float x, y;
        rotate_ref(q[o + 64 + 2 * i], q[o + 65 + 2 * i], start + j, a.rope_theta, i, 64, x, y);
        // cosf and sinf of the float angle against double: within an ulp of values below 2.
        ASSERT_NEAR(got[o + 64 + 2 * i], x, 2e-6f);
        ASSERT_NEAR(got[o + 65 + 2 * i], y, 2e-6f);
      }
    }
}

struct ScoreSetup {
  int heads, dim, tokens, n_keys;
  std::vector<float> q, w;
  std::vector<uint16_t> keys;
  std::vector<int> meta;
  ScoreSetup(int heads_, int dim_, std::vector<int> counts) : heads(heads_), dim(dim_), tokens(int(counts.size())) {
    n_keys = *std::max_element(counts.begin(), counts.end());
    q = random_floats(size_t(tokens) * heads * dim, 11, -1, 1);
    w = random_floats(size_t(tokens) * heads, 12, 0, 1);
    const auto kf = random_floats(size_t(n_keys) * dim, 13, -1, 1);
    for (float f : kf) keys.push_back(half_rn(f));
    for (int c : counts) meta.insert(meta.end(), {c, 0, 0});
  }
  std::vector<float> run(int stride) {
    DeviceVector<float> dq(q), dw(w), out(size_t(tokens) * stride, -9.0f);
    DeviceVector<uint16_t> dk(keys);
    DeviceVector<int> dm(meta);
    IndexerArgs a = idx_args(heads, dim);
    idx_score_blocks(dq.p, dw.p, dk.p, dm.p, n_keys, tokens, a, out.p, stride, nullptr);
    return out.get();
  }
};

TEST(Hy4Indexer, PlainScoresMatchTheReferenceBitForBit) {
  for (auto [heads, dim] : {std::pair{4, 128}, std::pair{16, 64}}) {
    SCOPED_TRACE(heads);
    ScoreSetup s(heads, dim, {300, 0, 129});
    const int stride = 320;
    const auto out = s.run(stride);
    for (int t = 0; t < s.tokens; ++t) {
      const int n = s.meta[size_t(3 * t)];
      for (int b = 0; b < stride; ++b) {
        const float got = out[size_t(t) * stride + b];
        if (b >= n) {
          ASSERT_EQ(got, -9.0f) << "token " << t << " key " << b << " written";
          continue;
        }
        float score = 0.0f;
        for (int h = 0; h < heads; ++h) {
          float dot = 0.0f;
          for (int d = 0; d < dim; ++d)
            dot = std::fmaf(s.q[(size_t(t) * heads + h) * dim + d], half_value(s.keys[size_t(b) * dim + d]), dot);
          score = std::fmaf(s.w[size_t(t) * heads + h], std::fmax(dot, 0.0f), score);
        }
        ASSERT_EQ(bits(got), bits(score)) << "token " << t << " key " << b;
      }
    }
  }
}

TEST(Hy4Indexer, TensorCoreScoresMatchTheReference) {
  ScoreSetup s(16, 128, {700, 5, 512});
  const int stride = 704;
  const auto out = s.run(stride);
  for (int t = 0; t < s.tokens; ++t) {
    const int n = s.meta[size_t(3 * t)];
    for (int b = 0; b < stride; ++b) {
      const float got = out[size_t(t) * stride + b];
      if (b >= n) {
        ASSERT_EQ(got, -9.0f) << "token " << t << " key " << b << " written";
        continue;
      }
      double score = 0, scale = 0;
      for (int h = 0; h < 16; ++h) {
        double dot = 0;
        for (int d = 0; d < 128; ++d)
          dot += double(half_round(s.q[(size_t(t) * 16 + h) * 128 + d])) * half_value(s.keys[size_t(b) * 128 + d]);
        score += s.w[size_t(t) * 16 + h] * std::fmax(dot, 0.0);
        scale += s.w[size_t(t) * 16 + h] * std::fabs(dot);
      }
      // f16 products accumulated in f32 over 128 values and 16 heads: a few f32 steps of the
      // magnitudes summed.
      ASSERT_NEAR(got, score, 1e-6 * scale + 1e-7) << "token " << t << " key " << b;
    }
  }
}

// The cell list the selection writes: the top k blocks by score (ties to the lower block), in
// ascending block order, B cells each, then the tail.
std::vector<int> pick_ref(const std::vector<float>& scores, int k, int B, int base, int tail) {
  std::vector<int> order(scores.size());
  std::iota(order.begin(), order.end(), 0);
  auto key = [&](int i) {
    const uint32_t u = bits(scores[size_t(i)]);
    return u & 0x80000000u ? ~u : u | 0x80000000u;
  };
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return key(x) > key(y); });
  std::vector<int> chosen(order.begin(), order.begin() + std::max(k, 0));
  std::sort(chosen.begin(), chosen.end());
  std::vector<int> cells;
  for (int b : chosen)
    for (int j = 0; j < B; ++j) cells.push_back(b * B + j);
  for (int i = 0; i < tail; ++i) cells.push_back(base + i);
  return cells;
}

TEST(Hy4Indexer, PicksTopBlocksWithTiesSignedZerosAndTails) {
  struct Case {
    std::vector<float> scores;
    int k, B, base, tail;
    std::vector<int> expect;  // when given, the reference's answer is also checked against it
  };
  std::vector<Case> cases = {
      {{1, 2, 2, 2}, 2, 1, 0, 0, {1, 2}},
      {{1, 2, 2, 2}, 2, 4, 16, 3, {4, 5, 6, 7, 8, 9, 10, 11, 16, 17, 18}},
      {{0.0f, -0.0f, 0.0f, -1.0f}, 2, 1, 0, 0, {0, 2}},
      {{-0.0f, -1.0f, -2.0f, 0.0f, -0.5f}, 1, 2, 0, 0, {6, 7}},
      {{3, 1, 2}, 0, 4, 12, 2, {12, 13}},
  };
  // Many blocks with heavy ties across all three radix passes.
  std::vector<float> big(3000);
  std::mt19937 g(5);
  for (auto& v : big) v = float(int(g() % 61) - 30) * 0.25f + (g() % 3 == 0 ? 1e-3f * float(g() % 5) : 0.0f);
  cases.push_back({big, 700, 4, 12000, 3, {}});
  cases.push_back({big, 1, 4, 12000, 0, {}});
  const int out_stride = 3000 * 4 + 8;
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const Case& c = cases[ci];
    SCOPED_TRACE(ci);
    const int n = int(c.scores.size());
    // Token 0 is the case; token 1 has as many blocks as k (untouched); token 2 fewer.
    const int score_stride = n + 5;
    std::vector<float> scores(size_t(3) * score_stride, 0.0f);
    std::copy(c.scores.begin(), c.scores.end(), scores.begin());
    const std::vector<int> meta = {n, c.base, c.tail, c.k, 0, 2, std::max(c.k - 1, 0), 0, 2};
    DeviceVector<float> ds(scores);
    DeviceVector<int> dm(meta), cells(size_t(3) * out_stride, -1);
    idx_pick_blocks(ds.p, score_stride, dm.p, 3, c.k, c.B, cells.p, out_stride, nullptr);
    const auto got = cells.get();
    const auto want = pick_ref(c.scores, c.k, c.B, c.base, c.tail);
    if (!c.expect.empty()) {
      EXPECT_EQ(want, c.expect);
    }
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "cell " << i;
    EXPECT_EQ(got[want.size()], -1) << "written past the list";
    for (int i = out_stride; i < 3 * out_stride; ++i) ASSERT_EQ(got[size_t(i)], -1) << "token " << i / out_stride;
  }
}

}  // namespace
}  // namespace trevik::models::hy4flash
