// The one-shot run's report lines from fixed figures, the dumps' files and lines.
#include "models/qwen4exp/generation_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/temp_tree.h"

namespace q4 = trevik::models::qwen4exp;

namespace {

// Shared counters that agree with one another, so keep the sums in step when changing one.
// window_sizes is indexed by window length: one window of 1 and three of 2 make the 4 rounds, and
// the three longer windows carry one draft each, hence drafted 3. accepted_per_round is indexed by
// drafts accepted: 2 rounds with none and 2 with one give accepted 2.
q4::DecodeCounters counters() {
  q4::DecodeCounters c;
  c.rounds = 4;
  c.drafted = 3;
  c.accepted = 2;
  c.window_sizes = {0, 1, 3};
  c.accepted_per_round = {2, 2};
  c.swaps = 5;
  c.adapt_ms = 2.0;
  return c;
}

// Compares the base report as one whole string, so an extra, missing or reordered line fails.
// Tokens per round is (4 rounds + 2 accepted) / 4 = 1.50, since a round yields one token besides
// its accepted drafts.
TEST(GenerationReport, SpeculationLinesFromTheCounters) {
  q4::SpecFigures f;
  f.spec = 2;
  f.n_layer = 4;
  // Times are totals over the run and are printed divided by the 4 rounds: 4.0 ms of waiting
  // becomes 1.000 ms/round.
  f.wait_ms = 4.0;
  f.pool_ms = 8.0;
  f.host_ms = 2.0;
  f.commit_ms = 1.0;
  // Expert counts are divided by rounds and layers both: 24 / (4 * 4) = 1.50 distinct and 32 / 16
  // = 2.00 routed.
  f.cpu_distinct = 24;
  f.cpu_routed = 32;
  f.gate_up_ms = 3.0;
  f.quantize_ms = 0.4;
  f.down_ms = 1.0;
  // The rate counts the gate/up and down phases and leaves quantizing out: 8,000,000 bytes over
  // 3.0 + 1.0 ms is 2.0 GB/s, while adding the 0.4 ms would print 1.8.
  f.pool_bytes = 8000000;
  f.pool_call_ms = 6.0;
  f.plan_ms = 0.4;
  f.act_quantize_ms = 0.8;
  f.jobs_ms = 1.2;
  f.run_ms = 1.6;
  const std::string want =
      "speculation              4 rounds of 2, drafts accepted 2 of 3 (0.667), 1.50 tokens per round\n"
      "window sizes             T1:1 T2:3  (cumulative draft rule)\n"
      "accepted per round       0:2 1:2\n"
      "verify window            wait for rings 1.000  pool 2.000  host 0.500  commit 0.250 ms/round; CPU experts 1.50 "
      "distinct / 2.00 routed per layer\n"
      "pool multi               gate/up 0.750  quantize 0.100  down 0.250 ms/round; 2.0 GB/s over the rows phases; "
      "CPU pool call 1.500 ms/round\n"
      "dispatch                 plan 0.100  activation quantize 0.200  jobs 0.300  run 0.400 ms/round\n";
  EXPECT_EQ(q4::speculation_report(counters(), f), want);

  // The optional lines, each behind its own condition.
  f.suffix_draft = 3;
  f.routing_counts = true;
  f.adapt_every = 4;
  f.ram_copy = true;
  f.ram_gib = 1.5;
  f.exchanged = 7;
  f.blob_reads = 9;
  f.tier_reads_source = true;
  f.ram_blobs = 11;
  f.file_blobs = 13;
  f.file_bytes = 2500000;
  f.pcie_share = 64;
  f.pcie_experts = 8;
  f.mtp = true;
  f.mtp_draft_ms = 3.0;
  f.mtp_rounds = 3;
  f.mtp_prompt_ms = 12.5;
  f.mtp_bytes = 3u << 20;
  q4::DecodeCounters c = counters();
  c.lookup_windows = 1;
  c.lookup_drafted = 1;
  c.lookup_accepted = 1;
  const std::string all = q4::speculation_report(c, f);
  // The searched text runs across the line break, which also pins the suffix line directly before
  // the accepted histogram.
  EXPECT_NE(all.find("suffix drafts            1 windows, drafts accepted 1 of 1\naccepted per round"), std::string::npos)
      << all;
  // The 5 swaps and the 2.0 ms come from the counters, not the figures; the time is spread over
  // all 4 rounds, though adapting is set to every 4.
  EXPECT_NE(all.find("adaptive tier            5 experts swapped into the VRAM tier (every 4 rounds, 0.500 ms/round)\n"),
            std::string::npos);
  EXPECT_NE(all.find("resident RAM             1.50 GiB of experts in RAM, 7 exchanged with the VRAM tier, 9 blob reads "
                     "from the file\n"),
            std::string::npos);
  // File reads are shown in decimal megabytes (2,500,000 bytes is 2.5 MB), unlike the MTP line's
  // binary MiB, where 3 << 20 bytes is 3.
  EXPECT_NE(all.find("expert tiers             decode: RAM 11 blobs, files 13 blobs, 2.5 MB read from the files\n"),
            std::string::npos);
  // 8 experts / (4 rounds * 4 layers) = 0.50; the share is printed as given, over a fixed 256.
  EXPECT_NE(all.find("pcie experts             0.50 distinct experts per layer read over PCIe (share 64/256 of the "
                     "misses)\n"),
            std::string::npos);
  // Drafting time is divided by its own round count: 3.0 ms / 3 = 1.000, where the 4 decode rounds
  // would give 0.750.
  EXPECT_NE(all.find("mtp                      1.000 ms/round drafting (3 rounds), MTP prompt 12.5 ms, 3 MiB of VRAM\n"),
            std::string::npos);
}

// Zero rounds with PCIe, routing and MTP switched on: the exact comparison shows that their lines
// stay out too, while both histograms still print zero entries up to the window of 2.
TEST(GenerationReport, NoRoundPrintsNoPerRoundLineAndNoDivision) {
  q4::DecodeCounters c;
  q4::SpecFigures f;
  f.spec = 2;
  f.pcie_share = 64;
  f.routing_counts = true;
  f.mtp = true;
  EXPECT_EQ(q4::speculation_report(c, f),
            "speculation              0 rounds of 2, drafts accepted 0 of 0 (0.000), 0.00 tokens per round\n"
            "window sizes             T1:0 T2:0  (cumulative draft rule)\n"
            "accepted per round       0:0 1:0\n");
  EXPECT_EQ(q4::routing_dump_line("/tmp/r.bin", 12),
            "routing dumped           /tmp/r.bin (12 records of layer, k, ids, weights)\n");
}

TEST(GenerationReport, RunStatistics) {
  // Prefill counts one token fewer than the prompt: 3 prompt tokens give 2 in 20 ms, or 100 tok/s.
  // Decode counts both outputs, 2 in 50 ms. The 31.25 is an exact tie in binary, so one decimal
  // prints as 31.2.
  EXPECT_EQ(q4::run_statistics({1, 2, 3}, {7, 8}, 50.0, 20.0, 31.25),
            "prompt  : 1 2 3\noutput  : 7 8\n"
            "decode                   2 tokens in 50.0 ms  ->  40.00 tok/s\n"
            "prefill                  2 tokens in 20.0 ms  ->  100.00 tok/s  (time to first token 31.2 ms)\n");
  // Nothing generated, a one-token prompt: no division, no prefill line.
  EXPECT_EQ(q4::run_statistics({5}, {}, 0.0, 0.0, 0.0),
            "prompt  : 5\noutput  :\ndecode                   0 tokens in 0.0 ms  ->  0.00 tok/s\n");
  // Two prompt tokens are enough for the prefill line; with no elapsed time the rate prints as
  // 0.00 instead of infinity.
  EXPECT_NE(q4::run_statistics({5, 6}, {1}, 0.0, 0.0, 0.0)
                .find("prefill                  1 tokens in 0.0 ms  ->  0.00 tok/s  (time to first token 0.0 ms)\n"),
            std::string::npos);
  EXPECT_DOUBLE_EQ(q4::ms_per_token(0, 10.0), 0.0);
  EXPECT_DOUBLE_EQ(q4::ms_per_token(4, 10.0), 2.5);
}

TEST(GenerationReport, DumpLinesCountNonfiniteValuesApart) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> r = {1.0f, -3.0f, inf, std::nanf(""), 2.0f, -inf};
  // Finite |x| 6 over all 6 values: mean 1; the largest finite |x| 3.
  EXPECT_EQ(q4::residual_dump_line("r.bin", 2, 3, r),
            "residual dumped          r.bin (2 x 3, nonfinite 3, mean|.| 1, max|.| 3)\n");
  // The rms is sqrt((9 + 16) / 2) = 3.5355 and the mean takes absolute values, (3 + 4) / 2 = 3.5;
  // a signed mean would be -0.5.
  EXPECT_EQ(q4::mixed_dump_line("m.bin", {3.0f, -4.0f}),
            "mixed dumped             m.bin (n_embd 2, rms 3.5355, mean|.| 3.5)\n");
}

