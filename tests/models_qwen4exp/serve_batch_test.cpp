// Batch windows of the qwen4exp serve engine on the full-weight pack: a slot's rows in a batch
// window carry the bits of the same rows in the slot's own window, whatever the window's row
// count and its neighbours; with each drafter, the slots' batch drafts and the solo session's
// drafted windows keep the undrafted ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "../support/dflash2_model.h"
#include "../support/qwen4exp/forward_ref.h"
#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "core/checkpoint_transfer.h"
#include "core/conversation_records.h"
#include "model/self_checks.h"
#include "model/session_args.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/draft/dflash_capture.h"
#include "models/qwen4exp/draft/mtp_drafter.h"
#include "models/qwen4exp/run_engine.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "models/qwen4exp/start/load_stages.h"
#include "platform/trace_settings.h"
#include "tests/models_qwen4exp/dflash_follow.h"
#include "tests/models_qwen4exp/dflash_pack.h"
#include "tests/models_qwen4exp/full_pack_drafts.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/dflash2_oracle.h"
#include "tests/support/follow_engine.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace serve_batch_cases {
namespace {

class ServeBatch : public StageTest {
 protected:
  static void SetUpTestSuite() { tree_ = new TempTree(); }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
    pack_.clear();
    drafters_.clear();
  }
  // The packs, each copied once for the suite when a case first needs it (described only by the
  // first process of the build that needs it).
  static const std::string& written(std::string& path, const char* name,
                                    const std::function<const tools::packgen::PackSpec&()>& describe) {
    if (path.empty()) {
      std::string error;
      const std::string at = tree_->path(std::string(name) + ".trevik");
      EXPECT_TRUE(pack_copy(name, describe, at, error)) << error;
      path = at;
    }
    return path;
  }
  static const std::string& full_pack() { return written(pack_, "full", qwen4exp_full_description); }
  static const std::string& drafters_pack() {
    return written(drafters_, "drafters", full_pack_drafts::drafters_description);
  }
  static models::qwen4exp::Options serve_options() {
    models::qwen4exp::Options o;
    o.model = full_pack();
    o.spec = 2;
    o.spec_given = true;
    o.suffix_draft = 0;
    o.serve = true;
    o.max_running = 2;
    o.slots = 2;
    return o;
  }
  static TempTree* tree_;
  static std::string pack_;
  static std::string drafters_;
};

TempTree* ServeBatch::tree_ = nullptr;
std::string ServeBatch::pack_;
std::string ServeBatch::drafters_;

// The batch check (`--diag-batch-check`) over the two slot sessions, its round 1 alone (the round
// whose second window is the window of 3+3 = 6 rows, the fewest rows the head's wide tiles read):
// each window of both slots (one to three rows each) gives every slot the picks and logits of its
// own window, bit for bit. The slots read their prompts through the prompt reader: three windows
// of 8 rows cost more than the reader's one pass, and what the check compares (each window alone
// and batched over the same states) is the same whichever path wrote the states.
TEST_F(ServeBatch, TheBatchCheckPasses) {
  namespace q = models::qwen4exp;
  q::Options o = serve_options();
  o.spec = 8;  // batch windows of up to 8 rows
  o.short_read = 3;  // the prompts (21 and 14 tokens) through the prompt reader
  o.tokens = {1};
  std::vector<int32_t> prompt;
  for (int32_t i = 0; i < static_cast<int32_t>(model::batch_check_prompt_ids(2)); ++i) prompt.push_back((7 * i + 3) % 61);
  model::BatchCheck check;
  model::Result checked{2, "not run"};
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    std::vector<model::ModelSession*> sessions;
    for (const auto& s : loaded.sessions) sessions.push_back(s.get());
    checked = model::check_batch(sessions.data(), static_cast<int32_t>(sessions.size()), prompt, 2, 64, check, 1);
    return 0;
  });
  const auto [code, err] = test::run_family_in_process(o);
  ASSERT_EQ(code, 0) << err;
  ASSERT_TRUE(checked.ok()) << checked.message << "\n" << err;
  EXPECT_NE(check.report.find("round 1, session x rows: 1x3 0x3: identical"), std::string::npos) << check.report;
  EXPECT_EQ(check.compared, 6) << check.report;
  EXPECT_EQ(check.differing, 0) << check.report;
  EXPECT_EQ(model::batch_check_verdict(check), "batch check: 6 windows compared, 0 differ: PASSED\n");
}

