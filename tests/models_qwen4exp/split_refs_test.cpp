// What the staged start hands the serve engine over a layer split: the full-weight MoE pack
// served on two emulated cards, cut at layer 2, with dispatch replaced by a look at the engine's
// references. Each further card's stage reaches the engine with its own layers, session, expert
// cache, head, verify engines, prompt reader and copy of the residency table, each card's slot
// sessions come as a group of their own, and the experts the stage keeps in VRAM stay out of the
// RAM copy. Then the rule that divides a stage's cache between decoding and the prompt path.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "../support/temp_tree.h"
#include "core/expert_cache.h"
#include "core/expert_profile.h"
#include "core/file_expert_source.h"
#include "hostcuda/testing.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/start/generation.h"
#include "models/qwen4exp/start/load_stages.h"
#include "models/qwen4exp/start/split_stage.h"
#include "models/qwen4exp/state/native_state.h"
#include "pack/expert_layout.h"
#include "platform/gpu/device_scope.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/models_qwen4exp/two_card_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace split_refs_cases {
namespace {

namespace q = models::qwen4exp;
namespace gen = models::qwen4exp::generate;
using Pairs = std::vector<core::ExpertPair>;

int32_t device_of(const void* p) {
  cudaPointerAttributes a{};
  if (p == nullptr || cudaPointerGetAttributes(&a, p) != cudaSuccess || a.type != cudaMemoryTypeDevice) return -1;
  return a.device;
}

class SplitRefs : public TwoCardStageTest {};

// What the look at dispatch saw.
struct Seen {
  bool reached = false;
  std::vector<int64_t> bounds;
  std::vector<int32_t> cards;
  bool same_card = true;
  size_t stages = 0;
  // The one stage's record against the split stage it came from.
  int32_t device = -1;
  int64_t first = -1, end = -1, state_begin = -1, state_end = -1;
  bool own_parts = false;  // session, cache, dense map, verify engines, prompt reader, PCIe share
  bool head_loaded = false;
  int32_t table_device = -1;
  std::vector<int32_t> table, host_table;
  bool table_follows_caches = false;
  // Slot groups: per stage its count, the card and layers of each state.
  std::vector<size_t> group_sizes;
  bool main_group_is_slot_states = false;
  std::vector<std::vector<std::pair<int32_t, int64_t>>> group_cards;  // (device, first layer)
  bool groups_distinct = false;
  // The stage's cached pairs, the kept list and what the RAM copy holds of them.
  Pairs stage_cached, kept;
  uint64_t lent_bytes = 1;
  int64_t kept_in_ram = -1, others_in_ram = -1, others = 0;
};

TEST_F(SplitRefs, TheStartHandsEachStageToTheEngine) {
  const std::string pack = tree_.path("moe.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("full_moe", qwen4exp_full_moe_description, pack, error)) << error;
  q::Options o = peer_generate_options(tree_.path("experts.prof"), pack);
  o.cards.mode = core::kGpuModeSplit;
  o.cards.cards[1].cuda = 1;
  o.cards.diag_cut = 2;
  o.serve = true;
  o.reproducible = true;  // the card's link rate, not a timed copy
  o.max_context = 64;
  o.slots = 2;
  o.max_running = 2;
  // Each card's cache holds half of its layers' experts, so that the RAM copy has experts to
  // take and the stage's kept experts must be left out of it.
  o.expert_cache = 4;
  Seen seen;
  gen::StageList chain = gen::family_stages();
  chain.stages.back().run = [&seen](gen::Context& c) {
    seen.reached = true;
    const q::serve::EngineRefs r = gen::engine_refs(c);
    seen.bounds = r.split_bounds;
    seen.cards = r.split_cards;
    seen.same_card = r.split_same_card;
    seen.stages = r.split_stages.size();
    if (r.split_stages.size() != 1 || c.split_stages == nullptr || c.split_stages->size() != 1) return 0;
    const q::serve::StageRefs& s = r.split_stages.front();
    gen::SplitStage& st = *c.split_stages->front();
    seen.device = s.device;
    seen.first = s.first_layer;
    seen.end = s.end_layer;
    if (s.state != nullptr) {
      seen.state_begin = s.state->layer_begin;
      seen.state_end = s.state->layer_end;
    }
    seen.own_parts = s.state == &st.session && s.cache == &st.cache && s.tensors == &st.dense &&
                     s.verify == &st.verify && s.verify_pipe == &st.verify_pipe && s.prompt == st.prompt.get() &&
                     s.prompt != nullptr && s.pcie_frac == st.pcie_frac && s.pcie_frac > 0;
    seen.head_loaded = s.head == &st.head && st.head.weights != nullptr;
    // The stage's table read back from its card.
    seen.table_device = device_of(s.residency_device);
    if (r.vram_slot_of != nullptr) {
      seen.host_table = *r.vram_slot_of;
      seen.table.assign(seen.host_table.size(), -2);
      core::DeviceScope scope(s.device);
      if (s.residency_device == nullptr ||
          cudaMemcpy(seen.table.data(), s.residency_device, seen.table.size() * sizeof(int32_t),
                     cudaMemcpyDeviceToHost) != cudaSuccess)
        seen.table.clear();
      // Layers 0-1 from CUDA0's cache, 2-3 from the stage's.
      const int64_t experts = c.shape.experts;
      seen.table_follows_caches = static_cast<int64_t>(seen.host_table.size()) == c.shape.layers * experts;
      for (int64_t l = 0; seen.table_follows_caches && l < c.shape.layers; ++l)
        for (int64_t e = 0; e < experts; ++e) {
          const core::ExpertCache& cache = l < 2 ? *c.cache : st.cache;
          seen.table_follows_caches = seen.table_follows_caches &&
                                      seen.host_table[static_cast<size_t>(l * experts + e)] == cache.slot_of(l, e);
        }
    }
    // The slot groups.
    seen.main_group_is_slot_states = !r.slot_groups.empty() && r.slot_groups.front() == r.slot_states;
    for (const std::vector<q::NativeState*>& group : r.slot_groups) {
      seen.group_sizes.push_back(group.size());
      auto& cards = seen.group_cards.emplace_back();
      for (const q::NativeState* state : group)
        cards.emplace_back(state != nullptr && !state->qsa_layers.empty() ? device_of(state->qsa_layers.front().k_half)
                                                                           : -1,
                           state != nullptr ? state->layer_begin : -1);
    }
    seen.groups_distinct = r.slot_groups.size() == 2 && r.slot_groups[0].size() == 2 && r.slot_groups[1].size() == 2 &&
                           r.slot_groups[1][0] != r.slot_groups[1][1] && r.slot_groups[1][0] != &st.session &&
                           r.slot_groups[1][1] != &st.session;
    // The kept pairs and the RAM copy.
    for (const core::ExpertPair& p : st.pairs)
      if (st.cache.slot_of(p.first, p.second) >= 0) seen.stage_cached.push_back(p);
    if (c.split_kept != nullptr) seen.kept = *c.split_kept;
    seen.lent_bytes = c.split_lent_bytes;
    const auto* fs = dynamic_cast<const core::FileExpertSource*>(c.expert_source);
    if (fs != nullptr && fs->complement_exists) {
      seen.kept_in_ram = seen.others_in_ram = 0;
      for (int32_t l = 0; l < c.shape.layers; ++l)
        for (int32_t e = 0; e < c.shape.experts; ++e) {
          const bool cached = (l < 2 ? c.cache->slot_of(l, e) : st.cache.slot_of(l, e)) >= 0;
          (cached ? seen.kept_in_ram : seen.others_in_ram) += fs->is_resident(l, e) ? 1 : 0;
          seen.others += cached ? 0 : 1;
        }
    }
    return 0;
  };
  const StagesRun run = run_stages(o, chain);
  ASSERT_EQ(run.code, 0) << run.err;
  ASSERT_TRUE(seen.reached) << run.err;
  EXPECT_EQ(seen.bounds, std::vector<int64_t>({2}));
  EXPECT_EQ(seen.cards, std::vector<int32_t>({1}));
  EXPECT_FALSE(seen.same_card);
  ASSERT_EQ(seen.stages, 1u);
  EXPECT_EQ(seen.device, 1);
  EXPECT_EQ(seen.first, 2);
  EXPECT_EQ(seen.end, 4);
  EXPECT_EQ(seen.state_begin, 2);
  EXPECT_EQ(seen.state_end, 4);
  EXPECT_TRUE(seen.own_parts);
  EXPECT_TRUE(seen.head_loaded);
  // The stage's own table on its own card, with the host table's entries.
  EXPECT_EQ(seen.table_device, 1);
  EXPECT_TRUE(seen.table_follows_caches);
  EXPECT_EQ(seen.table, seen.host_table);
  // Two slots on each card: CUDA0's over layers 0-1, the stage's over 2-3 on CUDA1.
  EXPECT_EQ(seen.group_sizes, std::vector<size_t>({2, 2}));
  EXPECT_TRUE(seen.main_group_is_slot_states);
  using Cards = std::vector<std::pair<int32_t, int64_t>>;
  ASSERT_EQ(seen.group_cards.size(), 2u);
  EXPECT_EQ(seen.group_cards[0], Cards({{0, 0}, {0, 0}}));
  EXPECT_EQ(seen.group_cards[1], Cards({{1, 2}, {1, 2}}));
  EXPECT_TRUE(seen.groups_distinct);
  // No prompt loan on caches this small: every expert the stage caches is kept, none lent, and
  // none of them has a RAM copy, while the experts no card holds do.
  EXPECT_FALSE(seen.stage_cached.empty());
  EXPECT_EQ(seen.kept, seen.stage_cached);
  EXPECT_EQ(seen.lent_bytes, 0u);
  EXPECT_EQ(seen.kept_in_ram, 0) << run.err;
  EXPECT_GT(seen.others, 0);
  EXPECT_EQ(seen.others_in_ram, seen.others) << run.err;
}

// A stage's cache of 4 slots holding the stage's ranked pairs in slots 2, 0 and 3 (one pair not
// cached): the pairs below the lent top slots are kept in rank order, the others count their
// layer's blob bytes.
TEST(SplitKeptPairs, ThePairsBelowTheLentSlotsAreKept) {
  core::ExpertCache cache;
  cache.n_slots = 4;
  cache.n_layers = 4;
  cache.n_expert = 4;
  cache.slot_map.assign(16, -1);
  cache.slot_map[2 * 4 + 1] = 2;
  cache.slot_map[2 * 4 + 3] = 0;
  cache.slot_map[3 * 4 + 0] = 3;
  const Pairs ranked = {{2, 1}, {2, 3}, {3, 0}, {3, 2}};
  const auto blob = [](int32_t layer) { return uint64_t{1000} + static_cast<uint64_t>(layer); };
  struct Case {
    const char* what;
    int64_t lent;
    Pairs kept;
    uint64_t lent_bytes;
  };
  const Case cases[] = {
      {"nothing lent", 0, {{2, 1}, {2, 3}, {3, 0}}, 0},
      {"the top slot lent", 1, {{2, 1}, {2, 3}}, 1003},
      {"two lent", 2, {{2, 3}}, 1003 + 1002},
      {"more lent than the cache has", 9, {}, 1002 + 1002 + 1003},
  };
  for (const Case& k : cases) {
    const gen::SplitKept got = gen::split_kept_pairs(cache, ranked, k.lent, blob);
    EXPECT_EQ(got.kept, k.kept) << k.what;
    EXPECT_EQ(got.lent_bytes, k.lent_bytes) << k.what;
  }
  EXPECT_EQ(gen::file_cache_loan_bytes(1, 2), 3u);
  EXPECT_EQ(gen::file_cache_loan_bytes(3758096384ull - 1, 1), 3758096384ull);
  EXPECT_EQ(gen::file_cache_loan_bytes(3758096384ull, 5), 3758096384ull) << "at most 3.5 GiB";
  EXPECT_EQ(gen::file_cache_loan_bytes(1, ~0ull), 3758096384ull) << "no overflow";
}

}  // namespace
}  // namespace split_refs_cases
}  // namespace trevik::test
