// `trevik generate` on the full-weight pack with its drafters: the start loads the MTP draft layer
// or the DFlash 2 drafter the options choose, the prompt's rows reach the drafter, every window
// after the first carries its drafts, and the greedy ids are those of the run without a drafter
// (the ids the reference forward pass holds, full_pack_test), also when every other draft is
// corrupted. Packs without a drafter are refused with the pack's name.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../support/temp_tree.h"
#include "models/qwen4exp/run_engine.h"
#include "models/qwen4exp/start/load_stages.h"
#include "platform/trace_settings.h"
#include "tests/models_qwen4exp/full_pack_drafts.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"

namespace trevik::test {
namespace full_pack_drafts_cases {
namespace {

namespace q = models::qwen4exp;
namespace gen = models::qwen4exp::generate;

struct RunResult {
  int code = -1;
  std::string out, err;
  std::vector<int32_t> ids;  // the "output  :" line
};

// The written packs, once for the test binary (their descriptions are the costly part).
struct Packs {
  TempTree tree;
  std::string drafters, plain;
  Packs() {
    std::string error;
    drafters = tree.path("drafters.trevik");
    plain = tree.path("plain.trevik");
    EXPECT_TRUE(tools::packgen::write_pack(full_pack_drafts::drafters_description(), drafters, error)) << error;
    EXPECT_TRUE(tools::packgen::write_pack(qwen4exp_full_description(), plain, error)) << error;
  }
};
Packs& packs() {
  static Packs p;
  return p;
}

q::Options options_for(const std::string& pack) {
  q::Options o;
  o.model = pack;
  o.tokens = {7, 22, 41};
  o.max_new = 3;
  o.spec = 2;
  o.spec_given = true;
  o.suffix_draft = 0;
  return o;
}

RunResult generate(q::Options o) {
  RunResult r;
  std::vector<core::GpuCard> gpus;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.code = q::run_engine(o, gpus, gen::family_stages());
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  const size_t at = r.out.find("output  :");
  if (at == std::string::npos) return r;
  const std::string line = r.out.substr(at + 9, r.out.find('\n', at) - at - 9);
  size_t p = 0;
  while (p < line.size()) {
    while (p < line.size() && line[p] == ' ') ++p;
    if (p >= line.size()) break;
    r.ids.push_back(static_cast<int32_t>(std::stol(line.substr(p))));
    while (p < line.size() && line[p] != ' ') ++p;
  }
  return r;
}

// The speculation line's rounds and "drafts accepted A of D" figures.
struct Speculation {
  long long rounds = -1, accepted = -1, drafted = -1;
};
Speculation speculation_of(const std::string& out) {
  Speculation s;
  const size_t at = out.find("speculation ");
  int spec = 0;
  if (at != std::string::npos)
    std::sscanf(out.c_str() + at, "speculation %lld rounds of %d, drafts accepted %lld of %lld", &s.rounds, &spec,
                &s.accepted, &s.drafted);
  return s;
}

class FullPackDrafts : public StageTest {};

struct DraftCase {
  const char* drafter;
  const char* load_line;  // the drafter's own load line
  int32_t corrupt;        // --spec-corrupt
};

// Each drafter, every second draft of the run moved to another id (--spec-corrupt 2): the windows
// after the first carry drafts (windows of up to 2 rows) and the greedy ids are the undrafted
// run's.
TEST_F(FullPackDrafts, DraftedRunsGiveTheUndraftedRunsIds) {
  Packs& p = packs();
  q::Options plain = options_for(p.plain);
  const RunResult base = generate(plain);
  ASSERT_EQ(base.code, 0) << base.err;
  ASSERT_EQ(base.ids.size(), 3u) << base.out;
  const DraftCase cases[] = {
      {"mtp", "trevik mtp: draft layer loaded", 2},
      {"dflash2", "", 2},
  };
  for (const DraftCase& k : cases) {
    SCOPED_TRACE(std::string(k.drafter) + " corrupt " + std::to_string(k.corrupt));
    q::Options o = options_for(p.drafters);
    o.drafter = k.drafter;
    o.spec_corrupt = k.corrupt;
    // A draft-confidence scale of 0: every window after the first carries its draft.
    platform::trace_settings().exp["cum_scale"] = 0.0;
    const RunResult r = generate(o);
    platform::trace_settings().exp.erase("cum_scale");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.ids, base.ids) << r.out << r.err;
    if (*k.load_line) {
      EXPECT_NE(r.err.find(k.load_line), std::string::npos) << r.err;
    }
    const Speculation s = speculation_of(r.out);
    EXPECT_GE(s.rounds, 2) << r.out;
    EXPECT_EQ(s.drafted, s.rounds - 1) << r.out;
    EXPECT_GE(s.accepted, 0) << r.out;
    EXPECT_NE(r.out.find("window sizes             T1:1 T2:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("accepted per round"), std::string::npos) << r.out;
  }
}

// A drafter the pack does not hold is refused with the pack's name.
TEST_F(FullPackDrafts, ADrafterThePackLacksIsRefused) {
  Packs& p = packs();
  for (const char* drafter : {"mtp", "dflash2"}) {
    q::Options o = options_for(p.plain);
    o.drafter = drafter;
    const RunResult r = generate(o);
    EXPECT_EQ(r.code, 1) << drafter;
    const std::string want =
        p.plain + (std::string(drafter) == "mtp" ? " has no MTP drafter" : " has no dflash2 section");
    EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace full_pack_drafts_cases
}  // namespace trevik::test
