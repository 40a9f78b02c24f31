// The DFlash 2 drafter after a prompt read through the long-prompt runner: the runner taps the
// drafter's features as a window does, the drafter's rings hold the context that windows over the
// same rows leave, a block drafts right after the prompt, and drafting changes no generated id.
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model/loaded_model.h"
#include "model/session_args.h"
#include "models/inkling2/adapter.h"
#include "models/inkling2/dflash2_state.h"
#include "models/inkling2/drafter.h"
#include "models/inkling2/prompt.h"
#include "models/inkling2/session.h"
#include "tests/models_inkling2/dflash2_follow.h"
#include "tests/models_inkling2/dflash2_pack.h"
#include "tests/models_inkling2/drafter_test_util.h"
#include "tests/models_inkling2/engine_rows.h"
#include "tests/models_inkling2/session_drafts.h"
#include "tests/models_inkling2/zero_dflash2.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/engine_run.h"
#include "tests/support/inkling2/reference.h"
#include "tests/support/inkling2/start.h"
#include "tests/support/temp_tree.h"

// A named namespace: this file shares a compile batch with the other tests of the folder.
namespace trevik::models::inkling2::dflash2_prompt {


constexpr int32_t kVocab = 512;
constexpr int32_t kRows = 17;  // past the 16 rows a session reads through windows
constexpr int32_t kFirstWindow = 9;  // the windows read 9 rows, then 8

std::vector<int32_t> prompt_ids(int32_t rows = kRows) {
  std::vector<int32_t> ids;
  for (int32_t i = 0; i < rows; ++i) ids.push_back((i * 37 + 5) % (kVocab - 12) + 1);
  return ids;
}

class Dflash2Prompt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tree_ = new test::TempTree(); }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
    pack_.clear();
  }
  void TearDown() override { draft_vocab_option().clear(); }

  // The random tiny target with a random one-layer drafter (test::copy_df2_random_pack, which
  // the drafter test reads too), copied once for the suite.
  static const std::string& pack() {
    if (pack_.empty()) {
      const std::string path = tree_->path("dflash2_prompt.trevik");
      std::string error;
      EXPECT_TRUE(test::copy_df2_random_pack(path, error, kVocab)) << error;
      pack_ = path;
    }
    return pack_;
  }

  static test::TempTree* tree_;
  static std::string pack_;
};
test::TempTree* Dflash2Prompt::tree_ = nullptr;
std::string Dflash2Prompt::pack_;

std::vector<float> halves(const void* device, size_t count) {
  const std::vector<uint16_t> raw = drafter_test::download<uint16_t>(device, count);
  std::vector<float> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = drafter_test::h2f(raw[i]);
  return out;
}

// The largest difference of two row sets, relative to the largest magnitude of `want`.
double relative_gap(const std::vector<float>& got, const std::vector<float>& want) {
  double gap = 0, mag = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    gap = std::max(gap, std::fabs(static_cast<double>(got[i]) - want[i]));
    mag = std::max(mag, std::fabs(static_cast<double>(want[i])));
  }
  return mag > 0 ? gap / mag : gap;
}

// A block drafted from `last_token` at `position` (at most 15 drafts), each draft with its
// probability.
void draft_with_probs(Session& s, int32_t last_token, int64_t position, std::vector<int32_t>& drafted,
                      std::vector<float>& probs) {
  model::DraftRequest asked;
  asked.last_token = last_token;
  asked.position = position;
  asked.most = 15;
  ASSERT_TRUE(s.draft(asked).ok());
  drafted.assign(15, -1);
  probs.assign(15, -1.0f);
  int32_t handed = -1;
  ASSERT_TRUE(s.draft_end(drafted.data(), probs.data(), 15, &handed).ok());
  drafted.resize(static_cast<size_t>(std::max(handed, 0)));
  probs.resize(drafted.size());
}

std::string joined(const std::vector<int32_t>& ids);
using dflash2_follow::block_follows_the_reference;
using dflash2_follow::kDf2NearNoise;
using dflash2_follow::kDf2PickWindow;

