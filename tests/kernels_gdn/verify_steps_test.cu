// The verify engine's stage kernels against the fused window, bit for bit.
#include <gtest/gtest.h>

#include <vector>

#include "kernels/gdn/verify_steps.h"
#include "window_fixture.h"

namespace gdn_test {
namespace {

using namespace trevik::kernels;

struct StageCase {
  int width, n;
  bool gate_silu;
};

class VerifyStages : public ::testing::TestWithParam<StageCase> {};

TEST_P(VerifyStages, EqualTheFusedWindow) {
  const StageCase c = GetParam();
  Layer L(1, 2, c.width, 140 + c.n);
  Rows R(L, c.n, 141);
  WindowRun fused(L, R);
  fused.a.gate_silu = c.gate_silu ? 1 : 0;
  ASSERT_EQ(0, dec_gdn_rec(fused.a, c.n, nullptr));
  const int C = L.cols();
  Dev<float> conv(size_t(c.n) * C), g(size_t(c.n) * L.vh), beta(size_t(c.n) * L.vh),
      out(size_t(c.n) * L.vh * D);
  const float* hist = fused.state.p + size_t(L.vh) * D * D;
  ASSERT_EQ(
      0, gdn_conv_l2_multi(hist, fused.qkv.p, fused.conv_w.p, conv.p, C, 2 * L.kh, 1e-6f, c.n, nullptr, 0));
  ASSERT_EQ(0, gdn_ab_multi(fused.x.p, fused.w_alpha.p, fused.w_beta.p, fused.dt_bias.p, fused.ssm_a.p, g.p,
                            beta.p, c.width, L.vh, c.n, nullptr));
  ASSERT_EQ(0, gdn_step_norm_multi(fused.state.p, conv.p, C, g.p, beta.p, fused.z.p, fused.norm_w.p, 1e-6f,
                                   out.p, L.kh, L.vh, c.n, nullptr, c.gate_silu));
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ(fused.conv_out.get(), conv.get());
  EXPECT_EQ(fused.g_out.get(), g.get());
  EXPECT_EQ(fused.beta_out.get(), beta.get());
  EXPECT_EQ(fused.out_f32.get(), out.get());
  EXPECT_EQ(L.state, fused.state.get());
}

INSTANTIATE_TEST_SUITE_P(Windows, VerifyStages,
                         ::testing::Values(StageCase{2048, 3, false}, StageCase{2560, 5, true},
                                           StageCase{2560, 8, false}, StageCase{5120, 1, true}));

TEST(VerifyStagesEdges, RowsBeyondTheHistoryAndAFirstRow) {
  // Rows 2..4 of a window from first row 2: row 2 takes history entry 2 and rows 0 and 1.
  Layer L(1, 2, 2048, 150);
  Rows R(L, 5, 151);
  WindowRun fused(L, R);
  ASSERT_EQ(0, dec_gdn_rec(fused.a, 5, nullptr));
  const int C = L.cols();
  Dev<float> conv(size_t(5) * C);
  ASSERT_EQ(0, gdn_conv_l2_multi(fused.state.p + size_t(L.vh) * D * D, fused.qkv.p, fused.conv_w.p, conv.p, C,
                                 2, 1e-6f, 3, nullptr, 2));
  CUDA_OK(cudaDeviceSynchronize());
  const std::vector<float> want = fused.conv_out.get(), got = conv.get();
  EXPECT_TRUE(std::equal(want.begin() + 2 * C, want.end(), got.begin() + 2 * C));
  for (int i = 0; i < 2 * C; ++i) ASSERT_EQ(0.f, got[i]);
}

TEST(VerifyStagesEdges, AnyWidthThatIsAMultipleOfEightAndChunksOfEight) {
  const int width = 2568, vh = 2, rows = 11;
  Layer L(1, vh, width, 152);
  Rows R(L, rows, 153);
  Dev<float> x(R.x), dt(L.dt_bias), sa(L.ssm_a), g(size_t(rows) * vh), beta(size_t(rows) * vh);
  Dev<__nv_bfloat16> wa(L.w_alpha), wb(L.w_beta);
  ASSERT_EQ(0, gdn_ab_multi(x.p, wa.p, wb.p, dt.p, sa.p, g.p, beta.p, width, vh, rows, nullptr));
  CUDA_OK(cudaDeviceSynchronize());
  const Ref ref = reference(L, R, {}, 1e-6f, 0);
  EXPECT_LT(max_rel(g.get(), ref.g), 1e-5);
  EXPECT_LT(max_rel(beta.get(), ref.beta), 1e-5);
}

TEST(VerifyStagesEdges, Refusals) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  float f[1];
  __nv_bfloat16 b[1];
  EXPECT_EXIT(gdn_ab_multi(f, b, b, f, f, f, f, 2564, 2, 1, nullptr), ::testing::ExitedWithCode(1),
              "gdn_ab_multi: invalid arguments");
  EXPECT_EXIT(gdn_ab_multi(f, b, b, f, f, f, f, 2048, 2, 257, nullptr), ::testing::ExitedWithCode(1),
              "gdn_ab_multi: invalid arguments");
  EXPECT_EXIT(gdn_conv_l2_multi(f, f, f, f, 512, 2, 1e-6f, 257, nullptr, 0), ::testing::ExitedWithCode(1),
              "gdn_conv_l2_multi: invalid arguments");
  EXPECT_EXIT(gdn_conv_l2_seg(nullptr, 0, f, f, f, 512, 2, 1e-6f, 2, nullptr), ::testing::ExitedWithCode(1),
              "gdn_conv_l2_seg: invalid arguments");
  EXPECT_EXIT(gdn_step_norm_multi(f, f, 512, f, f, f, f, 1e-6f, f, 1, 2, 9, nullptr, false),
              ::testing::ExitedWithCode(1), "gdn_step_norm_multi: invalid arguments");
  EXPECT_EXIT(gdn_step_norm_seg(nullptr, 0, f, 512, f, f, f, f, 1e-6f, f, 1, 2, 1, nullptr, false),
              ::testing::ExitedWithCode(1), "gdn_step_norm_seg: invalid arguments");
}

TEST(VerifyStagesSegments, EachSequenceFromItsOwnState) {
  // Two chains: rows 0-2 and rows 3-4, each sequence with its own state.
  Layer L(1, 2, 2048, 160);
  Rows R(L, 5, 161);
  const int C = L.cols();
  std::vector<std::vector<float>> states{Layer(1, 2, 2048, 170).state, Layer(1, 2, 2048, 171).state};
  std::vector<float> all = states[0];
  all.insert(all.end(), states[1].begin(), states[1].end());
  Dev<float> blocks(all);
  std::vector<SegRow> t(5);
  for (int r = 0; r < 3; ++r) t[r] = SegRow{blocks.p, 0, r, 3, 3, 0, nullptr};
  for (int r = 0; r < 2; ++r) t[3 + r] = SegRow{blocks.p + L.state_floats(), 3, r, 2, 2, 1, nullptr};
  Dev<SegRow> table(t);
  WindowRun all_rows(L, R);
  Dev<float> conv(size_t(5) * C), g(size_t(5) * L.vh), beta(size_t(5) * L.vh), out(size_t(5) * L.vh * D);
  const uint64_t rec = uint64_t(L.vh) * D * D;
  ASSERT_EQ(
      0, gdn_conv_l2_seg(table.p, rec, all_rows.qkv.p, all_rows.conv_w.p, conv.p, C, 2, 1e-6f, 5, nullptr));
  ASSERT_EQ(0, gdn_ab_multi(all_rows.x.p, all_rows.w_alpha.p, all_rows.w_beta.p, all_rows.dt_bias.p,
                            all_rows.ssm_a.p, g.p, beta.p, L.width, L.vh, 5, nullptr));
  ASSERT_EQ(0, gdn_step_norm_seg(table.p, 0, conv.p, C, g.p, beta.p, all_rows.z.p, all_rows.norm_w.p, 1e-6f,
                                 out.p, L.kh, L.vh, 5, nullptr, false));
  CUDA_OK(cudaDeviceSynchronize());
  const std::vector<float> conv_got = conv.get(), out_got = out.get();
  const int first[2] = {0, 3}, rows[2] = {3, 2};
  for (int s = 0; s < 2; ++s) {
    Layer ls = L;
    ls.state = states[s];
    const Rows one = R.slice(L, first[s], rows[s]);
    WindowRun w(ls, one);
    ASSERT_EQ(0, dec_gdn_rec(w.a, rows[s], nullptr));
    CUDA_OK(cudaDeviceSynchronize());
    const std::vector<float> c = w.conv_out.get(), o = w.out_f32.get();
    EXPECT_TRUE(std::equal(c.begin(), c.end(), conv_got.begin() + size_t(first[s]) * C)) << s;
    EXPECT_TRUE(std::equal(o.begin(), o.end(), out_got.begin() + size_t(first[s]) * L.vh * D)) << s;
  }
}

}  // namespace
}  // namespace gdn_test
