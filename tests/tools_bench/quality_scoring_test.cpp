// The quality suite's conversation choice, rows parser and scoring.
#include "tools/bench/quality_scoring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace trevik::tools::bench {
namespace {

// Checks the quality suite's scoring layer with small hand-made inputs: which conversations are
// chosen, how the engine's rows text is parsed, and how parsed rows are scored against a
// reference. The scoring tests share small_reference as the expected side and engine_row as the
// engine's side, which sends its values through the real parser. Expected figures are worked out
// again in the tests from the same probabilities. A scorer keeps its rows, missing-id count and
// numbering convention between conversations, so the order of its calls matters.
TEST(QualityScoring, SelectConversations) {
  std::vector<int64_t> off{0};
  // Conversation 40 is 5000 long, under the limit of 5120, yet the smoke choice leaves it out and
  // does not count it as skipped.
  for (int c = 0; c < 100; ++c) off.push_back(off.back() + (c == 40 ? 5000 : 10));
  // Starts at -1 so that the 0 expected below must have been written by the call.
  int64_t skipped = -1;
  EXPECT_EQ(select_conversations(off, true, 5120, skipped), (std::vector<int64_t>{0, 20, 60, 80}));
  EXPECT_EQ(skipped, 0);
  const std::vector<int64_t> lengths{0, 4096, 8193};  // offsets 0, 4096, 8193: lengths 4096, 4097
  // The limit is inclusive: length 4096 stays at a limit of 4096, while 4097 is dropped and
  // counted.
  EXPECT_EQ(select_conversations(lengths, false, 4096, skipped), (std::vector<int64_t>{0}));
  EXPECT_EQ(skipped, 1);
  // A single offset bounds no conversation, so the choice is empty.
  EXPECT_EQ(select_conversations({0}, false, 10, skipped), (std::vector<int64_t>{}));
}

// A role outside 0 to 2, here 7, falls back to the assistant name.
TEST(QualityScoring, RoleNames) {
  EXPECT_STREQ(role_name(0), "assistant");
  EXPECT_STREQ(role_name(1), "other");
  EXPECT_STREQ(role_name(2), "all");
  EXPECT_STREQ(role_name(7), "assistant");
}

TEST(QualityScoring, ParseScoreRows) {
  std::vector<EngineScoreRow> rows;
  std::string error;
  // Blank lines are passed over, tabs and spaces both separate fields, and the last line needs no
  // newline.
  const std::string good = "\n  \t\n5\t17\t-0.25\t3.1\t17:-0.25\t4:-2\t9:-0.25\n6 1 -1 0 1:-0.5";
  ASSERT_TRUE(parse_score_rows(good.data(), good.size(), rows, error)) << error;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].position, 5);
  EXPECT_EQ(rows[0].target, 17);
  EXPECT_EQ(rows[0].target_lp, -0.25f);
  EXPECT_EQ(rows[0].top_id, 17);  // first of the tied largest
  EXPECT_EQ(rows[0].min_lp, -2.0f);
  // Entries come back sorted by id, while the top id above is decided in file order: 17 precedes 9
  // in the text and wins their tie at -0.25.
  EXPECT_EQ(rows[0].entries, (std::vector<std::pair<int32_t, float>>{{4, -2.f}, {9, -0.25f}, {17, -0.25f}}));
  EXPECT_EQ(rows[1].position, 6);
  const struct {
    const char* text;
    const char* message;
  } bad[] = {
      {"x", "malformed row line: expected pos"},
      {"5", "malformed row line: expected target"},
      {"5\t17", "malformed row line: expected lp_target"},
      {"5\t17\t-0.25", "malformed row line: expected lse"},
      {"5\t17\t-0.25\t3.1", "row at pos 5 has no id:lp entries"},
      {"5\t17\t-0.25\t3.1\t17-0.25", "malformed row entry: expected id:lp"},
      {"5\t17\t-0.25\t3.1\t17 :-0.25", "malformed row entry: expected id:lp"},
      {"5\t17\t-0.25\t3.1\t17:x", "malformed row entry: bad log-prob"},
      {"1 1 0 0 1:0\n5\t17\t-0.25\t3.1\n", "row at pos 5 has no id:lp entries"},
  };
  // The last case starts with a good line and still fails, so one bad line fails the whole parse.
  for (const auto& c : bad) {
    rows.push_back({});
    EXPECT_FALSE(parse_score_rows(c.text, std::strlen(c.text), rows, error)) << c.text;
    EXPECT_EQ(error, c.message) << c.text;
  }
  // Empty input is a success with no rows, and rows left in the vector by the caller do not
  // survive it.
  ASSERT_TRUE(parse_score_rows("", 0, rows, error));
  EXPECT_TRUE(rows.empty());
}

