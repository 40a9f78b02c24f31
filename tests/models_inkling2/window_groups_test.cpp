// The inkling2 decode window around its forward, on the tiny pack of holes with the forward
// replaced by a stand-in (the forward's own arithmetic is held to the reference in window_test):
// a window's groups of 16 rows with the logit rows each computes and where its picks land, and the
// session's graph cache (a shape run plainly at first sight, captured at the second, replayed
// after; at most 16 graphs, the least recently used evicted; a capture without device memory
// evicts one graph and tries once more, and a shape whose graph finds none runs without one).
#include <gtest/gtest.h>

#include <cuda_runtime.h>
#include <hostcuda/testing.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/loaded_model.h"
#include "models/inkling2/adapter.h"
#include "models/inkling2/model.h"
#include "models/inkling2/session.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/inkling2/inkling2_pack.h"
#include "tests/support/inkling2/start.h"
#include "tests/support/temp_tree.h"

// A named namespace: this file shares a compile batch with the other tests of the folder.
namespace trevik::models::inkling2::window_groups {

// The forward runs of the stand-in, as {rows, logit rows, span}: a captured graph's replay adds
// none.
struct ForwardCall {
  int32_t n, e;
  int64_t span;
  bool operator==(const ForwardCall&) const = default;
};
std::vector<ForwardCall>& calls() {
  static std::vector<ForwardCall> c;
  return c;
}

// The id the stand-in makes the best of logit row r of a group of n rows: a replay that did not
// run, or logits of the wrong row, pick another.
int32_t stand_in_id(int32_t n, int32_t r) { return 100 + 20 * n + r; }

// The stand-in call that throws, as a failing kernel launch of the forward does (-1: none).
int& failing_call() {
  static int at = -1;
  return at;
}

// Zeroes the logit rows and raises one value a row (3.0: the bytes 0x40404040), on the stream.
void stand_in_forward(Session& s, int32_t n, int32_t e, int64_t span) {
  calls().push_back({n, e, span});
  if (static_cast<int>(calls().size()) == failing_call()) throw std::runtime_error("the stand-in failed");
  const int32_t V = 512;
  auto* logits = static_cast<uint8_t*>(s.scratch().entry[47]);
  ASSERT_EQ(cudaMemsetAsync(logits, 0, static_cast<size_t>(16) * V * 4, s.stream()), cudaSuccess);
  for (int32_t r = 0; r < e; ++r)
    ASSERT_EQ(cudaMemsetAsync(logits + (static_cast<size_t>(r) * V + stand_in_id(n, r)) * 4, 0x40, 4, s.stream()),
              cudaSuccess);
}

class Inkling2WindowGroups : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new test::TempTree();
    const std::string path = tree_->path("tiny.trevik");
    std::string error;
    ASSERT_TRUE(test::write_inkling2_pack(test::Inkling2PackSpec{}, path, error)) << error;
    cards_ = new testing_support::ScopedCards("5090");
    loaded_ = new model::LoadedSessions();
    result_ = test::inkling2_start(test::inkling2_request(path), *loaded_, log_);
  }
  static void TearDownTestSuite() {
    delete loaded_;
    loaded_ = nullptr;
    delete cards_;
    cards_ = nullptr;
    delete tree_;
    tree_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(result_.ok()) << result_.message << "\n" << log_;
    Session::set_forward_for_tests(stand_in_forward);
    calls().clear();
    failing_call() = -1;
    hostcuda::clear_faults();
  }
  void TearDown() override {
    Session::set_forward_for_tests(nullptr);
    hostcuda::clear_faults();
  }
  static InklingModel& model() { return *dynamic_cast<InklingModel*>(loaded_->model.get()); }
  // A session of its own, with an empty graph cache.
  static std::unique_ptr<Session> fresh_session() {
    std::string error;
    std::unique_ptr<Session> s = Session::make(model(), error);
    EXPECT_TRUE(s) << error;
    return s;
  }

  static test::TempTree* tree_;
  static testing_support::ScopedCards* cards_;
  static model::LoadedSessions* loaded_;
  static model::Result result_;
  static std::string log_;
};
test::TempTree* Inkling2WindowGroups::tree_ = nullptr;
testing_support::ScopedCards* Inkling2WindowGroups::cards_ = nullptr;
model::LoadedSessions* Inkling2WindowGroups::loaded_ = nullptr;
model::Result Inkling2WindowGroups::result_;
std::string Inkling2WindowGroups::log_;

// A window of n rows at position 0 whose last id is asked for; the pick it gave.
int32_t last_id_window(Session& s, int32_t n) {
  std::vector<int32_t> ids(static_cast<size_t>(n), 7);
  int32_t pick = -1;
  model::DecodeRequest r;
  r.tokens = ids.data();
  r.count = n;
  r.position = 0;
  r.last_pick = &pick;
  const model::Result res = s.decode_window(r);
  EXPECT_TRUE(res.ok()) << res.message;
  return pick;
}

