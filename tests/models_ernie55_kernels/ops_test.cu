// Row norms into Q8_1 (plain, weighted and through pointers), the attention-side glue and the
// feed-forward, combine and element-wise kernels, bit for bit against the CPU models.
#include <limits>

#include "kernels/mmvq/q81_quantize.h"
#include "tests/models_ernie55_kernels/util.h"

namespace trevik::models::ernie55::test {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(ErnieQ81, RoundingRuleHalfAwayFromZeroThenClamp) {
  EXPECT_EQ(3, kernels::q81_round(2.5f, 1.0f, 127.0f));
  EXPECT_EQ(-3, kernels::q81_round(-2.5f, 1.0f, 127.0f));
  EXPECT_EQ(2, kernels::q81_round(2.49f, 1.0f, 127.0f));
  EXPECT_EQ(127, kernels::q81_round(127.6f, 1.0f, 127.6f));
  EXPECT_EQ(-127, kernels::q81_round(-127.6f, 1.0f, 127.6f));
  EXPECT_EQ(0, kernels::q81_round(5.0f, 0.0f, 0.0f));
  EXPECT_EQ(65504.0f, kernels::q81_scale(1e8f));
}

std::vector<Q81> block_rows(const std::vector<Q81>& v, int r, int per_row) {
  return std::vector<Q81>(v.begin() + size_t(r) * per_row, v.begin() + size_t(r + 1) * per_row);
}

TEST(ErnieNorm, PlainRowsAtBothWidthLimitsAndAZeroRow) {
  for (const int width : {1024, 8192}) {
    SCOPED_TRACE(width);
    const int rows = width == 1024 ? 2 : 1;
    auto x = random_floats(size_t(rows) * width, 70 + width, -3, 3);
    if (rows == 2) std::fill(x.begin() + width, x.end(), 0.0f);
    const auto nw = random_floats(width, 71, 0.5f, 1.5f);
    Dev<float> xd(x), nwd(nw), out(size_t(rows) * width);
    Dev<Q81> q8(size_t(rows) * width / 32);
    rms_norm_q8(xd.get(), nwd.get(), rows, width, 1e-6f, out.get(), q8.get(), nullptr);
    const auto got = out.download();
    const auto got_q = q8.download();
    for (int r = 0; r < rows; ++r) {
      const auto want = model::norm_finish(x.data() + size_t(r) * width, width, nw.data(), 1e-6f);
      expect_bits(want.y, slice(got, size_t(r) * width, width), "norm");
      expect_blocks(want.q, block_rows(got_q, r, width / 32), "q8");
    }
    if (rows == 2)
      for (int b = 0; b < width / 32; ++b) {
        const Q81& q = got_q[width / 32 + b];
        ASSERT_EQ(0u, q.ds);
        for (int8_t v : q.qs) ASSERT_EQ(0, v);
      }
  }
}

TEST(ErnieNorm, WeightedGathersSkipZeroWeights) {
  const int rows = 2, k = 3, width = 1024;
  auto x = random_floats(size_t(rows) * k * width, 80);
  // Row 0's second source and all of row 1's are behind zero weights: NaN there shows a read.
  const std::vector<float> wts = {0.5f, 0.0f, -1.25f, 0.0f, 0.0f, 0.0f};
  std::fill(x.begin() + width, x.begin() + 2 * width, kNaN);
  std::fill(x.begin() + 3 * width, x.end(), kNaN);
  const auto nw = random_floats(width, 81, 0.5f, 1.5f);
  Dev<float> xd(x), wd(wts), nwd(nw), out(size_t(rows) * width), out2(size_t(rows) * width);
  Dev<Q81> q8(size_t(rows) * width / 32), q82(size_t(rows) * width / 32);
  rms_norm_q8(xd.get(), nwd.get(), rows, width, 1e-6f, out.get(), q8.get(), nullptr, wd.get(), k);
  std::vector<const float*> ptrs;
  for (int j = 0; j < rows * k; ++j) ptrs.push_back(xd.get() + size_t(j) * width);
  ptrs[1] = nullptr, ptrs[3] = nullptr, ptrs[4] = nullptr, ptrs[5] = nullptr;  // behind zero weights
  Dev<const float*> pd(ptrs);
  rms_norm_q8_ptrs(pd.get(), nwd.get(), rows, width, 1e-6f, out2.get(), q82.get(), nullptr, wd.get(), k);
  const auto got = out.download(), got2 = out2.download();
  for (int r = 0; r < rows; ++r) {
    std::vector<const float*> src;
    for (int j = 0; j < k; ++j) src.push_back(x.data() + size_t(r * k + j) * width);
    const auto v = model::gather(src, wts.data() + r * k, width);
    const auto want = model::norm_finish(v.data(), width, nw.data(), 1e-6f);
    expect_bits(want.y, slice(got, size_t(r) * width, width), "weighted");
    expect_bits(want.y, slice(got2, size_t(r) * width, width), "pointers");
    expect_blocks(want.q, block_rows(q8.download(), r, width / 32), "weighted q8");
    expect_blocks(want.q, block_rows(q82.download(), r, width / 32), "pointers q8");
  }
  for (int i = 0; i < width; ++i) ASSERT_EQ(0.0f, got[width + i]);  // all weights 0: a zero row
}

TEST(ErnieNorm, Refusals) {
  Dev<float> buf(16);
  float* p = buf.get();
  for (const int width : {9216, 1536, 512})
    expect_refusal([=] { rms_norm_q8(p, p, 1, width, 1e-6f, p, nullptr, nullptr); }, "ernie55 rms_norm_q8: cols");
  const float* const* pp = nullptr;
  expect_refusal([=] { rms_norm_q8_ptrs(pp, p, 1, 1536, 1e-6f, p, nullptr, nullptr, p, 1); },
                 "ernie55 rms_norm_q8_ptrs: cols");
  expect_refusal([=] { rms_norm_q8_ptrs(pp, p, 1, 1024, 1e-6f, p, nullptr, nullptr, nullptr, 1); },
                 "ernie55 rms_norm_q8_ptrs: geometry");
  expect_refusal([=] { rms_norm_q8_ptrs(pp, p, 1, 1024, 1e-6f, p, nullptr, nullptr, p, 0); },
                 "ernie55 rms_norm_q8_ptrs: geometry");
  rms_norm_q8(p, p, 0, 9216, 1e-6f, p, nullptr, nullptr);  // no rows: nothing
}

TEST(ErnieGlue, HeadMixBothLayouts) {
  const int rows = 2, H = 3, D = 130;
  const auto src = random_floats(rows * H * D, 90), mix = random_floats(H * H, 91);
  Dev<float> s(src), m(mix), out(rows * H * D);
  for (const bool head_major : {false, true}) {
    vha_postmix(s.get(), m.get(), rows, H, D, out.get(), nullptr, head_major);
    const auto got = out.download();
    for (int r = 0; r < rows; ++r)
      for (int y = 0; y < H; ++y)
        for (int i = 0; i < D; ++i) {
          float a = 0;
          for (int j = 0; j < H; ++j)
            a = std::fmaf(mix[y * H + j], src[(head_major ? (j * rows + r) : (r * H + j)) * D + i], a);
          ASSERT_EQ(a, got[(r * H + y) * D + i]) << head_major;
        }
  }
  Dev<float> one(std::vector<float>{1.0f});
  vha_postmix(s.get(), one.get(), 1, 1, D, out.get(), nullptr);
  expect_bits(slice(src, 0, D), slice(out.download(), 0, D), "H = 1 copies");
}

TEST(ErnieGlue, MergeGateQ8) {
  const int rows = 2, groups = 2, gout = 64, n = rows * groups * gout;
  const auto src = random_floats(n, 100, -4, 4);
  auto gate = random_floats(n, 101, -3, 3);
  std::fill(gate.begin() + 3 * 32, gate.begin() + 4 * 32, -200.0f);  // block 3 gated away
  Dev<float> s(src), g(gate);
  Dev<Q81> q(n / 32);
  merge_gate_q8(s.get(), g.get(), rows, groups, gout, q.get(), nullptr);
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i) {
    const int t = i / (groups * gout), gg = (i % (groups * gout)) / gout, c = i % gout;
    v[i] = src[(gg * rows + t) * gout + c] * model::sigmoid(gate[i]);
  }
  std::vector<model::Q81Ref> want;
  for (int b = 0; b < n / 32; ++b) want.push_back(model::q81_warp(v.data() + 32 * b));
  const auto got = q.download();
  expect_blocks(want, got, "merged");
  EXPECT_EQ(0u, got[3].ds & 0xffffu);
  for (int8_t b : got[3].qs) EXPECT_EQ(0, b);
  float* p = s.get();
  expect_refusal([=] { merge_gate_q8(p, p, 1, 1, 48, nullptr, nullptr); }, "ernie55 merge_gate_q8: gout");
}

