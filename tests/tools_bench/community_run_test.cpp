// The community run's figures, engine checks and GPU entries.
#include "tools/bench/community_run.h"

#include <gtest/gtest.h>

#include "../support/temp_tree.h"
#if defined(TREVIK_FLAVOUR_HOST)
#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#endif

namespace trevik::tools::bench {
namespace {

// Builds a decode run. Without the last two arguments it counts as one that never drafted.
BenchRun run(const char* test, int64_t tokens, double ms, int64_t drafted = 0, int64_t accepted = 0) {
  BenchRun r;
  r.test = test;
  r.result.tokens = tokens;
  r.result.decode_ms = ms;
  r.result.drafted = drafted;
  r.result.accepted = accepted;
  return r;
}

TEST(CommunityRun, Figures) {
  BenchRun p16;
  // Prefill runs are told apart by depth, 16384 and 65536. The rate itself uses the prompt tokens
  // really read, 16388.
  p16.test = "prefill";
  p16.depth = 16384;
  p16.result.prompt_tokens = 16388;
  p16.result.prompt_ms = 4000;
  // The copy keeps the test name; depth, tokens and time are all replaced below.
  BenchRun p64 = p16;
  p64.depth = 65536;
  p64.result.prompt_tokens = 65540;
  p64.result.prompt_ms = 32000;
  const CommunityFigures f = community_figures(
      {run("conv", 1200, 10000, 600, 300), run("struct", 8192, 40000), run("prose", 1200, 10000), p16, p64});
  // 1200 + 8192 + 1200 tokens in 10 + 40 + 10 seconds give about 176.5 t/s. The mean of the rates
  // 120, 204.8 and 120 would be about 148.3.
  EXPECT_NEAR(f.decode_tps, 10592.0 / 60, 1e-9);  // weighted by tokens, not the mean of the rates
  EXPECT_EQ(f.decode_tokens, 10592);
  EXPECT_EQ(f.decode_s, 60);
  EXPECT_NEAR(f.prefill_16k_tps, 16388.0 / 4, 1e-9);
  EXPECT_EQ(f.prefill_64k_s, 32);
  EXPECT_EQ(f.fixtures[0].decode_tps, 120);
  EXPECT_EQ(f.fixtures[0].accept_pct, 50);
  // Of 1200 tokens 300 were accepted drafts, which leaves 900 windows that each gave one token of
  // their own. 600 drafted tokens over 900 windows are about 0.67 per window.
  EXPECT_DOUBLE_EQ(f.fixtures[0].draft_len, 600.0 / 900);
  EXPECT_EQ(f.fixtures[1].accept_pct, 0);  // never drafted: no figure
  EXPECT_EQ(f.fixtures[1].draft_len, 0);
}

TEST(CommunityRun, EngineChecks) {
  using Info = std::map<std::string, std::string>;
  // The check returns the reason for a refusal, or an empty string when the run may be written.
  EXPECT_EQ(community_engine_check({{"lossy", "kv4"}, {"spill_bytes", "0"}}),
            "the engine runs with flags that change the model's output (kv4). No row was written.");
  EXPECT_EQ(community_engine_check(Info{}),
            "the engine did not report where the experts live; cannot check for SSD spill");
  // 3758096384 bytes are 3.5 GiB. The advice rounds this to a whole number, 4.
  EXPECT_EQ(
      community_engine_check({{"spill_bytes", "3758096384"}}),
      "this run would read 3.5 GiB of experts from the SSD. Community runs need every expert in VRAM, the "
      "peer "
      "GPU or RAM: free roughly 4 GiB more RAM (close other programs) and run again. No row was written.");
  // Nothing spills to the SSD here, yet 1073741824 bytes, exactly 1.00 GiB, of weights in host RAM
  // are refused too.
  EXPECT_EQ(
      community_engine_check({{"spill_bytes", "0"}, {"host_weight_bytes", "1073741824"}}),
      "this run keeps 1.00 GiB of weights in host RAM. Community runs need every weight on the card. No row "
      "was written.");
  // Embeddings in host RAM do not count as weights: 9 bytes of them still pass.
  EXPECT_EQ(community_engine_check(
                {{"spill_bytes", "0"}, {"host_weight_bytes", "0"}, {"host_embedding_bytes", "9"}}),
            "");
}

#if defined(TREVIK_FLAVOUR_HOST)
class CommunityGpus : public ::testing::Test {
 protected:
  // The card setup and the caches outlive a test. The setup is cleared first, so that caches
  // filled later cannot pick up this test's cards.
  void TearDown() override {
    hostcuda::configure_cards("");
    trevik::platform::reset_device_caches();
  }
};

TEST_F(CommunityGpus, Entries) {
  test::TempTree tree;
  // Two cards, found below at bus 01 and bus 02. The second is integrated and has no power limit
  // set, which the label rule depends on.
  tree.write("cards.json",
             "[{\"model\":\"5090\",\"name\":\"NVIDIA GeForce RTX 5090\",\"memory\":\"32g\",\"pcie_gen\":5,"
             "\"pcie_width\":16,\"power_limit_w\":575},"
             "{\"model\":\"sm120\",\"name\":\"NVIDIA Spark\",\"integrated\":true,\"nvml_total\":0}]");
  hostcuda::configure_cards(tree.path("cards.json"));
  // Must follow the new setup and come before the library is loaded, or facts cached about earlier
  // cards could be used.
  trevik::platform::reset_device_caches();
  NvmlLibrary nvml;
  ASSERT_TRUE(nvml.load());
  HardwareFacts facts;
  // The rate is stored under an eight-digit domain while the request below uses four digits. The
  // 55.5 is found only if both spellings are treated as one address.
  facts.link_rates = {{"00000000:01:00.0", 55.5}};
  std::vector<CommunityGpu> gpus;
  std::vector<HardwareGpu> report;
  std::string error;
  ASSERT_TRUE(community_gpus("0000:01:00.0", nvml, "", 128, facts, gpus, report, error)) << error;
  ASSERT_EQ(gpus.size(), 1u);
  // The maker and family words of the full name are left out.
  EXPECT_EQ(gpus[0].name, "RTX 5090");
  EXPECT_EQ(gpus[0].vram_gib, 32);
  EXPECT_EQ(gpus[0].power_w, 575);
  EXPECT_EQ(gpus[0].pcie, "5.0 x16");
  EXPECT_EQ(gpus[0].h2d_gbps, 55.5);
  // A label is refused where NVML can read the limit itself, so a typed number cannot replace a
  // measured one.
  EXPECT_FALSE(community_gpus("0000:01:00.0", nvml, "300", 128, facts, gpus, report, error));
  EXPECT_EQ(error, "--power-label is for an integrated GPU; NVML reads the limit of the GPU at 0000:01:00.0");
  // The first card is fine, but one integrated card without a label fails the whole list.
  EXPECT_FALSE(community_gpus("0000:01:00.0,0000:02:00.0", nvml, "", 128, facts, gpus, report, error));
  EXPECT_EQ(error,
            "the GPU at 0000:02:00.0 is integrated and NVML reads no power limit for it: pass --power-label "
            "W with the "
            "system's power limit");
  // No card is set up at bus 07.
  EXPECT_FALSE(community_gpus("0000:07:00.0", nvml, "", 128, facts, gpus, report, error));
  EXPECT_EQ(error, "NVML could not read the GPU at 0000:07:00.0");
}
#endif

}  // namespace
}  // namespace trevik::tools::bench
