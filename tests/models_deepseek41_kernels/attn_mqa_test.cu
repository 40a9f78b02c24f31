// Sparse multi-query attention: the decode form for every row-type pairing and the tensor-core
// prompt form against a double softmax over the same decoded rows with the sinks; the decode bits
// independent of the heads a block serves (8 or 16) and of the tokens sharing a launch.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "models/deepseek41/kernels/attn_mqa.h"
#include "test_util.h"
#include "tests/support/emulated_cards.h"

namespace trevik::models::deepseek41::testing {
namespace {

int row_bytes(int type) { return type == kRowF32 ? 2048 : type == kRowF16 ? 1024 : type == kRowFp8 ? 528 : 288; }

// Random rows of a type, with their decoded values.
struct Rows {
  int type, count;
  std::vector<uint8_t> bytes;
  std::vector<std::vector<double>> values;
  Rows(int ty, int n, uint32_t seed) : type(ty), count(n), bytes(size_t(n) * row_bytes(ty)), values(n) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int r = 0; r < n; ++r) {
      uint8_t* b = &bytes[size_t(r) * row_bytes(ty)];
      values[r].resize(kLatent);
      for (int i = 0; i < kLatent; ++i) {
        if (ty == kRowF32) {
          const float f = u(gen);
          std::memcpy(b + 4 * i, &f, 4);
        } else if (ty == kRowF16) {
          const uint16_t h = static_cast<uint16_t>(0x2000 + gen() % 0x1b00) | (gen() & 1 ? 0x8000 : 0);
          std::memcpy(b + 2 * i, &h, 2);
        } else if (ty == kRowFp8) {
          uint8_t c = static_cast<uint8_t>(gen());
          if ((c & 0x7f) == 0x7f) c = 0x10;
          b[i] = c;
        }
      }
      if (ty == kRowFp8)
        for (int k = 0; k < 16; ++k) b[512 + k] = static_cast<uint8_t>(118 + gen() % 2);  // values up to 1.75, as a normalised row
      if (ty == kRowFp4) {
        for (int k = 0; k < 256; ++k) b[k] = static_cast<uint8_t>(gen());
        for (int k = 0; k < 32; ++k) b[256 + k] = static_cast<uint8_t>(0x28 + gen() % 16);
      }
      for (int i = 0; i < kLatent; ++i) {
        double v;
        if (ty == kRowF32) v = reinterpret_cast<const RowF32*>(b)->v[i];
        else if (ty == kRowF16) v = f16_decode(reinterpret_cast<const RowF16*>(b)->v[i]);
        else if (ty == kRowFp8) v = fp8_row_value(*reinterpret_cast<const RowFp8*>(b), i);
        else v = fp4_row_value(*reinterpret_cast<const RowFp4*>(b), i);
        values[r][i] = v;
      }
    }
  }
  double vmax() const {
    double m = 0;
    for (const auto& r : values)
      for (double v : r) m = std::max(m, std::fabs(v));
    return m;
  }
};

// One attention problem: tokens, their windows and selections, queries and sinks.
struct Problem {
  int n, n_sel, win_type, cmp_type;
  Rows win, cmp;
  std::vector<int32_t> start, len, sel, valid, pos;
  std::vector<float> q, sinks;
  RopeTable rope = plain_rope_table();
  DeviceVector<uint8_t> dwin, dcmp;
  DeviceVector<int32_t> dstart, dlen, dsel, dvalid, dpos;
  DeviceVector<float> dq, dsinks, dout;

