// The serve engine's end over a layer split: the full-weight MoE pack on two emulated cards cut at
// layer 2, dispatch replaced by an engine on the start's references whose two stage engines hold
// window stamp sums of their own. The engine's finish prints each stage's window wait report, the
// main card's first, as info lines of the serve tag.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/start/generation.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/models_qwen4exp/two_card_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace serve_finish_report_cases {
namespace {

namespace q = models::qwen4exp;
namespace gen = models::qwen4exp::generate;

class ServeFinishReport : public TwoCardStageTest {};

// Stamp sums of `windows` windows whose "hc-read0" phase (phase 1) took `ms` on average.
void stamp(q::VerifyEngine& e, int64_t windows, double ms) {
  e.layer_clock = true;
  e.stamp_windows = windows;
  e.stamp_gdn.fill(0.0);
  e.stamp_qsa.fill(0.0);
  e.stamp_gdn[1] = ms * 1e6 * static_cast<double>(windows);
}

TEST_F(ServeFinishReport, EachStagesWindowWaitReportIsPrintedMainCardFirst) {
  const std::string pack = tree_.path("moe.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("full_moe", qwen4exp_full_moe_description, pack, error)) << error;
  q::Options o = on_split(served_options(tree_, pack, 0));
  bool two_engines = false;
  int64_t left_main = -1, left_stage = -1;
  gen::StageList chain = gen::family_stages();
  chain.stages.back().run = [&](gen::Context& c) {
    q::serve::QfnEngine engine(gen::engine_refs(c));
    engine.stage_count = 2;
    q::VerifyEngine& main = engine.stage_engine(0);
    q::VerifyEngine& stage = engine.stage_engine(1);
    two_engines = &main == &engine.verify && &stage != &main;
    if (!two_engines) return 0;
    stamp(main, 4, 2.0);
    stamp(stage, 2, 5.0);
    engine.finish();
    // Each report took its engine's sums.
    left_main = main.stamp_windows;
    left_stage = stage.stamp_windows;
    return 0;
  };
  const StagesRun run = run_stages(o, chain);
  ASSERT_EQ(run.code, 0) << run.err;
  ASSERT_TRUE(two_engines) << run.err;
  EXPECT_EQ(left_main, 0);
  EXPECT_EQ(left_stage, 0);
  const size_t first = run.err.find("\ntrevik serve:  GDN layers: hc-read0 2.00 | QSA layers: | total 2.00 ms/window over 4 windows");
  const size_t second = run.err.find("\ntrevik serve:  GDN layers: hc-read0 5.00 | QSA layers: | total 5.00 ms/window over 2 windows");
  ASSERT_NE(first, std::string::npos) << run.err;
  ASSERT_NE(second, std::string::npos) << run.err;
  EXPECT_LT(first, second);
}

}  // namespace
}  // namespace serve_finish_report_cases
}  // namespace trevik::test
