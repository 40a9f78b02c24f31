// The token path stage over a small Context: its refusals, the hit path's buffers, the routing
// dump file, the generation buffers and the residency table of the caches that serve each layer,
// on the main card and on a layer split's later stage.
#include "models/qwen4exp/start/token_path.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/expert_cache.h"
#include "models/qwen4exp/start/split_stage.h"
#include "models/qwen4exp/stages.h"
#include "tests/support/temp_tree.h"

namespace q = trevik::models::qwen4exp;
namespace gen = trevik::models::qwen4exp::generate;

namespace {

// The residency table has one entry per layer and expert, at layer * kExperts + expert, so these
// sizes give 6 entries.
constexpr int64_t kLayers = 2, kExperts = 3;

// A cache of four 256-byte slots holding the given (layer, expert) pairs in order.
void fill(trevik::core::ExpertCache& cache, const std::vector<std::pair<int, int>>& held) {
  // An ASSERT in a helper ends only the helper, so after a failed fill the calling test still runs
  // on, already marked as failed.
  std::string error;
  ASSERT_TRUE(cache.create(4, kLayers, kExperts, 256, error)) << error;
  // The order of the list decides the slots: the tests below count on the first pair getting slot
  // 0 and the second slot 1.
  for (const auto& [l, e] : held) ASSERT_GE(cache.assign_slot(l, e), 0);
}

// Runs the token path stage with a second stage behind it that records what was published. The
// context points at the rig's own members, so a rig must stay where it was built; tests change the
// options, pairs or cache between construction and run().
struct Rig {
  q::Options o;
  gen::Context c;
  trevik::core::ExpertCache cache;
  // One pair is enough to stand for a loaded profile; a test that wants none clears the list.
  std::vector<trevik::core::ExpertPair> pairs{{0, 1}};
  std::string error;
  // What the next stage saw.
  bool reached = false;
  // Copies rather than pointers, because the context's fields are cleared again when the chain
  // returns.
  std::vector<int32_t> host, device;
  bool hit = false, embedding = false, sampled = false, dump = false;

  Rig() {
    o.expert_cache = 4;
    o.tokens = {5, 6, 7};
    c.options = &o;
    c.error = &error;
    c.shape.hidden = 64;
    c.shape.layers = kLayers;
    c.shape.experts = kExperts;
    c.top_k = 2;
    c.profile_pairs = &pairs;
    c.cache = &cache;
  }