// Session a reads the prompt through the runner, session b through two windows (9 and 8 rows). The
// runner's feature rows (the rows entering the tapped visits, exactly as the read kept them, and
// the normed output mix) and the context rows of a's rings match b's; a drafts a whole block at
// the prompt's end, held to the reference's own forward of the drafter
// (block_follows_the_reference). Each row of the target and of the drafter's intake is a few hundred million
// multiply-adds on the stand-in.
//
// Then `trevik generate --spec 8` after the same prompt and one token more, which the runner reads
// (all but its last token, the 17 rows a read): drafting from the prompt's features changes no id
// of the undrafted run, which session a gives after its runner read (the last token and the picks
// after it one-row windows, no block drafted), and blocks are drafted. One case, so that one
// engine start and one runner read serve both halves.
TEST_F(Dflash2Prompt, ARunnerReadLeavesTheWindowsContextAndGenerateAfterItKeepsTheUndraftedIds) {
  testing_support::ScopedCards cards("5090");
  draft_vocab_option() = "none";
  model::LoadedSessions loaded;
  model::LoadRequest r = test::inkling2_request(pack(), 2);
  r.spec = 8;
  std::string log;
  const model::Result started = test::inkling2_start(r, loaded, log);
  ASSERT_TRUE(started.ok()) << started.message << "\n" << log;
  Session& a = *dynamic_cast<Session*>(loaded.sessions.at(0).get());
  Session& b = *dynamic_cast<Session*>(loaded.sessions.at(1).get());
  ASSERT_NE(a.drafter().dflash2(), nullptr);
  const std::vector<int32_t> ids = prompt_ids();

  // The session's own feature buffer, which the read borrows the runner's rows in place of.
  float* own_features = a.drafter().feature_plane(0);
  const int32_t own_rows = a.drafter().feature_rows();
  model::PrefillRequest chunk;
  chunk.ids = ids.data();
  chunk.count = kRows;
  chunk.start = 0;
  PromptVisitRows kept;
  Prompt::set_visit_rows_for_tests(&kept);
  const model::Result read = a.prefill_chunk(chunk);
  Prompt::set_visit_rows_for_tests(nullptr);
  ASSERT_TRUE(read.ok()) << read.message;
  ASSERT_TRUE(a.shared()->prompt);
  const Prompt& runner = *a.shared()->prompt;
  ASSERT_EQ(runner.chunks_read(), std::vector<int>{kRows});  // read by the runner, in one chunk
  EXPECT_EQ(a.drafter().feature_plane(0), own_features);    // its buffer came back
  EXPECT_EQ(a.drafter().feature_rows(), own_rows);
  EXPECT_EQ(a.drafter().ring_lo(), 0);
  EXPECT_EQ(a.drafter().ring_hi(), kRows);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // Every stage of every visit of the read against the reference carrying on from the runner's
  // rows (testing_rows::carry_through_reader_rows), which then follows session a's windows.
  // The runner's feature rows: 4 planes of chunk rows.
  const uint64_t W = drafter_test::kW;
  const uint64_t plane = static_cast<uint64_t>(runner.chunk_rows()) * W;
  const std::vector<float> read_rows = drafter_test::download<float>(runner.slot(42), 4 * plane);
  // Each feature row against the reference's as it carries on: plane t of a tapped visit the row
  // entering it, the last plane the normed output mix, each within kCarriedRowBound (6e-6) of its
  // largest value (mixes, convolutions and norms of the runner's own rows, float sums of 2,304
  // terms against double ones; observed 2.9e-7, 2.6e-7 with the attention conditioned). The row
  // entering visit 2 scaled by 1.01 in the reference (planted, run, reverted) puts feature plane 1
  // 9.9e-3 apart at all 17 rows; the windows' rows below differ from the runner's by percents.
  std::string error;
  auto carried = test::Inkling2Reference::open(pack(), error);
  ASSERT_TRUE(carried) << error;
  const auto feature_row = [&](int t, int r) {
    const float* from = read_rows.data() + t * plane + static_cast<uint64_t>(r) * W;
    return std::vector<float>(from, from + W);
  };
  testing_rows::carry_through_reader_rows(
      *carried, runner, a, ids.data(), kRows, 0, kept, false, [&](int r) {
        for (int v = 0; v < carried->visit_count(); ++v) {
          const int32_t t = a.drafter().target_layer(v);
          if (t < 0) continue;
          const double gap = testing_rows::apart(*carried->input(v), feature_row(t, r));
          EXPECT_LE(gap, testing_rows::kCarriedRowBound) << "feature plane " << t << " (visit " << v << "), row " << r;
        }
        ASSERT_NE(carried->final_row(), nullptr);
        const double gap = testing_rows::apart(*carried->final_row(), feature_row(3, r));
        EXPECT_LE(gap, testing_rows::kCarriedRowBound) << "the last feature plane, row " << r;
      });
  // Feature plane t holds, bit for bit, the rows that entered the visit the drafter reads as t
  // (as the read kept them when the visit began), not what the visit left.
  int tapped = 0;
  for (int32_t v = 0; v < static_cast<int32_t>(kept.input.size()); ++v) {
    const int32_t t = a.drafter().target_layer(v);
    if (t < 0) continue;
    ++tapped;
    ASSERT_EQ(kept.input[static_cast<size_t>(v)].size(), kRows * W) << "visit " << v;
    const std::vector<float> got(read_rows.begin() + static_cast<int64_t>(t * plane),
                                 read_rows.begin() + static_cast<int64_t>(t * plane + kRows * W));
    EXPECT_EQ(std::memcmp(got.data(), kept.input[static_cast<size_t>(v)].data(), got.size() * 4), 0)
        << "feature plane " << t << " (visit " << v << ")";
  }
  EXPECT_EQ(tapped, 3);

  for (int32_t at = 0; at < kRows; at += kFirstWindow) {
    int32_t pick = -1;
    model::DecodeRequest w;
    w.tokens = ids.data() + at;
    w.count = std::min(kFirstWindow, kRows - at);
    w.position = at;
    w.last_pick = &pick;
    ASSERT_TRUE(b.decode_window(w).ok());
  }
  EXPECT_EQ(b.drafter().ring_lo(), 0);
  EXPECT_EQ(b.drafter().ring_hi(), kRows);
  // The last window's rows (positions 9 .. 16) in the sessions' shared feature buffer.
  const uint64_t own_plane = static_cast<uint64_t>(b.drafter().feature_rows()) * W;
  const std::vector<float> window_rows = drafter_test::download<float>(b.drafter().feature_plane(0), 4 * own_plane);

  // The two reads run the target through different kernels (the runner's MMQ products and chunk
  // attention, the windows' vector products and decode attention), each rounding its 8-bit
  // activations with scales of its own (float plane scales against FP16 block scales), so that
  // nearly every block takes some other code, and the differences grow visit by visit: 1% at the
  // first tapped visit, 2.8% of the rows' largest value at the normed output mix on this pack
  // (whose loop runs once: 4 visits), 2.5% in the rings. No reference follows both roads at
  // once; each is held to the reference on its own (the runner's stage by stage above, its
  // feature rows within kCarriedRowBound, and its rings bit for bit the intake of those rows
  // below; the windows' row by row in the window tests). The bound between the two roads is
  // 0.06 of the largest value: a tap of the wrong visit's rows is off by more than 1.2, a plane
  // out of place or a missing final norm by the rows' whole size.
  constexpr double kRowBound = 0.06;
  for (int k = 0; k < 4; ++k) {
    const uint64_t last = kRows - kFirstWindow;
    const std::vector<float> got(read_rows.begin() + static_cast<int64_t>(k * plane + kFirstWindow * W),
                                 read_rows.begin() + static_cast<int64_t>(k * plane + kRows * W));
    const std::vector<float> want(window_rows.begin() + static_cast<int64_t>(k * own_plane),
                                  window_rows.begin() + static_cast<int64_t>(k * own_plane + last * W));
    const double gap = relative_gap(got, want);
    EXPECT_LT(gap, kRowBound) << "feature plane " << k;
  }

  // The rings: keys (normed per head, rotated to their positions) and values of all 17 rows.
  // The feature rows' differences pass through one 8-bit fc product and the key and value
  // products: the same relative bound holds with the fp16 store's rounding (2^-11) beside it.
  const Df2Ring& ra = a.drafter().dflash2()->rings()[0];
  const Df2Ring& rb = b.drafter().dflash2()->rings()[0];
  for (const auto& [got_at, want_at, what] :
       {std::tuple<const void*, const void*, const char*>{ra.k, rb.k, "keys"}, {ra.v, rb.v, "values"}}) {
    const std::vector<float> got = halves(got_at, kRows * 1024);
    const std::vector<float> want = halves(want_at, kRows * 1024);
    const double gap = relative_gap(got, want);
    EXPECT_LT(gap, kRowBound) << what;
    // Row by row: no row left unwritten (zero) or written at another position.
    for (int32_t p = 0; p < kRows; ++p) {
      const std::vector<float> g(got.begin() + p * 1024, got.begin() + (p + 1) * 1024);
      const std::vector<float> w(want.begin() + p * 1024, want.begin() + (p + 1) * 1024);
      EXPECT_LT(relative_gap(g, w), kRowBound) << what << " at position " << p;
    }
  }

  // The rings' intake from the runner's own rows is the windows' intake of those rows, bit for
  // bit: a state given the read's feature rows through a window's intake holds the same rings.
  {
    Df2State fresh;
    float* features = drafter_test::upload(std::vector<float>(4 * kRows * W, 0.0f));
    for (int k = 0; k < 4; ++k)
      ASSERT_EQ(cudaMemcpy(features + k * kRows * W, read_rows.data() + k * plane, kRows * W * 4,
                           cudaMemcpyHostToDevice),
                cudaSuccess);
    std::vector<int32_t> positions(kRows);
    for (int32_t p = 0; p < kRows; ++p) positions[static_cast<size_t>(p)] = p;
    int32_t* positions_dev = drafter_test::upload(positions);
    ASSERT_TRUE(fresh.create(a.drafter().dflash2()->model(), 6, 8192, kRows, features, error)) << error;
    ASSERT_TRUE(fresh.grow(kRows, error)) << error;
    fresh.take_features(positions_dev, kRows, nullptr, 0);
    for (const auto& [got_at, want_at] : {std::pair<const void*, const void*>{fresh.rings()[0].k, ra.k},
                                          {fresh.rings()[0].v, ra.v}})
      EXPECT_EQ(drafter_test::download<uint16_t>(got_at, kRows * 1024),
                drafter_test::download<uint16_t>(want_at, kRows * 1024));
    fresh.release();
    cudaFree(features);
    cudaFree(positions_dev);
  }

  // A block right after the prompt: 7 drafts in the vocabulary.
  std::vector<int32_t> drafted;
  std::vector<float> drafted_probs;
  draft_with_probs(a, ids.back(), kRows, drafted, drafted_probs);
  if (HasFatalFailure()) return;
  ASSERT_EQ(drafted.size(), 7u);
  for (int32_t t : drafted) EXPECT_TRUE(t >= 0 && t < kVocab) << t;
  block_follows_the_reference(*carried, *a.drafter().dflash2(), read_rows, runner.chunk_rows(), ids.back(),
                              kRows, drafted, drafted_probs);
  // A forgotten context, what every runner read left before it handed its features over, drafts
  // nothing here.
  a.drafter().forget();
  EXPECT_TRUE(drafter_test::drafts_of(a, ids.back(), kRows).empty());

  // The undrafted ids after the runner's read: the prompt's last token, then each pick, a one-row
  // window each (the blocks above changed none of the target's caches), each window followed by
  // the reference that carried on from the read, each pick its best.
  const std::vector<int32_t> whole = prompt_ids(kRows + 1);
  std::vector<int32_t> plain;
  int32_t token = whole.back();
  std::vector<float> logits(kVocab);
  for (int64_t position = kRows; position < kRows + 3; ++position) {
    int32_t pick = -1;
    model::DecodeRequest w;
    w.tokens = &token;
    w.count = 1;
    w.position = position;
    w.last_pick = &pick;
    w.logits = logits.data();
    ASSERT_TRUE(a.decode_window(w).ok());
    testing_rows::expect_pick(testing_rows::follow(*carried, a, token, 1, 0, position, logits), pick,
                              "undrafted id at " + std::to_string(position));
    plain.push_back(pick);
    token = pick;
  }
  test::TempTree dir;
  const std::string log_path = dir.path("draft.log");
  const test::RunResult run = test::run_program(
      {TREVIK_ENGINE_BIN, "generate", "--model", pack(), "--tokens", joined(whole), "--max-new", "3", "--max-context",
       "4096", "--spec", "8", "--draft-vocab", "none", "--pool-workers", "1", "--draft-log", log_path},
      dir.path(""));
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.err.find("prompt reader: chunks of"), std::string::npos) << run.err;  // read by the runner
  EXPECT_EQ(test::printed_ids(run.out), plain) << run.out << run.err;
  EXPECT_GE(drafter_test::draft_log_blocks(test::slurp(log_path), kRows + 1), 1);
}

}  // namespace trevik::models::inkling2::dflash2_prompt

