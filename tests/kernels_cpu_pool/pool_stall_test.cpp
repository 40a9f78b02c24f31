// The four stall watchdogs: each ends the process with status 70, its text
// on stderr and the fatal hook fired with "stall". The watchdogs read a
// clock that runs a second ahead at every reading, so that sixty seconds
// pass in milliseconds.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernels/cpu/cpu_features.h"
#include "kernels/cpu/expert_pool.h"
#include "platform/cpu_topology.h"
#include "platform/fatal.h"
#include "pool_fixture.h"

namespace trevik::kernels::cpu {

struct ExpertPoolTestAccess {
  // Holds one worker out of the parked count, as a worker that never comes
  // back from its task would.
  static void hold_a_worker(ExpertPool& pool) { pool.parked_.value.fetch_sub(1); }
};

namespace {

using namespace std::chrono_literals;
using pooltest::processor_groups;

std::atomic<std::int64_t> g_clock{0};
std::int64_t fast_clock() {
  return g_clock.fetch_add(1'000'000'000);
}

void say_stall(const char* reason) {
  const std::string line = std::string("fatal hook: ") + reason + "\n";
  (void)!write(2, line.data(), line.size());
}

// A thread that touches a guarded page stays in the signal handler for good.
void hold_forever(int) {
  for (;;) pause();
}

void stuck_job(void* data, int, int, const std::atomic<std::int32_t>*) {
  static_cast<std::atomic<int>*>(data)->fetch_add(1);
  for (;;) std::this_thread::sleep_for(1s);
}

// One Q8_0 expert of 2048 x 128 in its own pages, the first of which (rows
// 0 and 1 of the gate matrix) cannot be read: the gate/up task that covers
// them never ends, every other task does.
struct GuardedExpert {
  pooltest::Layer layer;
  std::uint8_t* pages = nullptr;
  std::size_t bytes = 0;
  pooltest::Jobs jobs;

  GuardedExpert() : layer(pooltest::make_layer(type_id::Q8_0, type_id::Q8_0, 2048, 128, 1, 1, 3)) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    bytes = (layer.f.blob_bytes + page - 1) / page * page;
    pages = static_cast<std::uint8_t*>(
        mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    std::memcpy(pages, layer.blobs[0].data(), layer.f.blob_bytes);
    jobs = pooltest::make_jobs(layer, 1, 1, false);
    jobs.jobs[0].blob = pages;
    struct sigaction sa {};
    sa.sa_handler = hold_forever;
    sigaction(SIGSEGV, &sa, nullptr);
    mprotect(pages, page, PROT_NONE);
  }
};

class PoolStall : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(PoolStall, JobsThatNeverFinish) {
  EXPECT_EXIT(
      {
        platform::fatal_hook_install(say_stall);
        ExpertPool pool(2, 2);
        pool.set_active_workers(2);
        pool.set_clock(fast_clock);
        std::atomic<int> started{0};
        pool.post(stuck_job, &started);
        while (started.load() < 2) std::this_thread::sleep_for(1ms);
        pool.close_batch();
      },
      ::testing::ExitedWithCode(70),
      "trevik: error: the CPU expert pool stalled: 0 of 2 jobs done, 0 of 2 workers parked - stopping the "
      "engine so "
      "the server can start it again\n(.|\n)*fatal hook: stall");
}

TEST_F(PoolStall, WorkersThatNeverPark) {
  EXPECT_EXIT(
      {
        platform::fatal_hook_install(say_stall);
        ExpertPool pool(3, 2);
        pool.set_active_workers(3);
        pool.set_clock(fast_clock);
        ExpertPoolTestAccess::hold_a_worker(pool);
        pool.set_active_workers(2);
      },
      ::testing::ExitedWithCode(70),
      "trevik: error: the CPU expert pool stalled before changing the active workers \\(2 of 3 workers "
      "parked\\) - "
      "stopping the engine so the server can start it again\n(.|\n)*fatal hook: stall");
  EXPECT_EXIT(
      {
        platform::fatal_hook_install(say_stall);
        ExpertPool pool(2, 2);
        pool.set_active_workers(2);
        pool.set_clock(fast_clock);
        ExpertPoolTestAccess::hold_a_worker(pool);
        pool.pin_workers(processor_groups(2));
      },
      ::testing::ExitedWithCode(70),
      "the CPU expert pool stalled before pinning the workers to their groups \\(1 of 2 workers "
      "parked\\)(.|\n)*"
      "fatal hook: stall");
}

TEST_F(PoolStall, DownRowsWhoseGateUpRowsNeverFinish) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "this processor lacks the AVX2 level";
  // 3 workers and the host: 21 gate/up and 11 down tasks at the AVX2 level's
  // task factor (the AVX-512 level splits finer, so the level is capped to keep
  // the counts the same on every processor); only the first gate/up task reads
  // the guarded page. On a loaded machine a worker may not have woken yet when
  // the fast clock fires, so it may still count as parked.
  EXPECT_EXIT(
      {
        platform::fatal_hook_install(say_stall);
        ScopedCpuLevelCap avx2_split(CpuLevel::avx2);
        GuardedExpert e;
        ExpertPool pool(3, 2);
        pool.set_active_workers(3);
        pool.set_clock(fast_clock);
        pool.begin_batch(e.layer.f, e.jobs.jobs.data(), 1);
        for (;;) std::this_thread::sleep_for(1s);
      },
      ::testing::ExitedWithCode(70),
      "trevik: error: the CPU expert pool stalled: the gate/up rows of expert 0 of the batch did not finish "
      "\\([0-9]+ of 32 tasks done, [0-3] of 3 workers parked\\) - stopping the engine so the server can start it "
      "again\n(.|\n)*fatal hook: stall");
}

TEST_F(PoolStall, GroupedDownRowsWhoseGateUpRowsNeverFinish) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "this processor lacks the AVX2 level";
  // 4 workers in 2 groups and the host: per group 14 gate/up and 7 down tasks
  // at the AVX2 level's task factor (capped as above).
  EXPECT_EXIT(
      {
        platform::fatal_hook_install(say_stall);
        ScopedCpuLevelCap avx2_split(CpuLevel::avx2);
        GuardedExpert e;
        ExpertPool pool(4, 2);
        if (!pool.pin_workers(processor_groups(2))) _exit(3);
        pool.set_clock(fast_clock);
        pool.begin_batch(e.layer.f, e.jobs.jobs.data(), 1);
        for (;;) std::this_thread::sleep_for(1s);
      },
      ::testing::ExitedWithCode(70),
      "trevik: error: the CPU expert pool stalled: the gate/up rows of expert 0 of the grouped batch did not "
      "finish "
      "\\([0-9]+ of 42 tasks done\\) - stopping the engine so the server can start it again\n(.|\n)*"
      "fatal hook: stall");
}

}  // namespace
}  // namespace trevik::kernels::cpu
