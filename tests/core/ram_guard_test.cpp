/*
 * Drives a RamGuard by hand, with its own thread switched off, so that every change of state
 * follows from a figure and a clock value the test chose. A test either passes free RAM straight
 * to update(), or sets the fake reading and calls poll(), which also decides whether the resident
 * range is given back. The guard remembers earlier readings, so the order of calls within a test
 * matters, while separate guards keep the tests independent. The last test instead asks the
 * process-wide guard, and ram_stop_text is checked as plain text.
 */
#include "core/ram_guard.h"

#include <gtest/gtest.h>

#include "byte_sizes.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace trevik::core {
namespace {


// One recorded unlock call. The address is dropped, so tests compare offsets and lengths only; the
// defaulted equality lets whole vectors be compared.
struct Unlock {
  uint64_t offset, length;
  bool operator==(const Unlock&) const = default;
};

// A guard over a fake clock, a fake free-RAM reading and a recording unlock.
struct Fixture {
  std::atomic<int64_t> now{1000};
  std::atomic<uint64_t> reading{0};
  std::mutex mu;
  std::vector<Unlock> unlocks;
  // Declared last because its hooks capture `this`: members are destroyed in reverse order, so the
  // guard goes before the clock, the reading and the list its hooks use.
  RamGuard guard{RamGuardHooks{
      [this] { return reading.load(); },
      [this] { return now.load(); },
      [this](void*, uint64_t, uint64_t offset, uint64_t length) {
        std::lock_guard<std::mutex> lock(mu);
        unlocks.push_back({offset, length});
        return true;
      },
      false,
      [] { return MemoryPressure{}; }}};
};

// Runs `fn` and returns what it wrote to stderr.
template <typename Fn>
std::string stderr_of(Fn fn) {
  // GoogleTest allows one stderr capture at a time, so `fn` must not call stderr_of itself.
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

// The rows run in order on one guard, so each expectation depends on the rows above it. With a
// 2048 MiB level the hard floor is 1024 MiB: 900 MiB is critical at once, while 1500 MiB becomes
// critical only after 10 s below the level.
TEST(RamGuard, GoesThroughEveryTransitionWithItsLines) {
  Fixture fx;
  fx.guard.start(2048 * kMiB);
  struct Step {
    // Added to the clock before the reading is applied. 9999 ms after the first low reading the
    // state is still low; 1 ms more makes exactly 10000 and turns it critical.
    int64_t advance_ms;
    uint64_t free_mib;
    int state;
    // Goes up only when the state leaves ok. Moving between low and critical belongs to the same
    // alarm and leaves it unchanged.
    uint64_t alarms;
    std::string line;
  } steps[] = {
      {0, 3000, kRamOk, 0, ""},
      {0, 1500, kRamLow, 1, "trevik: warning: RAM low: 1500 MiB free < 2048 MiB guard\n"},
      {9999, 1500, kRamLow, 1, ""},
      {1, 1600, kRamCritical, 1, "trevik: warning: RAM critical: 1600 MiB free, below the 2048 MiB guard for 10 s\n"},
      {5000, 1700, kRamCritical, 1, ""},  // stays critical until free RAM reaches the level
      {0, 0, kRamCritical, 1, ""},        // a failed reading changes nothing
      {0, 2048, kRamOk, 1, "trevik: RAM back: 2048 MiB free\n"},
      {0, 0, kRamOk, 1, ""},
      {0, 900, kRamCritical, 2, "trevik: warning: RAM low: 900 MiB free < 2048 MiB guard\n"},
      {100, 1500, kRamLow, 2, "trevik: RAM low, no longer critical: 1500 MiB free\n"},
      {100, 1000, kRamCritical, 2, ""},  // a dip below the hard floor: no critical line
      {100, 1024, kRamLow, 2, "trevik: RAM low, no longer critical: 1024 MiB free\n"},
      {0, 5000, kRamOk, 2, "trevik: RAM back: 5000 MiB free\n"},
      {0, 1500, kRamLow, 3, "trevik: warning: RAM low: 1500 MiB free < 2048 MiB guard\n"},
      {9000, 1500, kRamLow, 3, ""},  // the clock restarted when RAM came back
  };
  int i = 0;
  for (const Step& s : steps) {
    fx.now += s.advance_ms;
    std::string out = stderr_of([&] { fx.guard.update(s.free_mib * kMiB); });
    EXPECT_EQ(out, s.line) << "step " << i;
    EXPECT_EQ(fx.guard.state(nullptr, nullptr, nullptr), s.state) << "step " << i;
    EXPECT_EQ(fx.guard.counter(), s.alarms) << "step " << i;
    ++i;
  }
}

// The elapsed time here is -20000 ms. Taken as an unsigned number it would exceed 10 s and wrongly
// turn low into critical.
TEST(RamGuard, ClockGoingBackCountsAsNoTimeBelow) {
  Fixture fx;
  fx.guard.start(2048 * kMiB);
  stderr_of([&] { fx.guard.update(1500 * kMiB); });
  fx.now -= 20000;
  stderr_of([&] { fx.guard.update(1500 * kMiB); });
  EXPECT_EQ(fx.guard.state(nullptr, nullptr, nullptr), kRamLow);
}

// The floor is min(level / 2, 1024 MiB): 1024 gives 512, 2048 gives 1024, and 4096 would give 2048
// but is capped at 1024. A reading equal to the floor is still low.
TEST(RamGuard, HardFloorIsHalfTheLevelAtMostOneGibibyte) {
  struct Case {
    uint64_t level_mib, free_mib;
    int state;
  } cases[] = {
      {2048, 1024, kRamLow}, {2048, 1023, kRamCritical}, {1024, 512, kRamLow},
      {1024, 511, kRamCritical}, {4096, 1024, kRamLow}, {4096, 1023, kRamCritical},
  };
  for (const Case& c : cases) {
    // A fresh guard for each row makes this the first reading, so no time has passed below the
    // level and critical can only come from the floor.
    Fixture fx;
    fx.guard.start(c.level_mib * kMiB);
    stderr_of([&] { fx.guard.update(c.free_mib * kMiB); });
    EXPECT_EQ(fx.guard.state(nullptr, nullptr, nullptr), c.state) << c.level_mib << " " << c.free_mib;
  }
}

TEST(RamGuard, StateReportsTheLastReadingAndLevel) {
  Fixture fx;
  EXPECT_EQ(fx.guard.state(nullptr, nullptr, nullptr), kRamOk);
  fx.guard.start(2048 * kMiB);
  stderr_of([&] { fx.guard.update(1500 * kMiB); });
  uint64_t free = 0, level = 0;
  // Filled with valid-looking figures first, so the checks below prove that state() overwrites
  // them even when there is no pressure reading.
  MemoryPressure p{true, 5, 5};
  EXPECT_EQ(fx.guard.state(&free, &level, &p), kRamLow);
  EXPECT_EQ(free, 1500 * kMiB);
  EXPECT_EQ(level, 2048 * kMiB);
  EXPECT_FALSE(p.valid);
  EXPECT_EQ(p.some, 0);
  fx.guard.start(4096 * kMiB);  // a later start only changes the level
  fx.guard.state(nullptr, &level, nullptr);
  EXPECT_EQ(level, 4096 * kMiB);
}

TEST(RamGuard, HoldSuspendsEvaluationAndReleaseRestartsTheClock) {
  Fixture fx;
  fx.guard.start(2048 * kMiB);
  fx.reading = 1500 * kMiB;
  stderr_of([&] { fx.guard.poll(); });
  fx.now += 10000;
  stderr_of([&] { fx.guard.poll(); });
  ASSERT_EQ(fx.guard.state(nullptr, nullptr, nullptr), kRamCritical);

  // hold() returns the previous setting: false on the first call, true on the second.
  EXPECT_FALSE(fx.guard.hold(true));
  EXPECT_TRUE(fx.guard.hold(true));
  // Far above the level, so an evaluated poll would print the "RAM back" line and go to ok.
  fx.reading = 5000 * kMiB;
  EXPECT_EQ(stderr_of([&] { fx.guard.poll(); }), "");
  EXPECT_EQ(fx.guard.state(nullptr, nullptr, nullptr), kRamCritical);  // held: keeps its last value

  fx.reading = 1500 * kMiB;
  // Releasing takes a reading at once, without a poll. RAM has been below the level for 10 s by
  // the clock, yet the state becomes low, because the time below counts anew from the release.
  std::string out = stderr_of([&] { EXPECT_TRUE(fx.guard.hold(false)); });
  EXPECT_EQ(out, "trevik: RAM low, no longer critical: 1500 MiB free\n");
  EXPECT_EQ(fx.guard.state(nullptr, nullptr, nullptr), kRamLow);
  EXPECT_FALSE(fx.guard.hold(false));
}

TEST(RamGuard, GivesTheResidentCopyBackNearTheLevel) {
  Fixture fx;
  // One byte is enough for a 600 MiB range, since the recording unlock never touches the memory
  // behind the address.
  static char region[1];
  fx.guard.start(2048 * kMiB);
  fx.guard.set_resident_range(region, 600 * kMiB);

  fx.reading = 2500 * kMiB;  // below the level plus 1 GiB
  std::string out = stderr_of([&] { fx.guard.poll(); });
  EXPECT_EQ(out, "trevik: RAM guard: mapped experts view given back at 2500 MiB free\n");
  // The range is unlocked in pieces of 256 MiB, the last one taking the remainder: 600 - 2 * 256 =
  // 88.
  std::vector<Unlock> want = {{0, 256 * kMiB}, {256 * kMiB, 256 * kMiB}, {512 * kMiB, 88 * kMiB}};
  EXPECT_EQ(fx.unlocks, want);
  EXPECT_EQ(fx.guard.state(nullptr, nullptr, nullptr), kRamOk);

  // Another give-back needs both the pause and the further drop. A skipped poll does not move the
  // reference: 2244 is compared with 2500, not with 2300. After that, 1900 is 344 MiB below 2244
  // and qualifies, while 1800 is only 100 MiB below 1900.
  struct Poll {
    int64_t advance_ms;
    uint64_t free_mib;
    bool gives_back;
  } polls[] = {
      {100, 2000, false},  // too soon after the last one
      {200, 2300, false},  // 250 ms passed but less than 256 MiB further down
      {0, 2244, true},     // 256 MiB below the figure after the last give-back
      {300, 1900, true},
      {300, 1800, false},
  };
  for (const Poll& p : polls) {
    fx.now += p.advance_ms;
    fx.reading = p.free_mib * kMiB;
    // Emptied before each poll, so a non-empty list means that this very poll gave something back.
    fx.unlocks.clear();
    out = stderr_of([&] { fx.guard.poll(); });
    EXPECT_EQ(!fx.unlocks.empty(), p.gives_back) << p.free_mib;
    EXPECT_EQ(out.find("given back"), std::string::npos);  // announced once per run
  }
}

TEST(RamGuard, NothingIsGivenBackWithoutARegisteredRange) {
  Fixture fx;
  static char region[1];
  fx.guard.start(2048 * kMiB);
  // Inside the give-back zone but above the level, so only the missing range keeps the guard
  // quiet.
  fx.reading = 2100 * kMiB;
  EXPECT_EQ(stderr_of([&] { fx.guard.poll(); }), "");
  fx.guard.set_resident_range(region, 0);  // a zero size registers nothing
  fx.guard.give_back_resident();
  EXPECT_TRUE(fx.unlocks.empty());

  fx.guard.set_resident_range(region, kMiB);
  // A null range withdraws the one registered just before.
  fx.guard.set_resident_range(nullptr, 0);
  fx.guard.give_back_resident();
  EXPECT_TRUE(fx.unlocks.empty());
  // Above the zone nothing is given back either.
  fx.guard.set_resident_range(region, kMiB);
  // The zone ends at 2048 + 1024 = 3072 MiB, and the bound itself is outside it; 3071 is the first
  // figure inside.
  fx.reading = 3072 * kMiB;
  fx.guard.poll();
  EXPECT_TRUE(fx.unlocks.empty());
  fx.reading = 3071 * kMiB;
  stderr_of([&] { fx.guard.poll(); });
  EXPECT_EQ(fx.unlocks, (std::vector<Unlock>{{0, kMiB}}));
}

// Shows which cause the text names. Growth of 3 GiB against 1 GiB for other programs advises a
// smaller budget; 1536 MiB with no growth blames the other programs; one byte short of 1 MiB names
// neither. Stall figures are rounded to whole percents, 12.4 to 12 and 3.6 to 4.
TEST(RamStopText, Table) {
  constexpr uint64_t kGiB = 1ull << 30;
  MemoryPressure none;
  MemoryPressure stalls{true, 12.4, 3.6};
  struct Case {
    uint64_t f, l, h;
    MemoryPressure p;
    uint64_t others, growth;
    std::string want;
  } cases[] = {
      {800 * kMiB, 2048 * kMiB, 1024 * kMiB, none, kGiB, 3 * kGiB,
       "RAM critical (800 MiB free < 1024 MiB hard floor): request stopped; lower --resident-budget-gib"},
      {1500 * kMiB, 2048 * kMiB, 1024 * kMiB, none, kGiB + kGiB / 2, 0,
       "RAM low (1500 MiB free < 2048 MiB guard): request stopped; other programs took 1536 MiB since the engine "
       "was ready"},
      {1500 * kMiB, 2048 * kMiB, 1024 * kMiB, none, kMiB - 1, 0,
       "RAM low (1500 MiB free < 2048 MiB guard): request stopped"},
      {1500 * kMiB, 2048 * kMiB, 1024 * kMiB, stalls, 0, 0,
       "RAM low (1500 MiB free < 2048 MiB guard) and the system stalls on memory (some 12%, full 4%): request "
       "stopped"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ram_stop_text(c.f, c.l, c.h, c.p, c.others, c.growth), c.want);
  }
}

TEST(RamGuard, StateCarriesTheHostsStallFigures) {
  MemoryPressure figures{true, 37.0, 11.0};
  RamGuardHooks hooks;
  hooks.read_free = [] { return 0ull; };
  hooks.now_ms = [] { return int64_t{0}; };
  hooks.thread = false;
  // Captures by reference, so changing `figures` later changes what the next update() picks up.
  hooks.read_pressure = [&] { return figures; };
  RamGuard guard(hooks);
  guard.start(2048 * kMiB);
  stderr_of([&] { guard.update(1024 * kMiB); });
  MemoryPressure p;
  guard.state(nullptr, nullptr, &p);
  EXPECT_TRUE(p.valid);
  EXPECT_EQ(p.some, 37.0);
  EXPECT_EQ(p.full, 11.0);
  // An invalid reading must replace the stored figures rather than leave the old 37 and 11 in
  // place.
  figures = MemoryPressure{};
  stderr_of([&] { guard.update(4096 * kMiB); });
  guard.state(nullptr, nullptr, &p);
  EXPECT_FALSE(p.valid);
}

// Holds only while nothing else in the test process has started the process-wide guard. The level
// begins at 7 to show that 0 is really written.
TEST(RamGuard, ProcessGuardIsOkUntilStarted) {
  uint64_t level = 7;
  EXPECT_EQ(ram_guard_state(nullptr, &level, nullptr), kRamOk);
  EXPECT_EQ(level, 0u);
  EXPECT_EQ(ram_guard_counter(), 0u);
}

}  // namespace
}  // namespace trevik::core
