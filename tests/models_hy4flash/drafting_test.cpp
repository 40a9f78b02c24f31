// DFly2 drafting end to end: `trevik generate` on a width-2048 pack with a one-layer drafter
// prints the same greedy ids with drafts verified in its windows as without the drafter, which
// follow the CPU reference, and so does `trevik --serve` with drafting on.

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
#include "tests/support/hy4flash/generate_follow.h"
#include "tests/support/hy4flash/hy4flash_pack.h"
#include "tests/support/hy4flash/picks.h"
#include "tests/support/pipe_client.h"
#include "tests/support/served_logprobs.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::hy4flash {
namespace {

TEST(Hy4Drafting, GenerateWithDraftsPrintsTheIdsWithout) {
  test::TempTree tree;
  const test::Hy4PackSpec spec = test::hy4_drafter_pack_spec();
  const std::string path = tree.path("drafter.trevik");
  std::string error;
  ASSERT_TRUE(test::write_hy4flash_pack(spec, path, error)) << error;
  setenv("TREVIK_HOST_GPUS", "5090:sm2:8g", 1);
  constexpr int kNew = 3;
  const std::vector<std::string> base = {TREVIK_ENGINE_BIN, "--model", path, "--tokens", "5,9,14,3",
                                         "--max-new", std::to_string(kNew), "--pool-workers", "1"};
  // --spec 0: no drafter loaded. The plain run's windows follow the reference (generate_follow.h):
  // every logit row within kHy4LogitTolerance of the largest (measured: 1.1e-7, with the indexed
  // layer's input at position 1 meeting a block scale 1.2e-4 of a half step from the midpoint of
  // two halves, which the reference takes to the engine's side; left at its own side it moves
  // every later row by 8.1e-3 to 1.2e-2) and every id its greedy pick, with its top two at least ten
  // times that bound apart. The first routed pick's output scaled by 1.01 moves the rows by 6.1e-3
  // to 9.1e-3 of the largest, head 0's value rows of the indexed layer by 8.7e-3 to 1.1e-2 in the
  // reference and by 7.1e-3 to 9.4e-3 in the engine.
  const test::Hy4Followed plain =
      test::hy4_generate_follows(path, {5, 9, 14, 3}, kNew, {"--spec", "0"}, tree.path(), 3);
  const std::vector<int32_t>& want = plain.ids;
  ASSERT_EQ(want.size(), size_t(kNew));
  EXPECT_EQ(plain.log.find("drafter:"), std::string::npos) << plain.log;
  ASSERT_EQ(plain.draw_logits.size(), size_t(kNew));
  for (int i = 0; i < kNew; ++i) {
    const std::vector<double>& l = plain.draw_logits[size_t(i)];
    EXPECT_GE(test::top_two_gap(l), 10 * test::kHy4LogitTolerance * test::largest_magnitude(l))
        << "draw " << i;
  }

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
}

}  // namespace
}  // namespace trevik::models::hy4flash
