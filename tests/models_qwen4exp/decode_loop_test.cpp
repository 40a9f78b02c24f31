// The one-shot decode loop over a toy model whose greedy id is a function of the input token
// and its position: the ids, the accepted drafts, the commits, the histograms, the context cut,
// the oracle's checks, the corrupted drafts, the end-of-turn stop, the MTP window lengths, a
// failing window and the row the last id came from.
#include "models/qwen4exp/decode_loop.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace q4 = trevik::models::qwen4exp;

namespace {

constexpr int64_t kVocab = 4096;

int32_t toy_next(int32_t token, int64_t position) {
  return static_cast<int32_t>((static_cast<int64_t>(token) * 7 + position * 13 + 3) % kVocab);
}

// The greedy continuation of `token` at `position`, n ids.
std::vector<int64_t> greedy(int32_t token, int64_t position, int n) {
  std::vector<int64_t> ids;
  for (int i = 0; i < n; ++i) {
    token = toy_next(token, position + i);
    ids.push_back(token);
  }
  return ids;
}

struct ToyRun {
  q4::DecodeSettings s;
  q4::DecodeHooks hooks;
  std::vector<int32_t> commits;
  std::vector<std::vector<int32_t>> windows;
  std::vector<int64_t> positions;
  int64_t joins = 0, starts = 0;
  double clock = 0.0;
  bool past_context = false;

  ToyRun() {
    s.spec = 2;
    s.max_new = 6;
    s.max_context = 4096;
    s.n_vocab = kVocab;
    hooks.run_window = [this](const std::vector<int32_t>& ids, int64_t position, std::vector<int32_t>& out,
                              std::string&) {
      windows.push_back(ids);
      positions.push_back(position);
      if (position + static_cast<int64_t>(ids.size()) > s.max_context) past_context = true;
      for (size_t i = 0; i < ids.size(); ++i) out[i] = toy_next(ids[i], position + static_cast<int64_t>(i));
      clock += 2.0;
      return true;
    };
    hooks.commit_rows = [this](int32_t rows, std::string&) {
      commits.push_back(rows);
      return true;
    };
    hooks.start_adaptive = [this](int64_t) { ++starts; };
    hooks.join_adaptive = [this](std::string&) {
      ++joins;
      return true;
    };
    hooks.now_ms = [this] { return clock; };
  }