  Problem(int tokens, int sel_count, int wt, int ct, int win_cap, int cmp_rows, uint32_t seed)
      : n(tokens), n_sel(sel_count), win_type(wt), cmp_type(ct), win(wt, win_cap, seed), cmp(ct, cmp_rows, seed + 1),
        dwin(win.bytes), dcmp(cmp.bytes), dstart(size_t(1)), dlen(size_t(1)), dsel(size_t(1)), dvalid(size_t(1)),
        dpos(size_t(1)), dq(size_t(1)), dsinks(size_t(1)), dout(size_t(tokens) * kMqaHeads * kLatent, -9.0f) {
    std::mt19937 gen(seed + 2);
    for (int t = 0; t < n; ++t) {
      const int p = t == 0 ? 0 : 100 + 37 * t;  // token 0 at position 0: its own row alone
      pos.push_back(p);
      len.push_back(std::min(p + 1, 128));
      start.push_back(p + 1 - len.back());
      valid.push_back(std::max(1, cmp_rows - 5 * t));
      for (int j = 0; j < n_sel; ++j) {
        int id = static_cast<int>(gen() % cmp_rows);
        if (j % 11 == 3) id = -1;                  // absent
        if (j % 13 == 5) id = cmp_rows + 3;        // beyond the visible rows
        if (j >= 64 && j < 128) id = -1;           // a whole chunk of absent rows
        sel.push_back(id);
      }
    }
    q = random_floats(size_t(n) * kMqaHeads * kLatent, seed + 3, -2, 2);
    sinks = random_floats(kMqaHeads, seed + 4, -1, 1);
    sinks[5] = 60.0f;  // a head whose sink outweighs every row
    rope.mscale = 1.0f;
    upload();
  }
  void upload() {
    auto put = [](auto& dv, const auto& v) {
      using T = typename std::decay_t<decltype(v)>::value_type;
      dv.~DeviceVector();
      new (&dv) DeviceVector<T>(v.empty() ? std::vector<T>(1) : v);
    };
    put(dstart, start);
    put(dlen, len);
    put(dsel, sel);
    put(dvalid, valid);
    put(dpos, pos);
    put(dq, q);
    put(dsinks, sinks);
  }
  MqaArgs args(bool with_sel) const {
    MqaArgs a;
    a.n_tokens = n;
    a.q = dq.p;
    a.win_rows = dwin.p;
    a.win_type = win_type;
    a.win_capacity = win.count;
    a.win_start = dstart.p;
    a.win_len = dlen.p;
    a.cmp_rows = dcmp.p;
    a.cmp_type = cmp_type;
    a.sel = with_sel ? dsel.p : nullptr;
    a.n_sel = with_sel ? n_sel : 0;
    a.cmp_valid = dvalid.p;
    a.sinks = dsinks.p;
    a.pos = dpos.p;
    a.rope = rope;
    a.out = dout.p;
    return a;
  }
  // The double attention of token t, head h.
  std::vector<double> want(int t, int h, bool with_sel) const {
    std::vector<const std::vector<double>*> rows;
    for (int r = 0; r < std::min(len[t], 128); ++r) rows.push_back(&win.values[(start[t] + r) % win.count]);
    if (with_sel)
      for (int j = 0; j < n_sel; ++j) {
        const int id = sel[t * n_sel + j];
        if (id >= 0 && id < valid[t]) rows.push_back(&cmp.values[id]);
      }
    const float* qh = &q[(size_t(t) * kMqaHeads + h) * kLatent];
    std::vector<double> s;
    double mx = sinks[h];
    for (const auto* r : rows) {
      double d = 0;
      for (int i = 0; i < kLatent; ++i) d += double(qh[i]) * (*r)[i];
      s.push_back(0.044194173 * d);
      mx = std::max(mx, s.back());
    }
    double den = std::exp(sinks[h] - mx);
    std::vector<double> o(kLatent, 0.0);
    for (size_t k = 0; k < rows.size(); ++k) {
      const double p = std::exp(s[k] - mx);
      den += p;
      for (int i = 0; i < kLatent; ++i) o[i] += p * (*rows[k])[i];
    }
    for (double& v : o) v /= den;
    ref::rope_turn(o.data(), kLatent, rope.inv_freq, pos[t], rope.mscale, true);
    return o;
  }
  // Token t's heads in the prompt form's tensor-core arithmetic: the window's rows, then the
  // selection's, in the kernel's tiles of 32.
  std::vector<std::vector<double>> tc_want(int t, bool with_sel) const {
    std::vector<std::array<const double*, 32>> tiles;
    const int win_tiles = (len[t] + 31) / 32, sel_tiles = with_sel ? (n_sel + 31) / 32 : 0;
    for (int tile = 0; tile < win_tiles + sel_tiles; ++tile) {
      std::array<const double*, 32> rows{};
      for (int r = 0; r < 32; ++r) {
        if (tile < win_tiles) {
          const int rr = 32 * tile + r;
          if (rr < len[t]) rows[static_cast<size_t>(r)] = win.values[(start[t] + rr) % win.count].data();
        } else {
          const int j = 32 * (tile - win_tiles) + r;
          const int id = j < n_sel ? sel[static_cast<size_t>(t * n_sel + j)] : -1;
          if (id >= 0 && id < valid[t]) rows[static_cast<size_t>(r)] = cmp.values[id].data();
        }
      }
      tiles.push_back(rows);
    }
    return ref::tc_attention(&q[size_t(t) * kMqaHeads * kLatent], kMqaHeads, 0.044194173f, tiles, sinks.data(),
                             rope.inv_freq, pos[t], rope.mscale);
  }
  // The largest difference of `got` from the tensor-core form's attention, over its largest value.
  double tc_off(const std::vector<float>& got, bool with_sel) const {
    double worst = 0, largest = 0;
    std::vector<std::vector<double>> heads;
    for (int t = 0; t < n; ++t)
      for (int h = 0; h < kMqaHeads; ++h) {
        if (h == 0) heads = tc_want(t, with_sel);
        const auto& w = heads[static_cast<size_t>(h)];
        for (int i = 0; i < kLatent; ++i) {
          worst = std::max(worst, std::fabs(w[i] - got[(size_t(t) * kMqaHeads + h) * kLatent + i]));
          largest = std::max(largest, std::fabs(w[i]));
        }
      }
    return worst / largest;
  }
  void expect_near(const std::vector<float>& got, bool with_sel, double tol) const {
    for (int t = 0; t < n; ++t)
      for (int h = 0; h < kMqaHeads; ++h) {
        const auto w = want(t, h, with_sel);
        for (int i = 0; i < kLatent; ++i)
          ASSERT_NEAR(w[i], got[(size_t(t) * kMqaHeads + h) * kLatent + i], tol) << t << " " << h << " " << i;
      }
  }
};

