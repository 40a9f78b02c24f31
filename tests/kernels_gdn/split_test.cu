// The split, gates-first and segmented forms of the decode window against the fused window.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <vector>

#include "window_fixture.h"

namespace gdn_test {
namespace {

using trevik::kernels::dec_gdn_gates;
using trevik::kernels::dec_gdn_rec;
using trevik::kernels::dec_gdn_rec_norm;
using trevik::kernels::dec_gdn_rec_seg;
using trevik::kernels::dec_gdn_rec_seg_split;
using trevik::kernels::dec_gdn_rec_split;
using trevik::kernels::SegDst;
using trevik::kernels::SegRow;

std::vector<uint8_t> bytes(const std::vector<Q81Block>& v) {
  std::vector<uint8_t> b(v.size() * sizeof(Q81Block));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// The outputs two runs must share bit for bit.
void expect_same_outputs(WindowRun& x, WindowRun& y) {
  EXPECT_EQ(x.out_f32.get(), y.out_f32.get());
  EXPECT_EQ(bytes(x.q8.get()), bytes(y.q8.get()));
  EXPECT_EQ(x.conv_out.get(), y.conv_out.get());
  EXPECT_EQ(x.raw_out.get(), y.raw_out.get());
  EXPECT_EQ(x.g_out.get(), y.g_out.get());
  EXPECT_EQ(x.beta_out.get(), y.beta_out.get());
}

struct SplitCase {
  int width, n;
  bool tree;
};

class SplitWindow : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitWindow, SplitAndNormEqualTheFusedWindow) {
  const SplitCase c = GetParam();
  Layer L(1, 2, c.width, 21);
  Rows R(L, c.n, 22);
  const std::vector<int> par = c.tree ? random_tree(c.n, 23) : std::vector<int>{};
  WindowRun fused(L, R, par), split(L, R, par);
  ASSERT_EQ(0, dec_gdn_rec(fused.a, c.n, nullptr));
  ASSERT_EQ(0, dec_gdn_rec_split(split.a, c.n, nullptr));
  ASSERT_EQ(0, dec_gdn_rec_norm(split.a, c.n, nullptr));
  CUDA_OK(cudaDeviceSynchronize());
  expect_same_outputs(fused, split);
  const Ref ref = reference(L, R, par, 1e-6f, 0);
  EXPECT_LT(max_rel(split.pre_norm.get(), ref.pre_norm), 1e-5);
  EXPECT_EQ(L.state, split.state.get()) << "no state written without commit_single";
}

INSTANTIATE_TEST_SUITE_P(Forms, SplitWindow,
                         ::testing::Values(SplitCase{2048, 1, false}, SplitCase{2560, 4, false},
                                           SplitCase{5120, 7, true}, SplitCase{2048, 16, false}));

TEST(SplitWindow, CommitSingleAdvancesAOneRowWindowInPlace) {
  Layer L(1, 2, 2048, 24);
  Rows R(L, 1, 25);
  WindowRun fused(L, R), split(L, R);
  split.a.commit_single = true;
  ASSERT_EQ(0, dec_gdn_rec(fused.a, 1, nullptr));
  ASSERT_EQ(0, dec_gdn_rec_split(split.a, 1, nullptr));
  CUDA_OK(cudaDeviceSynchronize());
  const std::vector<float> after = fused.state_out.get(), in_place = split.state.get();
  const size_t rec = size_t(L.vh) * D * D;
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + rec, in_place.begin()));
  EXPECT_TRUE(std::equal(L.state.begin() + rec, L.state.end(), in_place.begin() + rec))
      << "history untouched";
}

TEST(SplitWindow, TheNormRefusesAnInvalidSplitThroughItsLaunch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DecRecArgs a{};
  a.k_heads = 2, a.v_heads = 4, a.split_first = 2, a.split_heads = 1;  // past the key heads
  EXPECT_EXIT(dec_gdn_rec_norm(a, 3, nullptr), ::testing::ExitedWithCode(1), "dec_gdn_rec_norm: ");
}

