// The stages after the token path over a small Context on one card: the resident plan's loan
// and pool line, the load pass and its post-load steps, dispatch's tier summary and the refusals
// of the one-shot run before the verify engine starts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/expert_cache.h"
#include "models/qwen4exp/start/generation.h"
#include "models/qwen4exp/start/split_stage.h"
#include "models/qwen4exp/stages.h"
#include "tests/support/temp_tree.h"

namespace q = trevik::models::qwen4exp;
namespace gen = trevik::models::qwen4exp::generate;

namespace {

struct StageRig {
  q::Options o;
  gen::Context c;
  std::string error, err;
  std::vector<gen::PostStep> post;
  std::vector<std::string> ran;
  gen::Context seen;

  StageRig() {
    o.tokens = {11, 12, 13};
    o.max_new = 2;
    o.pool_workers = 1;
    c.options = &o;
    c.error = &error;
    c.shape.layers = 2;
    c.shape.experts = 3;
    c.n_vocab = 4096;
    c.post_steps = &post;
  }

  int run(bool whole) {
    gen::StageList list{{{"resident plan", gen::resident_plan}, {"resident load", gen::resident_load},
                         {"prompt split", gen::prompt_split}}};
    if (whole)
      list.stages.push_back({"dispatch", gen::dispatch});
    else
      list.stages.push_back({"inspect", [this](gen::Context& x) {
                               seen.loan_percent = x.loan_percent;
                               seen.loan_chunk = x.loan_chunk;
                               seen.kept_slots = x.kept_slots;
                               seen.pool = x.pool;
                               return 0;
                             }});
    testing::internal::CaptureStderr();
    const int r = gen::start_chain(c, list);
    err = testing::internal::GetCapturedStderr();
    return r;
  }
};

TEST(GenerationStages, ThePlanBuildsThePoolAndThePostStepsRunInOrder) {
  StageRig r;
  r.post.push_back([&](std::string&) {
    r.ran.push_back("first");
    return true;
  });
  r.post.push_back([&](std::string&) {
    r.ran.push_back("second");
    return true;
  });
  ASSERT_EQ(r.run(false), 0) << r.err;
  EXPECT_EQ(r.ran, (std::vector<std::string>{"first", "second"}));
  EXPECT_NE(r.seen.pool, nullptr);
  EXPECT_EQ(r.c.pool, nullptr);  // gone with the stage
  EXPECT_EQ(r.seen.kept_slots, -1);  // no residency table: no loan
  EXPECT_EQ(r.seen.loan_chunk, 8192);
  EXPECT_NE(r.err.find("trevik generate: 1 expert-pool workers + the host thread\n"), std::string::npos) << r.err;
  // The host settings name what the flags left open: not the given worker count.
  EXPECT_NE(r.err.find("trevik generate: auto flags: peer-exclusive off, resident "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("pool-workers"), std::string::npos) << r.err;
}

TEST(GenerationStages, AFailingPostStepEndsTheStartWithItsText) {
  StageRig r;
  r.post.push_back([](std::string& why) {
    why = "slot 0 of the expert cache does not hold its blob";
    return false;
  });
  r.post.push_back([&](std::string&) {
    r.ran.push_back("after");
    return true;
  });
  EXPECT_EQ(r.run(false), 1);
  EXPECT_TRUE(r.ran.empty());
  EXPECT_NE(r.err.find("trevik: error: slot 0 of the expert cache does not hold its blob\n"), std::string::npos)
      << r.err;
}

TEST(GenerationStages, TheOneShotRunRefusesWhatItCannotDecode) {
  {
    StageRig r;  // routed experts without the device residency table
    EXPECT_EQ(r.run(true), 2);
    EXPECT_NE(r.err.find("trevik generate: error: --spec needs the device residency table (an expert profile, "
                         "--expert-cache and the token graph)\n"),
              std::string::npos)
        << r.err;
  }
  const trevik::test::TempTree tree;
  {
    StageRig r;
    tree.write("oracle.ids", "3, 4096, 5\n");
    r.o.spec_oracle = tree.path("oracle.ids");
    EXPECT_EQ(r.run(true), 2);
    EXPECT_NE(r.err.find("trevik generate: error: --spec-oracle: id 4096 is outside the vocabulary\n"),
              std::string::npos)
        << r.err;
  }
  {
    StageRig r;
    tree.write("bad.ids", "3, x\n");
    r.o.spec_oracle = tree.path("bad.ids");
    EXPECT_EQ(r.run(true), 2);
    EXPECT_NE(r.err.find("cannot read --spec-oracle " + r.o.spec_oracle), std::string::npos) << r.err;
  }
  {
    StageRig r;
    r.o.dump_mixed = tree.path("mixed.bin");
    EXPECT_EQ(r.run(true), 1);
    EXPECT_NE(r.err.find("trevik generate: error: --dump-mixed is not offered by this build"), std::string::npos)
        << r.err;
  }
  {
    StageRig r;  // the windows of a layer split are not chained here
    std::vector<std::unique_ptr<gen::SplitStage>> stages;
    stages.push_back(std::make_unique<gen::SplitStage>());
    r.c.split_stages = &stages;
    EXPECT_EQ(r.run(true), 1);
    EXPECT_NE(r.err.find("trevik generate: error: one-shot decoding over a layer split is not offered by this build"),
              std::string::npos)
        << r.err;
  }
  {
    StageRig r;
    r.o.serve = true;
    r.c.drafting_off = true;  // as the start leaves a server with --spec below 2
    r.o.prefill_chunk = 512;
    EXPECT_EQ(r.run(true), 1);
    // Serving goes to the serve engine, which needs the session the stages leave out here.
    EXPECT_NE(r.err.find("trevik serve: error: the qwen4exp session is not set up\n"), std::string::npos) << r.err;
  }
}

TEST(GenerationStages, DispatchSummarisesTheTiersFromTheResidencyTable) {
  StageRig r;
  trevik::core::ExpertCache cache;
  std::string error;
  ASSERT_TRUE(cache.create(2, 2, 3, 1 << 20, error)) << error;
  ASSERT_GE(cache.assign_slot(0, 1), 0);
  ASSERT_GE(cache.assign_slot(1, 2), 0);
  r.c.cache = &cache;
  std::vector<int32_t> table = {-1, 0, -1, -1, -1, 1};
  r.c.residency = &table;
  EXPECT_EQ(r.run(true), 2);  // no device table: the decode refuses after the summary
  // Two of six 1 MiB experts in VRAM, the other four in the file (no expert source).
  EXPECT_NE(r.err.find("experts live in VRAM 0.0 GiB (33%), peer GPU 0.0 GiB (0%), RAM 0.0 GiB (0%), file (SSD) 0.0 "
                       "GiB (67%); 0.0 GiB in all\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("4 experts on SSD (0.0 GiB)"), std::string::npos) << r.err;
}

}  // namespace