// Two conversations: [0, 4) and [4, 7). Rows at positions 0, 1, 2 and 4, 5.
QualityReference small_reference() {
  QualityReference ref;
  ref.conv_off = {0, 4, 7};
  ref.tokens = {10, 11, 12, 13, 20, 21, 22};
  ref.roles = {0, 1, 2, 1, 0, 1, 1};
  // The entries of position p run from row_off[p] up to row_off[p + 1]: position 0 owns ids 11 and
  // 30, position 1 only 31, and position 6 none.
  ref.row_off = {0, 2, 3, 5, 6, 8, 9, 9};
  ref.topk_ids = {11, 30, 31, 13, 40, 99, 21, 22, 22};
  ref.topk_lp = {std::log(0.6f), std::log(0.3f), std::log(0.9f), std::log(0.7f), std::log(0.2f),
                 std::log(0.5f), std::log(0.8f), std::log(0.1f), std::log(0.95f)};
  // Each value is the probability the listed ids leave over, such as 1 - 0.6 - 0.3 = 0.1 at
  // position 0.
  ref.leftover = {0.1f, 0.1f, 0.1f, 0.5f, 0.1f, 0.05f, 0};
  return ref;
}

// Writes the row as text and parses it, so the top id, the row minimum and the sorted entries are
// derived just as for a real file. std::to_string keeps six decimals, so log-probabilities shift
// by up to 5e-7 and the tests compare with tolerances.
EngineScoreRow engine_row(int64_t pos, int32_t target, float target_lp,
                          std::vector<std::pair<int32_t, float>> entries) {
  std::string text = std::to_string(pos) + std::string(" ") + std::to_string(target) + std::string(" ") +
                     std::to_string(target_lp) + " 0";
  for (const auto& [id, lp] : entries)
    text += std::string(" ") + std::to_string(id) + std::string(":") + std::to_string(lp);
  std::vector<EngineScoreRow> rows;
  std::string error;
  EXPECT_TRUE(parse_score_rows(text.data(), text.size(), rows, error)) << error;
  return rows.at(0);
}

// Offsets count from the conversation's start, and a position is scored by the role of the token
// after it. Conversation 1 therefore gives 0 for position 4, and an index outside the reference
// gives -1.
TEST(QualityScoring, FirstScoredOffset) {
  const QualityReference ref = small_reference();
  EXPECT_EQ(first_scored_offset(ref, 0, quality_assistant), 0);  // token 1 has role 1
  EXPECT_EQ(first_scored_offset(ref, 0, quality_other), 1);
  EXPECT_EQ(first_scored_offset(ref, 1, quality_assistant), 0);
  EXPECT_EQ(first_scored_offset(ref, 1, quality_other), -1);
  EXPECT_EQ(first_scored_offset(ref, 2, quality_all), -1);
  EXPECT_EQ(first_scored_offset(ref, -1, quality_all), -1);
}