TEST(GatesKernel, EqualsTheFusedWindowsGates) {
  Layer L(1, 2, 2560, 26);
  Rows R(L, 11, 27);
  WindowRun fused(L, R);
  ASSERT_EQ(0, dec_gdn_rec(fused.a, 11, nullptr));
  Dev<float> gates(size_t(2) * 11 * L.vh);
  ASSERT_EQ(0, dec_gdn_gates(fused.a, 11, gates.p, nullptr));
  CUDA_OK(cudaDeviceSynchronize());
  const std::vector<float> gv = gates.get(), g = fused.g_out.get(), b = fused.beta_out.get();
  for (size_t i = 0; i < g.size(); ++i) {
    ASSERT_EQ(g[i], gv[i]) << i;
    ASSERT_EQ(b[i], gv[g.size() + i]) << i;
  }
}

TEST(GatesKernel, TwoHundredFiftySixRowsAndTheLimit) {
  Layer L(1, 1, 2048, 28);
  Rows R(L, 256, 29);
  WindowRun w(L, R);
  Dev<float> gates(size_t(2) * 256);
  ASSERT_EQ(0, dec_gdn_gates(w.a, 256, gates.p, nullptr));
  CUDA_OK(cudaDeviceSynchronize());
  Rows tail = R;
  tail.n = 1;
  tail.x.assign(R.x.end() - L.width, R.x.end());
  const Ref ref = reference(L, tail, {}, 1e-6f, 0);
  const std::vector<float> gv = gates.get();
  EXPECT_NEAR(ref.g[0], gv[255], 1e-5);
  EXPECT_NEAR(ref.beta[0], gv[511], 1e-5);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(dec_gdn_gates(w.a, 257, gates.p, nullptr), ::testing::ExitedWithCode(1),
              "dec_gdn_gates: invalid arguments");
  EXPECT_EXIT(dec_gdn_gates(w.a, 4, nullptr, nullptr), ::testing::ExitedWithCode(1),
              "dec_gdn_gates: invalid arguments");
}

// A window over three sequences: rows 0-2 (chain), row 3 (one row), rows 4-7 (a tree).
struct SegWindow {
  static constexpr int kTotal = 8, kPad = 40;
  Layer L{1, 2, 2048, 30};
  Rows R{L, kTotal, 31};
  std::vector<int> first{0, 3, 4}, rows{3, 1, 4};
  std::vector<int> tree{-1, 0, 0, 2};
  std::vector<std::vector<float>> states;
  Dev<float> state_blocks;
  Dev<int> tree_dev{tree};
  Dev<SegRow> table;

  SegWindow() : state_blocks(3 * (L.state_floats() + kPad)), table(kTotal) {
    std::vector<float> all;
    for (int s = 0; s < 3; ++s) {
      states.push_back(Layer(1, 2, 2048, 40 + s).state);
      all.insert(all.end(), kPad, -7.f);
      all.insert(all.end(), states[s].begin(), states[s].end());
    }
    state_blocks.put(all);
    std::vector<SegRow> t(kTotal);
    for (int s = 0; s < 3; ++s)
      for (int p = 0; p < rows[s]; ++p) {
        SegRow& e = t[first[s] + p];
        e.state = state_blocks.p + s * (L.state_floats() + kPad);
        e.first_row = first[s];
        e.pos = p;
        e.rows = rows[s];
        e.accepted = rows[s];
        e.slot = s;
        e.parents = s == 2 ? tree_dev.p : nullptr;
      }
    table.put(t);
  }
  // Sequence s alone, as its own window.
  Rows slice(int s) const { return R.slice(L, first[s], rows[s]); }
  Layer layer(int s) const {
    Layer l = L;
    l.state = states[s];
    return l;
  }
  std::vector<int> parents(int s) const { return s == 2 ? tree : std::vector<int>{}; }

