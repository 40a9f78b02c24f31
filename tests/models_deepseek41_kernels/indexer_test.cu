// The sparse indexer: queries and head weights against the double products, every scorer's
// scores against the double score of the kernel's own queries, and every selection (rows, candidate
// blocks, candidate rows) bit for bit against the reference top-k over the kernel's scores; the
// same bits whatever the token count of a launch, the card's SM count, or decode versus batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "models/deepseek41/kernels/attn_index.h"
#include "models/deepseek41/kernels/rope.h"
#include "test_util.h"
#include "tests/support/emulated_cards.h"

namespace trevik::models::deepseek41::testing {
namespace {

constexpr int kIn = 64;  // the head-weight input width; the launchers take any multiple of 32

// Values on a dyadic grid, so that the GEMV and the tensor-core GEMM give the same bits.
std::vector<float> grid_floats(size_t n, uint32_t seed, int steps, float unit) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> d(-steps, steps);
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen) * unit;
  return v;
}
std::vector<uint16_t> grid_bf16(size_t n, uint32_t seed, int steps, float unit) {
  const auto f = grid_floats(n, seed, steps, unit);
  std::vector<uint16_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = ref::bf16_bits(f[i]);
  return b;
}

struct Outputs {
  std::vector<float> q, w, s;
  std::vector<int32_t> sel, sel_count, cand, cand_count;
};

// One indexer's weights, keys and output buffers over `rows` compressed rows of ratio 2.
struct Fixture {
  int rows, fp16, n_max;
  std::vector<uint16_t> w_q, w_proj;
  std::vector<float> rope;
  std::vector<uint8_t> key_bytes;
  std::vector<std::vector<double>> keys;  // decoded
  DeviceVector<uint16_t> dw_q, dw_proj;
  DeviceVector<float> drope;
  DeviceVector<uint8_t> dkeys, scratch;
  DeviceVector<int32_t> sel, sel_count, cand, cand_count;

  Fixture(int r, int f16, int n)
      : rows(r), fp16(f16), n_max(n), w_q(grid_bf16(size_t(kIndexQuery) * kQueryLatent, 1, 4, 1.0f / 32)),
        w_proj(grid_bf16(size_t(kIndexHeads) * kIn, 2, 8, 1.0f / 16)), rope(32), dw_q(w_q), dw_proj(w_proj),
        drope(size_t{32}), dkeys(size_t{1}),
        scratch(static_cast<size_t>(std::max(indexer_scratch_bytes(r), n * indexer_batch_bytes_per_token(r)))),
        sel(size_t(n) * kIndexTopK, -5), sel_count(size_t(n), -5), cand(size_t(n) * kMaxCandBlocks, -5),
        cand_count(size_t(n), -5) {
    const RopeTable t = yarn_rope_table(160000.0f, 16.0f, 32.0f, 1.0f, 65536);
    rope.assign(t.inv_freq, t.inv_freq + 32);
    cudaMemcpy(drope.p, rope.data(), 128, cudaMemcpyHostToDevice);
    // 60 key patterns repeated over the rows: equal scores are common, so the tie rule decides.
    std::mt19937 gen(3);
    const int row_bytes = fp16 ? kIndexKeyF16Bytes : kIndexKeyFp8Bytes;
    std::vector<std::vector<uint8_t>> patterns(60, std::vector<uint8_t>(row_bytes));
    for (auto& p : patterns) {
      if (fp16) {
        for (int i = 0; i < kIndexDim; ++i) {
          const uint16_t h = static_cast<uint16_t>(0x3000 + gen() % 0x0c00) | (gen() & 1 ? 0x8000 : 0);
          std::memcpy(&p[2 * i], &h, 2);
        }
      } else {
        for (int i = 0; i < 64; ++i) p[i] = static_cast<uint8_t>(gen());
        for (int i = 0; i < 8; ++i) p[64 + i] = static_cast<uint8_t>(0x28 + gen() % 24);
      }
    }
    key_bytes.resize(size_t(r) * row_bytes);
    keys.resize(r);
    for (int j = 0; j < r; ++j) {
      std::memcpy(&key_bytes[size_t(j) * row_bytes], patterns[(j * 7) % 60].data(), row_bytes);
      keys[j].resize(kIndexDim);
      for (int i = 0; i < kIndexDim; ++i) {
        if (fp16) {
          uint16_t h;
          std::memcpy(&h, &key_bytes[size_t(j) * row_bytes + 2 * i], 2);
          keys[j][i] = f16_decode(h);
        } else {
          IndexKeyFp4 k;
          std::memcpy(&k, &key_bytes[size_t(j) * row_bytes], sizeof k);
          keys[j][i] = index_key_value(k, i);
        }
      }
    }
    dkeys.~DeviceVector();
    new (&dkeys) DeviceVector<uint8_t>(key_bytes);
  }

