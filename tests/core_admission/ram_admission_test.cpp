// The host RAM admission verdict: the measure, the three refusals and their texts.

#include "core/ram_admission.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/temp_tree.h"

namespace trevik::core {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

TEST(RamVerdict, AdmitsWhatFitsBesideTheFloor) {
  struct Case {
    bool guard_fine;
    std::optional<uint64_t> free;
    uint64_t need, floor;
    int32_t state;
  } cases[] = {
      {true, 4 * kGiB, 1 * kGiB, 2 * kGiB, kRamAdmitted},
      {true, 2 * kGiB, 0, 2 * kGiB, kRamAdmitted},             // a need of 0 with the measure at the floor
      {true, 3 * kGiB, kGiB, 2 * kGiB, kRamAdmitted},          // exactly need + floor
      {true, 3 * kGiB - 1, kGiB, 2 * kGiB, kRamBelowNeed},     // one byte short
      {true, kGiB, 0, 2 * kGiB, kRamBelowNeed},                // below the floor alone
      {true, 10 * kGiB, UINT64_MAX, 2 * kGiB, kRamBelowNeed},  // no overflow past the sum
      {false, 100 * kGiB, 0, 0, kRamGuardLow},                 // the guard wins whatever the measure
      {false, std::nullopt, 0, 0, kRamUnmeasured},             // ... but a missing measure comes first
      {true, std::nullopt, 0, 0, kRamUnmeasured},
  };
  for (const Case& c : cases) {
    const RamVerdict v = ram_guard_check(c.guard_fine, 512 * kMiB, c.free, c.need, c.floor);
    EXPECT_EQ(v.state, c.state) << c.need << " " << c.floor;
    EXPECT_EQ(v.free_bytes, c.free.value_or(0));
    EXPECT_EQ(v.need_bytes, c.need);
    EXPECT_EQ(v.floor_bytes, c.floor);
    EXPECT_EQ(v.guard_floor_bytes, 512 * kMiB);
  }
}

TEST(RamVerdict, MessagesRoundDownToWholeMiB) {
  EXPECT_EQ(ram_guard_message(ram_guard_check(true, 0, 4 * kGiB, kGiB, kGiB)), "admitted");
  EXPECT_EQ(ram_guard_message(ram_guard_check(true, 0, std::nullopt, kGiB, kGiB)),
            "host RAM telemetry unavailable");
  EXPECT_EQ(ram_guard_message(ram_guard_check(false, 1536 * kMiB + 7, 1000 * kMiB + kMiB - 1, 0, 0)),
            "host free 1000 MiB is below the RAM guard's 1536 MiB floor");
  // 3 GiB - 1 free against 1 GiB + 2 GiB: every figure rounds down.
  EXPECT_EQ(ram_guard_message(ram_guard_check(true, 0, 3 * kGiB - 1, kGiB + kMiB / 2, 2 * kGiB + kMiB / 2)),
            "host free 3071 MiB < required 3073 MiB (need 1024 MiB + floor 2048 MiB)");
  EXPECT_EQ(ram_guard_message(ram_guard_check(true, 0, kGiB, UINT64_MAX, UINT64_MAX)),
            "host free 1024 MiB < required 35184372088831 MiB (need 17592186044415 MiB + floor "
            "17592186044415 MiB)");
}

// The measure reads the host RAM figures, control-group limits included.
TEST(RamVerdict, TheMeasureFollowsTheControlGroup) {
  test::TempTree tree;
  tree.write("meminfo", "MemTotal: 16777216 kB\nMemFree: 8388608 kB\nMemAvailable: 8388608 kB\n");
  tree.write("cgroup", "0::/engine\n");
  tree.mkdir("root/engine");
  tree.write("root/engine/memory.max", std::to_string(3 * kGiB) + "\n");
  tree.write("root/engine/memory.current", std::to_string(kGiB) + "\n");
  tree.write("root/engine/memory.stat", "file 0\ninactive_file 0\nfile_dirty 0\nfile_writeback 0\n");
  const MemoryPaths paths{tree.path("meminfo"), tree.path("cgroup"), tree.path("root")};
  EXPECT_EQ(host_free_ram_at(paths), std::optional<uint64_t>(2 * kGiB));
  tree.write("root/engine/memory.max", "max\n");
  EXPECT_EQ(host_free_ram_at(paths), std::optional<uint64_t>(8 * kGiB));
  const MemoryPaths missing{tree.path("no-meminfo"), tree.path("cgroup"), tree.path("root")};
  EXPECT_EQ(host_free_ram_at(missing), std::nullopt);
  tree.write("bad-meminfo", "MemTotal: 16777216 kB\n");
  EXPECT_EQ(host_free_ram_at({tree.path("bad-meminfo"), tree.path("cgroup"), tree.path("root")}),
            std::nullopt);
}

}  // namespace
}  // namespace trevik::core