// 40 rows run as groups of 16, 16 and 8. Asked for a pick a row, each group computes the logits of
// all its rows and its picks land at its own rows of the request; asked for the last id only, the
// first two groups compute no logits and the last one row's.
TEST_F(Inkling2WindowGroups, FortyRowsRunAsSixteenSixteenAndEight) {
  std::unique_ptr<Session> s = fresh_session();
  ASSERT_TRUE(s);
  std::vector<int32_t> ids(40);
  for (int i = 0; i < 40; ++i) ids[static_cast<size_t>(i)] = i + 1;
  std::vector<int32_t> picks(40, -1);
  int32_t last = -1;
  model::DecodeRequest r;
  r.tokens = ids.data();
  r.count = 40;
  r.position = 0;
  r.picks = picks.data();
  r.last_pick = &last;
  ASSERT_TRUE(s->decode_window(r).ok());
  EXPECT_EQ(calls(), (std::vector<ForwardCall>{{16, 16, 1024}, {16, 16, 1024}, {8, 8, 1024}}));
  std::vector<int32_t> want;
  for (int i = 0; i < 40; ++i) want.push_back(i < 32 ? stand_in_id(16, i % 16) : stand_in_id(8, i - 32));
  EXPECT_EQ(picks, want);
  EXPECT_EQ(last, stand_in_id(8, 7));
  EXPECT_EQ(s->tokens(), ids);

  // The last id only: logits in the last group alone, its one row.
  calls().clear();
  r.picks = nullptr;
  r.position = 40;
  last = -1;
  ASSERT_TRUE(s->decode_window(r).ok());
  EXPECT_EQ(calls(), (std::vector<ForwardCall>{{16, 0, 1024}, {16, 0, 1024}, {8, 1, 1024}}));
  EXPECT_EQ(last, stand_in_id(8, 0));
  EXPECT_EQ(s->tokens().size(), 80u);
  // The rows of the last window that have logits: one.
  std::vector<float> row(512);
  EXPECT_TRUE(s->copy_logits(0, row.data()).ok());
  EXPECT_EQ(s->copy_logits(1, row.data()).message, "inkling2: no logits for that row");
  s->release_positions(0);
}

// First sight plain, second captured and launched, third replayed (the forward does not run, yet
// the graph's work gives the pick); 16 graphs at most, the least recently used evicted first.
TEST_F(Inkling2WindowGroups, GraphsCapturedAtTheSecondSightAndEvictedLeastRecentlyUsed) {
  std::unique_ptr<Session> s = fresh_session();
  ASSERT_TRUE(s);
  EXPECT_EQ(last_id_window(*s, 1), stand_in_id(1, 0));
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(s->graph_count(), 0u);
  EXPECT_EQ(s->last_window_plain(), 1);
  EXPECT_EQ(last_id_window(*s, 1), stand_in_id(1, 0));
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_EQ(s->graph_count(), 1u);
  EXPECT_EQ(s->last_window_plain(), 0);
  EXPECT_GE(s->graph_capture_ms(), 0.0);
  ASSERT_EQ(cudaMemset(s->scratch().entry[47], 0, 16 * 512 * 4), cudaSuccess);
  EXPECT_EQ(last_id_window(*s, 1), stand_in_id(1, 0));
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_EQ(s->last_window_plain(), 0);
  EXPECT_EQ(s->graph_capture_ms(), 0.0);

  // Shapes of 2 .. 16 rows, each seen twice: 16 graphs.
  for (int32_t n = 2; n <= 16; ++n) {
    last_id_window(*s, n);
    EXPECT_EQ(last_id_window(*s, n), stand_in_id(n, 0)) << n;
  }
  EXPECT_EQ(s->graph_count(), 16u);
  // The 1-row graph used again: the 2-row one is now the least recently used.
  calls().clear();
  last_id_window(*s, 1);
  EXPECT_TRUE(calls().empty());
  // A 17th shape (one row at position 1024: span 2048) evicts it.
  std::vector<int32_t> one = {7};
  model::DecodeRequest far;
  far.tokens = one.data();
  far.count = 1;
  far.position = 1024;
  int32_t pick = -1;
  far.last_pick = &pick;
  ASSERT_TRUE(s->decode_window(far).ok());
  ASSERT_TRUE(s->decode_window(far).ok());
  EXPECT_EQ(calls(), (std::vector<ForwardCall>{{1, 1, 2048}, {1, 1, 2048}}));
  EXPECT_EQ(pick, stand_in_id(1, 0));
  EXPECT_EQ(s->graph_count(), 16u);
  calls().clear();
  last_id_window(*s, 1);  // still cached
  last_id_window(*s, 3);  // still cached
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(last_id_window(*s, 2), stand_in_id(2, 0));  // evicted: captured again
  EXPECT_EQ(calls(), (std::vector<ForwardCall>{{2, 1, 1024}}));
  EXPECT_EQ(s->graph_count(), 16u);
  s->release_positions(0);
}

