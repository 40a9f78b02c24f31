// The prompt split's stage layers: the peer placement's first prompt layer per card, planned
// again by the link rates unless the cards' shares were given or the host's rate is unknown,
// stages left without a layer dropped. First the rule on its own, then served starts on emulated
// cards (the full-weight MoE pack, cut where dispatch would start) whose links the cards' PCIe
// figures set (--reproducible takes the driver's link rate): a narrow link moves layers off its
// card, a given share keeps them, and a card that cannot take the control vector's tables turns
// the split off.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "kernels/dense/cvec.h"
#include "models/qwen4exp/serve/engine/prompt_split.h"
#include "models/qwen4exp/split_rules.h"
#include "models/qwen4exp/stages.h"
#include "models/qwen4exp/start/generation.h"
#include "models/qwen4exp/start/prompt_stages.h"
#include "models/qwen4exp/start/tier_peers.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace stage_layers_cases {
namespace {

namespace q = models::qwen4exp;
namespace gen = models::qwen4exp::generate;
using Ranges = std::vector<gen::StageRange>;

TEST(StageLayerRanges, PlacementFirstsKeptOrPlannedAgainByTheLinkRates) {
  struct Case {
    const char* what;
    std::vector<int32_t> placed;
    std::vector<double> shares, rates;
    bool shares_given;
    int32_t layers;
    Ranges want;
  };
  const std::vector<double> halves = {0.5, 0.5}, thirds = {1.0 / 3, 1.0 / 3, 1.0 / 3};
  const Case cases[] = {
      {"equal links keep the placement", {0, 24}, halves, {50, 50}, false, 48, {{24, 48}}},
      // The stage's link is half the host's: its share outruns it, so it gets a third of the
      // layers (x = 0.5 of 1.5), 16 of 48.
      {"a link of half the rate takes a third", {0, 24}, halves, {50, 25}, false, 48, {{32, 48}}},
      {"a faster stage link moves nothing", {0, 24}, halves, {25, 50}, false, 48, {{24, 48}}},
      {"given shares keep the placement", {0, 24}, halves, {50, 25}, true, 48, {{24, 48}}},
      {"an unprobed host rate keeps the placement", {0, 24}, halves, {0, 25}, false, 48, {{24, 48}}},
      {"an unprobed stage rate keeps the placement", {0, 24}, halves, {50, 0}, false, 48, {{24, 48}}},
      // Four layers: a capped stage below two layers' worth (0.8 / 1.8 x 4) reads none.
      {"a narrow link empties the only stage", {0, 2}, halves, {50, 40}, false, 4, {{4, 4}}},
      // Three cards: CUDA2's link (a tenth) drops it; CUDA1, not capped, takes its two layers.
      {"the narrow one of two stages is emptied", {0, 2, 3}, thirds, {50, 50, 5}, false, 4, {{2, 4}, {4, 4}}},
      {"the placement's own empty range stays empty", {0, 2, 2}, thirds, {50, 50, 50}, false, 4, {{2, 2}, {2, 4}}},
      {"no first layer per card", {0}, halves, {50, 50}, false, 4, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gen::stage_layer_ranges(c.placed, c.shares, c.rates, c.shares_given, c.layers), c.want) << c.what;
}

TEST(StageLayerRanges, TheSplitsSummary) {
  using V = std::vector<int32_t>;
  EXPECT_EQ(gen::split_summary_of(48, {24}, false, false), V({48, 24, 24, 1}));
  EXPECT_EQ(gen::split_summary_of(48, {16, 32}, false, false), V({48, 16, 16, 0})) << "two stages";
  EXPECT_EQ(gen::split_summary_of(48, {24}, true, false), V({48, 24, 24, 0})) << "shares given";
  EXPECT_EQ(gen::split_summary_of(48, {24}, false, true), V({48, 24, 24, 0})) << "reproducible";
  EXPECT_EQ(gen::split_summary_of(4, {}, false, false), V({4, 0, 0, 0})) << "the split off";
}

// The start's split rule and the stages' hand-off rows follow --prefill and, with the MTP
// drafter on, its window.
TEST(StageLayerRanges, TheStartsSplitRuleTakesTheDraftWindow) {
  struct Case {
    const char* what;
    int64_t chunk, ceiling;
    bool exact_auto, mtp;
    int64_t window;
    int64_t limit, draft, handoff, rows;
  };
  const Case cases[] = {
      {"no drafter", 8192, 16384, false, false, 32768, 8192, 0, 0, 8192},
      {"the exact auto mode's ceiling", 16384, 12288, true, false, 0, 12288, 0, 0, 12288},
      {"half the hand-off window", 8192, 16384, false, true, 32768, 8192, 32768, 32832, 16416},
      {"a chunk above half the window", 8192, 16384, false, true, 1000, 8192, 1000, 1064, 8192},
      {"every cell", 8192, 16384, false, true, 0, 8192, q::kEveryCellWindow, 0, 8192},
  };
  for (const Case& c : cases) {
    q::Options o;
    o.prefill_chunk = c.chunk;
    o.prefill_exact_auto = c.exact_auto;
    o.mtp_window = c.window;
    const q::SplitRuleInputs in = gen::start_split_inputs(o, c.ceiling, c.mtp);
    EXPECT_EQ(in.limit, c.limit) << c.what;
    EXPECT_EQ(in.exact_auto, c.exact_auto) << c.what;
    EXPECT_EQ(in.draft_window, c.draft) << c.what;
    EXPECT_EQ(in.handoff_window, c.handoff) << c.what;
    EXPECT_EQ(gen::stage_handoff_rows(in), c.rows) << c.what;
  }
  // A draft layer that attends to every cell leaves the longest prompt unsplit: the start keeps
  // the split off.
  q::Options o;
  o.prefill_chunk = 8192;
  o.mtp_window = 0;
  EXPECT_GT(q::split_part(0, 131071, 131071, gen::start_split_inputs(o, 16384, false)).chunk, 0);
  const q::SplitPart every = q::split_part(0, 131071, 131071, gen::start_split_inputs(o, 16384, true));
  EXPECT_EQ(every.chunk, 0);
  EXPECT_EQ(every.reason, "the draft layer attends to every cell");
}

// A served start on `cards` emulated cards (the first the main one), chunks of 2 so that the
// split is wanted for a 64-token context.
class StageLayersStart : public StageTest {
 protected:
  void SetUp() override {
    StageTest::SetUp();
    q::set_split_chunk_limits_for_test(2, 2);
  }
  void TearDown() override {
    q::set_split_chunk_limits_for_test(0, 0);
    kernels::cvec_clear();
    hostcuda::clear_faults();
    cudaDeviceSynchronize();
    cudaGetLastError();
    hostcuda::configure_cards("");
    trevik::platform::reset_device_caches();
    StageTest::TearDown();
  }

  q::Options served_options(const std::string& pack, const std::string& cards) {
    hostcuda::configure_cards(cards);
    trevik::platform::reset_device_caches();
    cudaSetDevice(0);
    q::Options o = peer_generate_options(tree_.path("experts.prof"), pack);
    o.serve = true;
    o.max_context = 64;
    o.prefill_chunk = 2;
    o.prefill_given = true;
    o.reproducible = true;  // each card's rate from its link, not measured
    const size_t n = static_cast<size_t>(std::count(cards.begin(), cards.end(), ',')) + 1;
    for (size_t i = o.cards.cards.size(); i < n; ++i) {
      core::GpuCardEntry e = o.cards.cards.back();
      e.cuda = e.number = static_cast<int32_t>(i);
      e.label = "GPU " + std::to_string(i);
      o.cards.cards.push_back(e);
    }
    return o;
  }

  // Three cards: a main cache of 4 leaves the peer cards 6 experts each, so that a stage's
  // image covers fewer than half of a card's slots.
  q::Options three_cards(const std::string& pack, const std::string& cards) {
    q::Options o = served_options(pack, cards);
    o.expert_cache = 4;
    return o;
  }

  std::string pack() {
    const std::string path = tree_.path("moe.trevik");
    std::string error;
    EXPECT_TRUE(pack_copy("full_moe", qwen4exp_full_moe_description, path, error)) << error;
    return path;
  }

  // Runs the family's chain with dispatch replaced by a look at the stages; `before_split` (when
  // set) runs as a stage of its own just before the prompt split.
  struct Seen {
    StagesRun run;
    std::vector<std::string> stages;  // "first-last on CUDAn" of each stage
    bool reached = false;
    std::vector<int32_t> firsts, summary;  // as dispatch finds them
    std::vector<int32_t> prompt_first;     // the peer placement's prompt layers then
    int32_t count = -1;
  };
  Seen run(q::Options o, const gen::StageFn& before_split = nullptr) {
    Seen seen;
    gen::StageList chain = gen::family_stages();
    chain.stages.back().run = [&seen](gen::Context& c) {
      seen.reached = true;
      seen.firsts = c.split_firsts;
      seen.summary.assign(std::begin(c.split_summary), std::end(c.split_summary));
      seen.count = c.split_count;
      if (c.tier_peers != nullptr) seen.prompt_first = c.tier_peers->peer_plan.prompt_first;
      if (c.prompt_stages != nullptr)
        for (const auto& st : *c.prompt_stages)
          seen.stages.push_back(std::to_string(st->first) + "-" + std::to_string(st->end - 1) + " on CUDA" +
                                std::to_string(st->device));
      return 0;
    };
    if (before_split)
      for (auto it = chain.stages.begin(); it != chain.stages.end(); ++it)
        if (it->name == "prompt split") {
          chain.stages.insert(it, {"before the split", before_split});
          break;
        }
    seen.run = run_stages(o, chain);
    return seen;
  }

  TempTree tree_;
};

using Stages = std::vector<std::string>;

TEST_F(StageLayersStart, ANarrowLinkMovesTheLayersOffItsCardUnlessSharesAreGiven) {
  const std::string path = pack();
  // Three cards, CUDA2 on a PCIe 3.0 x4 link (3.5 GB/s against the others' 56.7): the placement
  // gives CUDA1 layer 2 and CUDA2 layer 3; the rates move layer 3 to CUDA1 and drop CUDA2. With
  // --pcie-frac given the start has not probed the host's link, so the split probes it.
  const std::string narrow_third = "5090:8g,5090:8g,5090:8g:pcie3x4";
  {
    q::Options o = three_cards(path, narrow_third);
    o.pcie_frac = 0.55;
    const Seen s = run(o);
    ASSERT_EQ(s.run.code, 0) << s.run.err;
    EXPECT_TRUE(s.reached);
    EXPECT_EQ(s.stages, Stages({"2-3 on CUDA1"})) << s.run.err;
    EXPECT_EQ(s.firsts, std::vector<int32_t>({2}));
    EXPECT_EQ(s.summary, std::vector<int32_t>({4, 2, 2, 0})) << "reproducible";
    EXPECT_EQ(s.count, 2);
    EXPECT_EQ(s.prompt_first, std::vector<int32_t>({0, 2})) << "the placement tells the stages' layers";
    EXPECT_TRUE(s.run.has("trevik generate: prompt split: layers 2-3 on CUDA1 (0.00 GiB in page-locked RAM)\n"))
        << s.run.err;
  }
  // Shares given: the placement's layers stand whatever the links.
  {
    q::Options o = three_cards(path, narrow_third);
    o.cards.shares = {1.0 / 3, 1.0 / 3, 1.0 / 3};
    const Seen s = run(o);
    ASSERT_EQ(s.run.code, 0) << s.run.err;
    EXPECT_EQ(s.stages, Stages({"2-2 on CUDA1", "3-3 on CUDA2"})) << s.run.err;
    EXPECT_EQ(s.firsts, std::vector<int32_t>({2, 3}));
    EXPECT_EQ(s.count, 3);
    EXPECT_EQ(s.prompt_first, std::vector<int32_t>({0, 2, 3}));
    EXPECT_TRUE(s.run.has("trevik generate: prompt split: layers 2-2 on CUDA1 (0.00 GiB in page-locked RAM), "
                          "3-3 on CUDA2 (0.00 GiB in page-locked RAM)\n"))
        << s.run.err;
  }
  // Two cards, the peer's link narrow: its one stage would read no layer, and the split is off;
  // the model is still read in full and the start goes on.
  {
    const Seen s = run(served_options(path, "5090:8g,5090:8g:pcie3x4"));
    ASSERT_EQ(s.run.code, 0) << s.run.err;
    EXPECT_TRUE(s.reached);
    EXPECT_TRUE(s.stages.empty());
    EXPECT_TRUE(s.firsts.empty());
    EXPECT_EQ(s.count, 0);
    EXPECT_TRUE(s.prompt_first.empty()) << "no card is said to read prompt layers";
    EXPECT_TRUE(s.run.has("trevik generate: prompt split: off (peer link is too narrow for prompt layers)\n"))
        << s.run.err;
    EXPECT_FALSE(s.run.has("prompt split: layers")) << s.run.err;
  }
}

TEST_F(StageLayersStart, ACardThatCannotTakeTheControlVectorTurnsTheSplitOff) {
  const std::string path = pack();
  // The peer cards are placed first, then a control vector is installed on CUDA0 and the next
  // device allocation - its copy on CUDA1 - fails.
  const Seen s = run(served_options(path, "5090:8g,5090:8g"), [](gen::Context& c) {
    if (c.place_peers && c.place_peers() != 0) return 1;
    std::string error;
    const int64_t width = c.shape.hidden;
    if (!kernels::cvec_set(std::vector<float>(static_cast<size_t>(width * c.shape.layers), 0.25f),
                           std::vector<float>(static_cast<size_t>(c.shape.layers), 1.0f), 1, 0,
                           static_cast<int>(c.shape.layers) - 1, width, c.shape.hc_count, error)) {
      ADD_FAILURE() << error;
      return 1;
    }
    hostcuda::inject_fault(hostcuda::FaultSite::device_alloc, 1);
    return gen::next_stage(c);
  });
  ASSERT_EQ(s.run.code, 0) << s.run.err;
  EXPECT_TRUE(s.reached);
  EXPECT_TRUE(s.stages.empty());
  EXPECT_TRUE(s.run.has("trevik generate: warning: prompt split: off (CUDA1's control vector: control vector: "
                        "device allocation failed)\n"))
      << s.run.err;
  EXPECT_TRUE(s.run.has("trevik generate: prompt split: off (the control vector's tables on a tier card)\n"))
      << s.run.err;
  EXPECT_FALSE(s.run.has("prompt split: layers")) << s.run.err;
}

}  // namespace
}  // namespace stage_layers_cases
}  // namespace trevik::test