TEST(ErnieGlue, GroupSplitAndMergeTouchOnlyTheirGroup) {
  const int rows = 2, groups = 3, n = 300;
  const auto src = random_floats(rows * groups * n, 110);
  Dev<float> s(src), part(rows * n), back(std::vector<float>(rows * groups * n, 7.0f));
  hca_group_split(s.get(), rows, groups, 1, n, part.get(), nullptr);
  hca_group_merge(part.get(), rows, groups, 1, n, back.get(), nullptr);
  const auto got = back.download();
  for (int r = 0; r < rows; ++r)
    for (int g = 0; g < groups; ++g)
      for (int i = 0; i < n; ++i)
        ASSERT_EQ(g == 1 ? src[(r * groups + g) * n + i] : 7.0f, got[(r * groups + g) * n + i]);
}

TEST(ErnieGlue, HadamardAndLayerNorm) {
  auto x = random_floats(2 * 128, 120);
  std::fill(x.begin() + 128, x.end(), 0.0f);
  x[128] = 1.0f;  // row 1: a single 1 at position 0
  Dev<float> d(x);
  hadamard_128(d.get(), 2, nullptr);
  const auto once = d.download();
  expect_bits(model::hadamard_128(x.data()), slice(once, 0, 128), "transform");
  for (int i = 0; i < 128; ++i) ASSERT_EQ(0.088388346f, once[128 + i]);
  hadamard_128(d.get(), 2, nullptr);
  const auto twice = d.download();
  for (int i = 0; i < 128; ++i) EXPECT_NEAR(x[i], twice[i], 1e-5f);

  for (const int n : {100, 300}) {
    SCOPED_TRACE(n);
    auto row = random_floats(2 * n, 121 + n, -2, 2);
    std::fill(row.begin() + n, row.end(), 0.75f);  // row 1 constant
    const auto gamma = random_floats(n, 122), beta = random_floats(n, 123);
    Dev<float> xd(row), gd(gamma), bd(beta), out(2 * n);
    layernorm(xd.get(), gd.get(), bd.get(), 2, n, 1e-5f, out.get(), nullptr);
    const auto got = out.download();
    expect_bits(model::layernorm(row.data(), gamma.data(), beta.data(), n, 1e-5f), slice(got, 0, n), "layernorm");
    expect_bits(beta, slice(got, n, n), "constant row gives beta");
  }
}

