// The calls of a prompt read in pieces, on a pack without layer weights: the decode-hit line of
// the last reply, the KV growth and the timing lines, each once per prompt; an empty call; and
// the balancing of a prompt's open over two cards.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "models/hy4flash/model.h"
#include "models/hy4flash/session.h"
#include "pack/weight_loader.h"
#include "platform/progress_record.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/hy4flash/hy4flash_pack.h"
#include "tests/support/hy4flash/load.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::hy4flash {
namespace {

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Hy4PromptCalls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new test::TempTree();
    path_ = tree_->path("prompt.trevik");
    // A dense and a routed window layer.
    test::Hy4PackSpec h;
    h.layers = 2;
    h.window_layers = {true, true};
    h.engram = false;
    std::string error;
    ASSERT_TRUE(test::write_hy4flash_pack(h, path_, error)) << error;
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  void SetUp() override { load(1); }
  void load(int slots, int32_t chunk_cap = 0) {
    sessions_.clear();
    model_.reset();
    cards_.reset();
    cards_ = std::make_unique<testing_support::ScopedCards>("5090:sm2:8g");
    model_ = std::make_unique<Hy4Model>();
    model::LoadRequest q;
    q.files = {path_};
    q.max_context = 1024;
    q.slots = slots;
    q.pool_workers = 1;
    q.diag_rows = chunk_cap;
    std::string log;
    const model::Result r = test::hy4_load(*model_, q, sessions_, log);
    ASSERT_EQ(r.code, 0) << r.message << log;
    s_ = static_cast<Session*>(sessions_.at(0).get());
  }
  void TearDown() override {
    sessions_.clear();
    model_.reset();
    cards_.reset();
  }
  // One prefill call; its code, with the log it wrote in `log`.
  int call(const std::vector<int32_t>& ids, int64_t start, int64_t remaining, bool more, std::string& log) {
    model::PrefillRequest p;
    p.ids = ids.data();
    p.count = static_cast<int32_t>(ids.size());
    p.start = start;
    p.remaining = remaining;
    p.more = more;
    testing::internal::CaptureStderr();
    const model::Result r = s_->prefill_chunk(p);
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.code, 0) << r.message;
    return r.code;
  }

  static test::TempTree* tree_;
  static std::string path_;
  std::unique_ptr<testing_support::ScopedCards> cards_;
  std::unique_ptr<Hy4Model> model_;
  model::SessionList sessions_;
  Session* s_ = nullptr;
};
test::TempTree* Hy4PromptCalls::tree_ = nullptr;
std::string Hy4PromptCalls::path_;

