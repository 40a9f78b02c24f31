// The MTP drafter on a served prompt read over the prompt split (the full-weight MoE pack with
// its draft layer on two emulated cards, chunks of 2): the rows of the chunks the stage card ran
// come back through the hand-off buffers and go through the draft layer on the main card after
// the stages, the kept chunk's as the main card reads it, so that the draft layer holds what a
// read on the main card alone leaves.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "../support/qwen4exp_pack.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/draft/mtp_drafter.h"
#include "models/qwen4exp/prefill/draft_layer.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "platform/gpu/device_scope.h"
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

// The draft layer's wide passes over a chunk's rows, on the engine's drafter: a reader laid out
// on CUDA0 for chunks of 320 tokens (whose layer scratch holds a pass of 64) takes 80 final rows
// of four streams (values in [-1, 1]) in two passes, of 64 and 16. Each position's keys and
// values depend on its row and token alone: the drafter's own prompt pass (a graph of 8 rows) over
// the first 8 rows and the last 8 gives the reference at those positions. `own` and `passes`: the
// keys and values at positions 0-79 after the drafter's two passes and after the wide passes.
struct WidePass {
  std::vector<float> own, passes;
  int64_t wide = -1;
  std::string failed;
  // The same rows handed over from a position whose last rows fall past the store's cells: the
  // refusal, the text it should have, and whether the keys and values stayed as they were.
  std::string refused, past;
  bool kept = false;
};

constexpr int64_t kWideRows = 80, kOwnRows = 8;

// The head rows (256 values each) of `cells` (64 positions' keys, then their values) at the
// positions the drafter's own passes wrote.
std::vector<float> own_positions(const std::vector<float>& cells, int64_t heads) {
  std::vector<float> out;
  const size_t row = static_cast<size_t>(heads) * 256;
  for (size_t plane = 0; plane < 2 && cells.size() == 2 * kWideRows * row; ++plane)
    for (int64_t c = 0; c < kWideRows; ++c)
      if (c < kOwnRows || c >= kWideRows - kOwnRows) {
        const auto at = cells.begin() + static_cast<std::ptrdiff_t>((plane * kWideRows + c) * row);
        out.insert(out.end(), at, at + static_cast<std::ptrdiff_t>(row));
      }
  return out;
}

bool run_wide_pass(q::serve::QfnEngine& e, WidePass& out) {
  constexpr int64_t kRows = kWideRows, kChunk = 320;
  q::MtpDrafter& mtp = *e.refs.mtp;
  core::DeviceScope on(mtp.device);
  cudaStream_t stream = nullptr;
  if (cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking) != cudaSuccess) return false;
  q::Prefill reader;
  bool ok = reader.setup(e.refs.tensors, &e.refs.shape, e.refs.main_state, e.refs.expert_source, e.refs.cache, kChunk,
                         stream, out.failed);
  const int64_t width = static_cast<int64_t>(mtp.row_floats());
  std::mt19937 random(125);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> host(static_cast<size_t>(kRows * width));
  for (float& v : host) v = value(random);
  std::vector<int64_t> next(kRows);
  std::vector<int32_t> next32(kRows);
  for (int64_t r = 0; r < kRows; ++r) next32[static_cast<size_t>(r)] = static_cast<int32_t>(next[r] = (r * 7 + 3) % 64);
  float* rows = nullptr;
  ok = ok && cudaMalloc(reinterpret_cast<void**>(&rows), host.size() * 4) == cudaSuccess &&
       cudaMemcpy(rows, host.data(), host.size() * 4, cudaMemcpyHostToDevice) == cudaSuccess;
  const int64_t last = kRows - kOwnRows;
  ok = ok && prompt_reads::clear_cells(mtp) && mtp.prefill_checked(rows, next32.data(), kOwnRows, 0, out.failed) &&
       mtp.prefill_checked(rows + last * width, next32.data() + last, kOwnRows, last, out.failed);
  if (ok) out.own = prompt_reads::draft_cells(mtp, kRows);
  ok = ok && prompt_reads::clear_cells(mtp) && q::feed_draft_rows(reader, mtp, rows, next.data(), kRows, 0, out.failed);
  if (ok) out.passes = prompt_reads::draft_cells(mtp, kRows);
  out.wide = reader.stats().draft_rows_wide;
  const int64_t cells = mtp.kv_state.cells, from = cells - kRows / 2;
  out.past = "prefill: the draft layer's K/V: positions " + std::to_string(from) + " to " +
             std::to_string(from + kRows - 1) + " are past its " + std::to_string(cells) + " cells";
  if (ok && !q::feed_draft_rows(reader, mtp, rows, next.data(), kRows, from, out.refused))
    out.kept = prompt_reads::draft_cells(mtp, kRows) == out.passes;
  if (rows != nullptr) cudaFree(rows);
  reader.stop();
  cudaStreamDestroy(stream);
  return ok;
}