namespace trevik::models::inkling2::dflash2_prompt {

// A head of more rows than the candidate search takes (64 parts of 4096) is refused at each
// draft before any of the block runs: nothing pending, the context kept. The drafter is read
// unbound from a zero pack and given the longer head's row count (a vocabulary of 262,145 rows
// would need a pack of gigabytes); no block is run, so its weights are never read.
TEST_F(Dflash2Prompt, AHeadPastTheCandidateSearchIsRefusedAtEachDraft) {
  EXPECT_TRUE(dflash2_head_check(262144).ok());
  const model::Result past = dflash2_head_check(262145);
  EXPECT_EQ(past.code, 2);
  EXPECT_EQ(past.message, "inkling2: dflash2 drafter: inkling2 dflash2 top16: vocabulary exceeds 64 * 4096");

  testing_support::ScopedCards cards("5090");
  InklingPack pack;
  std::unique_ptr<Df2Model> model;
  ASSERT_NO_FATAL_FAILURE(drafter_test::load_zero_dflash2(tree_->path("zero.trevik"), kVocab, 64, pack, model));
  std::string error;
  model->rows = 262145;
  model->rows_padded = (262145 + 127) / 128 * 128;

  DsparkWeights weights;
  weights.dflash2 = std::move(model);
  Drafter d;
  ASSERT_TRUE(d.create(&weights, pack.geometry, 8192, 4, error)) << error;
  ASSERT_NE(d.dflash2(), nullptr);
  ASSERT_TRUE(d.grow(100, error)) << error;
  d.mark_dirty(0, 10);
  // A block at 10 would write its keys and values into the rings at 10 .. 17.
  const Df2Ring& ring = d.dflash2()->rings()[0];
  ASSERT_EQ(cudaMemset(ring.k, 0x5a, 100 * 2048), cudaSuccess);
  ASSERT_EQ(cudaMemset(ring.v, 0x5a, 100 * 2048), cudaSuccess);
  const std::vector<uint8_t> marked(100 * 2048, 0x5a);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const model::Result r = d.draft_block(5, 10, 7, nullptr);
    EXPECT_EQ(r.code, 2) << attempt;
    EXPECT_EQ(r.message, past.message) << attempt;
    EXPECT_EQ(d.pending_rows(), 0) << attempt;
    EXPECT_EQ(d.ring_lo(), 0);
    EXPECT_EQ(d.ring_hi(), 10);
  }
  EXPECT_EQ(drafter_test::download<uint8_t>(ring.k, 100 * 2048), marked);  // no block ran
  EXPECT_EQ(drafter_test::download<uint8_t>(ring.v, 100 * 2048), marked);
  std::vector<int32_t> ids(7, -1);
  int32_t n = -1;
  EXPECT_TRUE(d.draft_end(ids.data(), nullptr, 7, &n, {}, nullptr).ok());
  EXPECT_EQ(n, 0);
  // A draft that could not run anyway (position 0) is no refusal: it drafts nothing.
  EXPECT_EQ(d.draft_block(5, 0, 7, nullptr).code, 0);
}

}  // namespace trevik::models::inkling2::dflash2_prompt

