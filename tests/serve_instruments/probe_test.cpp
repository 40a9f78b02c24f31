/*
 * Tests the rate probe at three depths: its arithmetic on literal inputs, whole runs on simulated
 * cards, and the PROBE commands of an in-process runtime. The whole runs go through one path:
 * Blobs fills a probe environment with expert memory, FakePeer supplies fixed round times, rates()
 * collects the printed text as lines, and kinds() or with() picks out what a test compares.
 * Simulated cards and missing NVML functions are process-wide state, so ProbeRatesTest undoes them
 * after each test. The runtime tests take their model answers from the shared script object and
 * change it between commands.
 */
#include "program/serve/probe_rates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "kernels/cpu/block_format.h"
#include "kernels/cpu/expert_pool.h"
#include "runtime_fixture.h"

namespace trevik::program::serve::testing {
namespace {

using kernels::cpu::ActivationFormat;

// The median is the element at index n / 2 after sorting, so an even count takes the upper of the
// two middle values instead of their mean. An empty input gives 0 rather than failing.
TEST(ProbeMath, UpperMedianAndFit) {
  EXPECT_EQ(0.0, upper_median({}));
  EXPECT_EQ(7.0, upper_median({7}));
  EXPECT_EQ(5.0, upper_median({9, 1, 5, 3}));  // index 2 of 1 3 5 9
  EXPECT_EQ(3.0, upper_median({3, 1, 5}));
  // The points lie exactly on 10 + 2 x entries (10 + 2 x 1 = 12, 10 + 2 x 4 = 18), so the fit has
  // to return both coefficients without a residual.
  const LineFit line = least_squares({1, 2, 3, 4}, {12, 14, 16, 18});
  EXPECT_DOUBLE_EQ(2.0, line.per_entry);
  EXPECT_DOUBLE_EQ(10.0, line.base);
  const LineFit one = least_squares({1}, {42.5});  // one entry count: no slope
  EXPECT_EQ(0.0, one.per_entry);
  EXPECT_EQ(42.5, one.base);
}

// The counts are the powers of two below the pool size followed by the size itself, without a
// repeat when the size is a power of two: 6 gives 1, 2, 4, 6 and 16 ends in a single 16.
TEST(ProbeMath, WorkerCounts) {
  const std::map<int, std::vector<int>> cases = {
      {1, {1}}, {2, {1, 2}}, {3, {1, 2, 3}}, {4, {1, 2, 4}}, {6, {1, 2, 4, 6}}, {16, {1, 2, 4, 8, 16}}};
  for (const auto& [size, counts] : cases) EXPECT_EQ(counts, probe_worker_counts(size)) << size;
}

// A layout whose second layer differs from the first (a wider feed-forward).
struct Blobs {
  ActivationFormat row{};
  ActivationFormat other{};
  // An empty entry means the expert is not resident; the blob callback turns it into a null
  // pointer.
  std::vector<std::vector<unsigned char>> memory;  // layer * experts + expert
  int64_t experts = 0;
  core::ProbeEnv env;

