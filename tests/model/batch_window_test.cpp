/*
 * Checks how several decode windows are merged into one batch and how captured graphs of such
 * batches are cached, with fake sessions standing in for real models. The first test feeds the
 * window check directly; most others send Window buffers through decode_batch or the two pipeline
 * stages, then read the results, the counters of the sessions and the shared GraphCache. Where
 * values matter, a second set of sessions decodes the same windows one at a time and the two are
 * compared. Capture depends on history, since a composition must have run once before it is
 * captured, so the order of the run calls inside a test matters.
 */
#include <gtest/gtest.h>

#include <vector>

#if defined(TREVIK_FLAVOUR_HOST)
#include "hostcuda/testing.h"
#endif
#include "model/batch_session.h"
#include "model/loaded_model.h"
#include "tests/support/fake_model.h"

namespace trevik::model {
namespace {

using test::FakeConfig;
using test::FakeSession;
using test::FakeSessions;

TEST(BatchWindows, Validation) {
  std::vector<int32_t> ids(64, 5);
  struct Case {
    std::vector<std::pair<int32_t, int64_t>> windows;  // rows, position
    // Limit on the rows of all windows together: windows of 3 and 4 rows make 7 and are refused at
    // a limit of 6, though each alone would fit.
    int32_t most_rows;
    // A window fits while position + rows stays within this value: 10 rows from position 0 fill a
    // context of 10, 11 rows do not. A negative position gets the same refusal.
    int64_t context;
    // Empty means the windows are accepted; the expected return value is derived from it.
    std::string error;
  };
  // 65 windows of one row make 65 rows, below the row limit of 100, so the refusal can only come
  // from the number of windows.
  std::vector<std::pair<int32_t, int64_t>> many(65, {1, 0});
  const Case cases[] = {
      {many, 100, 100, "a batch of 65 windows"},
      {{}, 100, 100, "a batch of 0 windows"},
      {{{2, 0}, {0, 3}}, 100, 100, "an empty window in a batch"},
      {{{10, 0}, {1, 0}}, 100, 10, ""},
      {{{11, 0}, {1, 0}}, 100, 10, "a window of the batch runs past the context"},
      {{{1, -1}, {1, 0}}, 100, 10, "a window of the batch runs past the context"},
      {{{3, 4}, {4, 0}}, 6, 100, "a batch of 7 rows (at most 6)"},
  };
  for (const Case& c : cases) {
    std::vector<DecodeRequest> w;
    for (auto [rows, position] : c.windows) {
      DecodeRequest r;
      // The windows all read the same ids; the largest count in the cases is 11, well inside the
      // 64 entries.
      r.tokens = ids.data();
      r.count = rows;
      r.position = position;
      w.push_back(r);
    }
    BatchWindowTable table;
    std::string error;
    const bool ok = check_batch_windows(table, w.data(), static_cast<int32_t>(w.size()), c.most_rows, c.context, error);
    EXPECT_EQ(ok, c.error.empty()) << c.error;
    if (!ok) {
      EXPECT_EQ(error, c.error);
    }
  }
  // The table of a good window.
  DecodeRequest a, b;
  int32_t ta[] = {7, 8, 9}, tb[] = {3};
  a.tokens = ta;
  a.count = 3;
  a.position = 10;
  b.tokens = tb;
  b.count = 1;
  b.position = 40;
  DecodeRequest both[] = {a, b};
  BatchWindowTable t;
  std::string error;
  // The tokens are laid end to end in window order, and each row gets its own position: 10, 11, 12
  // for the three rows of the first window, 40 for the single row of the second.
  ASSERT_TRUE(check_batch_windows(t, both, 2, 8, 100, error));
  EXPECT_EQ(t.tokens, (std::vector<int32_t>{7, 8, 9, 3}));
  EXPECT_EQ(t.positions, (std::vector<int32_t>{10, 11, 12, 40}));
  EXPECT_EQ(t.total_rows, 4);
  EXPECT_EQ(t.last_position, 40);
  ASSERT_EQ(t.entries.size(), 2u);
  // The second window starts behind the three rows of the first, hence offset 3.
  EXPECT_EQ(t.entries[1].row_offset, 3);
}

// Two-member windows on fake sessions: picks and logits into per-member buffers.
struct Window {
  // These three vectors own the memory that the pointers in requests refer to, so a Window must
  // outlive any decode that uses its requests.
  std::vector<std::vector<int32_t>> inputs;
  std::vector<std::vector<int32_t>> picks;
  std::vector<std::vector<float>> logits;
  std::vector<DecodeRequest> requests;

