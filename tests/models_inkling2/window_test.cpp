// The inkling2 window forward on an emulated card, held to the plain CPU reference of
// tests/support/inkling2: a random-weight tiny pack (4 layers, 6 visits with a loop pass under
// the controllers, 32 experts) read a window at a time and greedily decoded.
#include <gtest/gtest.h>

#include <cuda_runtime.h>
#include <hostcuda/testing.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <thread>
#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <vector>

#include "model/beside_credit.h"
#include "model/loaded_model.h"
#include "platform/fatal.h"
#include "models/inkling2/adapter.h"
#include "models/inkling2/model.h"
#include "models/inkling2/session.h"
#include "tests/models_inkling2/engine_rows.h"
#include "tests/models_inkling2/random_pack.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/inkling2/inkling2_pack.h"
#include "tests/support/inkling2/start.h"
#include "tests/support/inkling2/reference.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::inkling2 {
namespace {

constexpr int32_t kVocab = 512;
constexpr int kWidth = 2304;

using ModelSessionList = std::vector<model::ModelSession*>;

// The random pack, its weights where every product is well conditioned, at `at`.
bool window_pack(const std::string& at, std::string& error) { return testing_packs::copy_random_pack(at, false, error); }

// The states a 20-row read leaves for the output mix (its last row, in the reader's slots) against
// those of the reference that carried on from the read's rows
// (testing_rows::carry_through_reader_rows): each is the sum of the stages' rows the reference took
// from the read, added in another order and through convolutions in double where the reader has
// float (observed at most 1.2e-7 of the state's largest value, on the small-norm packs and on the
// conditioned ones alike). A state that crossed a card stale, or a pair of a second card's rows
// lost or added twice, moves it by a large part of itself.
constexpr double kCarriedStateBound = 1e-6;

void expect_final_states(const test::Inkling2Reference& carried, const Session& s, const Prompt& p) {
  std::vector<int> ids(s.blocks().final_reads, s.blocks().final_reads + s.blocks().final_count);
  ids.push_back(s.blocks().final_state);
  for (int id : ids) {
    const std::vector<double>* want = carried.state(id);
    ASSERT_NE(want, nullptr) << id;
    std::vector<float> got(2304);
    ASSERT_EQ(cudaMemcpy(got.data(), static_cast<const float*>(p.slot(id)) + 19 * 2304, got.size() * 4,
                         cudaMemcpyDeviceToHost),
              cudaSuccess);
    EXPECT_LE(testing_rows::apart(*want, got), kCarriedStateBound) << "state " << id;
  }
}

class Inkling2Window : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new test::TempTree();
    path_ = tree_->path("random.trevik");
    written_ = window_pack(path_, error_);
    cards_ = new testing_support::ScopedCards("5090");
    loaded_ = new model::LoadedSessions();
  }
  // The model is started at the first case that reads through the fixture's session: a case that
  // starts a model of its own needs only the pack.
  static void start() {
    if (started_) return;
    started_ = true;
    result_ = test::inkling2_start(test::inkling2_request(path_), *loaded_, log_);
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
    ASSERT_TRUE(written_) << error_;
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (name == "RamExpertsMatchTheReference" || name == "RamExpertsFollowALoopedVisitAfterAWindow") return;
    start();
    ASSERT_TRUE(result_.ok()) << result_.message << "\n" << log_;
  }
  static Session& session() { return *dynamic_cast<Session*>(loaded_->sessions.at(0).get()); }
  static InklingModel& model() { return *dynamic_cast<InklingModel*>(loaded_->model.get()); }
  static void first_token_matches_the_reference();
  static std::unique_ptr<test::Inkling2Reference> reference() {
    std::string error;
    auto ref = test::Inkling2Reference::open(path_, error);
    EXPECT_TRUE(ref) << error;
    return ref;
  }
  // The largest difference of a device row from a reference row, over the row's largest value.
  static double relative_gap(const void* device_row, const std::vector<double>& want) {
    std::vector<float> got(want.size());
    cudaMemcpy(got.data(), device_row, got.size() * 4, cudaMemcpyDeviceToHost);
    double worst = 0, mag = 0;
    for (size_t c = 0; c < want.size(); ++c) {
      worst = std::max(worst, std::fabs(got[c] - want[c]));
      mag = std::max(mag, std::fabs(want[c]));
    }
    return worst / mag;
  }

  static test::TempTree* tree_;
  static std::string path_, error_;
  static bool written_, started_;
  static testing_support::ScopedCards* cards_;
  static model::LoadedSessions* loaded_;
  static model::Result result_;
  static std::string log_;
};
test::TempTree* Inkling2Window::tree_ = nullptr;
std::string Inkling2Window::path_;
std::string Inkling2Window::error_;
bool Inkling2Window::written_ = false;
bool Inkling2Window::started_ = false;
testing_support::ScopedCards* Inkling2Window::cards_ = nullptr;
model::LoadedSessions* Inkling2Window::loaded_ = nullptr;
model::Result Inkling2Window::result_;
std::string Inkling2Window::log_;

// One token at position 0 through all six visits: every row the looped forward writes (each
// visit's attention output projection, FFN input, experts' sum and state, its cache rows) and
// the logits, followed by the reference within float error (testing_rows::kRowBound and
// kLogitBound); first the refusals of windows that cannot run, in the system's words. (The
// first part of the case below.)
void Inkling2Window::first_token_matches_the_reference() {
  Session& s = session();
  {
    int32_t token = 1;
    model::DecodeRequest r;
    r.tokens = &token;
    r.count = 0;
    EXPECT_EQ(s.decode_window(r).message, "inkling2: an empty window");
    r.count = 1;
    r.position = 8192;
    const model::Result past = s.decode_window(r);
    EXPECT_EQ(past.code, model::Result::kNoFit);
    EXPECT_EQ(past.message, "inkling2: the window runs past the context");
  }
  int32_t token = 42, pick = -1;
  std::vector<float> logits(kVocab);
  model::DecodeRequest r;
  r.tokens = &token;
  r.count = 1;
  r.position = 0;
  r.last_pick = &pick;
  r.logits = logits.data();
  const model::Result res = s.decode_window(r);
  ASSERT_TRUE(res.ok()) << res.message;
  auto ref = reference();
  ASSERT_TRUE(ref);
  testing_rows::follow(*ref, s, token, 1, 0, 0, logits);
  // The embedded row is a table row and a norm: no 8-bit rounding on the way.
  EXPECT_LT(relative_gap(s.scratch().entry[0], *ref->state(0)), 1e-6);
}

