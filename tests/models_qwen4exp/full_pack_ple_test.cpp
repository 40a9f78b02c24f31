// The full-weight pack with per-layer embeddings at layer 1 (a Q8_0 n-gram table in the pack,
// hashed by the token and its two predecessors): a served session's rows held to the reference
// forward pass with the PLE block, teacher-forced by its picks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../support/qwen4exp/forward_ref.h"
#include "../support/qwen4exp/greedy_check.h"
#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "models/qwen4exp/kernels/hc_fp8_mix.h"
#include "models/qwen4exp/run_engine.h"
#include "models/qwen4exp/start/generation.h"
#include "models/qwen4exp/start/load_stages.h"

#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace full_pack_ple_cases {
namespace {

namespace q = models::qwen4exp;
namespace gen = models::qwen4exp::generate;

class FullPlePack : public StageTest {
 protected:
  TempTree tree_;
};

// The conditioned pack (full_pack_moe_test.cpp's conditioning, the PLE block as the plain pack's),
// the table's rows held in RAM (--ple-io ram): a served session reads the prompt 7 22 41 30 in
// windows of 2 rows (the n-gram hash of a row after the window's first takes its predecessor from
// the window), then 2 greedy windows of one row; its rows from the prompt's last token on are held
// to the reference's at kRowBound of their largest logit, each pick the reference's best with the
// top two ten times the bound apart, and `trevik generate`'s three ids are the picks. The
// reference takes the engine's side of every FP8 hyper-connection read (captured at each window),
// of the mixers' and FFNs' block outputs (the reads that fold them in) and of the attention
// layer's cells. A dense pack's windows read row by row and hand no q8_1 blocks of the layer
// inputs, so the reference rounds those itself and the follow search takes any near code the
// engine rounds the other way: none on this run as measured (the count is printed with the rows;
// it rests on the engine's float sums, so it is not asserted). One of three served conversations
// measured on this pack, and each of three on the conditioned pack without PLE, met one such code
// (within 3e-8 of its midpoint), which the search then took. Without any side taken these rows
// lie 2e-3 to 8e-3 of their largest logit from the reference's; with it 1.1e-7 or less, hence
// the bound. Layer 0's or layer 3's FFN output scaled by 1.01 moves the rows by 7.3e-3 and 4e-3,
// KV head 0's value rows scaled by 1.01 by 4.4e-3 (each after the follow search's best). The
// block moves the picks: without it the reference picks others somewhere.
TEST_F(FullPlePack, ConditionedPackServedRowsInWindowsOfTwoFollowTheReference) {
  constexpr double kRowBound = 1e-6;
  const std::string pack = tree_.path("ple.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy(qwen4exp_conditioned_ple_name(), qwen4exp_conditioned_ple_description, pack, error)) << error;
  q::Options o = full_generate_options(pack);
  o.ple_io = "ram";
  o.serve = true;
  const std::vector<int32_t> prompt(o.tokens.begin(), o.tokens.end());
  WindowedRows got;
  std::vector<q::HcFp8Capture> reads;
  const ServedReads served = serve_first_session(
      o, reads, [&](model::ModelSession& s) { return read_in_windows(s, prompt, {2, 2, 1, 1}, 64, reads, got); });
  ASSERT_EQ(served.code, 0) << served.err;
  ASSERT_TRUE(served.read) << served.err;
  EXPECT_NE(served.err.find("PLE on, table 128 rows of Q8_0"), std::string::npos) << served.err;
  qwen4exp_ref::Shape shape;
  shape.ple = true;
  const qwen4exp_ref::Forward f(qwen4exp_conditioned_ple_description(), shape);
  expect_served_rows_followed(f, prompt, got, 64, kRowBound, "the served rows");
  // `trevik generate` reads the prompt in windows of 2 and 1 rows, then decodes in verify windows
  // of 2: its three ids are the session's three followed picks, so its later steps on the PLE
  // pack (the n-gram hash over its own ids) are held too (some 3 CPU-s beside the one id's run,
  // of some 17).
  o.serve = false;
  o.max_new = 3;
  const GenerateRun g = generate_captured(o);
  ASSERT_EQ(g.code, 0) << g.err << g.out;
  ASSERT_EQ(got.picks.size(), 3u);
  EXPECT_EQ(g.ids, got.picks) << g.out;
  const qwen4exp_ref::Forward plain(qwen4exp_conditioned_ple_description(), qwen4exp_ref::Shape{});
  EXPECT_TRUE(reference_picks_other(plain, prompt, got.picks, 64));
}

}  // namespace
}  // namespace full_pack_ple_cases
}  // namespace trevik::test

