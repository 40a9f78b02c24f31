// Drafting through the deepseek41 session's hooks on the 3-layer pack with its DSpark drafter
// section: the features a window writes at the target layers, their hand-off to the drafter, a
// drafted block verified by the next window, the drafter's window after rollbacks, and a block
// drawn with the settings of the session's last decode window (its seed, candidates and
// temperature), sampled only when those settings admit drafting by sampling.
#include <gtest/gtest.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/expert_profile.h"
#include "kernels/sampler_params.h"
#include "model/session_args.h"
#include "models/deepseek41/dspark_draft.h"
#include "models/deepseek41/dspark_drafter.h"
#include "models/deepseek41/dspark_head.h"
#include "platform/gpu/device_scope.h"
#include "tests/models_deepseek41/drafter_engine.h"
#include "tests/models_deepseek41/loaded_pack.h"
#include "tests/support/engine_run.h"
#include "tests/support/pipe_client.h"
#include "tests/support/serve_bgen.h"

namespace trevik::models::deepseek41 {
namespace {

constexpr size_t kDraftWidth = 5120;

// The features of row r, target t, as the session left them on the card.
std::vector<float> tapped_row(const Session& s, int32_t r, int32_t t) {
  const size_t F = static_cast<size_t>(s.drafter()->feature_floats());
  std::vector<float> v(kDraftWidth);
  EXPECT_EQ(cudaMemcpy(v.data(), s.feature_rows(0) + r * F + t * kDraftWidth, kDraftWidth * 4, cudaMemcpyDeviceToHost),
            cudaSuccess);
  return v;
}

// The mean of a row's four streams in the order the tap adds them.
std::vector<float> tap_mean(const float* streams) {
  std::vector<float> m(kDraftWidth);
  for (size_t j = 0; j < kDraftWidth; ++j)
    m[j] = 0.25f * (((streams[j] + streams[kDraftWidth + j]) + streams[2 * kDraftWidth + j]) + streams[3 * kDraftWidth + j]);
  return m;
}

// The pack with its drafter (target layers 0 and 2), `--spec 6`, two sessions, the drafter
// keeping 32 experts a stage (the fewest its router takes) from a ranking in the profile folder:
// the load reads about 2 GB of the section, not its 7.7 GB. Loaded once for the suite's
// tests.
class Ds41Drafting : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    pack_ = new test::Ds41LoadedPack();
    std::string error, path;
    ASSERT_TRUE(test::kept_drafter_pack(*pack_, path, error)) << error;
    ASSERT_TRUE(pack_->rank_drafter_experts(error)) << error;
    ASSERT_TRUE(pack_->open("fp16", error, 2)) << error;
    log_ = error;
  }
  static void TearDownTestSuite() {
    delete pack_;
    pack_ = nullptr;
  }

 protected:
  void SetUp() override {
    ASSERT_NE(pack_, nullptr);
    ASSERT_NE(pack_->session(0).drafter(), nullptr) << log_;
  }
  static test::Ds41LoadedPack* pack_;
  static std::string log_;
};
test::Ds41LoadedPack* Ds41Drafting::pack_ = nullptr;
std::string Ds41Drafting::log_;

