// `trevik generate` against the independent CPU reference of tests/support/hy4flash/reference.cpp:
// the prompt read as serial decode windows on the small pack, and the wide pack (width 3072, two
// routed layers of 16 heads) whose prompt goes through the tensor-core prompt paths and whose
// decode windows replay graph pieces. Each prompt passes the sliding window (8) and the indexer's
// selection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/hy4flash/generate_follow.h"
#include "tests/support/hy4flash/hy4flash_pack.h"
#include "tests/support/hy4flash/picks.h"
#include "tests/support/hy4flash/serve_ids.h"
#include "tests/support/pipe_client.h"
#include "tests/support/serve_bgen.h"
#include "tests/support/served_logprobs.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::hy4flash {
namespace {

// The small pack's prompt of 12 ids read one decode window a row (--diag-serial-prompt): the
// three drawn ids follow the reference, and every window's logits lie within kHy4LogitTolerance
// of the reference's (measured: 9.9e-8 of the largest at most), every draw's top two over ten
// times that bound apart. The reference takes the engine's side of the half-way ties it meets in
// the in-process run: 7 F16 cell values. One routed expert's output scaled by 1.01 moves the rows
// by 7.7e-3 of the largest, one head's value rows by 2e-2.
TEST(Hy4Generate, SerialPromptWindowsFollowTheReference) {
  test::TempTree tree;
  const std::string pack = tree.path("small.trevik");
  std::string error;
  ASSERT_TRUE(test::write_hy4flash_pack(test::hy4_reference_pack_spec(), pack, error)) << error;
  setenv("TREVIK_HOST_GPUS", "5090:sm2:8g", 1);
  const test::Hy4Followed f =
      test::hy4_generate_follows(pack, {7, 300, 12, 5, 44, 101, 9, 260, 3, 77, 480, 18}, 3,
                                 {"--diag-serial-prompt"}, tree.path());
  unsetenv("TREVIK_HOST_GPUS");
  EXPECT_EQ(f.log.find("batched prefill"), std::string::npos) << f.log;
}

// The wide pack: a prompt of 10 ids (9 rows as one batched prefill: MMQ products and the prompt
// kernels, whose 16 heads attend on the tensor cores; the last one a window), then decode windows
// of one row each, which at width 3072 replay the routed layers' graph pieces: the windows' logit
// rows are an in-process run's bit for bit (its dumps turn the graph pieces off; the pieces give
// the plain launches' bits) and lie within kHy4LogitTolerance of the reference's (measured: 1.1e-7
// of the largest), which takes the engine's side of 9 half-way F16 cell values, 5 of its
// tensor-core attention's query values and 4 codes of the routed layers' input in prompt rows
// (one of them 1.4e-4 code steps from its midpoint; missing it, and at position 8 turning a
// nearer-looking code before the engine's, moved the rows after them by 1.2e-2); both drawn ids follow it, their top two over ten times the bound apart.
// `trevik --serve` (GEN over pipes, logprobs=2) prints the same ids with the log-probabilities of
// those rows: within 4e-6 of their log-softmax in double (float sums over 512 logits of a few
// units, and the six printed decimals), and within twice the tolerance of the reference's with
// its top two ten times that apart. Then three BGEN requests on the same server decode in shared
// batch windows (width 3072: the card's shared pieces replayed around each member's attention):
// the slot given the GEN's prompt prints the GEN's ids and log-probability lines to the digit (a
// batch window gives each member its solo bits), and the other slots' ids follow the reference.
// One routed expert's output scaled by 1.01 moves the windows' rows by 1.4e-2 to 1.7e-2 of the
// largest, one head's value rows by 2.4e-2.
TEST(Hy4Generate, TheWidePackFollowsTheReference) {
  test::TempTree tree;
  const std::string pack = tree.path("wide.trevik");
  std::string error;
  ASSERT_TRUE(test::write_hy4flash_pack(test::hy4_reference_pack_spec(3072, 16), pack, error)) << error;
  setenv("TREVIK_HOST_GPUS", "5090:sm2:8g", 1);
  const std::vector<int32_t> prompt = {7, 300, 12, 5, 44, 101, 9, 260, 3, 77};
  const test::Hy4Followed f = test::hy4_generate_follows(pack, prompt, 2, {}, tree.path(), 9, 1024);
  EXPECT_NE(f.log.find("batched prefill 9 tokens"), std::string::npos) << f.log;
  // The pack names no end-of-text token: 511 is none of the drawn ids.
  ASSERT_EQ(std::count(f.ids.begin(), f.ids.end(), 511), 0);
  ASSERT_EQ(f.draw_logits.size(), 2u);
  test::PipeClient engine;
  ASSERT_TRUE(engine.start({TREVIK_ENGINE_BIN, "--serve", "--model", pack, "--max-context", "1024", "--max-running",
                            "3", "--eos-ids", "511", "--pool-workers", "1"},
                           tree.path("serve.err")));
  ASSERT_FALSE(engine.read_through("READY").empty()) << engine.err();
  std::vector<std::string> printed;
  std::string done;
  const std::vector<int32_t> served =
      engine.gen("GEN 2 logprobs=2 " + test::hy4_ids_text(prompt) + "\n", done, test::kPipeWaitMs, &printed);
  const std::vector<std::vector<int32_t>> slots = {prompt, {44, 101, 9}, {480, 18, 33, 2}};
  std::vector<std::vector<std::string>> lines;
  const std::vector<std::vector<int32_t>> batched =
      test::bgen_ids(engine, slots, {2, 2, 2}, test::kPipeWaitMs, "logprobs=2", &lines);
  engine.send("QUIT\n");
  engine.close_input();
  EXPECT_EQ(engine.wait(), 0) << engine.err();
  unsetenv("TREVIK_HOST_GPUS");
  ASSERT_EQ(done.rfind("DONE 2 10 ", 0), 0u) << done << engine.err();
  EXPECT_EQ(served, f.ids);
  ASSERT_EQ(printed.size(), 2u);
  ASSERT_EQ(f.draw_rows.size(), 2u);
  for (size_t i = 0; i < printed.size(); ++i) {
    test::expect_served_logprobs(printed[i], f.draw_rows[i], f.ids[i], 4e-6);
    test::expect_served_draw(printed[i], f.draw_logits[i], f.ids[i]);
  }
  EXPECT_EQ(batched[0], f.ids);
  ASSERT_EQ(lines.size(), slots.size());
  EXPECT_EQ(lines[0], printed);
  for (size_t k = 1; k < slots.size(); ++k) {
    EXPECT_EQ(batched[k].size(), 2u) << k;
    test::hy4_ids_follow_reference(pack, slots[k], batched[k]);
  }
}

}  // namespace
}  // namespace trevik::models::hy4flash