  // Compares a segmented run with one fused window per sequence.
  void expect_matches_per_sequence(WindowRun& seg) {
    const std::vector<float> out = seg.out_f32.get(), conv = seg.conv_out.get(), g = seg.g_out.get();
    const std::vector<uint8_t> q8 = bytes(seg.q8.get());
    for (int s = 0; s < 3; ++s) {
      WindowRun one(layer(s), slice(s), parents(s));
      one.a.state_out = nullptr;
      ASSERT_EQ(0, dec_gdn_rec(one.a, rows[s], nullptr));
      CUDA_OK(cudaDeviceSynchronize());
      const std::vector<float> o = one.out_f32.get(), c = one.conv_out.get(), gg = one.g_out.get();
      const std::vector<uint8_t> q = bytes(one.q8.get());
      EXPECT_TRUE(std::equal(o.begin(), o.end(), out.begin() + size_t(first[s]) * L.vh * D))
          << "sequence " << s;
      EXPECT_TRUE(std::equal(c.begin(), c.end(), conv.begin() + size_t(first[s]) * L.cols()))
          << "sequence " << s;
      EXPECT_TRUE(std::equal(gg.begin(), gg.end(), g.begin() + size_t(first[s]) * L.vh)) << "sequence " << s;
      EXPECT_TRUE(std::equal(q.begin(), q.end(), q8.begin() + size_t(first[s]) * L.vh * 4 * sizeof(Q81Block)))
          << "sequence " << s;
    }
  }
};

TEST(SegmentedWindow, FusedSegmentsEqualOneWindowPerSequence) {
  SegWindow sw;
  WindowRun seg(sw.L, sw.R);
  seg.a.state_out = nullptr;
  ASSERT_EQ(
      0, dec_gdn_rec_seg(seg.a, sw.table.p, SegWindow::kPad, SegWindow::kTotal, 4, nullptr, nullptr, 0, 0));
  CUDA_OK(cudaDeviceSynchronize());
  sw.expect_matches_per_sequence(seg);
}

TEST(SegmentedWindow, SplitSegmentsEqualOneWindowPerSequence) {
  SegWindow sw;
  WindowRun seg(sw.L, sw.R);
  seg.a.state_out = nullptr;
  Dev<float> gates(size_t(2) * SegWindow::kTotal * sw.L.vh);
  ASSERT_EQ(0, dec_gdn_gates(seg.a, SegWindow::kTotal, gates.p, nullptr));
  ASSERT_EQ(0, dec_gdn_rec_seg_split(seg.a, sw.table.p, SegWindow::kPad, SegWindow::kTotal, 4,
                                     SegWindow::kTotal, nullptr, nullptr, 0, 0, gates.p));
  CUDA_OK(cudaDeviceSynchronize());
  sw.expect_matches_per_sequence(seg);
}

TEST(SegmentedWindow, DestinationsPerSegmentWithOffsets) {
  SegWindow sw;
  WindowRun seg(sw.L, sw.R);
  seg.a.state_out = nullptr;
  const int C = sw.L.cols(), V = sw.L.vh, off = 5, goff = 3;
  std::vector<Dev<float>> raw, conv, g, beta;
  std::vector<SegDst> dst(SegWindow::kTotal);
  for (int s = 0; s < 3; ++s) {
    raw.emplace_back(size_t(sw.rows[s]) * C + off);
    conv.emplace_back(size_t(sw.rows[s]) * C + off);
    g.emplace_back(size_t(sw.rows[s]) * V + goff);
    beta.emplace_back(size_t(sw.rows[s]) * V + goff);
  }
  for (int s = 0; s < 3; ++s) dst[sw.first[s]] = SegDst{raw[s].p, conv[s].p, g[s].p, beta[s].p};
  Dev<SegDst> ddst(dst);
  ASSERT_EQ(0, dec_gdn_rec_seg(seg.a, sw.table.p, SegWindow::kPad, SegWindow::kTotal, 4, nullptr, ddst.p, off,
                               goff));
  CUDA_OK(cudaDeviceSynchronize());
  for (float v : seg.conv_out.get()) ASSERT_EQ(0.f, v) << "the shared buffers stay unwritten";
  for (int s = 0; s < 3; ++s) {
    WindowRun one(sw.layer(s), sw.slice(s), sw.parents(s));
    one.a.state_out = nullptr;
    ASSERT_EQ(0, dec_gdn_rec(one.a, sw.rows[s], nullptr));
    CUDA_OK(cudaDeviceSynchronize());
    const std::vector<float> r = raw[s].get(), c = conv[s].get(), gg = g[s].get(), bb = beta[s].get();
    EXPECT_EQ(one.raw_out.get(), std::vector<float>(r.begin() + off, r.end()));
    EXPECT_EQ(one.conv_out.get(), std::vector<float>(c.begin() + off, c.end()));
    EXPECT_EQ(one.g_out.get(), std::vector<float>(gg.begin() + goff, gg.end()));
    EXPECT_EQ(one.beta_out.get(), std::vector<float>(bb.begin() + goff, bb.end()));
    for (int i = 0; i < off; ++i) ASSERT_EQ(0.f, c[i]);
  }
}

