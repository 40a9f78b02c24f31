// A 64-token prompt on a one-layer pack read three ways: through the prompt path in chunks of 16
// rows, in one chunk of 64, and through decode windows of 8 rows. The next window's logits after
// each read against the windows' and the double reference's.
#include <gtest/gtest.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/models_deepseek41/engine_stages.h"
#include "tests/models_deepseek41/loaded_pack.h"
#include "tests/support/deepseek41/forward.h"

namespace trevik::models::deepseek41 {
namespace {

namespace ref = testing_support::deepseek41;

TEST(Ds41PromptChunks, SixtyFourTokensInChunksOf16And64GiveTheWindowsLogits) {
  test::Ds41LoadedPack pack;
  pack.shape.layers = 1;
  pack.shape.compress_ratios = {0};
  pack.shape.engram_layers = {};
  pack.shape.geometry = {{"swiglu_clamp_shexp", "[9.5]"}};
  std::string error;
  // Two sessions: each makes its own prompt path (a path made for one chunk size stays warm with
  // its session).
  pack.pool_workers = 1;
  ASSERT_TRUE(pack.open("fp16", error, 2)) << error;
  DsModel& m = *pack.model;

  constexpr int32_t kPrompt = 64;
  std::vector<int32_t> prompt;
  for (int32_t i = 0; i < kPrompt; ++i) prompt.push_back((11 + 53 * i) % 512);
  const int32_t next = 9;

  // One read of the prompt from position 0 in reads of `step` rows (the prompt path when a read
  // is longer than 12 rows, decode windows otherwise), then the window of `next`: its logits.
  const auto read = [&](Session& s, int32_t step, std::vector<float>& logits) {
    for (int32_t done = 0; done < kPrompt; done += step) {
      model::PrefillRequest p;
      p.ids = prompt.data() + done;
      p.count = std::min(step, kPrompt - done);
      p.start = done;
      p.remaining = step <= 8 ? p.count : kPrompt - done;
      p.more = step > 8 && done + p.count < kPrompt;
      const model::Result r = s.prefill_chunk(p);
      if (r.code != 0) return r.message;
    }
    if (static_cast<int32_t>(s.history().size()) != kPrompt) return std::string("the history is not the prompt");
    model::DecodeRequest w;
    w.tokens = &next;
    w.count = 1;
    w.position = kPrompt;
    int32_t pick = -1;
    w.last_pick = &pick;
    logits.assign(512, 0.0f);
    w.logits = logits.data();
    const model::Result r = s.decode_window(w);
    return r.code == 0 ? std::string() : r.message;
  };

  std::vector<float> windows, sixteen, whole;
  ASSERT_EQ(read(pack.session(0), 8, windows), "");
  EXPECT_EQ(pack.session(0).prefill(), nullptr);
  const int32_t saved_rows = m.prompt_chunk_rows;
  m.prompt_chunk_rows = 16;
  const std::string a = read(pack.session(0), 64, sixteen);
  ASSERT_EQ(a, "");
  ASSERT_NE(pack.session(0).prefill(), nullptr);
  EXPECT_EQ(pack.session(0).prefill()->chunk_rows(), 16);
  m.prompt_chunk_rows = 64;
  const std::string b = read(pack.session(1), 64, whole);
  m.prompt_chunk_rows = saved_rows;
  ASSERT_EQ(b, "");
  ASSERT_NE(pack.session(1).prefill(), nullptr);
  EXPECT_EQ(pack.session(1).prefill()->chunk_rows(), 64);
  // One session at a time keeps its warm prompt workspaces: session 1's set-up dropped session 0's.
  EXPECT_EQ(pack.session(0).prefill(), nullptr);

  // Chunks below the batched attention's and MMQ's row bounds run every product and the attention
  // as the decode windows run them: the same logits bit for bit.
  EXPECT_EQ(std::memcmp(sixteen.data(), windows.data(), windows.size() * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(whole.data(), windows.data(), windows.size() * sizeof(float)), 0);

  // The reference after the prompt. On one layer a window row depends on its own token and
  // position alone: the engine's cached rows are the reference's own but for cells one f16 step
  // off (a value the float and double rows put either side of a midpoint) and the few rows whose
  // input took another q8_1 code at a near tie, which moves the row by ~5e-4 of its largest (422
  // cells apart seen, 3 rows past one step, 5.1e-4 the worst): every cell within 2e-3 of its
  // row's largest, at most 8 rows past one step (a row of another position or token lies tenths
  // away). The reference goes on from the engine's cells, and its window of `next` runs on the
  // engine's window staged (its own rows but for the engine's side of the near ties it meets,
  // ForwardRef::ties_only): float sums ~1e-7 of their scale from the double ones, so 1e-6 of the
  // largest logit; the id where the top two stand at least ten times that apart. Layer 0's query
  // latent x1.005 in the windows (each value moved less than its q8_1 step) moves it 1.8e-2.
  ref::ForwardRef forward;
  ASSERT_TRUE(forward.open(pack.tree.path("weights.trevik"), error)) << error;
  for (const int32_t t : prompt) forward.feed(t);
  ref::ForwardRef::State state = forward.save();
  ASSERT_EQ(state.layers[0].window.size(), static_cast<size_t>(kPrompt));
  Session& s = pack.session(0);
  const CellsTaken cells = take_window_cells(s, state, kPrompt);
  for (size_t p = 0; p < cells.row_apart.size(); ++p) EXPECT_LE(cells.row_apart[p], 2e-3) << "cache row " << p;
  EXPECT_LE(cells.rows_past_step, 8u);
  forward.load(state);
  std::vector<int32_t> tokens = prompt;
  tokens.push_back(next);
  ref::ForwardRef::Stages stages;
  engine_stages(m, s, tokens, stages, kPrompt);
  ASSERT_FALSE(HasFatalFailure());
  const ref::Vec want = feed_on_ties(forward, stages, {next}).back();
  double apart = 0, scale = 0;
  for (size_t v = 0; v < want.size(); ++v) {
    apart = std::max(apart, std::fabs(want[v] - windows[v]));
    scale = std::max(scale, std::fabs(want[v]));
  }
  EXPECT_LT(apart, 1e-6 * scale);
  ref::Vec sorted = want;
  std::sort(sorted.begin(), sorted.end(), std::greater<double>());
  ASSERT_GT(sorted[0] - sorted[1], 1e-5 * scale) << "the reference's id is not firm here";
  const auto best = std::max_element(want.begin(), want.end()) - want.begin();
  EXPECT_EQ(std::max_element(sixteen.begin(), sixteen.end()) - sixteen.begin(), best);
  EXPECT_EQ(std::max_element(whole.begin(), whole.end()) - whole.begin(), best);
}

}  // namespace
}  // namespace trevik::models::deepseek41