// A drafted probability is a probability (a NaN or an overflowed logit fails this).
bool a_probability(float p) { return std::isfinite(p) && p >= 0.0f && p <= 1.0f; }

// Both slots in batch windows with a drafter (--spec 2), on the same prompt: slot 0 reads it
// through its solo windows, slot 1 through a batch window of its own, and then every window runs
// both. After each window the slots draft in one batch draft over their own contexts (the DFlash 2
// rings, the MTP layer's K/V stores) and read their drafts, and the next window carries them. The
// slots' ids are the reference's greedy ids, and both slots get the same drafts with the same
// probabilities bit for bit (a prompt row missing from one slot's context changes them), each a
// probability. A slot that asks for drafts after a window it did not keep is refused. Then slot 0
// runs one solo window with its last draft and drafts alone: its ids are still the reference's
// and its solo draft is offered with a probability. With DFlash 2 the batch check drafts every
// slot alone again after each batch draft: no id differs.
// The same start then holds the solo session (slot 0) to its undrafted ids: the prompt but its
// last token read again from position 0, greedy windows of one row give 3 ids (unless they are given: an earlier start
// on the same pack, or the ids slot 0's windows gave above, which the reference holds); the
// prompt once more from 0, each window carrying the drafter's draft (kept as far as the window's
// own ids confirm it), gives the same ids, and some window carried a draft. The solo runs read
// from 0 on a used session.
void solo_drafts_keep_the_undrafted_ids(model::ModelSession& s, const std::vector<int32_t>& prompt,
                                        std::vector<int32_t>& plain, std::vector<int32_t>& drafted,
                                        int32_t& drafted_windows) {
  EXPECT_TRUE(s.drafting());
  const bool plain_given = !plain.empty();
  for (const bool drafts : {false, true}) {
    if (!drafts && plain_given) continue;
    std::vector<int32_t>& ids = drafts ? drafted : plain;
    model::PrefillRequest chunk;
    chunk.ids = prompt.data();
    chunk.count = static_cast<int32_t>(prompt.size()) - 1;
    chunk.remaining = chunk.count;
    const model::Result read = s.prefill_chunk(chunk);
    EXPECT_TRUE(read.ok()) << read.message;
    int32_t window[2] = {prompt.back(), 0}, out[2] = {};
    int32_t rows = 1;
    int64_t position = chunk.count;
    while (ids.size() < 3) {
      model::DecodeRequest w;
      w.tokens = window;
      w.count = rows;
      w.position = position;
      w.picks = out;
      const model::Result ran = s.decode_window(w);
      if (!ran.ok()) {
        ADD_FAILURE() << ran.message;
        return;
      }
      int32_t kept = 1;
      while (kept < rows && out[kept - 1] == window[kept]) ++kept;
      model::ModelSession* self = &s;
      EXPECT_TRUE(s.keep_rows(&self, &kept, 1).ok());
      for (int32_t i = 0; i < kept && ids.size() < 3; ++i) ids.push_back(out[i]);
      position += kept;
      window[0] = out[kept - 1];
      rows = 1;
      if (!drafts || ids.size() >= 3) continue;  // no draft for a window that will not run
      model::DraftRequest d;
      d.last_token = window[0];
      d.position = position;
      d.most = 1;
      const model::Result asked = s.draft(d);
      EXPECT_TRUE(asked.ok()) << asked.message;
      int32_t got = 0;
      float p = 0.0f;
      EXPECT_TRUE(s.draft_end(&window[1], &p, 1, &got).ok());
      if (got == 1) {
        rows = 2;
        ++drafted_windows;
      }
    }
  }
}

