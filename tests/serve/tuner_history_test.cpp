// The draft-length tuner and the token history drafter.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/draft_tuner.h"
#include "model/token_history.h"

namespace trevik::program::serve {

using model::DraftTuner;
using model::TokenHistory;
namespace {

TEST(DraftTuner, PriorsAndFreshRates) {
  const DraftTuner line(8, 0.03, true, 0.0);
  EXPECT_DOUBLE_EQ(line.prior_cost(1), 1.0);
  EXPECT_DOUBLE_EQ(line.prior_cost(5), 1.0 + 0.14 * 4);
  const DraftTuner table(8, 0.03, true, 0.4);
  EXPECT_DOUBLE_EQ(table.prior_cost(5), 2.45);
  EXPECT_DOUBLE_EQ(table.prior_cost(20), 0.0);
  const DraftTuner half(8, 0.03, true, 0.2);  // c = 0.5
  EXPECT_DOUBLE_EQ(half.prior_cost(3), 0.5 * 1.28 + 0.5 * 1.7);
  // A fresh tuner's probability rate is the clamped probability itself.
  for (const float p : {0.0f, 0.25f, 0.5f, 0.93f, 1.0f}) EXPECT_NEAR(line.prob_accept_rate(p), p, 1e-7);
  EXPECT_DOUBLE_EQ(line.prob_accept_rate(1.7f), 1.0);
  EXPECT_DOUBLE_EQ(line.prob_accept_rate(-0.5f), 0.0);
  // Match classes and their priors.
  const int32_t lengths[] = {1, 5, 6, 11, 12, 23, 24, 500};
  const double rates[] = {0.75, 0.75, 0.88, 0.88, 0.93, 0.93, 0.96, 0.96};
  for (int i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(line.length_accept_rate(lengths[i]), rates[i]) << lengths[i];
  // Buckets of the probability thresholds.
  EXPECT_EQ(DraftTuner::bucket(0.29f), 0);
  EXPECT_EQ(DraftTuner::bucket(0.3f), 1);
  EXPECT_EQ(DraftTuner::bucket(0.995f), 8);
  EXPECT_EQ(DraftTuner::bucket(0.9f), 5);
  // The window length.
  const float one[] = {0.99f};
  EXPECT_EQ(DraftTuner(1, 0.03, true, 0.0).length_from_probs(one, 1), 1);
  EXPECT_EQ(DraftTuner(32, 0.03, true, 0.0).max_len(), 32);
  EXPECT_EQ(DraftTuner(99, 0.03, true, 0.0).max_len(), 32);
  EXPECT_EQ(DraftTuner(0, 0.03, true, 0.0).max_len(), 1);
}

TEST(DraftTuner, CostsOfUnmeasuredLengthsFollowTheMeasuredOnes) {
  DraftTuner t(16, 0.03, true, 0.0);
  t.observe_cost(2, 10.0);
  t.observe_cost(6, 30.0);
  const double c2 = t.cost(2), c6 = t.cost(6);
  EXPECT_NEAR(t.cost(4), c2 + (c6 - c2) * 2.0 / 4.0, 1e-12);
  DraftTuner u(16, 0.03, true, 0.0);
  u.observe_cost(2, 10.0);
  u.observe_cost(3, 9.0);
  const double slope = std::max(u.cost(3) - u.cost(2), 0.0);
  EXPECT_NEAR(u.cost(5), u.cost(3) + slope * 2.0, 1e-12);
  EXPECT_GE(u.cost(5), u.cost(3));
  // Only one length below: its cost scaled by the priors.
  DraftTuner v(16, 0.03, true, 0.0);
  v.observe_cost(2, 10.0);
  EXPECT_NEAR(v.cost(4), v.cost(2) * v.prior_cost(4) / v.prior_cost(2), 1e-12);
  // Only one length above: the prior scaled by it.
  EXPECT_NEAR(v.cost(1), v.prior_cost(1) * v.cost(2) / v.prior_cost(2), 1e-12);
}

// With fixed costs every observed time is the prior: scale becomes 1 and
// every answer is the same whatever the clock said.
TEST(DraftTuner, FixedCostsDoNotDependOnTheClock) {
  DraftTuner a(8, 0.03, false, 0.0), b(8, 0.03, false, 0.0);
  const float probs[] = {0.9f, 0.8f, 0.6f, 0.95f, 0.3f, 0.99f, 0.7f};
  for (int i = 0; i < 50; ++i) {
    a.observe_accept(probs, 1 + i % 7, i % 3, 0.5 + i);
    b.observe_accept(probs, 1 + i % 7, i % 3, 900.0 - i * 7);
    a.observe_round(true, 4, i % 4, 9, 3.0 * i);
    b.observe_round(true, 4, i % 4, 9, 1.0);
  }
  EXPECT_DOUBLE_EQ(a.scale(), 1.0);
  for (int32_t n = 1; n <= 8; ++n) EXPECT_DOUBLE_EQ(a.cost(n), b.cost(n));
  EXPECT_EQ(a.length_from_probs(probs, 7), b.length_from_probs(probs, 7));
  EXPECT_EQ(a.plan_from_probs(probs, 4, 6, 12), b.plan_from_probs(probs, 4, 6, 12));
  EXPECT_EQ(a.keep_drafting(probs, 3, 7), b.keep_drafting(probs, 3, 7));
}

TEST(DraftTuner, LearnsAcceptance) {
  DraftTuner t(8, 0.03, true, 0.0);
  const float sure[] = {0.99f, 0.99f, 0.99f, 0.99f};
  // Rejections at high probability pull the bucket's rate down.
  for (int i = 0; i < 30; ++i) t.observe_probs(sure, 5, 0);
  EXPECT_LT(t.prob_accept_rate(0.99f), 0.5);
  // History windows that are always cut lower their class's rate.
  for (int i = 0; i < 30; ++i) t.observe_round(true, 6, 0, 3, 1.0);
  EXPECT_LT(t.length_accept_rate(3), 0.3);
  EXPECT_DOUBLE_EQ(t.length_accept_rate(30), 0.96);
  // Sure drafts make long windows; doubtful ones short ones.
  const DraftTuner fresh(8, 0.03, true, 0.0);
  const float doubtful[] = {0.05f, 0.05f, 0.05f};
  EXPECT_EQ(fresh.length_from_probs(doubtful, 3), 1);
  EXPECT_EQ(fresh.length_from_probs(sure, 4), 5);
  EXPECT_TRUE(fresh.keep_drafting(sure, 2, 7));
  EXPECT_FALSE(fresh.keep_drafting(doubtful, 2, 7));
  EXPECT_FALSE(fresh.keep_drafting(sure, 2, 2));
  // A long, reliable history match beats a doubtful drafter.
  EXPECT_TRUE(fresh.plan_from_probs(doubtful, 3, 6, 30).first);
  EXPECT_FALSE(fresh.plan_length(4, 0, 30).first);
}

TEST(TokenHistory, Keys) {
  EXPECT_EQ(TokenHistory::short_key(1, 2, 3), 0x022347415ba53ea5ull);
  const int32_t eight[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(TokenHistory::long_key(eight), 0x3aaf39a42fdc0987ull);
}

TEST(TokenHistory, SuffixMatches) {
  TokenHistory h(3, 64, 100);
  int32_t out[16];
  const int32_t three[] = {5, 5, 5};
  h.append(three, 3);
  EXPECT_EQ(h.longest_suffix_match(8, out), 0);
  const int32_t five = 5;
  h.append(&five, 1);
  ASSERT_EQ(h.longest_suffix_match(8, out), 1);
  EXPECT_EQ(out[0], 5);
  EXPECT_EQ(h.last_match, 3);
  // A continuation: 1 2 3 4 9 ... 1 2 3 proposes 4 9 ...
  const std::vector<int32_t> ids{1, 2, 3, 4, 9, 8, 7, 1, 2, 3};
  h.reset(ids.data(), static_cast<int64_t>(ids.size()));
  ASSERT_EQ(h.longest_suffix_match(3, out), 3);
  EXPECT_EQ((std::vector<int32_t>(out, out + 3)), (std::vector<int32_t>{4, 9, 8}));
  EXPECT_EQ(h.last_match, 3);
  // Too short a match gives nothing.
  const std::vector<int32_t> short_ids{1, 2, 7, 1, 2};
  h.reset(short_ids.data(), 5);
  EXPECT_EQ(h.longest_suffix_match(4, out), 0);
  EXPECT_EQ(h.last_match, 0);
  // With pending tokens: the history 1 2 3 4 9, then 1 2 3 pending.
  h.reset(ids.data(), 5);
  int32_t match = -1;
  const int32_t pending[] = {1, 2, 3};
  // The continuation runs up to the sequence's end: 4 9 1 2 3.
  ASSERT_EQ(h.draft(pending, 3, 8, out, &match), 5);
  EXPECT_EQ(match, 3);
  EXPECT_EQ((std::vector<int32_t>(out, out + 5)), (std::vector<int32_t>{4, 9, 1, 2, 3}));
  ASSERT_EQ(h.draft(pending, 3, 2, out, &match), 2);
  // A match inside the pending part: the continuation stops at the end.
  const int32_t repeat[] = {6, 6, 6, 6};
  ASSERT_EQ(h.draft(repeat, 4, 8, out, &match), 1);
  EXPECT_EQ(out[0], 6);
  EXPECT_EQ(match, 3);
}

TEST(TokenHistory, ResetAndFullTables) {
  TokenHistory h(3, 64, 1);  // target capacity 2
  EXPECT_EQ(h.capacity(), 2u);
  std::vector<int32_t> ids;
  for (int i = 0; i < 40; ++i) ids.push_back(i % 5);
  h.reset(ids.data(), 40);
  EXPECT_EQ(h.tokens().size(), 40u);
  int32_t out[8];
  // Still answers from what it could index.
  EXPECT_GE(h.longest_suffix_match(4, out), 0);
  // The same tokens append nothing; a different first token rebuilds.
  h.reset(ids.data(), 40);
  EXPECT_EQ(h.tokens().size(), 40u);
  ids[0] = 77;
  h.reset(ids.data(), 10);
  EXPECT_EQ(h.tokens(), std::vector<int32_t>(ids.begin(), ids.begin() + 10));
  TokenHistory big(3, 64, 100000);
  EXPECT_EQ(big.capacity(), 8192u);
  std::vector<int32_t> many;
  for (int i = 0; i < 20000; ++i) many.push_back(i);
  big.append(many.data(), 20000);
  EXPECT_GT(big.capacity(), 8192u);
  const int32_t again[] = {100, 101, 102, 103};
  int32_t match = 0;
  ASSERT_EQ(big.draft(again, 4, 3, out, &match), 3);
  EXPECT_EQ(out[0], 104);
  EXPECT_EQ(match, 4);
}

}  // namespace
}  // namespace trevik::program::serve
