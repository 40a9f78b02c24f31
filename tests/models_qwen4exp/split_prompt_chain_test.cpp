// A served prompt read over a layer split: the full-weight MoE pack on two emulated cards cut at
// layer 2, no slot sessions and no drafts. A read of four tokens in chunks of 2 takes the prompt
// readers of both cards, CUDA0's reader handing each chunk's rows to CUDA1's, and leaves the K,
// V and GDN bytes a read through the one-card server's prompt reader leaves: the same kernels on
// the same chunks, with the rows handed over in f32 (every expert sits in a card's cache, so no
// CPU share rounds anything differently). The model's final rows come out of CUDA1's reader.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "hostcuda/testing.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "models/qwen4exp/state/native_state.h"
#include "platform/gpu/device_scope.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/models_qwen4exp/split_state_bytes.h"
#include "tests/models_qwen4exp/two_card_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace split_prompt_chain_cases {
namespace {

namespace q = models::qwen4exp;
namespace qs = models::qwen4exp::serve;

class SplitPromptChain : public TwoCardStageTest {};

// What a served read of the prompt but its last token left: every card's states (the attention
// layers' K and V planes and the GDN states, card by card in layer order), the final rows the
// rows hook got and from which reader, and the pick of the window of the last token.
struct Left {
  int code = -1;
  std::string err;
  std::vector<uint8_t> k, v, gdn;
  std::vector<float> rows;
  std::vector<int64_t> row_positions;
  bool rows_from_last = true;
  int64_t chain_reads = -1;
  int32_t pick = -1;
};

Left serve_read(q::Options o, const std::vector<int32_t>& prompt) {
  Left out;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    auto* s = loaded.sessions.empty() ? nullptr : dynamic_cast<qs::QfnSession*>(loaded.sessions.front().get());
    if (s == nullptr) return 1;
    qs::QfnEngine& e = *s->engine;
    take_read_rows(e, out.rows, out.row_positions, out.rows_from_last);
    const int64_t chains_before = e.chain_reads;
    const int32_t n = static_cast<int32_t>(prompt.size()) - 1;
    model::PrefillRequest read;
    read.ids = prompt.data();
    read.count = n;
    read.remaining = n + 1;
    read.last_row = n;
    read.more = true;
    model::Result ran = s->prefill_chunk(read);
    e.read_rows = nullptr;
    if (!ran.ok()) {
      ADD_FAILURE() << "the prompt read: " << ran.message;
      return 1;
    }
    out.chain_reads = e.chain_reads - chains_before;
    model::DecodeRequest w;
    w.tokens = prompt.data() + n;
    w.count = 1;
    w.position = n;
    w.picks = &out.pick;
    ran = s->decode_window(w);
    model::ModelSession* self = s;
    const int32_t one = 1;
    if (ran.ok()) ran = s->keep_rows(&self, &one, 1);
    if (!ran.ok()) {
      ADD_FAILURE() << "the window: " << ran.message;
      return 1;
    }
    const q::StateGeometry g = q::state_geometry_from(e.refs.shape, e.refs.n_vocab);
    const int64_t interval = e.refs.shape.attn_interval, layers = e.refs.shape.layers;
    const int64_t bound = e.refs.split_stages.empty() ? layers : e.refs.split_stages.front().first_layer;
    if (!take_state(*e.refs.main_state, g, interval, 0, 0, bound, out.k, out.v, out.gdn)) return 1;
    for (const qs::StageRefs& st : e.refs.split_stages)
      if (st.state == nullptr ||
          !take_state(*st.state, g, interval, st.device, st.first_layer, st.end_layer, out.k, out.v, out.gdn))
        return 1;
    return 0;
  });
  const auto [code, err] = run_family_in_process(o);
  out.code = code;
  out.err = err;
  return out;
}

q::Options served(const TempTree& tree, const std::string& pack) {
  q::Options o = served_options(tree, pack, 0);
  o.short_read = 1;  // the four tokens take the prompt reader
  o.prefill_auto = false;
  o.prefill_given = true;
  o.prefill_chunk = 2;
  return o;
}

TEST_F(SplitPromptChain, ASplitReadLeavesTheOneCardReadersStatesOnBothCards) {
  const std::string pack = tree_.path("moe.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("full_moe", qwen4exp_full_moe_description, pack, error)) << error;
  // Two chunks: the second reads after the first's hand-off, on the states it left on both cards.
  const std::vector<int32_t> prompt = {7, 22, 41, 30, 5};
  // One card holding all 16 experts.
  q::Options one = on_one_card(served(tree_, pack));
  const Left alone = serve_read(one, prompt);
  ASSERT_EQ(alone.code, 0) << alone.err;
  // The split: CUDA0's cache holds layers 0-1, CUDA1's layers 2-3.
  q::Options two = on_split(served(tree_, pack));
  const Left split = serve_read(two, prompt);
  ASSERT_EQ(split.code, 0) << split.err;
  EXPECT_EQ(split.chain_reads, 1) << "the read over the stage readers, not through windows";
  EXPECT_EQ(alone.chain_reads, 0);
  // Neither cache can lend (fewer than 128 slots kept): each reader keeps buffers of its own.
  EXPECT_NE(split.err.find("trevik serve: the prompt path allocates its own buffers (too few cache slots to "
                           "borrow)\n"),
            std::string::npos)
      << split.err;
  ASSERT_FALSE(alone.k.empty());
  ASSERT_FALSE(alone.gdn.empty());
  EXPECT_EQ(split.k, alone.k) << "K";
  EXPECT_EQ(split.v, alone.v) << "V";
  EXPECT_EQ(split.gdn, alone.gdn) << "the GDN states";
  EXPECT_EQ(split.pick, alone.pick);
  // The final rows of the two chunks, from the last stage's reader, as the one-card reader's.
  EXPECT_TRUE(split.rows_from_last);
  EXPECT_EQ(split.row_positions, std::vector<int64_t>({0, 2}));
  EXPECT_EQ(alone.row_positions, std::vector<int64_t>({0, 2}));
  ASSERT_FALSE(alone.rows.empty());
  EXPECT_EQ(split.rows, alone.rows);
}

}  // namespace
}  // namespace split_prompt_chain_cases
}  // namespace trevik::test
