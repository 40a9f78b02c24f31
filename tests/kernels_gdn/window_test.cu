// The fused decode window against the double reference of the gated delta rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "window_fixture.h"
#if !defined(__CUDACC__)
#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#endif

namespace gdn_test {
namespace {

using trevik::kernels::dec_gdn_local_heads;
using trevik::kernels::dec_gdn_rec;
using trevik::kernels::dec_gdn_width_ok;

constexpr double kTol = 1e-5;  // float paths

struct Case {
  int width, n, kh, vh;
  bool tree;
};

class FusedWindow : public ::testing::TestWithParam<Case> {};

TEST_P(FusedWindow, MatchesTheReference) {
  const Case c = GetParam();
  Layer L(c.kh, c.vh, c.width, 11 + c.n);
  Rows R(L, c.n, 100 + c.n);
  const std::vector<int> par = c.tree ? random_tree(c.n, 7 + c.n) : std::vector<int>{};
  WindowRun w(L, R, par);
  ASSERT_EQ(0, dec_gdn_rec(w.a, c.n, nullptr));
  CUDA_OK(cudaDeviceSynchronize());
  const Ref ref = reference(L, R, par, 1e-6f, 0);
  EXPECT_LT(max_rel(w.g_out.get(), ref.g), kTol);
  EXPECT_LT(max_rel(w.beta_out.get(), ref.beta), kTol);
  EXPECT_EQ(R.qkv, w.raw_out.get());
  EXPECT_LT(max_rel(w.conv_out.get(), ref.conv), kTol);
  const std::vector<float> out = w.out_f32.get();
  EXPECT_LT(max_rel(out, ref.out), kTol);
  const std::vector<__nv_bfloat16> bf = w.out_bf16.get();
  for (size_t i = 0; i < out.size(); ++i)
    ASSERT_EQ(__bfloat16_as_ushort(__float2bfloat16_rn(out[i])), __bfloat16_as_ushort(bf[i])) << i;
  expect_q8_near(w.q8.get(), ref.out, kTol);
  if (!c.tree) {
    EXPECT_LT(max_rel(w.state_out.get(), ref.state_after), kTol);
  }
  EXPECT_EQ(L.state, w.state.get()) << "the layer state is only read";
}

// Every row bucket and width; trees up to 32 rows at width 5120.
INSTANTIATE_TEST_SUITE_P(Windows, FusedWindow,
                         ::testing::Values(Case{2048, 1, 1, 2, false}, Case{2560, 2, 1, 2, false},
                                           Case{5120, 3, 2, 4, false}, Case{2048, 8, 1, 2, false},
                                           Case{2560, 12, 1, 1, false}, Case{5120, 16, 1, 2, false},
                                           Case{2048, 5, 1, 2, true}, Case{2560, 16, 1, 2, true},
                                           Case{5120, 17, 1, 1, true}, Case{5120, 24, 1, 1, false},
                                           Case{5120, 32, 1, 2, true}));

TEST(FusedWindowEdges, ChainPassedAsTreeGivesTheChainUpToRounding) {
  Layer L(1, 2, 2048, 3);
  Rows R(L, 6, 4);
  WindowRun chain(L, R), tree(L, R, {-1, 0, 1, 2, 3, 4});
  ASSERT_EQ(0, dec_gdn_rec(chain.a, 6, nullptr));
  ASSERT_EQ(0, dec_gdn_rec(tree.a, 6, nullptr));
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ(chain.conv_out.get(), tree.conv_out.get());
  EXPECT_LT(max_rel(tree.out_f32.get(), chain.out_f32.get()), kTol);
}

#if !defined(__CUDACC__)
// A tree of more than 16 rows takes more shared memory than a kernel has unraised: each card
// raises it before its own launch, and so does the card of a new configuration.
TEST(FusedWindowEdges, LongTreesRunOnEveryCardAndAfterAReconfiguration) {
  struct Run {
    const char* cards;
    int card;
  };
  for (const Run& run : {Run{"5090,5090", 0}, Run{"5090,5090", 1}, Run{"5090", 0}}) {
    SCOPED_TRACE(std::string(run.cards) + " card " + std::to_string(run.card));
    if (run.card == 0) {
      trevik::hostcuda::configure_cards(run.cards);
      trevik::platform::reset_device_caches();
    }
    CUDA_OK(cudaSetDevice(run.card));
    Layer L(1, 1, 5120, 28);
    Rows R(L, 17, 117);
    const std::vector<int> par = random_tree(17, 24);
    WindowRun w(L, R, par);
    ASSERT_EQ(0, dec_gdn_rec(w.a, 17, nullptr));
    CUDA_OK(cudaDeviceSynchronize());
    EXPECT_LT(max_rel(w.out_f32.get(), reference(L, R, par, 1e-6f, 0).out), kTol);
  }
  CUDA_OK(cudaSetDevice(0));
  trevik::hostcuda::configure_cards("");
  trevik::platform::reset_device_caches();
}
#endif

TEST(FusedWindowEdges, IndependentDraftsEachStartFromTheCommittedState) {
  Layer L(1, 2, 2560, 5);
  Rows R(L, 4, 6);
  WindowRun tree(L, R, {-1, -1, -1, -1});
  ASSERT_EQ(0, dec_gdn_rec(tree.a, 4, nullptr));
  CUDA_OK(cudaDeviceSynchronize());
  const std::vector<float> out = tree.out_f32.get();
  // Row t alone, as a one-row window.
  for (int t = 0; t < 4; ++t) {
    const Rows one = R.slice(L, t, 1);
    WindowRun w(L, one);
    ASSERT_EQ(0, dec_gdn_rec(w.a, 1, nullptr));
    CUDA_OK(cudaDeviceSynchronize());
    const std::vector<float> o = w.out_f32.get();
    for (int i = 0; i < L.vh * D; ++i)
      ASSERT_NEAR(o[i], out[size_t(t) * L.vh * D + i], kTol * std::max(1.f, std::fabs(o[i]))) << "row " << t;
  }
}

TEST(FusedWindowEdges, GateChoiceAndOptionalOutputs) {
  Layer L(1, 2, 2048, 8);
  Rows R(L, 3, 9);
  for (int gate : {0, 1, 2}) {
    WindowRun w(L, R);
    w.a.gate_silu = gate;
    w.a.out_f32 = nullptr;
    w.a.out_bf16 = nullptr;
    w.a.raw_out = nullptr;
    ASSERT_EQ(0, dec_gdn_rec(w.a, 3, nullptr));
    CUDA_OK(cudaDeviceSynchronize());
    const Ref ref = reference(L, R, {}, 1e-6f, gate);
    expect_q8_near(w.q8.get(), ref.out, kTol);
    for (float v : w.out_f32.get()) ASSERT_EQ(0.f, v);
    for (float v : w.raw_out.get()) ASSERT_EQ(0.f, v);
  }
}

TEST(FusedWindowEdges, AllZeroOutputsQuantiseToZeroBlocks) {
  Layer L(1, 2, 2048, 10);
  std::fill(L.norm_w.begin(), L.norm_w.end(), 0.f);
  Rows R(L, 2, 11);
  WindowRun w(L, R);
  ASSERT_EQ(0, dec_gdn_rec(w.a, 2, nullptr));
  CUDA_OK(cudaDeviceSynchronize());
  for (const Q81Block& b : w.q8.get()) {
    EXPECT_EQ(0, b.d);
    EXPECT_EQ(0, b.s);
    for (int i = 0; i < 32; ++i) ASSERT_EQ(0, b.qs[i]);
  }
}

TEST(FusedWindowEdges, HeadSplitServesItsShareAsTheWholeModelDoes) {
  Layer L(2, 4, 2048, 12);
  Rows R(L, 3, 13);
  WindowRun full(L, R);
  ASSERT_EQ(0, dec_gdn_rec(full.a, 3, nullptr));
  // This card: key head 1 and value heads 1 and 3.
  const int nk = 1, LH = 2, stride = 2 * nk * D + LH * D;
  Rows local = R;
  local.qkv.assign(size_t(3) * stride, 0.f);
  local.z.assign(size_t(3) * LH * D, 0.f);
  const int heads[2] = {1, 3};
  for (int t = 0; t < 3; ++t) {
    const float* row = &R.qkv[size_t(t) * L.cols()];
    float* lr = &local.qkv[size_t(t) * stride];
    std::memcpy(lr, row + 1 * D, D * 4);            // queries of key head 1
    std::memcpy(lr + D, row + (2 + 1) * D, D * 4);  // keys of key head 1
    for (int l = 0; l < LH; ++l) {
      std::memcpy(lr + 2 * D + l * D, row + 4 * D + heads[l] * D, D * 4);
      std::memcpy(&local.z[(size_t(t) * LH + l) * D], &R.z[(size_t(t) * 4 + heads[l]) * D], D * 4);
    }
  }
  WindowRun part(L, local);
  part.a.split_first = 1;
  part.a.split_heads = 1;
  ASSERT_EQ(2, dec_gdn_local_heads(part.a));
  ASSERT_EQ(0, dec_gdn_rec(part.a, 3, nullptr));
  CUDA_OK(cudaDeviceSynchronize());
  const std::vector<float> fo = full.out_f32.get(), po = part.out_f32.get();
  const std::vector<float> fs = full.state_out.get(), ps = part.state_out.get();
  for (int t = 0; t < 3; ++t)
    for (int l = 0; l < LH; ++l)
      for (int j = 0; j < D; ++j)
        ASSERT_EQ(fo[(size_t(t) * 4 + heads[l]) * D + j], po[(size_t(t) * LH + l) * D + j]);
  for (int i = 0; i < D; ++i)
    for (int l = 0; l < LH; ++l)
      for (int j = 0; j < D; ++j) {
        const size_t at = (size_t(i) * 4 + heads[l]) * D + j;
        ASSERT_EQ(fs[at], ps[at]);
      }
  // Value channels of the served heads and the q/k channels of key head 1 in global numbering.
  const std::vector<float> fc = full.conv_out.get(), pc = part.conv_out.get();
  for (int t = 0; t < 3; ++t)
    for (int i = 0; i < D; ++i) {
      ASSERT_EQ(fc[size_t(t) * L.cols() + D + i], pc[size_t(t) * L.cols() + D + i]);
      ASSERT_EQ(fc[size_t(t) * L.cols() + 4 * D + 3 * D + i], pc[size_t(t) * L.cols() + 4 * D + 3 * D + i]);
    }
}

TEST(FusedWindowEdges, SoftplusThreshold) {
  // dt_bias + a = 20 goes through log1p(exp(20)); 20.5 is taken as is.
  Layer L(1, 1, 2048, 14);
  std::fill(L.w_alpha.begin(), L.w_alpha.end(), __float2bfloat16_rn(0.f));
  L.dt_bias = {20.f};
  Rows R(L, 1, 15);
  WindowRun w(L, R);
  ASSERT_EQ(0, dec_gdn_rec(w.a, 1, nullptr));
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_FLOAT_EQ(L.ssm_a[0] * std::log1p(std::exp(20.0)), w.g_out.get()[0]);
  L.dt_bias = {20.5f};
  WindowRun w2(L, R);
  ASSERT_EQ(0, dec_gdn_rec(w2.a, 1, nullptr));
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ(L.ssm_a[0] * 20.5f, w2.g_out.get()[0]);
}

TEST(FusedWindowEdges, WidthsAndHeadCounts) {
  EXPECT_TRUE(dec_gdn_width_ok(2048));
  EXPECT_TRUE(dec_gdn_width_ok(2560));
  EXPECT_TRUE(dec_gdn_width_ok(5120));
  EXPECT_FALSE(dec_gdn_width_ok(4096));
  DecRecArgs a{};
  a.k_heads = 4, a.v_heads = 8;
  EXPECT_EQ(8, dec_gdn_local_heads(a));
  a.split_first = 2, a.split_heads = 2;
  EXPECT_EQ(4, dec_gdn_local_heads(a));
  a.split_first = 3;
  EXPECT_EQ(-1, dec_gdn_local_heads(a));
  a.split_first = -1, a.split_heads = 1;
  EXPECT_EQ(-1, dec_gdn_local_heads(a));
}

struct Refusal {
  int width, n, kh, vh, first, heads;
  bool tree_with_state_out;
};

class FusedWindowRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(FusedWindowRefusal, ExitsWithTheMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Refusal r = GetParam();
  DecRecArgs a{};
  a.width = r.width, a.k_heads = r.kh, a.v_heads = r.vh, a.split_first = r.first, a.split_heads = r.heads;
  static int parents[1] = {-1};
  static float out[1];
  if (r.tree_with_state_out) a.parents = parents, a.state_out = out;
  EXPECT_EXIT(dec_gdn_rec(a, r.n, nullptr), ::testing::ExitedWithCode(1), "dec_gdn_rec: invalid arguments");
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, FusedWindowRefusal,
    ::testing::Values(Refusal{2048, 17, 1, 2, 0, 0, false}, Refusal{2560, 17, 1, 2, 0, 0, false},
                      Refusal{5120, 33, 1, 2, 0, 0, false}, Refusal{5120, 0, 1, 2, 0, 0, false},
                      Refusal{4096, 1, 1, 2, 0, 0, false}, Refusal{2048, 1, 2, 3, 0, 0, false},
                      Refusal{2048, 1, 2, 4, 1, 2, false}, Refusal{2048, 1, 1, 2, 0, 0, true}));

}  // namespace
}  // namespace gdn_test