// Every DFlash 2 draft a run captured (dflash_capture: each batch draft's members, each solo
// draft) held to the drafter's CPU model (its weights the pack's drafter section, the target's
// embedding and head the description's rows), which commits each session's captured rows into
// that session's rings as the engine did and drafts the block after the engine's anchor: each
// drafted row's logits at kLogitBound of the row's largest logit and its drafted id the model's.
// The model takes the engine's side of its roundings where its value lies within
// Dflash2Model::kSideWindow of the engine's code (the commits' BF16 normed rows and FP16 cells,
// each draft's six BF16 rows a layer, its queries and block cells, the head's q8_1 codes from the
// engine's final-normed rows; no code may lie apart), and follows the attention's FP16 weights as
// near ties. Each drafted row's pick clears the next candidate's score, and the head's last
// candidate logit the next, by ten times the bound. What is left is float against double sums:
// 1e-7 of the largest logit measured over the 11 blocks of the start (4 of them batch members;
// 310 codes taken the engine's way, the widest 5.4e-7, none apart; picks at least 0.031 and the
// candidates' cut 1.1e-3 apart), hence the bound (ten times that). Planted fault (run, then
// reverted): layer 0's value rows of the drafter's KV head 0 scaled by 1.01 in the engine's batch
// path only move every batch member's rows by 4e-3 to 7.6e-3 (the solo drafts within the bound
// still). `members` counts the batch members held.
void expect_drafts_follow_the_model(const std::vector<models::qwen4exp::DflashCapture>& captures, int& members) {
  using testing_support::Dflash2Model;
  constexpr double kLogitBound = 1e-6;
  const Qwen4expPackSpec spec = qwen4exp_full_spec();
  dflash2_pack::PackShape shape;
  shape.block = 4;
  shape.E = spec.hidden;
  shape.V = spec.vocab_rows;
  shape.targets = {0, 2};
  dflash2_pack::Pack drafter(shape);
  Dflash2Model& m = drafter.m;
  const qwen4exp_ref::Forward f(full_pack_drafts::drafters_description(), qwen4exp_ref::Shape{});
  m.embed = f.matrix("token_embd.weight").all();
  m.head = f.matrix("output.weight").all();
  const int64_t E = spec.hidden, V = spec.vocab_rows;
  std::map<int64_t, Dflash2Model::Rings> rings;
  dflash_follow::Followed followed;
  int drafts = 0;
  for (const models::qwen4exp::DflashCapture& c : captures) {
    auto at = rings.find(c.session);
    if (at == rings.end()) at = rings.emplace(c.session, m.empty_rings()).first;
    if (c.commit) {
      dflash_follow::commit(m, at->second, c, E);
      if (::testing::Test::HasFatalFailure()) return;
      continue;
    }
    SCOPED_TRACE((c.batch > 0 ? "a member of a batch draft of " + std::to_string(c.batch) : std::string("a solo draft")) +
                 ", session " + std::to_string(c.session) + " at " + std::to_string(c.position));
    ASSERT_EQ(c.normed.size(), static_cast<size_t>(c.rows * E));
    dflash_follow::draft(m, at->second, c, V, kLogitBound, followed);
    if (::testing::Test::HasFatalFailure()) return;
    ++drafts;
    if (c.batch > 0) ++members;
  }
  std::printf("the DFlash 2 drafts: %d blocks (%d of them batch members) within %.2g of their largest logit (bound "
              "%.2g), picks at least %.3g and the candidates' cut %.3g apart, %d near ties taken the engine's way\n",
              drafts, members, followed.worst, kLogitBound, followed.narrowest, followed.cut, followed.ties);
  dflash_follow::expect_side_kept(m);
}