struct Pairing {
  int win_type, cmp_type, n_sel;
};

class SparseMqa : public ::testing::TestWithParam<Pairing> {};

TEST_P(SparseMqa, DecodeMatchesTheDoubleSoftmaxWithSinks) {
  const Pairing c = GetParam();
  Problem pr(3, c.n_sel, c.win_type, c.cmp_type, kRingRows, 300, 7);
  DeviceVector<float> scratch(static_cast<size_t>(mqa_scratch_floats(3, c.n_sel)));
  const bool with_sel = c.n_sel > 0;
  pr.args(with_sel).sparse_mqa(scratch.p, nullptr);
  const auto out = pr.dout.get();
  // Float sums over at most 64 rows a chunk, then the merge: a few ulp of the largest value.
  pr.expect_near(out, with_sel, 5e-6 * pr.win.vmax());
  for (int i = 0; i < kLatent; ++i) ASSERT_NEAR(0.0, out[5 * kLatent + i], 1e-20);  // the sink's head
}

INSTANTIATE_TEST_SUITE_P(RowTypes, SparseMqa,
                         ::testing::Values(Pairing{kRowFp8, kRowFp4, 200}, Pairing{kRowF16, kRowF16, 70},
                                           Pairing{kRowF16, kRowF32, 64}, Pairing{kRowF32, kRowF32, 0}));

TEST(SparseMqaBits, NoDependenceOnHeadsPerBlockOrTokensPerLaunch) {
  Problem pr(3, 200, kRowFp8, kRowFp4, kRingRows, 300, 9);
  DeviceVector<float> scratch(static_cast<size_t>(mqa_scratch_floats(3, 200)));
  std::vector<std::vector<float>> outs;
  for (const char* cards : {"5090:sm4", "5090:sm170"}) {  // 16 heads a block, then 8
    testing_support::ScopedCards scoped(cards);
    Problem again(3, 200, kRowFp8, kRowFp4, kRingRows, 300, 9);
    DeviceVector<float> s(static_cast<size_t>(mqa_scratch_floats(3, 200)));
    again.args(true).sparse_mqa(s.p, nullptr);
    outs.push_back(again.dout.get());
  }
  EXPECT_EQ(outs[0], outs[1]);
  // Token 2 alone.
  MqaArgs one = pr.args(true);
  one.n_tokens = 1;
  one.q = pr.dq.p + 2 * kMqaHeads * kLatent;
  one.win_start = pr.dstart.p + 2;
  one.win_len = pr.dlen.p + 2;
  one.sel = pr.dsel.p + 2 * 200;
  one.cmp_valid = pr.dvalid.p + 2;
  one.pos = pr.dpos.p + 2;
  one.sparse_mqa(scratch.p, nullptr);
  const auto alone = pr.dout.get();
  EXPECT_TRUE(std::equal(alone.begin(), alone.begin() + kMqaHeads * kLatent, outs[0].begin() + 2 * kMqaHeads * kLatent));
}

