// The serve engine's start-up work on the full-weight MoE pack with two slots: the batch window
// graphs captured before the first request, and the prompt path warmed by internal prompts on
// session 0, which leave the session's cells and state, the cache's slots and the statistics as
// they were.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../support/qwen4exp/forward_ref.h"
#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "core/expert_cache.h"
#include "core/expert_profile.h"
#include "core/expert_source.h"
#include "model/serve_entry.h"
#include "model/session_args.h"
#include "pack/load_ledger.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "models/qwen4exp/state/native_state.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace serve_warm_up_cases {
namespace {

namespace q = models::qwen4exp;
namespace qs = models::qwen4exp::serve;

class ServeWarmUp : public StageTest {
 protected:
  TempTree tree_;
};

// What a warm-up may leave behind, read off the engine and slot 0.
struct Leftovers {
  int64_t backed0 = 0, backed1 = 0, ceiling = 0, cache_slots = 0;
  std::vector<int32_t> slot_of;
  size_t lent = 0;
  std::vector<float> route_counts;
  int64_t cpu_jobs = 0, vram_hits = 0, report_windows = 0, report_rows = 0;
  int32_t before_last = 0, last = 0;
  bool header_read = false;
};

Leftovers leftovers(qs::QfnEngine& e, qs::QfnSession& s0) {
  Leftovers l;
  l.backed0 = e.slot_state(0)->cells_backed();
  l.backed1 = e.slot_state(1)->cells_backed();
  l.ceiling = e.kv_ceiling();
  l.cache_slots = e.refs.cache->usable_slots;
  l.slot_of = *e.refs.vram_slot_of;
  for (const qs::PromptCard& c : e.prompt_cards) l.lent += c.lent.size();
  l.route_counts = e.pool_window.route_counts;
  l.cpu_jobs = e.pool_window.cpu_jobs;
  l.vram_hits = e.pool_window.vram_hits;
  l.report_windows = e.report_windows;
  l.report_rows = e.report_rows;
  core::RunningStateRegions regions;
  qs::StateHeader h;
  std::string error;
  l.header_read = s0.checkpoint(0, true, regions).ok() && qs::read_state_header(regions.leading, h, error);
  l.before_last = h.before_last;
  l.last = h.last;
  return l;
}

// One started engine. The start captured the zero-doorbell batch windows of every row count up
// to the capacity. At 4096 cells of context the slots' KV is whole, so the start does not warm the
// prompt path (in the host flavour the two full-length prompts, 65 and 289 tokens at a chunk of
// 64 with elastic KV, take about 48 s on this pack); the warm-up's two internal prompts run here
// at 6 and 3 tokens, through the prompt reader, with marked statistics. Afterwards slot 0 backs
// the cells it backed before, every expert is in its slot with its bytes and nothing stays lent, the counts carry the marks, and the slot's state holds no
// history (a fresh conversation). A prompt served on the warmed slot then gives the reference's id.
TEST_F(ServeWarmUp, TheStartCapturesBatchGraphsAndTheWarmUpLeavesNothingBehind) {
  const std::string pack = tree_.path("moe.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("full_moe", qwen4exp_full_moe_description, pack, error)) << error;
  q::Options o = full_generate_options(pack);
  // Every expert profiled, so each has a VRAM slot.
  o.expert_cache = -1;
  o.expert_profile = tree_.path("experts.prof");
  std::vector<core::ExpertPair> ranked;
  for (int32_t l = 0; l < 4; ++l)
    for (int32_t x = 0; x < 4; ++x) ranked.emplace_back(l, x);
  ASSERT_TRUE(core::write_expert_profile(o.expert_profile, 4, 4, ranked, error)) << error;
  o.serve = true;
  o.max_running = 2;
  o.slots = 2;
  o.max_context = 4096;
  o.short_read = 3;  // low, so that the short internal prompts take the prompt reader
  o.prefill_given = true;
  o.prefill_chunk = 8;
  // The sizing's budget for the start's batch graphs (a fixed cache sizes nothing).
  o.batch_row_bytes = 64 * 1048576;
  const std::vector<int32_t> prompt(o.tokens.begin(), o.tokens.end());

  bool reached = false, all_graphs = false, due = true, again = false, report_open = true;
  int64_t checked = 0;
  std::string misplaced;  // the experts whose slot does not hold their bytes
  int32_t capacity = 0, graphs = 0, pick = -1;
  std::vector<int64_t> lengths;
  std::string failed;  // what stopped the entry (its standard output is dropped)
  Leftovers before, after;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    reached = true;
    auto* s0 = loaded.sessions.size() == 2 ? dynamic_cast<qs::QfnSession*>(loaded.sessions.front().get()) : nullptr;
    if (s0 == nullptr) {
      failed = std::string() + "not two qwen4exp sessions";
      return 1;
    }
    qs::QfnEngine& e = *s0->engine;
    report_open = pack::load_ledger().figures().active;
    capacity = e.capacity;
    all_graphs = e.batch_graphs_all;
    for (int32_t rows = 1; rows <= capacity; ++rows) {
      const auto w = e.verify.batch_graphs.find(e.verify.batch_key(rows));
      const auto c = e.verify.batch_commit_graphs.find(rows);
      graphs += w != e.verify.batch_graphs.end() && w->second != nullptr && c != e.verify.batch_commit_graphs.end() &&
                        c->second != nullptr
                    ? 1
                    : 0;
    }
    // Marked statistics: a warm-up that clears them or adds to them shows.
    e.pool_window.route_counts.assign(16, 1.5f);
    e.pool_window.cpu_jobs = 7;
    e.pool_window.vram_hits = 11;
    e.report_windows = 3;
    e.report_rows = 5;
    due = e.warm_up_due();
    lengths = e.warm_lengths;
    if (e.prompt_cards.size() != 1 || e.refs.cache == nullptr) {
      failed = "the start made no prompt card over the cache";
      return 1;
    }
    before = leftovers(e, *s0);
    again = e.warm_prompts(*s0, 6, 3);
    after = leftovers(e, *s0);
    lengths.insert(lengths.end(), e.warm_lengths.begin(), e.warm_lengths.end());
    const core::ExpertCache& cache = *e.refs.cache;
    for (int64_t l = 0; l < 4; ++l)
      for (int64_t x = 0; x < 4; ++x) {
        const int32_t slot = after.slot_of[static_cast<size_t>(l * 4 + x)];
        std::vector<uint8_t> got(static_cast<size_t>(e.layer_blob_bytes(l)));
        const void* want = e.refs.expert_source->blob(l, x);
        const bool holds = slot >= 0 &&
                           cudaMemcpy(got.data(), cache.slot_ptr(slot), got.size(), cudaMemcpyDeviceToHost) == cudaSuccess &&
                           want != nullptr && std::memcmp(got.data(), want, got.size()) == 0;
        if (!holds) misplaced += std::to_string(l) + "/" + std::to_string(x) + " ";
        ++checked;
      }
    // A prompt on the warmed slot: read but its last token, then that token's window.
    model::PrefillRequest p;
    p.ids = prompt.data();
    p.count = static_cast<int32_t>(prompt.size()) - 1;
    p.remaining = p.count;
    p.last_row = p.count;
    const model::Result served = s0->prefill_chunk(p);
    if (!served.ok()) {
      failed = std::string() + served.message;
      return 1;
    }
    model::DecodeRequest w;
    w.tokens = &prompt.back();
    w.count = 1;
    w.position = p.count;
    w.last_pick = &pick;
    const model::Result ran = s0->decode_window(w);
    if (!ran.ok()) failed = ran.message;
    return ran.ok() ? 0 : 1;
  });
  const auto [code, err] = run_family_in_process(o);
  model::set_serve_entry(nullptr);
  ASSERT_TRUE(reached) << err;
  ASSERT_EQ(failed, "");
  ASSERT_EQ(code, 0) << err;