void expect_batch_drafts_keep_ids(const std::string& pack, const char* which, std::vector<int32_t>& plain,
                                  std::vector<int32_t>& held) {
  namespace q = models::qwen4exp;
  const bool check = std::string(which) == "dflash2";
  q::Options o;
  o.spec = 2;
  o.spec_given = true;
  o.suffix_draft = 0;
  o.serve = true;
  o.max_running = 2;
  o.slots = 2;
  o.model = pack;
  o.tokens = {1};
  o.drafter = which;
  // Two tokens: each prompt row costs a window's share of the start's time, and what the runs
  // compare (each slot's drafts and ids beside the other's and the undrafted ones) comes after it.
  const std::vector<int32_t> prompt = {7, 22};
  constexpr size_t kIds = 2;  // ids per slot in batch windows: one undrafted window, one drafted
  std::vector<int32_t> ids[2], offered[2];
  std::vector<float> chances[2];
  int32_t drafted = 0, solo_got = -1, solo_draft = -1;
  float solo_chance = -1.0f;
  std::string refused;
  models::qwen4exp::serve::DraftCalibration stats;
  std::vector<int32_t> solo_drafted;
  int32_t drafted_windows = 0;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    if (loaded.sessions.size() != 2u) {
      ADD_FAILURE() << loaded.sessions.size() << " sessions";
      return 1;
    }
    model::ModelSession* group[2] = {loaded.sessions[0].get(), loaded.sessions[1].get()};
    int32_t next[2] = {}, draft[2] = {-1, -1};
    int64_t position[2] = {};
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(group[i]->window_rows(), 2) << i;
      model::PrefillRequest chunk;
      chunk.ids = prompt.data();
      chunk.count = static_cast<int32_t>(prompt.size()) - 1;
      chunk.remaining = chunk.count;
      const model::Result read = group[i]->prefill_chunk(chunk);
      if (!read.ok()) {
        ADD_FAILURE() << read.message;
        return 1;
      }
      next[i] = prompt.back();
      position[i] = chunk.count;
    }
    while (ids[0].size() < kIds || ids[1].size() < kIds) {
      int32_t in[2][2] = {}, out[2][2] = {};
      model::DecodeRequest w[2];
      for (int i = 0; i < 2; ++i) {
        in[i][0] = next[i];
        in[i][1] = draft[i];
        w[i].tokens = in[i];
        w[i].count = draft[i] >= 0 ? 2 : 1;
        w[i].position = position[i];
        w[i].picks = out[i];
        drafted += draft[i] >= 0 ? 1 : 0;
      }
      const model::Result ran = group[0]->decode_batch(group, w, 2);
      if (!ran.ok()) {
        ADD_FAILURE() << ran.message;
        return 1;
      }
      int32_t kept[2];
      for (int i = 0; i < 2; ++i) {
        kept[i] = w[i].count == 2 && out[i][0] == in[i][1] ? 2 : 1;
        for (int32_t r = 0; r < kept[i]; ++r) ids[i].push_back(out[i][r]);
        next[i] = out[i][kept[i] - 1];
        position[i] += kept[i];
      }
      const model::Result keep = group[0]->keep_rows(group, kept, 2);
      if (!keep.ok()) {
        ADD_FAILURE() << keep.message;
        return 1;
      }
      // One position off: refused before anything is drafted.
      if (refused.empty()) {
        const model::DraftRequest off{next[1], position[1] + 1, 1};
        const model::DraftRequest* one = &off;
        refused = group[1]->draft_batch(&group[1], &one, 1).message;
      }
      const model::DraftRequest asks[2] = {{next[0], position[0], 1}, {next[1], position[1], 1}};
      const model::DraftRequest* pointers[2] = {&asks[0], &asks[1]};
      const model::Result asked = group[0]->draft_batch(group, pointers, 2);
      if (!asked.ok()) {
        ADD_FAILURE() << asked.message;
        return 1;
      }
      for (int i = 0; i < 2; ++i) {
        int32_t got = 0, id = -1;
        float p = 0.0f;
        EXPECT_TRUE(group[i]->draft_end(&id, &p, 1, &got).ok());
        draft[i] = got == 1 && id >= 0 && id < 64 ? id : -1;
        offered[i].push_back(draft[i]);
        chances[i].push_back(got == 1 ? p : -1.0f);
      }
    }
    // Slot 0 alone: a solo window carrying its last draft, then a solo draft.
    int32_t in[2] = {next[0], draft[0]}, out[2] = {};
    model::DecodeRequest w;
    w.tokens = in;
    w.count = draft[0] >= 0 ? 2 : 1;
    w.position = position[0];
    w.picks = out;
    const model::Result ran = group[0]->decode_window(w);
    if (!ran.ok()) {
      ADD_FAILURE() << ran.message;
      return 1;
    }
    int32_t kept = w.count == 2 && out[0] == in[1] ? 2 : 1;
    for (int32_t r = 0; r < kept; ++r) ids[0].push_back(out[r]);
    const model::Result keep = group[0]->keep_rows(group, &kept, 1);
    if (!keep.ok()) {
      ADD_FAILURE() << keep.message;
      return 1;
    }
    const model::Result asked = group[0]->draft({out[kept - 1], position[0] + kept, 1});
    if (!asked.ok()) {
      ADD_FAILURE() << asked.message;
      return 1;
    }
    EXPECT_TRUE(group[0]->draft_end(&solo_draft, &solo_chance, 1, &solo_got).ok());
    // Slot 0's first three ids are the greedy ids of the prompt: the reference holds them below.
    if (plain.empty() && ids[0].size() >= 3) plain.assign(ids[0].begin(), ids[0].begin() + 3);
    solo_drafts_keep_the_undrafted_ids(*group[0], prompt, plain, solo_drafted, drafted_windows);
    if (const auto* solo = dynamic_cast<models::qwen4exp::serve::QfnSession*>(group[0]); solo != nullptr)
      stats = solo->engine->draft_stats;
    return 0;
  });
  if (check) platform::trace_settings().exp["dflash2_batch_check"] = 1;
  // The MTP start drafts its solo windows with the draft calibration.
  if (!check) platform::trace_settings().exp["mtp_rule"] = 1;
  const models::qwen4exp::serve::BatchDraftCheck before = models::qwen4exp::serve::batch_draft_check();
  // With DFlash 2 every commit and draft of the start captured, its drafts held to the model below.
  std::vector<models::qwen4exp::DflashCapture> dflash;
  if (check) models::qwen4exp::dflash_capture(&dflash);
  const auto [code, err] = test::run_family_in_process(o);
  models::qwen4exp::dflash_capture(nullptr);
  platform::trace_settings().exp.erase("dflash2_batch_check");
  platform::trace_settings().exp.erase("mtp_rule");
  const models::qwen4exp::serve::BatchDraftCheck& after = models::qwen4exp::serve::batch_draft_check();
  if (check) {
    // Both slots checked after every batch draft (two of them).
    EXPECT_GE(after.slots - before.slots, 4);
    EXPECT_GE(after.solo_ids - before.solo_ids, 4);
    EXPECT_EQ(after.differing_ids - before.differing_ids, 0);
    EXPECT_EQ(after.differing_slots - before.differing_slots, 0);
  } else {
    EXPECT_EQ(after.slots, before.slots);
  }
  ASSERT_EQ(code, 0) << err;
  if (!check) {
    // The calibrated solo windows were counted: the drafted ones offered position 0, and no
    // position was accepted more often than offered.
    EXPECT_GT(stats.offered[0], 0.0f);
    for (size_t k = 0; k < stats.offered.size(); ++k) EXPECT_LE(stats.accepted[k], stats.offered[k]) << k;
  } else {
    EXPECT_EQ(stats.offered[0], 0.0f);  // without mtp_rule nothing is counted
  }
  ASSERT_GE(ids[0].size(), kIds) << err;
  ASSERT_GE(ids[1].size(), kIds) << err;
  EXPECT_GE(drafted, 2);  // both slots carried a draft
  EXPECT_EQ(offered[0], offered[1]);
  // The probabilities bit for bit, and each a probability.
  ASSERT_EQ(chances[0].size(), chances[1].size());
  EXPECT_EQ(std::memcmp(chances[0].data(), chances[1].data(), chances[0].size() * sizeof(float)), 0);
  for (int i = 0; i < 2; ++i)
    for (size_t k = 0; k < chances[i].size(); ++k)
      if (offered[i][k] >= 0) {
        EXPECT_TRUE(a_probability(chances[i][k])) << "slot " << i << " draft " << k << ": " << chances[i][k];
      }
  EXPECT_EQ(refused.rfind("qwen4exp: drafts after a window the slot did not keep (slot 1, asked ", 0), 0u) << refused;
  EXPECT_EQ(std::vector<int32_t>(ids[0].begin(), ids[0].begin() + kIds),
            std::vector<int32_t>(ids[1].begin(), ids[1].begin() + kIds));
  // The solo draft.
  EXPECT_EQ(solo_got, 1) << err;
  EXPECT_TRUE(solo_draft >= 0 && solo_draft < 64) << solo_draft;
  EXPECT_TRUE(a_probability(solo_chance)) << solo_chance;
  // Slot 0's ids, where an earlier start on the same prompt gave the same ones, are held already
  // (the teacher-forced reference of the same ids is the same).
  if (ids[0] != held) expect_reference(prompt, ids[0]);
  held = ids[0];
  // The solo session's runs.
  ASSERT_EQ(plain.size(), 3u) << err;
  EXPECT_EQ(solo_drafted, plain);
  EXPECT_GE(drafted_windows, 1);
  EXPECT_NE(err.find("trevik serve: solo windows draft with"), std::string::npos) << err;
  if (check) {
    int members = 0;
    expect_drafts_follow_the_model(dflash, members);
    EXPECT_GE(members, 4);  // both slots' members of the two batch drafts
  }
}

