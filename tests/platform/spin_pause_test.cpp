#include "platform/spin_pause.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <thread>

namespace trevik::platform {
namespace {

int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

#if defined(TREVIK_FLAVOUR_HOST)
// The host build's card is host threads on this process's cores.
TEST(SpinPause, TheHostBuildsWaitsFreeTheCore) { EXPECT_TRUE(waits_free_the_core()); }

// A wait held well past its spin gives its core up: its own CPU time stays a small share of the
// hold. A waiter that only yields keeps running whenever nothing else wants the core (near all of
// the hold on idle cores); one that naps costs a few microseconds per nap of some 70. Both forms:
// the unbounded one (a nap at every poll past the spin) and a bounded one's stride of 64. 25%
// leaves room for a loaded machine, where naps end late (which only lowers the share).
TEST(SpinPause, AWaitPastItsSpinGivesItsCoreUp) {
  constexpr int64_t kHoldNs = 150'000'000;
  for (const uint32_t stride : {1u, 64u}) {
    std::atomic<int> moved{0};
    // The clocks start before the mover does, so the wait lasts at least the hold.
    const int64_t wall0 = wall_ns(), cpu0 = thread_cpu_ns();
    std::thread mover([&] {
      std::this_thread::sleep_for(std::chrono::nanoseconds(kHoldNs));
      moved.store(1, std::memory_order_release);
    });
    for (uint64_t poll = 0; moved.load(std::memory_order_acquire) == 0; poll += spin_pause(poll, stride)) {
    }
    const int64_t wall = wall_ns() - wall0, cpu = thread_cpu_ns() - cpu0;
    mover.join();
    EXPECT_GE(wall, kHoldNs) << stride;
    EXPECT_LT(cpu, wall / 4) << "stride " << stride << ": the waiter ran " << cpu / 1000 << " us of "
                             << wall / 1000;
  }
}

// A wait bounded by a number of polls ends after about the time its plain pauses take, naps and
// all: each nap counts for the polls it lasted. Without that count the 2^20 polls below would
// take 16,384 naps (over a second) against some 30 ms of pauses. The plain time is the least of
// three runs (a preempted run only lengthens it); the bounds, a quarter to four times, leave room
// for preemption and the coarse end of the last nap. The lower bound is taken on the plain runs'
// own CPU time, which preemption does not lengthen: on a crowded core every plain run waits for
// its core too, while the bounded wait's naps count the polls they lasted, waits and all, and
// end it early against that wall time.
TEST(SpinPause, ABoundedWaitEndsAfterAboutItsPlainPauses) {
  constexpr uint64_t kPolls = uint64_t{1} << 20;
  std::atomic<int> never{0};
  int64_t plain = INT64_MAX, plain_cpu = INT64_MAX;
  for (int round = 0; round < 3; ++round) {
    const int64_t t0 = wall_ns(), cpu0 = thread_cpu_ns();
    for (uint64_t i = 0; i < kPolls && never.load(std::memory_order_acquire) == 0; ++i) cpu_pause();
    plain = std::min(plain, wall_ns() - t0);
    plain_cpu = std::min(plain_cpu, thread_cpu_ns() - cpu0);
  }
  const int64_t t0 = wall_ns();
  uint64_t naps = 0;
  for (uint64_t i = 0; i < kPolls && never.load(std::memory_order_acquire) == 0;) {
    const uint64_t step = spin_pause(i, 64);
    if (step > 1) ++naps;
    i += step;
  }
  const int64_t bounded = wall_ns() - t0;
  EXPECT_GT(naps, 0u);
  EXPECT_LT(bounded, 4 * plain) << "plain " << plain / 1000 << " us, bounded " << bounded / 1000 << " us";
  EXPECT_GT(bounded, plain_cpu / 4) << "plain " << plain_cpu / 1000 << " us of CPU, bounded " << bounded / 1000
                                     << " us";
}
#endif

}  // namespace
}  // namespace trevik::platform
