// The one-shot run's drafter hook-up over a toy model: the prompt read as windows hands the
// drafter every window's rows with the prompt's next tokens, each decode window its kept rows and
// greedy ids, the drafter's work runs once per window while it is in flight, and its drafts (with
// their probabilities) fill the next window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/qwen4exp/decode_loop.h"
#include "models/qwen4exp/start/drafters.h"

namespace trevik::test {
namespace one_shot_drafts_cases {
namespace {

namespace q = models::qwen4exp;

constexpr int32_t kVocab = 64;

// The toy model's greedy id after token t at position p.
int32_t greedy(int32_t t, int64_t p) { return static_cast<int32_t>((t * 7 + p * 3 + 1) % kVocab); }

struct Seen {
  std::vector<int32_t> ids, next;
  int32_t kept = 0;
  int64_t position = 0;
  int32_t most = 0;  // 0: kept without drafting
};

// Proposes the toy model's continuation, its second draft wrong in every third proposal.
struct RecordingDrafter : q::WindowDrafter {
  std::vector<Seen> seen;
  std::vector<std::pair<int32_t, int64_t>> during;  // rows and position of each window in flight
  int proposals = 0;
  bool fail = false;
  bool attach(q::VerifyEngine&, std::string&) override { return true; }
  void during_window(int32_t rows, int64_t position) override { during.emplace_back(rows, position); }
  bool take_rows(const q::WindowResult& w, std::string&) override {
    seen.push_back({{w.ids, w.ids + w.rows}, {w.next, w.next + w.rows}, w.kept, w.position, 0});
    return true;
  }
  bool propose(const q::WindowResult& w, int32_t most, int32_t* drafts, int32_t& count, std::string& error) override {
    if (fail) {
      error = "scripted failure";
      return false;
    }
    take_rows(w, error);
    seen.back().most = most;
    int32_t t = w.next[w.kept - 1];
    int64_t p = w.position + w.kept;
    for (count = 0; count < most; ++count) {
      t = greedy(t, p++);
      drafts[count] = t;
      if (count == 1 && proposals % 3 == 2) drafts[count] = (t + 1) % kVocab;
    }
    probs_.assign(static_cast<size_t>(count), 0.999f);
    ++proposals;
    return true;
  }
};

struct Rig {
  q::VerifyEngine engine;
  RecordingDrafter drafter;
  q::generate::OneShotDrafting drafting;
  q::DecodeHooks hooks, prompt_hooks;
  std::vector<std::vector<int32_t>> windows;  // the ids of every window run
  int64_t committed = 0;
  Rig() {
    hooks.run_window = [this](const std::vector<int32_t>& ids, int64_t position, std::vector<int32_t>& out,
                              std::string&) {
      // The engine runs what was armed after its launch.
      if (engine.after_launch) {
        auto action = std::move(engine.after_launch);
        engine.after_launch = nullptr;
        action();
      }
      windows.push_back(ids);
      for (size_t r = 0; r < ids.size(); ++r) out[r] = greedy(ids[r], position + static_cast<int64_t>(r));
      return true;
    };
    hooks.commit_rows = [this](int32_t rows, std::string&) {
      committed += rows;
      return true;
    };
    prompt_hooks = hooks;
    drafting.use(drafter, engine);
  }
};

TEST(OneShotDrafts, ThePromptsRowsAndEachWindowReachTheDrafterAndItsDraftsFillTheNextWindow) {
  Rig rig;
  const std::vector<int64_t> prompt = {3, 9, 14, 20, 5};
  rig.drafting.wrap_prompt(rig.prompt_hooks, prompt);
  rig.drafting.wrap_decode(rig.hooks);
  int64_t windows = 0;
  std::string error;
  ASSERT_EQ(q::read_prompt_windows(prompt, 4, 3, 64, rig.prompt_hooks, windows, error), 0) << error;
  ASSERT_EQ(rig.drafter.seen.size(), 2u);
  EXPECT_EQ(rig.drafter.seen[0].ids, (std::vector<int32_t>{3, 9, 14}));
  EXPECT_EQ(rig.drafter.seen[0].next, (std::vector<int32_t>{9, 14, 20}));
  EXPECT_EQ(rig.drafter.seen[0].kept, 3);
  EXPECT_EQ(rig.drafter.seen[0].position, 0);
  EXPECT_EQ(rig.drafter.seen[1].ids, (std::vector<int32_t>{20}));
  EXPECT_EQ(rig.drafter.seen[1].next, (std::vector<int32_t>{5}));
  EXPECT_EQ(rig.drafter.seen[1].position, 3);

  q::DecodeSettings s;
  s.spec = 3;
  s.max_new = 9;
  s.max_context = 64;
  s.n_vocab = kVocab;
  std::vector<int64_t> generated;
  q::DecodeCounters counters;
  ASSERT_EQ(q::run_decode(s, rig.hooks, 5, 4, 0.0, generated, counters, error), 0) << error;
  // The toy model's own continuation.
  std::vector<int64_t> want;
  for (int32_t t = 5, p = 4; want.size() < 9; t = greedy(t, p), ++p) want.push_back(greedy(t, p));
  EXPECT_EQ(generated, want);
  // Every window after the first is the accepted token and the drafter's last two drafts.
  const size_t prompt_windows = 2;
  ASSERT_GT(rig.windows.size(), prompt_windows + 1);
  for (size_t w = prompt_windows + 1; w < rig.windows.size(); ++w) EXPECT_EQ(rig.windows[w].size(), 3u) << w;
  // Each decode window was handed over with its kept rows and greedy ids, at the position the
  // last one kept up to.
  int64_t position = 4;
  for (size_t i = 2; i < rig.drafter.seen.size(); ++i) {
    const Seen& v = rig.drafter.seen[i];
    EXPECT_EQ(v.position, position) << i;
    EXPECT_EQ(v.ids, rig.windows[i]) << i;
    for (size_t r = 0; r < v.ids.size(); ++r)
      EXPECT_EQ(v.next[r], greedy(v.ids[r], v.position + static_cast<int64_t>(r))) << i;
    EXPECT_EQ(v.most, 2) << i;
    position += v.kept;
  }
  // All drafts right: three rows kept; the wrong second draft: two.
  EXPECT_EQ(counters.accepted, counters.drafted - rig.drafter.proposals / 3);
  EXPECT_GT(counters.accepted, 0);
  // The drafter's work ran once for each window in flight, prompt windows too.
  ASSERT_EQ(rig.drafter.during.size(), rig.windows.size());
  EXPECT_EQ(rig.drafter.during[0], (std::pair<int32_t, int64_t>{3, 0}));
  EXPECT_EQ(rig.drafter.during[2], (std::pair<int32_t, int64_t>{1, 4}));
}

TEST(OneShotDrafts, ADrafterThatFailsEndsTheRunWithItsText) {
  Rig rig;
  rig.drafting.wrap_decode(rig.hooks);
  rig.drafter.fail = true;
  q::DecodeSettings s;
  s.spec = 3;
  s.max_new = 4;
  s.max_context = 64;
  s.n_vocab = kVocab;
  std::vector<int64_t> generated;
  q::DecodeCounters counters;
  std::string error;
  EXPECT_EQ(q::run_decode(s, rig.hooks, 5, 0, 0.0, generated, counters, error), 1);
  EXPECT_EQ(error, "scripted failure");
  EXPECT_EQ(generated.size(), 1u);
}

}  // namespace
}  // namespace one_shot_drafts_cases
}  // namespace trevik::test