// The start with the MTP draft layer at --spec 4 and --mtp-max-t 3 over windows of 2 rows: the
// layer's load captured its draft graphs for the windows it saw (3 drafts, at most what the 2-row
// windows leave), and the capture step, which holds the drafts to the start's window lengths,
// limits the layer to 2 drafts and captures its conditional draft graphs again for 2 steps, for
// every window of 1 to 4 rows. Without serve slots the elastic KV grows in steps of 16384 cells.
TEST_F(ServeBatch, TheStartCapturesTheMtpDraftGraphsForItsWindowLengths) {
  namespace q = models::qwen4exp;
  q::Options o;
  o.model = drafters_pack();
  o.tokens = {1};
  o.drafter = "mtp";
  o.spec = 4;
  o.spec_given = true;
  o.mtp_max_t = 3;
  o.batch_window_rows = 2;
  o.suffix_draft = 0;
  o.serve = true;
  int32_t capacity = 0, limit = -1;
  int64_t T = 0, kv_step = 0;
  std::vector<int64_t> steps;
  bool graphs = true, in_use = false;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    const auto* s = loaded.sessions.empty() ? nullptr : dynamic_cast<q::serve::QfnSession*>(loaded.sessions[0].get());
    if (s == nullptr || s->engine->refs.mtp == nullptr) return 1;
    const q::serve::QfnEngine& e = *s->engine;
    const q::MtpDrafter& d = *e.refs.mtp;
    in_use = e.mtp_on;
    capacity = e.capacity;
    limit = d.max_drafts;
    T = d.T;
    kv_step = e.kv_step;
    for (int64_t n = 1; n <= std::min<int64_t>(d.T, 8); ++n) {
      steps.push_back(d.cond_steps[0][static_cast<size_t>(n)]);
      graphs = graphs && d.cond_graphs[0][static_cast<size_t>(n)] != nullptr;
    }
    return 0;
  });
  const auto [code, err] = test::run_family_in_process(o);
  ASSERT_EQ(code, 0) << err;
  EXPECT_TRUE(in_use) << err;
  EXPECT_EQ(capacity, 2);
  EXPECT_EQ(T, 4);
  EXPECT_EQ(limit, 2);
  EXPECT_EQ(steps, (std::vector<int64_t>{2, 2, 2, 2}));
  EXPECT_TRUE(graphs);
  EXPECT_EQ(kv_step, 16384);
}

