// Active workers, pinning, background jobs, the pre-read of rows and the
// state report.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernels/cpu/expert_pool.h"
#include "platform/cpu_topology.h"
#include "platform/stall_watchdog.h"
#include "pool_fixture.h"

namespace trevik::kernels::cpu {
namespace {

using namespace std::chrono_literals;
using pooltest::dump_text;
using pooltest::processor_groups;

// Polls until the condition holds or 10 s pass.
template <class F>
bool eventually(F condition) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(PoolWorkers, ActiveWorkersAreClamped) {
  ExpertPool pool(4, 2);
  EXPECT_EQ(pool.active_workers(), 4);
  EXPECT_EQ(pool.set_active_workers(0), 1);
  EXPECT_EQ(pool.set_active_workers(-3), 1);
  EXPECT_EQ(pool.set_active_workers(3), 3);
  EXPECT_EQ(pool.set_active_workers(100), 4);
  ExpertPool none(0, 0);
  EXPECT_EQ(none.workers(), 1);
}

TEST(PoolWorkers, PinningTakesTwoToFourNonEmptyGroups) {
  ExpertPool pool(4, 2);
  EXPECT_FALSE(pool.pin_workers(processor_groups(1)));
  EXPECT_FALSE(pool.pin_workers(platform::CpuGroups{{0}, {0}, {0}, {0}, {0}}));
  EXPECT_FALSE(pool.pin_workers(platform::CpuGroups{{0}, {}}));
  EXPECT_EQ(pool.groups(), 0);
  ExpertPool two(2, 2);
  EXPECT_FALSE(two.pin_workers(processor_groups(3)));  // more groups than workers
  for (int g = 2; g <= 4; ++g) {
    EXPECT_TRUE(pool.pin_workers(processor_groups(g))) << g;
    EXPECT_EQ(pool.groups(), g);
  }
}

// The groups the pinning tests deal keep to one processor group of 64 whatever the machine has,
// and none is empty however few processors the mask gives.
TEST(PoolWorkers, TheTestGroupsKeepToOneProcessorGroup) {
  std::vector<std::int32_t> many;
  for (std::int32_t p = 0; p < 160; ++p) many.push_back(p);
  for (int g = 2; g <= 4; ++g) {
    const platform::CpuGroups groups = processor_groups(g, many);
    std::size_t dealt = 0;
    for (const std::vector<std::int32_t>& group : groups) {
      ASSERT_FALSE(group.empty()) << g;
      for (const std::int32_t p : group) EXPECT_EQ(p / 64, 0) << g << " " << p;
      dealt += group.size();
    }
    EXPECT_EQ(dealt, 64u) << g;
  }
  EXPECT_EQ(processor_groups(3, {70, 5, 71}), (platform::CpuGroups{{70}, {71}, {70}}));
  EXPECT_EQ(processor_groups(2, {9}), (platform::CpuGroups{{9}, {9}}));
}

TEST(PoolWorkers, AWorkerThatCannotBePinnedLeavesThePoolAsItWas) {
  ExpertPool pool(2, 2);
  // Processor numbers past any machine: the affinity call refuses them.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(pool.pin_workers(platform::CpuGroups{{100000}, {100001}}));
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "trevik: warning: expert pool: cannot pin worker 0 to its L3 group"),
            std::string::npos);
  EXPECT_EQ(pool.groups(), 0);
}

// A background job that records its task and holds its worker until the
// stop word is raised.
struct Recorder {
  std::atomic<int> runs[16] = {};
  std::atomic<int> started{0};
  std::atomic<int> stopped{0};
  std::atomic<int> workers_seen{0};
};

void record_job(void* data, int task, int workers, const std::atomic<std::int32_t>* stop) {
  auto* r = static_cast<Recorder*>(data);
  r->runs[task].fetch_add(1);
  r->workers_seen.store(workers);
  r->started.fetch_add(1);
  while (stop->load() == 0) std::this_thread::sleep_for(100us);
  r->stopped.fetch_add(1);
}

TEST(PoolBackground, EachActiveWorkerRunsOnceAndSeesTheStopWord) {
  for (int active : {5, 2}) {
    ExpertPool pool(5, 2);
    pool.set_active_workers(active);
    Recorder r;
    pool.post(record_job, &r);
    ASSERT_TRUE(eventually([&] { return r.started.load() == active; })) << r.started.load();
    std::this_thread::sleep_for(20ms);  // no worker beyond the active ones joins late
    EXPECT_EQ(r.started.load(), active);
    EXPECT_EQ(r.workers_seen.load(), active);
    for (int k = 0; k < 16; ++k) EXPECT_EQ(r.runs[k].load(), k < active ? 1 : 0) << k;
    EXPECT_EQ(r.stopped.load(), 0);
    pool.close_batch();
    EXPECT_EQ(r.stopped.load(), active);
  }
}

TEST(PoolBackground, AnExpertBatchClosesTheBackgroundJobFirst) {
  ExpertPool pool(3, 2);
  Recorder r;
  pool.post(record_job, &r);
  ASSERT_TRUE(eventually([&] { return r.started.load() == 3; }));
  EXPECT_EQ(pool.set_active_workers(2), 2);
  EXPECT_EQ(r.stopped.load(), 3);
}

TEST(PoolBackground, APoolOfOneWorkerIgnoresPosts) {
  ExpertPool pool(1, 2);
  Recorder r;
  pool.post(record_job, &r);
  pool.post_rows();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(r.started.load(), 0);
  EXPECT_EQ(pool.preread_sum(), 0);
  pool.post(nullptr, &r);
  pool.close_batch();
}