  // Fills at most `resident` blobs in layer order and skips layer 1, which has its own geometry
  // and gets no memory. With 3 layers of 40 and resident 64, layer 0 takes 40 and layer 2 the
  // remaining 24. When the other layers run out of experts first, fewer than `resident` blobs
  // exist.
  Blobs(int64_t layers, int64_t experts_per_layer, int64_t resident, int64_t width = 256)
      : experts(experts_per_layer) {
    std::string why;
    EXPECT_TRUE(kernels::cpu::check_native_experts(kernels::cpu::type_id::Q8_0, kernels::cpu::type_id::Q8_0, width, width, &row, &why,
                                                   0.0f))
        << why;
    EXPECT_TRUE(kernels::cpu::check_native_experts(kernels::cpu::type_id::Q8_0, kernels::cpu::type_id::Q8_0, width, 2 * width, &other,
                                                   &why, 0.0f))
        << why;
    // Sized once, before the callback hands out pointers into it; a later resize could invalidate
    // what the probe holds.
    memory.resize(static_cast<size_t>(layers * experts));
    int64_t made = 0;
    for (int64_t l = 0; l < layers; ++l) {
      env.layout.push_back(l == 1 ? other : row);
      for (int64_t e = 0; e < experts && made < resident; ++e) {
        if (l == 1) continue;
        auto& blob = memory[static_cast<size_t>(l * experts + e)];
        blob.assign(row.blob_bytes, static_cast<unsigned char>(l + e));
        ++made;
      }
    }
    env.layers = layers;
    env.experts = experts;
    // The callback captures this object's address, so a Blobs has to stay where it was built for
    // as long as its env is used; a copied env still reads the original's memory.
    env.blob = [this](int64_t l, int64_t e) -> const void* {
      const auto& blob = memory[static_cast<size_t>(l * experts + e)];
      return blob.empty() ? nullptr : blob.data();
    };
  }
};

TEST(ProbeMath, TheBlobSampleKeepsTheFirstLayersGeometry) {
  // Resident 1000 is more than the layers can take, so layers 0 and 2 are full: 2 x 40 = 80
  // candidates.
  Blobs b(3, 40, 1000, 32);
  const std::vector<const void*> sample = sample_blobs(b.env);
  EXPECT_EQ(80u, sample.size());  // layers 0 and 2; layer 1 has another gate type
  std::set<const void*> seen(sample.begin(), sample.end());
  EXPECT_EQ(sample.size(), seen.size());
  // Equal order on a second call is what makes the shuffle check below repeatable instead of a
  // matter of luck.
  EXPECT_EQ(sample, sample_blobs(b.env));  // the seeded order
  EXPECT_NE(static_cast<const void*>(b.memory[0].data()), sample[0]);  // shuffled
  // Layers 0 and 2 hold 600 + 500 = 1100 blobs of the sampled geometry, which is over the sample's
  // limit of 1024.
  Blobs big(3, 600, 1100, 32);
  EXPECT_EQ(1024u, sample_blobs(big.env).size());
  Blobs none(2, 4, 0, 32);
  EXPECT_TRUE(sample_blobs(none.env).empty());
}

// A second card's path with fixed round times: 10 + 2 x entries us, 30 us
// more for the rounds after the side copy began (it outlasts the run).
class FakePeer : public core::ProbePeerPath {
 public:
  int max = 3;
  bool fail_prepare = false;
  // Counted from 1 over the life of the object, not per probe: a test that reuses the peer sets
  // `runs` back to 0 before choosing a new run to fail. The default -1 never matches.
  int fail_run_at = -1;  // the n-th run fails
  int runs = 0;
  double side_copy_rate = 0.0;  // bytes/s of copies to card 1 from the peer step on
  bool prepare(core::ProbeEnv&, const ActivationFormat&, std::string& reason) override {
    // Slowing the copies here, and not when the cards are configured, leaves the link and card
    // memory steps, which come before the peer step, at their normal rate.
    if (side_copy_rate > 0.0) hostcuda::set_copy_rate(side_copy_rate, 1);
    if (fail_prepare) reason = "format_not_covered";
    return !fail_prepare;
  }
  int max_entries() override { return max; }
  int rounds() override { return 24; }
  int co_resident_blocks() override { return 17; }
  void set_entries(int count) override { entries_ = count; }
  bool run(const ActivationFormat&, const std::function<void(int)>& step, std::vector<double>& times,
           std::string& reason) override {
    // A failing run returns before it touches `times` or calls `step`, so the caller gets a reason
    // and no rounds.
    if (++runs == fail_run_at) {
      reason = "peer ring hang: round 3";
      return false;
    }
    times.clear();
    for (int k = 0; k < 24; ++k) {
      // The caller's hook runs once a round, before that round's time is added.
      step(k);
      // The runs after the two of each entry count run beside the copy.
      const bool during = runs > 2 * max && k > 4;
      // With 3 entries an idle round takes 10 + 2 x 3 = 16 us and one beside the copy 46 us. The
      // first two rounds cost 1000 us more; they would pull a mean far up, while the other 22
      // equal rounds of an idle run keep its median at 16.
      times.push_back(10.0 + 2.0 * entries_ + (during ? 30.0 : 0.0) + (k < 2 ? 1000.0 : 0.0));
    }
    return true;
  }

