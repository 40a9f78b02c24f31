// `trevik --serve` with the drafter on the model cut over two cards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/models_deepseek41/drafter_engine.h"
#include "tests/support/pipe_client.h"
#include "tests/support/serve_bgen.h"

namespace trevik::models::deepseek41 {
namespace {

// The lines of a draft log without their three times: per window its rows, accepted drafts,
// whether the drafts came from the history, and each draft's probability; sorted, since the
// windows of the two slots may interleave either way.
std::vector<std::string> draft_windows(const std::string& path) {
  std::vector<std::string> lines;
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return lines;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, f) != nullptr) {
    std::istringstream in(buffer);
    std::string word, line;
    for (int i = 0; in >> word; ++i)
      if (i < 4 || i > 6) line += word + " ";
    lines.push_back(line);
  }
  std::fclose(f);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// `--serve --spec 6 --max-running 2` on the model cut at layer 2 over two cards without peer access
// (a target layer on each card), with the drafter on card 0 (away from the head) and then on card 1
// (with it): BGEN requests to both slots at once, each slot its own prompt (so that one slot's rows
// in the other's place show), of three ids and two: the fewest with which each slot verifies a
// block (slot 0's read draws its first id and a plain window its second; slot 1's first window
// draws its first, and its block follows). The drafter drafts each slot's block from the features
// its windows left on both cards (the other card's reaching the drafter's), and the slot's next
// window verifies it, its rows crossing the cut. On either card both slots print the reference's
// greedy ids and both requests verified drafted ids. This random pack's drafter has every draft
// refused, so the ids cannot show what the drafter was given; the draft log can: each window's
// drafts' probabilities, and its rows, chosen from them. The same features give the same blocks on
// either card (the same kernels on the same rows); card 0's features missing from a drafter on card
// 1 give other probabilities and other window rows. The window lengths come from fixed costs
// (--reproducible), not from times measured in each run, so the two runs' logs can match. The cache
// rows are f16: with 8-bit rows this unscaled pack's logits land up to a tenth of their scale from
// the double reference's, and the second prompt's first draw, 10% of that scale above the
// runner-up, goes to another id. (Both places under generate are Ds41DraftingSplitGenerate's.) Two
// runs of two blocks, each block about 2 s of the drafter's stages on four cores.
TEST(Ds41DraftingSplitServe, BgenWithSpecSixOnTwoCardsPrintsTheReferenceIds) {
  test::Ds41LoadedPack pack;  // its pack only: the engine loads it
  std::string path, error;
  ASSERT_TRUE(test::kept_drafter_pack(pack, path, error)) << error;
  const std::vector<std::vector<int32_t>> prompts = {{42, 300}, {247, 195}};
  const std::vector<int> max_new = {3, 2};
  std::vector<std::vector<int32_t>> want;
  for (size_t k = 0; k < prompts.size(); ++k) {
    want.push_back(test::drafter_reference_ids(path, prompts[k], max_new[k], error));
    ASSERT_EQ(want.back().size(), static_cast<size_t>(max_new[k])) << error;
    ASSERT_EQ(std::count(want.back().begin(), want.back().end(), 0), 0);  // 0 ends a request here
  }
  std::vector<std::string> drafts[2];
  for (int drafter_gpu = 0; drafter_gpu < 2; ++drafter_gpu) {
    SCOPED_TRACE("the drafter on card " + std::to_string(drafter_gpu));
    test::TempTree root;
    const std::string bin = test::engine_with_ranking(root, pack.shape.experts, error);
    ASSERT_FALSE(bin.empty()) << error;
    test::PipeClient engine;
    setenv("TREVIK_HOST_GPUS", "5090:sm2:8g,5090:sm2:8g:nopeer", 1);
    const bool started =
        engine.start({bin, "--serve", "--model", path, "--spec", "6", "--max-running", "2", "--eos-ids", "0", "--kv",
                      "fp16", "--gpu", "0,1", "--gpu-mode", "split", "--diag-gpu-cut", "2", "--diag-drafter-gpu",
                      std::to_string(drafter_gpu), "--draft-log", root.path("drafts.log"), "--reproducible"},
                     root.path("serve.err"));
    unsetenv("TREVIK_HOST_GPUS");
    ASSERT_TRUE(started);
    engine.read_through("READY", 180000);
    const std::vector<std::vector<int32_t>> both = test::bgen_ids(engine, prompts, max_new, 180000);
    EXPECT_EQ(both[0], want[0]) << engine.err();
    EXPECT_EQ(both[1], want[1]) << engine.err();
    engine.send("QUIT\n");
    engine.close_input();
    EXPECT_EQ(engine.wait(60000), 0);
    const std::string err = engine.err();
    EXPECT_NE(err.find("drafter on GPU " + std::to_string(drafter_gpu) + ": "), std::string::npos) << err;
    EXPECT_NE(err.find("with the head on CUDA1"), std::string::npos) << err;
    EXPECT_EQ(test::requests_with_verified_drafts(err), 2) << err;
    drafts[drafter_gpu] = draft_windows(root.path("drafts.log"));
  }
  ASSERT_FALSE(drafts[0].empty());
  EXPECT_EQ(drafts[1], drafts[0]);
}

}  // namespace
}  // namespace trevik::models::deepseek41
