// Top-k block selection: every form against the CPU rule, with ties, NaN, signed zeros, open
// blocks and rows that fit.
#include <gtest/gtest.h>
#include <hostcuda/testing.h>

#include <algorithm>
#include <cmath>

#include "kernels/qsa/qsa_topk.h"
#include "platform/device_caches.h"
#include "qsa_test_util.h"

namespace trevik::kernels {
namespace {

using namespace testing;

// The selection rule, written plainly.
std::vector<int32_t> rule(const float* s, const QsaStep& st) {
  std::vector<int32_t> out;
  if (st.cells == st.budget) {
    for (int i = 0; i < st.cells; ++i) out.push_back(i);
    return out;
  }
  const int64_t wb = st.whole_blocks;
  auto weight = [&](int64_t j) { return j < wb ? 4 : st.cells - 4 * static_cast<int>(wb); };
  std::vector<uint32_t> keys;
  for (int64_t j = 0; j <= wb; ++j) keys.push_back(qsa_score_key(s[j]));
  std::vector<uint32_t> sorted = keys;
  std::sort(sorted.rbegin(), sorted.rend());
  // T: the largest key with W(key >= T) >= budget.
  uint32_t T = 0;
  for (uint32_t cand : sorted) {
    int64_t w = 0;
    for (int64_t j = 0; j <= wb; ++j)
      if (keys[j] >= cand) w += weight(j);
    if (w >= st.budget) {
      T = cand;
      break;
    }
  }
  int64_t above = 0;
  for (int64_t j = 0; j <= wb; ++j)
    if (keys[j] > T) above += weight(j);
  int64_t quota = st.budget - above;
  for (int64_t j = 0; j <= wb; ++j) {
    int take = 0;
    if (keys[j] > T)
      take = weight(j);
    else if (keys[j] == T && quota > 0) {
      take = static_cast<int>(std::min<int64_t>(quota, weight(j)));
      quota -= take;
    }
    for (int c = 0; c < take; ++c) out.push_back(static_cast<int32_t>(4 * j + c));
  }
  return out;
}

struct TopkCase {
  QsaShapes shapes = small_shapes();
  std::vector<QsaStep> steps;
  std::vector<float> scores;
  int64_t stride;
  int64_t out_stride;
  TopkCase(int top_k, const std::vector<int32_t>& positions, int64_t stride_, uint32_t seed)
      : stride(stride_) {
    shapes.top_k_cells = top_k;
    out_stride = top_k + 3;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> coarse(0, 40);
    scores.assign(positions.size() * stride, 0.0f);
    for (size_t r = 0; r < positions.size(); ++r) {
      QsaStep st;
      qsa_step_fill(&st, positions[r], shapes);
      steps.push_back(st);
      for (int64_t j = 0; j <= st.whole_blocks; ++j) {
        float v = static_cast<float>(coarse(rng)) * 0.25f - 5.0f;  // many ties
        const int pick = coarse(rng);
        if (pick == 0) v = std::nanf("");
        if (pick == 1) v = -0.0f;
        if (pick == 2) v = 0.0f;
        if (pick == 3) v = -std::numeric_limits<float>::infinity();
        scores[r * stride + j] = v;
      }
      if (st.cells % 4 != 0) scores[r * stride + st.whole_blocks] += 1e9f;
    }
  }
  // Through qsa_block_topk, or through the cluster form alone (which must run).
  void run_and_check(int64_t n_blocks, bool cluster = false) {
    Dev<float> ds(scores);
    Dev<QsaStep> dst(steps);
    Dev<int32_t> out(steps.size() * out_stride);
    out.fill_bytes(0xff);
    if (cluster)
      ASSERT_TRUE(qsa_block_topk_cluster(ds.get(), dst.get(), static_cast<int64_t>(steps.size()), stride,
                                         out_stride, shapes, out.get(), nullptr));
    else
      qsa_block_topk(ds.get(), dst.get(), static_cast<int64_t>(steps.size()), stride, out_stride, shapes,
                     out.get(), nullptr, n_blocks);
    const std::vector<int32_t> got = out.download();
    for (size_t r = 0; r < steps.size(); ++r) {
      const std::vector<int32_t> want = rule(&scores[r * stride], steps[r]);
      ASSERT_EQ(static_cast<size_t>(steps[r].budget), want.size());
      const std::vector<int32_t> row(got.begin() + r * out_stride,
                                     got.begin() + r * out_stride + want.size());
      ASSERT_EQ(want, row) << "row " << r;
      for (int64_t i = static_cast<int64_t>(want.size()); i < out_stride; ++i)
        ASSERT_EQ(-1, got[r * out_stride + i]) << "entries past the budget stay";
    }
  }
};

// Rows that fit, open blocks of 0 to 3 cells, rows that need many ties cut.
const std::vector<int32_t> kPositions = {10, 63, 66, 67, 68, 200, 401, 402, 403, 1000, 1999};

// The one-CTA forms run on an 8.9 card, where the cluster form (tried first for up to 16 rows)
// declines; the cluster tests run on a 12.0 card.
void use_card(const char* spec) {
  trevik::hostcuda::configure_cards(spec);
  trevik::platform::reset_device_caches();
}

class QsaBlockTopk : public ::testing::Test {
 protected:
  void SetUp() override { use_card("4090"); }
  void TearDown() override { use_card(""); }
};

class QsaBlockTopkCluster : public ::testing::Test {
 protected:
  void TearDown() override { use_card(""); }
};

TEST_F(QsaBlockTopkCluster, GivesTheRuleList) {
  use_card("5090");
  TopkCase small(64, kPositions, 600, 11);  // ties across slices, open blocks, rows that fit
  small.run_and_check(-1, true);
  std::vector<int32_t> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(70 + 131 * i);
  TopkCase full(64, sixteen, 600, 12);
  full.run_and_check(-1, true);
  TopkCase longrow(2048, {40000, 9000, 2050, 4 * 10000 + 3}, 10001, 13);  // 2048-cell budgets
  longrow.out_stride = 2051;
  longrow.run_and_check(-1, true);
  // A slice holding only the open block, and rows of fewer blocks than CTAs.
  TopkCase few(4, {9, 13, 30, 33}, 16, 14);
  few.run_and_check(-1, true);
}

TEST_F(QsaBlockTopkCluster, DeclinesWhereItCannotRun) {
  TopkCase c(64, {300}, 100, 1);
  Dev<float> ds(c.scores);
  Dev<QsaStep> dst(c.steps);
  Dev<int32_t> out(c.out_stride);
  auto run = [&](int64_t rows, int64_t stride, int64_t out_stride, const QsaShapes& shapes) {
    return qsa_block_topk_cluster(ds.get(), dst.get(), rows, stride, out_stride, shapes, out.get(), nullptr);
  };
  use_card("4090");
  EXPECT_FALSE(run(1, 100, 67, c.shapes)) << "compute capability 8.9";
  use_card("5090");
  EXPECT_TRUE(run(0, 100, 67, c.shapes)) << "no rows";
  EXPECT_FALSE(run(1, 100, 66, c.shapes)) << "output stride below the cap";
  EXPECT_FALSE(run(65536, 100, 67, c.shapes));
  EXPECT_FALSE(run(1, 0, 67, c.shapes));
  EXPECT_FALSE(run(1, 524281, 67, c.shapes));
  EXPECT_FALSE(run(1, 524280, 67, c.shapes)) << "262,140 bytes of keys: more than the card grants";
  QsaShapes eight = c.shapes;
  eight.cells_per_block = 8;
  EXPECT_FALSE(run(1, 100, 67, eight));
  use_card("5090:optin=48k");
  EXPECT_FALSE(run(1, 100000, 67, c.shapes)) << "50,000 bytes of keys on a card granting 48 KiB";
  EXPECT_TRUE(run(1, 100, 67, c.shapes));
  const std::vector<int32_t> want = rule(c.scores.data(), c.steps[0]), got = out.download();
  EXPECT_EQ(want, std::vector<int32_t>(got.begin(), got.begin() + static_cast<int64_t>(want.size())));
}

TEST_F(QsaBlockTopk, RegisterForm) {
  TopkCase c(64, kPositions, 600, 1);
  c.run_and_check(-1);
  TopkCase edge(64, {4 * 8000 + 2}, 33792, 2);  // the largest stride of the register form
  edge.run_and_check(-1);
}

TEST_F(QsaBlockTopk, PlainAndWideForms) {
  TopkCase plain(64, {300, 4000, 18000}, 33793, 3);
  plain.run_and_check(4607);
  TopkCase wide(64, {300, 4000, 18000, 4 * 33000 + 1}, 33793, 4);
  wide.run_and_check(-1);
  wide.run_and_check(4608);
}

TEST_F(QsaBlockTopk, LongRowWithTheFullBudget) {
  TopkCase c(2048, {40000, 9000, 2050}, 10001, 5);
  c.out_stride = 2051;
  c.run_and_check(-1);
}

TEST_F(QsaBlockTopk, ScoreKeysOrderNumbersAndSendNaNLast) {
  EXPECT_EQ(qsa_score_key(0.0f), qsa_score_key(-0.0f));
  EXPECT_LT(qsa_score_key(std::nanf("")), qsa_score_key(-std::numeric_limits<float>::infinity()));
  EXPECT_LT(qsa_score_key(-2.0f), qsa_score_key(-1.0f));
  EXPECT_LT(qsa_score_key(-1.0f), qsa_score_key(0.0f));
  EXPECT_LT(qsa_score_key(0.0f), qsa_score_key(1e-30f));
  EXPECT_LT(qsa_score_key(1.0f), qsa_score_key(1e9f));
}

// The partitioned form gives the same lists as the CPU rule (and so as qsa_block_topk).
TEST(QsaBlockTopkPart, OneAndSeveralPartitions) {
  for (int64_t stride : {int64_t{4000}, int64_t{40000}}) {
    const std::vector<int32_t> pos = stride == 4000 ? std::vector<int32_t>{3001, 12000, 15998, 100, 2050}
                                                    : std::vector<int32_t>{40002, 5000, 2000, 149999, 16390};
    TopkCase c(2048, pos, stride, 77);
    Dev<float> ds(c.scores);
    Dev<QsaStep> dst(c.steps);
    Dev<int32_t> out(c.steps.size() * c.out_stride);
    out.fill_bytes(0xff);
    const int64_t parts = (stride + 4095) / 4096;
    Dev<uint8_t> scratch(2 * parts * kQsaTopkSlotBytes);  // two rows per group: three groups
    ASSERT_TRUE(qsa_block_topk_part(ds.get(), dst.get(), static_cast<int64_t>(pos.size()), stride,
                                    c.out_stride, c.shapes, out.get(), scratch.get(),
                                    static_cast<int64_t>(scratch.size()), nullptr, -1));
    const std::vector<int32_t> got = out.download();
    for (size_t r = 0; r < pos.size(); ++r) {
      const std::vector<int32_t> want = rule(&c.scores[r * stride], c.steps[r]);
      const std::vector<int32_t> row(got.begin() + r * c.out_stride,
                                     got.begin() + r * c.out_stride + want.size());
      ASSERT_EQ(want, row) << "stride " << stride << " row " << r;
    }
  }
}

TEST(QsaBlockTopkPart, DeclinesWhatItCannotServe) {
  TopkCase c(1024, {5000}, 2000, 1);
  EXPECT_FALSE(
      qsa_block_topk_part(nullptr, nullptr, 1, 2000, 2051, c.shapes, nullptr, nullptr, 0, nullptr, -1));
  c.shapes.top_k_cells = 2048;
  EXPECT_FALSE(
      qsa_block_topk_part(nullptr, nullptr, 1, 70000, 2051, c.shapes, nullptr, nullptr, 0, nullptr, -1));
  EXPECT_FALSE(
      qsa_block_topk_part(nullptr, nullptr, 1, 9000, 2051, c.shapes, nullptr, nullptr, 0, nullptr, -1))
      << "several partitions without scratch";
  EXPECT_FALSE(
      qsa_block_topk_part(nullptr, nullptr, 1, 2000, 2050, c.shapes, nullptr, nullptr, 0, nullptr, -1));
  EXPECT_TRUE(
      qsa_block_topk_part(nullptr, nullptr, 0, 2000, 2050, c.shapes, nullptr, nullptr, 0, nullptr, -1));
}

TEST(QsaBlockTopkDeathTest, OutputStrideBelowTheCap) {
  TopkCase c(64, {300}, 100, 1);
  Dev<float> ds(c.scores);
  Dev<QsaStep> dst(c.steps);
  EXPECT_EXIT(qsa_block_topk(ds.get(), dst.get(), 1, 100, 66, c.shapes, nullptr, nullptr, -1),
              ::testing::ExitedWithCode(1), "qsa_block_topk: unsupported geometry or cap");
}

}  // namespace
}  // namespace trevik::kernels