  int run(int32_t last, int64_t position, std::vector<int64_t>& generated, q4::DecodeCounters& c, std::string& e) {
    return q4::run_decode(s, hooks, last, position, 0.0, generated, c, e);
  }
};

// The 9-token prompt's last token sits at position 8.
constexpr int32_t kLast = 1234;
constexpr int64_t kAt = 8;

TEST(DecodeLoop, WithoutDraftsTheWindowsGiveTheGreedyIds) {
  ToyRun t;
  std::vector<int64_t> got;
  q4::DecodeCounters c;
  std::string e;
  ASSERT_EQ(t.run(kLast, kAt, got, c, e), 0) << e;
  EXPECT_EQ(got, greedy(kLast, kAt, 6));
  // The first window has one token; the later ones carry the oracle-less draft 0.
  ASSERT_FALSE(t.windows.empty());
  EXPECT_EQ(t.windows[0], std::vector<int32_t>{kLast});
  for (size_t i = 1; i < t.windows.size(); ++i) EXPECT_EQ(t.windows[i].size(), 2u);
  EXPECT_EQ(c.rounds, static_cast<int64_t>(t.windows.size()));
  EXPECT_EQ(c.drafted, c.rounds - 1);
  EXPECT_EQ(t.starts, c.rounds);
  EXPECT_EQ(t.joins, c.rounds);
  EXPECT_DOUBLE_EQ(c.first_token_ms, 2.0);
  EXPECT_DOUBLE_EQ(c.decode_ms, 2.0 * static_cast<double>(c.rounds));
}

TEST(DecodeLoop, OracleDraftsAreAllAcceptedAndCorruptedOnesAreNot) {
  const std::vector<int64_t> want = greedy(kLast, kAt, 6);
  {
    ToyRun t;
    t.s.oracle = want;
    std::vector<int64_t> got;
    q4::DecodeCounters c;
    std::string e;
    ASSERT_EQ(t.run(kLast, kAt, got, c, e), 0) << e;
    EXPECT_EQ(got, want);
    // 1 + 2 + 2 + 2 ids: the last window's second id is past --max-new.
    EXPECT_EQ(c.rounds, 4);
    EXPECT_EQ(c.drafted, 3);
    EXPECT_EQ(c.accepted, 3);
    EXPECT_EQ(c.window_sizes, (std::vector<int64_t>{0, 1, 3}));
    EXPECT_EQ(c.accepted_per_round, (std::vector<int64_t>{1, 3}));
    EXPECT_EQ(t.commits, (std::vector<int32_t>{1, 2, 2, 2}));
    EXPECT_EQ(t.positions, (std::vector<int64_t>{8, 9, 11, 13}));
  }
  {
    ToyRun t;
    t.s.oracle = want;
    t.s.spec_corrupt = 2;  // drafts 2, 4, ... are wrong
    std::vector<int64_t> got;
    q4::DecodeCounters c;
    std::string e;
    ASSERT_EQ(t.run(kLast, kAt, got, c, e), 0) << e;
    EXPECT_EQ(got, want);
    // Rounds: [t] -> 1 id, [.,good] -> 2, [.,bad] -> 1, [.,good] -> 2: six ids.
    EXPECT_EQ(c.accepted_per_round, (std::vector<int64_t>{2, 2}));
    EXPECT_EQ(t.windows[2][1], (want[3] + 1) % kVocab);
    EXPECT_EQ(t.commits, (std::vector<int32_t>{1, 2, 1, 2}));
  }
}

TEST(DecodeLoop, AnExactContextIsCutNotRefused) {
  const std::vector<int64_t> want = greedy(kLast, kAt, 6);
  ToyRun t;
  t.s.spec = 4;
  t.s.oracle = want;
  t.s.max_context = kAt + 6;  // the prompt and --max-new exactly
  std::vector<int64_t> got;
  q4::DecodeCounters c;
  std::string e;
  ASSERT_EQ(t.run(kLast, kAt, got, c, e), 0) << e;
  EXPECT_EQ(got, want);
  EXPECT_FALSE(t.past_context);
  // 8: one token; 9: four (k 3); 13: one cell left, a window of one.
  EXPECT_EQ(c.window_sizes, (std::vector<int64_t>{0, 2, 0, 0, 1}));
  EXPECT_EQ(t.positions, (std::vector<int64_t>{8, 9, 13}));
}

TEST(DecodeLoop, NoCellLeftEndsTheRunWithItsText) {
  ToyRun t;
  t.s.max_context = kAt;
  std::vector<int64_t> got;
  q4::DecodeCounters c;
  std::string e;
  EXPECT_EQ(t.run(kLast, kAt, got, c, e), 2);
  EXPECT_EQ(e, "ran out of context at position 8");
  EXPECT_TRUE(t.windows.empty());
}

TEST(DecodeLoop, OracleIdsOutsideTheVocabularyAreRefusedBeforeAnyWindow) {
  ToyRun t;
  t.s.oracle = {5, kVocab, 7};
  std::vector<int64_t> got;
  q4::DecodeCounters c;
  std::string e;
  EXPECT_EQ(t.run(kLast, kAt, got, c, e), 2);
  EXPECT_EQ(e, "--spec-oracle: id 4096 is outside the vocabulary");
  EXPECT_TRUE(t.windows.empty());
  EXPECT_TRUE(got.empty());
}

TEST(DecodeLoop, AnEndOfTurnIdEndsTheLoopAndDropsTheWindowsLaterIds) {
  const std::vector<int64_t> want = greedy(kLast, kAt, 6);
  ToyRun t;
  t.s.spec = 4;
  t.s.oracle = want;
  t.s.stop_eos = true;
  t.s.eos_ids = {want[2]};
  std::vector<int64_t> got;
  q4::DecodeCounters c;
  std::string e;
  ASSERT_EQ(t.run(kLast, kAt, got, c, e), 0) << e;
  EXPECT_EQ(got, std::vector<int64_t>(want.begin(), want.begin() + 3));
  EXPECT_EQ(c.rounds, 2);
  EXPECT_EQ(t.joins, 2);
}

TEST(DecodeLoop, MtpWindowsFollowTheDraftsChances) {
  for (const float p : {0.995f, 0.1f}) {
    ToyRun t;
    t.s.spec = 4;
    t.s.max_new = 9;
    int64_t calls = 0;
    // The drafter proposes the toy's true continuation of the window's next token.
    t.hooks.draft = [&](int32_t k, int32_t next, int32_t most, float threshold, std::vector<int32_t>& drafts,
                        std::vector<float>& probs, std::string&) {
      EXPECT_EQ(most, 3);
      EXPECT_GT(threshold, 0.0f);
      ++calls;
      const int64_t at = t.positions.back() + k + 1;
      for (int64_t id : greedy(next, at, most)) {
        drafts.push_back(static_cast<int32_t>(id));
        probs.push_back(p);
      }
      return true;
    };
    std::vector<int64_t> got;
    q4::DecodeCounters c;
    std::string e;
    ASSERT_EQ(t.run(kLast, kAt, got, c, e), 0) << e;
    EXPECT_EQ(got, greedy(kLast, kAt, 9));
    if (p > 0.99f) {
      // Chance 0.96 each: joint 0.96, 0.92, 0.88 stay above 0.35; windows of 4 keep every draft.
      EXPECT_EQ(c.window_sizes, (std::vector<int64_t>{0, 1, 0, 0, 2}));
      EXPECT_EQ(c.accepted, 6);
    } else {
      // Chance 0.12 is below the scale: every window carries the token alone.
      EXPECT_EQ(c.window_sizes, (std::vector<int64_t>{0, 9, 0, 0, 0}));
      EXPECT_EQ(c.drafted, 0);
    }
    EXPECT_EQ(calls, c.rounds - 1);  // no drafts once every id exists
  }
}

TEST(DecodeLoop, AFailingWindowOrCommitEndsTheRunWithItsText) {
  {
    ToyRun t;
    t.hooks.run_window = [](const std::vector<int32_t>&, int64_t, std::vector<int32_t>&, std::string& error) {
      error = "verify: the window faulted";
      return false;
    };
    std::vector<int64_t> got;
    q4::DecodeCounters c;
    std::string e;
    EXPECT_EQ(t.run(kLast, kAt, got, c, e), 1);
    EXPECT_EQ(e, "verify: the window faulted");
    EXPECT_TRUE(got.empty());
  }
  {
    ToyRun t;
    t.hooks.commit_rows = [](int32_t, std::string& error) {
      error = "verify: commit failed";
      return false;
    };
    std::vector<int64_t> got;
    q4::DecodeCounters c;
    std::string e;
    EXPECT_EQ(t.run(kLast, kAt, got, c, e), 1);
    EXPECT_EQ(e, "verify: commit failed");
    EXPECT_EQ(t.joins, 1);  // the round's adaptive work is joined on the way out
  }
}

TEST(DecodeLoop, NothingOwedRunsNoWindow) {
  ToyRun t;
  t.s.max_new = 0;
  std::vector<int64_t> got;
  q4::DecodeCounters c;
  std::string e;
  EXPECT_EQ(t.run(kLast, kAt, got, c, e), 0);
  EXPECT_TRUE(t.windows.empty());
  EXPECT_EQ(c.window_sizes.size(), 3u);
}

// The row the last id came from: the row of the last window whose output it is, which a rejected
// draft's row, an accepted one past --max-new, or the rows after an end-of-turn id may follow.
TEST(DecodeLoop, TheLastIdsRowIsTheWindowRowThatGaveIt) {
  struct Case {
    const char* what;
    int32_t spec;
    int64_t max_new;
    bool oracle;
    int64_t eos_at;  // index of the greedy id that ends the turn (-1: none)
    int32_t row;
    size_t window_rows;
  };
  const Case cases[] = {
      {"the draft after it rejected", 2, 6, false, -1, 0, 2},
      {"an accepted draft past --max-new after it", 2, 6, true, -1, 0, 2},
      {"every row of the last window kept", 2, 5, true, -1, 1, 2},
      {"an end-of-turn id in the middle of a window", 4, 6, true, 2, 1, 4},
      {"nothing owed", 2, 0, false, -1, -1, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::vector<int64_t> want = greedy(kLast, kAt, 6);
    ToyRun t;
    t.s.spec = k.spec;
    t.s.max_new = k.max_new;
    if (k.oracle) t.s.oracle = want;
    if (k.eos_at >= 0) {
      t.s.stop_eos = true;
      t.s.eos_ids = {want[static_cast<size_t>(k.eos_at)]};
    }
    std::vector<int64_t> got;
    q4::DecodeCounters c;
    std::string e;
    ASSERT_EQ(t.run(kLast, kAt, got, c, e), 0) << e;
    EXPECT_EQ(c.last_row, k.row);
    if (k.row < 0) {
      EXPECT_TRUE(t.windows.empty());
      continue;
    }
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(t.windows.back().size(), k.window_rows);
    // The toy's output at that row of the last window is the last id.
    const auto r = static_cast<size_t>(k.row);
    EXPECT_EQ(toy_next(t.windows.back()[r], t.positions.back() + k.row), got.back());
  }
}

}  // namespace

namespace {

TEST(PromptWindows, ThePromptIsReadInWindowsThatKeepEveryRow) {
  std::vector<int64_t> prompt;
  for (int i = 0; i < 20; ++i) prompt.push_back(100 + i);
  ToyRun t;
  int64_t windows = 0;
  std::string e;
  ASSERT_EQ(q4::read_prompt_windows(prompt, 19, 8, 4096, t.hooks, windows, e), 0) << e;
  EXPECT_EQ(windows, 3);
  EXPECT_EQ(t.positions, (std::vector<int64_t>{0, 8, 16}));
  EXPECT_EQ(t.commits, (std::vector<int32_t>{8, 8, 3}));
  ASSERT_EQ(t.windows.size(), 3u);
  EXPECT_EQ(t.windows[2], (std::vector<int32_t>{116, 117, 118}));  // token 19 is the decode's first input
  // Nothing to read: no window.
  ToyRun none;
  ASSERT_EQ(q4::read_prompt_windows(prompt, 0, 8, 4096, none.hooks, windows, e), 0);
  EXPECT_EQ(windows, 0);
  EXPECT_TRUE(none.windows.empty());
}

TEST(PromptWindows, APromptPastTheContextOrAFailingWindowEndsTheRead) {
  const std::vector<int64_t> prompt(12, 3);
  ToyRun t;
  int64_t windows = 0;
  std::string e;
  EXPECT_EQ(q4::read_prompt_windows(prompt, 11, 8, 10, t.hooks, windows, e), 2);
  EXPECT_EQ(e, "ran out of context at position 10");
  EXPECT_TRUE(t.windows.empty());
  ToyRun bad;
  bad.hooks.commit_rows = [](int32_t, std::string& error) {
    error = "verify: commit failed";
    return false;
  };
  EXPECT_EQ(q4::read_prompt_windows(prompt, 11, 8, 4096, bad.hooks, windows, e), 1);
  EXPECT_EQ(e, "verify: commit failed");
  EXPECT_EQ(windows, 0);
}

}  // namespace

#include "model/token_history.h"

namespace {

// A toy whose greedy id depends on the token alone: its ids cycle, so the history predicts them.
int32_t cycle_next(int32_t token) { return (token + 1) % 5; }

TEST(DecodeLoop, LookupWindowsCarryTheHistorysContinuation) {
  ToyRun t;
  t.s.spec = 4;
  t.s.max_new = 12;
  t.s.suffix_draft = 3;
  t.hooks.run_window = [&t](const std::vector<int32_t>& ids, int64_t position, std::vector<int32_t>& out,
                            std::string&) {
    t.windows.push_back(ids);
    t.positions.push_back(position);
    for (size_t i = 0; i < ids.size(); ++i) out[i] = cycle_next(ids[i]);
    return true;
  };
  trevik::model::TokenHistory history(3, 64, 4096);
  // The history holds the whole prompt, its last token (the first decode input) too.
  const std::vector<int32_t> prompt = {0, 1, 2, 3, 4, 0, 1, 2, 3, 4};
  history.append(prompt.data(), static_cast<int64_t>(prompt.size()));
  int64_t tuned = 0;
  t.hooks.lookup = [&](int32_t most) {
    std::vector<int32_t> out(static_cast<size_t>(most));
    out.resize(static_cast<size_t>(std::max(history.longest_suffix_match(most, out.data()), 0)));
    return out;
  };
  t.hooks.prefer_lookup = [](int32_t length, int32_t) { return length >= 2; };
  t.hooks.append_history = [&](int64_t id) {
    const int32_t v = static_cast<int32_t>(id);
    history.append(&v, 1);
  };
  t.hooks.tell_tuner = [&](bool, int32_t, int32_t, int32_t, double) { ++tuned; };
  std::vector<int64_t> got;
  q4::DecodeCounters c;
  std::string e;
  ASSERT_EQ(t.run(4, 9, got, c, e), 0) << e;
  std::vector<int64_t> want;
  for (int32_t v = 4; want.size() < 12;) want.push_back(v = cycle_next(v));
  EXPECT_EQ(got, want);
  // After the first window every window is a lookup of three drafts, all accepted.
  EXPECT_EQ(c.lookup_windows, c.rounds - 1);
  EXPECT_GT(c.lookup_windows, 0);
  EXPECT_EQ(c.lookup_accepted, c.lookup_drafted);
  EXPECT_EQ(c.lookup_drafted, 3 * c.lookup_windows);
  EXPECT_EQ(tuned, c.rounds - 1);
  EXPECT_EQ(history.tokens().size(), prompt.size() + 12);
}

}  // namespace