  // Returns the chain's code. Afterwards error holds everything the run printed to stderr,
  // replacing whatever it held before, so tests search it both for log lines and for refusals.
  int run() {
    gen::StageList list{{{"token path", gen::token_path}, {"inspect", [this](gen::Context& x) {
                            // Runs only if the token path stage lets the chain go on, so a false
                            // here after run() means that the stage stopped it.
                            reached = true;
                            hit = x.hit_path != nullptr;
                            embedding = x.embedding_buffer != nullptr;
                            sampled = x.sampler_output != nullptr;
                            dump = x.routing_dump != nullptr;
                            if (x.residency != nullptr) host = *x.residency;
                            if (x.residency_device != nullptr) {
                              // Filled with 7, which is neither -1 nor a slot of a four-slot
                              // cache, so entries the copy did not write would differ from the
                              // host table.
                              device.assign(host.size(), 7);
                              EXPECT_EQ(cudaMemcpy(device.data(), x.residency_device, host.size() * 4,
                                                   cudaMemcpyDeviceToHost),
                                        cudaSuccess);
                            }
                            EXPECT_EQ(x.prompt_count, 3);
                            EXPECT_EQ(x.first_prompt_id, 5);
                            return 0;
                          }}}};
    testing::internal::CaptureStderr();
    const int r = gen::start_chain(c, list);
    error = testing::internal::GetCapturedStderr();
    return r;
  }
};

TEST(TokenPath, TheResidencyTableHoldsTheServingCachesSlots) {
  Rig r;
  fill(r.cache, {{1, 2}, {0, 0}});
  ASSERT_EQ(r.run(), 0) << r.error;
  ASSERT_TRUE(r.reached);
  EXPECT_TRUE(r.hit && r.embedding && r.sampled);
  EXPECT_FALSE(r.dump);
  // Expert (1, 2) took slot 0 and sits at 1 * 3 + 2 = 5; expert (0, 0) took slot 1 and sits at 0.
  // The rest are -1, not resident.
  EXPECT_EQ(r.host, (std::vector<int32_t>{1, -1, -1, -1, -1, 0}));
  EXPECT_EQ(r.device, r.host);
  EXPECT_NE(r.error.find("R4 hit path ON - resident experts are computed on the GPU"), std::string::npos);
  EXPECT_NE(r.error.find("token graph hit path: 2 resident experts, decided on the device"), std::string::npos);
  // The chain's return cleared what the stage published.
  EXPECT_EQ(r.c.residency, nullptr);
  EXPECT_EQ(r.c.hit_path, nullptr);
  EXPECT_FALSE(static_cast<bool>(r.c.upload_residency));
}

TEST(TokenPath, ALayerOfASplitStageReadsItsOwnCardsCache) {
  Rig r;
  // The main card's cache also holds an expert of layer 1, in slot 0. It must not show up in the
  // table, since another card serves that layer.
  fill(r.cache, {{1, 2}, {0, 0}});
  std::vector<std::unique_ptr<gen::SplitStage>> stages;
  stages.push_back(std::make_unique<gen::SplitStage>());
  fill(stages[0]->cache, {{1, 1}});
  r.c.split_stages = &stages;
  // Stage 0 is the main card, so stage 1 is the first element of the vector: the numbers are one
  // above the vector's index.
  r.c.stage_of_layer = [](long long layer) { return layer >= 1 ? 1 : 0; };
  ASSERT_EQ(r.run(), 0) << r.error;
  // Layer 1's entries come from the stage's cache, which holds only expert 1 (its slot 0).
  EXPECT_EQ(r.host, (std::vector<int32_t>{1, -1, -1, -1, 0, -1}));
}

TEST(TokenPath, WithoutTheHitPathThereIsNoTable) {
  {
    Rig r;  // no profile
    fill(r.cache, {{0, 0}});
    // An empty profile leaves the hit path's buffers in place but publishes no table, even though
    // the cache holds an expert.
    r.pairs.clear();
    ASSERT_EQ(r.run(), 0) << r.error;
    EXPECT_TRUE(r.hit);
    EXPECT_TRUE(r.host.empty());
  }
  {
    Rig r;  // --no-capture with --no-pool: the GPU-only floor
    fill(r.cache, {{0, 0}});
    r.o.no_capture = true;
    // Both flags are needed, as --no-capture alone is refused. The hit path goes away, while the
    // embedding and sampler buffers are still made.
    r.o.no_pool = true;
    ASSERT_EQ(r.run(), 0) << r.error;
    EXPECT_FALSE(r.hit);
    EXPECT_TRUE(r.host.empty());
    EXPECT_TRUE(r.embedding && r.sampled);
  }
}

TEST(TokenPath, TheRoutingDumpFileIsOpenedForTheLaterStages) {
  Rig r;
  fill(r.cache, {{0, 0}});
  const trevik::test::TempTree tree;
  r.o.dump_routing = tree.path("routing.bin");
  ASSERT_EQ(r.run(), 0) << r.error;
  EXPECT_TRUE(r.dump);
  Rig bad;
  fill(bad.cache, {{0, 0}});
  // The parent folders do not exist, so the file cannot be created. The stage must then end the
  // chain with code 1 instead of going on without a dump.
  bad.o.dump_routing = tree.path("no/such/routing.bin");
  EXPECT_EQ(bad.run(), 1);
  EXPECT_NE(bad.error.find("trevik generate: error: cannot write " + bad.o.dump_routing), std::string::npos);
  EXPECT_FALSE(bad.reached);
}

// The profile is a separate flag because it lives in the context's pairs, not in the options. As
// set is a plain function pointer, the lambdas can capture nothing.
struct RefusalCase {
  const char* name;
  void (*set)(q::Options&, bool& profile);
  int code;
  const char* text;
};

TEST(TokenPath, FlagsTheTokenPathCannotServeAreRefusedBeforeItRuns) {
  const RefusalCase cases[] = {
      {"peer card without a profile",
       [](q::Options& o, bool& profile) {
         o.cards.mode = trevik::core::kGpuModePeer;
         o.cards.cards.resize(2);
         profile = false;
       },
       1, "a peer card (gpu-mode peer) needs an expert profile and the expert cache; run on one GPU (--gpu 0)"},
      {"peer card without the cache",
       [](q::Options& o, bool&) {
         o.cards.mode = trevik::core::kGpuModePeer;
         o.cards.cards.resize(2);
         o.expert_cache = 0;
       },
       1, "a peer card (gpu-mode peer) needs an expert profile and the expert cache; run on one GPU (--gpu 0)"},
      {"no capture alone", [](q::Options& o, bool&) { o.no_capture = true; }, 2,
       "--no-capture runs `session_token`, which has NO CPU expert pool hook, so the routed experts would silently "
       "contribute nothing. Pass --no-pool as well if the GPU-only floor is what you want."},
      {"routing dump without the pool",
       [](q::Options& o, bool&) {
         o.no_pool = true;
         // This refusal rests on the flags: the routed ids could not reach the dump without the
         // pool, wherever the file is.
         o.dump_routing = "/tmp/writable.bin";
       },
       2,
       "--dump-routing needs the expert pool; the routed ids reach the host through the doorbell the pool reads. "
       "Drop --no-pool."},
      {"stage timing with capture", [](q::Options& o, bool&) { o.stage_timing = true; }, 2,
       "--stage-timing records CUDA events inside the layer path, and an event record inside a stream capture is "
       "silently dropped. Pass --no-capture as well."},
  };
  for (const RefusalCase& k : cases) {
    Rig r;
    // The cache is filled as for a run that succeeds, so the flags set by the case are what gets
    // refused.
    fill(r.cache, {{0, 0}});
    bool profile = true;
    k.set(r.o, profile);
    if (!profile) r.pairs.clear();
    EXPECT_EQ(r.run(), k.code) << k.name;
    const std::string line = std::string("trevik generate: error: ") + k.text + "\n";
    // Without this guard a shorter log would make the unsigned subtraction below wrap, and substr
    // would throw instead of reporting the case.
    ASSERT_GE(r.error.size(), line.size()) << k.name;
    // Only the end of the log is compared, so lines printed earlier do not matter, but the refusal
    // must be the last line.
    EXPECT_EQ(r.error.substr(r.error.size() - line.size()), line) << k.name;
    EXPECT_FALSE(r.reached) << k.name;
  }
  // A peer card with everything it needs, and one card in peer mode, go on.
  q::Options o;
  o.cards.mode = trevik::core::kGpuModePeer;
  o.cards.cards.resize(2);
  o.expert_cache = 4;
  // Code 0 means go on. With two cards both conditions must hold, and one false flag gives code 1;
  // with a single card there is no peer to serve, so neither is asked for.
  EXPECT_EQ(gen::peer_card_refusal(o, true, true).code, 0);
  EXPECT_EQ(gen::peer_card_refusal(o, true, false).code, 1);
  o.cards.cards.resize(1);
  EXPECT_EQ(gen::peer_card_refusal(o, false, false).code, 0);
}

}  // namespace
