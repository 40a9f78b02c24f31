// The serve engine's per-window upkeep and the batch windows' timing report: the report's lines
// from fixed sums (exact texts), and the upkeep on an engine with set counters and an injected
// clock: the report prints after more than 255 windows and not before, the sums restart after it,
// the totals' growth is reported from the marks the previous report left, and the time between a
// window's end and the next upkeep counts once. The batch window's limits on the same engine; the
// staged copies' rate from a window's stamps and counts; the host-wait totals of the stage
// engines.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/expert_cache.h"
#include "models/qwen4exp/options.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "models/qwen4exp/verify/window_timing.h"
#include "platform/gpu/device_query.h"

namespace trevik::test {
namespace serve_upkeep_cases {
namespace {

namespace q = models::qwen4exp;
namespace qs = models::qwen4exp::serve;

// Every value divides to an exact two-place figure (256 windows over 4 MoE layers), so the
// texts are exact whatever the rounding.
qs::WindowReport fixed_report() {
  qs::WindowReport r;
  r.windows = 256;
  r.rows = 512;
  r.window_ms = 512;
  r.commit_ms = 128;
  r.draft_ms = 64;
  r.between_ms = 256;
  r.upkeep_ms = 25.6;
  r.reach_wait_ms = 384;
  r.host_layer_ms = 640;
  r.stage_ms = 12.8;
  r.plan_ms = 51.2;
  r.act_ms = 76.8;
  r.jobs_ms = 102.4;
  r.cpu_ms = 128;
  r.cpu_experts = 3072;
  r.cpu_entries = 5120;
  r.vram_hits = 1536;
  r.pcie_experts = 256;
  r.peer_entries = 0;
  r.moe_layers = 4;
  r.copy_rate = 12.34;
  r.kept_segments = 768;
  r.kept_tokens = 1024;
  r.drafts_offered = 512;
  r.drafts_accepted = 384;
  return r;
}

const std::vector<std::string> kFixedLines = {
    "256 windows, 2.00 rows each: window 2.00 ms (commit 0.50, draft 0.25), between windows 1.00 ms, round upkeep "
    "0.10 ms",
    "per window: GPU-reach wait 1.50 ms, host per layer 2.50 ms (plan 0.20, activations 0.30, jobs 0.40, CPU run "
    "0.50), stage 0.05; per layer: 3.00 CPU experts (5.00 entries), 1.50 VRAM hits, 0.25 over PCIe, 0.00 on the "
    "peer GPU; staged copies 12.3 GB/s measured",
    "per window: 3.00 slots, 4.00 tokens kept, 2.00 drafts offered, 1.50 accepted",
};

TEST(ServeUpkeep, TheReportLinesFromFixedSums) {
  EXPECT_EQ(qs::window_report_lines(fixed_report()), kFixedLines);
  // No windows: no report (nothing to divide by).
  qs::WindowReport none = fixed_report();
  none.windows = 0;
  EXPECT_TRUE(qs::window_report_lines(none).empty());
}

// An engine without weights: its upkeep touches no GPU work here (no prompt cards, no owed
// refill, the verify engine's clock off).
struct EngineRig {
  q::Options opts;
  core::ExpertCache cache;  // never created: its slot size is the layers' blob size here
  qs::EngineRefs refs;
  std::unique_ptr<qs::QfnEngine> engine;
  std::vector<int64_t> ticks;  // the clock's answers, in order
  size_t tick = 0;
  EngineRig() {
    opts.serve = true;
    refs.opts = &opts;
    refs.shape.layers = 4;
    refs.shape.experts = 16;
    refs.n_vocab = 1000;
    cache.slot_bytes = 1'000'000;
    refs.cache = &cache;
    engine = std::make_unique<qs::QfnEngine>(refs);
    engine->clock_ns = [this] {
      EXPECT_LT(tick, ticks.size()) << "the clock was read more often than the test expects";
      return tick < ticks.size() ? ticks[tick++] : ticks.back();
    };
  }
  // The engine's sums and totals as `fixed_report` has them; the verify engine's waits split
  // between its solo and its batch windows.
  void set_fixed() {
    qs::QfnEngine& e = *engine;
    e.report_windows = 256;
    e.report_rows = 512;
    e.window_ms = 512;
    e.commit_ms = 128;
    e.batch_draft_ms = 64;
    e.between_ms = 254;  // + 2 ms this upkeep adds
    e.upkeep_ms = 25.6;
    e.verify.wait_ms = 300;
    e.verify.batch_wait_ms = 84;
    e.verify.serve_ms = 600;
    e.verify.batch_serve_ms = 40;
    e.verify.prep_ms = 12.8;
    e.pool_window.plan_ms = 51.2;
    e.pool_window.act_ms = 76.8;
    e.pool_window.jobs_ms = 102.4;
    e.pool_window.cpu_ms = 128;
    e.pool_window.cpu_jobs = 3072;
    e.pool_window.cpu_entries = 5120;
    e.pool_window.vram_hits = 1536;
    e.pool_window.pcie_experts = 256;
    e.copy_rate = 12.34;
    e.batch_kept_segments = 768;
    e.batch_kept_tokens = 1024;
    e.batch_drafted = 512;
    e.batch_accepted = 384;
  }
  void set_clock(std::vector<int64_t> answers) {
    ticks = std::move(answers);
    tick = 0;
  }
  std::string upkeep(int32_t slots) {
    std::string error;
    testing::internal::CaptureStderr();
    const bool ok = engine->window_upkeep(slots, error);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ok) << error;
    return log;
  }
};

TEST(ServeUpkeep, TheReportPrintsAfterMoreThan255WindowsAndTheSumsRestart) {
  EngineRig rig;
  qs::QfnEngine& e = *rig.engine;
  rig.set_fixed();
  // 255 windows: no report; the last window's end (1 ms) to this upkeep (3 ms) is 2 ms between
  // windows, the upkeep itself 0.5 ms.
  e.report_windows = 255;
  e.last_window_end = 1'000'000;
  rig.set_clock({3'000'000, 3'500'000});
  std::string log = rig.upkeep(3);
  EXPECT_EQ(log.find("trevik batch"), std::string::npos) << log;
  EXPECT_EQ(e.round_slots, 3);
  EXPECT_TRUE(e.multi_slot_round);
  EXPECT_DOUBLE_EQ(e.between_ms, 256.0);
  EXPECT_DOUBLE_EQ(e.upkeep_ms, 26.1);
  // A second upkeep before the next batch window adds no between time.
  rig.set_clock({4'000'000, 4'000'000});
  log = rig.upkeep(1);
  EXPECT_DOUBLE_EQ(e.between_ms, 256.0);
  EXPECT_FALSE(e.multi_slot_round);

  // The 256th window: the report, its lines exactly; then every sum and counter restarts.
  rig.set_fixed();
  e.last_window_end = 1'000'000;
  rig.set_clock({3'000'000, 3'000'000});
  log = rig.upkeep(2);
  for (const std::string& line : kFixedLines)
    EXPECT_NE(log.find("trevik batch: " + line + "\n"), std::string::npos) << line << "\n" << log;
  // The verify engine's clock is off: no GPU stages line.
  EXPECT_EQ(log.find("GPU stages"), std::string::npos) << log;
  EXPECT_EQ(e.report_windows, 0);
  EXPECT_EQ(e.report_rows, 0);
  EXPECT_EQ(e.window_ms, 0.0);
  EXPECT_EQ(e.commit_ms, 0.0);
  EXPECT_EQ(e.batch_draft_ms, 0.0);
  EXPECT_EQ(e.between_ms, 0.0);
  EXPECT_EQ(e.batch_kept_segments + e.batch_kept_tokens + e.batch_drafted + e.batch_accepted, 0);

  // The next report counts the totals' growth since this one: only 1024 more CPU experts (1.00
  // per layer and window) and 128 ms more GPU-reach wait (0.50).
  e.report_windows = 256;
  e.pool_window.cpu_jobs += 1024;
  e.verify.batch_wait_ms += 128;
  rig.set_clock({5'000'000, 5'000'000});
  log = rig.upkeep(1);
  EXPECT_NE(log.find("trevik batch: 256 windows, 0.00 rows each: window 0.00 ms (commit 0.00, draft 0.00), between "
                     "windows 0.00 ms, round upkeep 0.00 ms\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("trevik batch: per window: GPU-reach wait 0.50 ms, host per layer 0.00 ms (plan 0.00, "
                     "activations 0.00, jobs 0.00, CPU run 0.00), stage 0.00; per layer: 1.00 CPU experts (0.00 "
                     "entries), 0.00 VRAM hits, 0.00 over PCIe, 0.00 on the peer GPU; staged copies 12.3 GB/s "
                     "measured\n"),
            std::string::npos)
      << log;
}

// A batch window's limits fail before any GPU work with texts that name them: 0 or 257 segments,
// segments of 200 and 57 rows (257 in all); 200 and 56 pass them (and this engine, which has no
// slot sessions, then refuses batch windows at all).
TEST(ServeUpkeep, TheBatchWindowsLimits) {
  EngineRig rig;
  std::vector<int32_t> ids(256, 1);
  const auto run = [&](const std::vector<int32_t>& rows, int32_t count) {
    std::vector<model::DecodeRequest> windows(std::max<size_t>(rows.size(), 1));
    for (size_t i = 0; i < rows.size(); ++i) {
      windows[i].tokens = ids.data();
      windows[i].count = rows[i];
    }
    return rig.engine->batch(nullptr, windows.data(), count);
  };
  struct Case {
    std::vector<int32_t> rows;
    int32_t count;
    std::string message;
  };
  const std::vector<int32_t> many(257, 1);
  for (const Case& c : std::vector<Case>{{{1}, 0, "a batch window of 0 segments"},
                                         {many, 257, "a batch window of 257 segments"},
                                         {{200, 57}, 2, "a batch window of more than 256 rows"},
                                         {{0}, 1, "qwen4exp: an empty window in a batch"},
                                         {{200, 56}, 2, "qwen4exp: this run has no batch windows"}}) {
    const model::Result r = run(c.rows, c.count);
    EXPECT_EQ(r.code, 2) << c.message;
    EXPECT_EQ(r.message, c.message);
  }
  EXPECT_EQ(rig.engine->report_windows, 0);  // none of them counts as a window
}

// The rate over the layers that staged experts with a start stamp before the end one; fewer than
// 24,000,000 bytes tell nothing. Every case's bytes and nanoseconds are exact in a double, so
// the rates compare exactly.
TEST(ServeUpkeep, TheStagedCopyRate) {
  using L = qs::StagedLayerCopy;
  struct Case {
    const char* what;
    std::vector<L> layers;
    double rate;
  };
  for (const Case& c : std::vector<Case>{
           {"two layers", {{8, 2'000'000, 1'000, 1'001'000}, {8, 2'000'000, 5'000, 1'005'000}}, 16.0},
           {"24,000,000 bytes", {{12, 2'000'000, 100, 1'000'100}}, 24.0},
           {"one byte fewer", {{1, 23'999'999, 100, 1'000'100}}, 0.0},
           {"a layer without experts, without a start, or out of order",
            {{16, 2'000'000, 0, 4'000'000},
             {0, 2'000'000, 10, 1'000'010},
             {9, 2'000'000, 2'000, 1'000},
             {16, 2'000'000, 2'000'000, 4'000'000}},
            16.0},
           {"nothing stamped", {{16, 2'000'000, 0, 0}}, 0.0},
       })
    EXPECT_EQ(qs::staged_copy_rate(c.layers), c.rate) << c.what;
  EXPECT_EQ(qs::fold_copy_rate(0.0, 0, 16.0), 16.0);
  EXPECT_EQ(qs::fold_copy_rate(16.0, 1, 36.0), 17.0);
}

// After a batch window of more than 12 rows (no device-planned tail) the engine reads the stamps
// around each layer's staging (20 and 21 of the layer's block; the stamps beside them are
// decoys) with the pool window's staged counts of that window; the report prints the rate. A
// window of 12 rows, --reproducible or too few bytes measure nothing; every 64th sample goes to
// the verify engine's bus rate.
TEST(ServeUpkeep, TheCopyRateFromTheLastWindowsStamps) {
  EngineRig rig;
  qs::QfnEngine& e = *rig.engine;
  const int64_t layers = 4;
  ASSERT_EQ(e.refs.shape.layers, layers);
  e.verify.layer_clock = true;
  e.verify.layer_stamps_host.assign(static_cast<size_t>(layers * q::kStampPhases + 8), 0);
  e.pool_window.pcie_jobs = {30, 0, 10, 0};
  // Layer l's staging takes (l + 1) ms; the stamps before and after it are far off.
  const auto stamp = [&](int64_t base) {
    for (int64_t l = 0; l < layers; ++l) {
      uint64_t* s = e.verify.layer_stamps_host.data() + l * q::kStampPhases;
      s[19] = static_cast<uint64_t>(base);
      s[20] = static_cast<uint64_t>(base + 1'000'000);
      s[21] = static_cast<uint64_t>(base + 1'000'000 + (l + 1) * 1'000'000);
      s[22] = static_cast<uint64_t>(base + 90'000'000);
    }
  };
  stamp(5'000'000);
  double bytes = 0;
  for (int64_t l : {0, 2}) {
    ASSERT_GT(e.layer_blob_bytes(l), 0);
    bytes += static_cast<double>(e.pool_window.pcie_jobs[static_cast<size_t>(l)]) *
             static_cast<double>(e.layer_blob_bytes(l));
  }
  ASSERT_GE(bytes, 24e6) << "the staged counts move too few bytes for a sample";
  const double first = bytes / 4e6;  // 1 ms of layer 0 and 3 ms of layer 2

  e.batch_rows_last = 12;
  e.measure_copy_rate();
  EXPECT_EQ(e.copy_rate, 0.0) << "a window of 12 rows measured";
  e.batch_rows_last = 13;
  rig.opts.reproducible = true;
  e.measure_copy_rate();
  EXPECT_EQ(e.copy_rate, 0.0) << "--reproducible measured";
  rig.opts.reproducible = false;
  e.measure_copy_rate();
  EXPECT_DOUBLE_EQ(e.copy_rate, first);
  EXPECT_DOUBLE_EQ(e.pool_window.copy_rate, first);
  EXPECT_EQ(e.copy_samples, 1);
  char figure[32];
  std::snprintf(figure, sizeof figure, "staged copies %.1f GB/s measured", first);
  e.report_windows = 256;
  const std::vector<std::string> lines = qs::window_report_lines(e.take_window_report());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find(figure), std::string::npos) << lines[1];

  // Too few bytes: no sample.
  e.pool_window.pcie_jobs = {1, 0, 0, 0};
  e.measure_copy_rate();
  EXPECT_EQ(e.copy_samples, 1);
  // Twice as fast: 5% of the way there.
  e.pool_window.pcie_jobs = {30, 0, 10, 0};
  for (int64_t l = 0; l < layers; ++l) {
    uint64_t* s = e.verify.layer_stamps_host.data() + l * q::kStampPhases;
    s[21] = s[20] + static_cast<uint64_t>((l + 1) * 500'000);
  }
  e.measure_copy_rate();
  EXPECT_DOUBLE_EQ(e.copy_rate, first + 0.05 * (2 * first - first));
  // The 64th sample hands the rate over, not the 63rd.
  const double bus = e.verify.bus_rate;
  while (e.copy_samples < 63) e.measure_copy_rate();
  EXPECT_EQ(e.verify.bus_rate, bus);
  e.measure_copy_rate();
  EXPECT_EQ(e.copy_samples, 64);
  EXPECT_NE(e.verify.bus_rate, bus);
  e.verify.layer_clock = false;
}

// The stage engines' totals are added to what the record holds (each engine once, also when the
// chain leads back), the side totals set.
TEST(ServeUpkeep, HostWaitsAddTheStageEnginesTotals) {
  EngineRig rig;
  qs::QfnEngine& e = *rig.engine;
  q::VerifyEngine second;
  const auto set = [](q::VerifyEngine& v, double base) {
    v.wait_ms = base + 1;
    v.batch_wait_ms = base + 2;
    v.serve_ms = base + 3;
    v.batch_serve_ms = base + 4;
    v.prep_ms = base + 5;
    v.batch_prep_ms = base + 6;
    v.windows = static_cast<int64_t>(base) + 7;
  };
  set(e.verify, 0);
  set(second, 100);
  e.verify.next_stage = &second;
  second.next_stage = &e.verify;
  double out[6] = {10, 10, 10, 10, -1, -1};
  EXPECT_TRUE(e.host_waits(out));
  e.verify.next_stage = nullptr;
  second.next_stage = nullptr;
  EXPECT_EQ(out[0], 10 + 3 + 203);
  EXPECT_EQ(out[1], 10 + 7 + 207);
  EXPECT_EQ(out[2], 10 + 11 + 211);
  EXPECT_EQ(out[3], 10 + 7 + 107);
  EXPECT_EQ(out[4], static_cast<double>(core::side_gpu_wait_ns()) / 1e6);
  EXPECT_EQ(out[5], static_cast<double>(core::side_cpu_ns()) / 1e6);
}

}  // namespace
}  // namespace serve_upkeep_cases
}  // namespace trevik::test