  IndexerLayer layer(int level) const {
    IndexerLayer l;
    l.level = level;
    l.ratio = 2;
    l.n_in = kIn;
    l.rows = rows;
    l.block = 8;
    l.max_blocks = kMaxCandBlocks;
    l.w_q = dw_q.p;
    l.w_proj = dw_proj.p;
    l.rope = drope.p;
    l.fp16 = fp16;
    l.keys = dkeys.p;
    l.cand_blocks = cand.p;
    l.cand_count = cand_count.p;
    l.sel = sel.p;
    l.sel_count = sel_count.p;
    return l;
  }

  Outputs outputs(int n, bool batch) const {
    Outputs o;
    const auto sc = scratch.get();
    auto floats = [&](int64_t off, size_t count) {
      std::vector<float> v(count);
      std::memcpy(v.data(), sc.data() + off, count * 4);
      return v;
    };
    o.q = floats(0, size_t(n) * kIndexQuery);
    o.w = floats(batch ? int64_t(n) * 16384 : kIndexWeightsOffset, size_t(n) * kIndexHeads);
    o.s = floats(batch ? int64_t(n) * 16512 : kIndexScoresOffset, size_t(n) * rows);
    o.sel = sel.get();
    o.sel_count = sel_count.get();
    o.cand = cand.get();
    o.cand_count = cand_count.get();
    return o;
  }

  // Runs one level for n tokens (decode or batch) and returns what it left.
  Outputs run(int level, const DeviceVector<float>& lat, const DeviceVector<float>& x, const DeviceVector<int32_t>& pos,
              int n, bool batch) {
    const IndexerLayer l = layer(level);
    if (batch) {
      l.indexer_select_batch(lat.p, x.p, pos.p, n, scratch.p, nullptr);
    } else {
      l.indexer_weights(x.p, n, scratch.p, nullptr);
      l.indexer_rank(lat.p, pos.p, n, scratch.p, nullptr);
    }
    return outputs(n, batch);
  }
};

int visible(int32_t p, int rows) { return std::min(rows, std::max(0, (p + 1) / 2)); }

// A token's queries: the double product, turned; the 8-bit mode rounds them to the E2M1 grid.
void check_queries(const Fixture& f, const Outputs& o, int t, int32_t p, const std::vector<float>& lat) {
  const auto qd = ref::bf16_product(f.w_q, std::vector<float>(lat.begin() + t * kQueryLatent,
                                                              lat.begin() + (t + 1) * kQueryLatent),
                                    1, kQueryLatent, kIndexQuery);
  for (int h = 0; h < kIndexHeads; ++h) {
    std::vector<double> head(qd.begin() + h * kIndexDim, qd.begin() + (h + 1) * kIndexDim);
    ref::rope_turn(head.data(), kIndexDim, f.rope.data(), p);
    for (int i = 0; i < kIndexDim; ++i) {
      const float got = o.q[size_t(t) * kIndexQuery + h * kIndexDim + i];
      if (f.fp16) {
        ASSERT_NEAR(head[i], got, 1e-5 * (1 + std::fabs(head[i])));
      } else {
        double amax = 0;
        for (int j = i & ~15; j < (i & ~15) + 16; ++j) amax = std::max(amax, std::fabs(head[j]));
        // Within half an E2M1 step of a scale near amax / 6 (at most 1/6 of amax), or saturated.
        ASSERT_NEAR(head[i], got, amax / 6 * 1.07 + 1e-6) << h << " " << i;
      }
    }
  }
}

