// DFly2 drafting end to end: `trevik generate` on a width-2048 pack with a one-layer drafter
// prints the same greedy ids with drafts verified in its windows as without the drafter, and so
// does `trevik --serve` with drafting on.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/engine_run.h"
#include "tests/support/pipe_client.h"
#include "tests/support/hy4flash/hy4flash_pack.h"
#include "tests/support/hy4flash/reference.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::hy4flash {
namespace {

TEST(Hy4Drafting, GenerateWithDraftsPrintsTheIdsWithout) {
  test::TempTree tree;
  test::Hy4PackSpec spec;
  spec.n_embd = 2048;
  spec.dfly_layers = 1;  // reading the indexed layer 1
  spec.layers = 2;
  spec.leading_dense = 1;
  spec.window_layers = {true, false};
  spec.random_layers = true;
  spec.random_experts = true;
  // The reference tests' scales: attention scores and each half's output of a few units.
  spec.scaled = {{"attn_q_b.weight", 0.1f},
                 {"attn_k_b.weight", 0.25f},
                 {"post_attention_norm.weight", 0.1f},
                 {"post_ffw_norm.weight", 0.1f},
                 {"engram_pre_gamma.weight", 0.1f}};
  const std::string path = tree.path("drafter.trevik");
  std::string error;
  ASSERT_TRUE(test::write_hy4flash_pack(spec, path, error)) << error;
  setenv("TREVIK_HOST_GPUS", "5090:sm2:8g", 1);
  constexpr int kNew = 3;
  const std::vector<std::string> base = {TREVIK_ENGINE_BIN, "--model", path, "--tokens", "5,9,14,3",
                                         "--max-new", std::to_string(kNew), "--pool-workers", "1"};
  // --spec 0: no drafter loaded.
  std::vector<std::string> off = base;
  off.push_back("--spec");
  off.push_back("0");
  const test::RunResult plain = test::run_program(off, tree.path());
  ASSERT_EQ(plain.code, 0) << plain.err;
  const std::vector<int32_t> want = test::printed_ids(plain.out);
  ASSERT_EQ(want.size(), size_t(kNew)) << plain.out << plain.err;
  EXPECT_EQ(plain.err.find("drafter:"), std::string::npos) << plain.err;

  std::vector<std::string> args = base;
  const std::string log = tree.path("drafts.txt");
  for (const char* a : {"--spec", "4", "--draft-log"}) args.push_back(a);
  args.push_back(log);
  const test::RunResult drafted = test::run_program(args, tree.path());
  // The server drafts in its solo windows (GEN over pipes, one slot) and prints the same ids.
  std::vector<int32_t> served;
  std::string done;
  {
    test::PipeClient engine;
    ASSERT_TRUE(engine.start({TREVIK_ENGINE_BIN, "--serve", "--model", path, "--max-running", "1", "--eos-ids",
                              "511", "--pool-workers", "1", "--spec", "4"},
                             tree.path("serve.err")));
    ASSERT_FALSE(engine.read_through("READY").empty()) << engine.err();
    served = engine.gen("GEN " + std::to_string(kNew) + " 5,9,14,3\n", done);
    engine.send("QUIT\n");
    engine.close_input();
    EXPECT_EQ(engine.wait(), 0) << engine.err();
  }
  unsetenv("TREVIK_HOST_GPUS");
  ASSERT_EQ(drafted.code, 0) << drafted.err;
  EXPECT_EQ(test::printed_ids(drafted.out), want) << drafted.err;
  EXPECT_EQ(done.rfind("DONE " + std::to_string(kNew) + " ", 0), 0u) << done;
  EXPECT_EQ(served, want);
  EXPECT_NE(drafted.err.find("drafter: 1 layers"), std::string::npos) << drafted.err;
  // The load's settle measured one slot's drafter state.
  EXPECT_NE(drafted.err.find("a slot's drafter takes "), std::string::npos) << drafted.err;
  // The drafter proposed tokens in the windows ("D position last draft/score ...").
  std::ifstream in(log);
  int lines = 0, proposals = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("D ", 0) != 0) continue;
    ++lines;
    std::istringstream words(line);
    std::string w;
    int k = 0;
    while (words >> w) k += w.find('/') != std::string::npos;
    proposals += k;
  }
  EXPECT_GT(lines, 0) << drafted.err;
  EXPECT_GT(proposals, 0) << drafted.err;
  std::printf("%d draft blocks, %d drafted tokens\n", lines, proposals);

  // The ids are the reference's greedy picks wherever its best logit leads clearly (the decode
  // windows' logits follow the reference within 1e-2 of the largest; a lead of 0.02 is twice that).
  // Neither is tighter: at width 2048 the windows' products meet half-way 8-bit codes of their
  // inputs that the reference does not follow (the plain run's rows, followed as
  // generate_follow.h follows them, part from it by up to 8.3e-3 of the largest), and no step's
  // lead (1.3% to 8.6% of the largest over 8 draws) reaches ten times that bound.
  test::Hy4Reference ref;
  ASSERT_TRUE(ref.open(path, error)) << error;
  std::vector<double> logits;
  for (int32_t t : {5, 9, 14, 3}) logits = ref.step(t, error);
  int held = 0;
  for (int i = 0; i < kNew; ++i) {
    ASSERT_FALSE(logits.empty()) << error;
    size_t best = 0;
    for (size_t v = 1; v < logits.size(); ++v)
      if (logits[v] > logits[best]) best = v;
    double second = -1e300, top = 0;
    for (size_t v = 0; v < logits.size(); ++v) {
      if (v != best) second = std::max(second, logits[v]);
      top = std::max(top, std::fabs(logits[v]));
    }
    if (logits[best] - second > 0.02 * top) {
      EXPECT_EQ(want[size_t(i)], static_cast<int32_t>(best)) << i;
      ++held;
    }
    if (i + 1 < kNew) logits = ref.step(want[size_t(i)], error);
  }
  std::printf("%d of %d ids held to the reference's clear greedy picks\n", held, kNew);
  EXPECT_GE(held, 1);
}

}  // namespace
}  // namespace trevik::models::hy4flash