// One start for each drafter (with DFlash 2 its batch check on, with MTP the solo drafts'
// calibration, whose statistics count the drafted windows): its batch windows and drafts,
// then its solo session's drafted runs, held to the undrafted ids of the first start's solo
// session.
TEST_F(ServeBatch, BatchAndSoloDraftsOfEachDrafterKeepTheIds) {
  std::vector<int32_t> plain, held;
  for (const char* which : {"dflash2", "mtp"}) {
    SCOPED_TRACE(which);
    expect_batch_drafts_keep_ids(drafters_pack(), which, plain, held);
  }
}

// What one pass of the deferred-commit scenario leaves: both slots' ids, slot 1's parked cells
// and running state, and the paths after which a batch window's commit was still pending.
struct CommitPass {
  std::vector<int32_t> ids[2];
  std::vector<uint8_t> cells, state;
  std::vector<std::string> left_pending;
  std::string failure;
};

// With the MTP draft layer the slots draft in batches, so a batch window's kept rows are committed
// when the next path that reads the slot's state comes, not at the keep. Each such path runs after
// a batch round of slot 1: the batch draft, a draft end, slot 0's solo window, a prompt chunk,
// parking the cells, a checkpoint of the running state, resuming the slot from both, the batch
// window entry, the history marks and a new conversation; the next batch window itself is checked at every round.
// After each the commit has landed, and the ids, cells and running state are those of a pass that
// commits every batch window at its keep. The slots' conversations start from a one-token prompt:
// whether a commit has landed does not depend on the rows before it, and each row costs a window's
// share of the pass.
void commit_pass(models::qwen4exp::serve::QfnEngine& e, model::ModelSession* const* group, bool immediate,
                 CommitPass& out) {
  const std::vector<int32_t> prompt = {7};
  int32_t next[2] = {22, 22};
  int64_t position[2] = {1, 1};
  std::vector<int32_t> inputs[2];
  const auto fail = [&](const std::string& where, const std::string& why) {
    if (out.failure.empty()) out.failure = where + ": " + why;
    return false;
  };
  const auto read_prompt = [&](int i) {
    model::PrefillRequest chunk;
    chunk.ids = prompt.data();
    chunk.count = static_cast<int32_t>(prompt.size());
    chunk.remaining = chunk.count;
    const model::Result r = group[i]->prefill_chunk(chunk);
    next[i] = 22;
    position[i] = 1;
    inputs[i] = prompt;
    return r.ok() || fail("prompt", r.message);
  };
  // A batch round of slot 1 (slot 0 stays bound to the solo windows); its commit is left due.
  // The round counts both slots: slot 1 alone would take the solo windows.
  const auto round = [&](const char* after) {
    e.round_slots = 2;
    int32_t pick = -1, in = next[1];
    model::DecodeRequest w;
    w.tokens = &in;
    w.count = 1;
    w.position = position[1];
    w.picks = &pick;
    const model::Result ran = group[1]->decode_batch(&group[1], &w, 1);
    if (!ran.ok()) return fail(after, ran.message);
    if (e.batch_commit_due) out.left_pending.push_back(std::string("the batch window after ") + after);
    const int32_t kept = 1;
    const model::Result keep = group[1]->keep_rows(&group[1], &kept, 1);
    if (!keep.ok()) return fail(after, keep.message);
    out.ids[1].push_back(pick);
    inputs[1].push_back(in);
    next[1] = pick;
    position[1] += 1;
    if (!e.batch_commit_due) out.left_pending.push_back(std::string("no deferred commit after ") + after);
    std::string error;
    if (immediate && !e.batch_commit(error)) return fail(after, error);
    return true;
  };
  if (!read_prompt(0) || !read_prompt(1)) return;
  core::RunningStateRegions regions;
  core::StateBytes image;
  std::vector<model::KvCells> cells;
  std::pair<int64_t, int32_t> parked{};
  int64_t parked_cells = 0;
  std::vector<int32_t> parked_inputs;
  using Step = std::pair<const char*, std::function<bool()>>;
  const std::vector<Step> paths = {
      {"a batch draft",
       [&] {
         const model::DraftRequest ask{next[1], position[1], 1};
         const model::DraftRequest* one = &ask;
         // The slot's drafts stop at its own draft-confidence scale, here apart from the engine's.
         auto* slot = dynamic_cast<models::qwen4exp::serve::QfnSession*>(group[1]);
         if (slot == nullptr || e.refs.mtp == nullptr) return fail("draft", "not a qwen4exp slot with MTP drafts");
         const float scale = slot->cum.scale;
         slot->cum.scale = e.cum.scale + 0.125f;
         const model::Result r = group[1]->draft_batch(&group[1], &one, 1);
         const float threshold = e.refs.mtp->host_threshold;
         slot->cum.scale = scale;
         if (!r.ok()) return fail("draft", r.message);
         if (threshold != e.cum.scale + 0.125f) return fail("draft", "the drafter's threshold is not the slot's scale");
         // Checked before the draft ends, which waits for the commit too.
         if (e.batch_commit_due) out.left_pending.push_back("a batch draft");
         int32_t got = 0, id = -1;
         float p = 0.0f;
         return group[1]->draft_end(&id, &p, 1, &got).ok() || fail("draft end", "refused");
       }},
      {"a draft end",
       [&] {
         int32_t got = 0, id = -1;
         float p = 0.0f;
         const model::Result r = group[1]->draft_end(&id, &p, 1, &got);
         return r.ok() || fail("draft end", r.message);
       }},
      {"slot 0's solo window",
       [&] {
         int32_t pick = -1;
         model::DecodeRequest w;
         w.tokens = &next[0];
         w.count = 1;
         w.position = position[0];
         w.picks = &pick;
         model::Result r = group[0]->decode_window(w);
         const int32_t one = 1;
         if (r.ok()) r = group[0]->keep_rows(&group[0], &one, 1);
         if (!r.ok()) return fail("solo window", r.message);
         out.ids[0].push_back(pick);
         inputs[0].push_back(next[0]);
         next[0] = pick;
         position[0] += 1;
         return true;
       }},
      {"a prompt chunk",
       [&] {
         model::PrefillRequest chunk;
         chunk.ids = &next[1];
         chunk.start = position[1];
         chunk.count = 1;
         chunk.remaining = 1;
         const model::Result r = group[1]->prefill_chunk(chunk);
         if (!r.ok()) return fail("prompt chunk", r.message);
         inputs[1].push_back(next[1]);
         position[1] += 1;
         next[1] = 9;
         return true;
       }},
      {"parking the cells",
       [&] {
         parked_cells = position[1];
         const model::Result r = group[1]->read_cells(cells, position[1]);
         if (!r.ok()) return fail("cells", r.message);
         out.cells.clear();
         for (const model::KvCells& c : cells)
           for (const auto& part : c.parts) {
             std::vector<uint8_t> bytes(part.size());
             if (!part.read(bytes.data(), 0, bytes.size())) return fail("cells", "unreadable");
             out.cells.insert(out.cells.end(), bytes.begin(), bytes.end());
           }
         return !out.cells.empty() || fail("cells", "none");
       }},
      {"a checkpoint",
       [&] {
         parked = {position[1], next[1]};
         parked_inputs = inputs[1];
         const model::Result r = group[1]->checkpoint(position[1], true, regions);
         if (!r.ok()) return fail("checkpoint", r.message);
         image.resize(regions.leading.size() + regions.device_bytes());
         std::memcpy(image.data(), regions.leading.data(), regions.leading.size());
         std::string error;
         if (!regions.copy_out(image.data(), error)) return fail("checkpoint", error);
         out.state.assign(image.data(), image.data() + image.size());
         return true;
       }},
      {"resuming the slot",
       [&] {
         // The parked cells (the cell the round after them wrote stays), then the running state
         // of the checkpoint, from which the slot goes on: the round since then is dropped.
         model::Result r = group[1]->write_cells(cells, parked_cells);
         if (!r.ok()) return fail("cells back", r.message);
         if (e.batch_commit_due) out.left_pending.push_back("restoring the cells");
         r = group[1]->restore(parked.first, image);
         std::string error;
         if (!r.ok()) return fail("restore", r.message);
         if (!regions.copy_in(image.data(), error)) return fail("restore", error);
         position[1] = parked.first;
         next[1] = parked.second;
         inputs[1] = parked_inputs;
         return true;
       }},
      {"the batch window entry",
       [&] {
         model::DecodeRequest w;
         w.tokens = &next[1];
         w.count = 1;
         w.position = position[1];
         std::string error;
         auto* slot = dynamic_cast<models::qwen4exp::serve::QfnSession*>(group[1]);
         return (slot != nullptr && slot->batch_window(w, error)) || fail("batch window entry", error);
       }},
      {"the history marks",
       [&] {
         const model::Result r = group[1]->set_history(inputs[1].data(), static_cast<int64_t>(inputs[1].size()));
         return r.ok() || fail("history", r.message);
       }},
      {"a new conversation", [&] { return read_prompt(1); }},
  };
  for (const Step& path : paths) {
    if (!round(path.first)) return;
    if (!path.second()) return;
    if (e.batch_commit_due) out.left_pending.push_back(path.first);
  }
  round("the last path");
}