// Checks one token's queries, weights, scores and selections; `cand` holds the candidate blocks
// that a level-2 run read (empty otherwise).
void check_token(const Fixture& f, const Outputs& o, int t, int32_t p, const std::vector<float>& lat,
                 const std::vector<float>& x, int level, const std::vector<int32_t>& cand) {
  SCOPED_TRACE("token " + std::to_string(t) + " at " + std::to_string(p) + " level " + std::to_string(level));
  // Queries are the same at every level: checked at level 0.
  if (level == 0) check_queries(f, o, t, p, lat);
  const auto wd = ref::bf16_product(f.w_proj, std::vector<float>(x.begin() + t * kIn, x.begin() + (t + 1) * kIn), 1,
                                    kIn, kIndexHeads);
  for (int h = 0; h < kIndexHeads; ++h) ASSERT_NEAR(wd[h], o.w[t * kIndexHeads + h], 1e-6 * (1 + std::fabs(wd[h])));
  // Scores from the kernel's own queries and weights.
  const int vis = visible(p, f.rows);
  std::vector<bool> in_cand(f.rows, level != 2);
  for (int32_t b : cand)
    for (int r = b * 8; r < b * 8 + 8 && r < f.rows; ++r) in_cand[r] = true;
  const float* q = &o.q[size_t(t) * kIndexQuery];
  const float* w = &o.w[size_t(t) * kIndexHeads];
  const float* s = &o.s[size_t(t) * f.rows];
  std::vector<float> scores(s, s + f.rows);
  std::vector<bool> eligible(f.rows);
  for (int r = 0; r < f.rows; ++r) {
    eligible[r] = r < vis && in_cand[r];
    if (!eligible[r]) {
      if (level != 2 || f.fp16) {
        ASSERT_EQ(-INFINITY, s[r]) << r;
      }
      continue;
    }
    double mag = 0;
    for (int h = 0; h < kIndexHeads; ++h) {
      double dot = 0;
      for (int i = 0; i < kIndexDim; ++i) dot += std::fabs(double(q[h * kIndexDim + i]) * f.keys[r][i]);
      mag += std::fabs(w[h]) * dot;
    }
    ASSERT_NEAR(ref::index_score(q, w, f.keys[r].data(), 1.0 / 64), s[r], 1e-6 * mag / 64 + 1e-30) << r;
  }
  const auto want = ref::top_k(scores, eligible, kIndexTopK);
  ASSERT_EQ(static_cast<int32_t>(want.size()), o.sel_count[t]);
  ASSERT_EQ(want, std::vector<int32_t>(o.sel.begin() + t * kIndexTopK, o.sel.begin() + t * kIndexTopK + want.size()));
  if (level == 1) {
    const int nb = (f.rows + 7) / 8;
    std::vector<float> bm(nb, -INFINITY);
    std::vector<bool> be(nb, false);
    for (int r = 0; r < vis; ++r) {
      bm[r / 8] = std::max(bm[r / 8], s[r]);
      be[r / 8] = true;
    }
    const auto wc = ref::top_k(bm, be, kMaxCandBlocks);
    ASSERT_EQ(static_cast<int32_t>(wc.size()), o.cand_count[t]);
    ASSERT_EQ(wc, std::vector<int32_t>(o.cand.begin() + t * kMaxCandBlocks, o.cand.begin() + t * kMaxCandBlocks + wc.size()));
  }
}

