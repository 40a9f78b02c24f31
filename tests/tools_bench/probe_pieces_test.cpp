// trevik-probe's pieces: the rates reply, the summary, the share and
// adaptive-tier arithmetic and the four suggestion rules.
#include <fstream>

#include "../support/temp_tree.h"
#include "gtest/gtest.h"
#include "tools/bench/hardware.h"
#include "tools/bench/probe_rates.h"
#include "tools/bench/probe_suggest.h"
#include "tools/bench/probe_trials.h"

namespace trevik::tools::bench {
namespace {

using Kv = std::map<std::string, std::string>;

// Words without an equals sign are skipped, a quoted value keeps its blanks, and the last of two
// equal keys wins. An open quote runs to the end of the line, and only the first equals sign
// splits, so "k==v" gives "=v".
TEST(ProbePieces, KvLines) {
  EXPECT_EQ(parse_kv_line("PROBE gpu dev=1 name=\"NVIDIA GeForce RTX 5090\" x=2"),
            (Kv{{"dev", "1"}, {"name", "NVIDIA GeForce RTX 5090"}, {"x", "2"}}));
  EXPECT_EQ(parse_kv_line("  a=1  a=2 b= c=\"open"), (Kv{{"a", "2"}, {"b", ""}, {"c", "open"}}));
  EXPECT_EQ(parse_kv_line("PROBE end"), Kv{});
  EXPECT_EQ(parse_kv_line("k==v"), (Kv{{"k", "=v"}}));
  // A value that isn't a number and a key that isn't there both read as 0, so callers can't tell
  // them from a measured 0.
  EXPECT_EQ(kv_number({{"a", "n/a"}}, "a"), 0.0);
  EXPECT_EQ(kv_number({{"a", "2.5"}}, "b"), 0.0);
  EXPECT_EQ(probe_gpu_name("NVIDIA GeForce RTX 5090"), "5090");
  EXPECT_EQ(probe_gpu_name("NVIDIA RTX PRO 6000"), "PRO 6000");
  // Taking the prefix off would leave nothing, so the name stays whole.
  EXPECT_EQ(probe_gpu_name("NVIDIA RTX"), "NVIDIA RTX");
}

// The reply is out of order and has gaps on purpose: device 1 comes before device 0, a rate is
// n/a, a link is reported twice and one line lacks the PROBE word.
TEST(ProbePieces, Rates) {
  ProbeRates r;
  ASSERT_TRUE(
      parse_rates({"PROBE begin rates v1", "PROBE gpu dev=1 name=\"NVIDIA GeForce RTX 5090\"",
                   "PROBE gpu dev=0 name=\"NVIDIA RTX PRO 6000\"", "PROBE gpu_mem dev=0 copy_gbps=1500.4",
                   "PROBE gpu_mem dev=1 copy_gbps=n/a", "PROBE link dev=0 h2d_gbps=25.6",
                   "PROBE link dev=0 h2d_gbps=12.0", "PROBE link dev=1 h2d_gbps=50",
                   "PROBE host pool_workers=16 active_workers=8", "PROBE host_mem workers=4 gbps=30",
                   "PROBE host_mem workers=8 gbps=55", "PROBE host_mem workers=16 gbps=70",
                   "PROBE cpu_expert workers=8 entries=1 per_entry_us=40",
                   "PROBE cpu_expert workers=8 entries=8 us=n/a reason=no_ram_resident_experts",
                   "PROBE cpu_expert workers=16 entries=8 per_entry_us=20.5",
                   "not a probe line gpu dev=3 name=x", "PROBE end ms=10 workers_restored=16"},
                  r));
  // The line without PROBE would have added a third device. The two real ones are ordered by dev
  // number, not by arrival.
  ASSERT_EQ(r.devices.size(), 2u);
  EXPECT_EQ(r.devices[0].name, "PRO 6000");
  EXPECT_DOUBLE_EQ(r.devices[0].copy_gbps, 1500.4);
  EXPECT_EQ(r.devices[1].name, "5090");
  EXPECT_DOUBLE_EQ(r.devices[1].copy_gbps, 0);
  // The first link line stands; neither the later 12.0 for the same device nor the 50 of device 1
  // replaces it.
  EXPECT_DOUBLE_EQ(r.pcie_gbps, 25.6);
  // The RAM rate is the one measured with the active worker count, 8, not the highest one, 70.
  EXPECT_DOUBLE_EQ(r.ram_gbps, 55);
  EXPECT_EQ(r.pool_workers, 16);
  EXPECT_EQ(r.active_workers, 8);
  // The row with us=n/a has no per_entry_us and is dropped, so the 16-worker row comes second.
  ASSERT_EQ(r.cpu_expert.size(), 2u);
  EXPECT_EQ(r.cpu_expert[1].workers, 16);
  EXPECT_DOUBLE_EQ(r.cpu_expert[1].per_entry_us, 20.5);

  ProbeRates last;
  ASSERT_TRUE(
      parse_rates({"PROBE gpu dev=0 name=\"X\"", "PROBE host_mem workers=4 gbps=30",
                   "PROBE host pool_workers=16 active_workers=8", "PROBE host_mem workers=16 gbps=70"},
                  last));
  EXPECT_DOUBLE_EQ(last.ram_gbps, 70);  // no line for 8 workers: the last one
  EXPECT_DOUBLE_EQ(last.pcie_gbps, 0);
  ProbeRates none;
  // A gpu line without a name is not enough to make a reply usable, so the result is false.
  EXPECT_FALSE(parse_rates({"PROBE gpu dev=0", "PROBE begin rates v1"}, none));
}

// The last full match wins, 52 over 40, and text after the word "experts" doesn't matter. A count
// that isn't a number or the singular "expert" is no match. A log without a match and a log that
// isn't there both give -1, which differs from a real count of 0.
TEST(ProbePieces, PeerExpertsFromTheLog) {
  test::TempTree tree;
  tree.write("e.log",
             "trevik core: peer GPU 1: 40 experts\nshort\ntrevik core: peer GPU 1: 52 experts (layers 3-9)\n"
             "trevik core: peer GPU 1: x experts\ntrevik core: peer GPU 1: 7 expert\n");
  EXPECT_EQ(peer_experts_from_log(tree.path("e.log")), 52);
  tree.write("f.log", "nothing\n");
  EXPECT_EQ(peer_experts_from_log(tree.path("f.log")), -1);
  EXPECT_EQ(peer_experts_from_log(tree.path("none.log")), -1);
}

TEST(ProbePieces, Summary) {
  ProbeRates r;
  r.devices = {{"PRO 6000", 1500.4}, {"5090", 0}};
  EXPECT_EQ(experts_text(r, 120, 52), "experts PRO 6000 120 / 5090 52 / RAM rest");
  // An unknown count is shown as 0 for the first card, but for the peer it removes the entry.
  EXPECT_EQ(experts_text(r, -1, -1), "experts PRO 6000 0 / RAM rest");
  // The model path and its flag are dropped, and the value after --gpu is replaced by the list
  // passed in. A flag without a value, here the last one, passes through unchanged.
  EXPECT_EQ(config_text({"--model", "/m", "--kv", "int8", "--gpu", "0,1", "--spec"}, "2,0"),
            "--kv int8 --gpu 2,0 --spec");
  ProbeSummary s;
  s.rates.devices = r.devices;
  s.rates.pcie_gbps = 25.64;
  s.rates.ram_gbps = 55.4;
  s.experts_text = "experts PRO 6000 120 / RAM rest";
  s.kv_text = "int8";
  s.context = 65536;
  // The map sorts these as conv, prose, struct, but the report prints prose first, so it uses an
  // order of its own.
  s.cold = {{"conv", 40.4}, {"struct", 50}, {"prose", 80.6}};
  s.config = "--kv int8";
  s.suggestions = {"--pool-workers 4 (30 us/expert, best 30 us)"};
  s.adapt_text = "1/96/0.85 50 52 tok/s (band 3.9%)";
  s.wall_seconds = 12.34;
  EXPECT_EQ(format_summary(s),
            "trevik-probe\n"
            "  PRO 6000 1500 GB/s | 5090 0 GB/s | PCIe 25.6 GB/s | RAM 55 GB/s\n"
            "  experts PRO 6000 120 / RAM rest | KV int8 | ctx 64k\n"
            "  decode cold  prose 81 conv 40 struct 50 tok/s (measured)\n"
            "  adapt test  1/96/0.85 50 52 tok/s (band 3.9%)\n"
            "  suggested: --pool-workers 4 (30 us/expert, best 30 us)\n"
            "  config: --kv int8\n"
            "  wall  12.3 s\n"
            "\n"
            "  Measured on this machine. Hand-tuned settings can still beat these.\n");
  // 65536 is 64 * 1024 and prints as 64k. 65000 is no whole multiple of 1024 and is written out,
  // so no digits are lost.
  s.context = 65000;
  // Empty text, an empty list or a negative time makes its line disappear from the report.
  s.adapt_text.clear();
  s.wall_seconds = -1;
  s.suggestions.clear();
  const std::string text = format_summary(s);
  EXPECT_TRUE(text.find("| ctx 65000\n") != std::string::npos);
  EXPECT_TRUE(text.find("adapt test") == std::string::npos);
  EXPECT_TRUE(text.find("wall") == std::string::npos);
  s.context = -1;
  EXPECT_TRUE(format_summary(s).find("| ctx -1\n") != std::string::npos);
  // The host flavour's cards are emulations: each is named so, and the report says that no figure
  // in it is a GPU figure.
  EXPECT_EQ(format_summary(s).find("emulated"), std::string::npos);
  s.host = true;
  const std::string host = format_summary(s);
  EXPECT_NE(host.find("  PRO 6000 (emulated) 1500 GB/s | 5090 (emulated) 0 GB/s | PCIe"), std::string::npos) << host;
  EXPECT_NE(host.find(std::string("\n  ") + kHostFlavourNote + ".\n  Measured on this machine."), std::string::npos)
      << host;
}

// The two times are those at share 0 and share 1, and the balance is the first over their sum:
// 3000 / 4000 = 0.75. The result is rounded to steps of 0.05 and held between 0.05 and 0.95, so
// 100 / 10000 = 0.01 becomes 0.05. A missing time gives 0, which lies outside that range.
TEST(ProbePieces, ShareArithmetic) {
  EXPECT_DOUBLE_EQ(balance_share(3000, 1000), 0.75);
  EXPECT_DOUBLE_EQ(balance_share(100, 9900), 0.05);
  EXPECT_DOUBLE_EQ(balance_share(9900, 100), 0.95);
  EXPECT_DOUBLE_EQ(balance_share(1000, 1000), 0.5);
  EXPECT_DOUBLE_EQ(balance_share(0, 1000), 0);
  EXPECT_DOUBLE_EQ(balance_share(1025, 1000), 0.5);  // 10.12 rounds to 10
  EXPECT_DOUBLE_EQ(balance_share(1050, 950), 0.55);  // 10.5 rounds away from zero
  const std::vector<ShareSample> samples{{0, 3000},    {1, 1000},    {0.6, 2000},
                                         {0.75, 1500}, {0.75, 1700}, {0.6, 2200}};
  // Repeated samples of one share are averaged: 1500 and 1700 give 1600.
  EXPECT_DOUBLE_EQ(mean_ms_at(samples, 0.75), 1600);
  EXPECT_DOUBLE_EQ(mean_ms_at(samples, 0.5), 0);
  // The gain is how much faster the second share is. The two runs at 0.6 average 2100 ms against
  // 1600 ms, which is about 31%.
  EXPECT_DOUBLE_EQ(share_gain(samples, 0.6, 0.75), 2100.0 / 1600.0 - 1);
  // A share without samples has a mean of 0, so the gain is 0 instead of a division by zero.
  EXPECT_DOUBLE_EQ(share_gain(samples, 0.6, -1), 0);
}

TEST(ProbePieces, AdaptArithmetic) {
  // The band is the gap between two baseline runs over their mean, 2 / 51, but never below the
  // given minimum. Runs of 50 and 50.5 differ by only about 1%, so 0.03 stands.
  EXPECT_NEAR(noise_band(50, 52, 0.03), 2.0 / 51.0, 1e-12);
  EXPECT_DOUBLE_EQ(noise_band(50, 50.5, 0.03), 0.03);
  EXPECT_DOUBLE_EQ(noise_band(0, 0, 0.03), 0.03);
  EXPECT_DOUBLE_EQ(noise_band(0, 0, -1), 0);
  AdaptSetting b{1, 96, 0.85, false, 50};
  AdaptSetting c{64, 256, 0.7, false, 60};
  AdaptSetting b2 = b;
  b2.tok_s = 52.4;
  AdaptSetting p = b;
  p.profile = true;
  p.tok_s = 45;
  // Runs with equal settings share one entry even when another lies between them, so 50 and 52
  // appear together. The profile run has the same numbers as the baseline, and only its flag keeps
  // it apart.
  EXPECT_EQ(adapt_summary({b, c, b2, p}, 2.0 / 51.0),
            "1/96/0.85 50 52 | 64/256/0.70 60 | saved profile 45 tok/s (band 3.9%)");
  // Settings of 0 are left out of the command, and the path is sent only when the profile flag is
  // set.
  EXPECT_EQ(adapt_command({0, 96, 0, false, 0}, "/p"), "PROBE adapt swaps=96");
  EXPECT_EQ(adapt_command({1, 160, 0.85, true, 0}, "/p"),
            "PROBE adapt swaps=160 every=1 decay=0.8500 profile=/p");
}

// The fewest workers within 2% of the best time are picked. The best is 30.0, so the limit is
// 30.6: 4 workers at 30.4 qualify, 2 at 30.7 don't. The row for 1 worker looks fastest but was
// measured with 3 entries, not 8, and is ignored.
TEST(ProbePieces, PoolRule) {
  ProbeRates r;
  r.active_workers = 16;
  r.cpu_expert = {{4, 8, 30.4}, {8, 8, 30.0}, {16, 8, 30.2}, {2, 8, 30.7}, {1, 3, 1.0}};
  PoolPick pick;
  ASSERT_TRUE(pick_pool_workers(r, 8, 0.02, pick));
  EXPECT_EQ(pick.workers, 4);
  EXPECT_DOUBLE_EQ(pick.best_us, 30.0);
  EXPECT_EQ(pool_suggestion(r, pick), "--pool-workers 4 (30 us/expert, best 30 us)");
  r.active_workers = 4;
  // Nothing is suggested when the engine already runs with the picked count. If the active count
  // is 0, the pool size is compared instead.
  EXPECT_EQ(pool_suggestion(r, pick), "");
  r.active_workers = 0;
  r.pool_workers = 8;
  EXPECT_EQ(pool_suggestion(r, pick), "--pool-workers 4 (30 us/expert, best 30 us)");
  ProbeRates few;
  few.cpu_expert = {{4, 1, 30}, {4, 2, 30}, {4, 3, 30}};
  EXPECT_FALSE(pick_pool_workers(few, 8, 0.02, pick));
  // The pick still held 4 from the earlier call, so a failed search has to clear it.
  EXPECT_EQ(pick.workers, 0);
}

// The gain must be above 8%, not equal to it. A share that is already in use or below zero gives
// no suggestion, however large the gain.
TEST(ProbePieces, ShareRule) {
  EXPECT_EQ(share_suggestion(0.75, 0.6, 0.10), "--prefill-cpu-share 0.75 (prefill +10%)");
  EXPECT_EQ(share_suggestion(0.75, 0.6, 0.08), "");
  EXPECT_EQ(share_suggestion(0.6, 0.6, 0.5), "");
  EXPECT_EQ(share_suggestion(-1, 0.6, 0.5), "");
}

TEST(ProbePieces, AdaptRule) {
  const AdaptSetting b{1, 96, 0.85, false, 50};
  auto run = [](int every, int swaps, double decay, double rate) {
    return AdaptSetting{every, swaps, decay, false, rate};
  };
  // With a baseline of 50 and a band of 3% the bar is 51.5, so 51.4 is noise while 51.6 is worth
  // suggesting.
  EXPECT_EQ(adapt_suggestion(b, 50, 0.03, {b, run(64, 256, 0.7, 51.4), b}), "");
  EXPECT_EQ(adapt_suggestion(b, 50, 0.03, {b, run(64, 256, 0.7, 51.6), b}),
            "--adapt-every 64 --adapt-swaps 256 --adapt-decay 0.70 (adapt test +3%)");
  // Only the settings that differ from the baseline are named, so a run that changed the decay
  // alone gives one flag.
  EXPECT_EQ(adapt_suggestion(b, 50, 0.03, {run(1, 96, 0.7, 60)}), "--adapt-decay 0.70 (adapt test +20%)");
  // Equal rates: the earlier run stays; a baseline repeat never counts; the profile run neither.
  AdaptSetting prof = b;
  prof.profile = true;
  prof.tok_s = 99;
  EXPECT_EQ(adapt_suggestion(b, 50, 0.03,
                             {run(1, 96, 0.85, 90), prof, run(1, 12, 0.85, 60), run(1, 160, 0.85, 60)}),
            "--adapt-swaps 12 (adapt test +20%)");
  // Without a baseline rate there is no ratio to judge by, so nothing is suggested.
  EXPECT_EQ(adapt_suggestion(b, 0, 0.03, {run(1, 12, 0.85, 60)}), "");
}

// The rule works both ways. A slower profile run advises against the flag, with the gain taken
// from the slower side: 50 / 45 is 11% more. A faster one recommends it, 55 / 50 being 10% more. A
// difference of 2% lies within the band and gives nothing.
TEST(ProbePieces, ProfileRule) {
  EXPECT_EQ(profile_suggestion("/p.bin", 50, 45, 0.03),
            "no --expert-profile-save (adapt test +11% on the engine's profile)");
  EXPECT_EQ(profile_suggestion("/p.bin", 50, 55, 0.03), "--expert-profile-save /p.bin (adapt test +10%)");
  EXPECT_EQ(profile_suggestion("/p.bin", 50, 51, 0.03), "");
  EXPECT_EQ(profile_suggestion("/p.bin", 0, 51, 0.03), "");
  // A piece is cut at 255 characters.
  EXPECT_EQ(profile_suggestion(std::string(400, 'x'), 50, 55, 0.03).size(), 255u);
}

}  // namespace
}  // namespace trevik::tools::bench
