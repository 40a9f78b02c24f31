// A split read's stage takes the experts RAM lacks from the main card's cache slots (a served
// start on two emulated cards over the full-weight MoE pack with its experts mapped from the
// file: experts 0-1 of every layer in the main cache and not in RAM, 2-3 on the peer card and in
// RAM). The stage on CUDA1 runs layers 2-3, whose experts 0-1 sit only in CUDA0's slots. Those
// slots are marked: in each stage layer the slots of experts 0 and 1 trade their bytes, so a
// reader that takes the slots computes with the traded experts and one that reads the file
// computes with the pack's. The split read must leave the session of a read on CUDA0 alone.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "core/expert_cache.h"
#include "core/expert_source.h"
#include "core/peer_experts.h"
#include "hostcuda/testing.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/prompt_split.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "models/qwen4exp/split_rules.h"
#include "models/qwen4exp/state/native_state.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/models_qwen4exp/split_serve_read.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace split_stage_experts_cases {
namespace {

namespace q = models::qwen4exp;

constexpr int64_t kExperts = 4;

class SplitStageExperts : public split_serve_read::SplitServeRead {};

using split_serve_read::Left;
using split_serve_read::put_slot;
using split_serve_read::read_and_keep;
using split_serve_read::slot_bytes;

TEST_F(SplitStageExperts, AStageTakesTheExpertsRamLacksFromTheMainCardsSlots) {
  const std::string pack = tree_.path("moe.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("full_moe", qwen4exp_full_moe_description, pack, error)) << error;
  q::Options o = peer_generate_options(tree_.path("experts.prof"), pack);
  o.serve = true;
  // Both cards' links at the emulated cards' rates, not the probes' noise: a stage that probes
  // slower than the main card's link loses its layers to it on a pack this small.
  o.reproducible = true;
  // The experts mapped from the file with a RAM copy of what neither card's cache holds.
  o.resident_mode = o.resident_cpu = o.resident_copy = o.mmap_experts = true;
  o.ram_floor = 0;
  o.max_context = 64;
  o.prefill_chunk = 2;
  o.prefill_given = true;
  o.short_read = 0;
  o.prefill_cpu_share = 0;

  // Four tokens in chunks of 2: [0, 2) over the stage, [2, 4) kept on CUDA0; then the
  // same read on CUDA0 alone (the stage's image moved away from where its layout puts it).
  const std::vector<int32_t> prompt = {7, 22, 41, 30, 12};
  Left split, alone;
  int64_t stage_first = -1, stage_end = -1;
  int32_t marked = 0, not_main = 0, in_ram = 0, on_stage_card = 0, still_marked = 0;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    auto* s = loaded.sessions.empty() ? nullptr : dynamic_cast<q::serve::QfnSession*>(loaded.sessions.front().get());
    if (s == nullptr) return 1;
    q::serve::QfnEngine& e = *s->engine;
    if (e.refs.prompt_stages.size() != 1 || e.refs.cache == nullptr || e.refs.vram_slot_of == nullptr ||
        e.refs.expert_source == nullptr)
      return 1;
    q::serve::PromptStage& st = *e.refs.prompt_stages.front();
    stage_first = st.first;
    stage_end = st.end;
    const std::vector<int32_t>& table = *e.refs.vram_slot_of;
    const auto main_slot = [&](int64_t l, int64_t x) { return table[static_cast<size_t>(l * kExperts + x)]; };
    // Where experts 0 and 1 of the stage's layers sit, then their slots traded.
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> want;  // slot, the bytes it must keep
    for (int64_t l = st.first; l < st.end; ++l) {
      for (int64_t x = 0; x < 2; ++x) {
        not_main += main_slot(l, x) < 0 ? 1 : 0;
        in_ram += e.refs.expert_source->peek(l, x) != nullptr ? 1 : 0;
        on_stage_card += st.peer->slot_for(l, x) >= 0 ? 1 : 0;
      }
      const int32_t a = main_slot(l, 0), b = main_slot(l, 1);
      if (a < 0 || b < 0) return 1;
      std::vector<uint8_t> at_a = slot_bytes(*e.refs.cache, a), at_b = slot_bytes(*e.refs.cache, b);
      if (at_a.empty() || at_a.size() != at_b.size() || at_a == at_b || !put_slot(*e.refs.cache, a, at_b) ||
          !put_slot(*e.refs.cache, b, at_a))
        return 1;
      want.emplace_back(a, std::move(at_b));
      want.emplace_back(b, std::move(at_a));
      marked += 2;
    }
    if (!read_and_keep(*s, prompt, split)) return 1;
    st.image_base += 256;
    if (!read_and_keep(*s, prompt, alone)) return 1;
    // Both reads saw the traded slots.
    for (const auto& [slot, bytes] : want) still_marked += slot_bytes(*e.refs.cache, slot) == bytes ? 1 : 0;
    return 0;
  });
  const auto [code, err] = run_family_in_process(o);
  ASSERT_EQ(code, 0) << err;
  // The fixture: the stage runs layers 2-3, whose experts 0-1 only CUDA0's cache holds.
  EXPECT_EQ(stage_first, 2);
  EXPECT_EQ(stage_end, 4);
  ASSERT_EQ(marked, 4);
  EXPECT_EQ(not_main, 0);
  EXPECT_EQ(in_ram, 0);
  EXPECT_EQ(on_stage_card, 0);
  EXPECT_EQ(still_marked, marked);
  EXPECT_EQ(split.split_reads, 1) << err;
  EXPECT_EQ(alone.split_reads, 0) << err;
  // The same chunks through the same kernels on the same experts' bytes: the split read leaves
  // the one-card read's K, V and GDN bytes and the same next pick.
  ASSERT_FALSE(alone.k.empty());
  EXPECT_EQ(split.k, alone.k) << "K";
  EXPECT_EQ(split.v, alone.v) << "V";
  EXPECT_EQ(split.gdn, alone.gdn) << "the GDN states";
  EXPECT_EQ(split.pick, alone.pick);
}

}  // namespace
}  // namespace split_stage_experts_cases
}  // namespace trevik::test
