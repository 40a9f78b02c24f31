// A layer split's stage reader kept from read to read and laid out again when its card's lent
// slots move, on two emulated cards: a slot's read with CUDA1 lending the top of its cache, then
// (the prompt settled) a read whose loan starts a slot lower lays CUDA1's reader out there
// without setting it up again and hands on the first read's final rows bit for bit; a loan too
// small for the reader's regions ends the read with the reader's text and lends nothing.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "core/expert_cache.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "tests/models_qwen4exp/moe_pack_copy.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/models_qwen4exp/two_card_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace split_reader_relayout_cases {
namespace {

namespace q = models::qwen4exp;
namespace qs = models::qwen4exp::serve;

class SplitReaderRelayout : public TwoCardStageTest {};

TEST_F(SplitReaderRelayout, AStageLoanThatMovesLaysItsReaderOutAgainAndARefusalEndsTheRead) {
  // The pack and split of the stage-loan read's test: 36 experts a layer, CUDA0 with layers
  // 0-1, CUDA1 with layers 2-3 and room to lend its reader's buffers.
  constexpr int64_t kLayers = 4, kExperts = 36;
  const std::string pack = tree_.path("wide.trevik");
  std::string error;
  ASSERT_TRUE(copy_full_moe_pack(kExperts, pack, error)) << error;
  q::Options o = served_options(tree_, pack, 2);
  o.short_read = 1;  // the chunk takes the prompt readers
  o.prefill_auto = false;
  o.prefill_given = true;
  o.prefill_chunk = 2;
  o.expert_cache = -1;
  ASSERT_TRUE(write_qwen4exp_profile(o.expert_profile, kLayers, kExperts, error)) << error;
  o.cards.mode = core::kGpuModeSplit;
  o.cards.cards[1].cuda = 1;
  o.cards.diag_cut = 1;
  const std::vector<int32_t> head = {7, 22};

  bool reached = false;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    reached = true;
    [&]() {
      ASSERT_EQ(loaded.sessions.size(), 2u);
      auto* s = dynamic_cast<qs::QfnSession*>(loaded.sessions[1].get());
      ASSERT_NE(s, nullptr);
      qs::QfnEngine& e = *s->engine;
      ASSERT_EQ(e.prompt_cards.size(), 2u) << "a prompt card for each card of the split";
      ASSERT_EQ(e.refs.split_stages.size(), 1u);
      qs::PromptCard& stage_card = e.prompt_cards[1];
      stage_card.lent_first = 0;
      const core::ExpertCache& cache = *stage_card.cache;
      q::Prefill& stage = *e.refs.split_stages.front().prompt;
      std::vector<float> rows;
      std::vector<int64_t> positions;
      bool from_last = true;
      take_read_rows(e, rows, positions, from_last);
      const auto read = [&]() {
        rows.clear();
        model::PrefillRequest r;
        r.ids = head.data();
        r.count = static_cast<int32_t>(head.size());
        r.start = 0;
        r.remaining = r.count + 1;
        r.last_row = r.count;
        r.more = true;
        return s->prefill_chunk(r);
      };
      const int64_t setups = e.reader_layouts, relayouts = e.reader_relayouts;

      // 1. Both readers set up: CUDA0's in memory of its own, CUDA1's in its lent slots.
      model::Result ran = read();
      ASSERT_TRUE(ran.ok()) << ran.message;
      EXPECT_EQ(e.reader_layouts - setups, 2);
      ASSERT_GE(stage_card.lent_now, 1);
      const int32_t first_loan = stage_card.lent_now;
      const std::vector<float> first_rows = rows;
      ASSERT_EQ(first_rows.size(), head.size() * static_cast<size_t>(4 * e.refs.shape.hidden));
      s->warm_up();  // the slots go back; the stage reader's layout over them stands

      // 2. A loan a slot wider: CUDA1's reader is laid out again from the new first slot, not set
      // up (CUDA0's, in memory of its own, went with the settled prompt and is set up again).
      const auto measured = stage_card.chunk_bytes;
      const uint64_t slot = static_cast<uint64_t>(cache.slot_bytes);
      stage_card.chunk_bytes = [measured, slot](int64_t tokens) { return measured(tokens) + slot; };
      ran = read();
      ASSERT_TRUE(ran.ok()) << ran.message;
      EXPECT_LT(stage_card.lent_now, first_loan) << "the loan did not move";
      EXPECT_EQ(e.reader_relayouts - relayouts, 1);
      EXPECT_EQ(e.reader_layouts - setups, 3) << "the stage reader was set up again";
      EXPECT_EQ(static_cast<const void*>(stage.state().gemm_half), cache.slot_ptr(stage_card.lent_now))
          << "the stage reader is not laid out in its new loan";
      EXPECT_TRUE(from_last);
      EXPECT_TRUE(rows.size() == first_rows.size() &&
                  std::memcmp(rows.data(), first_rows.data(), rows.size() * sizeof(float)) == 0)
          << "the relaid stage reader hands on other rows";
      s->warm_up();

      // 3. A loan planned from half the bytes: the stage reader refuses the block, the read ends
      // with its text, no slot is lent and the residency table is as it was.
      const std::vector<int32_t> table = *e.refs.vram_slot_of;
      stage_card.chunk_bytes = [measured](int64_t tokens) { return measured(tokens) / 2; };
      const int64_t before_refusal = e.reader_layouts;
      ran = read();
      EXPECT_FALSE(ran.ok());
      EXPECT_EQ(ran.message, "prefill: device buffers for a chunk of 2 tokens do not fit");
      EXPECT_EQ(e.reader_layouts, before_refusal);
      EXPECT_TRUE(stage_card.lent.empty());
      EXPECT_EQ(*e.refs.vram_slot_of, table);
      stage_card.chunk_bytes = measured;
      e.read_rows = nullptr;
    }();
    return 0;
  });
  const auto [code, err] = run_family_in_process(o);
  ASSERT_TRUE(reached) << err;
  ASSERT_EQ(code, 0) << err;
}

}  // namespace
}  // namespace split_reader_relayout_cases
}  // namespace trevik::test