// A 4-token prompt as one window, then 4 greedy tokens a window each (the generate path), the
// reference following every row; at each pick the reference's best two logits stand more than
// ten times kLogitBound apart, so the pick must be the reference's. (Windows of 12 and 8 rows
// are followed row by row in PromptReaderFollowsTheWindows.)
//
// Then the four positions the one-row windows read (4 to 7) read again as one window of 4
// rows: the two runs take the one-row (per-visit FFN slots) and the multi-row (routing from the
// FFN rows) forms over the same cache positions after the same history. Both are the engine's
// float arithmetic, row by row in the same order except the attention tiles' row grouping, so
// the last logits agree to 1e-4 of the largest unless a window's rows leak into each other or a
// window loses its history. The one-row shape runs without a graph at its first sight and from
// its captured graph after (here the first token's window was its first sight). One case with
// the first token's, so that the model is started once for both.
TEST_F(Inkling2Window, FirstTokenAndGreedyDecodeFollowTheReferenceAndOneWindowAgrees) {
  {
    SCOPED_TRACE("the first token matches the reference");
    first_token_matches_the_reference();
  }
  Session& s = session();
  std::vector<int32_t> tokens = {5, 17, 300, 42};
  auto ref = reference();
  ASSERT_TRUE(ref);
  std::vector<double> want;
  std::vector<float> logits(kVocab);
  int32_t pick = -1;
  model::DecodeRequest r;
  r.tokens = tokens.data();
  r.count = 4;
  r.position = 0;
  r.last_pick = &pick;
  r.logits = logits.data();
  for (int step = 0; step < 5; ++step) {
    const model::Result res = s.decode_window(r);
    ASSERT_TRUE(res.ok()) << res.message;
    for (int i = 0; i < r.count; ++i) want = testing_rows::follow(*ref, s, r.tokens[i], r.count, i, r.position, logits);
    double gap = 0, mag = 0;
    const int32_t best = test::argmax(want, &gap);
    for (double v : want) mag = std::max(mag, std::fabs(v));
    EXPECT_GT(gap, 10 * testing_rows::kLogitBound * mag) << "step " << step;
    EXPECT_EQ(pick, best) << "step " << step;
    // The greedy pick is the largest of the logits the window returned.
    EXPECT_EQ(pick, static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin()))
        << "step " << step;
    if (step == 4) break;
    tokens.push_back(pick);
    r.tokens = &tokens.back();
    r.count = 1;
    r.position = 4 + step;
  }
  EXPECT_EQ(s.tokens().size(), 8u);
  EXPECT_GE(s.graph_count(), 1u);

  std::vector<float> whole(kVocab);
  model::DecodeRequest four;
  four.tokens = tokens.data() + 4;
  four.count = 4;
  four.position = 4;
  four.logits = whole.data();
  ASSERT_TRUE(s.decode_window(four).ok());
  double worst = 0, mag = 0;
  for (int v = 0; v < kVocab; ++v) {
    worst = std::max<double>(worst, std::fabs(whole[v] - logits[v]));
    mag = std::max<double>(mag, std::fabs(whole[v]));
  }
  EXPECT_LT(worst, 1e-4 * mag);
  EXPECT_EQ(s.tokens(), tokens);
}

// The same first token with most experts kept in RAM: the CPU workers compute the pairs routed
// to them (the fork of the FFN rows, the join of the routing, the merge into the pair rows), and
// every row and the logits follow the reference within float error, as with every expert on the
// card.
TEST_F(Inkling2Window, RamExpertsMatchTheReference) {
  model::LoadedSessions loaded;
  model::LoadRequest request = test::inkling2_request(path_);
  request.expert_cache = 8;
  std::string log;
  const model::Result started = test::inkling2_start(request, loaded, log);
  ASSERT_TRUE(started.ok()) << started.message << "\n" << log;
  auto& m = *dynamic_cast<InklingModel*>(loaded.model.get());
  ASSERT_GT(m.ram_expert_count, 0) << log;
  ASSERT_NE(m.cpu_layer_mask(), 0u) << log;
  Session& s = *dynamic_cast<Session*>(loaded.sessions.at(0).get());
  ASSERT_TRUE(s.shared()->cpu_experts) << log;
  int32_t token = 42, pick = -1;
  std::vector<float> logits(kVocab);
  model::DecodeRequest r;
  r.tokens = &token;
  r.count = 1;
  r.position = 0;
  r.last_pick = &pick;
  r.logits = logits.data();
  const model::Result res = s.decode_window(r);
  ASSERT_TRUE(res.ok()) << res.message;
  EXPECT_GT(s.shared()->cpu_experts->rows_converted(), 0u);
  // Some of the token's routed pairs were served from RAM.
  ASSERT_TRUE(s.count_lookups());
  const std::array<int64_t, 4> lookups = s.lookup_totals();
  EXPECT_EQ(lookups[0], 6 * 2);
  EXPECT_GT(lookups[0] - lookups[1] - lookups[2] - lookups[3], 0);
  auto ref = reference();
  ASSERT_TRUE(ref);
  testing_rows::follow(*ref, s, token, 1, 0, 0, logits);

  // Then 20 rows through the prompt reader: every visit of a layer with RAM experts stages the
  // RAM experts its rows route into the layer's slots on the lane's stream (a chunk of at most
  // 1024 rows stages nothing ahead). The reference carries on from the reader's rows, every
  // stage of every visit held to what it makes of the reader's inputs (an expert served from
  // RAM to the wrong row, or left out, moves the experts' sum of its row far past float error),
  // and follows the next window as it follows any (its logits within kLogitBound, its best two
  // logits more than ten times that apart, so that the pick is the reference's).
  std::vector<int32_t> rows(20);
  for (int i = 0; i < 20; ++i) rows[static_cast<size_t>(i)] = (53 * i + 9) % kVocab;
  model::PrefillRequest chunk;
  chunk.ids = rows.data();
  chunk.count = 20;
  chunk.start = 1;
  PromptVisitRows kept;
  ASSERT_NO_FATAL_FAILURE(testing_rows::read_through_reader(s, chunk, kept));
  std::vector<int> staged;
  for (const Visit& v : m.pack.geometry.visits)
    if (m.layers[static_cast<size_t>(v.layer)].slot_table != nullptr) staged.push_back(v.layer);
  ASSERT_FALSE(staged.empty());
  EXPECT_EQ(s.shared()->prompt->staged_layers(), staged);
  testing_rows::carry_through_reader_rows(*ref, *s.shared()->prompt, s, rows.data(), 20, 1, kept);
  token = 7;
  r.position = 21;
  ASSERT_TRUE(s.decode_window(r).ok());
  testing_rows::expect_pick(testing_rows::follow(*ref, s, token, 1, 0, 21, logits), pick, "the window after the read");
}