TEST(ErnieFfn, SituGluFloatAndQ8) {
  const int rows = 2, n_ff = 96, n = rows * n_ff;
  auto g = random_floats(n, 130, -8, 8), u = random_floats(n, 131, -8, 8);
  g[0] = 500.0f, g[1] = -500.0f;  // far beyond the cap
  Dev<float> gd(g), ud(u), out(n);
  Dev<Q81> q(n / 32);
  for (const float up_cap : {0.0f, 3.0f}) {
    SCOPED_TRACE(up_cap);
    situ_glu(gd.get(), ud.get(), rows, n_ff, 5.0f, up_cap, out.get(), nullptr);
    situ_glu_q8(gd.get(), ud.get(), rows, n_ff, 5.0f, up_cap, q.get(), nullptr);
    std::vector<float> want(n);
    for (int i = 0; i < n; ++i) want[i] = model::situ(g[i], u[i], 5.0f, up_cap);
    expect_bits(want, out.download(), "glu");
    std::vector<model::Q81Ref> wq;
    for (int b = 0; b < n / 32; ++b) wq.push_back(model::q81_warp(want.data() + 32 * b));
    expect_blocks(wq, q.download(), "glu q8");
    EXPECT_NEAR(5.0f * (up_cap > 0 ? up_cap * std::tanh(u[0] / up_cap) : u[0]), want[0], 1e-4f);
  }
  float* p = gd.get();
  expect_refusal([=] { situ_glu_q8(p, p, 1, 100, 5.0f, 0.0f, nullptr, nullptr); }, "ernie55 situ_glu_q8: n_ff");
}