TEST(SparseMqaBits, RefusalsBeforeAnyLaunch) {
  Problem pr(1, 512, kRowFp8, kRowF16, kRingRows, 40, 11);
  DeviceVector<float> scratch(static_cast<size_t>(mqa_scratch_floats(1, 512)));
  MqaArgs a = pr.args(true);
  EXPECT_EQ("sparse_mqa: latent types", refusal([&] { a.sparse_mqa(scratch.p, nullptr); }));
  EXPECT_EQ("sparse_mqa_tc: arguments", refusal([&] { a.mqa_tc_fused(nullptr); }));
  a.n_sel = 0;  // without selections the compressed type does not matter
  a.sparse_mqa(scratch.p, nullptr);
  a.n_sel = 513;
  EXPECT_EQ("sparse_mqa: n_sel", refusal([&] { a.sparse_mqa(scratch.p, nullptr); }));
  a.n_sel = 0;
  a.n_tokens = 9;
  EXPECT_EQ("sparse_mqa: n_tokens", refusal([&] { a.sparse_mqa(scratch.p, nullptr); }));
  a.n_tokens = 0;
  EXPECT_EQ("sparse_mqa_tc: arguments", refusal([&] { a.mqa_tc_fused(nullptr); }));
  a.n_tokens = 1;
  a.win_type = kRowF32;
  EXPECT_EQ("sparse_mqa_tc: arguments", refusal([&] { a.mqa_tc_fused(nullptr); }));
}

struct TcCase {
  int win_type, cmp_type;
};
class MqaTensorCores : public ::testing::TestWithParam<TcCase> {};

TEST_P(MqaTensorCores, PromptFormMatchesTheDoubleSoftmaxAndTheDecodeForm) {
  const TcCase c = GetParam();
  Problem pr(3, 100, c.win_type, c.cmp_type, kStageRows, 300, 13);
  pr.args(true).mqa_tc_fused(nullptr);
  const auto tc = pr.dout.get();
  // Queries and probabilities are rounded to f16, and every 32-product partial sum (scores and
  // value sums) accumulates in f16, whose rounding (2^-11 of sums that reach several times the
  // largest value) leaves about a thousandth of the largest value: held to three thousandths.
  const double tol = 3e-3 * pr.win.vmax();
  pr.expect_near(tc, true, tol);
  // In the kernel's own arithmetic (its f16 operands and f16 sums of 16 products, the tiles'
  // online softmax; ref::tc_attention) the outputs differ by float roundings alone: the
  // denominator's sum in another order, its reciprocal and the turn (measured 1.7e-7 and 1.5e-7
  // of the largest value for the two row pairings): 1e-6 of it. One head's values x 1.01 in the
  // kernel puts them 6.6e-3 and 8.6e-3 of it apart (the bound above saw the first pairing only).
  const double off = pr.tc_off(tc, true);
  std::printf("tensor-core form: %.3g of the largest value\n", off);
  EXPECT_LT(off, 1e-6);
  Problem dec(3, 100, c.win_type, c.cmp_type, kStageRows, 300, 13);
  DeviceVector<float> scratch(static_cast<size_t>(mqa_scratch_floats(3, 100)));
  dec.args(true).sparse_mqa(scratch.p, nullptr);
  const auto d = dec.dout.get();
  for (size_t i = 0; i < d.size(); ++i) ASSERT_NEAR(d[i], tc[i], tol) << i;
  // Without selections: the window rows and the sink alone.
  pr.args(false).mqa_tc_fused(nullptr);
  const auto alone = pr.dout.get();
  pr.expect_near(alone, false, tol);
  EXPECT_LT(pr.tc_off(alone, false), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(RowTypes, MqaTensorCores,
                         ::testing::Values(TcCase{kRowFp8, kRowFp4}, TcCase{kRowF16, kRowF16}));

}  // namespace
}  // namespace trevik::models::deepseek41::testing
