// The RAM a server's start holds for its prompt hand-off rows and the serve engine's memory step:
// one in-process start of the full-weight MoE pack on one card with --serve, an expert profile
// (so the experts the cache lacks get a RAM copy) and a cache of 4 slots. Dispatch is replaced
// by a look at the RAM reserve and the engine's memory step run on the start's references; a
// few RAM places are dropped first, so that the top-up has experts without a GPU home to take.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "../support/temp_tree.h"
#include "core/expert_cache.h"
#include "core/expert_profile.h"
#include "core/file_expert_source.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/start/generation.h"
#include "platform/gpu/vmm.h"
#include "core/memory_figures.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace serve_memory_step_cases {
namespace {

namespace q = models::qwen4exp;
namespace gen = models::qwen4exp::generate;

class ServeMemoryStep : public StageTest {
 protected:
  // The served options: every expert profiled, a cache of 4 slots, a fixed prompt chunk of 256.
  q::Options served_options(const std::string& pack) {
    q::Options o = full_generate_options(pack);
    o.expert_profile = tree_.path("experts.prof");
    std::vector<core::ExpertPair> ranked;
    for (int32_t l = 0; l < 4; ++l)
      for (int32_t e = 0; e < 4; ++e) ranked.emplace_back(l, e);
    std::string error;
    EXPECT_TRUE(core::write_expert_profile(o.expert_profile, 4, 4, ranked, error)) << error;
    o.expert_cache = 4;
    o.pool_workers = 1;
    o.serve = true;
    o.max_context = 64;
    o.prefill_chunk = 256;
    o.prefill_given = true;
    return o;
  }
  TempTree tree_;
};

struct Seen {
  bool reached = false;
  uint64_t held = 0, held_expected = 1;
  uint64_t held_after = 1;
  int init_code = -1;
  // The RAM places dropped, and the experts in VRAM slots (neither has a RAM copy beforehand).
  std::vector<core::ExpertPair> dropped, in_vram;
  int64_t dropped_back = -1, dropped_swapped = -1, vram_swapped = -1;
};

TEST_F(ServeMemoryStep, TheHandOffReserveIsHeldThenGivenBackAndTheCopyToppedUp) {
  const std::string pack = tree_.path("moe.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("full_moe", qwen4exp_full_moe_description, pack, error)) << error;
  q::Options o = served_options(pack);
  // The top-up's room is the free RAM above the guard: no guard, so that a busy machine still
  // leaves room for the few experts here.
  const uint64_t guard = core::ram_guard_bytes();
  core::set_ram_guard(0);
  o.ram_reserve_mib = 0;
  ASSERT_EQ(core::ram_reserve_bytes(), 0u);

  Seen seen;
  gen::StageList chain = gen::family_stages();
  ASSERT_EQ(chain.stages.back().name, "dispatch");
  chain.stages.back().run = [&seen](gen::Context& c) {
    seen.reached = true;
    seen.held = core::ram_reserve_bytes();
    // Two blocks of a chunk of rows of the model width in floats; no split stage.
    seen.held_expected = 2ull * 256ull * static_cast<uint64_t>(c.shape.hidden) * 4ull;
    auto* fs = dynamic_cast<core::FileExpertSource*>(c.expert_source);
    if (fs == nullptr || !fs->complement_exists || c.cache == nullptr) return 0;
    // Drop the RAM places of the first two experts without a VRAM slot.
    for (int32_t l = 0; l < c.shape.layers; ++l)
      for (int32_t e = 0; e < c.shape.experts; ++e) {
        if (c.cache->slot_of(l, e) >= 0) {
          if (!fs->is_resident(l, e)) seen.in_vram.emplace_back(l, e);
        } else if (seen.dropped.size() < 2 && fs->is_resident(l, e) && fs->evict(l, e)) {
          seen.dropped.emplace_back(l, e);
        }
      }
    q::serve::EngineRefs refs = gen::engine_refs(c);
    q::serve::QfnEngine engine(refs);
    seen.init_code = engine.init_memory();
    seen.held_after = core::ram_reserve_bytes();
    seen.dropped_back = seen.dropped_swapped = seen.vram_swapped = 0;
    for (const core::ExpertPair& p : seen.dropped) {
      seen.dropped_back += fs->is_resident(p.first, p.second) ? 1 : 0;
      seen.dropped_swapped += fs->in_swap_places(p.first, p.second) ? 1 : 0;
    }
    for (const core::ExpertPair& p : seen.in_vram) seen.vram_swapped += fs->in_swap_places(p.first, p.second) ? 1 : 0;
    return 0;
  };
  const StagesRun run = run_stages(o, chain);
  core::set_ram_guard(guard);
  ASSERT_EQ(run.code, 0) << run.err;
  ASSERT_TRUE(seen.reached) << run.err;
  // The start held the hand-off rows while the later stages ran.
  EXPECT_EQ(seen.held, seen.held_expected) << run.err;
  // The memory step gave them back and said so, then the free RAM.
  EXPECT_EQ(seen.init_code, 0);
  EXPECT_EQ(seen.held_after, 0u);
  char line[128];
  std::snprintf(line, sizeof(line), "RAM: %.2f GiB held for host buffers not made, given back",
                static_cast<double>(seen.held_expected) / 1073741824.0);
  EXPECT_TRUE(run.has(line)) << line << "\n" << run.err;
  EXPECT_TRUE(std::regex_search(run.err, std::regex("trevik serve: RAM [0-9]+\\.[0-9]{2} GiB free\n"))) << run.err;
  // The experts without a GPU home came back into RAM as swap places; none of the cached ones
  // took one.
  ASSERT_EQ(seen.dropped.size(), 2u) << run.err;
  ASSERT_FALSE(seen.in_vram.empty());
  EXPECT_EQ(seen.dropped_back, 2) << run.err;
  EXPECT_EQ(seen.dropped_swapped, 2);
  EXPECT_EQ(seen.vram_swapped, 0);
  EXPECT_TRUE(run.has("trevik generate: RAM top-up: +") && run.has(", 2 experts (total ")) << run.err;
  // Nothing stays held once the chain has returned.
  EXPECT_EQ(core::ram_reserve_bytes(), 0u);
}

// A start that ends before the engine (here dispatch refuses) gives its hand-off rows back too,
// so a later start in the same process does not find them still held.
TEST_F(ServeMemoryStep, AStartEndingBeforeTheEngineGivesItsReserveBack) {
  const std::string pack = tree_.path("moe.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("full_moe", qwen4exp_full_moe_description, pack, error)) << error;
  q::Options o = served_options(pack);
  ASSERT_EQ(core::ram_reserve_bytes(), 0u);
  uint64_t held = 0;
  gen::StageList chain = gen::family_stages();
  chain.stages.back().run = [&held](gen::Context&) {
    held = core::ram_reserve_bytes();
    return 1;
  };
  const StagesRun run = run_stages(o, chain);
  EXPECT_EQ(run.code, 1);
  EXPECT_GT(held, 0u) << run.err;
  EXPECT_EQ(core::ram_reserve_bytes(), 0u);
}

// The engine's own start: the summary of where the experts live comes once, from the memory
// step, after the reserve was given back; the runtime finds nothing held.
TEST_F(ServeMemoryStep, TheServedStartSummarisesTheTiersOnceAfterTheMemoryStep) {
  const std::string pack = tree_.path("moe.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("full_moe", qwen4exp_full_moe_description, pack, error)) << error;
  q::Options o = served_options(pack);
  o.slots = 1;
  o.max_running = 1;
  uint64_t held_at_entry = 1;
  model::set_serve_entry([&held_at_entry](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                                          model::LoadedSessions&) -> int {
    held_at_entry = core::ram_reserve_bytes();
    return 0;
  });
  StagesRun run = run_stages(o, gen::family_stages());
  model::set_serve_entry({});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(held_at_entry, 0u);
  const size_t back = run.err.find("held for host buffers not made, given back");
  const size_t summary = run.err.find("experts live in VRAM");
  ASSERT_NE(back, std::string::npos) << run.err;
  ASSERT_NE(summary, std::string::npos) << run.err;
  EXPECT_LT(back, summary);
  EXPECT_EQ(run.err.find("experts live in VRAM", summary + 1), std::string::npos) << run.err;
}

}  // namespace
}  // namespace serve_memory_step_cases
}  // namespace trevik::test
