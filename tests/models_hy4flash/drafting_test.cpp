// DFly2 drafting end to end: `trevik generate` on a width-2048 pack with a one-layer drafter
// prints the same greedy ids with drafts verified in its windows as without the drafter.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/engine_run.h"
#include "tests/support/hy4flash/hy4flash_pack.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::hy4flash {
namespace {

std::vector<int32_t> printed_ids(const std::string& out) {
  std::vector<int32_t> ids;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("T ", 0) == 0) ids.push_back(std::stoi(line.substr(2)));
  return ids;
}

TEST(Hy4Drafting, GenerateWithDraftsPrintsTheIdsWithout) {
  test::TempTree tree;
  test::Hy4PackSpec spec;
  spec.n_embd = 2048;
  spec.dfly_layers = 1;
  const std::string path = tree.path("drafter.trevik");
  std::string error;
  ASSERT_TRUE(test::write_hy4flash_pack(spec, path, error)) << error;
  setenv("TREVIK_HOST_GPUS", "5090:sm2:8g", 1);
  constexpr int kNew = 6;
  const std::vector<std::string> base = {TREVIK_ENGINE_BIN, "--model", path, "--tokens", "5,9,14,3,27",
                                         "--max-new", std::to_string(kNew), "--pool-workers", "1"};
  const test::RunResult plain = test::run_program(base, tree.path());
  ASSERT_EQ(plain.code, 0) << plain.err;
  const std::vector<int32_t> want = printed_ids(plain.out);
  ASSERT_EQ(want.size(), size_t(kNew)) << plain.out << plain.err;

  std::vector<std::string> args = base;
  const std::string log = tree.path("drafts.txt");
  for (const char* a : {"--spec", "4", "--draft-log"}) args.push_back(a);
  args.push_back(log);
  const test::RunResult drafted = test::run_program(args, tree.path());
  unsetenv("TREVIK_HOST_GPUS");
  ASSERT_EQ(drafted.code, 0) << drafted.err;
  EXPECT_EQ(printed_ids(drafted.out), want) << drafted.err;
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