TEST(ErnieFfn, CombinesSkipDroppedPicks) {
  const int rows = 2, k = 3, n = 300;
  auto x = random_floats(rows * k * n, 140);
  const std::vector<float> w = {0.5f, 0.0f, 2.0f, 0.0f, 0.0f, 0.0f};
  std::fill(x.begin() + n, x.begin() + 2 * n, kNaN);  // behind a zero weight
  std::fill(x.begin() + 3 * n, x.end(), kNaN);
  const std::vector<int32_t> map = {2, -1, 0, -1, -1, -1};
  Dev<float> xd(x), wd(w), out(rows * n), mout(std::vector<float>(rows * n, 9.0f));
  Dev<int32_t> md(map);
  weighted_sum(xd.get(), wd.get(), rows, k, n, out.get(), nullptr);
  weighted_sum_mapped(xd.get(), md.get(), wd.get(), rows, k, n, mout.get(), nullptr);
  const auto got = out.download(), mgot = mout.download();
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(std::fmaf(2.0f, x[2 * n + i], 0.5f * x[i]), got[i]);
    ASSERT_EQ(0.0f, got[n + i]);
    ASSERT_EQ(std::fmaf(2.0f, x[i], 0.5f * x[2 * n + i]), mgot[i]);
    ASSERT_EQ(0.0f, mgot[n + i]);
  }
}

TEST(ErnieFfn, ElementwiseKernels) {
  const int n = 300;
  const auto a = random_floats(n, 150), b = random_floats(n, 151, -6, 6);
  Dev<float> ad(a), bd(b), gd(a);
  add_f32(ad.get(), bd.get(), n, nullptr);
  sigmoid_gate_mul(gd.get(), bd.get(), n, nullptr);
  const auto sum = ad.download(), gated = gd.download();
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(a[i] + b[i], sum[i]);
    ASSERT_EQ(a[i] * model::sigmoid(b[i]), gated[i]);
  }
  const std::vector<uint16_t> h = {0x3f80, 0xbfc0, 0x4049, 0x0001, 0x7f80, 0x1234};
  Dev<uint16_t> hd(h);
  Dev<float> wide(std::vector<float>(6, -9.0f));
  bf16_widen(hd.get(), wide.get(), 5, nullptr);
  const auto w = wide.download();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(kernels::testing::bf2f(h[i]), w[i]) << i;
  EXPECT_EQ(-9.0f, w[5]);  // beyond n
}

TEST(ErnieFfn, Multimax) {
  const int rows = 2, n = 260;
  auto x = random_floats(rows * n, 160, -6, 6);
  const std::vector<float> ranges = {-2.0f, 2.0f, -4.0f, 4.0f};
  x[0] = -2.0f, x[1] = 4.0f;  // exactly at bounds
  for (const bool zero : {true, false}) {
    const std::vector<float> ts = zero ? std::vector<float>(4, 0.0f) : std::vector<float>{0.5f, -0.25f, 0.1f, 0.2f};
    Dev<float> xd(x), rd(ranges), td(ts);
    multimax(xd.get(), rd.get(), td.get(), rows, n, nullptr);
    const auto got = xd.download();
    for (int i = 0; i < rows * n; ++i) {
      const float want = zero ? x[i] : model::multimax(x[i], ranges.data(), ts.data());
      ASSERT_EQ(want, got[i]) << i;
    }
    if (!zero) {
      EXPECT_EQ(-2.0f, got[0]);  // at a bound a term gives nothing
      EXPECT_EQ(3.5f, got[1]);   // only the second term: -0.25 x (4 - 2)
    }
  }
}

}  // namespace
}  // namespace trevik::models::ernie55::test