  // Every expert of this pack is in VRAM: the zero-doorbell windows' row counts, all of them.
  EXPECT_EQ(graphs, capacity) << err;
  EXPECT_GE(capacity, 2);
  EXPECT_TRUE(all_graphs);
  EXPECT_NE(err.find("trevik serve: batch window graphs: " + std::to_string(capacity) + " row counts up to " +
                     std::to_string(capacity) + " captured at the start in "),
            std::string::npos)
      << err;
  // The capture step ended the load report with its last "weights" line.
  EXPECT_FALSE(report_open);
  const size_t weights = err.rfind("trevik load: weights ");
  EXPECT_NE(weights, std::string::npos) << err;
  EXPECT_GT(weights, err.find("trevik verify: batch windows of up to 2 sequences")) << err;
  // The whole KV: the start did not warm the prompt path; the warm-up here read both prompts.
  EXPECT_FALSE(due);
  EXPECT_NE(err.find("trevik serve: prompt path warmed by two internal prompts of 6 and 3 tokens (both read) in "),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("internal prompts of 6 and 3 tokens (both read)"),
            err.rfind("internal prompts of 6 and 3 tokens (both read)"));
  EXPECT_NE(err.find("prefill 6 tokens in 1 chunks"), std::string::npos) << err;
  EXPECT_EQ(checked, 16);
  EXPECT_EQ(misplaced, "");
  EXPECT_TRUE(again) << err;
  EXPECT_EQ(lengths, (std::vector<int64_t>{6, 3}));
  EXPECT_EQ(before.backed0, before.backed1);
  EXPECT_EQ(after.backed0, before.backed0);
  EXPECT_EQ(after.backed0, after.backed1);
  EXPECT_EQ(after.ceiling, before.ceiling);
  EXPECT_EQ(after.cache_slots, before.cache_slots);
  EXPECT_EQ(after.slot_of, before.slot_of);
  EXPECT_EQ(after.lent, 0u);
  EXPECT_EQ(after.route_counts, before.route_counts);
  EXPECT_EQ(after.cpu_jobs, 7);
  EXPECT_EQ(after.vram_hits, 11);
  EXPECT_EQ(after.report_windows, 3);
  EXPECT_EQ(after.report_rows, 5);
  ASSERT_TRUE(after.header_read);
  EXPECT_EQ(after.before_last, -1);
  EXPECT_EQ(after.last, -1);