TEST(PoolBackground, PostRowsTouchesEveryListedRange) {
  // Q8_0 384 x 192: every slice of 2 or 3 groups is a whole number of 64-byte lines.
  ActivationFormat f{};
  std::string err;
  ASSERT_TRUE(check_native_experts(type_id::Q8_0, type_id::Q8_0, 384, 192, &f, &err, 0.0f)) << err;
  ASSERT_EQ(f.blob_bytes % 64, 0u);
  std::vector<std::uint64_t> ones(f.blob_bytes / 8, 1);
  const std::int64_t lines = static_cast<std::int64_t>(f.blob_bytes / 64);
  for (int g : {2, 3}) {
    ExpertPool pool(4, 2);
    ASSERT_TRUE(pool.pin_workers(processor_groups(g)));
    pool.split_rows(f, ones.data());
    pool.split_rows(f, ones.data());
    pool.post_rows();
    EXPECT_TRUE(eventually([&] { return pool.preread_sum() == 2 * lines; })) << pool.preread_sum();
    pool.clear_rows();
    pool.post_rows();
    std::this_thread::sleep_for(10ms);
    pool.close_batch();
    EXPECT_EQ(pool.preread_sum(), 2 * lines);
  }
}

TEST(PoolReport, DumpNamesParkedSleepingAndRunningWorkers) {
  ExpertPool pool(2, 2);
  const std::string first = dump_text(&pool);
  EXPECT_NE(first.find("  expert pool active workers: 2\n"), std::string::npos) << first;
  EXPECT_NE(first.find("  expert pool threads: w0="), std::string::npos) << first;
  EXPECT_NE(first.find("; host idle for "), std::string::npos) << first;
  // Idle for 20 ms, the workers sleep; they still count as parked. A worker marks itself
  // sleeping just before it adds itself to the count, so the wait is for a dump with both.
  EXPECT_TRUE(eventually([&] {
    const std::string text = dump_text(&pool);
    return text.find("w0=sleeping w1=sleeping") != std::string::npos &&
           text.find("2 of 2 workers parked, 2 sleeping; mode 0\n") != std::string::npos;
  })) << dump_text(&pool);
  EXPECT_NE(dump_text(&pool).find("2 of 2 workers parked, 2 sleeping; mode 0\n"), std::string::npos)
      << dump_text(&pool);
  Recorder r;
  pool.post(record_job, &r);
  ASSERT_TRUE(eventually([&] { return r.started.load() == 2; }));
  const std::string busy = dump_text(&pool);
  EXPECT_NE(
      busy.find("  expert pool: epoch 1, batch epoch 1: 2 of 2 jobs claimed, 0 done; 0 of 2 workers parked, "
                "0 sleeping; mode 7\n"),
      std::string::npos)
      << busy;
  const bool w0 = busy.find(" w0=job0") != std::string::npos || busy.find(" w0=job1") != std::string::npos;
  const bool w1 = busy.find(" w1=job0") != std::string::npos || busy.find(" w1=job1") != std::string::npos;
  EXPECT_TRUE(w0 && w1) << busy;
  // The stall report's entry dumps this pool, the live one.
  const std::string live = dump_text(nullptr);
  EXPECT_EQ(live.substr(0, live.find('\n')), busy.substr(0, busy.find('\n')));
  pool.close_batch();
  EXPECT_TRUE(eventually([&] { return dump_text(&pool).find("2 of 2 workers parked") != std::string::npos; }))
      << dump_text(&pool);
}

TEST(PoolReport, TheLivePoolIsTheNewestAndFillsTheStallSlot) {
  ExpertPool a(1, 2);
  EXPECT_EQ(live_expert_pool(), &a);
  {
    ExpertPool b(1, 2);
    EXPECT_EQ(live_expert_pool(), &b);
    const platform::StallReportHook hook = platform::stall_report_hook_install(0, nullptr);
    EXPECT_EQ(hook, &expert_pool_dump);
    platform::stall_report_hook_install(0, hook);
  }
  EXPECT_EQ(live_expert_pool(), nullptr);  // the newest pool went; the older one is not named again
  EXPECT_EQ(dump_text(nullptr), "");
}

}  // namespace
}  // namespace trevik::kernels::cpu

namespace trevik::kernels::cpu {
namespace {

// The scratch areas hold 8 rows of at most 2304 intermediate values: a layer
// or a job past them (which check_native_experts never passes) stops the
// process before any row is computed.
TEST(PoolBatchBounds, ALayerOrJobPastTheScratchAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ActivationFormat f{};
  std::string err;
  ASSERT_TRUE(check_native_experts(type_id::Q8_0, type_id::Q8_0, 256, 128, &f, &err, 0.0f)) << err;
  std::vector<std::uint8_t> blob(f.blob_bytes);
  std::vector<float> out(256);
  CpuJob job;
  job.blob = blob.data();
  job.rows = 9;
  EXPECT_DEATH(
      {
        ExpertPool pool(1, 2);
        pool.run(f, &job, 1);
      },
      "trevik: error: expert pool: job 0 of the batch has 9 rows or no expert bytes");
  ActivationFormat wide = f;
  wide.n_ff = 2305;
  job.rows = 1;
  EXPECT_DEATH(
      {
        ExpertPool pool(1, 2);
        pool.begin_batch(wide, &job, 1);
      },
      "trevik: error: expert pool: an expert layer of 256 x 2305 does not fit the pool's scratch");
}

}  // namespace
}  // namespace trevik::kernels::cpu