 private:
  int entries_ = 0;
};

// Runs PROBE rates and returns its lines.
std::vector<std::string> rates(core::ProbeEnv& env, std::string& error) {
  char* text = nullptr;
  size_t size = 0;
  // The stream owns a growing buffer, and `text` and `size` are dependable only after a flush or
  // close. That is why the close comes before the string is built, and the free after it.
  std::FILE* out = open_memstream(&text, &size);
  probe_rates(env, out, error);
  std::fclose(out);
  std::vector<std::string> lines;
  std::string all(text, size);
  std::free(text);
  size_t start = 0;
  // Splits on newlines and relies on the probe ending each line, the last one included, with one.
  while (start < all.size()) {
    const size_t end = all.find('\n', start);
    lines.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The kinds of the lines in order ("PROBE <kind>"), with step names.
std::vector<std::string> kinds(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    // Position 6 is just past "PROBE ", so the kind runs from there to the next space. A step line
    // also carries its name: "PROBE step name=links ms=4" becomes "step:links", which lets one
    // list check both the order of the steps and where each ends.
    std::string k = l.substr(6, l.find(' ', 6) - 6);
    if (k == "step") k += ":" + l.substr(l.find("name=") + 5, l.find(" ms=") - l.find("name=") - 5);
    out.push_back(k);
  }
  return out;
}

// Matches at the start of the line only. A trailing space or "=" in `start` keeps a longer word or
// number from matching too.
std::vector<std::string> with(const std::vector<std::string>& lines, const std::string& start) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.rfind(start, 0) == 0) out.push_back(l);
  return out;
}

// Puts the process-wide simulation back after each test, also when an assertion ended the test
// early, so that no card setup or missing NVML function reaches the next one.
class ProbeRatesTest : public ::testing::Test {
 public:
  void TearDown() override {
    hostcuda::clear_faults();
    hostcuda::configure_cards("");
    // Cached device facts would otherwise still describe the cards of the test that just ended.
    // Tests that configure cards reset the caches at their start for the same reason.
    trevik::platform::reset_device_caches();
    for (const char* name : {"nvmlDeviceGetCurrPcieLinkGeneration", "nvmlDeviceGetMaxPcieLinkWidth",
                             "nvmlDeviceGetClockInfo", "nvmlInit_v2"})
      hostcuda::set_nvml_function_missing(name, false);
  }
};

TEST_F(ProbeRatesTest, TwoCardsWithAPeerPath) {
  hostcuda::configure_cards("5090,5090");
  trevik::platform::reset_device_caches();
  Blobs b(3, 40, 64);
  kernels::cpu::ExpertPool pool(4, 0);
  // Three active workers out of four is a count that probe_worker_counts(4) does not contain (1,
  // 2, 4). It shows both that the probe adds the starting count to its expert runs and that it
  // puts that count back at the end.
  pool.set_active_workers(3);
  b.env.pool = &pool;
  b.env.peer_device = 1;
  auto peer = std::make_shared<FakePeer>();
  b.env.peer_path = peer;
  peer->side_copy_rate = 20e6;  // the side copy to the second card lasts about 10 ms
  std::string error;
  const std::vector<std::string> lines = rates(b.env, error);
  ASSERT_TRUE(error.empty()) << error;
  std::vector<std::string> want = {"begin", "gpu", "gpu", "host", "pack", "step:facts", "link", "link",
                                   "step:links", "gpu_mem", "gpu_mem", "step:gpu_mem", "host_mem", "host_mem",
                                   "host_mem", "step:host_mem"};
  // Four lines for each of the worker counts 1, 2, 4 and the starting 3. The host_mem lines above
  // number three because that step leaves the starting count out.
  for (int i = 0; i < 16; ++i) want.push_back("cpu_expert");
  // The four peer lines are one for each of 1, 2 and 3 entries and then the fit. The three copy
  // lines are one per card and the peer rounds timed beside a running copy.
  for (const char* k : {"step:cpu_expert", "peer", "peer", "peer", "peer", "copy", "copy", "copy",
                        "step:peer_copies", "end"})
    want.push_back(k);
  EXPECT_EQ(want, kinds(lines));
  EXPECT_EQ(0u, lines.back().find("PROBE end ms=")) << lines.back();
  EXPECT_NE(std::string::npos, lines.back().find(" workers_restored=3"));
  EXPECT_EQ(3, pool.active_workers());
  // The stand-in's NVML figures.
  EXPECT_NE(std::string::npos, lines[1].find("dev=0 name=\"")) << lines[1];
  EXPECT_NE(std::string::npos, lines[1].find(" cc=12.0 vram_total_mib=8192 ")) << lines[1];
  EXPECT_NE(std::string::npos, lines[1].find(" link_gen=5 link_width=16 link_max_gen=5 link_max_width=16 ")) << lines[1];
  EXPECT_EQ(0u, lines[2].find("PROBE gpu dev=1 ")) << lines[2];
  EXPECT_NE(std::string::npos, lines[4].find("layers=3 experts=40 gu_type=8 down_type=8 ")) << lines[4];
  EXPECT_NE(std::string::npos, lines[4].find(" top_k=10 ram_blobs=64")) << lines[4];
  // Means exactly one line; with none the unsigned subtraction wraps to a huge value and the check
  // fails as well.
  EXPECT_EQ(0u, with(lines, "PROBE host_mem workers=1 gbps=").size() - 1);
  EXPECT_EQ(1u, with(lines, "PROBE host_mem workers=4 gbps=").size());
  EXPECT_EQ(4u, with(lines, "PROBE cpu_expert workers=3 ").size());  // the count the run began with
  // The peer's medians and fit over its fixed times.
  EXPECT_EQ("PROBE peer entries=1 rt_median_us=12.0", lines[33]);
  EXPECT_EQ("PROBE peer entries=3 rt_median_us=16.0", lines[35]);
  // The medians 12, 14 and 16 at 1, 2 and 3 entries give slope 2 and base 10 again.
  EXPECT_EQ("PROBE peer fit base_us=10.0 per_entry_us=2.00 peer_blocks=17", lines[36]);
  EXPECT_EQ(0u, lines[37].find("PROBE copy dev=0 blob_bytes=" + std::to_string(b.row.blob_bytes) + " median_us="));
  EXPECT_EQ(0u, lines[38].find("PROBE copy dev=1 "));
  // The idle figure is the median for the largest entry count, 16 us; the rounds beside the copy
  // are 30 us slower.
  EXPECT_EQ(0u, lines[39].find("PROBE copy peer_rings_beside_copy entries=3 idle_median_us=16.0 "
                               "during_median_us=46.0 during_rings="))
      << lines[39];
}

TEST_F(ProbeRatesTest, OneCardTooFewBlobsAndNoNvmlFigures) {
  // Each missing function costs only its own field, which prints -1; the current width and maximum
  // generation on the same line keep their values.
  for (const char* name : {"nvmlDeviceGetCurrPcieLinkGeneration", "nvmlDeviceGetMaxPcieLinkWidth",
                           "nvmlDeviceGetClockInfo"})
    hostcuda::set_nvml_function_missing(name, true);
  // Layer 1 takes no blobs, so 40 are resident, all in layer 0. That is too few for the host_mem
  // and cpu_expert steps, which do run with 64 in the other tests, but enough for the copy of one
  // blob.
  Blobs b(2, 40, 63);
  kernels::cpu::ExpertPool pool(1, 0);
  b.env.pool = &pool;
  std::string error;
  const std::vector<std::string> lines = rates(b.env, error);
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_NE(std::string::npos, lines[1].find(" link_gen=-1 link_width=16 link_max_gen=5 link_max_width=-1 "))
      << lines[1];
  EXPECT_NE(std::string::npos, lines[1].find(" sm_mhz=-1")) << lines[1];
  EXPECT_EQ((std::vector<std::string>{"PROBE host_mem gbps=n/a reason=no_ram_resident_experts"}),
            with(lines, "PROBE host_mem"));
  EXPECT_EQ((std::vector<std::string>{"PROBE cpu_expert us=n/a reason=no_ram_resident_experts"}),
            with(lines, "PROBE cpu_expert"));
  EXPECT_EQ((std::vector<std::string>{"PROBE peer rt_us=n/a reason=no_peer"}), with(lines, "PROBE peer"));
  EXPECT_EQ(1u, with(lines, "PROBE copy dev=0 blob_bytes=").size());
  // Without the init function no NVML figure can be had, so the whole group turns to -1, and the
  // gpu line is still printed.
  hostcuda::set_nvml_function_missing("nvmlInit_v2", true);
  const std::vector<std::string> bare = rates(b.env, error);
  EXPECT_NE(std::string::npos, bare[1].find(" link_gen=-1 link_width=-1 link_max_gen=-1 link_max_width=-1 "
                                            "power_limit_w=-1 sm_mhz=-1"))
      << bare[1];
}

// A pool of one has the single worker count 1, which is also the starting count, so one host_mem
// line and one group of four cpu_expert lines come out.
TEST_F(ProbeRatesTest, AOneWorkerPoolReadsOnTheCallingThread) {
  Blobs b(1, 80, 80);
  kernels::cpu::ExpertPool pool(1, 0);
  b.env.pool = &pool;
  std::string error;
  const std::vector<std::string> lines = rates(b.env, error);
  const std::vector<std::string> host = with(lines, "PROBE host_mem");
  ASSERT_EQ(1u, host.size());
  EXPECT_EQ(0u, host[0].find("PROBE host_mem workers=1 gbps=")) << host[0];
  EXPECT_EQ(std::string::npos, host[0].find("n/a"));
  EXPECT_EQ(4u, with(lines, "PROBE cpu_expert workers=1 ").size());
}

// Cards of 48 MiB hold neither the link step's 64 MiB burst nor the card copy's 160 MiB
// buffers: those steps report n/a at once instead of copying some 5 GB a probe, and the peer
// step and the copies of one blob still run.
TEST_F(ProbeRatesTest, PeerFailuresAndMissingParts) {
  hostcuda::configure_cards("5090:48m,5090:48m");
  trevik::platform::reset_device_caches();
  Blobs b(1, 64, 64);
  kernels::cpu::ExpertPool pool(2, 0);
  b.env.pool = &pool;
  b.env.peer_device = 1;
  std::string error;
  // A second card is named but no peer path is set, which gives another reason than having no
  // second card at all (no_peer).
  EXPECT_EQ((std::vector<std::string>{"PROBE peer rt_us=n/a reason=no_peer_kernel"}),
            with(rates(b.env, error), "PROBE peer"));
  auto peer = std::make_shared<FakePeer>();
  b.env.peer_path = peer;
  peer->fail_prepare = true;
  EXPECT_EQ((std::vector<std::string>{"PROBE peer rt_us=n/a reason=format_not_covered"}),
            with(rates(b.env, error), "PROBE peer"));
  peer->fail_prepare = false;
  // With one entry count, runs 1 and 2 are the idle ones and run 3 goes beside the copy. Failing
  // run 3 therefore keeps the idle median and the fit, and only the line beside the copy is
  // absent.
  peer->max = 1;
  peer->fail_run_at = 3;  // after the one entry count's two runs: the first run beside the copy
  std::vector<std::string> lines = rates(b.env, error);
  EXPECT_EQ((std::vector<std::string>{"PROBE link dev=0 h2d_gbps=n/a d2h_gbps=n/a",
                                      "PROBE link dev=1 h2d_gbps=n/a d2h_gbps=n/a"}),
            with(lines, "PROBE link"));
  EXPECT_EQ((std::vector<std::string>{"PROBE gpu_mem dev=0 copy_gbps=n/a", "PROBE gpu_mem dev=1 copy_gbps=n/a"}),
            with(lines, "PROBE gpu_mem"));
  EXPECT_EQ(2u, with(lines, "PROBE copy dev=").size());  // one blob to each card
  // One point has no slope, so the fit puts the whole 12 us into the base.
  EXPECT_EQ((std::vector<std::string>{"PROBE peer entries=1 rt_median_us=12.0",
                                      "PROBE peer fit base_us=12.0 per_entry_us=0.00 peer_blocks=17"}),
            with(lines, "PROBE peer"));
  EXPECT_TRUE(with(lines, "PROBE copy peer_rings").empty());  // a failed run ends the step
  peer->max = 3;
  // The probe above left the counter at 3. From 0 again, runs 1 and 2 measure one entry and run 4
  // is the second for two entries, so one median is printed and then the reason in place of the
  // fit.
  peer->runs = 0;
  peer->fail_run_at = 4;
  EXPECT_EQ((std::vector<std::string>{"PROBE peer entries=1 rt_median_us=12.0",
                                      "PROBE peer rt_us=n/a reason=peer ring hang: round 3"}),
            with(rates(b.env, error), "PROBE peer"));
  // An empty layout stands for a model without native experts. The steps that need a blob's format
  // say so, each on its own line, and the run goes on.
  b.env.layout.clear();
  lines = rates(b.env, error);
  EXPECT_EQ((std::vector<std::string>{"PROBE peer rt_us=n/a reason=not_native"}), with(lines, "PROBE peer"));
  EXPECT_EQ((std::vector<std::string>{"PROBE copy us=n/a reason=not_native"}), with(lines, "PROBE copy"));
  EXPECT_EQ((std::vector<std::string>{"PROBE pack native=0"}), with(lines, "PROBE pack"));
  // Without a pool the probe stops before its first line and reports through `error` alone.
  b.env.pool = nullptr;
  EXPECT_TRUE(rates(b.env, error).empty());
  EXPECT_EQ("PROBE: no CPU pool or expert source", error);
}

}  // namespace
}  // namespace trevik::program::serve::testing

