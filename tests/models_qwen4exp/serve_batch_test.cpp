// Batch windows of the qwen4exp serve engine on the full-weight pack: a slot's rows in a batch
// window carry the bits of the same rows in the slot's own window, whatever the window's row
// count and its neighbours.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "model/self_checks.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/run_engine.h"
#include "models/qwen4exp/start/load_stages.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"

namespace trevik::test {
namespace serve_batch_cases {
namespace {

class ServeBatch : public StageTest {
 protected:
  static void SetUpTestSuite() {
    tree_ = new TempTree();
    pack_ = tree_->path("full.trevik");
    std::string error;
    ASSERT_TRUE(tools::packgen::write_pack(qwen4exp_full_description(), pack_, error)) << error;
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  static models::qwen4exp::Options serve_options() {
    models::qwen4exp::Options o;
    o.model = pack_;
    o.spec = 2;
    o.spec_given = true;
    o.suffix_draft = 0;
    o.serve = true;
    o.max_running = 2;
    o.slots = 2;
    return o;
  }
  static TempTree* tree_;
  static std::string pack_;
};

TempTree* ServeBatch::tree_ = nullptr;
std::string ServeBatch::pack_;

// The batch check (`--diag-batch-check`) over the two slot sessions, in two rounds past the
// prompt: each window of both slots (one to three rows each, six rows in all in round 1's second
// window) gives every slot the picks and logits of its own window, bit for bit.
TEST_F(ServeBatch, TheBatchCheckPasses) {
  namespace q = models::qwen4exp;
  q::Options o = serve_options();
  o.spec = 8;  // the prompts are read through windows of 8 rows
  o.tokens = {1};
  std::vector<int32_t> prompt;
  for (int32_t i = 0; i < static_cast<int32_t>(model::batch_check_prompt_ids(2)); ++i) prompt.push_back((7 * i + 3) % 61);
  model::BatchCheck check;
  model::Result checked{2, "not run"};
  model::set_serve_entry([&](model::CommonOptions&, const pack::PackFile*, const model::ModelAdapter&,
                             model::LoadedSessions& loaded) -> int {
    std::vector<model::ModelSession*> sessions;
    for (const auto& s : loaded.sessions) sessions.push_back(s.get());
    checked = model::check_batch(sessions.data(), static_cast<int32_t>(sessions.size()), prompt, 2, 64, check);
    return 0;
  });
  std::vector<core::GpuCard> gpus;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int code = q::run_engine(o, gpus, q::generate::family_stages());
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  model::set_serve_entry(nullptr);
  ASSERT_EQ(code, 0) << err;
  ASSERT_TRUE(checked.ok()) << checked.message << "\n" << err;
  EXPECT_NE(check.report.find("round 1, session x rows: 1x3 0x3: identical"), std::string::npos) << check.report;
  EXPECT_EQ(check.compared, 12) << check.report;
  EXPECT_EQ(check.differing, 0) << check.report;
  EXPECT_EQ(model::batch_check_verdict(check), "batch check: 12 windows compared, 0 differ: PASSED\n");
}

}  // namespace
}  // namespace serve_batch_cases
}  // namespace trevik::test
