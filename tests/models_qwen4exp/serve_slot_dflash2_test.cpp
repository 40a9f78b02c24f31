// Solo windows with the DFlash 2 drafter on a served slot other than the main one (full-weight
// pack with its drafters, --spec 2, two slots): the slot, alone in its round, is bound to the solo
// windows and drafts from its own rings, giving the main slot's drafts and ids on the same prompt
// bit for bit; unbound, the drafter is back on the main slot's rings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../support/temp_tree.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/draft/window_drafter.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "tests/models_qwen4exp/full_pack_drafts.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace serve_slot_dflash2_cases {
namespace {

namespace q = models::qwen4exp;
namespace qs = models::qwen4exp::serve;

// A drafted run: each window carries the draft the one before it left, kept as far as the
// window's own ids confirm it; after every window the session drafts.
struct SlotRun {
  std::vector<int32_t> ids, drafts;
  std::vector<float> probs;
  int32_t windows = 0, solo = 0;
  int32_t next = 0, draft = -1;
  int64_t position = 0;
};

// The prompt but its last token read from position 0; the run starts at its last token.
bool read_prompt(qs::QfnSession& s, const std::vector<int32_t>& prompt, SlotRun& run) {
  model::PrefillRequest chunk;
  chunk.ids = prompt.data();
  chunk.count = static_cast<int32_t>(prompt.size()) - 1;
  chunk.remaining = chunk.count;
  if (const model::Result read = s.prefill_chunk(chunk); !read.ok()) {
    ADD_FAILURE() << "slot " << s.slot << "'s read: " << read.message;
    return false;
  }
  run.next = prompt.back();
  run.position = chunk.count;
  return true;
}

// Windows until the run holds `count` ids.
bool generate(qs::QfnSession& s, size_t count, SlotRun& run) {
  model::ModelSession* self = &s;
  while (run.ids.size() < count) {
    int32_t in[2] = {run.next, run.draft}, out[2] = {-1, -1};
    model::DecodeRequest w;
    w.tokens = in;
    w.count = run.draft >= 0 ? 2 : 1;
    w.position = run.position;
    w.picks = out;
    model::Result ran = s.decode_window(w);
    int32_t kept = w.count == 2 && out[0] == in[1] ? 2 : 1;
    if (ran.ok()) ran = s.keep_rows(&self, &kept, 1);
    if (!ran.ok()) {
      ADD_FAILURE() << "slot " << s.slot << ": " << ran.message;
      return false;
    }
    ++run.windows;
    run.solo += s.solo ? 1 : 0;
    for (int32_t i = 0; i < kept; ++i) run.ids.push_back(out[i]);
    run.next = out[kept - 1];
    run.position += kept;
    const model::Result asked = s.draft({run.next, run.position, 1});
    int32_t got = 0, id = -1;
    float p = -1.0f;
    if (!asked.ok() || !s.draft_end(&id, &p, 1, &got).ok()) {
      ADD_FAILURE() << "slot " << s.slot << "'s draft: " << asked.message;
      return false;
    }
    run.draft = got == 1 && id >= 0 && id < 64 ? id : -1;
    run.drafts.push_back(run.draft);
    run.probs.push_back(run.draft >= 0 ? p : -1.0f);
  }
  return true;
}

class ServeSlotDflash2 : public StageTest {
 protected:
  TempTree tree_;
};

// Slot 0 gives the references: 2 ids of prompt P, 1 of prompt Q. Slot 0 then reads P again and
// keeps 1 id, so that its rings hold P while slot 1, alone in its rounds, reads Q and keeps 1
// id: every window of slot 1 is solo, on its copy, drafting from its own rings, and gives slot
// 0's drafts of Q. Unbound, the drafter is back on slot 0's rings: slot 0 goes on with P and its
// windows and drafts are those of its uninterrupted run.
TEST_F(ServeSlotDflash2, AnotherSlotsSoloWindowsDraftFromItsOwnRings) {
  const std::string pack = tree_.path("drafters.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("drafters", full_pack_drafts::drafters_description, pack, error)) << error;
  q::Options o;
  o.model = pack;
  o.tokens = {1};
  o.drafter = "dflash2";
  o.spec = 2;
  o.spec_given = true;
  o.suffix_draft = 0;
  o.serve = true;
  o.max_running = 2;
  o.slots = 2;
  o.max_context = 64;
  // Two tokens each: one read, one in the first window (each prompt row costs as much as a
  // window's).
  const std::vector<int32_t> P = {7, 22}, Q = {13, 5};
  SlotRun ref_p, ref_q, p, one;
  int32_t bound = -1;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    if (loaded.sessions.size() != 2u) return 1;
    auto* s0 = dynamic_cast<qs::QfnSession*>(loaded.sessions[0].get());
    auto* s1 = dynamic_cast<qs::QfnSession*>(loaded.sessions[1].get());
    if (s0 == nullptr || s1 == nullptr) return 1;
    qs::QfnEngine& e = *s0->engine;
    if (!e.dflash2_on || dynamic_cast<q::Dflash2WindowDrafter*>(e.drafter) == nullptr) {
      ADD_FAILURE() << "the engine drafts without DFlash 2";
      return 1;
    }
    if (!read_prompt(*s0, P, ref_p) || !generate(*s0, 2, ref_p)) return 1;
    if (!read_prompt(*s0, Q, ref_q) || !generate(*s0, 1, ref_q)) return 1;
    if (!read_prompt(*s0, P, p) || !generate(*s0, 1, p)) return 1;
    // Slot 1 alone in its rounds: its windows go solo.
    EXPECT_TRUE(s1->stats_report(1).ok());
    if (!read_prompt(*s1, Q, one) || !generate(*s1, 1, one)) return 1;
    bound = e.solo_slot;
    std::string why;
    EXPECT_TRUE(e.unbind_solo(why)) << why;
    return generate(*s0, 2, p) ? 0 : 1;
  });
  const auto [code, err] = run_family_in_process(o);
  ASSERT_EQ(code, 0) << err;
  EXPECT_EQ(bound, 1);
  EXPECT_EQ(one.solo, one.windows) << "slot 1 ran batch windows";
  ASSERT_FALSE(ref_p.drafts.empty());
  EXPECT_GE(ref_p.drafts.front(), 0) << "the first window left no draft";
  for (const auto& [got, want] : {std::pair{&one, &ref_q}, std::pair{&p, &ref_p}}) {
    SCOPED_TRACE(got == &one ? "slot 1 on Q" : "slot 0 on P after slot 1");
    EXPECT_EQ(got->ids, want->ids);
    EXPECT_EQ(got->drafts, want->drafts);
    ASSERT_EQ(got->probs.size(), want->probs.size());
    EXPECT_EQ(std::memcmp(got->probs.data(), want->probs.data(), want->probs.size() * sizeof(float)), 0);
  }
}

}  // namespace
}  // namespace serve_slot_dflash2_cases
}  // namespace trevik::test
