// Drafts over a layer split: the full-weight MoE pack with its MTP draft layer served at
// --spec 2 on two emulated cards cut at layer 2 (layers 0-1 on CUDA0, 2-3 and the head on
// CUDA1). The draft layer lives on CUDA0 beside its own copy of the head and takes the final
// rows the last stage leaves on CUDA1: a served prompt read's rows from the last stage's prompt
// reader, solo drafts through its relay, batch drafts and the rows each batch window keeps for a
// slot's K/V store copied over. Every expert sits in a card's
// cache, so the rows reach the drafter exactly: the drafts, their probabilities and the ids are
// the one-card server's bit for bit, and the greedy ids the reference's.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../support/qwen4exp/forward_ref.h"
#include "../support/qwen4exp/greedy_check.h"
#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "tests/models_qwen4exp/full_pack_drafts.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/models_qwen4exp/two_card_fixture.h"
#include "tests/support/description_copy.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace split_drafts_cases {
namespace {

namespace q = models::qwen4exp;
namespace qs = models::qwen4exp::serve;
namespace pg = tools::packgen;

// The MoE pack with its MTP draft layer, described once a build (an earlier process's copy read
// where there is one).
const pg::PackSpec& moe_mtp_description() {
  static const pg::PackSpec described = description_copy("qwen4exp_full_moe_mtp", [] {
    pg::PackSpec spec = qwen4exp_full_moe_description();
    full_pack_drafts::add_mtp_layer(qwen4exp_full_moe_spec(), spec);
    return spec;
  });
  return described;
}

// One session's drafted run: each window carries the draft the one before left (one at most at
// --spec 2), kept as far as the window's own ids confirm it.
struct DraftRun {
  std::vector<int32_t> ids;     // kept ids, in order
  std::vector<int32_t> drafts;  // the draft after each window (-1: none)
  std::vector<float> probs;     // its probability (-1: none)
  int32_t next = 0, draft = -1;
  int64_t position = 0;
};

// What a start gave: per session its run, the stages, the drafter in use.
struct Served {
  int code = -1;
  std::string err;
  int32_t stages = 0;
  bool drafting = false;
  DraftRun runs[2];
};

constexpr int32_t kVocab = 64;

void take_draft(DraftRun& r, int32_t got, int32_t id, float p) {
  r.draft = got == 1 && id >= 0 && id < kVocab ? id : -1;
  r.drafts.push_back(r.draft);
  r.probs.push_back(r.draft >= 0 ? p : -1.0f);
}

int32_t kept_of(const int32_t* in, const int32_t* out, int32_t count) {
  return count == 2 && out[0] == in[1] ? 2 : 1;
}

// The prompt but its last token read from position 0 (through the engine's windows).
bool read_prompt(model::ModelSession& s, const std::vector<int32_t>& prompt, DraftRun& r) {
  model::PrefillRequest chunk;
  chunk.ids = prompt.data();
  chunk.count = static_cast<int32_t>(prompt.size()) - 1;
  chunk.remaining = chunk.count;
  const model::Result read = s.prefill_chunk(chunk);
  if (!read.ok()) {
    ADD_FAILURE() << "the prompt read: " << read.message;
    return false;
  }
  r.next = prompt.back();
  r.position = chunk.count;
  return true;
}

// Solo windows of the one session until `count` ids are kept, a solo draft after each.
bool solo_run(model::ModelSession& s, DraftRun& r, size_t count) {
  model::ModelSession* self = &s;
  while (r.ids.size() < count) {
    int32_t in[2] = {r.next, r.draft}, out[2] = {-1, -1};
    model::DecodeRequest w;
    w.tokens = in;
    w.count = r.draft >= 0 ? 2 : 1;
    w.position = r.position;
    w.picks = out;
    model::Result ran = s.decode_window(w);
    int32_t kept = kept_of(in, out, w.count);
    if (ran.ok()) ran = s.keep_rows(&self, &kept, 1);
    if (!ran.ok()) {
      ADD_FAILURE() << "a solo window at " << r.position << ": " << ran.message;
      return false;
    }
    for (int32_t i = 0; i < kept; ++i) r.ids.push_back(out[i]);
    r.next = out[kept - 1];
    r.position += kept;
    const model::Result asked = s.draft({r.next, r.position, 1});
    int32_t got = 0, id = -1;
    float p = -1.0f;
    if (!asked.ok() || !s.draft_end(&id, &p, 1, &got).ok()) {
      ADD_FAILURE() << "a solo draft: " << asked.message;
      return false;
    }
    take_draft(r, got, id, p);
  }
  return true;
}

// Batch windows of both slots until each kept `count` ids, one batch draft over both after each.
bool batch_run(model::ModelSession* const* group, DraftRun* r, size_t count) {
  while (r[0].ids.size() < count || r[1].ids.size() < count) {
    int32_t in[2][2] = {}, out[2][2] = {{-1, -1}, {-1, -1}};
    model::DecodeRequest w[2];
    for (int i = 0; i < 2; ++i) {
      in[i][0] = r[i].next;
      in[i][1] = r[i].draft;
      w[i].tokens = in[i];
      w[i].count = r[i].draft >= 0 ? 2 : 1;
      w[i].position = r[i].position;
      w[i].picks = out[i];
    }
    model::Result ran = group[0]->decode_batch(group, w, 2);
    int32_t kept[2];
    for (int i = 0; i < 2; ++i) kept[i] = kept_of(in[i], out[i], w[i].count);
    if (ran.ok()) ran = group[0]->keep_rows(group, kept, 2);
    if (!ran.ok()) {
      ADD_FAILURE() << "a batch window: " << ran.message;
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      for (int32_t k = 0; k < kept[i]; ++k) r[i].ids.push_back(out[i][k]);
      r[i].next = out[i][kept[i] - 1];
      r[i].position += kept[i];
    }
    const model::DraftRequest asks[2] = {{r[0].next, r[0].position, 1}, {r[1].next, r[1].position, 1}};
    const model::DraftRequest* pointers[2] = {&asks[0], &asks[1]};
    const model::Result asked = group[0]->draft_batch(group, pointers, 2);
    if (!asked.ok()) {
      ADD_FAILURE() << "a batch draft: " << asked.message;
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      int32_t got = 0, id = -1;
      float p = -1.0f;
      if (!group[i]->draft_end(&id, &p, 1, &got).ok()) return false;
      take_draft(r[i], got, id, p);
    }
  }
  return true;
}

// One start: without slots a solo run of the prompt; with two slots both slots' runs in batch
// windows (slot 1 on the second prompt).
Served serve(q::Options o, const std::vector<int32_t>* prompts, size_t ids) {
  Served out;
  const bool slots = o.max_running > 0;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    if (loaded.sessions.size() != (slots ? 2u : 1u)) {
      ADD_FAILURE() << loaded.sessions.size() << " sessions";
      return 1;
    }
    auto* first = dynamic_cast<qs::QfnSession*>(loaded.sessions[0].get());
    if (first == nullptr) return 1;
    qs::QfnEngine& e = *first->engine;
    out.stages = e.stage_count;
    out.drafting = e.drafter != nullptr;
    if (!slots) return read_prompt(*first, prompts[0], out.runs[0]) && solo_run(*first, out.runs[0], ids) ? 0 : 1;
    model::ModelSession* group[2] = {loaded.sessions[0].get(), loaded.sessions[1].get()};
    for (int i = 0; i < 2; ++i)
      if (!read_prompt(*group[i], prompts[i], out.runs[i])) return 1;
    return batch_run(group, out.runs, ids) ? 0 : 1;
  });
  const auto [code, err] = run_family_in_process(o);
  out.code = code;
  out.err = err;
  return out;
}