// A reply of two decode windows (one row, then two: 3 rows of 4 picks in the routed layer, all in
// VRAM), then a prompt read in three calls (more_follows true, true, false): the first call logs
// the reply's decode hits (every lookup a VRAM hit, all within the reply's first 32 tokens) and
// grows the KV for the whole prompt; the second neither logs nor grows; only the third prints the
// timing lines and releases the prompt's buffers. The next prompt, after no decode window, logs
// no decode-hit line.
TEST_F(Hy4PromptCalls, APromptInThreeCalls) {
  const int32_t a[1] = {17};
  const int32_t b[2] = {250, 3};
  model::DecodeRequest d;
  d.tokens = a;
  d.count = 1;
  d.position = 0;
  ASSERT_EQ(s_->decode_window(d).code, 0);
  d.tokens = b;
  d.count = 2;
  d.position = 1;
  ASSERT_EQ(s_->decode_window(d).code, 0);
  EXPECT_EQ(s_->reply_rows, 3);
  ASSERT_GT(s_->decode_lookups[0], 0u);
  EXPECT_EQ(s_->decode_hits[0], s_->decode_lookups[0]);
  EXPECT_EQ(s_->decode_lookups[1], 0u);
  const uint64_t lookups = s_->decode_lookups[0];

  const std::vector<int32_t> p0 = {5, 6, 7}, p1 = {8, 9}, p2 = {10, 11, 12};
  std::string log;
  ASSERT_EQ(call(p0, 3, 600, true, log), 0);
  EXPECT_NE(log.find("turn decode hits: first 32 tokens 100.0% (" + std::to_string(lookups) +
                     " lookups), later 0.0% (0 lookups)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("prompt time: "), std::string::npos) << log;
  EXPECT_GE(s_->kv_positions, 603);
  EXPECT_GT(s_->live.prompt_set.rows, 0);
  EXPECT_EQ(s_->reply_rows, 0);
  EXPECT_EQ(s_->decode_lookups[0], 0u);
  const int64_t backed = s_->kv_positions;

  ASSERT_EQ(call(p1, 6, 597, true, log), 0);
  EXPECT_EQ(log.find("turn decode hits"), std::string::npos) << log;
  EXPECT_EQ(log.find("prompt time: "), std::string::npos) << log;
  EXPECT_EQ(s_->kv_positions, backed);
  EXPECT_GT(s_->live.prompt_set.rows, 0);

  ASSERT_EQ(call(p2, 8, 3, false, log), 0);
  EXPECT_EQ(log.find("turn decode hits"), std::string::npos) << log;
  EXPECT_EQ(count_of(log, "prompt time: "), 1u) << log;
  EXPECT_EQ(count_of(log, "prompt experts: staged from the card "), 1u) << log;
  EXPECT_EQ(s_->live.prompt_set.rows, 0);
  EXPECT_EQ(s_->history, (std::vector<int32_t>{17, 250, 3, 5, 6, 7, 8, 9, 10, 11, 12}));

  ASSERT_EQ(call({4}, 11, 1, false, log), 0);
  EXPECT_EQ(log.find("turn decode hits"), std::string::npos) << log;
}

// A batch window of two slots books each member's rows and the tier's growth since its own
// snapshot: the reply's row count of each member grows by its rows, and the lookups of the window
// go to the member that books first.
TEST_F(Hy4PromptCalls, ABatchWindowBooksEachMembersRows) {
  load(2);
  Session& a = *s_;
  Session& b = *static_cast<Session*>(sessions_.at(1).get());
  const int32_t ta[2] = {17, 250}, tb[3] = {3, 90, 41};
  std::vector<model::DecodeRequest> windows(2);
  int32_t pa[2], pb[3];
  windows[0].tokens = ta;
  windows[0].count = 2;
  windows[0].picks = pa;
  windows[1].tokens = tb;
  windows[1].count = 3;
  windows[1].picks = pb;
  model::ModelSession* members[2] = {&a, &b};
  const model::Result r = a.decode_batch(members, windows.data(), 2);
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(a.reply_rows, 2);
  EXPECT_EQ(b.reply_rows, 3);
  // 5 rows of 4 picks each in the routed layer, every one a VRAM hit.
  EXPECT_GT(a.decode_lookups[0] + b.decode_lookups[0], 0u);
  EXPECT_EQ(a.decode_hits[0] + b.decode_hits[0], a.decode_lookups[0] + b.decode_lookups[0]);
  EXPECT_EQ(a.decode_lookups[1] + b.decode_lookups[1], 0u);
}

// Inside a chunk the in-chunk progress reports the rows done after every layer but the last
// (the chunk's rows times the layers done over the layers), the progress after the chunk; the
// hook is gone after the call. With the chunk rows capped (--diag-rows 4) the same prompt reads
// in chunks of 4, 4 and 3 rows.
TEST_F(Hy4PromptCalls, ProgressInsideAndAfterTheChunk) {
  const std::vector<int32_t> ids = {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  struct Case {
    int32_t cap;
    std::vector<int64_t> inside, after;
  };
  for (const Case& c : {Case{0, {5}, {11}}, Case{4, {2, 6, 9}, {4, 8, 11}}}) {
    SCOPED_TRACE(c.cap);
    if (c.cap > 0) load(1, c.cap);
    EXPECT_EQ(model_->chunk_setting, c.cap);
    std::vector<int64_t> inside, after;
    model::PrefillRequest p;
    p.ids = ids.data();
    p.count = static_cast<int32_t>(ids.size());
    p.remaining = p.count;
    p.on_live = [&](int64_t rows) { inside.push_back(rows); };
    p.on_rows = [&](int64_t rows) { after.push_back(rows); };
    const uint64_t progress = platform::progress_record().progress.load();
    testing::internal::CaptureStderr();
    const model::Result r = s_->prefill_chunk(p);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(inside, c.inside);  // 11 rows x 1 / 2 layers; 4 x 1 / 2, 4 + 4 x 1 / 2, 8 + 3 x 1 / 2
    EXPECT_EQ(after, c.after);
    // The process's progress record (the stall watchdog's) moved once a chunk.
    EXPECT_EQ(platform::progress_record().progress.load(), progress + c.after.size());
    EXPECT_EQ(s_->chunk_progress, nullptr);
    EXPECT_EQ(s_->history, ids);
  }
}

// A call of no ids and no rows to come opens the prompt, reads nothing and closes it again.
TEST_F(Hy4PromptCalls, AnEmptyCall) {
  std::string log;
  ASSERT_EQ(call({}, 0, 0, false, log), 0);
  EXPECT_EQ(count_of(log, "prompt time: "), 1u) << log;
  EXPECT_EQ(s_->live.prompt_set.rows, 0);
  EXPECT_TRUE(s_->history.empty());
}

// The split open's balancing, with the second card ("card 1", the one that opens second here)
// taking at most `takes` rows: the first card opens with its rows, then again with half of them
// (never below 8) while the second card refuses; below 9 rows, or when a retry does not shrink
// the rows, the open fails with the second card's text, or without one with the unbalanced-split
// text.
TEST(Hy4PromptSplit, TheFirstCardHalvesItsRowsUntilTheOtherTakesThem) {
  struct Case {
    int32_t rows;   // rows the first card opens without a cap (negative: whatever the cap)
    int32_t takes;  // the most rows the second card takes
    const char* refusal;
    std::vector<int32_t> opened;  // the first card's rows at each try
    bool ok;
    const char* error;
  };
  const Case cases[] = {
      {-64, 0, "", {64, 64}, false, "card 1 cannot take the 64-row chunk: the split is unbalanced"},
      {64, 64, "", {64}, true, ""},
      {64, 20, "", {64, 32, 16}, true, ""},
      {20, 7, "", {20, 10, 8}, false, "card 1 cannot take the 8-row chunk: the split is unbalanced"},
      {64, 0, "out of device memory for the prompt", {64, 32, 16, 8}, false, "out of device memory for the prompt"},
      {8, 0, "", {8}, false, "card 1 cannot take the 8-row chunk: the split is unbalanced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " " + std::to_string(c.takes));
    std::vector<int32_t> opened;
    int closed = 0;
    const auto first = [&](int32_t cap, int32_t& g, std::string&) {
      // A negative count stands for a card that keeps its rows whatever the cap.
      g = c.rows < 0 ? -c.rows : cap > 0 ? std::min(cap, c.rows) : c.rows;
      opened.push_back(g);
      return true;
    };
    const auto other = [&](int32_t g, std::string& e) {
      if (g <= c.takes) return true;
      e = c.refusal;
      return false;
    };
    std::string error;
    EXPECT_EQ(balance_prompt_open(1, first, other, [&] { ++closed; }, error), c.ok);
    EXPECT_EQ(opened, c.opened);
    EXPECT_EQ(closed, static_cast<int>(c.opened.size()) - (c.ok ? 1 : 0));
    EXPECT_EQ(error, c.error);
  }
  // The first card's own failure ends the open with its text, nothing closed.
  std::string error;
  int closed = 0;
  EXPECT_FALSE(balance_prompt_open(
      0,
      [](int32_t, int32_t&, std::string& e) {
        e = "no room";
        return false;
      },
      [](int32_t, std::string&) { return true; }, [&] { ++closed; }, error));
  EXPECT_EQ(error, "no room");
  EXPECT_EQ(closed, 0);
}

}  // namespace
}  // namespace trevik::models::hy4flash