  // Member i gets rows[i] copies of token 3 + i, so members differ in their input while sharing
  // one position. With rows {2, 3} the inputs are {3, 3} and {4, 4, 4}. There is a pick for each
  // row, but just one row of vocab logits per member.
  Window(const std::vector<int32_t>& rows, int64_t position, int64_t vocab) {
    for (size_t i = 0; i < rows.size(); ++i) {
      inputs.emplace_back(static_cast<size_t>(rows[i]), static_cast<int32_t>(3 + i));
      // -1 marks a pick that no decode has written, which lets a test tell that a run delivered
      // something.
      picks.emplace_back(static_cast<size_t>(rows[i]), -1);
      logits.emplace_back(static_cast<size_t>(vocab), 0.0f);
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      DecodeRequest r;
      r.tokens = inputs[i].data();
      r.count = rows[i];
      r.position = position;
      r.picks = picks[i].data();
      r.logits = logits[i].data();
      requests.push_back(r);
    }
  }
};

class BatchSessionTest : public ::testing::Test {
 protected:
  void TearDown() override {
#if defined(TREVIK_FLAVOUR_HOST)
    // A fault that a test armed but did not use up must not fire in a later test.
    hostcuda::clear_faults();
#endif
    // Reading the last error also resets it, so an error raised on purpose does not show up in the
    // next test.
    cudaGetLastError();
  }
  // Decodes one batch on the sessions named by order, led by the first of them. rows is matched by
  // place, not by session number: order {0, 2} with rows {1, 2} gives session 0 one row and
  // session 2 two. order must not be empty, and rows needs an entry for each member.
  static Result run(FakeSessions& s, std::vector<size_t> order, const std::vector<int32_t>& rows, int64_t position = 4,
                    Window* keep = nullptr) {
    std::vector<ModelSession*> group;
    for (size_t i : order) group.push_back(s.sessions[i].get());
    Window w(rows, position, 32);
    Result r = group[0]->decode_batch(group.data(), w.requests.data(), static_cast<int32_t>(group.size()));
    // Taken on failure too. The copy has its own picks and logits, but its requests still point
    // into w, which ends with this call; use the copy for reading results, not for another decode.
    if (keep) *keep = w;
    return r;
  }
};

TEST_F(BatchSessionTest, AWindowGivesWhatItsMembersGiveAlone) {
  FakeSessions s(2);
  Window batched({2, 3}, 4, 32);
  ModelSession* group[] = {s.sessions[0].get(), s.sessions[1].get()};
  ASSERT_EQ(group[0]->decode_batch(group, batched.requests.data(), 2).code, 0);
  // A fresh set of sessions, so nothing the batch left behind can influence the reference run.
  FakeSessions alone(2);
  Window solo({2, 3}, 4, 32);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(alone[i].decode_window(solo.requests[i]).code, 0);
  EXPECT_EQ(batched.picks, solo.picks);
  EXPECT_EQ(batched.logits, solo.logits);
}

TEST_F(BatchSessionTest, CompositionsRunPlainThenCaptureThenReplay) {
  FakeSessions s(3);
  // Session 0 leads each group in this test, so its counters hold all the batch runs.
  FakeSession& first = s[0];
  GraphCache& cache = s.cache;
  // First appearance: one plain run, remembered.
  ASSERT_EQ(run(s, {0, 1}, {1, 2}).code, 0);
  EXPECT_EQ(first.counters().batch_runs, 1);
  EXPECT_EQ(first.counters().captured_runs, 0);
  EXPECT_TRUE(cache.graphs.empty());
  ASSERT_EQ(cache.seen.size(), 1u);
  EXPECT_EQ(cache.seen[0].status, GraphCache::kSeen);
  // Second: a plain run, then the same work inside a capture.
  ASSERT_EQ(run(s, {0, 1}, {1, 2}).code, 0);
  // One run from the first call plus the plain and the captured run of this call make 3;
  // captured_runs counts only the last of them.
  EXPECT_EQ(first.counters().batch_runs, 3);
  EXPECT_EQ(first.counters().captured_runs, 1);
  ASSERT_EQ(cache.graphs.size(), 1u);
  // Third and later: the graph is replayed, batch_run is not called.
  Window third({1, 2}, 4, 32);
  ASSERT_EQ(run(s, {0, 1}, {1, 2}, 4, &third).code, 0);
  ASSERT_EQ(run(s, {0, 1}, {1, 2}).code, 0);
  EXPECT_EQ(first.counters().batch_runs, 3);
  EXPECT_EQ(cache.graphs.size(), 1u);
  EXPECT_EQ(cache.graph_stamp, 3u);  // the insert and two replays
  // A replayed window still gives the picks of the members run alone.
  FakeSessions alone(2);
  Window solo({1, 2}, 4, 32);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(alone[i].decode_window(solo.requests[i]).code, 0);
  EXPECT_EQ(third.picks, solo.picks);
  // Another composition (other rows, or other members) starts over.
  ASSERT_EQ(run(s, {0, 1}, {2, 2}).code, 0);
  ASSERT_EQ(run(s, {0, 2}, {1, 2}).code, 0);
  // Both the row counts and the member sessions are part of the key, so two new entries join the
  // first one. Each new composition costs one plain run: 3 + 2 = 5.
  EXPECT_EQ(cache.seen.size(), 3u);
  EXPECT_EQ(first.counters().batch_runs, 5);
}

TEST_F(BatchSessionTest, TheCacheEvictsTheLeastRecentlyUsed) {
  GraphCache cache;
  cache.graph_capacity = 2;
  cache.seen_capacity = 3;
  auto key = [](uint64_t k) { return std::vector<uint64_t>{k}; };
  for (uint64_t k = 1; k <= 3; ++k) cache.remember(key(k), GraphCache::kSeen);
  // The stamp decides the age. Without this line key 1 would be the oldest of the three and key 4
  // would push it out; now key 2 goes instead.
  cache.seen[0].stamp = ++cache.seen_stamp;  // key 1 used again
  cache.remember(key(4), GraphCache::kSeen);
  EXPECT_NE(cache.find_seen(key(1)), nullptr);
  EXPECT_EQ(cache.find_seen(key(2)), nullptr);
  EXPECT_EQ(cache.seen.size(), 3u);

  // Graph entries through real windows: capacity 2, three compositions.
  FakeSessions s(3);
  s.cache.graph_capacity = 2;
  // The first run only marks the composition as seen and the second captures it, so each call adds
  // one graph. An ASSERT inside a lambda leaves just the lambda, so the test itself carries on
  // after a failed run.
  auto twice = [&](std::vector<int32_t> rows) {
    ASSERT_EQ(run(s, {0, 1}, rows).code, 0);
    ASSERT_EQ(run(s, {0, 1}, rows).code, 0);
  };
  twice({1, 1});
  twice({1, 2});
  ASSERT_EQ(run(s, {0, 1}, {1, 1}).code, 0);  // replayed: now the most recent
  // The third graph exceeds the capacity of 2. {1, 2} is dropped because {1, 1} was replayed after
  // it was captured.
  twice({2, 1});
  ASSERT_EQ(s.cache.graphs.size(), 2u);
  const int32_t runs = s[0].counters().batch_runs;
  ASSERT_EQ(run(s, {0, 1}, {1, 1}).code, 0);  // survived: replayed
  EXPECT_EQ(s[0].counters().batch_runs, runs);
  ASSERT_EQ(run(s, {0, 1}, {1, 2}).code, 0);  // evicted, still seen: run and captured again
  // The seen record outlives the evicted graph, so this single call makes both the plain and the
  // captured run. A forgotten composition would have added only one.
  EXPECT_EQ(s[0].counters().batch_runs, runs + 2);
  EXPECT_EQ(s.cache.graphs.size(), 2u);
}

// The stand-in fails the next graph instantiation as a card out of memory would.
#if defined(TREVIK_FLAVOUR_HOST)
TEST_F(BatchSessionTest, ACaptureWithoutDeviceMemoryRunsPlainForGood) {
  FakeSessions s(2);
  ASSERT_EQ(run(s, {0, 1}, {1, 1}).code, 0);
  // Armed after the first run, so it strikes when the second run tries to turn its capture into a
  // graph.
  hostcuda::inject_fault(hostcuda::FaultSite::graph_instantiate, 1);
  Window w({1, 1}, 4, 32);
  // The call still succeeds: the plain run comes before the capture and has already produced the
  // picks.
  ASSERT_EQ(run(s, {0, 1}, {1, 1}, 4, &w).code, 0);
  EXPECT_TRUE(s.cache.graphs.empty());
  EXPECT_TRUE(s.cache.warned);
  ASSERT_EQ(s.cache.seen.size(), 1u);
  EXPECT_EQ(s.cache.seen[0].status, GraphCache::kNoGraph);
  EXPECT_NE(w.picks[0][0], -1);
  const int32_t runs = s[0].counters().batch_runs;
  ASSERT_EQ(run(s, {0, 1}, {1, 1}).code, 0);
  EXPECT_EQ(s[0].counters().batch_runs, runs + 1);
  // The one captured run is the work recorded for the graph that could not be made. The kNoGraph
  // mark keeps later appearances from trying again, so the third call adds a plain run and no
  // capture.
  EXPECT_EQ(s[0].counters().captured_runs, 1);
}

#endif

TEST_F(BatchSessionTest, AFailureInsideTheCaptureEndsIt) {
  FakeSessions s(2);
  // Set before the first run, which passes all the same because it is not inside a capture.
  s[0].config().throw_in_capture = true;
  ASSERT_EQ(run(s, {0, 1}, {1, 1}).code, 0);
  Result r = run(s, {0, 1}, {1, 1});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.message, "fake: thrown inside the capture");
  EXPECT_TRUE(s.cache.graphs.empty());
  // Starts as active, so the check below passes only if the query really wrote its answer.
  cudaStreamCaptureStatus status = cudaStreamCaptureStatusActive;
  ASSERT_EQ(cudaStreamIsCapturing(s[0].stream(), &status), cudaSuccess);
  EXPECT_EQ(status, cudaStreamCaptureStatusNone);
  // The stream still works: the composition is captured on its next appearance.
  s[0].config().throw_in_capture = false;
  // One run is enough here: the failed capture left the composition marked as seen.
  ASSERT_EQ(run(s, {0, 1}, {1, 1}).code, 0);
  EXPECT_EQ(s.cache.graphs.size(), 1u);
}

TEST_F(BatchSessionTest, ReadsBesideDecodingRunPlain) {
  FakeSessions s(2);
  ASSERT_EQ(run(s, {0, 1}, {1, 1}).code, 0);
  // A second appearance would normally be captured; with this switch on it stays plain. The switch
  // belongs to no session, so it has to be turned off again for the tests that follow.
  set_read_beside(true);
  ASSERT_EQ(run(s, {0, 1}, {1, 1}).code, 0);
  set_read_beside(false);
  EXPECT_TRUE(s.cache.graphs.empty());
  EXPECT_EQ(s[0].counters().captured_runs, 0);
}

TEST_F(BatchSessionTest, RefusalsAndFailures) {
  struct Case {
    const char* what;
    std::vector<size_t> order;
    // Null leaves the sessions as they are. The lambdas capture nothing and so convert to a plain
    // function pointer.
    void (*setup)(FakeSessions&);
    int32_t code;
    std::string message;
  };
  const Case cases[] = {
      {"same session twice", {0, 0}, nullptr, 2, "fake: a batch of sessions that are not distinct sessions of this model"},
      {"not the first", {1, 0}, nullptr, 0, ""},
      {"row refused", {0, 1}, [](FakeSessions& s) { s[1].config().refuse_row = true; }, 3, "fake: refuses its row"},
      {"run fails", {0, 1}, [](FakeSessions& s) { s[0].config().fail_run = true; }, 2, "fake: the window's run failed"},
      {"stopped", {0, 1}, [](FakeSessions& s) { s[0].config().stop_windows = true; }, 2, "fake: the window was stopped"},
  };
  for (const Case& c : cases) {
    // New sessions for each case, so a setting made by one case cannot reach the next.
    FakeSessions s(2);
    if (c.setup) c.setup(s);
    Result r = run(s, c.order, {1, 1});
    EXPECT_EQ(r.code, c.code) << c.what << ": " << r.message;
    EXPECT_EQ(r.message, c.message) << c.what;
  }
  // A window past the first session's context.
  FakeConfig small;
  // The first window starts at position 4 with 2 rows and would end at 6, past the 5 allowed here;
  // the second ends at exactly 5 and would fit.
  small.backed = 5;
  FakeSessions s(2, small);
  Result r = run(s, {0, 1}, {2, 1}, 4);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.message, "fake: a window of the batch runs past the context");
}