  const qwen4exp_ref::Forward f(qwen4exp_full_moe_description(), qwen4exp_full_moe_shape());
  qwen4exp_ref::expect_reference_ids(f, prompt, {pick}, 64, 1e-2);
}

// The expert profile across starts: a start given --expert-profile-save whose file exists places
// its cache from that file (not from --expert-profile), and its end writes the file anew from the
// run: the experts in VRAM first, then the others, the one the run routed most ahead of them, the
// rest in the order the start read. 8 of the pack's 16 experts fit the cache.
TEST_F(ServeWarmUp, AStartReadsTheSavedProfileAndItsEndSavesIt) {
  const std::string pack = tree_.path("moe.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("full_moe", qwen4exp_full_moe_description, pack, error)) << error;
  q::Options o = full_generate_options(pack);
  o.serve = true;
  o.expert_cache = 8;
  o.expert_profile = tree_.path("start.prof");
  o.profile_save = tree_.path("saved.prof");
  std::vector<core::ExpertPair> start, saved;
  for (int32_t l = 0; l < 4; ++l)
    for (int32_t x = 0; x < 4; ++x) {
      start.emplace_back(l, x);
      saved.emplace_back(3 - l, 3 - x);  // the last experts first
    }
  ASSERT_TRUE(core::write_expert_profile(o.expert_profile, 4, 4, start, error)) << error;
  ASSERT_TRUE(core::write_expert_profile(o.profile_save, 4, 4, saved, error)) << error;

  std::vector<int32_t> slot_of;
  std::string failed;
  const int64_t routed = 1 * 4 + 1;  // expert 1 of layer 1: ranked 11th of the read file, not in VRAM
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    auto* s0 = loaded.sessions.empty() ? nullptr : dynamic_cast<qs::QfnSession*>(loaded.sessions.front().get());
    if (s0 == nullptr || s0->engine->tier == nullptr || s0->engine->tier->profile_sums.size() != 16u) {
      failed = "no adaptive tier that saves a profile";
      return 1;
    }
    qs::QfnEngine& e = *s0->engine;
    slot_of = *e.refs.vram_slot_of;
    // What the rounds sum of the routing counts.
    e.tier->profile_sums[static_cast<size_t>(routed)] = 5.0;
    return 0;
  });
  const auto [code, err] = run_family_in_process(o);
  model::set_serve_entry(nullptr);
  ASSERT_EQ(failed, "") << err;
  ASSERT_EQ(code, 0) << err;
  EXPECT_NE(err.find("profile " + o.profile_save + ": 16 ranked pairs"), std::string::npos) << err;
  EXPECT_NE(err.find("trevik serve: expert profile saved to " + o.profile_save + " (exit)\n"), std::string::npos)
      << err;
  // The cache holds the read file's first 8 experts.
  ASSERT_EQ(slot_of.size(), 16u);
  std::vector<int64_t> want;
  for (size_t i = 0; i < saved.size(); ++i) {
    const int64_t f = int64_t{saved[i].first} * 4 + saved[i].second;
    EXPECT_EQ(slot_of[static_cast<size_t>(f)] >= 0, i < 8) << f;
    if (i < 8) want.push_back(f);
  }
  ASSERT_EQ(slot_of[static_cast<size_t>(routed)], -1);
  want.push_back(routed);
  for (size_t i = 8; i < saved.size(); ++i)
    if (const int64_t f = int64_t{saved[i].first} * 4 + saved[i].second; f != routed) want.push_back(f);
  std::vector<core::ExpertPair> got;
  uint64_t slots = 0;
  ASSERT_TRUE(core::read_expert_profile(o.profile_save, 4, 4, got, slots, error)) << error;
  std::vector<int64_t> order;
  for (const core::ExpertPair& p : got) order.push_back(int64_t{p.first} * 4 + p.second);
  EXPECT_EQ(order, want);
}

