#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/deepseek41/forward.h"
#include "tests/support/deepseek41/pack/ds41_pack.h"
#include "tests/support/engine_run.h"
#include "tests/support/pipe_client.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::deepseek41 {
namespace {

namespace ref = testing_support::deepseek41;

// The engine loads the builder's 3-layer pack through the family's adapter and model; its
// session then refuses the prompt of a pack with Engram layers.
TEST(Ds41Generate, ThePackWithEngramLayersIsRefused) {
  test::TempTree tree;
  std::string error;
  const std::string path = tree.path("tiny.trevik");
  ASSERT_TRUE(test::write_ds41_pack(test::Ds41PackSpec{}, path, error)) << error;
  setenv("TREVIK_HOST_GPUS", "5090:sm2:8g", 1);
  const test::RunResult r = test::run_program({TREVIK_ENGINE_BIN, "--model", path, "--tokens", "1,2"}, tree.path());
  unsetenv("TREVIK_HOST_GPUS");
  EXPECT_NE(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("deepseek41: Engram layers are not built yet"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("trevik deepseek41: context 8192 tokens"), std::string::npos) << r.err;
}

// `trevik generate` (greedy, 16-bit caches) on a 3-layer pack of window-only layers with all its
// weights prints the greedy ids of the double forward pass.
TEST(Ds41Generate, GreedyIdsMatchTheReferenceForward) {
  test::TempTree tree;
  std::string error;
  const std::string path = tree.path("weights.trevik");
  test::Ds41PackSpec spec;
  spec.weights = true;
  spec.engram = false;
  spec.compress_ratios = {0, 0, 0};
  spec.expert_ffn = 64;
  spec.geometry = {{"swiglu_clamp_shexp", "[9.5, 9.5, 9.5]"}};
  ASSERT_TRUE(test::write_ds41_pack(spec, path, error)) << error;
  const std::vector<int32_t> prompt = {5, 77, 300, 41};
  constexpr int kNew = 3;
  ref::ForwardRef forward;
  ASSERT_TRUE(forward.open(path, error)) << error;
  std::vector<ref::Vec> logits;
  const std::vector<int32_t> want = forward.generate(prompt, kNew, &logits);
  // The engine's logits follow the reference's to ~1e-3 of their scale (q8_1 codes a step off
  // the exact ones, through three layers); every draw's top two are ten times that apart, so
  // the greedy ids are the reference's.
  for (const ref::Vec& l : logits) {
    ref::Vec sorted = l;
    std::sort(sorted.begin(), sorted.end(), std::greater<double>());
    const double scale = std::max(std::fabs(sorted.front()), std::fabs(sorted.back()));
    EXPECT_GT(sorted[0] - sorted[1], 1e-2 * scale);
  }
  std::string tokens;
  for (int32_t t : prompt) tokens += (tokens.empty() ? "" : ",") + std::to_string(t);
  // All 32 experts of a layer in VRAM; then 4 in VRAM and 12 in RAM, so that the picks are
  // served from VRAM, over the bus, by the CPU from RAM and by the CPU after a file read.
  const std::vector<std::vector<std::string>> tiers = {{}, {"--diag-tier-vram", "4", "--diag-tier-ram", "12"}};
  for (const std::vector<std::string>& tier : tiers) {
    std::vector<std::string> args = {TREVIK_ENGINE_BIN, "generate", "--model", path, "--tokens", tokens,
                                     "--max-new", std::to_string(kNew), "--greedy", "--kv", "fp16"};
    args.insert(args.end(), tier.begin(), tier.end());
    setenv("TREVIK_HOST_GPUS", "5090:sm2:8g", 1);
    const test::RunResult r = test::run_program(args, tree.path());
    unsetenv("TREVIK_HOST_GPUS");
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<int32_t> got;
    std::istringstream out(r.out);
    std::string line;
    while (std::getline(out, line))
      if (line.rfind("T ", 0) == 0) got.push_back(std::stoi(line.substr(2)));
    EXPECT_EQ(got, want) << (tier.empty() ? "every expert in VRAM" : "a forced tier") << "\n" << r.out << r.err;
  }
  // `trevik --serve`: a GEN request prints the same ids.
  setenv("TREVIK_HOST_GPUS", "5090:sm2:8g", 1);
  test::PipeClient engine;
  ASSERT_TRUE(engine.start({TREVIK_ENGINE_BIN, "--serve", "--model", path, "--kv", "fp16", "--eos-ids", "0"},
                           tree.path("serve.err")));
  unsetenv("TREVIK_HOST_GPUS");
  engine.read_through("READY", 180000);
  ASSERT_TRUE(engine.send("GEN " + std::to_string(kNew) + " " + tokens + "\n"));
  std::vector<int32_t> served;
  std::string line;
  while (engine.read_line(line, 180000)) {
    if (line.rfind("T ", 0) == 0) served.push_back(std::stoi(line.substr(2)));
    if (line.rfind("DONE", 0) == 0 || line.rfind("ERR", 0) == 0) break;
  }
  engine.send("QUIT\n");
  engine.close_input();
  EXPECT_EQ(engine.wait(60000), 0);
  EXPECT_EQ(served, want) << line;
}

}  // namespace
}  // namespace trevik::models::deepseek41