TEST(GenerationReport, DumpFilesHoldTheHeaderAndTheValues) {
  const trevik::test::TempTree tree;
  const std::string path = tree.path("residual.bin");
  const std::vector<float> v = {1.5f, -2.0f, 0.25f, 8.0f};
  ASSERT_TRUE(q4::write_dump(path, v, true, 2, 2));
  std::FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // Larger than the 24 bytes expected, so a file with trailing data gives a longer read and fails
  // the size check.
  unsigned char bytes[64];
  const size_t n = std::fread(bytes, 1, sizeof(bytes), f);
  std::fclose(f);
  ASSERT_EQ(n, 8u + 16u);
  // The header is two 32-bit integers, low byte first, followed by the raw floats.
  const unsigned char head[8] = {2, 0, 0, 0, 2, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bytes, head, 8), 0);
  EXPECT_EQ(std::memcmp(bytes + 8, v.data(), 16), 0);
  // Writes over the 24-byte file without a header; a size of exactly 16 shows that the old
  // contents were cut off, not left behind the new values.
  ASSERT_TRUE(q4::write_dump(path, v, false, 0, 4));
  EXPECT_EQ(std::filesystem::file_size(path), 16u);
  // A missing parent directory is reported as false; it is not created.
  EXPECT_FALSE(q4::write_dump(tree.path("missing/x.bin"), v, false, 0, 4));
}