namespace trevik::program::serve::testing {
namespace {

// With `probes` unset the scripted session falls back to the base class's refusal, and the runtime
// hands no line to the model.
TEST_F(RuntimeTest, ProbeLinesWithoutAProbeEnvironment) {
  EXPECT_EQ("ERR PROBE: this model has no probe\n", run({"PROBE rates"}));
  EXPECT_TRUE(script.probe_lines.empty());
}

TEST_F(RuntimeTest, ProbeSetHandsEachSettingOnAndSetsThePool) {
  kernels::cpu::ExpertPool pool(4, 0);
  script.probes = true;
  script.pool = &pool;
  script.probe_refusal = "PROBE: bad setting";
  // A positive workers= is applied to the pool by the runtime itself and not passed on; `every=8`
  // reaches the model as a PROBE set line of its own. The end line reports the pool's active
  // count.
  EXPECT_EQ("PROBE end workers=2\n", run({"PROBE set workers=2 every=8"}));
  EXPECT_EQ(2, pool.active_workers());
  // workers=0 and other spellings are the model's.
  EXPECT_EQ("PROBE end workers=2\n", run({"PROBE set workers=0 workers=x"}));
  EXPECT_EQ((std::vector<std::string>{"PROBE set every=8", "PROBE set workers=0", "PROBE set workers=x"}),
            script.probe_lines);
  // A refused setting: its message, no end line, later settings still run.
  EXPECT_EQ("ERR PROBE: bad setting\n", run({"PROBE set bad=1 workers=3"}));
  EXPECT_EQ(3, pool.active_workers());
}

TEST_F(RuntimeTest, ProbeSetWithoutAPool) {
  script.probes = true;
  // The missing pool fails only the workers setting; every=8 is still handed to the model, as the
  // next check shows.
  EXPECT_EQ("ERR PROBE: no CPU pool\n", run({"PROBE set workers=2 every=8"}));
  EXPECT_EQ((std::vector<std::string>{"PROBE set every=8"}), script.probe_lines);
  EXPECT_EQ("PROBE end workers=0\n", run({"PROBE set every=4"}));
  EXPECT_EQ("ERR PROBE: no CPU pool or expert source\n", run({"PROBE rates"}));
}

// An accepted adapt line has to clear each place a conversation is kept: the live ids and
// checkpoints, the slots, and the RAM tier. The test fills all of them first, so that an
// overlooked one shows.
TEST_F(RuntimeTest, ProbeAdaptDropsTheKeptConversations) {
  script.probes = true;
  script.probe_refusal = "PROBE: bad adapt setting";
  runtime->live_ids = {1, 2, 3};
  runtime->live_valid = true;
  runtime->live_checkpoints.resize(2);
  runtime->slots.resize(3);
  for (SlotState& slot : runtime->slots) {
    slot.keeps_conversation = true;
    slot.checkpoints.resize(1);
  }
  core::RamTier& tier = runtime->kept.cache.tier;
  tier.budget = uint64_t{1} << 30;
  core::SavedConversation saved;
  saved.main.tokens = {1, 2, 3, 4};
  ASSERT_TRUE(tier.add_cached(std::move(saved), 0));
  ASSERT_EQ(1u, tier.size());
  // A refused adaptation, or another of the model's own lines, drops nothing.
  EXPECT_EQ("ERR PROBE: bad adapt setting\n", run({"PROBE adapt bad=1"}));
  // Shares its first letters with "PROBE adapt" but is another word, so the command has to be
  // matched as a whole word and not as a prefix.
  EXPECT_EQ("", run({"PROBE adaptive"}));
  EXPECT_TRUE(runtime->live_valid);
  EXPECT_TRUE(runtime->slots[0].keeps_conversation);
  EXPECT_EQ(1u, tier.size());
  EXPECT_EQ("", run({"PROBE adapt every=64"}));
  EXPECT_FALSE(runtime->live_valid);
  EXPECT_TRUE(runtime->live_ids.empty());
  EXPECT_TRUE(runtime->live_checkpoints.empty());
  EXPECT_FALSE(runtime->slots[0].keeps_conversation);
  EXPECT_TRUE(runtime->slots[0].checkpoints.empty());
  EXPECT_EQ(0u, tier.size());
  // The byte account is checked beside the entry count, since the tier weighs bytes against its
  // budget and a stale sum would outlive the dropped entries.
  EXPECT_EQ(0u, tier.cached_bytes());
}

}  // namespace
}  // namespace trevik::program::serve::testing
