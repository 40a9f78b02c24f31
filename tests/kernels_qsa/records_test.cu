// The QSA records: step records, format codes, block-mover kinds, geometry checks and the native
// geometry index.
#include <gtest/gtest.h>

#include "kernels/qsa/kv_append.h"
#include "qsa_test_util.h"

namespace trevik::kernels {
namespace {

using namespace testing;

TEST(QsaStepFill, FillsFromThePosition) {
  const QsaShapes s = small_shapes();
  struct Case {
    int64_t pos;
    QsaStep want;
  } cases[] = {{0, {0, 1, 0, 1}}, {3, {3, 4, 1, 4}}, {6, {6, 7, 1, 7}}, {10000, {10000, 10001, 2500, 2051}}};
  for (const Case& c : cases) {
    QsaStep st{-7, -7, -7, -7};
    qsa_step_fill(&st, c.pos, s);
    EXPECT_EQ(c.want.pos, st.pos);
    EXPECT_EQ(c.want.cells, st.cells);
    EXPECT_EQ(c.want.whole_blocks, st.whole_blocks) << c.pos;
    EXPECT_EQ(c.want.budget, st.budget) << c.pos;
  }
  qsa_step_fill(nullptr, -5, s);  // a null record does nothing, not even the position check
}

TEST(QsaStepFillDeathTest, NegativePositionIsFatal) {
  QsaStep st;
  EXPECT_EXIT(qsa_step_fill(&st, -1, small_shapes()), ::testing::ExitedWithCode(1),
              "trevik: error: qsa: qsa_step_fill: pos < 0");
}

TEST(QsaAttnPools, FormatCodeFollowsThePlanes) {
  alignas(16) static uint8_t buf[4][64];
  void* a = buf[0];
  void* b = buf[1];
  void* c = buf[2];
  void* d = buf[3];
  auto off = [](void* p, int n) { return static_cast<void*>(static_cast<uint8_t*>(p) + n); };
  struct Case {
    QsaAttnPools pools;
    int want;
  };
  QsaAttnPools fp16;
  fp16.k16 = a;
  fp16.v16 = b;
  QsaAttnPools only_k16;
  only_k16.k16 = a;
  QsaAttnPools int8;
  int8.k8 = a, int8.v8 = b, int8.k8_scale = c, int8.v8_scale = d;
  QsaAttnPools int8_scale4 = int8;
  int8_scale4.v8_scale = off(d, 4);
  QsaAttnPools int8_no_scale = int8;
  int8_no_scale.k8_scale = nullptr;
  QsaAttnPools q4;
  q4.k4 = a, q4.v4 = b;
  QsaAttnPools nv = q4;
  nv.fp4 = true;
  QsaAttnPools q4_8 = nv;
  q4_8.k4 = off(a, 8);
  QsaAttnPools k8v4;
  k8v4.k8 = a, k8v4.k8_scale = c, k8v4.v4 = b;
  QsaAttnPools k8v5;
  k8v5.k8v5_k = a, k8v5.k8v5_v = b;
  const Case cases[] = {
      {fp16, 0}, {only_k16, -1}, {int8, 1},  {int8_scale4, -1}, {int8_no_scale, -1}, {q4, 5},
      {nv, 6},   {q4_8, -1},     {k8v4, -1}, {k8v5, -1},        {QsaAttnPools{}, -1}};
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cases[i].want, cases[i].pools.format()) << "case " << i;
}

TEST(QsaKvFormat, KindsInTheirOrder) {
  QsaKvFlags f;
  EXPECT_EQ(0, qsa_kv_format(f));
  f.int8 = true;
  EXPECT_EQ(1, qsa_kv_format(f));
  f.q4 = true;
  EXPECT_EQ(2, qsa_kv_format(f));
  f.k8v5 = true;
  EXPECT_EQ(3, qsa_kv_format(f));
}

TEST(QsaKvFormatDeathTest, HybridStateIsRefused) {
  QsaKvFlags f;
  f.k8v4 = true;
  f.k8v5 = true;
  EXPECT_EXIT(qsa_kv_format(f), ::testing::ExitedWithCode(1),
              "qsa_kv_format: a hybrid K8V4 state must never reach the block movers");
}

TEST(NativeGeometry, PicksTheKernelCopies) {
  const int32_t saved = native_geometry();
  const struct {
    int32_t g;
    bool attn_moe, idx_moe;
  } cases[] = {{0, false, false}, {1, true, true}, {2, true, false}, {3, false, false}};
  for (const auto& c : cases) {
    set_native_geometry(c.g);
    EXPECT_EQ(c.g, native_geometry());
    EXPECT_EQ(c.attn_moe, qsa_attn_moe_copy()) << c.g;
    EXPECT_EQ(c.idx_moe, qsa_indexer_moe_copy()) << c.g;
  }
  set_native_geometry(saved);
}

// The geometry checks, in their order, through the fp16 append that runs them.
TEST(QsaShapesDeathTest, TheFirstBrokenRuleIsReported) {
  struct Case {
    void (*edit)(QsaShapes&);
    const char* message;
  } cases[] = {
      {[](QsaShapes& s) { s.cells_per_block = 1; }, "qsa: kv_append: geometry is not set up"},
      {[](QsaShapes& s) { s.idx_dim = 0; }, "qsa: kv_append: geometry is not set up"},
      {[](QsaShapes& s) { s.n_head = 9; }, "qsa: kv_append: n_head 9 is not a multiple of n_head_kv 2"},
      {[](QsaShapes& s) { s.head_dim = 254; },
       "head_dim 254 must be a multiple of 4 \\(the gather copies uint2\\)"},
      {[](QsaShapes& s) { s.n_rot = 63; }, "n_rot 63 must be even and <= head_dim 256 and idx_dim 128"},
      {[](QsaShapes& s) { s.n_rot = 130; }, "n_rot 130 must be even and <= head_dim 256 and idx_dim 128"},
      {[](QsaShapes& s) { s.idx_n_head = 33; },
       "qsa: kv_append: idx_n_head 33 > 32 \\(one warp per indexer head\\)"},
  };
  int32_t pos = 0;
  for (const Case& c : cases) {
    QsaShapes s = small_shapes();
    c.edit(s);
    EXPECT_EXIT(kv_append(nullptr, nullptr, nullptr, &pos, nullptr, nullptr, s, nullptr, nullptr),
                ::testing::ExitedWithCode(1), c.message);
  }
  EXPECT_EXIT(
      kv_append(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, small_shapes(), nullptr, nullptr),
      ::testing::ExitedWithCode(1), "qsa: kv_append: step is null");
}

}  // namespace
}  // namespace trevik::kernels
