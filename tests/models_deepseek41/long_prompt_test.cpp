#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/deepseek41/forward.h"
#include "tests/support/deepseek41/pack/ds41_pack.h"
#include "tests/support/engine_run.h"
#include "tests/support/temp_tree.h"
#include "tests/models_deepseek41/engine_stages.h"

namespace trevik::models::deepseek41 {
namespace {

namespace ref = testing_support::deepseek41;

// A prompt of 10 positions on a one-layer pack (window attention only, no Engram layer):
// `trevik generate` (greedy, 16-bit caches, each prompt row read alone) gives a window's logits
// at every position within float error of the double reference's run with the engine's side of
// the near ties it meets taken, and the reference's greedy id at every position where that id is
// firm. The reference follows the same windows run in process stage by stage (every expert in
// VRAM), whose rows the program's windows repeat.
//
// Why one layer: on the 3-layer pack a window's rows pass through the later layers' caches to
// every later position, and the in-process windows cost a third of a second each on the
// stand-in; one layer's window attention over the prompt keeps the test small, while a fault of
// the window attention (a missed row, a sink left out, a turn the wrong way, a wrong slot of the
// ring) moves the logits by tenths of their scale and a 1% fault of one head or one expert by
// far more than the bound.
TEST(Ds41LongPrompt, WindowLogitsHoldToTheReferenceAtEveryPosition) {
  test::TempTree tree;
  const std::string path = tree.path("one_layer.trevik");
  std::string error;
  test::Ds41PackSpec spec;
  spec.weights = true;
  spec.layers = 1;
  spec.compress_ratios = {0};
  spec.engram = false;
  spec.engram_layers = {};
  spec.expert_ffn = 64;
  spec.geometry = {{"swiglu_clamp_shexp", "[9.5]"}};
  ASSERT_TRUE(test::link_kept_ds41_pack(spec, path, error)) << error;
  ref::ForwardRef forward;
  ASSERT_TRUE(forward.open(path, error)) << error;

  constexpr size_t kPositions = 10;
  std::vector<int32_t> prompt;
  for (size_t i = 0; i < kPositions; ++i) prompt.push_back(static_cast<int32_t>((7 + 37 * i) % 512));
  std::string prompt_text;
  for (int32_t t : prompt) prompt_text += (prompt_text.empty() ? "" : ",") + std::to_string(t);
  // The engine's windows in process, stage by stage, and the reference's run on them with the
  // engine's side of the near ties it meets taken (ForwardRef::ties_only), counted in the output.
  ref::ForwardRef::Stages stages;
  {
    StagedEngine engine;
    engine.open(path, "fp16");
    ASSERT_FALSE(HasFatalFailure());
    engine_stages(*engine.model, engine.session(), prompt, stages);
    ASSERT_FALSE(HasFatalFailure());
  }
  const std::vector<ref::Vec> logits = feed_on_ties(forward, stages, prompt);

  // The program with every expert in VRAM, as the staged windows: the CPU's expert rows round a
  // few units in the last place from the GPU's, and a live tier's placement follows its timing.
  const std::string dump = tree.path("logits.bin");
  setenv("TREVIK_HOST_GPUS", "5090:sm2:8g", 1);
  const test::RunResult r =
      test::run_program({TREVIK_ENGINE_BIN, "generate", "--model", path, "--tokens", prompt_text, "--max-new", "1",
                         "--greedy", "--kv", "fp16", "--diag-logits", dump, "--diag-serial-prompt", "--pool-workers",
                         "1", "--diag-tier-frozen", "--diag-tier-vram", "32", "--diag-tier-ram", "0"},
                        tree.path());
  unsetenv("TREVIK_HOST_GPUS");
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<int32_t> drawn;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);)
    if (line.rfind("T ", 0) == 0) drawn.push_back(std::stoi(line.substr(2)));
  ASSERT_EQ(drawn.size(), 1u) << r.out;

  // One row per window: the prompt's rows but the last, each read alone, then the draw's.
  std::ifstream in(dump, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t vocab = logits[0].size();
  ASSERT_EQ(bytes.size(), kPositions * vocab * sizeof(float));

  // Tolerance: the reference took the engine's side of the near ties it met, and every other
  // value is its own: the logits are float sums ~1e-7 of their scale from the double ones
  // (1.2e-7 the worst seen): 1e-6 of the largest logit. An id is firm when the reference's top
  // two stand at least ten times that apart; most positions must be firm, so the id check cannot
  // go empty.
  // A pick's output x1.01 moves 9 of 10 windows 2.4e-3 to 5.3e-3; a head's values 8 of 10, 3.7e-3 to 1.3e-2.
  // Layer 0's query latent x1.005 (each value moved less than its q8_1 step) moves 9 of 10,
  // 1.1e-2 to 2.9e-2; position 1's window rows x(1 + 2^-12) (less than an f16 step) 8 of 10,
  // 7.8e-3 to 2.1e-2.
  constexpr double kBound = 1e-6;
  size_t firm = 0;
  for (size_t p = 0; p < kPositions; ++p) {
    SCOPED_TRACE("position " + std::to_string(p));
    std::vector<float> e(vocab);
    std::memcpy(e.data(), bytes.data() + p * vocab * sizeof(float), vocab * sizeof(float));
    const ref::Vec& l = logits[p];
    double apart = 0;
    for (size_t v = 0; v < vocab; ++v) apart = std::max(apart, std::fabs(l[v] - e[v]));
    ref::Vec sorted = l;
    std::sort(sorted.begin(), sorted.end(), std::greater<double>());
    const double scale = std::max(std::fabs(sorted.front()), std::fabs(sorted.back()));
    EXPECT_LT(apart, kBound * scale);
    if (sorted[0] - sorted[1] <= 10 * kBound * scale) continue;
    ++firm;
    const auto want = static_cast<int32_t>(std::max_element(l.begin(), l.end()) - l.begin());
    EXPECT_EQ(static_cast<int32_t>(std::max_element(e.begin(), e.end()) - e.begin()), want);
    if (p + 1 == kPositions) {
      EXPECT_EQ(drawn[0], want);
    }
  }
  EXPECT_GE(firm, kPositions * 3 / 4);
}

}  // namespace
}  // namespace trevik::models::deepseek41
