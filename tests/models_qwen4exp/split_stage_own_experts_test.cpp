// A split read's stage takes the experts its own card holds from its card's slots (a served
// start on two emulated cards over the full-weight MoE pack with its experts mapped from the
// file: experts 0-1 of every layer in CUDA0's cache, 2-3 on CUDA1 and in RAM). The stage on CUDA1
// runs layers 2-3. Before the split read, in each stage layer the CUDA1 slots of experts 2 and 3
// trade their bytes, so a stage reader that takes its card's slots computes with the traded
// experts and one that reads RAM computes with the pack's. The read lends CUDA1's top slots,
// which hold the stage's weights, state and buffers while it lasts and are refilled from RAM
// after: an expert in them is read from RAM, and after the read its slot holds the pack's bytes
// again.
//
// The reference is a read on CUDA0 alone in two requests of one chunk each: positions 0-1 (the
// chunk the stage read) with RAM and CUDA1's slots both holding what CUDA1's slots held during
// the split read's stage, then positions 2-3 (the kept chunk, which the main card reads through
// every layer, CUDA1's experts below the loan on its peer share from their slots, the lent ones
// from RAM) with RAM holding the pack's bytes and CUDA1's slots what they held during the read,
// then the last token's window with CUDA1's slots as the split read's window found them (the
// window's CUDA1 experts run there). Whichever of the two a one-card read takes an expert from,
// it computes with the bytes the split read used at the same place.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../support/qwen4exp_pack.h"
#include "core/expert_cache.h"
#include "core/file_expert_source.h"
#include "core/peer_experts.h"
#include "core/expert_profile.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/prompt_split.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/models_qwen4exp/split_serve_read.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace split_stage_own_experts_cases {
namespace {

namespace q = models::qwen4exp;
using split_serve_read::Left;
using split_serve_read::put_slot;
using split_serve_read::read_and_keep;
using split_serve_read::read_part;
using split_serve_read::window_and_keep;
using split_serve_read::slot_bytes;

class SplitStageOwnExperts : public split_serve_read::SplitServeRead {};

// One stage-layer expert held on CUDA1: its slot, its RAM copy and the pack's bytes of it.
struct Held {
  int64_t layer = 0, expert = 0;
  int32_t slot = -1;
  uint8_t* ram = nullptr;
  std::vector<uint8_t> pack;
};

TEST_F(SplitStageOwnExperts, AStageTakesTheExpertsItsCardHoldsBelowTheLoanFromItsSlots) {
  const std::string pack = tree_.path("moe.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("full_moe", qwen4exp_full_moe_description, pack, error)) << error;
  q::Options o = peer_generate_options(tree_.path("experts.prof"), pack);
  // The profile again with CUDA1's experts ranked so that expert 2 of layer 2 fills its first
  // slot, which a read does not lend, and expert 3 of layer 2 its top slot, which a read lends
  // (the state and K/V a read leaves hang on layer 2's experts, not on those of the last layer).
  std::vector<core::ExpertPair> ranked;
  for (int32_t l = 0; l < 4; ++l)
    for (int32_t x = 0; x < 2; ++x) ranked.emplace_back(l, x);
  for (const auto& [l, x] : std::vector<std::pair<int32_t, int32_t>>{{2, 2}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {3, 2},
                                                                      {3, 3}, {2, 3}})
    ranked.emplace_back(l, x);
  ASSERT_TRUE(core::write_expert_profile(o.expert_profile, 4, 4, ranked, error)) << error;
  o.serve = true;
  o.resident_mode = o.resident_cpu = o.resident_copy = o.mmap_experts = true;
  o.ram_floor = 0;
  o.max_context = 64;
  o.prefill_chunk = 2;
  o.prefill_given = true;
  o.short_read = 0;
  o.prefill_cpu_share = 0;
  // The cards' link rates from the driver, not timed copies: the split's layers do not hang on
  // how busy the machine is.
  o.reproducible = true;

  // Its first two tokens, the chunk the stage reads, route to both of layer 2's experts on CUDA1.
  const std::vector<int32_t> prompt = {3, 5, 41, 30, 12};
  Left split, alone;
  int64_t stage_first = -1, stage_end = -1;
  int32_t held = 0, kept_traded = 0, refilled = 0;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    auto* s = loaded.sessions.empty() ? nullptr : dynamic_cast<q::serve::QfnSession*>(loaded.sessions.front().get());
    if (s == nullptr) return 1;
    q::serve::QfnEngine& e = *s->engine;
    auto* ram = dynamic_cast<core::FileExpertSource*>(e.refs.expert_source);
    if (e.refs.prompt_stages.size() != 1 || ram == nullptr) return 1;
    q::serve::PromptStage& st = *e.refs.prompt_stages.front();
    core::PeerExperts& card = *st.peer;
    stage_first = st.first;
    stage_end = st.end;
    // Experts 2 and 3 of the stage's layers: on CUDA1 and in RAM; their slots traded.
    std::vector<Held> on_card;
    for (int64_t l = st.first; l < st.end; ++l) {
      for (int64_t x = 2; x < 4; ++x) {
        Held h;
        h.layer = l;
        h.expert = x;
        h.slot = card.slot_for(l, x);
        h.ram = static_cast<uint8_t*>(const_cast<void*>(ram->peek(l, x)));
        if (h.slot < 0 || h.ram == nullptr) return 1;
        h.pack.assign(h.ram, h.ram + ram->blob_bytes[static_cast<size_t>(l)]);
        std::vector<uint8_t> at = slot_bytes(card.slots, h.slot);
        if (at.size() < h.pack.size() || !std::equal(h.pack.begin(), h.pack.end(), at.begin())) return 1;
        on_card.push_back(std::move(h));
      }
      Held& a = on_card[on_card.size() - 2];
      Held& b = on_card.back();
      if (a.pack == b.pack || !put_slot(card.slots, a.slot, b.pack) || !put_slot(card.slots, b.slot, a.pack))
        return 1;
    }
    held = static_cast<int32_t>(on_card.size());
    if (!read_and_keep(*s, prompt, split)) return 1;
    // What the slots hold now is what the stage read from them (the traded bytes), or, for a
    // slot the read lent, the pack's bytes it was refilled with (the stage then read RAM).
    std::vector<std::vector<uint8_t>> during;
    for (const Held& h : on_card) {
      std::vector<uint8_t> at = slot_bytes(card.slots, h.slot);
      at.resize(h.pack.size());
      (at == h.pack ? refilled : kept_traded) += 1;
      during.push_back(std::move(at));
    }
    // The reference on CUDA0 alone: [0, 2) with RAM and slots as the stage saw them, then
    // [2, 4) and the window with RAM back to the pack's bytes and the slots as they are.
    st.image_base += 256;
    const int64_t reads_before = e.split_reads;
    for (size_t i = 0; i < on_card.size(); ++i) std::memcpy(on_card[i].ram, during[i].data(), during[i].size());
    if (!read_part(*s, prompt, 0, 2)) return 1;
    for (const Held& h : on_card) std::memcpy(h.ram, h.pack.data(), h.pack.size());
    if (!read_part(*s, prompt, 2, 2)) return 1;
    if (!window_and_keep(*s, prompt, reads_before, alone)) return 1;
    return 0;
  });
  const auto [code, err] = run_family_in_process(o);
  ASSERT_EQ(code, 0) << err;
  EXPECT_EQ(stage_first, 2);
  EXPECT_EQ(stage_end, 4);
  ASSERT_EQ(held, 4);
  // The fixture: some of the stage's experts sit below the loan, some in the lent slots.
  EXPECT_GT(kept_traded, 0);
  EXPECT_GT(refilled, 0);
  EXPECT_EQ(split.split_reads, 1) << err;
  EXPECT_EQ(alone.split_reads, 0) << err;
  // The same chunks through the same kernels on the same experts' bytes: the split read leaves
  // the reference's K, V and GDN bytes and the same next pick.
  ASSERT_FALSE(alone.k.empty());
  EXPECT_EQ(split.k, alone.k) << "K";
  EXPECT_EQ(split.v, alone.v) << "V";
  EXPECT_EQ(split.gdn, alone.gdn) << "the GDN states";
  EXPECT_EQ(split.pick, alone.pick);
}

}  // namespace
}  // namespace split_stage_own_experts_cases
}  // namespace trevik::test