// Experts in RAM after a 12-row window: position 12's looped visit (layer 1's second pass) meets a
// q8_1 scale of its value input two float units from its FP16 midpoint, which the engine rounds
// up and the reference down. Every row of the window and of position 12 follows the reference
// within float error, the reference taking the engine's side of that scale among the thousands
// of decisions near a midpoint. Position 12 is the one-row shape's first sight (no graph);
// position 13 runs it from its captured graph, the CPU experts' fork, ring and merge replayed in
// it, and follows the reference as closely.
TEST_F(Inkling2Window, RamExpertsFollowALoopedVisitAfterAWindow) {
  model::LoadedSessions loaded;
  model::LoadRequest request = test::inkling2_request(path_);
  request.expert_cache = 8;
  request.pool_workers = 1;
  std::string log;
  const model::Result started = test::inkling2_start(request, loaded, log);
  ASSERT_TRUE(started.ok()) << started.message << "\n" << log;
  Session& s = *dynamic_cast<Session*>(loaded.sessions.at(0).get());
  ASSERT_TRUE(s.shared()->cpu_experts) << log;
  std::vector<int32_t> tokens = {5, 17, 300, 42, 8, 99, 123, 7, 256, 1, 64, 500};
  auto ref = reference();
  ASSERT_TRUE(ref);
  std::vector<float> logits(kVocab);
  model::DecodeRequest r;
  r.tokens = tokens.data();
  r.count = 12;
  r.position = 0;
  r.logits = logits.data();
  ASSERT_TRUE(s.decode_window(r).ok());
  for (int i = 0; i < 12; ++i) testing_rows::follow(*ref, s, tokens[static_cast<size_t>(i)], 12, i, 0, logits);
  int32_t token = 300;
  r.tokens = &token;
  r.count = 1;
  r.position = 12;
  ASSERT_TRUE(s.decode_window(r).ok());
  EXPECT_GT(s.shared()->cpu_experts->rows_converted(), 12u);
  testing_rows::follow(*ref, s, token, 1, 0, 12, logits);
  EXPECT_EQ(s.graph_count(), 0u);
  const uint64_t converted = s.shared()->cpu_experts->rows_converted();
  token = 17;
  r.position = 13;
  ASSERT_TRUE(s.decode_window(r).ok());
  EXPECT_EQ(s.graph_count(), 1u);
  EXPECT_GT(s.shared()->cpu_experts->rows_converted(), converted);
  testing_rows::follow(*ref, s, token, 1, 0, 13, logits);
}

// The outputs of one batch member: the logits of its rows and its picks.
struct MemberOut {
  std::vector<float> logits;  // rows x vocabulary
  std::vector<int32_t> picks;
};

// A window of rows `ids` at `position` asking for one pick a row (or nothing), and what it gave.
model::DecodeRequest window_of(const std::vector<int32_t>& ids, int64_t position, std::vector<int32_t>* picks) {
  model::DecodeRequest r;
  r.tokens = ids.data();
  r.count = static_cast<int32_t>(ids.size());
  r.position = position;
  if (picks != nullptr) {
    picks->assign(ids.size(), -1);
    r.picks = picks->data();
  }
  return r;
}

MemberOut member_out(Session& s, const std::vector<int32_t>& picks) {
  MemberOut out;
  out.picks = picks;
  out.logits.resize(picks.size() * kVocab);
  for (size_t i = 0; i < picks.size(); ++i)
    EXPECT_TRUE(s.copy_logits(static_cast<int32_t>(i), out.logits.data() + i * kVocab).ok()) << i;
  return out;
}