class SplitDrafts : public TwoCardStageTest {
 protected:
  q::Options served(const std::string& pack, bool slots) {
    q::Options o = peer_generate_options(tree_.path("experts.prof"), pack);
    o.serve = true;
    o.max_context = 64;
    o.drafter = "mtp";
    o.spec = 2;
    o.reproducible = true;
    o.prefill_cpu_share = 0;
    // Without slots the prompt goes through the prompt reader (over the split the stages'
    // readers in a chain), which hands the draft layer its rows; with slots through windows.
    o.short_read = slots ? 64 : 1;
    o.slots = slots ? 2 : 0;
    o.max_running = slots ? 2 : 0;
    return o;
  }
  // The same script on one card holding all 16 experts and on the split; the split's drafts,
  // probabilities and ids are the one card's, and each slot's greedy ids the reference's.
  void expect_split_drafts_as_one_card(bool slots) {
    constexpr size_t ids = 2;  // a window without a draft, then one carrying the draft it left
    const std::string pack = tree_.path("moe_mtp.trevik");
    std::string error;
    ASSERT_TRUE(pack_copy("moe_mtp", moe_mtp_description, pack, error)) << error;
    const std::vector<int32_t> prompts[2] = {{7, 22, 41}, {5, 19, 3}};
    q::Options one = on_one_card(served(pack, slots));
    const Served alone = serve(one, prompts, ids);
    ASSERT_EQ(alone.code, 0) << alone.err;
    EXPECT_EQ(alone.stages, 1);
    q::Options two = on_split(served(pack, slots));
    const Served split = serve(two, prompts, ids);
    ASSERT_EQ(split.code, 0) << split.err;
    ASSERT_EQ(split.stages, 2);
    EXPECT_TRUE(split.drafting) << split.err;
    // The final head is CUDA1's; the draft layer reads a head of its own on CUDA0.
    EXPECT_NE(split.err.find("trevik generate: native head for the draft layer: "), std::string::npos) << split.err;
    const qwen4exp_ref::Forward f(moe_mtp_description(), qwen4exp_full_moe_shape());
    for (int i = 0; i < (slots ? 2 : 1); ++i) {
      SCOPED_TRACE("session " + std::to_string(i));
      const DraftRun& a = alone.runs[i];
      const DraftRun& b = split.runs[i];
      ASSERT_GE(a.ids.size(), ids);
      EXPECT_EQ(b.ids, a.ids);
      EXPECT_EQ(b.drafts, a.drafts);
      ASSERT_EQ(b.probs.size(), a.probs.size());
      EXPECT_EQ(std::memcmp(b.probs.data(), a.probs.data(), a.probs.size() * sizeof(float)), 0);
      // The second window carried the draft the first one left.
      ASSERT_FALSE(a.drafts.empty());
      EXPECT_GE(a.drafts.front(), 0);
      // 1e-2: the tie tolerance of this pack's runs, as in its generate tests.
      qwen4exp_ref::expect_reference_ids(f, prompts[i], std::vector<int32_t>(b.ids.begin(), b.ids.begin() + ids),
                                         kVocab, 1e-2);
    }
  }
};

// Without slots the prompt goes through the stages' chained prompt readers, whose last hands the
// draft layer the prompt's rows, and every window is solo: the draft layer reads the rows the
// last stage's window left on CUDA1 through its relay and drafts with the head on CUDA0.
TEST_F(SplitDrafts, SoloDraftsOverTwoCardsAreTheOneCardServersDrafts) {
  expect_split_drafts_as_one_card(false);
}

// With two slots every window over the split is a batch window: each window's kept rows wait
// for the slot's K/V store and its rows go to the slot's batch draft, both taken from CUDA1.
TEST_F(SplitDrafts, BatchDraftsOverTwoCardsAreTheOneCardServersDrafts) {
  expect_split_drafts_as_one_card(true);
}

}  // namespace
}  // namespace split_drafts_cases
}  // namespace trevik::test
