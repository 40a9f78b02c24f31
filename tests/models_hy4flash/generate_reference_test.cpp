// `trevik generate` against the independent CPU reference of tests/support/hy4flash/reference.cpp:
// the prompt read as serial decode windows on the small pack, and the wide pack (width 3072, two
// routed layers of 16 heads) whose prompt goes through the tensor-core prompt paths and whose
// decode windows replay graph pieces. Each prompt passes the sliding window (8) and the indexer's
// selection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/engine_run.h"
#include "tests/support/hy4flash/hy4flash_pack.h"
#include "tests/support/hy4flash/picks.h"
#include "tests/support/hy4flash/reference.h"
#include "tests/support/hy4flash/serve_ids.h"
#include "tests/support/pipe_client.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::hy4flash {
namespace {

std::string tokens_text(const std::vector<int32_t>& ids) {
  std::string s;
  for (int32_t t : ids) s += (s.empty() ? "" : ",") + std::to_string(t);
  return s;
}

// Runs `trevik generate` with `extra` flags and holds each drawn id to the reference's logits of
// the row it was drawn from (the reference fed the engine's earlier draws); returns the run's
// log; `drawn` gets the ids.
std::string generate_follows(const std::string& pack, const std::vector<int32_t>& prompt, int new_ids,
                             const std::vector<std::string>& extra, const std::string& dir,
                             std::vector<int32_t>* drawn = nullptr) {
  std::vector<std::string> args = {TREVIK_ENGINE_BIN, "--model", pack, "--tokens", tokens_text(prompt),
                                   "--max-new", std::to_string(new_ids), "--pool-workers", "1"};
  args.insert(args.end(), extra.begin(), extra.end());
  const test::RunResult r = test::run_program(args, dir);
  EXPECT_EQ(r.code, 0) << r.err;
  const std::vector<int32_t> ids = test::printed_ids(r.out);
  EXPECT_EQ(ids.size(), size_t(new_ids)) << r.out << r.err;
  test::Hy4Reference ref;
  std::string error;
  EXPECT_TRUE(ref.open(pack, error)) << error;
  const int clear = test::hy4_ids_follow_reference(ref, prompt, ids);
  std::printf("reference gaps: routing %g, indexer %g; %d of %zu draws held to its greedy pick\n",
              ref.route_margin(), ref.index_margin(), clear, ids.size());
  if (drawn != nullptr) *drawn = ids;
  return r.err;
}

// The small pack's prompt of 12 ids read one decode window a row (--diag-serial-prompt): the
// three drawn ids follow the reference.
TEST(Hy4Generate, SerialPromptWindowsFollowTheReference) {
  test::TempTree tree;
  const std::string pack = tree.path("small.trevik");
  std::string error;
  ASSERT_TRUE(test::write_hy4flash_pack(test::hy4_reference_pack_spec(), pack, error)) << error;
  setenv("TREVIK_HOST_GPUS", "5090:sm2:8g", 1);
  const std::string log = generate_follows(pack, {7, 300, 12, 5, 44, 101, 9, 260, 3, 77, 480, 18}, 3,
                                           {"--diag-serial-prompt"}, tree.path());
  unsetenv("TREVIK_HOST_GPUS");
  EXPECT_EQ(log.find("batched prefill"), std::string::npos) << log;
}

// The wide pack: a prompt of 10 ids (9 rows as one batched prefill: MMQ products and the
// tensor-core prompt attention; the last one a window), then decode windows of one row each,
// which at width 3072 replay the routed layers' graph pieces: both drawn ids follow the
// reference; `trevik --serve` (GEN over pipes) prints the same ids. Then three BGEN requests on the
// same server decode in shared batch windows (width 3072: the card's shared pieces replayed around
// each member's attention): the slot given the GEN's prompt prints the GEN's ids, and every slot's
// ids follow the reference.
TEST(Hy4Generate, TheWidePackFollowsTheReference) {
  test::TempTree tree;
  const std::string pack = tree.path("wide.trevik");
  std::string error;
  ASSERT_TRUE(test::write_hy4flash_pack(test::hy4_reference_pack_spec(3072, 16), pack, error)) << error;
  setenv("TREVIK_HOST_GPUS", "5090:sm2:8g", 1);
  const std::vector<int32_t> prompt = {7, 300, 12, 5, 44, 101, 9, 260, 3, 77};
  std::vector<int32_t> got;
  const std::string log = generate_follows(pack, prompt, 2, {"--max-context", "1024"}, tree.path(), &got);
  EXPECT_NE(log.find("batched prefill 9 tokens"), std::string::npos) << log;
  // The pack names no end-of-text token: 511 is none of the drawn ids.
  ASSERT_EQ(std::count(got.begin(), got.end(), 511), 0);
  test::PipeClient engine;
  ASSERT_TRUE(engine.start({TREVIK_ENGINE_BIN, "--serve", "--model", pack, "--max-context", "1024", "--max-running",
                            "3", "--eos-ids", "511", "--pool-workers", "1"},
                           tree.path("serve.err")));
  ASSERT_FALSE(engine.read_through("READY").empty()) << engine.err();
  std::string done;
  const std::vector<int32_t> served = engine.gen("GEN 2 " + tokens_text(prompt) + "\n", done);
  const std::vector<std::vector<int32_t>> slots = {prompt, {44, 101, 9}, {480, 18, 33, 2}};
  const std::vector<std::vector<int32_t>> batched = test::hy4_bgen_ids(engine, slots, 2);
  engine.send("QUIT\n");
  engine.close_input();
  EXPECT_EQ(engine.wait(), 0) << engine.err();
  unsetenv("TREVIK_HOST_GPUS");
  ASSERT_EQ(done.rfind("DONE 2 10 ", 0), 0u) << done << engine.err();
  EXPECT_EQ(served, got);
  EXPECT_EQ(batched[0], got);
  for (size_t k = 1; k < slots.size(); ++k) {
    EXPECT_EQ(batched[k].size(), 2u) << k;
    test::hy4_ids_follow_reference(pack, slots[k], batched[k]);
  }
}

}  // namespace
}  // namespace trevik::models::hy4flash
