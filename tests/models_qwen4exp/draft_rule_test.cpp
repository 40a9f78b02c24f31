// The solo MTP drafts' length choice and the target's recent top-1 chance: the choice as a
// function of the calibration block and the longest window, and on a served engine with the MTP
// draft layer, drafts the choice skips (their windows' rows kept in the solo store's buffer and
// run through the draft layer before the rows that follow them) leave the ids, the later drafts
// and the draft layer's K/V as the same windows without those drafts leave them; a window of one
// row records the target's top-1 chance, which moves the next block's rates toward it.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "../support/temp_tree.h"
#include "model/serve_entry.h"
#include "model/session_args.h"
#include "models/qwen4exp/draft/mtp_drafter.h"
#include "models/qwen4exp/serve/engine/draft_calibration.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "platform/trace_settings.h"
#include "tests/models_qwen4exp/full_pack_drafts.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace draft_rule_cases {
namespace {

namespace q = models::qwen4exp;
namespace qs = models::qwen4exp::serve;

// A block with one rate and a cost line of its own (cost[j] for j + 1 rows).
qs::CalibrationBlock block_of(float base, float rate, float cost_first, float cost_step) {
  qs::CalibrationBlock b;
  b.flag = 1.0f;
  b.base = base;
  for (size_t j = 0; j < b.cost.size(); ++j) b.cost[j] = cost_first + cost_step * static_cast<float>(j);
  b.rate.fill(rate);
  return b;
}

// The block laid out as the drafter's copy is, with the words after it set: a search past the
// 17-row window would read them as a cost and a rate (rate 0.98 there: such a window pays).
struct BlockAndAfter {
  qs::CalibrationBlock block;
  float after[4] = {0.98f, 0.98f, 0.98f, 0.98f};
};

TEST(DraftRule, TheLengthChoiceAsAFunctionOfTheBlockAndTheLongestWindow) {
  // No samples: costs 1 + 0.17 (i - 1), base 1, every rate 2.4 / 3.4: a window of 2 rows carries
  // 1.706 tokens for a cost of 1.17.
  qs::CalibrationBlock fresh;
  qs::DraftCalibration{}.build(fresh);
  // Rates of 0.98 and a cost equal to each window's expected tokens (so h / cost = 1, no better
  // than a window without drafts), but for the 17-row window, which costs 1% less. The expected
  // tokens are summed as the choice sums them (in single precision, in the same order), so each
  // ratio below 17 rows is exactly 1.
  qs::CalibrationBlock only17 = block_of(1.0f, 0.98f, 1.0f, 0.0f);
  {
    float h = 1.0f, l = 1.0f;
    for (int i = 2; i <= 17; ++i) {
      l *= 0.98f;
      h += l;
      only17.cost[static_cast<size_t>(i - 1)] = i < 17 ? h : 0.99f * h;
    }
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    qs::CalibrationBlock block;
    int32_t longest;
    bool pays;
  };
  const std::vector<Case> cases = {
      {"no samples, 2 rows pay", fresh, 2, true},
      {"no samples, the longest window 1: no length to try", fresh, 1, false},
      // 1 + 0.2 = 1.2 tokens for 1.17: pays at 2 rows, just.
      {"rate 0.2, 2 rows pay", block_of(1.0f, 0.2f, 1.0f, 0.17f), 2, true},
      // 1 + 0.15 for 1.17: no; 3 rows 1.1725 for 1.34: no; the longer ones fall further behind.
      {"rate 0.15, no length pays", block_of(1.0f, 0.15f, 1.0f, 0.17f), 17, false},
      // A base of 2 halves the bar: 1.15 / 1.17 > 1 / 2.
      {"rate 0.15 against a dear window without drafts", block_of(2.0f, 0.15f, 1.0f, 0.17f), 2, true},
      {"only the 17-row window pays", only17, 17, true},
      {"only the 17-row window pays, windows held to 16 rows", only17, 16, false},
      {"base 0: no bar to price against, drafting stays on", block_of(0.0f, 0.02f, 1.0f, 0.17f), 17, true},
      {"base not a number: drafting stays on", block_of(nan, 0.02f, 1.0f, 0.17f), 17, true},
      {"a free window of 2 rows pays", block_of(1.0f, 0.02f, 0.0f, 0.0f), 2, true},
      {"a negative cost pays", block_of(1.0f, 0.02f, -1.0f, 0.0f), 2, true},
  };
  for (const Case& c : cases) EXPECT_EQ(qs::drafting_pays(c.block, c.longest), c.pays) << c.what;
  // Longer windows than 17 rows are never priced: the search stops there.
  BlockAndAfter beyond;
  beyond.block = block_of(1.0f, 0.02f, 1.0f, 0.17f);
  EXPECT_FALSE(qs::drafting_pays(beyond.block, 40));
}

// ---- On a served engine ----

// What a run of windows left: the ids, each offered draft and its probability, the skips, and
// the draft layer's live K/V over the run's positions.
struct WindowRun {
  std::vector<int32_t> ids, drafts;
  std::vector<float> probs;
  int64_t skipped = 0;
  std::vector<uint8_t> kv;
  std::vector<float> recent_after_one_row, recent_after_two_rows, top1;
  std::vector<float> rate_shifted, rate_unshifted;
};

// The steps after each window: the runtime asks for drafts the length choice skips, asks for
// drafts it makes, or does not ask.
enum class Step { kSkip, kDraft, kNone };

// The drafting statistics set so that the length choice (no timing samples: base 1, costs 1 +
// 0.17 (i - 1)) skips (position 0's rate 2.4 / 103.4, no recent chance) or drafts (no windows
// counted: rate 2.4 / 3.4, the recent chance as the windows left it).
void steer(qs::QfnEngine& e, bool skip) {
  e.draft_stats.offered.fill(0.0f);
  e.draft_stats.accepted.fill(0.0f);
  if (skip) {
    e.draft_stats.offered[0] = 100.0f;
    e.draft_stats.recent = -1.0f;
  }
}

// The draft layer's live K/V planes over the blocks of positions [0, end).
std::vector<uint8_t> kv_of(const q::MtpDrafter& d, int64_t end) {
  std::array<q::MtpKvPlane, 4> planes;
  const int n = d.kv_planes(planes);
  std::vector<uint8_t> out;
  const int64_t blocks = (end + 3) / 4;
  for (int p = 0; p < n; ++p) {
    const size_t bytes = static_cast<size_t>(blocks) * planes[static_cast<size_t>(p)].block_bytes;
    const size_t at = out.size();
    out.resize(at + bytes);
    EXPECT_EQ(cudaMemcpy(out.data() + at, planes[static_cast<size_t>(p)].base, bytes, cudaMemcpyDeviceToHost),
              cudaSuccess);
  }
  return out;
}

// The prompt 7 22 41 read from position 0 (its first two tokens; 41 is the first window's
// token), then one window per step, each carrying the draft the step before offered.
WindowRun run_windows(qs::QfnSession* s, const std::vector<Step>& steps) {
  qs::QfnEngine& e = *s->engine;
  WindowRun run;
  const int64_t skipped_before = e.drafts_skipped;
  const std::vector<int32_t> prompt = {7, 22, 41};
  model::PrefillRequest chunk;
  chunk.ids = prompt.data();
  chunk.count = 2;
  chunk.remaining = 2;
  const model::Result read = s->prefill_chunk(chunk);
  if (!read.ok()) {
    ADD_FAILURE() << read.message;
    return run;
  }
  int32_t window[2] = {prompt[2], -1};
  int64_t position = 2;
  for (size_t k = 0; k < steps.size(); ++k) {
    int32_t out[2] = {-1, -1};
    model::DecodeRequest w;
    w.tokens = window;
    w.count = window[1] >= 0 ? 2 : 1;
    w.position = position;
    w.picks = out;
    const model::Result ran = s->decode_window(w);
    if (!ran.ok()) {
      ADD_FAILURE() << ran.message;
      return run;
    }
    int32_t kept = w.count == 2 && out[0] == window[1] ? 2 : 1;
    model::ModelSession* self = s;
    const model::Result keep = s->keep_rows(&self, &kept, 1);
    if (!keep.ok()) {
      ADD_FAILURE() << keep.message;
      return run;
    }
    // The target's top-1 chance after a window of one row; none after a drafted window.
    if (w.count == 1) {
      std::vector<model::TokenLogprob> rows(model::kLogprobPairs);
      const model::Result got = s->row_logprobs(0, 1, out, 1, rows.data());
      EXPECT_TRUE(got.ok()) << got.message;
      run.recent_after_one_row.push_back(e.draft_stats.recent);
      run.top1.push_back(std::exp(rows[1].logprob));
    } else {
      run.recent_after_two_rows.push_back(e.draft_stats.recent);
    }
    for (int32_t r = 0; r < kept; ++r) run.ids.push_back(out[r]);
    position += kept;
    window[0] = out[kept - 1];
    window[1] = -1;
    if (steps[k] == Step::kNone) continue;
    steer(e, steps[k] == Step::kSkip);
    const model::Result asked = s->draft({window[0], position, 1});
    if (!asked.ok()) {
      ADD_FAILURE() << asked.message;
      return run;
    }
    int32_t got = 0, id = -1;
    float p = -1.0f;
    EXPECT_TRUE(s->draft_end(&id, &p, 1, &got).ok());
    if (steps[k] == Step::kSkip) {
      EXPECT_EQ(got, 0) << "step " << k;
      continue;
    }
    EXPECT_EQ(got, 1) << "step " << k;
    if (got != 1) continue;
    window[1] = id;
    run.drafts.push_back(id);
    run.probs.push_back(p);
    // The block this draft had against the same statistics without the recent chance.
    qs::DraftCalibration unshifted = e.draft_stats;
    unshifted.recent_on = false;
    qs::CalibrationBlock plain;
    unshifted.build(plain);
    run.rate_shifted.push_back(e.calibration.rate[0]);
    run.rate_unshifted.push_back(plain.rate[0]);
  }
  run.skipped = e.drafts_skipped - skipped_before;
  run.kv = kv_of(*e.refs.mtp, position);
  return run;
}

class DraftRuleServe : public StageTest {
 protected:
  static void SetUpTestSuite() { tree_ = new TempTree(); }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  static TempTree* tree_;
};

TempTree* DraftRuleServe::tree_ = nullptr;

// One start (MTP, --spec 2, one serve slot; mtp_rule, mtp_skip and mtp_top1 on; the engine's
// clock held still, so no window is timed and the block's costs stay the fresh ones), two runs
// of the same six windows. The skipping run asks for drafts after each window but the second and
// the sixth, and the length choice skips three of them (the first, the fourth and the fifth: the
// fourth's rows and the fifth's wait together); the second run asks only where the first drafted.
// Both give the same ids, the same drafts with the same probabilities bit for bit, and the same
// draft-layer K/V over their positions bit for bit: a skipped window's rows reach the draft
// layer as a window's rows the runtime asked no draft for. The skipping run goes first, on K/V
// that other prompts left, so that rows it never hands the layer show.
TEST_F(DraftRuleServe, SkippedDraftsLeaveTheIdsDraftsAndDraftKvOfWindowsWithoutThem) {
  std::string error;
  const std::string pack = tree_->path("drafters.trevik");
  ASSERT_TRUE(pack_copy("drafters", full_pack_drafts::drafters_description, pack, error)) << error;
  q::Options o;
  o.model = pack;
  o.drafter = "mtp";
  o.spec = 2;
  o.spec_given = true;
  o.suffix_draft = 0;
  o.serve = true;
  o.max_running = 1;
  o.slots = 1;
  o.max_context = 256;
  o.tokens = {1};
  WindowRun skipping, asking;
  bool rules = false, buffered = false;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    auto* s = loaded.sessions.empty() ? nullptr : dynamic_cast<qs::QfnSession*>(loaded.sessions[0].get());
    if (s == nullptr || s->engine->refs.mtp == nullptr || !s->engine->mtp_on) {
      ADD_FAILURE() << "no MTP drafter on the served engine";
      return 1;
    }
    qs::QfnEngine& e = *s->engine;
    rules = e.tunables.mtp_rule && e.tunables.mtp_skip && e.tunables.mtp_top1;
    const q::MtpDrafter& d = *e.refs.mtp;
    buffered = d.slots >= 1 && d.kept_ids.size() > static_cast<size_t>(d.slots);
    e.clock_ns = [] { return int64_t{0}; };
    using S = Step;
    skipping = run_windows(s, {S::kSkip, S::kNone, S::kDraft, S::kSkip, S::kSkip, S::kDraft});
    asking = run_windows(s, {S::kNone, S::kNone, S::kDraft, S::kNone, S::kNone, S::kDraft});
    return 0;
  });
  auto& exp = platform::trace_settings().exp;
  exp["mtp_rule"] = 1;
  exp["mtp_skip"] = 1;
  exp["mtp_top1"] = 1;
  const auto [code, err] = test::run_family_in_process(o);
  exp.erase("mtp_rule");
  exp.erase("mtp_skip");
  exp.erase("mtp_top1");
  ASSERT_EQ(code, 0) << err;
  EXPECT_TRUE(rules);
  ASSERT_TRUE(buffered) << "the drafter keeps no rows for the solo store";
  EXPECT_EQ(skipping.skipped, 3);
  EXPECT_EQ(asking.skipped, 0);
  ASSERT_GE(skipping.ids.size(), 6u);
  EXPECT_LE(skipping.ids.size(), 8u);
  EXPECT_EQ(skipping.ids, asking.ids);
  ASSERT_EQ(skipping.drafts.size(), 2u);
  EXPECT_EQ(skipping.drafts, asking.drafts);
  ASSERT_EQ(skipping.probs.size(), asking.probs.size());
  EXPECT_EQ(std::memcmp(skipping.probs.data(), asking.probs.data(), skipping.probs.size() * sizeof(float)), 0);
  ASSERT_FALSE(skipping.kv.empty());
  ASSERT_EQ(skipping.kv.size(), asking.kv.size());
  EXPECT_TRUE(skipping.kv == asking.kv) << "the draft layer's K/V differs";
  // The recent chance: after each window of one row the target's top-1 chance there (the same
  // read as the session's log-probabilities: bit for bit); after a drafted window none.
  ASSERT_FALSE(skipping.top1.empty());
  EXPECT_EQ(skipping.recent_after_one_row, skipping.top1);
  for (const float r : skipping.top1) EXPECT_TRUE(r > 0.0f && r <= 1.0f) << r;
  ASSERT_FALSE(skipping.recent_after_two_rows.empty());
  for (const float r : skipping.recent_after_two_rows) EXPECT_EQ(r, -1.0f);
  // The first draft followed the third window, of one row: its block's first rate lies nearer
  // that window's top-1 chance than the same statistics' rate without it.
  ASSERT_FALSE(skipping.rate_shifted.empty());
  ASSERT_GE(skipping.top1.size(), 3u);
  const float recent = skipping.top1[2];
  EXPECT_LT(std::fabs(skipping.rate_shifted[0] - recent), std::fabs(skipping.rate_unshifted[0] - recent))
      << skipping.rate_shifted[0] << " " << skipping.rate_unshifted[0] << " toward " << recent;
}

}  // namespace
}  // namespace draft_rule_cases
}  // namespace trevik::test