TEST_F(BatchSessionTest, SessionsOfAnotherModelDoNotBatch) {
  // Two separate sets, so the sessions are different objects but belong to different models. That
  // draws the same refusal as naming one session twice.
  FakeSessions a(1), b(1);
  ModelSession* group[] = {a.sessions[0].get(), b.sessions[0].get()};
  Window w({1, 1}, 4, 32);
  Result r = group[0]->decode_batch(group, w.requests.data(), 2);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.message, "fake: a batch of sessions that are not distinct sessions of this model");
}

TEST_F(BatchSessionTest, ABatchRunsOnItsFirstSession) {
  FakeSessions s(2);
  ModelSession* group[] = {s.sessions[1].get(), s.sessions[0].get()};
  Window w({1, 1}, 4, 32);
  // Called on session 0 while the group starts with session 1. The run helper always calls the
  // first member, so the group is built by hand here.
  Result r = s[0].decode_batch(group, w.requests.data(), 2);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.message, "fake: a batch runs on its first session");
}

TEST_F(BatchSessionTest, MembersNotReadyRunOneByOne) {
  FakeConfig c;
  c.batch_ready = false;
  FakeSessions s(2, c);
  ASSERT_EQ(run(s, {0, 1}, {1, 2}).code, 0);
  // decode_batch falls back to decode_window on each member and still reports success.
  EXPECT_EQ(s[0].counters().batch_runs, 0);
  EXPECT_EQ(s[0].counters().decode_calls, 1);
  EXPECT_EQ(s[1].counters().decode_calls, 1);
}