// Two sessions of the model decoded in one batch window (one row of the first at position 0, two
// of the second after its two-row prompt) give the logits and picks of their own windows from the same
// cache contents, to the bit: every product of the forward is computed row by row and the
// attention groups a batch's rows by session, so a row's arithmetic does not depend on the rows
// beside it; a row that read the other session's cache or ring, or the other's position, would
// move. The first session samples, so each session draws its own rows with its own settings. A
// window reads its own positions' cache entries and those before them only, so rerunning the
// same positions reproduces the same inputs. Then an all-greedy window whose leader draws
// nothing still gives the second session its own picks (the one greedy draw over the batch runs
// at the first session asked, not only at the leader), and a session whose state is unknown is
// refused.
TEST_F(Inkling2Window, BatchWindowGivesEachSessionsOwnWindow) {
  Session& a = session();
  std::string error;
  std::unique_ptr<Session> second = Session::make(*dynamic_cast<InklingModel*>(loaded_->model.get()), error);
  ASSERT_TRUE(second) << error;
  Session& b = *second;
  ASSERT_EQ(a.batch_state(), b.batch_state());
  ModelSessionList sessions = {&a, &b};

  const std::vector<int32_t> prompt_b = {9, 250};
  const std::vector<int32_t> rows_a = {42}, rows_b = {8, 99};
  // A session whose state is unknown is refused before anything runs.
  b.mark_state_unknown();
  {
    std::vector<int32_t> pa, pb;
    const model::DecodeRequest w[2] = {window_of(rows_a, 0, &pa), window_of(rows_b, 2, &pb)};
    const model::Result refused = a.decode_batch(sessions.data(), w, 2);
    EXPECT_EQ(refused.code, model::Result::kNoFit);
    EXPECT_EQ(refused.message,
              "inkling2: a failed read left the conversation's state unknown: start it over or restore a checkpoint");
    EXPECT_FALSE(a.holds_window());
  }
  // The second session's prompt (its read at position 0 clears its unknown state).
  ASSERT_TRUE(b.decode_window(window_of(prompt_b, 0, nullptr)).ok());

  // The first session samples (the whole vocabulary at temperature 2), so that window draws each
  // session on its own; the second is greedy.
  kernels::SamplerParams sampled;
  sampled.top_k = 0;
  sampled.top_p = 1.0f;
  sampled.temperature = 2.0f;
  sampled.seed = 1234;
  std::vector<int32_t> pa, pb;
  model::DecodeRequest single_a = window_of(rows_a, 0, &pa);
  single_a.sampler = &sampled;
  ASSERT_TRUE(a.decode_window(single_a).ok());
  const MemberOut alone_a = member_out(a, pa);
  // The draw is not the greedy one: a greedy draw in its place would show.
  EXPECT_NE(alone_a.picks[0], std::max_element(alone_a.logits.begin(), alone_a.logits.end()) - alone_a.logits.begin());
  ASSERT_TRUE(b.decode_window(window_of(rows_b, 2, &pb)).ok());
  const MemberOut alone_b = member_out(b, pb);

  {
    std::vector<int32_t> qa, qb;
    std::vector<float> last_b(kVocab);
    model::DecodeRequest w[2] = {window_of(rows_a, 0, &qa), window_of(rows_b, 2, &qb)};
    w[0].sampler = &sampled;
    w[1].logits = last_b.data();
    const model::Result res = a.decode_batch(sessions.data(), w, 2);
    ASSERT_TRUE(res.ok()) << res.message;
    EXPECT_FALSE(a.holds_window());
    const MemberOut got_a = member_out(a, qa), got_b = member_out(b, qb);
    EXPECT_EQ(got_a.picks, alone_a.picks);
    EXPECT_EQ(got_b.picks, alone_b.picks);
    EXPECT_EQ(std::memcmp(got_a.logits.data(), alone_a.logits.data(), got_a.logits.size() * 4), 0);
    EXPECT_EQ(std::memcmp(got_b.logits.data(), alone_b.logits.data(), got_b.logits.size() * 4), 0);
    // The last-row logits the request asked for are the last row's.
    EXPECT_EQ(std::memcmp(last_b.data(), alone_b.logits.data() + kVocab, kVocab * 4), 0);
  }
  EXPECT_EQ(a.tokens(), (std::vector<int32_t>{42}));
  EXPECT_EQ(b.tokens(), (std::vector<int32_t>{9, 250, 8, 99}));

  // A leader without picked rows: its two rows put the second session's picks at rows 2-3 of
  // the batch, where the last window left other ids.
  std::vector<int32_t> qb;
  const std::vector<int32_t> two_a = {42, 7};
  const model::DecodeRequest w[2] = {window_of(two_a, 0, nullptr), window_of(rows_b, 2, &qb)};
  const model::Result res = a.decode_batch(sessions.data(), w, 2);
  ASSERT_TRUE(res.ok()) << res.message;
  EXPECT_EQ(qb, alone_b.picks);
  EXPECT_EQ(a.tokens(), (std::vector<int32_t>{42, 7}));
}