// The warm-up's ids on a vocabulary: a vocabulary of 5000 rows or more (or an unknown one, 0)
// reads them as they are; a smaller one takes each id it lacks modulo its size.
TEST(ServeWarmUpRules, TheIdsFitTheVocabulary) {
  const std::vector<int32_t> plain = qs::warm_up_ids(40);
  for (const int64_t vocab : {int64_t{0}, int64_t{5000}, int64_t{4096}, int64_t{64}}) {
    const std::vector<int32_t> ids = qs::warm_up_ids_within(40, vocab);
    ASSERT_EQ(ids.size(), plain.size()) << vocab;
    for (size_t i = 0; i < ids.size(); ++i) {
      const int32_t want = vocab > 0 && plain[i] >= vocab ? static_cast<int32_t>(plain[i] % vocab) : plain[i];
      EXPECT_EQ(ids[i], want) << vocab << " " << i;
    }
  }
  EXPECT_EQ(qs::warm_up_ids_within(3, 64), (std::vector<int32_t>{3300 % 64, 2626 % 64, 1642 % 64}));
  EXPECT_EQ(qs::warm_up_ids_within(3, 5000), (std::vector<int32_t>{3300, 2626, 1642}));
}

}  // namespace
}  // namespace serve_warm_up_cases
}  // namespace trevik::test
