// `trevik generate` on the full-weight MoE pack (4 experts of 512 a layer, 2 picked a token) with
// experts 0 and 1 of each layer profiled into the card's cache and 2 and 3 left to the CPU expert
// pool, run once plainly (--spec 2 --suffix-draft 0, five ids) with its ids held to the reference
// forward pass teacher-forced (its report counts the pool's experts, and its windows plan the MoE
// tail on the card with the pool's warm job between doorbells), then again over the same written
// pack with each further flag set of a table: every run must print the first run's ids, and its
// own counters show that the flag took its path (oracle drafts all accepted, corrupted ones
// refused, the prompt read in chunks). Flags whose paths do not hide one another share a run: the
// chunked prompt read goes with the corrupted drafts, whose counts and ids show a wrong read as
// well as a wrong refusal.
#include <gtest/gtest.h>

#include <functional>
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
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace moe_pack_flags_cases {
namespace {

namespace q = models::qwen4exp;

class MoePackFlags : public StageTest {
 protected:
  TempTree tree_;

  // The expert profile: experts 0 and 1 of each of the 4 layers in the card's cache.
  std::string half_profile() {
    const std::string profile = tree_.path("experts.prof");
    std::vector<core::ExpertPair> ranked;
    for (int32_t l = 0; l < 4; ++l)
      for (int32_t e : {0, 1}) ranked.emplace_back(l, e);
    std::string error;
    EXPECT_TRUE(core::write_expert_profile(profile, 4, 4, ranked, error)) << error;
    return profile;
  }
  static q::Options options_for(const std::string& pack, const std::string& profile) {
    q::Options o = full_generate_options(pack);
    o.tokens = {7, 22, 41, 30, 5, 63, 12, 48, 19, 2};
    o.max_new = 5;
    o.expert_cache = -1;
    o.expert_profile = profile;
    o.pool_workers = 1;
    return o;
  }
};

struct FlagCase {
  const char* name;
  std::function<void(q::Options&)> set;
  // What the run's own output must show beside the reference run's ids.
  std::function<void(const GenerateRun&)> check;
};

// The prompt is 10 tokens so that the 9 read before the last exceed one decode window (8 rows)
// and a fixed --prefill of 5 reads them through the prompt reader in chunks of 5 and 4: a chunk
// boundary and a partial chunk after it. The
// tie tolerance is the MoE pack's own (1e-2: the engine's fp32 sums, FP8 hyper-connection read
// and fast exponentials are not modelled); the router's picks lie well apart (route_margin).
TEST_F(MoePackFlags, EachFlagSetPrintsTheReferenceRunsIds) {
  const std::string pack = tree_.path("moe.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("full_moe", qwen4exp_full_moe_description, pack, error)) << error;
  const std::string profile = half_profile();
  const auto options = [&] { return options_for(pack, profile); };
  const std::vector<int32_t> prompt = [&] {
    const q::Options o = options();
    return std::vector<int32_t>(o.tokens.begin(), o.tokens.end());
  }();
  const qwen4exp_ref::Forward f(qwen4exp_full_moe_description(), qwen4exp_full_moe_shape());

  // The reference run: the prompt through decode windows, no drafts (no drafter, no lookup).
  const GenerateRun base = generate_captured(options());
  ASSERT_EQ(base.code, 0) << base.err << base.out;
  ASSERT_EQ(base.ids.size(), 5u) << base.out;
  qwen4exp_ref::expect_reference_ids(f, prompt, base.ids, 64, 1e-2);
  EXPECT_GT(f.route_margin(), 1e-3);
  EXPECT_NE(base.err.find("experts live in VRAM 0.0 GiB (50%)"), std::string::npos) << base.err;
  // The decode stage hands its verify engine the CPU pool and the expert source: the windows
  // plan their MoE tail on the card and the pool keeps the warm record.
  EXPECT_NE(base.err.find("trevik verify: the MoE tail planned on the device"), std::string::npos) << base.err;
  // The start's lazy switch: each window's commit leaves GDN layers 1 and 2 to the next window's
  // lazy branch (the last window's to the settle), on the way to the reference's ids; a window
  // without the branch reads those layers uncommitted and leaves the reference.
  EXPECT_NE(base.err.find("trevik verify: the GDN layers after the first commit on the next window's lazy branch\n"),
            std::string::npos)
      << base.err;
  EXPECT_NE(base.err.find("trevik verify: the CPU pool warms its likeliest next-layer expert between doorbells"),
            std::string::npos)
      << base.err;
  {
    const size_t cpu = base.out.find("CPU experts ");
    ASSERT_NE(cpu, std::string::npos) << base.out;
    EXPECT_GT(std::stod(base.out.substr(cpu + 12)), 0.0) << base.out;
  }

  // The reference run's ids as an oracle's drafts.
  std::string listed;
  for (const int32_t id : base.ids) listed += std::to_string(id) + " ";
  tree_.write("oracle.txt", listed + "\n");
  const std::string oracle = tree_.path("oracle.txt");

  const FlagCase cases[] = {
      // Five ids at --spec 2: windows of 1, 2, 2 rows; each of the two drafts is the id the
      // window picks, so both are kept.
      {"--spec-oracle",
       [&](q::Options& o) { o.spec_oracle = oracle; },
       [](const GenerateRun& r) {
         const full_pack_drafts::Speculation s = full_pack_drafts::speculation_of(r.out);
         EXPECT_EQ(s.rounds, 3) << r.out;
         EXPECT_EQ(s.drafted, 2) << r.out;
         EXPECT_EQ(s.accepted, 2) << r.out;
       }},
      // Every second draft moved to another id: rounds [t] -> 1 id, [., good] -> 2,
      // [., bad] -> 1, [., good] -> 1 (its kept draft's id is past --max-new); the wrong draft
      // is refused and its window keeps one row.
      // The same run reads the 9 tokens before the last through the prompt reader in chunks of
      // 5 and 4, the decode windows going on from the cells and states it left: a read that
      // leaves them wrong moves the windows' picks off the oracle's drafts and the reference's
      // ids, and a refused draft undone wrongly moves the ids after it.
      {"--spec-oracle --spec-corrupt 2 --prefill 5",
       [&](q::Options& o) {
         o.spec_oracle = oracle;
         o.spec_corrupt = 2;
         o.prefill_chunk = 5;
         o.prefill_given = true;
       },
       [](const GenerateRun& r) {
         const full_pack_drafts::Speculation s = full_pack_drafts::speculation_of(r.out);
         EXPECT_EQ(s.rounds, 4) << r.out;
         EXPECT_EQ(s.drafted, 3) << r.out;
         EXPECT_EQ(s.accepted, 2) << r.out;
         EXPECT_NE(r.err.find("trevik generate: prefill 9 tokens in 2 chunks"), std::string::npos) << r.err;
         EXPECT_NE(r.err.find("prompt path allocates its own buffers (no cache slots to borrow)"),
                   std::string::npos)
             << r.err;
       }},
  };
  for (const FlagCase& k : cases) {
    SCOPED_TRACE(k.name);
    q::Options o = options();
    k.set(o);
    const GenerateRun r = generate_captured(o);
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    k.check(r);
    // The ids of the reference run; where a near tie of the reference went the other way the
    // reference itself (teacher-forced by this run's ids) holds them.
    ASSERT_EQ(r.ids.size(), 5u) << r.out;
    if (r.ids != base.ids) qwen4exp_ref::expect_reference_ids(f, prompt, r.ids, 64, 1e-2);
  }
}

// A pack with a drafter section always drafts (DFlash 2 unless --drafter mtp), so the drafted
// runs have a pack of their own: the MoE pack with an MTP draft layer (as many routed experts as a
// token picks) and a DFlash 2 drafter of blocks of 8 (7 drafts a block, so that a window's drafts
// are all the drafter's), the same profile, and the prompt's first 4 tokens: the drafted windows
// are what the runs show, and a longer prompt read through the runs' windows would only add their
// cost (some 7 CPU-s of the two runs, measured with windows of 5 and 4 rows). MTP windows of 3
// rows: two draft passes a window in place of four are as many drafted windows and refused drafts
// (some 1.6 CPU-s less than windows of 5). A draft-confidence scale of 0 keeps the
// MTP draft loop going to the window's end; DFlash 2 drafts its block. Every second draft of a run
// is moved to another id (--spec-corrupt 2): each window after the first carries its drafts, at
// least one of its first two is wrong, so it keeps at most its first draft, and every refused
// draft's rows are undone with experts on the CPU pool and the MoE tail planned on the card. Three
// ids: the first window's, the second's (its refused drafts' rows undone) and the third's, read
// from what the undo left. The ids are the windows' own: each run's held to the reference
// teacher-forced (the drafter sections leave the target as it is; the same tie tolerance as
// above).
TEST_F(MoePackFlags, DraftedRunsOnThePackWithBothDraftersPrintTheReferencesIds) {
  const std::string pack = tree_.path("moe_drafters.trevik");
  tools::packgen::PackSpec described = qwen4exp_full_moe_description();
  {
    const Qwen4expPackSpec s = qwen4exp_full_moe_spec();
    full_pack_drafts::add_mtp_layer(s, described);
    full_pack_drafts::add_dflash2_drafter(s, described, 8);
  }
  std::string error;
  ASSERT_TRUE(tools::packgen::write_pack(described, pack, error)) << error;
  const std::string profile = half_profile();
  const qwen4exp_ref::Forward f(qwen4exp_full_moe_description(), qwen4exp_full_moe_shape());
  struct DraftCase {
    const char* drafter;
    int32_t spec;
    const char* load_line;     // the drafter's own load line, where it has one
    const char* window_sizes;  // the widest window the run must show
  };
  const DraftCase cases[] = {
      // Windows of 3 rows: the draft loop runs 2 steps a window.
      {"mtp", 3, "trevik mtp: draft layer loaded", " T3:"},
      // Beside a device-planned MoE tail DFlash 2 commits after the window: no line of its own.
      {"dflash2", 4, "", " T4:"},
  };
  for (const DraftCase& k : cases) {
    SCOPED_TRACE(k.drafter);
    q::Options o = options_for(pack, profile);
    o.drafter = k.drafter;
    o.spec = k.spec;
    o.spec_corrupt = 2;
    o.max_new = 3;
    o.tokens = {7, 22, 41, 30};  // the prompt's first 4 tokens
    platform::trace_settings().exp["cum_scale"] = 0.0;
    const GenerateRun r = generate_captured(o);
    platform::trace_settings().exp.erase("cum_scale");
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    ASSERT_EQ(r.ids.size(), 3u) << r.out;
    const std::vector<int32_t> prompt(o.tokens.begin(), o.tokens.end());
    qwen4exp_ref::expect_reference_ids(f, prompt, r.ids, 64, 1e-2);
    if (*k.load_line) {
      EXPECT_NE(r.err.find(k.load_line), std::string::npos) << r.err;
    }
    EXPECT_NE(r.err.find("experts live in VRAM 0.0 GiB (50%)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("trevik verify: the MoE tail planned on the device"), std::string::npos) << r.err;
    const size_t cpu = r.out.find("CPU experts ");
    ASSERT_NE(cpu, std::string::npos) << r.out;
    EXPECT_GT(std::stod(r.out.substr(cpu + 12)), 0.0) << r.out;
    const full_pack_drafts::Speculation s = full_pack_drafts::speculation_of(r.out);
    EXPECT_GE(s.rounds, 2) << r.out;
    EXPECT_EQ(s.drafted, (k.spec - 1) * (s.rounds - 1)) << r.out;
    // A window keeps at most its first draft.
    EXPECT_LE(s.accepted, s.rounds - 1) << r.out;
    EXPECT_NE(r.out.find(k.window_sizes), std::string::npos) << r.out;
  }
  EXPECT_GT(f.route_margin(), 1e-3);
}

}  // namespace
}  // namespace moe_pack_flags_cases
}  // namespace trevik::test
