// Solo windows with the MTP drafter on a served slot other than the main one (full-weight pack
// with its draft layer, --spec 2): the slot's solo windows draft from its own K/V store at its own
// position base, giving the main slot's ids and drafts on the same prompt bit for bit, and the
// main slot, bound again, drafts from its own context as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../support/temp_tree.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/draft/mtp_drafter.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "tests/models_qwen4exp/full_pack_drafts.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace serve_solo_draft_cases {
namespace {

namespace q = models::qwen4exp;
namespace qs = models::qwen4exp::serve;

// A drafted run: each window carries the draft the one before it left (at most one with
// --spec 2), kept as far as the window's own ids confirm it; after every window the session
// drafts.
struct DraftedRun {
  std::vector<int32_t> ids;
  std::vector<int32_t> drafts;  // the draft after each window (-1: none)
  std::vector<float> probs;     // its probability (-1: none)
  int32_t windows = 0, solo = 0, drafted = 0;
  int32_t next = 0;  // the token the next window extends, at `position`, with `draft` after it
  int64_t position = 0;
  int32_t draft = -1;
};

// Windows on session s until `count` more ids are kept (false on a failure, added to the test).
bool generate(qs::QfnSession& s, DraftedRun& run, size_t count) {
  const size_t target = run.ids.size() + count;
  while (run.ids.size() < target) {
    int32_t in[2] = {run.next, run.draft}, out[2] = {-1, -1};
    model::DecodeRequest w;
    w.tokens = in;
    w.count = run.draft >= 0 ? 2 : 1;
    w.position = run.position;
    w.picks = out;
    const model::Result ran = s.decode_window(w);
    if (!ran.ok()) {
      ADD_FAILURE() << "slot " << s.slot << ": " << ran.message;
      return false;
    }
    ++run.windows;
    run.solo += s.solo ? 1 : 0;
    run.drafted += w.count - 1;
    int32_t kept = w.count == 2 && out[0] == in[1] ? 2 : 1;
    model::ModelSession* self = &s;
    if (const model::Result r = s.keep_rows(&self, &kept, 1); !r.ok()) {
      ADD_FAILURE() << r.message;
      return false;
    }
    for (int32_t i = 0; i < kept; ++i) run.ids.push_back(out[i]);
    run.next = out[kept - 1];
    run.position += kept;
    const model::Result asked = s.draft({run.next, run.position, 1});
    if (!asked.ok()) {
      ADD_FAILURE() << "slot " << s.slot << "'s draft: " << asked.message;
      return false;
    }
    int32_t got = 0, id = -1;
    float p = -1.0f;
    if (!s.draft_end(&id, &p, 1, &got).ok()) return false;
    run.draft = got == 1 && id >= 0 && id < 64 ? id : -1;
    run.drafts.push_back(run.draft);
    run.probs.push_back(run.draft >= 0 ? p : -1.0f);
  }
  return true;
}

// The prompt but its last token read from position 0; the run starts at its last token.
DraftedRun started(qs::QfnSession& s, const std::vector<int32_t>& prompt) {
  DraftedRun run;
  model::PrefillRequest chunk;
  chunk.ids = prompt.data();
  chunk.count = static_cast<int32_t>(prompt.size()) - 1;
  chunk.remaining = chunk.count;
  const model::Result read = s.prefill_chunk(chunk);
  EXPECT_TRUE(read.ok()) << read.message;
  run.next = prompt.back();
  run.position = chunk.count;
  return run;
}

// The same windows, ids and drafts, the drafts' probabilities bit for bit.
void expect_same(const DraftedRun& got, const DraftedRun& want, size_t windows, const char* what) {
  SCOPED_TRACE(what);
  ASSERT_GE(got.drafts.size(), windows);
  ASSERT_GE(want.drafts.size(), windows);
  EXPECT_EQ(std::vector<int32_t>(got.drafts.begin(), got.drafts.begin() + windows),
            std::vector<int32_t>(want.drafts.begin(), want.drafts.begin() + windows));
  EXPECT_EQ(std::memcmp(got.probs.data(), want.probs.data(), windows * sizeof(float)), 0);
  const size_t ids = std::min(got.ids.size(), want.ids.size());
  EXPECT_EQ(std::vector<int32_t>(got.ids.begin(), got.ids.begin() + ids),
            std::vector<int32_t>(want.ids.begin(), want.ids.begin() + ids));
}

class ServeSoloDraft : public StageTest {
 protected:
  static void SetUpTestSuite() {
    tree_ = new TempTree();
    pack_ = tree_->path("drafters.trevik");
    std::string error;
    ASSERT_TRUE(pack_copy("drafters", full_pack_drafts::drafters_description, pack_, error)) << error;
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  static TempTree* tree_;
  static std::string pack_;
};

TempTree* ServeSoloDraft::tree_ = nullptr;
std::string ServeSoloDraft::pack_;

// One start with two slots and the MTP drafter. Slot 0 gives the references: 2 ids of prompt P,
// 2 of prompt Q. Slot 0 then reads P again and keeps 1 id, so that its context (the solo store)
// holds P and the draft of its next window while slot 1, alone in its round, reads Q and keeps 2
// ids: every window of slot 1 is a solo window on its copy (no batch window runs), drafts from
// slot 1's own K/V store at the slot's base (not a stale one the store held), and gives slot 0's
// ids and drafts of Q. Ending the binding puts the drafter back on the solo store and the main
// state. Slot 0 then goes on with P: its window, carrying the draft made before slot 1 ran, and
// the draft after it are those of its uninterrupted run of P. The prompts are 2 tokens, one read
// and one in the first window: each prompt row costs as much as a window's.
TEST_F(ServeSoloDraft, AnotherSlotDraftsFromItsOwnStoreAndTheMainSlotKeepsItsOwn) {
  q::Options o;
  o.model = pack_;
  o.tokens = {1};
  o.drafter = "mtp";
  o.spec = 2;
  o.spec_given = true;
  o.suffix_draft = 0;
  o.serve = true;
  o.max_running = 2;
  o.slots = 2;
  const std::vector<int32_t> P = {7, 22}, Q = {13, 5};
  bool reached = false;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    reached = true;
    if (loaded.sessions.size() != 2u) {
      ADD_FAILURE() << loaded.sessions.size() << " sessions";
      return 1;
    }
    auto* s0 = dynamic_cast<qs::QfnSession*>(loaded.sessions[0].get());
    auto* s1 = dynamic_cast<qs::QfnSession*>(loaded.sessions[1].get());
    if (s0 == nullptr || s1 == nullptr || s0->engine->refs.mtp == nullptr || s0->engine->drafter == nullptr) {
      ADD_FAILURE() << "no qwen4exp sessions with the MTP drafter";
      return 1;
    }
    qs::QfnEngine& e = *s0->engine;
    q::MtpDrafter& d = *e.refs.mtp;
    EXPECT_TRUE(e.mtp_on);
    EXPECT_EQ(d.slots, 2);
    // The references on slot 0.
    DraftedRun ref_p = started(*s0, P);
    if (!generate(*s0, ref_p, 2)) return 1;
    DraftedRun ref_q = started(*s0, Q);
    if (!generate(*s0, ref_q, 2)) return 1;
    EXPECT_GE(ref_p.drafted + ref_q.drafted, 1) << "no window carried a draft";
    // Slot 0 halfway through P.
    DraftedRun p = started(*s0, P);
    if (!generate(*s0, p, 1)) return 1;
    const size_t head = p.drafts.size();
    // Slot 1 alone on Q; after its read, its store's base as a picture hand-off could leave it
    // (the slot has no pictures: its windows read at base 0).
    EXPECT_TRUE(s1->stats_report(1).ok());
    const int64_t batch_windows = e.report_windows;
    DraftedRun one = started(*s1, Q);
    d.set_position_base(1, 9);
    if (!generate(*s1, one, 2)) return 1;
    EXPECT_EQ(one.solo, one.windows);
    EXPECT_EQ(e.report_windows, batch_windows);
    EXPECT_EQ(e.solo_slot, 1);
    EXPECT_NE(e.solo_state, e.refs.main_state);
    EXPECT_GE(one.drafted, 1) << "slot 1's windows carried no draft";
    expect_same(one, ref_q, ref_q.drafts.size(), "slot 1 on Q");
    // The solo drafts stop at the engine's draft-confidence scale.
    EXPECT_EQ(d.threshold, e.cum.scale);
    EXPECT_EQ(d.host_threshold, e.cum.scale);
    // The binding ends: the drafter is back on the solo store (live) and the main state, where
    // the batch windows' kept rows of the main slot find it.
    std::string error;
    EXPECT_TRUE(e.unbind_solo(error)) << error;
    EXPECT_EQ(d.solo_kv(), d.slots);
    EXPECT_EQ(d.live_store, d.slots);
    EXPECT_EQ(d.solo_state, e.refs.main_state);
    // Slot 0 goes on with P.
    if (!generate(*s0, p, 1)) return 1;
    EXPECT_EQ(e.solo_slot, 0);
    EXPECT_EQ(d.solo_state, e.refs.main_state);
    expect_same(p, ref_p, std::min(p.drafts.size(), ref_p.drafts.size()), "slot 0 on P after slot 1");
    EXPECT_GT(p.drafts.size(), head);
    EXPECT_GT(std::min(p.drafts.size(), ref_p.drafts.size()), head) << "no draft after slot 1's windows compared";
    return 0;
  });
  const auto [code, err] = run_family_in_process(o);
  ASSERT_TRUE(reached) << err;
  EXPECT_EQ(code, 0) << err;
}

}  // namespace
}  // namespace serve_solo_draft_cases
}  // namespace trevik::test