struct Inputs {
  std::vector<int32_t> pos;
  std::vector<float> lat, x;
  DeviceVector<float> dlat, dx;
  DeviceVector<int32_t> dpos;
  // Token t's latent and hidden row depend only on t.
  explicit Inputs(std::vector<int32_t> p, size_t first = 0)
      : pos(p), lat(grid_floats((first + p.size()) * kQueryLatent, 10, 8, 0.25f)),
        x(grid_floats((first + p.size()) * kIn, 20, 8, 0.25f)), dlat(tail(lat, first * kQueryLatent)),
        dx(tail(x, first * kIn)), dpos(pos) {
    lat.erase(lat.begin(), lat.begin() + first * kQueryLatent);
    x.erase(x.begin(), x.begin() + first * kIn);
  }
  static std::vector<float> tail(const std::vector<float>& v, size_t from) {
    return std::vector<float>(v.begin() + from, v.end());
  }
};

class Indexer : public ::testing::TestWithParam<int> {};

// Level 1 then level 2 (reading level 1's candidates) then level 0, for 2, 3 and 5 tokens: a
// token that sees nothing, one under 512 rows, and ones over. Every token's bits equal a launch
// of that token alone, and a prompt batch of the same tokens gives the same selections.
TEST_P(Indexer, LevelsSelectTheReferenceTopKForEveryTokenCount) {
  const int fp16 = GetParam(), rows = 700;
  Fixture f(rows, fp16, 5);
  const std::vector<int32_t> all = {1399, 0, 300, 1000, 777};
  std::vector<Outputs> alone;
  for (size_t t = 0; t < 3; ++t) {
    Inputs in({all[t]}, t);
    alone.push_back(f.run(0, in.dlat, in.dx, in.dpos, 1, false));
  }
  for (int n : {2, 3, 5}) {  // n = 1 runs above, alone
    SCOPED_TRACE("n " + std::to_string(n));
    Inputs in(std::vector<int32_t>(all.begin(), all.begin() + n));
    const Outputs l1 = f.run(1, in.dlat, in.dx, in.dpos, n, false);
    for (int t = 0; t < n; ++t) check_token(f, l1, t, in.pos[t], in.lat, in.x, 1, {});
    const Outputs l2 = f.run(2, in.dlat, in.dx, in.dpos, n, false);
    for (int t = 0; t < n; ++t) {
      std::vector<int32_t> cand(l1.cand.begin() + t * kMaxCandBlocks,
                                l1.cand.begin() + t * kMaxCandBlocks + l1.cand_count[t]);
      check_token(f, l2, t, in.pos[t], in.lat, in.x, 2, cand);
    }
    const Outputs l0 = f.run(0, in.dlat, in.dx, in.dpos, n, false);
    for (int t = 0; t < n; ++t) {
      check_token(f, l0, t, in.pos[t], in.lat, in.x, 0, {});
      if (t < 3) {
        ASSERT_EQ(0, std::memcmp(&alone[t].s[0], &l0.s[size_t(t) * rows], rows * 4)) << t;
        ASSERT_EQ(alone[t].sel_count[0], l0.sel_count[t]);
        ASSERT_TRUE(std::equal(alone[t].sel.begin(), alone[t].sel.begin() + alone[t].sel_count[0],
                               l0.sel.begin() + t * kIndexTopK));
      }
    }
    if (n > 1) {
      EXPECT_EQ(0, l0.sel_count[1]);  // position 0 with ratio 2 sees no row
    }
    if (n > 2) {
      EXPECT_EQ(150, l0.sel_count[2]);  // under 512 visible rows: all of them
    }
    // The prompt batch of the same tokens: the same selections at every level.
    const Outputs b1 = f.run(1, in.dlat, in.dx, in.dpos, n, true);
    for (int t = 0; t < n; ++t) {
      ASSERT_EQ(l1.sel_count[t], b1.sel_count[t]);
      ASSERT_EQ(l1.cand_count[t], b1.cand_count[t]);
      ASSERT_EQ(0, std::memcmp(&l1.s[size_t(t) * rows], &b1.s[size_t(t) * rows], rows * 4)) << t;
    }
    ASSERT_EQ(l1.sel, b1.sel);
    ASSERT_EQ(l1.cand, b1.cand);
    const Outputs b2 = f.run(2, in.dlat, in.dx, in.dpos, n, true);
    ASSERT_EQ(l2.sel_count, b2.sel_count);
    ASSERT_EQ(l2.sel, b2.sel);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, Indexer, ::testing::Values(0, 1));

TEST(IndexerCards, DecodeSelectionsAreTheSameOnA170SmCard) {
  Inputs in({1399, 1000, 777, 300, 5});
  std::vector<Outputs> runs;
  for (const char* cards : {"5090:sm2", "5090:sm170"}) {
    testing_support::ScopedCards scoped(cards);
    Fixture f(700, 0, 5);
    Inputs again(in.pos);
    for (int level : {1, 2, 0}) runs.push_back(f.run(level, again.dlat, again.dx, again.dpos, 5, false));
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(runs[i].sel, runs[3 + i].sel) << i;
    EXPECT_EQ(runs[i].sel_count, runs[3 + i].sel_count) << i;
    EXPECT_EQ(runs[i].cand, runs[3 + i].cand) << i;
  }
}

TEST(IndexerCards, CandidateBlocksStopAt2048) {
  Fixture f(2100, 0, 1);
  Inputs in({4300});  // sees all 2100 rows
  IndexerLayer l = f.layer(1);
  l.block = 1;
  l.max_blocks = 5000;
  l.indexer_weights(in.dx.p, 1, f.scratch.p, nullptr);
  l.indexer_rank(in.dlat.p, in.dpos.p, 1, f.scratch.p, nullptr);
  const Outputs o = f.outputs(1, false);
  ASSERT_EQ(kMaxCandBlocks, o.cand_count[0]);
  std::vector<float> s(o.s.begin(), o.s.begin() + 2100);
  EXPECT_EQ(ref::top_k(s, std::vector<bool>(2100, true), kMaxCandBlocks), o.cand);
  EXPECT_EQ(kIndexTopK, o.sel_count[0]);
}

TEST(IndexerCards, RefusalsBeforeAnyLaunch) {
  Fixture f(64, 0, 9);
  Inputs in(std::vector<int32_t>(9, 20));
  IndexerLayer l = f.layer(0);
  EXPECT_EQ("indexer_rank: bad args", refusal([&] { l.indexer_rank(in.dlat.p, in.dpos.p, 9, f.scratch.p, nullptr); }));
  EXPECT_EQ("indexer_weights: bad args", refusal([&] { l.indexer_weights(in.dx.p, 9, f.scratch.p, nullptr); }));
  IndexerLayer empty = l;
  empty.rows = 0;
  EXPECT_EQ("indexer_rank: bad args", refusal([&] { empty.indexer_rank(in.dlat.p, in.dpos.p, 1, f.scratch.p, nullptr); }));
  EXPECT_EQ("indexer_select_batch: bad args", refusal([&] {
              empty.indexer_select_batch(in.dlat.p, in.dx.p, in.dpos.p, 1, f.scratch.p, nullptr);
            }));
  EXPECT_EQ(std::vector<int32_t>(9, -5), f.sel_count.get());
  l.indexer_select_batch(in.dlat.p, in.dx.p, in.dpos.p, 9, f.scratch.p, nullptr);  // a batch takes 9
  EXPECT_EQ(std::vector<int32_t>(9, 10), f.sel_count.get());
}

}  // namespace
}  // namespace trevik::models::deepseek41::testing