// A capture that finds no device memory (the graph cannot be instantiated) evicts one graph and is
// tried once more; with no graph to give up, the shape runs without one from then on, and the
// warning comes once per session.
TEST_F(Inkling2WindowGroups, CaptureWithoutDeviceMemory) {
  std::unique_ptr<Session> s = fresh_session();
  ASSERT_TRUE(s);
  for (int32_t n = 1; n <= 3; ++n) {
    last_id_window(*s, n);
    last_id_window(*s, n);
  }
  ASSERT_EQ(s->graph_count(), 3u);
  last_id_window(*s, 4);
  calls().clear();
  hostcuda::inject_fault(hostcuda::FaultSite::graph_instantiate, 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(last_id_window(*s, 4), stand_in_id(4, 0));
  std::string warned = testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls().size(), 2u);           // captured twice
  EXPECT_EQ(s->graph_count(), 3u);         // one given up, the new one kept
  EXPECT_EQ(s->last_window_plain(), 0);
  EXPECT_EQ(warned.find("found no device memory"), std::string::npos) << warned;
  calls().clear();
  last_id_window(*s, 4);
  EXPECT_TRUE(calls().empty());  // replayed

  std::unique_ptr<Session> t = fresh_session();
  ASSERT_TRUE(t);
  testing::internal::CaptureStderr();
  for (int32_t n : {1, 2}) {
    last_id_window(*t, n);
    calls().clear();
    hostcuda::inject_fault(hostcuda::FaultSite::graph_instantiate, 1);
    EXPECT_EQ(last_id_window(*t, n), stand_in_id(n, 0)) << n;
    EXPECT_EQ(calls().size(), 2u) << n;  // the capture, then the plain run
    EXPECT_EQ(t->graph_count(), 0u) << n;
    EXPECT_EQ(t->last_window_plain(), 1) << n;
    calls().clear();
    EXPECT_EQ(last_id_window(*t, n), stand_in_id(n, 0)) << n;
    EXPECT_EQ(calls().size(), 1u) << n;  // plain, no capture tried again
    EXPECT_EQ(t->graph_count(), 0u) << n;
  }
  warned = testing::internal::GetCapturedStderr();
  const std::string text = "a window's graph found no device memory: windows of its shape run without one";
  const size_t at = warned.find(text);
  EXPECT_NE(at, std::string::npos) << warned;
  EXPECT_EQ(warned.find(text, at + 1), std::string::npos) << warned;
  s->release_positions(0);
  t->release_positions(0);
}

// A prompt chunk short enough for windows: a read beside other windows and rows past the context
// are refused before anything runs; a chunk whose window fails leaves the history as it was and
// the conversation's state unknown, so the next chunk past position 0 is refused until one at 0
// starts it over.
TEST_F(Inkling2WindowGroups, ShortChunksGoByWindows) {
  std::unique_ptr<Session> s = fresh_session();
  ASSERT_TRUE(s);
  std::vector<int32_t> ids(16);
  for (int i = 0; i < 16; ++i) ids[static_cast<size_t>(i)] = 3 * i + 1;
  model::PrefillRequest chunk;
  chunk.ids = ids.data();
  chunk.count = 16;
  chunk.start = 0;
  std::vector<int64_t> progress;
  chunk.on_rows = [&](int64_t rows) { progress.push_back(rows); };
  chunk.beside = true;
  model::Result r = s->prefill_chunk(chunk);
  EXPECT_EQ(r.code, model::Result::kFailed);
  EXPECT_EQ(r.message, "inkling2: a read beside the windows is one prompt-path piece of the grid");
  chunk.beside = false;
  chunk.start = 8190;
  r = s->prefill_chunk(chunk);
  EXPECT_EQ(r.code, model::Result::kNoFit);
  EXPECT_EQ(r.message, "inkling2: the prompt runs past the context");
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(progress.empty());

  chunk.start = 0;
  ASSERT_TRUE(s->prefill_chunk(chunk).ok());
  EXPECT_EQ(calls(), (std::vector<ForwardCall>{{16, 0, 1024}}));
  EXPECT_EQ(progress, std::vector<int64_t>{16});
  EXPECT_EQ(s->tokens(), ids);

  failing_call() = 2;
  chunk.start = 16;
  chunk.count = 4;
  r = s->prefill_chunk(chunk);
  EXPECT_EQ(r.code, model::Result::kFailed);
  EXPECT_EQ(r.message, "inkling2: the stand-in failed");
  EXPECT_EQ(s->tokens(), ids);
  const char* unknown =
      "inkling2: a failed read left the conversation's state unknown: start it over or restore a checkpoint";
  chunk.start = 20;
  EXPECT_EQ(s->prefill_chunk(chunk).message, unknown);
  int32_t token = 5;
  model::DecodeRequest w;
  w.tokens = &token;
  w.count = 1;
  w.position = 16;
  EXPECT_EQ(s->decode_window(w).message, unknown);
  chunk.start = 0;
  ASSERT_TRUE(s->prefill_chunk(chunk).ok());
  chunk.start = 4;
  EXPECT_TRUE(s->prefill_chunk(chunk).ok());
  EXPECT_EQ(s->tokens(), (std::vector<int32_t>{1, 4, 7, 10, 1, 4, 7, 10}));
  s->release_positions(0);
}

}  // namespace trevik::models::inkling2::window_groups
