// `trevik generate` with the MTP drafter on a prompt longer than a window: the prompt reader reads
// it in chunks and hands the drafter each chunk's final rows with the prompt's next tokens, so
// that the draft layer holds the prompt's keys and values as a read through decode windows leaves
// them, and the drafted run decodes the reference's ids.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "../support/device_vector.h"
#include "../support/temp_tree.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/draft/mtp_drafter.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/serve/engine/session.h"
#include "models/qwen4exp/stages.h"
#include "models/qwen4exp/start/generation.h"
#include "models/qwen4exp/start/load_stages.h"
#include "models/qwen4exp/state/native_state.h"
#include "platform/trace_settings.h"
#include "tests/models_qwen4exp/draft_cells.h"
#include "tests/models_qwen4exp/full_pack_drafts.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace prompt_drafter_cases {
namespace {

namespace q = models::qwen4exp;
namespace gen = models::qwen4exp::generate;

using draft_cells::cell_error_of;
using draft_cells::clear_cells;
using draft_cells::draft_cells;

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
  const int64_t read = static_cast<int64_t>(o.tokens.size()) - 1;
  std::vector<int64_t> chunked, windows;
  std::vector<float> chunked_cells, window_cells;
  int chunked_code = -1;
  gen::StageList chain = gen::family_stages();
  ASSERT_EQ(chain.stages.back().name, "dispatch");
  chain.stages.back().run = [&](gen::Context& c) {
    if (c.mtp == nullptr) return 1;
    auto* const was = c.generated;
    c.generated = &chunked;
    chunked_code = gen::dispatch(c);
    chunked_cells = draft_cells(*c.mtp, read);
    const q::StateGeometry g = q::state_geometry_from(c.shape, c.n_vocab);
    static_cast<q::NativeState*>(c.native_state)->reset_layers(g, nullptr);
    if (!clear_cells(*c.mtp)) return 1;
    c.generated = &windows;
    const int code = gen::decode(c, read, static_cast<int32_t>(c.options->tokens[static_cast<size_t>(read)]), false);
    window_cells = draft_cells(*c.mtp, read);
    c.generated = was;
    return code;
  };
  platform::trace_settings().exp["cum_scale"] = 0.0;
  testing::internal::CaptureStdout();
  const StagesRun r = run_stages(o, chain);
  const std::string out = testing::internal::GetCapturedStdout();
  platform::trace_settings().exp.erase("cum_scale");
  ASSERT_EQ(chunked_code, 0) << r.err;
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.has("trevik mtp: draft layer loaded")) << r.err;
  // The reader read the prompt once, in two chunks; the windows-only read did not use it.
  const size_t line = r.err.find("trevik generate: prefill 9 tokens in 2 chunks");
  EXPECT_NE(line, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("trevik generate: prefill ", line + 1), std::string::npos) << r.err;
  ASSERT_EQ(chunked.size(), 2u) << out;
  const std::vector<int32_t> prompt(o.tokens.begin(), o.tokens.end());
  expect_reference(prompt, std::vector<int32_t>(chunked.begin(), chunked.end()));
  EXPECT_EQ(windows, chunked) << "the prompt read through decode windows only";

  ASSERT_FALSE(chunked_cells.empty()) << "the draft layer's K/V is not of the 16-bit form";
  ASSERT_EQ(chunked_cells.size(), window_cells.size());
  // The reader hands over its final streams after their 16-bit packing between layers where the
  // windows hand over f32 streams, and the target's layers before differ by their 1% (the prompt
  // reader's f16 rows against the windows' 8-bit blocks): each key and value is within 3e-2 of
  // its row's largest (1.4e-2 here). A row fed at the wrong position or with another token's
  // embedding, or one never fed, is off by the row's size.
  EXPECT_LT(cell_error_of(chunked_cells, window_cells, 256), 3e-2) << "the draft layer's cells at the prompt's positions against their rows' largest";
}

// The served read on one start with the MTP drafter (no batch slots): the 9 tokens of the chunk
// read with --short-read 3 through the prompt reader (8 tokens in chunks of 4, the drafter fed
// from each, then the last token as a window), a window of the next token kept; the draft layer's
// cells cleared and the same chunk read from 0 through windows only (--short-read 64), the same
// window kept. Both picks are the reference's and the cells of the chunk's positions agree.
TEST_F(PromptDrafter, AServedChunkReadThroughTheReaderFeedsTheDrafterAsWindowsDo) {
  namespace qs = models::qwen4exp::serve;
  const std::string pack = tree_.path("drafters.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("drafters", full_pack_drafts::drafters_description, pack, error)) << error;
  q::Options o;
  o.model = pack;
  o.tokens = {1};
  o.spec = 2;
  o.spec_given = true;
  o.suffix_draft = 0;
  o.serve = true;
  o.drafter = "mtp";
  o.prefill_chunk = 4;
  o.prefill_given = true;
  const std::vector<int32_t> prompt = {7, 22, 41, 30, 12, 3, 55, 18, 9, 40};
  const int64_t count = 9;
  std::vector<int32_t> picks;
  std::vector<float> reader_cells, window_cells;
  bool reached = false;
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    reached = true;
    auto* s = dynamic_cast<qs::QfnSession*>(loaded.sessions.front().get());
    if (s == nullptr || s->engine->refs.mtp == nullptr) {
      ADD_FAILURE() << "not a qwen4exp session with the MTP drafter";
      return 1;
    }
    q::MtpDrafter& mtp = *s->engine->refs.mtp;
    const auto read = [&](std::vector<float>& cells) {
      model::PrefillRequest chunk;
      chunk.ids = prompt.data();
      chunk.count = static_cast<int32_t>(count);
      chunk.start = 0;
      chunk.remaining = count;
      const model::Result r = s->prefill_chunk(chunk);
      EXPECT_TRUE(r.ok()) << r.message;
      picks.push_back(served_row_kept(s, &prompt[static_cast<size_t>(count)], count));
      cells = draft_cells(mtp, count);
    };
    o.short_read = 3;
    read(reader_cells);
    if (!clear_cells(mtp)) return 1;
    o.short_read = 64;
    read(window_cells);
    return 0;
  });
  const auto [code, err] = run_family_in_process(o);
  ASSERT_EQ(code, 0) << err;
  ASSERT_TRUE(reached) << err;
  EXPECT_NE(err.find("prefill 8 tokens in 2 chunks"), std::string::npos) << err;
  ASSERT_EQ(picks.size(), 2u) << err;
  expect_reference(prompt, {picks[0]});
  EXPECT_EQ(picks[1], picks[0]);
  ASSERT_FALSE(reader_cells.empty()) << "the draft layer's K/V is not of the 16-bit form";
  ASSERT_EQ(reader_cells.size(), window_cells.size());
  // The tolerance of the generate read above (1.5e-2 here).
  EXPECT_LT(cell_error_of(reader_cells, window_cells, 256), 3e-2);
}

}  // namespace
}  // namespace prompt_drafter_cases
}  // namespace trevik::test
