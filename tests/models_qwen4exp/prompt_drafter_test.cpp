// `trevik generate` with the MTP drafter on a prompt longer than a window: the prompt reader reads
// it in chunks and hands the drafter each chunk's final rows with the prompt's next tokens, so
// that the draft layer holds the prompt's keys and values as a read through decode windows leaves
// them, and the drafted run decodes the reference's ids.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../support/temp_tree.h"
#include "models/qwen4exp/draft/mtp_drafter.h"
#include "tests/models_qwen4exp/full_pack_drafts.h"
#include "tests/models_qwen4exp/prompt_reads.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace prompt_drafter_cases {
namespace {

namespace q = models::qwen4exp;
namespace gen = models::qwen4exp::generate;

using prompt_reads::cell_error_of;
using prompt_reads::clear_cells;
using prompt_reads::draft_cells;

class PromptDrafter : public StageTest {
 protected:
  TempTree tree_;
};

// One start: the 9 tokens before the prompt's last (more than a window's 8 rows, so that generate
// reads them through the prompt reader) read in chunks of 5 and 4 with the drafter fed from each
// (the second chunk's rows go in at positions of their own, and it is a partial chunk), then 2 ids decoded with --spec 2 (a draft-confidence scale of 0: the second
// window carries the drafter's draft); the session and the draft layer's cells cleared, the same
// prompt through decode windows of 2 rows only. Both runs decode the reference's ids, and the
// draft layer's keys and values at the prompt's positions agree.
TEST_F(PromptDrafter, APromptReadInChunksFeedsTheDrafterAsWindowsDo) {
  const std::string pack = tree_.path("drafters.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("drafters", full_pack_drafts::drafters_description, pack, error)) << error;
  q::Options o = full_generate_options(pack);
  o.tokens = {7, 22, 41, 30, 5, 63, 12, 48, 19, 33};
  o.max_new = 2;
  o.prefill_chunk = 5;
  o.prefill_given = true;
  o.drafter = "mtp";
  const prompt_reads::OneShotReads r = prompt_reads::one_shot_reads(
      o,
      [](gen::Context& c, int64_t read) { return c.mtp ? draft_cells(*c.mtp, read) : std::vector<float>{}; },
      [](gen::Context& c) { return c.mtp != nullptr && clear_cells(*c.mtp); });
  EXPECT_TRUE(r.run.has("trevik mtp: draft layer loaded")) << r.run.err;
  prompt_reads::expect_one_shot_reads(r, o, "trevik generate: prefill 9 tokens in 2 chunks");
  if (r.chunked_cells.empty() || r.chunked_cells.size() != r.window_cells.size()) return;
  // The reader hands over its final streams after their 16-bit packing between layers where the
  // windows hand over f32 streams, and the target's layers before differ by their 1% (the prompt
  // reader's f16 rows against the windows' 8-bit blocks): each key and value is within 3e-2 of
  // its row's largest (1.4e-2 here). A row fed at the wrong position or with another token's
  // embedding, or one never fed, is off by the row's size.
  EXPECT_LT(cell_error_of(r.chunked_cells, r.window_cells, 256), 3e-2) << "the draft layer's cells at the prompt's positions against their rows' largest";
}

// The served read on one start with the MTP drafter (no batch slots): the 4 tokens of the chunk
// read with --short-read 3 through the prompt reader (3 tokens in chunks of 2 and 1, the drafter
// fed from each, then the last token as a window), a window of the next token kept; the draft layer's
// cells cleared and the same chunk read from 0 through windows only (--short-read 64), the same
// window kept. Both picks are the reference's and the cells of the chunk's positions agree.
TEST_F(PromptDrafter, AServedChunkReadThroughTheReaderFeedsTheDrafterAsWindowsDo) {
  const std::string pack = tree_.path("drafters.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("drafters", full_pack_drafts::drafters_description, pack, error)) << error;
  const std::vector<int32_t>& prompt = prompt_reads::kServedPrompt;
  const auto mtp = [](q::serve::QfnSession& s) { return s.engine->refs.mtp; };
  const prompt_reads::ServedReads r = prompt_reads::served_reads(
      pack, "mtp", 0, prompt,
      [&](q::serve::QfnSession& s) { return mtp(s) ? draft_cells(*mtp(s), prompt_reads::kServedChunk) : std::vector<float>{}; },
      [&](q::serve::QfnSession& s) { return mtp(s) != nullptr && clear_cells(*mtp(s)); });
  prompt_reads::expect_served_reads(r, prompt);
  if (r.reader_cells.empty() || r.reader_cells.size() != r.window_cells.size()) return;
  // The tolerance of the generate read above (1.4e-2 here).
  EXPECT_LT(cell_error_of(r.reader_cells, r.window_cells, 256), 3e-2);
}

}  // namespace
}  // namespace prompt_drafter_cases
}  // namespace trevik::test