// Positions are derived, not passed in: 40 dispatches / 4 layers = 10, and the 25.0 ms of pool
// time over those 10 gives 2.500 ms/token.
TEST(GenerationReport, PerTokenLines) {
  q4::TokenFigures t;
  t.ms_per_token = 10.0;
  t.n_layer = 4;
  t.dispatches = 40;
  t.pool_ms = 25.0;
  t.blobs_read = 17;
  EXPECT_EQ(q4::per_token_report(t),
            "  per token              10.000 ms/token (WALL CLOCK: embed, layers, head, sample)\n"
            "  the CPU expert pool    2.500 ms/token over 4 layers (10 positions, 40 dispatches)\n"
            "  expert blobs           17 blobs read\n");
  // Phase times are averaged over this count, not over the 10 positions: 1.0 / 2 = 0.500 and 12.0
  // / 2 = 6.000, summing to 6.500.
  t.phase_count = 2;
  t.ple_ms = 1.0;
  t.layers_ms = 12.0;
  t.vram_cache = true;
  t.hits = 3;
  t.admitted = 1;
  t.overlap_done = 2;
  t.overlap_layers = 4;
  t.cache_full_percent = 50.0;
  const std::string all = q4::per_token_report(t);
  EXPECT_NE(all.find("  token host phases      PLE 0.500  embed 0.000  LAYERS 6.000  head 0.000  readback 0.000  sample "
                     "0.000  (sum 6.500 of 10.000 ms)\n"),
            std::string::npos);
  EXPECT_NE(all.find("  R4 overlap             2 of 4 layers the hit work was DONE when the pool returned\n"),
            std::string::npos);
  EXPECT_NE(all.find("  R4 expert-cache hits   3 of 4 = 0.7500      (1 admitted, 0 refused, cache 50.0000% full)\n"),
            std::string::npos);
  // No dispatch: no positions, no division.
  q4::TokenFigures none;
  EXPECT_NE(q4::per_token_report(none).find("0.000 ms/token over 0 layers (0 positions, 0 dispatches)"),
            std::string::npos);
}

}  // namespace

