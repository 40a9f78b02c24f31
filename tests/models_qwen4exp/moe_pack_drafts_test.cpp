// `trevik generate` with a drafter on the full-weight pack with routed MoE layers (4 experts of
// 512 a layer, 2 picked a token) and both drafters' sections: the expert profile keeps experts 0
// and 1 of each layer in VRAM and leaves 2 and 3 to the CPU expert pool, every window carries 4
// drafts (--spec 5), every second draft of the run is moved to another id, and the greedy ids are
// the reference forward pass's teacher-forced by them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/qwen4exp/forward_ref.h"
#include "../support/qwen4exp/greedy_check.h"
#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "core/expert_profile.h"
#include "models/qwen4exp/run_engine.h"
#include "platform/trace_settings.h"
#include "tests/models_qwen4exp/full_pack_drafts.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"

namespace trevik::test {
namespace moe_pack_drafts_cases {
namespace {

namespace q = models::qwen4exp;

// The MoE pack with an MTP draft layer (as many routed experts as a token picks) and a DFlash 2
// drafter of blocks of 8 (7 drafts a block, so that a window's 4 are all the drafter's).
const tools::packgen::PackSpec& moe_drafters_description() {
  static const tools::packgen::PackSpec described = [] {
    const Qwen4expPackSpec s = qwen4exp_full_moe_spec();
    tools::packgen::PackSpec spec = qwen4exp_full_moe_description();
    full_pack_drafts::add_mtp_layer(s, spec);
    full_pack_drafts::add_dflash2_drafter(s, spec, 8);
    return spec;
  }();
  return described;
}

class MoePackDrafts : public StageTest {
 protected:
  TempTree tree_;
};

// One start for each drafter on the same pack and profile. A draft-confidence scale of 0 keeps
// the MTP draft loop going to its 4 drafts; DFlash 2 drafts its block. The windows after the
// first carry 4 drafts (windows of 5 rows), half of which are wrong: each wrong draft ends what a
// window keeps, so the windows keep 1 to 4 rows and their greedy ids must be the reference's at
// every position (the tie tolerance of the MoE pack's own test: 1e-2). The CPU pool computed
// experts and the windows planned their MoE tail on the card.
TEST_F(MoePackDrafts, DraftedWindowsWithExpertsOnTheCpuPoolGiveTheReferencesIds) {
  const std::string pack = tree_.path("moe_drafters.trevik");
  std::string error;
  ASSERT_TRUE(tools::packgen::write_pack(moe_drafters_description(), pack, error)) << error;
  const std::string profile = tree_.path("experts.prof");
  std::vector<core::ExpertPair> ranked;
  for (int32_t l = 0; l < 4; ++l)
    for (int32_t e : {0, 1}) ranked.emplace_back(l, e);
  ASSERT_TRUE(core::write_expert_profile(profile, 4, 4, ranked, error)) << error;
  const qwen4exp_ref::Forward f(qwen4exp_full_moe_description(), qwen4exp_full_moe_shape());
  std::vector<int32_t> held;  // the ids the reference holds already (the same prompt)
  for (const char* drafter : {"mtp", "dflash2"}) {
    SCOPED_TRACE(drafter);
    q::Options o = full_generate_options(pack);
    o.tokens = {7, 22, 41};
    o.max_new = 3;
    o.spec = 5;
    o.expert_cache = -1;
    o.expert_profile = profile;
    o.pool_workers = 1;
    o.drafter = drafter;
    o.spec_corrupt = 2;
    platform::trace_settings().exp["cum_scale"] = 0.0;
    const GenerateRun r = generate_captured(o);
    platform::trace_settings().exp.erase("cum_scale");
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    ASSERT_EQ(r.ids.size(), 3u) << r.out;
    const std::vector<int32_t> prompt(o.tokens.begin(), o.tokens.end());
    // The second run's ids, where they are the first's, are held already (the same teacher-forced
    // reference).
    if (r.ids != held) qwen4exp_ref::expect_reference_ids(f, prompt, r.ids, 64, 1e-2);
    held = r.ids;
    EXPECT_NE(r.err.find("experts live in VRAM 0.0 GiB (50%)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("trevik verify: the MoE tail planned on the device"), std::string::npos) << r.err;
    const size_t cpu = r.out.find("CPU experts ");
    ASSERT_NE(cpu, std::string::npos) << r.out;
    EXPECT_GT(std::stod(r.out.substr(cpu + 12)), 0.0) << r.out;
    // Every round after the first drafted, with windows of 5 rows.
    const full_pack_drafts::Speculation s = full_pack_drafts::speculation_of(r.out);
    EXPECT_GE(s.rounds, 2) << r.out;
    EXPECT_EQ(s.drafted, 4 * (s.rounds - 1)) << r.out;
    // The second draft of every window is a wrong one: a window keeps at most its first.
    EXPECT_LE(s.accepted, s.rounds - 1) << r.out;
    EXPECT_NE(r.out.find(" T5:"), std::string::npos) << r.out;
  }
  EXPECT_GT(f.route_margin(), 1e-3);
}

}  // namespace
}  // namespace moe_pack_drafts_cases
}  // namespace trevik::test