// Seven tokens of the prompt read from 0 in one request: 6 through the prompt reader in chunks of
// 2 ([0, 2) and [2, 4) over the stage, [4, 6) kept) and the seventh as a window, then a window of
// the eighth. The draft layer's cells cleared, the same read again with the stage's image moved
// away from where its card's layout puts it: CUDA0 reads it alone. The rows reach the draft layer
// in f32 both times and in the same chunks: its keys and values at the positions read are the
// one-card read's bit for bit, and the picks the same. A stage chunk's rows left out, or run at
// another position, leave zeros or other keys there. Then the wide pass (`run_wide_pass`) on the
// same start.
TEST_F(SplitDraftRows, ASplitReadFeedsTheDraftLayerTheRowsOfAReadOnTheMainCard) {
  const std::string pack = tree_.path("moe_mtp.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("moe_mtp", moe_mtp_description, pack, error)) << error;
  q::Options o = peer_generate_options(tree_.path("experts.prof"), pack);
  o.serve = true;
  o.max_context = 128;  // the wide passes' 80 positions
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
  WidePass wide;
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
    return run_wide_pass(*s->engine, wide) ? 0 : 1;
  });
  const auto [code, err] = run_family_in_process(o);
  ASSERT_EQ(code, 0) << wide.failed << err;
  EXPECT_NE(err.find("trevik serve: prompt split: 6 tokens read across, layers 2-3 on CUDA1\n"), std::string::npos)
      << err;
  EXPECT_EQ(split.split_reads, 1);
  EXPECT_EQ(alone.split_reads, 0);
  EXPECT_EQ(split.pick, alone.pick);
  // Both picks the reference's: rows gone bad on both reads (NaN everywhere) pick alike.
  const qwen4exp_ref::Forward f(qwen4exp_full_moe_description(), qwen4exp_full_moe_shape());
  qwen4exp_ref::expect_reference_ids(f, prompt, {alone.pick}, 64, 1e-2);
  ASSERT_FALSE(alone_cells.empty()) << "the draft layer's K/V is not of the 16-bit form";
  ASSERT_EQ(split_cells.size(), alone_cells.size());
  size_t written = 0;
  for (float v : alone_cells) written += v != 0.0f ? 1 : 0;
  EXPECT_GT(written, alone_cells.size() / 2) << "the one-card read left the draft layer's cells empty";
  EXPECT_EQ(split_cells, alone_cells) << "the draft layer's keys and values at the prompt's positions";

  // The wide pass: the same embeddings, norms, one-token hyper-connection reads, rotary and
  // appends as the drafter's pass; the Q8_0 products over the same q8_1 rows as tile products
  // where the drafter's pass takes vector products, summed in another order (a few f32 steps).
  // Those steps move a value that sits on a rounding edge of the read's E4M3 codes or of the K/V
  // products' q8_1 rows by a whole step (an eighth, a 127th of its block's largest), so a key or
  // value is held within 1.5e-2 of its row's largest (5.4e-3 at most over 64 positions here);
  // a row read one position on, or with the next token's embedding, is off by a large part of
  // the row's size (0.65 and more).
  EXPECT_EQ(wide.wide, kWideRows) << "the rows went through the drafter's own pass";
  ASSERT_FALSE(wide.own.empty());
  ASSERT_EQ(wide.passes.size(), wide.own.size());
  const int64_t heads = static_cast<int64_t>(wide.own.size()) / (2 * kWideRows * 256);
  EXPECT_LT(prompt_reads::cell_error_of(own_positions(wide.passes, heads), own_positions(wide.own, heads), 256),
            1.5e-2);
  // Every position between was written.
  size_t empty = 0;
  for (size_t row = 0; row < wide.passes.size() / 256; ++row) {
    bool zero = true;
    for (size_t j = 0; j < 256 && zero; ++j) zero = wide.passes[row * 256 + j] == 0.0f;
    empty += zero ? 1 : 0;
  }
  EXPECT_EQ(empty, 0u) << "head rows the wide pass left empty";
  EXPECT_EQ(wide.refused, wide.past);
  EXPECT_TRUE(wide.kept) << "a refused hand-over wrote keys or values";
}

}  // namespace
}  // namespace split_draft_rows_cases
}  // namespace trevik::test