TEST_F(ServeBatch, ADeferredBatchCommitLandsBeforeEveryPathThatReadsTheSlot) {
  namespace q = models::qwen4exp;
  q::Options o = serve_options();
  o.model = drafters_pack();
  o.tokens = {1};
  o.drafter = "mtp";
  CommitPass deferred, immediate;
  bool drafting = false;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    if (loaded.sessions.size() != 2u) return 1;
    model::ModelSession* group[2] = {loaded.sessions[0].get(), loaded.sessions[1].get()};
    auto* s = dynamic_cast<q::serve::QfnSession*>(group[0]);
    if (s == nullptr) return 1;
    drafting = s->engine->slots_draft;
    commit_pass(*s->engine, group, false, deferred);
    commit_pass(*s->engine, group, true, immediate);
    return 0;
  });
  const auto [code, err] = test::run_family_in_process(o);
  ASSERT_EQ(code, 0) << err;
  ASSERT_TRUE(drafting) << err;
  ASSERT_EQ(deferred.failure, "") << err;
  ASSERT_EQ(immediate.failure, "") << err;
  // Every keep deferred its commit, and every path found it landed.
  EXPECT_EQ(deferred.left_pending, std::vector<std::string>{});
  ASSERT_EQ(deferred.ids[0].size(), 1u);
  ASSERT_EQ(deferred.ids[1].size(), 11u);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(deferred.ids[i], immediate.ids[i]) << "slot " << i;
  EXPECT_FALSE(deferred.cells.empty());
  EXPECT_TRUE(deferred.cells == immediate.cells);
  EXPECT_FALSE(deferred.state.empty());
  EXPECT_TRUE(deferred.state == immediate.state);
}

}  // namespace
}  // namespace serve_batch_cases
}  // namespace trevik::test