namespace {

// Two layers of four experts, blobs of 1/4 and 1/2 GiB.
const std::vector<uint64_t> kBlobs = {1ull << 28, 1ull << 29};

// Tiers are tried in the order VRAM, peer, RAM, file, and blob sizes go by layer. Expert 0 of both
// layers is in VRAM (0.75 GiB), (0, 1) on the peer (0.25), expert 2 in RAM (0.75), (1, 1) topped
// up (0.5), and expert 3 falls through to the file (0.75), 3.0 GiB in all.
TEST(TierSummary, EachExpertCountsOnceInItsFirstTier) {
  q4::TierQuery q;
  q.in_vram = [](int64_t, int64_t e) { return e == 0; };
  q.on_peer = [](int64_t l, int64_t e) { return l == 0 && e <= 1; };  // (0, 0) is VRAM-held as well
  q.ram_place = [](int64_t l, int64_t e) { return e == 2 ? 1 : (l == 1 && e == 1 ? 2 : 0); };
  const q4::TierSummary s = q4::summarize_tiers(2, 4, kBlobs, q);
  EXPECT_EQ(s.vram, (1ull << 28) + (1ull << 29));
  EXPECT_EQ(s.peer, 1ull << 28);
  EXPECT_EQ(s.ram, (1ull << 28) + (1ull << 29));
  EXPECT_EQ(s.topped_up, 1ull << 29);
  EXPECT_EQ(s.file_count, 2);
  EXPECT_EQ(s.experts, 8);
  // Plain and topped-up RAM are added, 0.75 + 0.5 GiB, then averaged over all 8 experts, not just
  // the 3 held in RAM.
  EXPECT_NEAR(s.ram_expert_mb, 1.25 * 1073741824.0 / 8.0 / 1e6, 1e-9);
  EXPECT_EQ(s.line,
            "experts live in VRAM 0.8 GiB (25%), peer GPU 0.2 GiB (8%), RAM 0.8 GiB + 0.5 GiB topped up (42%), file "
            "(SSD) 0.8 GiB (25%); 3.0 GiB in all");
  // The space after the middle dot's UTF-8 bytes matters: a hex escape takes in as many hex digits
  // as follow, so the f of "free" would otherwise join it.
  EXPECT_EQ(q4::file_tier_warning(s, false, false, 1),
            "2 experts on SSD (0.8 GiB) \xC2\xB7 free 0.8 GiB RAM, or a smaller quant, --resident-experts, gpu 0,1 with "
            "gpu-mode peer");
  EXPECT_EQ(q4::file_tier_warning(s, true, true, 4),
            "2 experts on SSD (0.8 GiB) \xC2\xB7 free 0.8 GiB RAM, or a smaller quant, fewer --parallel slots");
}

TEST(TierSummary, TheArenaSourceHoldsEveryOtherExpertInRam) {
  q4::TierQuery q;
  q.in_vram = [](int64_t, int64_t e) { return e == 0; };
  q.arena_all_ram = true;
  q.ram_place = [](int64_t, int64_t) { return 0; };  // not asked: the arena holds them
  const q4::TierSummary s = q4::summarize_tiers(2, 4, kBlobs, q);
  EXPECT_EQ(s.file_count, 0);
  // Three experts a layer remain after VRAM takes expert 0: 3 * 0.75 = 2.25 GiB, although
  // ram_place answers 0, which sent experts to the file tier in the test above.
  EXPECT_EQ(s.ram, 3 * ((1ull << 28) + (1ull << 29)));
  EXPECT_EQ(q4::file_tier_warning(s, false, false, 1), "");
}

// The peer and RAM callbacks stay unset here, so the summary has to work without them.
TEST(TierSummary, EveryExpertInVramAndNoExpertAtAll) {
  q4::TierQuery q;
  q.in_vram = [](int64_t, int64_t) { return true; };
  const q4::TierSummary s = q4::summarize_tiers(2, 4, kBlobs, q);
  EXPECT_EQ(s.line,
            "experts live in VRAM 3.0 GiB (100%), peer GPU 0.0 GiB (0%), RAM 0.0 GiB (0%), file (SSD) 0.0 GiB (0%); "
            "3.0 GiB in all");
  EXPECT_EQ(s.ram_expert_mb, 0.0);
  // With no layers and no blobs the total is zero; the line stays empty and neither the
  // percentages nor the average divides by it.
  const q4::TierSummary none = q4::summarize_tiers(0, 0, {}, q);
  EXPECT_EQ(none.line, "");
  EXPECT_EQ(none.ram_expert_mb, 0.0);
}

}  // namespace