TEST(QualityScoring, ScoresAgainstAnIndependentComputation) {
  const QualityReference ref = small_reference();
  QualityScorer scorer(ref, quality_assistant);
  // Predicting positions: position 0's target is token 1 (11). Position 2 (target 13).
  const float lp_a = std::log(0.5f), lp_b = std::log(0.2f), lp_c = std::log(0.6f);
  // The rows are handed over out of order, and the results still come back by position.
  std::vector<EngineScoreRow> rows{
      engine_row(2, 13, std::log(0.4f), {{13, std::log(0.4f)}, {40, std::log(0.3f)}}),
      engine_row(0, 11, lp_a, {{11, lp_a}, {30, lp_b}, {5, lp_c}}),
  };
  std::string error;
  ASSERT_TRUE(scorer.score_conversation(0, rows, error)) << error;
  // Convention 1 means a row's position is that of the predicting token: position 0 carries target
  // 11, which is token 1.
  EXPECT_EQ(scorer.convention(), 1);
  ASSERT_EQ(scorer.rows().size(), 2u);
  // Position 0: reference 11 (0.6), 30 (0.3), leftover 0.1; engine 0.5 and 0.2 there.
  const double r0 = std::log(0.6f), r1 = std::log(0.3f);
  const double q0 = lp_a, q1 = lp_b;
  // The engine's remaining mass counts only the reference's ids: 1 - (0.5 + 0.2) = 0.3. Id 5 with
  // its 0.6 is not subtracted.
  const double m = static_cast<float>(1 - (std::exp(q0) + std::exp(q1)));
  // With the numbers in place: 0.6 ln(0.6/0.5) + 0.3 ln(0.3/0.2) + 0.1 ln(0.1/0.3), about 0.1212.
  const double kld0 = std::exp(r0) * (r0 - q0) + std::exp(r1) * (r1 - q1) + 0.1f * std::log(0.1f / m);
  const ScoredRow& a = scorer.rows()[0];
  EXPECT_NEAR(a.kld, kld0, 1e-6);
  EXPECT_EQ(a.top1, 0);  // the engine's top is 5
  EXPECT_NEAR(a.dp, 0.5 - 0.6, 1e-6);
  EXPECT_TRUE(a.has_nll);
  EXPECT_NEAR(a.ref_nll, -std::log(0.6f), 1e-6);
  EXPECT_NEAR(a.engine_nll, -lp_a, 1e-6);
  EXPECT_EQ(a.role, 1);
  // Position 2: reference 13 (0.7), 40 (0.2), leftover 0.1; the engine covers 0.7.
  const ScoredRow& b = scorer.rows()[1];
  const double mb = static_cast<float>(1 - (0.4 + 0.3));
  const double kld1 = 0.7 * (std::log(0.7) - std::log(0.4)) + 0.2 * (std::log(0.2) - std::log(0.3)) +
                      0.1f * std::log(0.1f / mb);
  EXPECT_NEAR(b.kld, kld1, 1e-5);
  EXPECT_EQ(b.top1, 1);
  EXPECT_EQ(scorer.missing_ids(), 0);

  // Conversation 1 under the settled convention: a missing reference id takes
  // the row minimum, a missing target its target log-probability.
  std::vector<EngineScoreRow> rows1{
      engine_row(0, 21, -0.5f, {{7, -0.1f}, {8, -3.f}}),
      engine_row(1, 22, 0.f, {{22, 0.f}, {5, -0.01f}}),
  };
  // Engine positions restart at 0 in each conversation, so these rows belong to reference
  // positions 4 and 5. Results are appended to those of conversation 0.
  ASSERT_TRUE(scorer.score_conversation(1, rows1, error)) << error;
  ASSERT_EQ(scorer.rows().size(), 4u);
  EXPECT_EQ(scorer.missing_ids(), 2);  // 21 and 22 at position 4, none at 5
  const ScoredRow& c = scorer.rows()[2];
  // Id 21 is the target and takes -0.5; id 22 takes the row minimum -3. That leaves 1 - 0.6065 -
  // 0.0498, about 0.3437.
  const double mc = static_cast<float>(1 - std::exp(-0.5) - std::exp(-3.0));
  const double kc =
      0.8f * (std::log(0.8f) - -0.5) + 0.1f * (std::log(0.1f) - -3.0) + 0.1f * std::log(0.1f / mc);
  EXPECT_NEAR(c.kld, kc, 1e-5);
  EXPECT_NEAR(c.engine_nll, 0.5, 1e-6);  // the missing target takes the target log-probability
  EXPECT_EQ(c.top1, 0);
  const ScoredRow& d = scorer.rows()[3];
  // The engine gives the reference's ids probability 1: the 0.05 leftover meets the 1e-12 floor.
  const double kd = 0.95f * std::log(0.95f) + 0.05f * std::log(0.05f / 1e-12);
  EXPECT_NEAR(d.kld, kd, 1e-5);
}

TEST(QualityScoring, TargetNumberedRowsAndFailures) {
  const QualityReference ref = small_reference();
  {
    QualityScorer scorer(ref, quality_other);  // only position 1 (target 12)
    // Target 12 is token 2, so here the row carries the target's own position. The scorer detects
    // this as convention 0 and scores it as position 1.
    std::vector<EngineScoreRow> rows{engine_row(2, 12, -0.1f, {{31, -0.1f}})};
    std::string error;
    ASSERT_TRUE(scorer.score_conversation(0, rows, error)) << error;
    EXPECT_EQ(scorer.convention(), 0);
    ASSERT_EQ(scorer.rows().size(), 1u);
    EXPECT_EQ(scorer.rows()[0].top1, 1);
    EXPECT_FALSE(scorer.rows()[0].has_nll);  // 12 is not among the reference's ids
    // Nothing to score in conversation 1 for this role, even without rows.
    EXPECT_TRUE(scorer.score_conversation(1, {}, error));
  }
  // Target 99 matches neither token 0 nor token 1, so no convention fits. Target 11 settles one,
  // but position 2, whose target 13 is also an assistant token, then lacks its row.
  const struct {
    int64_t conv;
    std::vector<EngineScoreRow> rows;
    const char* message;
  } cases[] = {
      {2, {}, "conversation index out of range"},
      {0, {}, "conv 0: engine wrote no rows"},
      {0, {engine_row(0, 99, 0, {{1, 0}})}, "cannot align Trevik pos/target with the reference tokens"},
      {0, {engine_row(0, 11, 0, {{1, 0}})}, "conv 0: missing Trevik row at pos 2"},
  };
  for (const auto& c : cases) {
    // A new scorer for each case, so that no convention or rows carry over.
    QualityScorer scorer(ref, quality_assistant);
    std::string error;
    EXPECT_FALSE(scorer.score_conversation(c.conv, c.rows, error)) << c.message;
    EXPECT_EQ(error, c.message);
  }
}

}  // namespace
}  // namespace trevik::tools::bench
