// The batch scheduler's planners and groupings, its three learners fed with
// synthetic rates, and the batch worker thread.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "program/serve/batch_slots.h"
#include "program/serve/tuning_policies.h"

namespace trevik::program::serve {
namespace {

TEST(SizeClass, Bounds) {
  const std::vector<std::pair<int64_t, int32_t>> table = {{0, 0},     {1, 0},     {4, 0},      {5, 1},
                                                          {8, 1},     {9, 2},     {24, 4},     {25, 5},
                                                          {255, 13},  {256, 13},  {257, 14},   {100000, 14}};
  for (const auto& [n, c] : table) EXPECT_EQ(size_class(n), c) << n;
}

TEST(Grouping, FirstFit) {
  struct Case {
    std::vector<int32_t> rows;
    int32_t capacity, members;
    Groups want;
  };
  const std::vector<Case> cases = {
      {{3, 3, 3}, 6, 64, {{0, 1}, {2}}},
      {{7, 2, 2}, 6, 64, {{0}, {1, 2}}},           // too large for the capacity: alone
      {{2, 5, 2, 2}, 6, 64, {{0, 2, 3}, {1}}},     // later slots that still fit join
      {{1, 1, 1}, 10, 2, {{0, 1}, {2}}},           // member limit
      {{1, 1, 1}, 10, 0, {{0}, {1}, {2}}},         // a limit below 1 counts as 1
      {{}, 10, 64, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(group_first_fit(c.rows, c.capacity, c.members), c.want);
}

TEST(Grouping, PipelinePairAndItsFallbacks) {
  struct Case {
    std::vector<int32_t> rows;
    int32_t capacity, members;
    Groups want;
  };
  const std::vector<Case> cases = {
      {{4, 1, 3, 2}, 6, 64, {{0, 1}, {2, 3}}},         // balanced, each in slot order
      {{2, 2}, 6, 64, {{0}, {1}}},
      {{5, 5, 5}, 6, 64, {{0}, {1}, {2}}},             // the third fits nowhere: first fit
      {{3}, 6, 64, {{0}}},                             // one slot: first fit
      {{1, 1, 1}, 10, 1, {{0}, {1}, {2}}},             // member limit: first fit
      {{1, 1, 1, 1}, 2, 64, {{0, 2}, {1, 3}}},        // ties go to group 0
  };
  for (const Case& c : cases) EXPECT_EQ(group_pipeline_pair(c.rows, c.capacity, c.members), c.want);
}

TEST(RowPlanners, ByThreshold) {
  const std::vector<std::vector<double>> lists = {{0.9, 0.8, 0.7, 0.6, 0.5}, {0.9, 0.2}};
  struct Case {
    int32_t budget;
    std::vector<int32_t> want;
  };
  // Threshold 0.5: four drafts for the first slot, the two first for the second.
  const std::vector<Case> cases = {
      {20, {5, 3}},
      {6, {3, 3}},   // the lowest last kept entry of slots with three or more drafts goes first
      {4, {2, 2}},   // then the slot with the most rows, ties to the later slot
      {1, {1, 1}},   // a budget below the slot count
  };
  for (const Case& c : cases) EXPECT_EQ(rows_by_threshold(lists, 2, c.budget, 2), c.want) << c.budget;
  // More table slots lower the threshold to its floor: 0.5 * 2 / 40 = 0.025 -> 0.05.
  EXPECT_EQ(rows_by_threshold({{0.9, 0.1, 0.06, 0.04}}, 40, 10, 1), (std::vector<int32_t>{4}));
}

TEST(RowPlanners, GreedyAndWaterFill) {
  const std::vector<std::vector<double>> lists = {{0.9, 0.3}, {0.8, 0.7}};
  EXPECT_EQ(rows_greedy(lists, 5), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(rows_greedy(lists, 8), (std::vector<int32_t>{4, 4}));  // entries used up: round robin
  EXPECT_EQ(rows_greedy(lists, 1), (std::vector<int32_t>{1, 1}));
  EXPECT_EQ(rows_greedy({{0.5}, {0.5}}, 3), (std::vector<int32_t>{2, 1}));  // ties to the earlier slot
  EXPECT_EQ(water_fill_rows({5, 1, 3}, 6), (std::vector<int32_t>{2, 1, 3}));
  EXPECT_EQ(water_fill_rows({4, 4}, 5), (std::vector<int32_t>{3, 2}));
  EXPECT_EQ(water_fill_rows({5, 1, 3}, 2), (std::vector<int32_t>{2, 2, 2}));
}

// Windows of one decision: decide, then record the window's rate.
void windows(DraftSwitch& s, int32_t slots, int n, double rate_with, double rate_without, std::vector<bool>* seen) {
  for (int i = 0; i < n; ++i) {
    const bool drafts = s.decide(slots);
    if (seen != nullptr) seen->push_back(drafts);
    s.record(drafts ? rate_with : rate_without, 1.0);
  }
}

TEST(DraftSwitch, FirstDecisionsAndTheProbe) {
  DraftSwitch s;
  EXPECT_TRUE(s.decide(1));
  EXPECT_EQ(s.current_class, -1);
  std::vector<bool> seen;
  // Drafts until two measured samples, then none, then the better rate.
  windows(s, 6, 4, 10.0, 20.0, &seen);
  EXPECT_EQ(seen, (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(s.samples[1][0], 3);  // the decision's own window is not measured
  EXPECT_EQ(s.rate[1][0], 10.0);
  windows(s, 6, 4, 10.0, 20.0, &seen);
  EXPECT_FALSE(seen[4]);
  windows(s, 6, 4 * 29, 10.0, 20.0, &seen);
  EXPECT_EQ(s.decisions[1], 31);
  for (size_t i = 8; i < seen.size(); ++i) EXPECT_FALSE(seen[i]) << i;
  // The 32nd decision probes drafts; a probe worse than 0.95 of the incumbent doubles the interval.
  windows(s, 6, 4, 5.0, 20.0, &seen);
  EXPECT_TRUE(seen[31 * 4]);
  EXPECT_TRUE(s.reevaluate);
  windows(s, 6, 1, 5.0, 20.0, &seen);
  EXPECT_EQ(s.probe_interval[1], 64);
  EXPECT_EQ(s.next_probe[1], 32 + 64);  // judged before the 33rd decision counts
  EXPECT_FALSE(seen.back());
}

TEST(DraftSwitch, SamplesStopAtTheCapAndBadSamplesAreSkipped) {
  DraftSwitch s;
  s.decide(3);
  s.decide(3);
  s.samples[0][0] = kSampleCap;
  s.record(4.0, 2.0);
  EXPECT_EQ(s.samples[0][0], kSampleCap);
  const double before = s.rate[0][0];
  s.record(0.0, 1.0);
  s.record(1.0, 0.0);
  s.record(1.0, std::numeric_limits<double>::infinity());
  EXPECT_EQ(s.rate[0][0], before);
}

TEST(RoundExplorer, NaturalGroupingFirstThenUntriedArms) {
  RoundExplorer e;
  const std::vector<int32_t> rows{2, 2, 2, 2};
  // One slot, or a natural grouping of several groups: nothing is recorded.
  EXPECT_EQ(e.groups({2}, 64, 64).size(), 1u);
  EXPECT_EQ(e.current_groups, 0);
  EXPECT_EQ(e.groups({40, 40}, 64, 64).size(), 2u);
  EXPECT_EQ(e.current_groups, 0);
  // Calls 3 to 7: the natural grouping (three samples needed, then the best arm).
  for (int call = 3; call <= 7; ++call) {
    EXPECT_EQ(e.groups(rows, 64, 64).size(), 1u) << call;
    e.observe(8.0, 1.0);
  }
  EXPECT_EQ(e.samples[1][1], 5);
  // The eighth call tries the first untried arm: about two groups.
  EXPECT_EQ(e.groups(rows, 64, 64), (Groups{{0, 1}, {2, 3}}));
  e.observe(8.0, 2.0);
  EXPECT_EQ(e.rate[1][2], 4.0);
  EXPECT_EQ(e.summary(),
            "1 groups x5, 2 groups x1, 3 groups x0, 4 groups x0; rows a ms by round class "
            "(4,8,12,16,24,32,48,64,96,128,160,192,224,256) and groups: [1: 8.00 4.00 0.00 0.00]");
  EXPECT_EQ(e.windows_by_groups[1], 0);  // the counts restart after a summary
}

TEST(RoundExplorer, ProbeAtTheClassProbeDecision) {
  RoundExplorer e;
  const std::vector<int32_t> rows{1, 1};
  // Both arms measured: one group 10 a ms, two groups 9 (one group wins by its 5 percent).
  for (int arm = 1; arm <= 2; ++arm) {
    e.samples[0][arm] = 5;
    e.rate[0][arm] = arm == 1 ? 10.0 : 9.0;
  }
  e.decisions[0] = 22;
  e.calls = 1;
  EXPECT_EQ(e.groups(rows, 64, 64).size(), 1u);  // decision 23: the best arm
  e.observe(2.0, 0.2);
  EXPECT_EQ(e.groups(rows, 64, 64).size(), 2u);  // decision 24: the probe
  EXPECT_TRUE(e.probe_pending);
  e.observe(2.0, 1.0);  // the probe is worse: the interval doubles
  EXPECT_EQ(e.probe_interval[0], 48);
  EXPECT_EQ(e.next_probe[0], 24 + 48);
}

TEST(CostModel, UnitsAndText) {
  CostModel m;
  EXPECT_EQ(m.unique_units(4), 0.0);
  m.units = 64;
  m.units_per_row = 8;
  EXPECT_DOUBLE_EQ(m.unique_units(1), 8.0);
  EXPECT_DOUBLE_EQ(m.unique_units(2), 64.0 * (1.0 - 0.875 * 0.875));
  EXPECT_EQ(m.text(), "t(R) = 0.000 + 0.0000 R + 0.0000 U(R) ms, drafter 0.000 ms (calibrating, 0 windows)");
  m.record_drafting(2.0);
  m.record_drafting(4.0);
  EXPECT_DOUBLE_EQ(m.drafter_ms, 2.2);
}

TEST(CostModel, FitRecoversKnownCoefficients) {
  CostModel m;
  m.units = 64;
  m.units_per_row = 8;
  const double alpha = 2.0, beta = 0.5, gamma = 0.25;
  auto t = [&](int32_t r) { return alpha + beta * r + gamma * m.unique_units(r); };
  for (int i = 0; i < 23; ++i) m.record_window(1 + (i * 7) % 40, t(1 + (i * 7) % 40));
  EXPECT_FALSE(m.fitted);
  for (int i = 23; i < 200; ++i) m.record_window(1 + (i * 7) % 40, t(1 + (i * 7) % 40));
  ASSERT_TRUE(m.fitted);
  EXPECT_NEAR(m.alpha, alpha, 0.05 * alpha);
  EXPECT_NEAR(m.beta, beta, 0.05 * beta);
  EXPECT_NEAR(m.gamma, gamma, 0.05 * gamma);
  EXPECT_NE(m.text().find("(fitted, 200 windows)"), std::string::npos) << m.text();
}

TEST(CostModel, PlanChoosesTheExtraRows) {
  const std::vector<std::vector<double>> lists = {{0.9, 0.8, 0.1}, {0.7}};
  CostModel m;
  // Calibrating: every extra row but on each fourth plan, which draws.
  EXPECT_EQ(m.plan(lists, 4, 10), (std::vector<int32_t>{4, 2}));
  // Fitted, rows nearly free: every candidate; rows dear: none.
  m.fitted = true;
  m.alpha = 10.0;
  m.beta = 0.001;
  EXPECT_EQ(m.plan(lists, 4, 10), (std::vector<int32_t>{4, 2}));
  EXPECT_EQ(m.plan(lists, 4, 4), (std::vector<int32_t>{3, 1}));  // two extra rows: the two best entries
  m.alpha = 0.001;
  m.beta = 10.0;
  EXPECT_EQ(m.plan(lists, 4, 10), (std::vector<int32_t>{1, 1}));
}

// ---- the batch worker ----

class StageSession : public model::ModelSession {
 public:
  model::Result decode_window(const model::DecodeRequest&) override { return {}; }
  model::Result prefill_chunk(const model::PrefillRequest&) override { return {}; }
  model::Result pipeline_stage1(model::ModelSession* const*, const model::DecodeRequest*, int32_t count) override {
    ran.fetch_add(count);
    if (throws) throw std::runtime_error("stage threw");
    return fails ? model::Result::failed("stage failed") : model::Result{};
  }
  std::atomic<int> ran{0};
  bool fails = false;
  bool throws = false;
};

std::unique_ptr<BatchJob> job_of(StageSession& s) {
  auto job = std::make_unique<BatchJob>();
  job->slots = {3};
  job->sessions = {&s};
  job->requests.resize(1);
  return job;
}

TEST(BatchWorker, TakeWithoutAJobAnswersNone) {
  BatchWorker w;
  EXPECT_EQ(w.take(), nullptr);
  EXPECT_FALSE(w.holds_slot(3));
}

TEST(BatchWorker, StatusOfTheSecondStage) {
  for (const int kind : {0, 1, 2}) {
    StageSession s;
    s.fails = kind == 1;
    s.throws = kind == 2;
    BatchWorker w;
    w.post(job_of(s));
    EXPECT_TRUE(w.holds_slot(3));
    const std::unique_ptr<BatchJob> back = w.take();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->status.code, kind == 0 ? 0 : 2);
    EXPECT_EQ(back->status.message, kind == 0 ? "" : kind == 1 ? "stage failed" : "stage threw");
    EXPECT_FALSE(w.holds_slot(3));
  }
}

TEST(BatchWorker, AStopWhilePostedStillRunsTheJob) {
  StageSession s;
  for (int i = 0; i < 20; ++i) {
    BatchWorker w;
    w.post(job_of(s));
    w.stop();
    EXPECT_EQ(s.ran.load(), i + 1);
  }
}

}  // namespace
}  // namespace trevik::program::serve
