// The prompt warm-up's reads leave the statistics as they were, on the full-weight MoE pack with
// 8 of its 16 experts in the cache, so that the internal prompts' windows run CPU experts and
// count routes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "core/expert_profile.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace serve_warm_up_counts_cases {
namespace {

namespace q = models::qwen4exp;
namespace qs = models::qwen4exp::serve;

class ServeWarmUpCounts : public StageTest {
 protected:
  TempTree tree_;
};

// The pool window's counts and the batch report.
struct Counts {
  std::vector<float> route_counts;
  int64_t cpu_jobs = 0, cpu_entries = 0, vram_hits = 0, misses = 0, entries = 0, windows = 0, rows = 0;
  bool operator==(const Counts&) const = default;
};

Counts counts_of(const qs::QfnEngine& e) {
  Counts c;
  c.route_counts = e.pool_window.route_counts;
  c.cpu_jobs = e.pool_window.cpu_jobs;
  c.cpu_entries = e.pool_window.cpu_entries;
  c.vram_hits = e.pool_window.vram_hits;
  c.misses = e.pool_window.misses;
  c.entries = e.pool_window.entries_total;
  c.windows = e.report_windows;
  c.rows = e.report_rows;
  return c;
}

void mark(qs::QfnEngine& e) {
  e.pool_window.route_counts.assign(16, 1.5f);
  e.pool_window.cpu_jobs = 7;
  e.pool_window.cpu_entries = 9;
  e.pool_window.vram_hits = 11;
  e.pool_window.misses = 13;
  e.pool_window.entries_total = 17;
  e.report_windows = 3;
  e.report_rows = 5;
}

// Marked counts come back from the warm-up's two one-token prompts as they were; the same
// prompt read outside the warm-up moves them (the check that the warm-up's windows do too).
TEST_F(ServeWarmUpCounts, TheInternalPromptsLeaveNoTraceInTheStatistics) {
  const std::string pack = tree_.path("moe.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("full_moe", qwen4exp_full_moe_description, pack, error)) << error;
  q::Options o = full_generate_options(pack);
  o.serve = true;
  o.expert_cache = 8;
  o.expert_profile = tree_.path("start.prof");
  std::vector<core::ExpertPair> ranked;
  for (int32_t l = 0; l < 4; ++l)
    for (int32_t x = 0; x < 4; ++x) ranked.emplace_back(l, x);
  ASSERT_TRUE(core::write_expert_profile(o.expert_profile, 4, 4, ranked, error)) << error;

  std::string failed;
  bool warmed = false;
  Counts marked, after, moved;
  std::vector<int64_t> lengths;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    auto* s0 = loaded.sessions.empty() ? nullptr : dynamic_cast<qs::QfnSession*>(loaded.sessions.front().get());
    if (s0 == nullptr) {
      failed = "no qwen4exp session";
      return 1;
    }
    qs::QfnEngine& e = *s0->engine;
    mark(e);
    marked = counts_of(e);
    warmed = e.warm_prompts(*s0, 1, 1);
    after = counts_of(e);
    lengths = e.warm_lengths;
    // The first prompt again, as a read of its own: its windows count.
    const std::vector<int32_t> ids = qs::warm_up_ids_within(1, e.refs.n_vocab);
    model::PrefillRequest p;
    p.ids = ids.data();
    p.count = 1;
    p.remaining = 1;
    p.last_row = 1;
    const model::Result read = s0->prefill_chunk(p);
    if (!read.ok()) failed = read.message;
    moved = counts_of(e);
    return read.ok() ? 0 : 1;
  });
  const auto [code, err] = run_family_in_process(o);
  model::set_serve_entry(nullptr);
  ASSERT_EQ(failed, "") << err;
  ASSERT_EQ(code, 0) << err;
  EXPECT_TRUE(warmed) << err;
  EXPECT_EQ(lengths, (std::vector<int64_t>{1, 1}));
  EXPECT_NE(err.find("trevik serve: prompt path warmed by two internal prompts of 1 and 1 tokens (both read) in "),
            std::string::npos)
      << err;
  EXPECT_TRUE(after == marked);
  EXPECT_EQ(after.cpu_jobs, 7);
  EXPECT_EQ(after.route_counts, marked.route_counts);
  // The reads run CPU experts and count routes.
  EXPECT_GT(moved.cpu_jobs, marked.cpu_jobs);
  EXPECT_NE(moved.route_counts, marked.route_counts);
}

}  // namespace
}  // namespace serve_warm_up_counts_cases
}  // namespace trevik::test