TEST_F(BatchSessionTest, PipelineStagesAreRefusedUnlessOffered) {
  FakeSessions s(2);
  auto group = s.pointers();
  Window w({1, 1}, 4, 32);
  Result r = s[0].pipeline_batch(group.data(), w.requests.data(), 2);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.message, "fake: split pipeline not supported");
  r = s[0].pipeline_batch(group.data(), w.requests.data(), 0);
  // The empty batch is noticed before the missing support: the same session answers differently
  // for 2 windows and for 0.
  EXPECT_EQ(r.message, "fake: empty split pipeline batch");
  r = s[0].pipeline_stage1(group.data(), w.requests.data(), 2);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.message, "fake: stage 1 called without a matching stage 0");
  EXPECT_FALSE(s[0].can_pipeline());
}

TEST_F(BatchSessionTest, SplitPipelineStages) {
  FakeConfig c;
  c.pipeline = true;
  c.batch_graphs = false;
  FakeSessions s(3, c);
  EXPECT_TRUE(s[0].can_pipeline());
  ModelSession* pair[] = {s.sessions[0].get(), s.sessions[1].get()};
  Window w({2, 1}, 4, 32);
  ASSERT_EQ(s[0].pipeline_batch(pair, w.requests.data(), 2).code, 0);
  ASSERT_EQ(s[0].pipeline_stage1(pair, w.requests.data(), 2).code, 0);
  EXPECT_EQ(s[0].counters().stages, 2);
  FakeSessions alone(2);
  Window solo({2, 1}, 4, 32);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(alone[i].decode_window(solo.requests[i]).code, 0);
  EXPECT_EQ(w.picks, solo.picks);
  // Stage 1 runs once per stage 0, with the same sessions in the same places.
  Result r = s[0].pipeline_stage1(pair, w.requests.data(), 2);
  // A successful stage 1 uses up its stage 0, so a repeat is refused until stage 0 runs again.
  EXPECT_EQ(r.message, "fake: stage 1 called without a matching stage 0");
  ASSERT_EQ(s[0].pipeline_batch(pair, w.requests.data(), 2).code, 0);
  // Only the second place differs, which shows that the whole group is compared and not just the
  // leading session.
  ModelSession* other[] = {s.sessions[0].get(), s.sessions[2].get()};
  r = s[0].pipeline_stage1(other, w.requests.data(), 2);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.message, "fake: stage 1 sessions do not match stage 0");
  // A member that is not ready refuses the pipeline.
  s[1].config().batch_ready = false;
  r = s[0].pipeline_batch(pair, w.requests.data(), 2);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.message, "fake: session not ready for split pipeline");
}

TEST(LoadedSessionsTest, SessionsGoBeforeTheModel) {
  struct Model : test::FakeModel {
    Model(std::vector<std::string>* log) : FakeModel({}, {}), log_(log) {}
    ~Model() override { log_->push_back("model"); }
    std::vector<std::string>* log_;
  };
  struct Session : test::FakeSession {
    Session(std::vector<std::string>* log, GraphCache* cache) : FakeSession({}, cache), log_(log) {}
    ~Session() override { log_->push_back("session"); }
    std::vector<std::string>* log_;
  };
  // The log and the cache are declared outside the block because the destructors that run at its
  // end still write to the log.
  std::vector<std::string> log;
  GraphCache cache;
  {
    LoadedSessions bundle;
    // The model is put in first and must still be destroyed last; that order has to come from
    // LoadedSessions, not from how it is filled.
    bundle.model = std::make_unique<Model>(&log);
    bundle.sessions.push_back(std::make_unique<Session>(&log, &cache));
  }
  EXPECT_EQ(log, (std::vector<std::string>{"session", "model"}));
}

}  // namespace
}  // namespace trevik::model