namespace trevik::models::inkling2::dflash2_prompt {

std::string joined(const std::vector<int32_t>& ids) {
  std::string s;
  for (int32_t t : ids) s += (s.empty() ? "" : ",") + std::to_string(t);
  return s;
}

}  // namespace trevik::models::inkling2::dflash2_prompt

namespace trevik::models::inkling2::dflash2_prompt {

// The reference's near decisions of the picks taken the engine's way, each in both directions: an
// engine that decided otherwise within the window is followed and counted taken, one beyond it
// counted apart. From the reference's own picks of `block` (no engine rows seen), with one
// decision of the first row made otherwise: two candidates of nearly equal exact scores in the
// other order, the walk's second-best candidate picked, the best logit left out of the search in
// place of the search's last member. The window is set at twice and at half the decision's own
// margin (of the row's largest score, walk score or logit). On the engine's own rows none of these
// comes near enough to be taken (the counts printed above); here each is made to. Planted in the
// reference (run, then reverted): a taken order, pick or member counted but not followed fails
// its case over both vocabularies.
void near_decisions_go_the_engines_way(test::Inkling2Reference& ref,
                                       const test::Inkling2Reference::Df2Block& block, int32_t token,
                                       const std::vector<int32_t>& listed) {
  using Picks = test::Inkling2Reference::Df2Picks;
  const Picks own = ref.dflash2_picks(block, token, nullptr, kDf2NearNoise, kDf2PickWindow);
  ASSERT_FALSE(own.ids.empty());
  const std::vector<int32_t>& ids = own.ids[0];
  const std::vector<double>& scores = own.scores[0];
  std::vector<int32_t> all;  // every row's candidates, as the engine hands them over
  for (const std::vector<int32_t>& row : own.ids) all.insert(all.end(), row.begin(), row.end());

  // Two neighbours in the exact order: the nearest pair.
  size_t near = 0;
  for (size_t i = 1; i + 1 < ids.size(); ++i)
    if (scores[i] - scores[i + 1] < scores[near] - scores[near + 1]) near = i;
  const double order_margin = (scores[near] - scores[near + 1]) / own.largest_score[0];
  ASSERT_GT(order_margin, 0);
  for (const double times : {2.0, 0.5}) {
    SCOPED_TRACE("order, window " + std::to_string(times) + " x its margin " + std::to_string(order_margin));
    test::Inkling2Reference::Df2PickSeen seen;
    seen.candidates = all;
    std::swap(seen.candidates[near], seen.candidates[near + 1]);
    const Picks got = ref.dflash2_picks(block, token, &seen, kDf2NearNoise, times * order_margin);
    EXPECT_EQ(got.order_taken, times > 1 ? 1 : 0);
    EXPECT_EQ(got.order_apart, times > 1 ? 0 : 2);  // both ranks apart
    EXPECT_EQ(got.ids[0][near], times > 1 ? ids[near + 1] : ids[near]);
  }

  // The walk's second-best candidate picked at the first step: the later steps walk on from it.
  const double pick_margin = own.walk_gap[0];
  int32_t second = -1;
  {
    const std::vector<double>& walk = own.walk[0];
    size_t at = 0;
    for (size_t w = 0; w < walk.size(); ++w)
      if (ids[w] != own.tokens[0] && (second < 0 || walk[w] > walk[at])) {
        at = w;
        second = ids[w];
      }
  }
  ASSERT_GE(second, 0);
  for (const double times : {2.0, 0.5}) {
    SCOPED_TRACE("pick, window " + std::to_string(times) + " x its margin " + std::to_string(pick_margin));
    test::Inkling2Reference::Df2PickSeen seen;
    seen.picks = {second};
    const Picks got = ref.dflash2_picks(block, token, &seen, kDf2NearNoise, times * pick_margin);
    EXPECT_EQ(got.picks_taken, times > 1 ? 1 : 0);
    EXPECT_EQ(got.picks_apart, times > 1 ? 0 : 1);
    EXPECT_EQ(got.tokens[0], times > 1 ? second : own.tokens[0]);
    if (times > 1) {
      // The second step's previous token is the pick taken: its walk is another.
      EXPECT_NE(got.walk[1], own.walk[1]);
    } else {
      EXPECT_EQ(got.tokens, own.tokens);
    }
  }

  // The best logit left out of the search in place of its last member (by logit) the engine did
  // not choose: the first row's lowest-logit candidate.
  const std::vector<double>& logits = block.logits[0];
  std::vector<int32_t> by_logit(logits.size());
  for (size_t t = 0; t < by_logit.size(); ++t) by_logit[t] = static_cast<int32_t>(t);
  std::sort(by_logit.begin(), by_logit.end(), [&](int32_t x, int32_t y) {
    return logits[static_cast<size_t>(x)] > logits[static_cast<size_t>(y)] ||
           (logits[static_cast<size_t>(x)] == logits[static_cast<size_t>(y)] && x < y);
  });
  double largest = 0;
  for (double v : logits) largest = std::max(largest, std::fabs(v));
  const double cut_margin = own.cut_gap[0];
  EXPECT_NEAR(
      cut_margin,
      (logits[static_cast<size_t>(by_logit[15])] - logits[static_cast<size_t>(by_logit[16])]) / largest,
      1e-12);
  const auto token_of = [&](int32_t row) { return listed.empty() ? row : listed[static_cast<size_t>(row)]; };
  const int32_t last = token_of(by_logit[15]), out = token_of(by_logit[16]);
  for (const double times : {2.0, 0.5}) {
    SCOPED_TRACE("cut, window " + std::to_string(times) + " x its margin " + std::to_string(cut_margin));
    test::Inkling2Reference::Df2PickSeen seen;
    seen.candidates = all;
    const auto at = std::find(seen.candidates.begin(), seen.candidates.begin() + 16, last);
    ASSERT_NE(at, seen.candidates.begin() + 16);
    *at = out;
    const Picks got = ref.dflash2_picks(block, token, &seen, kDf2NearNoise, times * cut_margin);
    EXPECT_EQ(got.members_taken, times > 1 ? 1 : 0);
    EXPECT_EQ(got.members_apart, times > 1 ? 0 : 1);
    const std::vector<int32_t>& row = got.ids[0];
    EXPECT_EQ(std::find(row.begin(), row.end(), out) != row.end(), times > 1);
    EXPECT_EQ(std::find(row.begin(), row.end(), last) != row.end(), times <= 1);
  }
}

// The selector's two tables times 2^3 in a pack of this test's own: their bilinear term (some
// +-300 on the shared pack against a leading exact score of 600 .. 1,400, so that the first-ranked
// candidate wins every step there) then stands some +-2,400 and decides picks: measured, 5 of 7
// over the whole vocabulary, 7 of 7 over the listed one (whose exact scores, the sharpened rows
// left out, stand within some 20 of each other).
constexpr int kSelectorGainLog2 = 3;

// The walk decided by the selector, over the whole vocabulary and over a draft vocabulary. A
// session of the pack above reads a prompt of 9 rows in one window, whose feature rows stay in
// the drafter's buffer (4 planes, a row a position), then drafts a block right after it; the block
// and its picks are held to the reference as the runner-read block above is
// (block_follows_the_reference), the reference fed the window's feature rows. Some picks must be
// other than their row's first-ranked candidate: the count is printed beside the picks. The
// bounds, the measured figures and the planted faults are those of block_follows_the_reference
// and picks_follow_the_reference; the listed head's logits stand 4.0e-7 of the largest apart, its
// top two 0.023 of the largest apart at least.
//
// Then the batch: a second state over the first 6 of those rows drafts alone after token 77 (held
// to the reference the same way: 7 of 7 picks decided by the selector over either vocabulary),
// and the two blocks go through one pass of a batch, whose picks and probabilities must be each
// member's own, bit for bit: the batch's picks are held to the reference as the solo path's.
// Planted (run, then reverted): the batch's walk started from the other member's token
// (Df2Batch::run) turns the picks of both members over either vocabulary.
//
// The draft vocabulary lists 200 tokens in an order other than their ids' and leaves out the
// block's token, so that the head's logits, the search, the rest mass and the candidates are the
// list's, the walk's first step reads the previous token's row of the whole table and the later
// steps the cut-down tables through the map. It leaves out the sharpened head's two rows (77 and
// 300) too: the listed head's NVFP4 matrix scale is then its own, 1/32 of the whole head's.
TEST_F(Dflash2Prompt, TheSelectorDecidesPicksOverTheWholeAndTheListedVocabulary) {
  testing_support::ScopedCards cards("5090");
  const std::string path = tree_->path("dflash2_selector.trevik");
  std::string error;
  ASSERT_TRUE(test::copy_df2_random_pack(path, error, kVocab, kSelectorGainLog2)) << error;
  auto ref = test::Inkling2Reference::open(path, error);
  ASSERT_TRUE(ref) << error;
  // Four blocks followed: the weights' values made once (some 0.7 CPU-s a block).
  ref->keep_dflash2_values(true);
  const std::vector<int32_t> ids = prompt_ids(kFirstWindow);
  const int32_t token = ids.back();
  std::vector<int32_t> listed;
  for (int32_t i = 0; static_cast<int>(listed.size()) < 200; ++i) {
    const int32_t t = (i * 97 + 13) % kVocab;
    if (t != token && t != 77 && t != 300) listed.push_back(t);
  }
  const std::string list_path = tree_->path("dflash2_selector_vocab.txt");
  {
    std::ofstream f(list_path);
    f << "# n_vocab=" << kVocab << "\n";
    for (int32_t t : listed) f << t << "\n";
  }
  for (const bool with_list : {false, true}) {
    SCOPED_TRACE(with_list ? "listed vocabulary" : "whole vocabulary");
    draft_vocab_option() = with_list ? list_path : "none";
    ref->set_draft_vocab(with_list ? listed : std::vector<int32_t>{});
    model::LoadedSessions loaded;
    model::LoadRequest r = test::inkling2_request(path, 1);
    r.spec = 8;
    std::string log;
    const model::Result started = test::inkling2_start(r, loaded, log);
    ASSERT_TRUE(started.ok()) << started.message << "\n" << log;
    Session& a = *dynamic_cast<Session*>(loaded.sessions.at(0).get());
    ASSERT_NE(a.drafter().dflash2(), nullptr);
    ASSERT_EQ(a.drafter().dflash2()->model()->rows, with_list ? 200 : kVocab);
    int32_t pick = -1;
    model::DecodeRequest w;
    w.tokens = ids.data();
    w.count = kFirstWindow;
    w.position = 0;
    w.last_pick = &pick;
    ASSERT_TRUE(a.decode_window(w).ok());
    ASSERT_EQ(a.drafter().ring_hi(), kFirstWindow);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const int32_t feature_rows = a.drafter().feature_rows();
    const std::vector<float> rows =
        drafter_test::download<float>(a.drafter().feature_plane(0), 4 * feature_rows * drafter_test::kW);

    std::vector<int32_t> drafted;
    std::vector<float> drafted_probs;
    draft_with_probs(a, token, kFirstWindow, drafted, drafted_probs);
    if (HasFatalFailure()) return;
    ASSERT_EQ(drafted.size(), 7u);
    for (int32_t t : drafted) {
      EXPECT_TRUE(t >= 0 && t < kVocab) << t;
      if (with_list) {
        EXPECT_NE(std::find(listed.begin(), listed.end(), t), listed.end()) << t;
      }
    }
    int decided = 0;
    test::Inkling2Reference::Df2Block block;
    block_follows_the_reference(*ref, *a.drafter().dflash2(), rows, feature_rows, token, kFirstWindow,
                                drafted, drafted_probs, &decided, &block);
    EXPECT_GE(decided, 1) << "no pick decided by the selector's term";
    near_decisions_go_the_engines_way(*ref, block, token, with_list ? listed : std::vector<int32_t>{});

    // A second context: the first kShortRows of the window's rows, drafted after another token
    // (one outside the list), alone and held to the reference the same way.
    constexpr int32_t kShortRows = 6;
    constexpr int32_t kOtherToken = 77;
    float* features_dev = drafter_test::upload(rows);
    std::vector<int32_t> positions(kShortRows);
    for (int32_t p = 0; p < kShortRows; ++p) positions[static_cast<size_t>(p)] = p;
    int32_t* positions_dev = drafter_test::upload(positions);
    {
      Df2State other;
      Df2Model* model = a.drafter().dflash2()->model();
      ASSERT_TRUE(other.create(model, 6, 8192, feature_rows, features_dev, error)) << error;
      ASSERT_TRUE(other.grow(64, error)) << error;
      other.take_features(positions_dev, kShortRows, nullptr, 0);
      other.mark_rows(0, kShortRows);
      ASSERT_EQ(other.draft_block(kOtherToken, kShortRows, 7, nullptr).code, 0);
      std::vector<int32_t> other_drafted(8, -1);
      std::vector<float> other_probs(8, -1.0f);
      int32_t n = -1;
      ASSERT_EQ(other.draft_end(other_drafted.data(), other_probs.data(), 8, &n, nullptr).code, 0);
      other_drafted.resize(static_cast<size_t>(std::max(n, 0)));
      other_probs.resize(other_drafted.size());
      ASSERT_EQ(other_drafted.size(), 7u);
      int other_decided = 0;
      block_follows_the_reference(*ref, other, rows, feature_rows, kOtherToken, kShortRows, other_drafted,
                                  other_probs, &other_decided);
      EXPECT_NE(other_drafted, drafted);

      // Both blocks through one pass of the batch: each member's picks and probabilities bit for
      // bit those of its own block, which the reference holds above.
      Df2Batch batch;
      ASSERT_TRUE(batch.create(model, 2, error)) << error;
      Df2State* members[2] = {a.drafter().dflash2(), &other};
      const int32_t tokens[2] = {token, kOtherToken};
      const int64_t at[2] = {kFirstWindow, kShortRows};
      const int32_t counts[2] = {7, 7};
      ASSERT_EQ(batch.draft(members, tokens, at, counts, 2, nullptr).code, 0);
      EXPECT_EQ(batch.passes(), 1);
      const std::vector<std::pair<std::vector<int32_t>, std::vector<float>>> solo = {
          {drafted, drafted_probs}, {other_drafted, other_probs}};
      for (int i = 0; i < 2; ++i) {
        std::vector<int32_t> got(8, -1);
        std::vector<float> got_probs(8, -1.0f);
        ASSERT_EQ(members[i]->draft_end(got.data(), got_probs.data(), 8, &n, nullptr).code, 0);
        ASSERT_EQ(n, 7) << "member " << i;
        got.resize(7);
        got_probs.resize(7);
        EXPECT_EQ(got, solo[static_cast<size_t>(i)].first) << "member " << i;
        EXPECT_EQ(std::memcmp(got_probs.data(), solo[static_cast<size_t>(i)].second.data(), 7 * 4), 0)
            << "member " << i;
      }
      other.release();
    }
    cudaFree(features_dev);
    cudaFree(positions_dev);
  }
}

}  // namespace trevik::models::inkling2::dflash2_prompt