TEST(SegmentedWindow, OneRowSegmentsCommitTheirStatesInPlace) {
  Layer L(1, 2, 2048, 50);
  Rows R(L, 3, 51);
  std::vector<float> all;
  std::vector<std::vector<float>> states;
  for (int s = 0; s < 3; ++s) {
    states.push_back(Layer(1, 2, 2048, 60 + s).state);
    all.insert(all.end(), states[s].begin(), states[s].end());
  }
  Dev<float> blocks(all);
  std::vector<SegRow> t(3);
  for (int s = 0; s < 3; ++s) t[s] = SegRow{blocks.p + s * L.state_floats(), s, 0, 1, 1, s, nullptr};
  Dev<SegRow> table(t);
  WindowRun seg(L, R);
  seg.a.state_out = nullptr;
  seg.a.commit_single = true;
  Dev<float> gates(size_t(2) * 3 * L.vh);
  ASSERT_EQ(0, dec_gdn_gates(seg.a, 3, gates.p, nullptr));
  ASSERT_EQ(0, dec_gdn_rec_seg_split(seg.a, table.p, 0, 3, 1, 3, nullptr, nullptr, 0, 0, gates.p));
  CUDA_OK(cudaDeviceSynchronize());
  const std::vector<float> after = blocks.get();
  const size_t rec = size_t(L.vh) * D * D;
  for (int s = 0; s < 3; ++s) {
    Layer ls = L;
    ls.state = states[s];
    const Rows one = R.slice(L, s, 1);
    WindowRun w(ls, one);
    ASSERT_EQ(0, dec_gdn_rec(w.a, 1, nullptr));
    CUDA_OK(cudaDeviceSynchronize());
    const std::vector<float> want = w.state_out.get();
    EXPECT_TRUE(std::equal(want.begin(), want.begin() + rec, after.begin() + s * L.state_floats())) << s;
  }
}

TEST(SegmentedWindow, RefusalsAndOverlongSegments) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SegWindow sw;
  WindowRun seg(sw.L, sw.R);
  seg.a.split_heads = 1;
  EXPECT_EXIT(dec_gdn_rec_seg(seg.a, sw.table.p, 0, 8, 4, nullptr, nullptr, 0, 0),
              ::testing::ExitedWithCode(1), "dec_gdn_rec_seg: invalid arguments");
  seg.a.split_heads = 0;
  EXPECT_EXIT(dec_gdn_rec_seg(seg.a, sw.table.p, 0, 8, 17, nullptr, nullptr, 0, 0),
              ::testing::ExitedWithCode(1), "dec_gdn_rec_seg: invalid arguments");
  EXPECT_EXIT(dec_gdn_rec_seg_split(seg.a, sw.table.p, 0, 8, 4, 257, nullptr, nullptr, 0, 0, seg.g_out.p),
              ::testing::ExitedWithCode(1), "dec_gdn_rec_seg_split: invalid arguments");
  // A four-row segment in a launch for two rows stops the kernel instead of overrunning it.
  EXPECT_EXIT(
      {
        dec_gdn_rec_seg(seg.a, sw.table.p, SegWindow::kPad, 8, 2, nullptr, nullptr, 0, 0);
        std::exit(cudaDeviceSynchronize() == cudaSuccess ? 0 : 3);
      },
      [](int status) { return WIFEXITED(status) && (WEXITSTATUS(status) == 1 || WEXITSTATUS(status) == 3); },
      "");
}

}  // namespace
}  // namespace gdn_test