// The reader's read loop on few rows: a recall hook that answers false reads nothing and
// leaves the history empty; a stop check that answers true before the first chunk reads nothing,
// asks no recall and succeeds; a rows hint of 2 over 6 rows reads a chunk of 2 and, when the
// yield check asked before the next answers at row 2, stops there with 2 and 2 in the yield
// record, the history holding the 2 ids read, and one progress call for them; embedding rows read
// the same way as ids.
TEST_F(Inkling2Window, ReaderRecallStopHintAndYield) {
  Session& s = session();
  const std::vector<int32_t> ids = {3, 14, 15, 92, 65, 35};
  model::PrefillRequest chunk;
  chunk.ids = ids.data();
  chunk.count = 6;
  chunk.start = 0;
  std::vector<int64_t> progress;
  chunk.on_rows = [&](int64_t rows) { progress.push_back(rows); };
  int recalls = 0;
  model::Result r = s.read_long_prompt(chunk, {}, [&] {
    ++recalls;
    return false;
  });
  EXPECT_EQ(recalls, 1);
  EXPECT_EQ(r.code, model::Result::kFailed);
  EXPECT_EQ(r.message, "inkling2: the prompt path's memory could not be taken back");
  ASSERT_TRUE(s.shared()->prompt);
  EXPECT_TRUE(s.shared()->prompt->chunks_read().empty());
  EXPECT_TRUE(s.tokens().empty());
  EXPECT_TRUE(progress.empty());

  chunk.stop_now = [] { return true; };
  r = s.read_long_prompt(chunk, {}, [&] {
    ++recalls;
    return true;
  });
  EXPECT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(recalls, 1);
  EXPECT_TRUE(s.shared()->prompt->chunks_read().empty());
  EXPECT_TRUE(progress.empty());

  chunk.stop_now = nullptr;
  PromptRequest read;
  read.rows_hint = 2;
  std::vector<int64_t> asked;
  read.yield = [&](int64_t row, int width) {
    asked.push_back(row * 100 + width);
    return row == 2;
  };
  int64_t yield_row = -1;
  int yield_width = -1;
  read.yield_row = &yield_row;
  read.yield_width = &yield_width;
  r = s.read_long_prompt(chunk, read);
  EXPECT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(s.shared()->prompt->chunks_read(), (std::vector<int>{2}));
  EXPECT_EQ(asked, (std::vector<int64_t>{202}));
  EXPECT_EQ(yield_row, 2);
  EXPECT_EQ(yield_width, 2);
  EXPECT_EQ(progress, (std::vector<int64_t>{2}));
  EXPECT_EQ(s.tokens(), std::vector<int32_t>(ids.begin(), ids.begin() + 2));

  // Rows 0 and 1 again, given as the embedded rows the chunk made (the reader's input state): the
  // same arithmetic over the same positions, so every visit's key rows come back bit for bit, and
  // the history takes the image token for each.
  const uint64_t W = 2304;
  std::vector<float> rows(2 * W);
  ASSERT_EQ(cudaMemcpy(rows.data(), s.shared()->prompt->slot(0), rows.size() * 4, cudaMemcpyDeviceToHost),
            cudaSuccess);
  constexpr size_t kTwoRows = 2 * 8 * 128;
  auto keys_at_0 = [&] {
    std::vector<uint16_t> k(s.caches().size() * kTwoRows);
    for (size_t vi = 0; vi < s.caches().size(); ++vi)
      EXPECT_EQ(cudaMemcpy(k.data() + vi * kTwoRows, s.caches()[vi].k,
                           kTwoRows * 2, cudaMemcpyDeviceToHost),
                cudaSuccess);
    return k;
  };
  const std::vector<uint16_t> before = keys_at_0();
  // (Through the reader itself: prefill_embeddings leaves 16 rows or fewer to windows.)
  model::PrefillRequest picture;
  picture.count = 2;
  r = s.read_long_prompt(picture, {}, {}, rows.data());
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(s.shared()->prompt->chunks_read(), std::vector<int>{2});
  EXPECT_EQ(keys_at_0(), before);
  const int32_t image = std::max(model().pack.geometry.image_token, 0);
  EXPECT_EQ(s.tokens(), (std::vector<int32_t>{image, image}));
}

// A read that fails names its cause in the system's words, the family once: a refused copy of
// the token ids (nothing runs) and a refused kernel launch (the launcher's own message). The work
// queued before is run out, the busy flag stays down, and a window past the failed read's start
// is refused until the conversation starts over.
TEST_F(Inkling2Window, ReaderFailuresNameTheirCause) {
  Session& s = session();
  const std::vector<int32_t> ids = {8, 6, 7, 5, 3, 0, 9};
  model::PrefillRequest chunk;
  chunk.ids = ids.data();
  chunk.count = 7;
  chunk.start = 0;
  hostcuda::inject_fault(hostcuda::FaultSite::async_copy, 1);
  model::Result r = s.read_long_prompt(chunk);
  hostcuda::clear_faults();
  EXPECT_EQ(r.code, model::Result::kFailed);
  EXPECT_EQ(r.message, "inkling2: the token ids could not be copied: invalid argument");
  ASSERT_TRUE(s.shared()->prompt);
  EXPECT_TRUE(s.shared()->prompt->drained());
  EXPECT_FALSE(platform::gpu_busy());
  int32_t token = 1;
  model::DecodeRequest w;
  w.tokens = &token;
  w.count = 1;
  w.position = 7;
  const model::Result refused = s.decode_window(w);
  EXPECT_EQ(refused.code, model::Result::kFailed);
  EXPECT_NE(refused.message.find("a failed read left the conversation's state unknown"), std::string::npos)
      << refused.message;

  hostcuda::inject_fault(hostcuda::FaultSite::kernel_launch, 3);
  r = s.read_long_prompt(chunk);
  hostcuda::clear_faults();
  EXPECT_EQ(r.code, model::Result::kFailed);
  EXPECT_EQ(r.message.rfind("inkling2: inkling2 ", 0), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("too many resources requested for launch"), std::string::npos) << r.message;
  EXPECT_TRUE(s.shared()->prompt->drained());
  EXPECT_FALSE(platform::gpu_busy());
}

