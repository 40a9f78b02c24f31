// `trevik generate` on the full-weight pack with per-layer embeddings at layer 1 (a Q8_0 n-gram
// table in the pack, hashed by the token and its two predecessors), its greedy ids held to the
// reference forward pass with the PLE block, teacher-forced by them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/qwen4exp/forward_ref.h"
#include "../support/qwen4exp/greedy_check.h"
#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "models/qwen4exp/run_engine.h"
#include "models/qwen4exp/start/generation.h"
#include "models/qwen4exp/start/load_stages.h"

#include "tests/models_qwen4exp/qwen4exp_fixture.h"

namespace trevik::test {
namespace full_pack_ple_cases {
namespace {

namespace q = models::qwen4exp;
namespace gen = models::qwen4exp::generate;

class FullPlePack : public StageTest {
 protected:
  TempTree tree_;
};

// The table's rows held in RAM (--ple-io ram). The tie tolerance is the plain pack's (1e-2).
TEST_F(FullPlePack, GreedyIdsAreTheReferencesTeacherForced) {
  const std::string pack = tree_.path("ple.trevik");
  std::string error;
  ASSERT_TRUE(tools::packgen::write_pack(qwen4exp_full_ple_description(), pack, error)) << error;
  q::Options o = full_generate_options(pack);
  o.ple_io = "ram";
  const GenerateRun r = generate_captured(o);
  const std::string& err = r.err;
  ASSERT_EQ(r.code, 0) << err;
  const std::vector<int32_t>& ids = r.ids;
  ASSERT_EQ(ids.size(), 3u) << r.out;
  qwen4exp_ref::Shape shape;
  shape.ple = true;
  const qwen4exp_ref::Forward f(qwen4exp_full_ple_description(), shape);
  qwen4exp_ref::expect_reference_ids(f, std::vector<int32_t>(o.tokens.begin(), o.tokens.end()), ids, 64, 1e-2);
  EXPECT_NE(err.find("PLE on, table 128 rows of Q8_0"), std::string::npos) << err;
  // The block moves the ids: without it the reference picks others somewhere.
  const qwen4exp_ref::Forward plain(qwen4exp_full_ple_description(), qwen4exp_ref::Shape{});
  std::vector<int32_t> forced(o.tokens.begin(), o.tokens.end());
  forced.insert(forced.end(), ids.begin(), ids.end() - 1);
  const std::vector<double> lg = plain.logits(forced);
  bool moved = false;
  for (size_t i = 0; i < ids.size(); ++i) {
    const double* row = lg.data() + (o.tokens.size() - 1 + i) * 64;
    int best = 0;
    for (int v = 1; v < 64; ++v)
      if (row[v] > row[best]) best = v;
    moved = moved || best != ids[i];
  }
  EXPECT_TRUE(moved);
}

}  // namespace
}  // namespace full_pack_ple_cases
}  // namespace trevik::test
