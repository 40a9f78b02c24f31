// Block scoring: the fp32 forms against a double reference, the open-block bonus and the written
// range, the skips, and the 3xTF32 tensor-core scorer against a CPU model of its steps bit for bit.
#include <gtest/gtest.h>
#include <hostcuda/testing.h>

#include "kernels/qsa/qsa_scores.h"
#include "kernels/qsa/qsa_topk.h"
#include "kernels/qsa/qsa_two_pass.h"
#include "platform/device_caches.h"
#include "qsa_test_util.h"

namespace trevik::kernels {
namespace {

using namespace testing;

constexpr float kSentinel = -12345.0f;

// Keys, open key, queries and steps of a few rows at given positions.
struct ScoreCase {
  ScoreCase(int width, std::vector<int32_t> positions, int64_t stride_, int64_t key_stride_, uint32_t seed)
      : w(width), stride(stride_), key_stride(key_stride_), rows(static_cast<int64_t>(positions.size())) {
    QsaShapes s = small_shapes();
    int64_t max_wb = 0;
    for (int32_t p : positions) {
      QsaStep st;
      qsa_step_fill(&st, p, s);
      host_steps.push_back(st);
      max_wb = std::max<int64_t>(max_wb, st.whole_blocks);
    }
    n_keys = max_wb + 1;
    host_keys = random_floats(n_keys * key_stride, seed, -1, 1);
    host_open = random_floats(w, seed + 1, -1, 1);
    host_q = random_floats(rows * 4 * w, seed + 2, -1, 1);
    keys.resize(host_keys.size());
    keys.upload(host_keys);
    open.resize(w);
    open.upload(host_open);
    q.resize(host_q.size());
    q.upload(host_q);
    steps.resize(rows);
    steps.upload(host_steps);
    scores.resize(rows * stride);
    scores.upload(std::vector<float>(rows * stride, kSentinel));
  }
  double ref(int64_t r, int64_t j) const {
    const QsaStep& st = host_steps[r];
    const float* k = j == st.whole_blocks ? host_open.data() : host_keys.data() + j * key_stride;
    double total = 0;
    for (int h = 0; h < 4; ++h) {
      double d = 0;
      for (int e = 0; e < w; ++e) d += static_cast<double>(k[e]) * host_q[(r * 4 + h) * w + e];
      total += std::max(0.0, d);
    }
    if (j == st.whole_blocks && st.cells % 4 != 0) total += 1e9;
    return total;
  }
  // The size of entry (r, j): the sum over heads of |q_h| |k_j| (at least 1).
  double magnitude(int64_t r, int64_t j) const {
    const float* k = j == host_steps[r].whole_blocks ? host_open.data() : host_keys.data() + j * key_stride;
    double kn = 0, total = 0;
    for (int e = 0; e < w; ++e) kn += static_cast<double>(k[e]) * k[e];
    for (int h = 0; h < 4; ++h) {
      double qn = 0;
      for (int e = 0; e < w; ++e)
        qn += static_cast<double>(host_q[(r * 4 + h) * w + e]) * host_q[(r * 4 + h) * w + e];
      total += std::sqrt(qn * kn);
    }
    return std::max(1.0, total);
  }
  // Every entry j <= whole_blocks and j < stride (and j < limit) within rel of the reference (relative to
  // the entry's magnitude, or the reference itself when larger), all others untouched.
  void expect_scores(double rel, int64_t limit = INT64_MAX) const {
    const std::vector<float> got = scores.download();
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t j = 0; j < stride; ++j) {
        const float g = got[r * stride + j];
        if (j <= host_steps[r].whole_blocks && j < limit) {
          const double want = ref(r, j);
          ASSERT_NEAR(want, g, rel * std::max(magnitude(r, j), std::fabs(want))) << r << " " << j;
        } else {
          ASSERT_EQ(kSentinel, g) << r << " " << j;
        }
      }
  }
  QsaShapes shapes() const {
    QsaShapes s = small_shapes();
    s.idx_dim = w;
    return s;
  }
  int w;
  int64_t stride, key_stride, rows, n_keys = 0;
  std::vector<QsaStep> host_steps;
  std::vector<float> host_keys, host_open, host_q;
  Dev<float> keys, open, q, scores;
  Dev<QsaStep> steps;
};

TEST(QsaBlockScores, PlainAndRowGroupFormsMatchTheReference) {
  // Positions: cells 1 (open block only, bonus), 8 (open block empty), 38, 41; strides that cut.
  const std::vector<std::vector<int32_t>> row_sets = {
      {40}, {7, 37}, {0, 40, 41}, {7, 20, 30, 37, 40, 41}, {3, 5, 7, 9, 11, 13, 15, 17, 19, 21}};
  for (const auto& rows : row_sets)
    for (int64_t n_blocks : {int64_t{-1}, int64_t{6}, int64_t{64}}) {
      ScoreCase c(128, rows, 9, 132, 11);
      qsa_block_scores(c.keys.get(), c.key_stride, c.open.get(), c.q.get(), c.steps.get(), c.rows, c.stride,
                       c.shapes(), c.scores.get(), nullptr, n_blocks, false);
      SCOPED_TRACE(::testing::Message() << rows.size() << " rows, n_blocks " << n_blocks);
      // The plain kernel scores whole groups of 8 blocks below the bound.
      c.expect_scores(1e-4, n_blocks > 0 ? (std::min(n_blocks, c.stride) + 7) / 8 * 8 : INT64_MAX);
    }
}

// The row-group form's grid (two blocks per multiprocessor) follows cards reconfigured under the
// process, with the tests' reset of the device caches, and the scores stay the reference's.
TEST(QsaBlockScores, TheRowGroupGridFollowsAReconfiguredCard) {
  for (int sms : {3, 5}) {
    SCOPED_TRACE(::testing::Message() << sms << " SMs");
    hostcuda::configure_cards("5090:sm" + std::to_string(sms));
    platform::reset_device_caches();
    ScoreCase c(128, {7, 37}, 9, 132, 11);
    hostcuda::record_launches(true);
    qsa_block_scores(c.keys.get(), c.key_stride, c.open.get(), c.q.get(), c.steps.get(), c.rows, c.stride,
                     c.shapes(), c.scores.get(), nullptr, -1, false);
    const std::vector<hostcuda::LaunchRecord> launches = hostcuda::launch_records();
    hostcuda::record_launches(false);
    ASSERT_EQ(1u, launches.size());
    EXPECT_EQ(static_cast<unsigned>(2 * sms), launches[0].grid.x);
    c.expect_scores(1e-4);  // as the other fp32 forms: float sums of 128 products per head
  }
  hostcuda::configure_from_environment();
  platform::reset_device_caches();
}

TEST(QsaBlockScores, OpenBlockBonusOnlyWithOpenCells) {
  ScoreCase c(128, {6, 7}, 4, 128, 3);  // cells 7 (3 open cells) and 8 (none)
  qsa_block_scores(c.keys.get(), c.key_stride, c.open.get(), c.q.get(), c.steps.get(), c.rows, c.stride,
                   c.shapes(), c.scores.get(), nullptr, -1, false);
  const std::vector<float> got = c.scores.download();
  EXPECT_GE(got[1], 1e9f);
  EXPECT_LT(got[4 + 2], 1e9f);
  c.expect_scores(1e-4);
}

TEST(QsaBlockScores, SkipWhenAllRowsFit) {
  QsaShapes s = small_shapes();
  s.top_k_cells = 8;  // budget 11
  ScoreCase c(128, {5, 20}, 8, 128, 4);
  qsa_step_fill(&c.host_steps[0], 5, s);
  qsa_step_fill(&c.host_steps[1], 9, s);
  c.steps.upload(c.host_steps);
  qsa_block_scores(c.keys.get(), c.key_stride, c.open.get(), c.q.get(), c.steps.get(), c.rows, c.stride,
                   c.shapes(), c.scores.get(), nullptr, -1, true);
  EXPECT_EQ(std::vector<float>(c.rows * c.stride, kSentinel), c.scores.download());
  // One row past its budget: every row is scored.
  qsa_step_fill(&c.host_steps[1], 20, s);
  c.steps.upload(c.host_steps);
  qsa_block_scores(c.keys.get(), c.key_stride, c.open.get(), c.q.get(), c.steps.get(), c.rows, c.stride,
                   c.shapes(), c.scores.get(), nullptr, -1, true);
  c.expect_scores(1e-4);
}

TEST(QsaBlockScores, WideFormThroughTheSameLaunchers) {
  ScoreCase c(256, {3, 17, 30}, 10, 260, 5);
  qsa_block_scores(c.keys.get(), c.key_stride, c.open.get(), c.q.get(), c.steps.get(), c.rows, c.stride,
                   c.shapes(), c.scores.get(), nullptr, -1, true);
  c.expect_scores(1e-4);
}

// Two slots with their own keys; 17 rows (two tiles), rows alternating between the slots.
void seg_case(int width) {
  const int rows = 17;
  std::vector<int32_t> pos(rows);
  for (int r = 0; r < rows; ++r) pos[r] = 3 + 2 * r;
  ScoreCase a(width, pos, 24, width, 21), b(width, pos, 24, width, 22);
  std::vector<QsaSegSlot> slots(2);
  ScoreCase* cs[2] = {&a, &b};
  for (int s = 0; s < 2; ++s) {
    slots[s].idx_pool = cs[s]->keys.get();
    slots[s].idx_open = cs[s]->open.get();
    slots[s].idx_stride = width;
  }
  Dev<QsaSegSlot> dslots(slots);
  std::vector<QsaSegRun> runs(rows);
  for (int r = 0; r < rows; ++r) runs[r] = {r % 2, r, 1, 0};
  Dev<QsaSegRun> druns(runs);
  QsaSegTable table{dslots.get(), druns.get(), druns.get(), rows, rows};
  qsa_block_scores_seg(table, a.q.get(), a.steps.get(), rows, a.stride, a.shapes(), a.scores.get(), nullptr,
                       false);
  // The reference of each row uses its slot's keys.
  const std::vector<float> got = a.scores.download();
  for (int r = 0; r < rows; ++r)
    for (int64_t j = 0; j <= a.host_steps[r].whole_blocks; ++j) {
      ScoreCase& keys = *cs[r % 2];
      keys.host_q = a.host_q;
      const double want = keys.ref(r, j);
      ASSERT_NEAR(want, got[r * a.stride + j], 1e-4 * std::max(1.0, std::fabs(want))) << r << " " << j;
    }
}

TEST(QsaBlockScores, SegmentedFormsReadEachRowsSlot) {
  seg_case(128);
  seg_case(256);
}

TEST(QsaBlockScoresDeathTest, RefusedGeometry) {
  ScoreCase c(128, {3}, 4, 100, 1);
  EXPECT_EXIT(qsa_block_scores(c.keys.get(), 100, c.open.get(), c.q.get(), c.steps.get(), 1, 4, c.shapes(),
                               c.scores.get(), nullptr, -1, false),
              ::testing::ExitedWithCode(1),
              "qsa_block_scores: unsupported indexer geometry or pooled row stride");
  QsaShapes s = c.shapes();
  s.idx_n_head = 8;
  s.idx_dim = 256;
  EXPECT_EXIT(qsa_block_scores(c.keys.get(), 256, c.open.get(), c.q.get(), c.steps.get(), 1, 4, s,
                               c.scores.get(), nullptr, -1, false),
              ::testing::ExitedWithCode(1), "qsa_block_scores_wide: unsupported indexer geometry");
}

TEST(QsaBlockScoresBf16, WithinTheBf16Tolerance) {
  ASSERT_TRUE(qsa_block_scores_bf16_ok(small_shapes()));
  std::vector<int32_t> pos;
  for (int r = 0; r < 40; ++r) pos.push_back(1100 - 17 * r);
  ScoreCase c(128, pos, 300, 128, 13);
  ASSERT_TRUE(qsa_block_scores_bf16(c.keys.get(), c.key_stride, c.open.get(), c.q.get(), c.steps.get(),
                                    c.rows, c.stride, c.shapes(), c.scores.get(), nullptr, -1));
  c.expect_scores(1e-2);
  QsaShapes wide = small_shapes();
  wide.idx_dim = 256;
  EXPECT_FALSE(qsa_block_scores_bf16_ok(wide));
  EXPECT_FALSE(qsa_block_scores_bf16(nullptr, 256, nullptr, nullptr, nullptr, 2097121, 4, small_shapes(),
                                     nullptr, nullptr, -1));
}

// The tensor-core scorer's steps on the CPU: TF32 halves rounded to nearest with ties away, per
// head and step of 8 dimensions lo(q) x hi(k), hi(q) x lo(k), hi(q) x hi(k), each product added in
// ascending k to the float accumulator; then ((h0 + h1) + h2) + h3 of the clamped heads.
float tf32(float x) {
  uint32_t u;
  std::memcpy(&u, &x, 4);
  if ((u & 0x7f800000u) == 0x7f800000u && (u & 0x7fffffu))
    u = (u & 0xffffe000u) | 0x00400000u;
  else
    u = (u + 0x1000u) & 0xffffe000u;
  float r;
  std::memcpy(&r, &u, 4);
  return r;
}

float tc_model(const float* q, const float* k) {
  float heads[4];
  for (int h = 0; h < 4; ++h) {
    float acc = 0.0f;
    for (int s = 0; s < 16; ++s) {
      float qh[8], ql[8], kh[8], kl[8];
      for (int e = 0; e < 8; ++e) {
        qh[e] = tf32(q[h * 128 + 8 * s + e]);
        ql[e] = tf32(q[h * 128 + 8 * s + e] - qh[e]);
        kh[e] = tf32(k[8 * s + e]);
        kl[e] = tf32(k[8 * s + e] - kh[e]);
      }
      for (int e = 0; e < 8; ++e) acc = acc + ql[e] * kh[e];
      for (int e = 0; e < 8; ++e) acc = acc + qh[e] * kl[e];
      for (int e = 0; e < 8; ++e) acc = acc + qh[e] * kh[e];
    }
    heads[h] = std::max(0.0f, acc);
  }
  return ((heads[0] + heads[1]) + heads[2]) + heads[3];
}

TEST(QsaBlockScoresTc, MatchesTheModelBitForBit) {
  ASSERT_TRUE(qsa_block_scores_tc_ok());
  // 18 rows (two row tiles) reaching 150 blocks (two block tiles), one stride that cuts.
  std::vector<int32_t> pos;
  for (int r = 0; r < 18; ++r) pos.push_back(600 - 13 * r);
  for (int64_t stride : {int64_t{152}, int64_t{140}}) {
    ScoreCase c(128, pos, stride, 130, 9);
    c.host_keys[5 * 130 + 7] = 3e5f;  // a large value among small ones
    c.keys.upload(c.host_keys);
    ASSERT_TRUE(qsa_block_scores_tc(c.keys.get(), c.key_stride, c.open.get(), c.q.get(), c.steps.get(),
                                    c.rows, c.stride, c.shapes(), c.scores.get(), nullptr, -1));
    const std::vector<float> got = c.scores.download();
    for (int64_t r = 0; r < c.rows; ++r) {
      const int64_t wb = c.host_steps[r].whole_blocks;
      for (int64_t j = 0; j < std::min(wb, stride); ++j)
        ASSERT_EQ(tc_model(&c.host_q[r * 512], &c.host_keys[j * 130]), got[r * stride + j]) << r << " " << j;
      if (wb < stride) {
        EXPECT_NEAR(c.ref(r, wb), got[r * stride + wb], 1e-4 * std::max(1.0, std::fabs(c.ref(r, wb))));
      }
      for (int64_t j = wb + 1; j < stride; ++j) ASSERT_EQ(kSentinel, got[r * stride + j]);
    }
    // Within the fp32 tolerance of the reference too.
    for (int64_t j = 0; j < 20; ++j)
      EXPECT_NEAR(c.ref(0, j), got[j], 1e-4 * std::max(1.0, std::fabs(c.ref(0, j))));
  }
  EXPECT_TRUE(qsa_block_scores_tc(nullptr, 128, nullptr, nullptr, nullptr, 0, 4, small_shapes(), nullptr,
                                  nullptr, -1));
  QsaShapes wide = small_shapes();
  wide.idx_dim = 256;
  EXPECT_FALSE(
      qsa_block_scores_tc(nullptr, 256, nullptr, nullptr, nullptr, 2, 4, wide, nullptr, nullptr, -1));
}

// Two-pass scores select what the 3xTF32 scores select; band blocks carry the 3xTF32 scores bit for
// bit; a key beyond the float range sends its rows' tile to the full re-score.
void two_pass_case(bool infinite_key, std::vector<int32_t> pos = {}, int64_t stride = 420, int top_k = 256) {
  ASSERT_TRUE(qsa_two_pass_ok());
  QsaShapes s = small_shapes();
  s.top_k_cells = top_k;
  if (pos.empty())
    for (int r = 0; r < 20; ++r) pos.push_back(1600 - 45 * r);
  const int n_rows = static_cast<int>(pos.size());
  ScoreCase c(128, pos, stride, 128, infinite_key ? 91 : 90);
  for (size_t r = 0; r < pos.size(); ++r) qsa_step_fill(&c.host_steps[r], pos[r], s);
  c.steps.upload(c.host_steps);
  if (infinite_key) {
    c.host_keys[37 * 128 + 5] = std::numeric_limits<float>::infinity();
    c.keys.upload(c.host_keys);
  }
  Dev<float> tc_scores(c.rows * stride);
  Dev<uint8_t> scratch(qsa_two_pass_scratch_bytes(32, stride));
  const int64_t n_blocks = c.host_steps[0].whole_blocks + 1;
  uint64_t stats[18];
  ASSERT_TRUE(qsa_two_pass_stats_read(stats, true, nullptr));
  ASSERT_TRUE(
      qsa_two_pass_keys(c.keys.get(), 128, n_blocks, 32, stride, scratch.get(), scratch.size(), nullptr));
  ASSERT_TRUE(qsa_block_scores_two_pass(c.keys.get(), 128, c.open.get(), c.q.get(), c.steps.get(), c.rows, 32,
                                        stride, s, c.scores.get(), scratch.get(), scratch.size(), nullptr,
                                        n_blocks));
  ASSERT_TRUE(qsa_block_scores_tc(c.keys.get(), 128, c.open.get(), c.q.get(), c.steps.get(), c.rows, stride,
                                  s, tc_scores.get(), nullptr, n_blocks));
  const int64_t out_stride = top_k + 3;
  Dev<int32_t> tp_sel(c.rows * out_stride), tc_sel(c.rows * out_stride);
  qsa_block_topk(c.scores.get(), c.steps.get(), c.rows, stride, out_stride, s, tp_sel.get(), nullptr,
                 n_blocks);
  qsa_block_topk(tc_scores.get(), c.steps.get(), c.rows, stride, out_stride, s, tc_sel.get(), nullptr,
                 n_blocks);
  EXPECT_EQ(tc_sel.download(), tp_sel.download()) << "selections";
  ASSERT_TRUE(qsa_two_pass_check(c.scores.get(), tp_sel.get(), tc_scores.get(), tc_sel.get(), c.steps.get(),
                                 c.rows, 32, stride, out_stride, scratch.get(), nullptr));
  const std::vector<float> tp = c.scores.download(), tc = tc_scores.download();
  int banded = 0, full = 0;
  for (int64_t r = 0; r < c.rows; ++r) {
    QsaTwoPassRow row;
    ASSERT_TRUE(qsa_two_pass_row(scratch.get(), 32, stride, r, row));
    if (row.status == 1) {
      for (int i = 0; i < row.n_band; ++i)
        ASSERT_EQ(tc[r * stride + row.band[i]], tp[r * stride + row.band[i]])
            << r << " block " << row.band[i];
      banded += row.n_band;
    }
    full += row.status == 2;
  }
  ASSERT_TRUE(qsa_two_pass_stats_read(stats, true, nullptr));
  EXPECT_EQ(1u, stats[0]);
  EXPECT_EQ(static_cast<uint64_t>(n_rows), stats[1]);
  EXPECT_EQ(static_cast<uint64_t>(n_rows), stats[10]) << "rows checked";
  EXPECT_EQ(0u, stats[11]) << "rows whose selection differs";
  EXPECT_EQ(0u, stats[12]);
  EXPECT_EQ(0u, stats[14]) << "re-scored blocks not bit-identical";
  EXPECT_EQ(0u, stats[16]) << "kept scores outside their bound";
  EXPECT_GT(stats[13], 0u);
  float ratio;
  const uint32_t ratio_bits = static_cast<uint32_t>(stats[17]);
  std::memcpy(&ratio, &ratio_bits, 4);
  EXPECT_LE(ratio, 1.0f);
  if (infinite_key) {
    EXPECT_EQ(n_rows, full) << "every row saw the infinite key";
    EXPECT_EQ(2u, stats[4]);
  } else {
    EXPECT_EQ(0, full);
    EXPECT_GT(banded, 0);
    EXPECT_EQ(static_cast<uint64_t>(banded), stats[5]);
  }
}

TEST(QsaTwoPass, SelectionsEqualTheFullRun) {
  two_pass_case(false);
  two_pass_case(true);
}

// Rows of more than 5120 whole blocks go through the sampled prefilter and still get a band.
TEST(QsaTwoPass, LongRowsThroughThePrefilter) {
  two_pass_case(false, {24001, 23500, 22000}, 6100, 2048);
}

TEST(QsaTwoPass, Refusals) {
  Dev<uint8_t> any(16);
  EXPECT_FALSE(
      qsa_two_pass_check(nullptr, nullptr, nullptr, nullptr, nullptr, 1, 1, 393217, 259, any.get(), nullptr));
  Dev<uint8_t> scratch(qsa_two_pass_scratch_bytes(8, 100) + 16);
  const QsaShapes s = small_shapes();
  EXPECT_FALSE(qsa_block_scores_two_pass(nullptr, 128, nullptr, nullptr, nullptr, 1, 4097, 100, s, nullptr,
                                         scratch.get(), scratch.size(), nullptr, -1));
  EXPECT_FALSE(qsa_block_scores_two_pass(nullptr, 128, nullptr, nullptr, nullptr, 1, 8, 100, s, nullptr,
                                         scratch.get(), qsa_two_pass_scratch_bytes(8, 100) - 1, nullptr, -1));
  EXPECT_FALSE(qsa_block_scores_two_pass(nullptr, 128, nullptr, nullptr, nullptr, 1, 8, 100, s, nullptr,
                                         scratch.get() + 8, scratch.size() - 8, nullptr, -1))
      << "misaligned scratch";
  EXPECT_TRUE(qsa_block_scores_two_pass(nullptr, 128, nullptr, nullptr, nullptr, 0, 8, 100, s, nullptr,
                                        nullptr, 0, nullptr, -1));
}

}  // namespace
}  // namespace trevik::kernels
