// A server's checkpoint blocks, held from the start: the full-weight MoE pack served over the
// layer split of two emulated cards (and once on one card), dispatch replaced by a look at what
// the start pre-allocated. A checkpoint is the running state of every card as the serve engine
// lays it out, the --checkpoint-pool-mib pool keeps n of them beside the one a save needs, and
// the serve runtime's pool later finds those blocks held. Then the sizing's table over the
// start's own states with the allocator replaced, its refusals, and the refusal that ends the
// start.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/big_blocks.h"
#include "core/checkpoint_pool.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/start/generation.h"
#include "models/qwen4exp/start/split_stage.h"
#include "models/qwen4exp/state/native_state.h"
#include "platform/gpu/vmm.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/models_qwen4exp/two_card_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace serve_checkpoint_blocks_cases {
namespace {

namespace q = models::qwen4exp;
namespace gen = models::qwen4exp::generate;

constexpr uint64_t kMiB = 1ull << 20;

class ServeCheckpointBlocks : public TwoCardStageTest {
 protected:
  q::Options options(const std::string& pack) {
    q::Options o = served_options(tree_, pack, 0);
    o.prompt_cache = 2;
    o.checkpoint_pool_mib = 4096;
    return o;
  }
};

// One sizing case: the flag values, which of the start's states a checkpoint covers, and what
// the allocator is asked for (count 0: nothing) or the start's end.
struct Case {
  const char* what;
  int32_t prompt_cache;
  int64_t pool_mib;  // -1: exactly two checkpoints of the states' bytes; -2: just under two
  bool with_stage;
  bool serve;
  bool allocator_refuses;
  int code;
  uint64_t blocks;  // n + 1
};

struct Asked {
  uint64_t bytes = 0, count = 0;
  int calls = 0;
};

struct Seen {
  bool reached = false;
  uint64_t arena_grown = 0;
  int64_t main_bytes = 0, split_bytes = 0;  // the engine's running-state bytes without and with the stage
  bool runtime_reserved = false;
  int64_t runtime_pool = -1;
  std::vector<int> codes;
  std::vector<Asked> asked;
  std::vector<int64_t> pool_mib;
};

TEST_F(ServeCheckpointBlocks, ASplitStartHoldsBlocksOfEveryCardsStateThatTheServePoolTakes) {
  const std::string pack = tree_.path("moe.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("full_moe", qwen4exp_full_moe_description, pack, error)) << error;
  q::Options o = on_split(options(pack));
  const std::vector<Case> cases = {
      {"exactly two checkpoints: one kept beside the save", 6, -1, true, true, false, 0, 2},
      {"just under two: the start ends", 6, -2, true, true, false, 1, 0},
      {"the pool holds more than --prompt-cache asks", 3, 4096, true, true, false, 0, 4},
      {"the main card's state alone", 3, 4096, false, true, false, 0, 4},
      {"the allocator refuses", 3, 4096, true, true, true, 1, 4},
      {"checkpoints off", 0, 4096, true, true, false, 0, 0},
      {"no server", 3, 4096, true, false, false, 0, 0},
  };
  const uint64_t arena_before = core::big_blocks().arena_bytes();
  Seen seen;
  gen::StageList chain = gen::family_stages();
  chain.stages.back().run = [&](gen::Context& c) {
    seen.reached = true;
    seen.arena_grown = core::big_blocks().arena_bytes() - arena_before;
    if (c.split_stages == nullptr || c.split_stages->size() != 1) return 0;
    // The running state as the engine copies it for a checkpoint: the main card's alone, then
    // with the stage's.
    q::serve::QfnEngine engine(gen::engine_refs(c));
    engine.stage_count = 1;
    seen.main_bytes = engine.state_bytes(0);
    engine.stage_count = 2;
    seen.split_bytes = engine.state_bytes(0);
    // The serve runtime's sizing of its pool with the start's settings finds its blocks held.
    const core::PoolStart pool = core::size_checkpoint_pool(
        o.checkpoint_pool_mib, static_cast<uint64_t>(seen.split_bytes), core::checkpoint_count_limit(o.prompt_cache, 0),
        seen.arena_grown, std::nullopt, 0, [&seen](uint64_t) { return seen.runtime_reserved = true; });
    seen.runtime_pool = pool.pool;
    const std::vector<const q::NativeState*> main{static_cast<const q::NativeState*>(c.native_state)};
    std::vector<const q::NativeState*> both = main;
    both.push_back(&c.split_stages->front()->session);
    for (const Case& k : cases) {
      q::Options t = o;
      t.prompt_cache = k.prompt_cache;
      t.serve = k.serve;
      const uint64_t b = static_cast<uint64_t>(k.with_stage ? seen.split_bytes : seen.main_bytes);
      // Two checkpoints exactly: the whole MiB at or above 2 x B (below 3 x B for B above 1 MiB).
      t.checkpoint_pool_mib = k.pool_mib == -1   ? static_cast<int64_t>((2 * b + kMiB - 1) / kMiB)
                              : k.pool_mib == -2 ? static_cast<int64_t>((2 * b - 1) / kMiB)
                                                 : k.pool_mib;
      seen.pool_mib.push_back(t.checkpoint_pool_mib);
      Asked& a = seen.asked.emplace_back();
      seen.codes.push_back(gen::checkpoint_blocks(t, c.shape, k.with_stage ? both : main,
                                                  [&a, &k](uint64_t bytes, uint64_t count) {
                                                    a.bytes = bytes;
                                                    a.count = count;
                                                    ++a.calls;
                                                    return !k.allocator_refuses;
                                                  }));
    }
    return 0;
  };
  const StagesRun run = run_stages(o, chain);
  ASSERT_EQ(run.code, 0) << run.err;
  ASSERT_TRUE(seen.reached) << run.err;
  // The stage's card adds its state to every checkpoint; a block is bigger than a MiB, so the
  // allocator takes it into its reserved blocks.
  ASSERT_GT(seen.main_bytes, static_cast<int64_t>(kMiB));
  ASSERT_GT(seen.split_bytes, seen.main_bytes);
  // --prompt-cache 2 within 4096 MiB: n = 2, three blocks of the whole state, held from the start.
  EXPECT_EQ(seen.arena_grown, 3 * static_cast<uint64_t>(seen.split_bytes)) << run.err;
  EXPECT_EQ(seen.runtime_pool, 2);
  EXPECT_FALSE(seen.runtime_reserved);
  ASSERT_EQ(seen.codes.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    const Asked& a = seen.asked[i];
    SCOPED_TRACE(k.what);
    EXPECT_EQ(seen.codes[i], k.code);
    EXPECT_EQ(a.calls, k.blocks > 0 ? 1 : 0);
    EXPECT_EQ(a.count, k.blocks);
    if (k.blocks > 0) {
      EXPECT_EQ(a.bytes, static_cast<uint64_t>(k.with_stage ? seen.split_bytes : seen.main_bytes));
    }
  }
  // The texts: the pool just under two checkpoints (the bytes in MiB rounded up), the allocator.
  const uint64_t mib_each = (static_cast<uint64_t>(seen.split_bytes) + kMiB - 1) / kMiB;
  EXPECT_TRUE(run.has("trevik: error: --checkpoint-pool-mib " + std::to_string(seen.pool_mib[1]) +
                      " fits fewer than two checkpoints of this model (" + std::to_string(mib_each) +
                      " MiB each): raise it, or turn checkpoints off with --prompt-cache 0\n"))
      << run.err;
  EXPECT_TRUE(run.has("trevik: error: out of host memory for the prompt path's and the checkpoints' buffers\n"))
      << run.err;
}

// A pool that holds fewer than two checkpoints ends the start before dispatch, with the start's
// code and nothing left in the RAM reserve.
TEST_F(ServeCheckpointBlocks, APoolOfFewerThanTwoCheckpointsEndsTheStart) {
  const std::string pack = tree_.path("moe.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("full_moe", qwen4exp_full_moe_description, pack, error)) << error;
  q::Options o = on_one_card(options(pack));
  o.checkpoint_pool_mib = 1;
  bool reached = false;
  gen::StageList chain = gen::family_stages();
  chain.stages.back().run = [&reached](gen::Context&) {
    reached = true;
    return 0;
  };
  const StagesRun run = run_stages(o, chain);
  EXPECT_EQ(run.code, 1);
  EXPECT_FALSE(reached);
  EXPECT_TRUE(run.has("trevik: error: --checkpoint-pool-mib 1 fits fewer than two checkpoints of this model (")) << run.err;
  EXPECT_EQ(core::ram_reserve_bytes(), 0u);
}

}  // namespace
}  // namespace serve_checkpoint_blocks_cases
}  // namespace trevik::test
