#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

namespace trevik::models::deepseek41 {
namespace {

namespace ref = testing_support::deepseek41;

// A prompt of 16 positions on a one-layer pack (window attention only, no Engram layer):
// `trevik generate` (greedy, 16-bit caches, each prompt row read alone) gives a window's logits
// at every position within a stated tolerance of the double reference's, and the reference's
// greedy id at every position where that id is firm.
//
// Why one layer: on the 3-layer pack the two runs drift apart as positions grow (tenths of the
// logits' scale by 16 positions, a different id now and then), and the reference does the same
// against itself when one value of one layer-0 cache row is moved by one f16 step. That is this
// random pack's growth of rounding differences (an attention output's q8_1 codes and the shared
// expert each grow a difference about tenfold, the later layers' caches carry it to every later
// position), not a fault of the window attention: on the engine's own rows every stage there is
// the reference's within float error at every position. With one layer no cache row depends on
// an earlier position's attention, so nothing compounds along the prompt, while a fault of the
// window attention (a missed row, a sink left out, a turn the wrong way, a wrong slot of the
// ring) still moves the logits by tenths of their scale.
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
  ASSERT_TRUE(test::write_kept_ds41_pack(spec, path, error)) << error;
  ref::ForwardRef forward;
  ASSERT_TRUE(forward.open(path, error)) << error;

  constexpr size_t kPositions = 16;
  std::vector<int32_t> prompt;
  for (size_t i = 0; i < kPositions; ++i) prompt.push_back(static_cast<int32_t>((7 + 37 * i) % 512));
  std::string prompt_text;
  for (int32_t t : prompt) prompt_text += (prompt_text.empty() ? "" : ",") + std::to_string(t);
  std::vector<ref::Vec> logits;
  for (int32_t t : prompt) logits.push_back(forward.feed(t));

  const std::string dump = tree.path("logits.bin");
  setenv("TREVIK_HOST_GPUS", "5090:sm2:8g", 1);
  const test::RunResult r =
      test::run_program({TREVIK_ENGINE_BIN, "generate", "--model", path, "--tokens", prompt_text, "--max-new", "1",
                         "--greedy", "--kv", "fp16", "--diag-logits", dump, "--diag-serial-prompt"},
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

  // Tolerance: where the engine's float row and the reference's double row put a value either
  // side of a rounding point, that value takes the next code (one f16 step of a cache value, one
  // q8_1 step of a product's input). One such code moves the next stages by ~1e-3 of their scale,
  // and the layer's attention output codes and its shared expert each grow that about tenfold
  // (seen: one f16 step of one cache value, 4e-5 of the row, moves the layer's output by 5e-3),
  // so a window's logits lie within a few hundredths of their scale of the reference's (up to
  // 0.02 seen over these positions, 1e-7 at positions where no code differs): 0.05, as for the
  // 3-layer pack's short prompts. An id is firm when the reference's top two stand further apart
  // than twice the difference; most positions must be firm, so the id check cannot go empty.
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
    EXPECT_LT(apart, 0.05 * scale);
    if (sorted[0] - sorted[1] <= 2 * apart) continue;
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