// A read beside running windows takes its credit between steps and, while it waits for credit
// (the waiting flag raised), leaves the model's forward lock free, so the windows that add the
// credit can run; once credit comes the read finishes.
TEST_F(Inkling2Window, BesideReadWaitsForCreditWithoutTheLock) {
  Session& s = session();
  const std::vector<int32_t> ids = {21, 22};
  model::PrefillRequest chunk;
  chunk.ids = ids.data();
  chunk.count = 2;
  chunk.start = 0;
  chunk.beside = true;
  std::atomic<int64_t>& credit = model::prompt_read_credit();
  credit.store(0);
  model::prompt_read_waits().store(false);
  model::Result result;
  std::thread reader([&] { result = s.read_long_prompt(chunk); });
  bool waited = false;
  for (int i = 0; i < 20000 && !waited; ++i) {
    waited = model::prompt_read_waits().load();
    if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(waited);
  bool free = false;
  std::thread other([&] {
    free = model().forward_lock.try_lock();
    if (free) model().forward_lock.unlock();
  });
  other.join();
  EXPECT_TRUE(free);
  credit.store(int64_t{1} << 40);
  reader.join();
  credit.store(0);
  EXPECT_TRUE(result.ok()) << result.message;
  EXPECT_FALSE(model::prompt_read_waits().load());
  EXPECT_EQ(s.tokens(), ids);
}

// The same 20 rows read through windows and then through the prompt reader (20 rows pass its
// threshold of 16), each followed by one window. Both reads round the same formulas at the same
// places but in different products (the reader's Q8-plane activations carry float scales where
// the windows' Q8_1 blocks carry FP16 ones, its chunk attention sums in another order), so a
// value near a rounding tie takes the other code on one side and the moves grow visit by visit.
// Bounds: the first visit's keys within 2 FP16 steps of their largest value (8e-3 relative;
// observed 1e-3, 4.5e-4 on the pack of conditioned attention, test::condition_attention: nothing
// but the last rounding differs there); every visit's keys within 10% (observed at most 7%, in the
// last visit; 7.1% on the conditioned pack); the same pick as after the windows' read. Each read
// is followed by the reference on its own road, the windows' as any window (every row within
// testing_rows::kRowBound, the next logits within kLogitBound), the reader's stage by stage
// (below), and the window after each within kLogitBound, its best two logits more than ten
// times that apart. A wrong state, tap, cache slot or expert moves a row by a large part of
// itself.
// The reader's chunk attention works its scores (up to some 60 in base-2 units) in float and
// takes their powers of two: a float step of a score moves a probability by some 4e-6 of
// itself. Once the decisions are followed, the first visit's output projection lies within
// 7.3e-6 of its largest value of the reference's, its experts' sum within 2.9e-6 (observed; on
// the conditioned pack 1.0e-5 and 3.3e-6, its FFN input 3.2e-6 and state 2.3e-6);
// a rounding point missed or a formula wrong moves them by 2e-5 (the normaliser summing the
// FP16 probabilities), 2e-4 (the bias table left unrounded) or more.
constexpr double kFirstVisitBound = 1.5e-5;

TEST_F(Inkling2Window, PromptReaderFollowsTheWindows) {
  Session& s = session();
  std::vector<int32_t> prompt(20);
  for (int i = 0; i < 20; ++i) prompt[static_cast<size_t>(i)] = (37 * i + 11) % kVocab;
  const int32_t next = 77;
  constexpr size_t kPlane = 20 * 8 * 128;
  auto read_keys = [&] {
    std::vector<uint16_t> keys(s.caches().size() * kPlane);
    for (size_t vi = 0; vi < s.caches().size(); ++vi)
      EXPECT_EQ(cudaMemcpy(keys.data() + vi * kPlane, s.caches()[vi].k, kPlane * 2, cudaMemcpyDeviceToHost),
                cudaSuccess);
    return keys;
  };
  auto next_logits = [&](std::vector<float>& logits, int32_t& pick) {
    model::DecodeRequest r;
    r.tokens = &next;
    r.count = 1;
    r.position = 20;
    r.last_pick = &pick;
    r.logits = logits.data();
    const model::Result res = s.decode_window(r);
    ASSERT_TRUE(res.ok()) << res.message;
  };
  std::vector<float> by_windows(kVocab), by_reader(kVocab);
  int32_t pick_windows = -1, pick_reader = -1;
  std::vector<uint16_t> keys_windows;
  // The windows' read (a window of 12 rows and one of 8: the rings keep a window's last 19
  // positions) and the window after it, followed by the reference as any window is.
  {
    auto by_reference = reference();
    ASSERT_TRUE(by_reference);
    ASSERT_NO_FATAL_FAILURE(testing_rows::read_in_windows(*by_reference, s, prompt, {12, 8}));
    keys_windows = read_keys();
    next_logits(by_windows, pick_windows);
    testing_rows::expect_pick(testing_rows::follow(*by_reference, s, next, 1, 0, 20, by_windows), pick_windows,
                              "the window after the windows' read");
  }

  model::PrefillRequest chunk;
  chunk.ids = prompt.data();
  chunk.count = 20;
  chunk.start = 0;
  std::vector<int64_t> progress;
  chunk.on_rows = [&](int64_t rows) { progress.push_back(rows); };
  PromptVisitRows kept;
  ASSERT_NO_FATAL_FAILURE(testing_rows::read_through_reader(s, chunk, kept));
  ASSERT_EQ(kept.rows, 20);
  EXPECT_EQ(Prompt::threshold(model()), 16);
  EXPECT_EQ(s.shared()->prompt->chunks_read(), std::vector<int>{20});
  EXPECT_EQ(progress, std::vector<int64_t>{20});
  EXPECT_EQ(s.tokens(), prompt);
  const std::vector<uint16_t> keys_reader = read_keys();
  // The first visit comes before any loop pass and reads no earlier visit: its rows at a
  // position depend on the tokens alone. The reference reads the 20 positions as the reader does
  // (read_as_reader: 8-bit planes with float scales, codes ties to even; the chunk attention's
  // FP16 queries, bias coefficients and bias table under a running maximum; the experts over MMQ
  // blocks with float scales) and follows the reader's decisions near a midpoint in that visit:
  // each of its key and value values is the FP16 rounding of the reference's within float error,
  // its output projection (positions 1 to 19: the ring keeps the chunk's last 19), experts' sum
  // (positions 4 to 19: the FFN input of positions 1 to 3 reads position 0's projection through
  // the convolution, which no ring keeps) and state (positions 7 to 19, whose convolution reads
  // experts' sums of positions 4 on) lie within kFirstVisitBound of the reference's. Read as the
  // windows read (FP16 block scales, the query pre-scaled), some 860 of a position's 2,048 cache
  // values miss and the projection stands 2e-3 apart. The rows come from what the chunk handed
  // the test's receiver as it ran; where the rings keep the same rows (positions 1 to 19) they
  // are the same values, bit for bit, at every visit. The first visit's FFN input (positions 4
  // to 19, as for the experts' sum) lies within kFirstVisitBound too: a norm with the wrong
  // epsilon puts it 7e-4 apart.
  {
    auto as_reader = reference();
    ASSERT_TRUE(as_reader);
    as_reader->read_as_reader(true);
    for (int r = 0; r < 20; ++r) {
      test::Inkling2Reference::Seen all =
          testing_rows::seen_reader_rows(*s.shared()->prompt, s, *as_reader, 20, r, 0, &kept);
      test::Inkling2Reference::Seen first;
      first.keys.resize(all.keys.size());
      first.values.resize(all.values.size());
      const size_t c = static_cast<size_t>(as_reader->cache_of(0));
      first.keys[c] = all.keys[c];
      first.values[c] = all.values[c];
      ASSERT_FALSE(all.projected[0].empty());
      ASSERT_FALSE(all.ffn_inputs[0].empty());
      ASSERT_FALSE(all.moe[0].empty());
      // The rows the chunk handed over as it ran are the rows the rings keep, where they keep them.
      if (r >= 1) {
        const test::Inkling2Reference::Seen rings =
            testing_rows::seen_reader_rows(*s.shared()->prompt, s, *as_reader, 20, r, 0);
        for (int v = 0; v < as_reader->visit_count(); ++v) {
          EXPECT_EQ(all.projected[static_cast<size_t>(v)], rings.projected[static_cast<size_t>(v)]) << r << " " << v;
          EXPECT_EQ(all.moe[static_cast<size_t>(v)], rings.moe[static_cast<size_t>(v)]) << r << " " << v;
        }
        if (r == 19) {
          EXPECT_EQ(all.ffn_inputs.back(), rings.ffn_inputs.back());
        }
      }
      first.projected.push_back(r >= 1 ? all.projected[0] : std::vector<float>());
      first.ffn_inputs.push_back(r >= 4 ? all.ffn_inputs[0] : std::vector<float>());
      first.moe.push_back(r >= 4 ? all.moe[0] : std::vector<float>());
      // The state the first visit writes: the first step's (the reference names it once it read).
      const int id = s.blocks().steps[0].write_state;
      first.states.resize(all.states.size());
      if (r >= 7) first.states[static_cast<size_t>(id)] = all.states[static_cast<size_t>(id)];
      std::vector<test::Inkling2Reference::Decision> turned;
      as_reader->step_as(prompt[static_cast<size_t>(r)], first, kFirstVisitBound, INFINITY, 4, 60, &turned);
      std::ostringstream why;
      why << "position " << r << ", " << turned.size() << " turned; " << as_reader->closest_tie();
      EXPECT_EQ(as_reader->kv_off(0), 0) << why.str();
      if (r >= 1) {
        EXPECT_LE(testing_rows::apart(*as_reader->projected(0), first.projected[0]), kFirstVisitBound) << why.str();
      }
      if (r >= 4) {
        EXPECT_LE(testing_rows::apart(*as_reader->ffn_input(0), first.ffn_inputs[0]), kFirstVisitBound) << why.str();
        EXPECT_LE(testing_rows::apart(*as_reader->moe(0), first.moe[0]), kFirstVisitBound) << why.str();
      }
      if (r >= 7) {
        ASSERT_EQ(as_reader->written_state(0), id);
        EXPECT_LE(testing_rows::apart(*as_reader->output(0), first.states[static_cast<size_t>(id)]), kFirstVisitBound)
            << why.str();
      }
    }
  }
  // The same 20 positions again, the reference now carrying on from the reader's rows: once it
  // has computed a visit's output projection, FFN input, experts' sum, raw key and value
  // projections and cache rows, it goes on from the reader's (as the chunk handed them to the
  // receiver, or as the rings and caches keep them), so every stage of every visit is held to
  // what that stage makes of the reader's own inputs and a rounding taken the other way stays
  // one stage's difference instead of growing through the six visits: every visit's FFN input
  // and experts' sum lie within kCarriedRowBound of the reference's, its raw projections within
  // kCarriedRawBound, its output projections (following the reader's decisions near a midpoint
  // that feed them) within kFollowedProjectionBound, and its cache values are the FP16 rounding
  // of the reference's within float error or stand at most kCarriedKvSteps apart.
  auto carried = reference();
  ASSERT_TRUE(carried);
  testing_rows::carry_through_reader_rows(*carried, *s.shared()->prompt, s, prompt.data(), 20, 0, kept, true);
  next_logits(by_reader, pick_reader);
  // The window after the read reads the reader's caches and rings, which the carried reference
  // now holds: the reference follows it as it follows any window (every row within kRowBound,
  // the logits within kLogitBound), and its best two logits stand far enough apart that the
  // window's pick must be the reference's.
  testing_rows::expect_pick(testing_rows::follow(*carried, s, next, 1, 0, 20, by_reader), pick_reader,
                            "the window after the reader's read");

  auto half = [](uint16_t h) {
    const int e = (h >> 10) & 31, f = h & 1023;
    const double v = e == 0 ? std::ldexp(f, -24) : std::ldexp(1024 + f, e - 25);
    return (h & 0x8000) ? -v : v;
  };
  for (size_t vi = 0; vi < s.caches().size(); ++vi) {
    double gap = 0, mag = 0;
    for (size_t i = vi * kPlane; i < (vi + 1) * kPlane; ++i) {
      gap = std::max(gap, std::fabs(half(keys_reader[i]) - half(keys_windows[i])));
      mag = std::max(mag, std::fabs(half(keys_windows[i])));
    }
    ASSERT_GT(mag, 0.0) << vi;
    EXPECT_LT(gap, (vi == 0 ? 8e-3 : 0.1) * mag) << "cache " << vi;
  }
  EXPECT_EQ(pick_reader, pick_windows);
}

// A layer split over two cards (layers 2 and 3 on the second): the reader runs each card's steps
// on its own lane and moves only each stage's crossing states between the cards, and after a
// 20-row read the states the output mix reads (brought back to the main card) are the
// reference's carrying on from the reader's rows (kCarriedStateBound), and the logits of the
// window after it (whose second card reads the positions from its own copy of the window's
// inputs) the reference's within kLogitBound, every visit's cache rings and rows, on either card,
// within kRowBound and the rounding of the reference's (testing_rows::follow_over_cards).
TEST(Inkling2SplitReader, ReadsOverBothCards) {
  test::TempTree tree;
  const std::string path = tree.path("split.trevik");
  std::string error;
  ASSERT_TRUE(window_pack(path, error)) << error;
  testing_support::ScopedCards cards("5090,5090");
  model::LoadedSessions loaded;
  model::LoadRequest r = test::inkling2_two_card_request(path, core::kGpuModeSplit);
  r.gpus.diag_cut = 2;
  std::string log;
  const model::Result started = test::inkling2_start(r, loaded, log);
  ASSERT_TRUE(started.ok()) << started.message << "\n" << log;
  auto& m = *dynamic_cast<InklingModel*>(loaded.model.get());
  ASSERT_EQ(m.split_layer, 2);
  Session& s = *dynamic_cast<Session*>(loaded.sessions.at(0).get());
  std::vector<int32_t> prompt(20);
  for (int i = 0; i < 20; ++i) prompt[static_cast<size_t>(i)] = (37 * i + 11) % kVocab;
  model::PrefillRequest chunk;
  chunk.ids = prompt.data();
  chunk.count = 20;
  chunk.start = 0;
  PromptVisitRows kept;
  ASSERT_NO_FATAL_FAILURE(testing_rows::read_through_reader(s, chunk, kept));
  const Prompt& p = *s.shared()->prompt;
  EXPECT_EQ(p.lanes(), 2);
  // Every visit's stages, on either card, against the reference carrying on from the reader's
  // rows: a state that crossed stale or not at all moves the next visit's FFN input far past
  // float error.
  auto carried = test::Inkling2Reference::open(path, error);
  ASSERT_TRUE(carried) << error;
  testing_rows::carry_through_reader_rows(*carried, p, s, prompt.data(), 20, 0, kept);
  std::vector<int32_t> card_of(4, 0);
  card_of[2] = card_of[3] = 1;
  std::vector<int> crossing;
  const std::vector<CardSegment> stages = ForwardBlocks::segments(m.pack.geometry, s.blocks(), card_of);
  ASSERT_GT(stages.size(), 1u);
  for (size_t i = 1; i < stages.size(); ++i) crossing.insert(crossing.end(), stages[i].needs.begin(), stages[i].needs.end());
  EXPECT_EQ(p.handed_over(), crossing);
  // The states the read leaves on the main card (the final stage brings them back), last row,
  // against the carried reference's.
  expect_final_states(*carried, s, p);
  // The next window over both cards follows the reference too.
  int32_t token = 77, pick = -1;
  std::vector<float> logits(kVocab);
  model::DecodeRequest w;
  w.tokens = &token;
  w.count = 1;
  w.position = 20;
  w.last_pick = &pick;
  w.logits = logits.data();
  const model::Result res = s.decode_window(w);
  ASSERT_TRUE(res.ok()) << res.message;
  testing_rows::expect_pick(testing_rows::follow_over_cards(*carried, s, token, 20, logits), pick,
                            "the window over both cards");
}

// A second card holding some of the RAM experts (gpu-mode peer, 16 experts a layer kept on the
// main card): on each layer whose second-card experts take part, the rows with a pair there go to
// the second card's lane, which runs them and hands their rows back; after a 20-row read the
// states the output mix reads are the reference's carrying on from the reader's rows
// (kCarriedStateBound). A doubled or lost pair moves a state by a large part of itself (without
// the second card's rows added back, four states miss by far). A lane that failed to open is
// tried again at the next read.
TEST(Inkling2PeerReader, SecondCardTakesItsRows) {
  test::TempTree tree;
  const std::string path = tree.path("peer.trevik");
  std::string error;
  ASSERT_TRUE(window_pack(path, error)) << error;
  testing_support::ScopedCards cards("5090,5090");
  model::LoadedSessions loaded;
  model::LoadRequest r = test::inkling2_two_card_request(path, core::kGpuModePeer);
  r.expert_cache = 16;
  std::string log;
  const model::Result started = test::inkling2_start(r, loaded, log);
  ASSERT_TRUE(started.ok()) << started.message << "\n" << log;
  auto& m = *dynamic_cast<InklingModel*>(loaded.model.get());
  ASSERT_NE(m.peer, nullptr) << log;
  Session& s = *dynamic_cast<Session*>(loaded.sessions.at(0).get());
  std::vector<int32_t> prompt(20);
  for (int i = 0; i < 20; ++i) prompt[static_cast<size_t>(i)] = (37 * i + 11) % kVocab;
  model::PrefillRequest chunk;
  chunk.ids = prompt.data();
  chunk.count = 20;
  chunk.start = 0;
  // The lane cannot be opened in the first read (its row list finds no device memory): the
  // layer with second-card experts fails the read in the lane's words; the next read opens it.
  hostcuda::inject_fault(hostcuda::FaultSite::device_alloc, 2);
  testing::internal::CaptureStderr();
  const model::Result failed = s.prefill_chunk(chunk);
  const std::string warned = testing::internal::GetCapturedStderr();
  hostcuda::clear_faults();
  EXPECT_EQ(failed.code, model::Result::kFailed);
  EXPECT_EQ(failed.message, "inkling2: the second card's lane could not be opened: out of memory") << warned;
  EXPECT_NE(warned.find("the second card's lane could not be opened: out of memory"), std::string::npos) << warned;
  PromptVisitRows kept;
  ASSERT_NO_FATAL_FAILURE(testing_rows::read_through_reader(s, chunk, kept));
  const Prompt& p = *s.shared()->prompt;
  EXPECT_GT(p.peer_rows_sent(), 0);
  // Every visit's stages against the reference carrying on from the reader's rows: a pair lost or
  // counted twice, or a second-card row added back to the wrong row, moves the experts' sum of
  // its row far past float error.
  auto carried = test::Inkling2Reference::open(path, error);
  ASSERT_TRUE(carried) << error;
  testing_rows::carry_through_reader_rows(*carried, p, s, prompt.data(), 20, 0, kept);
  expect_final_states(*carried, s, p);
}

}  // namespace
}  // namespace trevik::models::inkling2