// A window's feature rows are the target layers' input rows, bit for bit: layer 0's are the
// embedding rows (the same in each stream), layer 2's the rows a session of the model's first
// two layers leaves after its window. One card stages them at the last target layer; the next
// window's first position says how many the drafter keeps (a verify window's accepted rows); a
// rollback and a cleared conversation take positions out of the drafter's window.
void windows_hand_their_target_rows_to_the_drafter(test::Ds41LoadedPack* pack, const std::string& log) {
  Session& s = pack->session(0);
  ASSERT_NE(s.drafter(), nullptr) << log;
  EXPECT_NE(log.find("drafter on GPU 0: "), std::string::npos) << log;
  EXPECT_NE(log.find("32 of 128 experts per stage, windows of at most 6 tokens"), std::string::npos) << log;
  EXPECT_EQ(pack->session(1).drafter(), s.drafter());  // one drafter, a window each
  EXPECT_NE(pack->session(1).drafter_slot(), s.drafter_slot());
  EXPECT_EQ(s.window_rows(), 6);
  EXPECT_TRUE(s.drafting());

  // Windows of 2 rows throughout: each new window length captures its own layer graphs.
  const std::vector<int32_t> tokens = {42, 300, 7};
  std::string error;
  ASSERT_TRUE(s.run_step(tokens.data(), 2, 0, false, nullptr, nullptr, error)) << error;
  EXPECT_EQ(s.drafter_pos(), 0);
  EXPECT_EQ(s.drafter_rows(), 2);
  EXPECT_TRUE(s.features_staged());

  // Layer 2's input rows: the second session runs the same window over the first two layers.
  Session& two = pack->session(1);
  {
    core::DeviceScope scope(two.ops().device());
    pack->model->pack.layers = 2;
    const bool ok = two.run_step(tokens.data(), 2, 0, false, nullptr, nullptr, error);
    pack->model->pack.layers = 3;
    ASSERT_TRUE(ok) << error;
  }
  std::vector<float> x(2 * 4 * kDraftWidth);
  ASSERT_EQ(cudaMemcpy(x.data(), two.rows().x, x.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  for (int32_t r = 0; r < 2; ++r) {
    std::vector<float> e;
    ASSERT_TRUE(read_embedding_row(*pack->model, tokens[static_cast<size_t>(r)], e, error)) << error;
    std::vector<float> four(4 * kDraftWidth);
    for (size_t k = 0; k < 4; ++k) std::memcpy(four.data() + k * kDraftWidth, e.data(), kDraftWidth * 4);
    EXPECT_EQ(tapped_row(s, r, 0), tap_mean(four.data())) << "row " << r << ", layer 0";
    EXPECT_EQ(tapped_row(s, r, 1), tap_mean(x.data() + r * 4 * kDraftWidth)) << "row " << r << ", layer 2";
  }

  // The next window at 1 keeps row 0 of the staged two.
  const DsparkWindow& w = s.drafter()->window(s.drafter_slot());
  ASSERT_TRUE(s.flush_drafter_features(1, error)) << error;
  EXPECT_EQ(s.drafter_rows(), 0);
  EXPECT_TRUE(w.cached(0));
  EXPECT_FALSE(w.cached(1));
  // A window at 1 of which a read at 2 keeps the first row; then a read at 1 takes position 1
  // out again.
  ASSERT_TRUE(s.run_step(tokens.data() + 1, 2, 1, false, nullptr, nullptr, error)) << error;
  s.truncate_to(2);
  EXPECT_EQ(s.drafter_rows(), 0);
  EXPECT_TRUE(w.cached(1));
  EXPECT_FALSE(w.cached(2));
  s.truncate_to(1);
  EXPECT_TRUE(w.cached(0));
  EXPECT_FALSE(w.cached(1));
  // A read from 0 forgets the conversation, in the drafter too.
  s.truncate_to(0);
  EXPECT_FALSE(w.cached(0));

  // A verify window at 2 after a window at 0: the next window's position (3: the last id's row
  // verified, its draft not) takes the first window's rows and the verified one into the
  // drafter's window.
  ASSERT_TRUE(s.run_step(tokens.data(), 2, 0, false, nullptr, nullptr, error)) << error;
  const std::vector<int32_t> in = {5, 6};
  std::vector<int32_t> out(8, -1);
  const size_t V = static_cast<size_t>(pack->model->pack.vocab);
  std::vector<float> last(V), copied(V, -1.0f);
  ASSERT_TRUE(s.run_step(in.data(), 2, 2, true, out.data(), last.data(), error)) << error;
  // The head's last row as copy_logits gives it, the window's own copy of it bit for bit; a row
  // past the window's rows is refused.
  const model::Result copy = s.copy_logits(1, copied.data());
  ASSERT_TRUE(copy.ok()) << copy.message;
  EXPECT_EQ(copied, last);
  EXPECT_EQ(s.copy_logits(8, copied.data()).message, "deepseek41: no logits row 8");
  EXPECT_TRUE(w.cached(0));
  EXPECT_TRUE(w.cached(1));
  EXPECT_EQ(s.drafter_pos(), 2);
  EXPECT_EQ(s.drafter_rows(), 2);
  ASSERT_TRUE(s.flush_drafter_features(3, error)) << error;
  EXPECT_TRUE(w.cached(2));
  EXPECT_FALSE(w.cached(3));
  // Nothing is pending any more: a later flush changes nothing.
  ASSERT_TRUE(s.flush_drafter_features(8, error)) << error;
  EXPECT_FALSE(w.cached(3));
  // A restore at 2 (the window at 2 pending again) leaves the drafter nothing from 2 on and no
  // pending window.
  ASSERT_TRUE(s.run_step(in.data(), 2, 2, false, nullptr, nullptr, error)) << error;
  ASSERT_TRUE(s.restore(2, core::StateBytes{}).ok());
  EXPECT_EQ(s.drafter_rows(), 0);
  EXPECT_TRUE(w.cached(1));
  EXPECT_FALSE(w.cached(2));
  // A draft_end without a block is refused in the drafter's words.
  int32_t count = -1;
  const model::Result none = s.draft_end(out.data(), nullptr, 8, &count);
  EXPECT_EQ(none.code, model::Result::kFailed);
  EXPECT_EQ(none.message, "dspark draft: no block was started");
}

// Each stage's store rows of `count` positions from 0 of the drafter's current window.
std::vector<std::vector<uint8_t>> store_rows(DsparkDrafter& d, int32_t count) {
  const size_t row_bytes = 512 * 2;
  std::vector<std::vector<uint8_t>> out(3, std::vector<uint8_t>(count * row_bytes));
  core::DeviceScope scope(d.card());
  EXPECT_EQ(cudaStreamSynchronize(d.stream()), cudaSuccess);
  for (int st = 0; st < 3; ++st)
    EXPECT_EQ(cudaMemcpy(out[st].data(), d.window_store(st), out[st].size(), cudaMemcpyDeviceToHost), cudaSuccess);
  return out;
}

// The feature rows 0 .. rows - 1 of card 0 as the session left them.
std::vector<float> feature_block(const Session& s, int32_t rows) {
  std::vector<float> v(static_cast<size_t>(rows) * s.drafter()->feature_floats());
  EXPECT_EQ(cudaMemcpy(v.data(), s.feature_rows(0), v.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  return v;
}

// A read longer than the decode windows take goes through the prompt path, whose chunks tap the
// target layers as the windows do: each chunk end hands its rows to the drafter, so its window
// holds what windows over the same rows leave, bit for bit (chunks of 2 and 1 rows run their
// rows as windows of 2 and 1 rows do). Then a batch window of both sessions (1 row and 2 rows at
// position 3) writes each member's features into its own rows, bit for bit those of the member's
// solo window, and leaves each its pending window for its next window's position to resolve.
void prompt_reads_and_batch_windows_hand_their_rows_to_the_drafter(test::Ds41LoadedPack* pack) {
  Session& s = pack->session(0);
  Session& two = pack->session(1);
  DsparkDrafter& d = *s.drafter();
  const std::vector<int32_t> ids = {42, 300, 7};
  std::string error;
  const int32_t chunk_rows = pack->model->prompt_chunk_rows;
  pack->model->prompt_chunk_rows = 2;
  model::PrefillRequest r;
  r.ids = ids.data();
  r.count = 3;
  r.start = 0;
  r.remaining = 13;  // the read goes on past the windows' bound: the prompt path reads it
  const model::Result read = s.prefill_chunk(r);
  pack->model->prompt_chunk_rows = chunk_rows;
  ASSERT_EQ(read.code, 0) << read.message;
  ASSERT_NE(s.prefill(), nullptr);
  EXPECT_EQ(s.prefill()->chunk_rows(), 2);
  EXPECT_EQ(s.drafter_rows(), 0);  // the last chunk's rows are the drafter's already
  const DsparkWindow& mine = d.window(s.drafter_slot());
  EXPECT_TRUE(mine.cached(0));
  EXPECT_TRUE(mine.cached(2));
  EXPECT_FALSE(mine.cached(3));
  const auto by_prompt = store_rows(d, 3);
  // The same rows through windows of 2 and 1 rows on the second session.
  ASSERT_TRUE(two.run_step(ids.data(), 2, 0, false, nullptr, nullptr, error)) << error;
  ASSERT_TRUE(two.run_step(ids.data() + 2, 1, 2, false, nullptr, nullptr, error)) << error;
  ASSERT_TRUE(two.flush_drafter_features(3, error)) << error;
  EXPECT_TRUE(d.window(two.drafter_slot()).cached(2));
  const auto by_windows = store_rows(d, 3);
  for (int st = 0; st < 3; ++st) EXPECT_EQ(by_prompt[st], by_windows[st]) << "stage " << st;

  // One batch window over both sessions at 3.
  const std::vector<int32_t> one = {5}, pair = {6, 9};
  int32_t last = -1;
  std::vector<int32_t> picks(2, -1);
  model::DecodeRequest w[2];
  w[0].tokens = one.data();
  w[0].count = 1;
  w[0].position = 3;
  w[0].last_pick = &last;
  w[1].tokens = pair.data();
  w[1].count = 2;
  w[1].position = 3;
  w[1].picks = picks.data();
  model::ModelSession* both[2] = {&s, &two};
  const model::Result batch = s.decode_batch(both, w, 2);
  ASSERT_EQ(batch.code, 0) << batch.message;
  EXPECT_EQ(s.drafter_pos(), 3);
  EXPECT_EQ(s.drafter_rows(), 1);
  EXPECT_EQ(two.drafter_pos(), 3);
  EXPECT_EQ(two.drafter_rows(), 2);
  EXPECT_FALSE(s.features_staged());
  EXPECT_FALSE(two.features_staged());
  const std::vector<float> batch0 = feature_block(s, 1), batch1 = feature_block(two, 2);
  // The next windows at 4 and 5: the first session's row and the second's two are accepted.
  ASSERT_TRUE(s.flush_drafter_features(4, error)) << error;
  ASSERT_TRUE(two.flush_drafter_features(5, error)) << error;
  EXPECT_TRUE(mine.cached(3));
  EXPECT_FALSE(mine.cached(4));
  EXPECT_TRUE(d.window(two.drafter_slot()).cached(4));
  // Each member's solo window at 3 writes the batch's features.
  ASSERT_TRUE(s.run_step(one.data(), 1, 3, false, nullptr, nullptr, error)) << error;
  ASSERT_TRUE(two.run_step(pair.data(), 2, 3, false, nullptr, nullptr, error)) << error;
  EXPECT_EQ(feature_block(s, 1), batch0);
  EXPECT_EQ(feature_block(two, 2), batch1);
  s.truncate_to(0);
  two.truncate_to(0);
}

// The conversation forgotten, a decode window of two ids at 0 drawn with `sampler` (null: a
// greedy request), then a block of five drafts after id 77 at 2; the block as the session kept it.
// The window's own picks are left aside: the block's anchor is the same whatever the window drew.
// With `each_row` the window asks for a pick of each row, so that its two rows run as one step;
// without, they run one at a time (each reading every weight) and only the last draws. The block
// takes the window's draw settings either way.
DsparkDraft block_after_window(Session& s, const kernels::SamplerParams* sampler, bool each_row = true) {
  DsparkDraft none;
  s.truncate_to(0);
  const std::vector<int32_t> tokens = {42, 300};
  int32_t pick = -1;
  std::vector<int32_t> picks(tokens.size(), -1);
  model::DecodeRequest w;
  w.tokens = tokens.data();
  w.count = 2;
  w.position = 0;
  w.last_pick = &pick;
  if (each_row) w.picks = picks.data();
  w.sampler = sampler;
  const model::Result win = s.decode_window(w);
  EXPECT_TRUE(win.ok()) << win.message;
  if (!win.ok()) return none;
  model::DraftRequest d;
  d.last_token = 77;
  d.position = 2;
  d.most = 5;
  const model::Result begun = s.draft(d);
  EXPECT_TRUE(begun.ok()) << begun.message;
  if (!begun.ok()) return none;
  int32_t ids[8] = {};
  int32_t count = -1;
  const model::Result ended = s.draft_end(ids, nullptr, 8, &count);
  EXPECT_TRUE(ended.ok()) << ended.message;
  EXPECT_EQ(count, 5);
  const DsparkDraft& kept = s.last_draft();
  for (int32_t i = 0; i < std::min(count, 5); ++i) EXPECT_EQ(ids[i], kept.ids[i]) << "draft " << i;
  return kept;
}

std::vector<int32_t> drafted_ids(const DsparkDraft& d) {
  return std::vector<int32_t>(d.ids, d.ids + d.drafts);
}

// Two windows drawn with seed 1234 (top-k 64, no top-p cut, temperature 16: the random drafter's
// head is then flat enough over its candidates for two seeds to part) leave blocks equal to the
// bit, candidates and probabilities too, every drafted id among its row's candidates; seed 99
// draws other ids. A request without the draft-sampling flag leaves a greedy block. (Each block
// costs about 10 s here, the drafter's expert stages.)
void the_windows_seed_draws_the_block_again_and_another_seed_otherwise(test::Ds41LoadedPack* pack) {
  Session& s = pack->session(0);
  ASSERT_NE(s.drafter(), nullptr);
  ASSERT_TRUE(s.drafting());

  kernels::SamplerParams q;
  q.top_k = 64;
  q.top_p = 1.0f;
  q.temperature = 16.0f;
  q.in_window = 1;
  q.seed = 1234;
  const DsparkDraft a = block_after_window(s, &q);
  const DsparkDraft b = block_after_window(s, &q);
  q.seed = 99;
  const DsparkDraft c = block_after_window(s, &q);
  // The draws are the head's with the request's settings: the head run again on the block's rows
  // (the same for every seed) with the first request's settings at the block's position gives
  // the first block's candidates and probabilities bit for bit (a setting handed on wrong, a
  // temperature 1% off, moves the probabilities).
  {
    DsparkDrafter* d = s.drafter();
    DsparkDrawMeta settings;
    settings.counter_base = 2;
    settings.seed = 1234;
    settings.top_k = q.top_k;
    settings.min_keep = q.min_keep;
    settings.temperature = q.temperature;
    settings.top_p = q.top_p;
    settings.min_p = q.min_p;
    const DsparkHeadBuffers& hb = d->head_buffers();
    ASSERT_EQ(
        cudaMemcpy(const_cast<DsparkDrawMeta*>(hb.draw), &settings, sizeof(settings), cudaMemcpyHostToDevice),
        cudaSuccess);
    dspark_run_head(d->weights(), d->output_matrix(), pack->model->pack.vocab, a.drafts, true, hb,
                    d->stream());
    ASSERT_EQ(cudaStreamSynchronize(d->stream()), cudaSuccess);
    const size_t n = static_cast<size_t>(a.drafts) * kDsparkDraftCandidates;
    std::vector<int32_t> ids(n);
    std::vector<float> probs(n);
    ASSERT_EQ(cudaMemcpy(ids.data(), hb.cand_ids, n * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(probs.data(), hb.cand_probs, n * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_TRUE(std::equal(ids.begin(), ids.end(), a.cand_ids));
    EXPECT_TRUE(std::equal(probs.begin(), probs.end(), a.cand_probs));
  }
  ASSERT_EQ(a.drafts, 5);
  EXPECT_EQ(a.sampled, 1);
  EXPECT_EQ(c.sampled, 1);
  EXPECT_EQ(drafted_ids(a), drafted_ids(b));
  const size_t cands = static_cast<size_t>(a.drafts) * kDsparkDraftCandidates;
  EXPECT_TRUE(std::equal(a.cand_ids, a.cand_ids + cands, b.cand_ids));
  EXPECT_TRUE(std::equal(a.cand_probs, a.cand_probs + cands, b.cand_probs));
  for (int32_t i = 0; i < a.drafts; ++i) {
    const int32_t* row = a.cand_ids + static_cast<size_t>(i) * kDsparkDraftCandidates;
    EXPECT_NE(std::find(row, row + kDsparkDraftCandidates, a.ids[i]), row + kDsparkDraftCandidates)
        << "draft " << i << " is not one of its candidates";
  }
  // The chance that two seeds draw the same five ids, from the rows' candidate probabilities:
  // small, or another seed could not be told to draw otherwise.
  double same = 1.0;
  for (int32_t i = 0; i < a.drafts; ++i) {
    double row = 0.0;
    for (int32_t j = 0; j < kDsparkDraftCandidates; ++j) {
      const double p = a.cand_probs[static_cast<size_t>(i) * kDsparkDraftCandidates + static_cast<size_t>(j)];
      row += p * p;
    }
    same *= row;
  }
  ASSERT_LT(same, 1e-3) << "the drafter's head is too peaked for another seed to draw otherwise";
  EXPECT_NE(drafted_ids(a), drafted_ids(c)) << "another seed drew the same five drafts";

  // Settings that do not admit a sampled block: no draft-sampling flag. This window runs its rows
  // one at a time: the settings its last row installs are the block's.
  q.in_window = 0;
  EXPECT_EQ(block_after_window(s, &q, false).sampled, 0);
}

// All on the one load of the pack (its drafter section read once): the windows' hand-off, then
// the prompt reads' and the batch windows' (from a conversation read again from 0), then the
// sampled blocks after windows drawn with a seed (each from a conversation forgotten).
TEST_F(Ds41Drafting, WindowsPromptReadsAndBatchWindowsHandTheirRowsToTheDrafter) {
  {
    SCOPED_TRACE("decode windows");
    windows_hand_their_target_rows_to_the_drafter(pack_, log_);
  }
  if (HasFatalFailure()) return;
  {
    SCOPED_TRACE("prompt reads and batch windows");
    prompt_reads_and_batch_windows_hand_their_rows_to_the_drafter(pack_);
  }
  if (HasFatalFailure()) return;
  SCOPED_TRACE("sampled blocks");
  the_windows_seed_draws_the_block_again_and_another_seed_otherwise(pack_);
}

using test::engine_with_ranking;
using test::printed_ids;

// `trevik generate --spec 6` with the drafter: the prompt's window gives the first id, a block
// of 5 drafts after it, and the window of the last id and the drafts the reference's next id
// (drafting changes none). The engine runs from a copy whose install root holds the drafter's
// ranking, so that the load reads 32 experts a stage.
TEST(Ds41DraftingGenerate, SpecSixPrintsTheReferenceIds) {
  test::Ds41LoadedPack pack;  // its pack only: the engine loads it
  std::string path, error;
  ASSERT_TRUE(test::kept_drafter_pack(pack, path, error)) << error;
  const std::vector<int32_t> prompt = {42, 300};
  const std::vector<int32_t> want = test::drafter_reference_ids(path, prompt, 2, error);
  ASSERT_EQ(want.size(), 2u) << error;

  test::TempTree root;
  const std::string bin = engine_with_ranking(root, pack.shape.experts, error);
  ASSERT_FALSE(bin.empty()) << error;
  const std::string log = root.path("draft.log");
  const test::RunResult r = test::run_program({bin, "generate", "--model", path, "--tokens", "42,300", "--max-new",
                                               "2", "--greedy", "--spec", "6", "--draft-log", log},
                                              root.path());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(printed_ids(r.out), want) << r.out << r.err;
  std::string line;
  EXPECT_NE(r.err.find("drafter on GPU 0: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("32 of 128 experts per stage"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("drafter: 1 blocks"), std::string::npos) << r.err;
  // The draft log: one block at position 2 after the first id, of 5 drafts, all verified by the
  // window that followed.
  std::ifstream drafted(log);
  ASSERT_TRUE(std::getline(drafted, line)) << r.err;
  std::istringstream words(line);
  std::string tag;
  long long at = -1;
  int last = -1;
  words >> tag >> at >> last;
  EXPECT_EQ(tag, "D");
  EXPECT_EQ(at, 2);
  EXPECT_EQ(last, want[0]);
  int drafts = 0;
  for (std::string d; words >> d; ++drafts) EXPECT_NE(d.find('/'), std::string::npos) << line;
  EXPECT_EQ(drafts, 5) << line;
  EXPECT_NE(r.err.find("drafts accepted by position: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("of 5 drafts accepted"), std::string::npos) << r.err;
}

// `trevik --serve` with two slots and `--spec 6`: a GEN request of two ids (the first from the
// prompt's read, the second from a solo window), then BGEN requests of three ids and two to both
// slots at once (each slot's first id from its read, the blocks of both drafted by a draft batch
// and verified by a batch window over both sessions' rows, the drafts rejected or taken): every
// request prints the reference's greedy ids, and each BGEN slot verified drafted ids. Three
// drafter blocks in all: the draft batch's two and one the GEN drafts before its last window,
// which takes none of it (a third id of the second slot would take a block of its own).
TEST(Ds41DraftingServe, GenAndBgenWithSpecSixPrintTheReferenceIds) {
  test::Ds41LoadedPack pack;  // its pack only: the engine loads it
  std::string path, error;
  ASSERT_TRUE(test::kept_drafter_pack(pack, path, error)) << error;
  const std::vector<int32_t> prompt = {42, 300};
  const std::vector<int32_t> want = test::drafter_reference_ids(path, prompt, 3, error);
  ASSERT_EQ(want.size(), 3u) << error;
  ASSERT_EQ(std::count(want.begin(), want.end(), 0), 0);  // 0 ends a request here
  test::TempTree root;
  const std::string bin = engine_with_ranking(root, pack.shape.experts, error);
  ASSERT_FALSE(bin.empty()) << error;
  test::PipeClient engine;
  ASSERT_TRUE(engine.start({bin, "--serve", "--model", path, "--spec", "6", "--max-running", "2", "--eos-ids", "0"},
                           root.path("serve.err")));
  engine.read_through("READY", 180000);
  ASSERT_TRUE(engine.send("GEN 2 temperature=0 " + test::ids_text(prompt) + "\n"));
  std::vector<int32_t> served;
  std::string line;
  while (engine.read_line(line, 180000)) {
    if (line.rfind("T ", 0) == 0) served.push_back(std::stoi(line.substr(2)));
    if (line.rfind("DONE", 0) == 0 || line.rfind("ERR", 0) == 0) break;
  }
  EXPECT_EQ(served, std::vector<int32_t>(want.begin(), want.begin() + 2)) << line << engine.err();
  const std::vector<std::vector<int32_t>> both = test::bgen_ids(engine, {prompt, prompt}, {3, 2}, 180000);
  EXPECT_EQ(both[0], want) << engine.err();
  EXPECT_EQ(both[1], std::vector<int32_t>(want.begin(), want.begin() + 2)) << engine.err();
  engine.send("QUIT\n");
  engine.close_input();
  EXPECT_EQ(engine.wait(60000), 0);
  const std::string err = engine.err();
  EXPECT_NE(err.find("drafter on GPU 0: "), std::string::npos) << err;
  // Each request's line: a drafted id was verified in every one.
  EXPECT_EQ(test::requests_with_verified_drafts(err), 2) << err;
}

// `trevik generate --spec 6` on the model cut over two cards without peer access at layer 2 (a
// target layer on each card), the drafter
// on the first card and then on the second (`--diag-drafter-gpu`): the features of each card's
// target layers reach the drafter wherever it is (card 1's cross to a drafter on card 0 at the
// last target layer, card 0's to one on card 1 at the cut), so both runs draft the same block,
// and both print the reference's ids. About 45 s on two cores: two loads and a block each.
TEST(Ds41DraftingSplitGenerate, SpecSixOnTwoCardsPrintsTheReferenceIds) {
  test::Ds41LoadedPack pack;  // its pack only: the engine loads it
  std::string path, error;
  ASSERT_TRUE(test::kept_drafter_pack(pack, path, error)) << error;
  const std::vector<int32_t> want = test::drafter_reference_ids(path, {42, 300}, 2, error);
  ASSERT_EQ(want.size(), 2u) << error;
  test::TempTree root;
  const std::string bin = engine_with_ranking(root, pack.shape.experts, error);
  ASSERT_FALSE(bin.empty()) << error;
  std::vector<std::string> blocks;
  for (const char* card : {"0", "1"}) {
    SCOPED_TRACE(std::string("the drafter on GPU ") + card);
    const std::string log = root.path(std::string("draft") + card + ".log");
    setenv("TREVIK_HOST_GPUS", "5090:sm2:8g,5090:sm2:8g:nopeer", 1);
    const test::RunResult r =
        test::run_program({bin, "generate", "--model", path, "--tokens", "42,300", "--max-new", "2", "--greedy",
                           "--spec", "6", "--gpu", "0,1", "--gpu-mode", "split", "--diag-gpu-cut", "2",
                           "--diag-drafter-gpu", card, "--draft-log", log},
                          root.path());
    unsetenv("TREVIK_HOST_GPUS");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(printed_ids(r.out), want) << r.out << r.err;
    EXPECT_NE(r.err.find(std::string("drafter on GPU ") + card + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("drafter: 1 blocks"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("with the head on CUDA1"), std::string::npos) << r.err;
    std::ifstream drafted(log);
    std::string line;
    EXPECT_TRUE(std::getline(drafted, line)) << r.err;
    blocks.push_back(line);
  }
  // The block's drafts and their confidences: the same features reached the drafter on either
  // card, whose weights are the same (bit for bit: the same kernels on the same rows).
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], blocks[1]);
  EXPECT_EQ(blocks[0].rfind("D 2 ", 0), 0u) << blocks[0];
}

// The model cut over two cards without peer access at layer 2, the drafter on card 1: each card
// writes the features of its own target layers (layer 0 on card 0, layer 2 on card 1), bit for
// bit as on one card; card 0's cross to card 1 with the rows (through the pinned staging) and
// the drafter stages them there; the next window commits the accepted rows: the drafter's window
// holds what taking those rows straight from the cards gives.
TEST(Ds41DraftingSplit, EachCardsFeaturesReachTheDrafterThroughTheHost) {
  test::Ds41LoadedPack pack("5090:sm2:8g,5090:sm2:8g:nopeer");
  pack.split = true;
  pack.cut = 2;
  std::string error, path;
  ASSERT_TRUE(test::kept_drafter_pack(pack, path, error)) << error;
  ASSERT_TRUE(pack.rank_drafter_experts(error)) << error;
  ASSERT_TRUE(pack.open("fp16", error, 2)) << error;
  ASSERT_EQ(pack.model->cut, 2) << error;
  Session& s = pack.session(0);
  DsparkDrafter* d = s.drafter();
  ASSERT_NE(d, nullptr) << error;

  const std::vector<int32_t> tokens = {42, 300};
  ASSERT_EQ(d->card(), 1);
  ASSERT_TRUE(s.run_step(tokens.data(), 2, 0, false, nullptr, nullptr, error)) << error;
  EXPECT_EQ(s.drafter_rows(), 2);
  EXPECT_TRUE(s.features_staged());
  // Layer 2's input rows: the first two layers (all on card 0) of the second session.
  Session& two = pack.session(1);
  {
    core::DeviceScope scope(two.ops().device());
    pack.model->pack.layers = 2;
    const bool ok = two.run_step(tokens.data(), 2, 0, false, nullptr, nullptr, error);
    pack.model->pack.layers = 3;
    ASSERT_TRUE(ok) << error;
  }
  const size_t F = static_cast<size_t>(d->feature_floats());
  std::vector<float> x(2 * 4 * kDraftWidth), rows(2 * F);
  {
    // A window without a head waits for the head card's stream only.
    core::DeviceScope scope(two.ops().device());
    ASSERT_EQ(cudaStreamSynchronize(two.stream()), cudaSuccess);
  }
  ASSERT_EQ(cudaMemcpy(x.data(), two.rows().x, x.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  for (int32_t r = 0; r < 2; ++r) {
    std::vector<float> e;
    ASSERT_TRUE(read_embedding_row(*pack.model, tokens[static_cast<size_t>(r)], e, error)) << error;
    std::vector<float> four(4 * kDraftWidth);
    for (size_t k = 0; k < 4; ++k) std::memcpy(four.data() + k * kDraftWidth, e.data(), kDraftWidth * 4);
    std::vector<float> on0(kDraftWidth), on1(kDraftWidth);
    ASSERT_EQ(cudaMemcpy(on0.data(), s.feature_rows(0) + r * F, kDraftWidth * 4, cudaMemcpyDeviceToHost),
              cudaSuccess);
    ASSERT_EQ(cudaMemcpy(on1.data(), s.feature_rows(1) + r * F + kDraftWidth, kDraftWidth * 4,
                         cudaMemcpyDeviceToHost),
              cudaSuccess);
    EXPECT_EQ(on0, tap_mean(four.data())) << "row " << r << ", layer 0 on card 0";
    EXPECT_EQ(on1, tap_mean(x.data() + r * 4 * kDraftWidth)) << "row " << r << ", layer 2 on card 1";
    std::vector<float> crossed(kDraftWidth);
    ASSERT_EQ(cudaMemcpy(crossed.data(), s.feature_rows(1) + r * F, kDraftWidth * 4, cudaMemcpyDeviceToHost),
              cudaSuccess);
    EXPECT_EQ(crossed, on0) << "row " << r << ", layer 0 crossed to card 1";
    std::copy(on0.begin(), on0.end(), rows.begin() + r * F);
    std::copy(on1.begin(), on1.end(), rows.begin() + r * F + kDraftWidth);
  }
  // Both rows accepted: the staged rows committed into the session's window, the same rows taken
  // straight into the second session's window; each stage's store rows of positions 0 and 1
  // agree.
  ASSERT_TRUE(s.flush_drafter_features(2, error)) << error;
  EXPECT_TRUE(d->window(s.drafter_slot()).cached(1));
  const size_t row_bytes = 512 * 2;
  std::vector<std::vector<uint8_t>> mine(3, std::vector<uint8_t>(2 * row_bytes));
  core::DeviceScope scope(d->card());
  ASSERT_EQ(cudaStreamSynchronize(d->stream()), cudaSuccess);
  for (int st = 0; st < 3; ++st)
    ASSERT_EQ(cudaMemcpy(mine[st].data(), d->window_store(st), 2 * row_bytes, cudaMemcpyDeviceToHost), cudaSuccess);
  ASSERT_TRUE(d->take_features(two.drafter_slot(), 0, 2, rows.data(), error)) << error;
  ASSERT_EQ(cudaStreamSynchronize(d->stream()), cudaSuccess);
  for (int st = 0; st < 3; ++st) {
    std::vector<uint8_t> theirs(2 * row_bytes);
    ASSERT_EQ(cudaMemcpy(theirs.data(), d->window_store(st), 2 * row_bytes, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(mine[st], theirs) << "stage " << st;
  }
}

// Without `--spec` above 1 the session has no drafter: drafting is off and a draft is refused.
TEST(Ds41DraftingOff, ADraftWithoutTheDrafterIsRefused) {
  test::Ds41LoadedPack pack;
  pack.spec = 1;
  std::string error;
  ASSERT_TRUE(pack.open("fp16", error)) << error;
  Session& s = pack.session();
  EXPECT_EQ(s.drafter(), nullptr);
  EXPECT_FALSE(s.drafting());
  model::DraftRequest ask;
  const model::Result r = s.draft(ask);
  EXPECT_EQ(r.code, model::Result::kRefused);
  EXPECT_EQ(r.message, "deepseek41: no drafter is loaded");
  int32_t count = 0;
  EXPECT_EQ(s.draft_end(nullptr, nullptr, 0, &count).message, "deepseek41: no drafter is loaded");
}

}  // namespace
}  // namespace trevik::models::deepseek41
