// The MTP drafter on a served prompt read over the prompt split (the full-weight MoE pack with
// its draft layer on two emulated cards, chunks of 2): the rows of the chunks the stage card ran
// come back through the hand-off buffers and go through the draft layer on the main card after
// the stages, the kept chunk's as the main card reads it, so that the draft layer holds what a
// read on the main card alone leaves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/qwen4exp_pack.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/draft/mtp_drafter.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/prompt_split.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "tests/models_qwen4exp/prompt_reads.h"
#include "tests/models_qwen4exp/full_pack_drafts.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/models_qwen4exp/split_serve_read.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace split_draft_rows_cases {
namespace {

namespace q = models::qwen4exp;
namespace pg = tools::packgen;

const pg::PackSpec& moe_mtp_description() {
  static const pg::PackSpec described = [] {
    pg::PackSpec spec = qwen4exp_full_moe_description();
    full_pack_drafts::add_mtp_layer(qwen4exp_full_moe_spec(), spec);
    return spec;
  }();
  return described;
}

class SplitDraftRows : public split_serve_read::SplitServeRead {};

// Seven tokens of the prompt read from 0 in one request: 6 through the prompt reader in chunks of
// 2 ([0, 2) and [2, 4) over the stage, [4, 6) kept) and the seventh as a window, then a window of
// the eighth. The draft layer's cells cleared, the same read again with the stage's image moved
// away from where its card's layout puts it: CUDA0 reads it alone. The rows reach the draft layer
// in f32 both times and in the same chunks: its keys and values at the positions read are the
// one-card read's bit for bit, and the picks the same. A stage chunk's rows left out, or run at
// another position, leave zeros or other keys there.
TEST_F(SplitDraftRows, ASplitReadFeedsTheDraftLayerTheRowsOfAReadOnTheMainCard) {
  const std::string pack = tree_.path("moe_mtp.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("moe_mtp", moe_mtp_description, pack, error)) << error;
  q::Options o = peer_generate_options(tree_.path("experts.prof"), pack);
  o.serve = true;
  o.max_context = 64;
  o.prefill_chunk = 2;
  o.prefill_given = true;
  o.short_read = 0;         // every read through the prompt reader
  o.prefill_cpu_share = 0;  // every prompt expert on a card
  o.reproducible = true;    // both links at the cards' link rate: the placement's layers stand
  o.drafter = "mtp";
  const std::vector<int32_t> prompt = {7, 22, 41, 30, 5, 61, 12, 9};
  const int64_t positions = static_cast<int64_t>(prompt.size()) - 1;
  split_serve_read::Left split, alone;
  std::vector<float> split_cells, alone_cells;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    auto* s = loaded.sessions.empty() ? nullptr : dynamic_cast<q::serve::QfnSession*>(loaded.sessions.front().get());
    if (s == nullptr || s->engine->refs.mtp == nullptr || s->engine->refs.prompt_stages.empty()) {
      ADD_FAILURE() << "no MTP drafter or no prompt split";
      return 1;
    }
    q::MtpDrafter& mtp = *s->engine->refs.mtp;
    if (!split_serve_read::read_and_keep(*s, prompt, split)) return 1;
    split_cells = prompt_reads::draft_cells(mtp, positions);
    if (!prompt_reads::clear_cells(mtp)) return 1;
    s->engine->refs.prompt_stages.front()->image_base += 256;
    if (!split_serve_read::read_and_keep(*s, prompt, alone)) return 1;
    alone_cells = prompt_reads::draft_cells(mtp, positions);
    return 0;
  });
  const auto [code, err] = run_family_in_process(o);
  ASSERT_EQ(code, 0) << err;
  EXPECT_NE(err.find("trevik serve: prompt split: 6 tokens read across, layers 2-3 on CUDA1\n"), std::string::npos)
      << err;
  EXPECT_EQ(split.split_reads, 1);
  EXPECT_EQ(alone.split_reads, 0);
  EXPECT_EQ(split.pick, alone.pick);
  ASSERT_FALSE(alone_cells.empty()) << "the draft layer's K/V is not of the 16-bit form";
  ASSERT_EQ(split_cells.size(), alone_cells.size());
  size_t written = 0;
  for (float v : alone_cells) written += v != 0.0f ? 1 : 0;
  EXPECT_GT(written, alone_cells.size() / 2) << "the one-card read left the draft layer's cells empty";
  EXPECT_EQ(split_cells, alone_cells) << "the draft layer's keys and values at the prompt's positions";
}

}  // namespace
}  // namespace split_draft_rows_cases
}  // namespace trevik::test
