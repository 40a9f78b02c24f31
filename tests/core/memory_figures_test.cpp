/*
 * Checks how free host memory is worked out from a meminfo text, a control-group membership file
 * and a tree of limit files. Host writes these into a temporary tree of its own and passes their
 * paths to the reading functions, which keeps the results independent of the machine. A test
 * writes the files first, then reads, then compares free, limit and headroom with figures worked
 * out by hand. The parsing and arithmetic helpers are also called directly, with no files. The
 * figures of the real machine are checked mostly by how they relate to each other, since their
 * values are not known beforehand.
 */
#include "core/memory_figures.h"

#include <gtest/gtest.h>

#include "byte_sizes.h"

#include "../support/temp_tree.h"

namespace trevik::core {
namespace {

using test::TempTree;


// The division drops any remainder, so pass whole multiples of 1024, as the callers do. The "kB"
// of meminfo stands for 1024 bytes.
std::string kb(uint64_t bytes) { return std::to_string(bytes / 1024) + " kB"; }

// A host with a meminfo file, a membership file and a hierarchy under "fs".
struct Host {
  TempTree t;
  MemoryPaths paths() const { return {t.path("meminfo"), t.path("cgroup"), t.path("fs")}; }
  // Only the available figure varies. MemFree stays at 1 GiB, so a test that expects 32 GiB free
  // would fail if MemFree were used in its place.
  void meminfo(uint64_t available) const {
    t.write("meminfo", "MemTotal:       " + kb(64 * kGiB) + "\nMemFree:        " + kb(kGiB) +
                           "\nMemAvailable:   " + kb(available) + "\n");
  }
  bool read(MemoryFigures& f) const {
    MemoryPaths p = paths();
    return read_cgroup_memory(f, p.meminfo, p.membership, p.root);
  }
  // Version 1 keeps the memory controller in a folder of its own, here "fs/memory". No memory.stat
  // is written, so a test that wants credit for file pages adds one itself.
  void v1_level(const std::string& dir, uint64_t limit, uint64_t usage) const {
    t.write("fs/memory" + dir + "/memory.limit_in_bytes", std::to_string(limit) + "\n");
    t.write("fs/memory" + dir + "/memory.usage_in_bytes", std::to_string(usage) + "\n");
  }
  // Version 2 levels sit directly under the base. The default stat holds the three fields with
  // zeros, which gives no credit for file pages; passing an empty stat leaves the file out
  // altogether.
  void v2_level(const std::string& dir, const std::string& max, uint64_t current,
                const std::string& stat = "inactive_file 0\nfile_dirty 0\nfile_writeback 0\n") const {
    t.write("fs" + dir + "/memory.max", max + "\n");
    t.write("fs" + dir + "/memory.current", std::to_string(current) + "\n");
    if (!stat.empty()) t.write("fs" + dir + "/memory.stat", stat);
  }
};

TEST(Meminfo, OnlyKilobyteLinesCountAndLaterLinesWin) {
  // A line with a wrong unit, no unit or a negative number is ignored and does not reset an
  // earlier value. MemAvailable has no valid line and stays 0, while MemFree takes the second of
  // its two valid ones.
  Meminfo m = parse_meminfo(
      "MemTotal:  100 kB\n"
      "MemAvailable: 5 MB\n"
      "MemFree: 7 kB\n"
      "MemFree: 9 kB\n"
      "CmaTotal: 18014398509481984 kB\n"  // 2^54: too large
      "CmaFree: 3\n"
      "junk\n"
      "MemAvailable: -4 kB\n");
  EXPECT_EQ(m.total, 100u * 1024);
  EXPECT_EQ(m.available, 0u);
  EXPECT_EQ(m.mem_free, 9u * 1024);
  EXPECT_EQ(m.cma_total, 0u);
  EXPECT_EQ(m.cma_free, 0u);
  // The largest count that fits: (2^54 - 1) * 1024 is 2^64 - 1024, whereas 2^54 kB would be 2^64
  // bytes and overflow.
  EXPECT_EQ(parse_meminfo("CmaTotal: 18014398509481983 kB\n").cma_total, ((1ull << 54) - 1) * 1024);
}

TEST(ReadCgroupMemory, NoAvailableFigureIsAFailure) {
  Host h;
  MemoryFigures f;
  EXPECT_FALSE(h.read(f));  // no meminfo file
  h.t.write("meminfo", "MemTotal: 100 kB\nMemAvailable: 5000 MB\n");
  EXPECT_FALSE(h.read(f));
  // A well-formed zero is treated like an absent figure, so the reading fails rather than report a
  // host with no memory.
  h.t.write("meminfo", "MemAvailable: 0 kB\n");
  EXPECT_FALSE(h.read(f));
}

TEST(ReadCgroupMemory, WithoutControlGroupsFreeIsTheAvailableFigureLessTheCmaPool) {
  Host h;
  h.t.write("meminfo", "MemAvailable: " + kb(10 * kGiB) + "\nMemFree: " + kb(3 * kGiB) +
                           "\nCmaTotal: " + kb(512 * kMiB) + "\nCmaFree: " + kb(256 * kMiB) + "\n");
  MemoryFigures f;
  ASSERT_TRUE(h.read(f));
  EXPECT_EQ(f.free, 10 * kGiB);
  // The whole pool of 512 MiB is taken off, not just its free 256 MiB. The free figure keeps it.
  EXPECT_EQ(f.pinnable, 10 * kGiB - 512 * kMiB);
  EXPECT_EQ(f.mem_free, 3 * kGiB);
  EXPECT_EQ(f.cma_free, 256 * kMiB);
  EXPECT_EQ(f.cma_total, 512 * kMiB);
  // UINT64_MAX in limit and headroom means that no level set a limit.
  EXPECT_EQ(f.limit, UINT64_MAX);
  EXPECT_EQ(f.headroom, UINT64_MAX);
}

TEST(ReadCgroupMemory, Version1LevelsWithoutLimitAreSkippedAndStatlessLevelsUseRawHeadroom) {
  Host h;
  h.meminfo(32 * kGiB);
  // The memory controller is named on the first line, so its path is followed in the version 1
  // tree. The "0::" line is the version 2 entry.
  h.t.write("cgroup", "5:memory:/outer/inner\n0::/\n");
  // 2^63 - 4096 is what version 1 reports for a group without a limit on 4 KiB pages. The root and
  // the inner group are passed over for it, which leaves /outer with 4 - 3 = 1 GiB.
  h.v1_level("", (1ull << 63) - 4096, 20 * kGiB);
  h.v1_level("/outer", 4 * kGiB, 3 * kGiB);
  h.v1_level("/outer/inner", (1ull << 63) - 4096, 3 * kGiB);
  MemoryFigures f;
  ASSERT_TRUE(h.read(f));
  EXPECT_EQ(f.free, kGiB);
  EXPECT_EQ(f.pinnable, kGiB);
  EXPECT_EQ(f.limit, 4 * kGiB);
  EXPECT_EQ(f.headroom, kGiB);
}

TEST(ReadCgroupMemory, Version1StatGivesCreditForInactiveAndActiveFilePages) {
  Host h;
  h.meminfo(32 * kGiB);
  h.t.write("cgroup", "5:memory:/g\n");
  h.v1_level("/g", 8 * kGiB, 7 * kGiB);
  h.t.write("fs/memory/g/memory.stat",
            "cache 1\ntotal_inactive_file " + std::to_string(kGiB) + "\ntotal_active_file " +
                std::to_string(kGiB) + "\ntotal_dirty 0\ntotal_writeback 0\n");
  MemoryFigures f;
  ASSERT_TRUE(h.read(f));
  // file = 2 GiB all reclaimable; half of it, capped at 8 GiB / 64, counts as used.
  EXPECT_EQ(f.free, 8 * kGiB - (7 * kGiB - 2 * kGiB + 128 * kMiB));
  // Headroom stays the plain limit less usage, 8 - 7 = 1 GiB, while free rises to 2.875 GiB
  // through the file pages.
  EXPECT_EQ(f.headroom, kGiB);
}

TEST(ReadCgroupMemory, Version2ReclaimExample) {
  Host h;
  h.meminfo(32 * kGiB);
  h.t.write("cgroup", "0::/svc\n");
  h.v2_level("/svc", std::to_string(8 * kGiB), 7 * kGiB,
             "anon 1\nfile " + std::to_string(3 * kGiB) + "\nshmem " + std::to_string(kGiB / 2) +
                 "\ninactive_file " + std::to_string(2 * kGiB) + "\nfile_dirty " +
                 std::to_string(kGiB / 4) + "\nfile_writeback 0\n");
  MemoryFigures f;
  ASSERT_TRUE(h.read(f));
  // File pages less shmem are 3 - 0.5 = 2.5 GiB; less dirty, 2.25; less the held-back 8 GiB / 64 =
  // 0.125, 2.125. Added to the raw 1 GiB this gives 3.125.
  EXPECT_EQ(f.free, 3 * kGiB + kGiB / 8);  // 3.125 GiB
  EXPECT_EQ(f.limit, 8 * kGiB);
  EXPECT_EQ(f.headroom, kGiB);
}

TEST(ReadCgroupMemory, Version2NestedGroupsTakeTheTightestLevel) {
  Host h;
  h.meminfo(32 * kGiB);
  h.t.write("cgroup", "0::/a/b\n");
  h.v2_level("", "max", 20 * kGiB);
  // This level leaves 6 - 5 = 1 GiB while its child would leave 16 - 2 = 14. A wider limit further
  // down cannot loosen the parent's, and the reported limit belongs to the level that decided.
  h.v2_level("/a", std::to_string(6 * kGiB), 5 * kGiB);
  h.v2_level("/a/b", std::to_string(16 * kGiB), 2 * kGiB);
  MemoryFigures f;
  ASSERT_TRUE(h.read(f));
  EXPECT_EQ(f.free, kGiB);
  EXPECT_EQ(f.limit, 6 * kGiB);
  EXPECT_EQ(f.headroom, kGiB);
}

// One bad level fails the whole reading. Skipping it would let the 32 GiB of meminfo stand
// although a limit exists. A level of "max" needs no memory.stat, and trailing blanks or unknown
// fields do no harm.
TEST(ReadCgroupMemory, Version2MalformedLevelsFailTheReading) {
  struct Case {
    const char* what;
    std::string max;
    std::string stat;
    bool ok;
  } cases[] = {
      {"limit with a letter", "4294967296k", "inactive_file 0\nfile_dirty 0\nfile_writeback 0\n", false},
      {"limit out of range", "99999999999999999999999", "inactive_file 0\nfile_dirty 0\nfile_writeback 0\n", false},
      {"no memory.stat", "4294967296", "", false},
      {"dirty twice", "4294967296", "inactive_file 0\nfile_dirty 0\nfile_dirty 0\nfile_writeback 0\n", false},
      {"missing writeback", "4294967296", "inactive_file 0\nfile_dirty 0\n", false},
      {"three fields", "4294967296", "inactive_file 0 1\nfile_dirty 0\nfile_writeback 0\n", false},
      {"unlimited", "max", "", true},
      {"good", "4294967296", "inactive_file 0\nfile_dirty 0\nfile_writeback 0  \nother 5\n", true},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh tree, otherwise a memory.stat from the case before would still be
    // there for the one that must have none.
    Host h;
    h.meminfo(32 * kGiB);
    h.t.write("cgroup", "0::/g\n");
    h.v2_level("/g", c.max, kGiB, c.stat);
    MemoryFigures f;
    EXPECT_EQ(h.read(f), c.ok) << c.what;
  }
}

TEST(ReadCgroupMemory, GroupPathClimbingAboveTheBaseResolvesToTheBase) {
  Host h;
  h.meminfo(32 * kGiB);
  h.t.write("cgroup", "0::/../../escape\n");
  h.v2_level("", std::to_string(4 * kGiB), 3 * kGiB);
  // A limit of 1 byte in a folder beside the base: if it were used, the limit and the free figure
  // would both change.
  h.t.write("escape/memory.max", "1\n");
  h.t.write("escape/memory.current", "1\n");
  MemoryFigures f;
  ASSERT_TRUE(h.read(f));
  EXPECT_EQ(f.limit, 4 * kGiB);
  EXPECT_EQ(f.free, kGiB);
}

TEST(ReadCgroupMemory, PrefixNamedSiblingFolderIsNotInsideTheBase) {
  // The group path leads to "fs-other", whose text starts with "fs".
  Host h;
  h.meminfo(32 * kGiB);
  h.t.write("cgroup", "0::/../fs-other\n");
  h.v2_level("", "max", 0);
  // The sibling is a complete, valid level of 1 MiB, so reading it would show at once as a limit.
  // Instead the path falls back to the base, which is unlimited.
  h.t.write("fs-other/memory.max", "1048576\n");
  h.t.write("fs-other/memory.current", "0\n");
  h.t.write("fs-other/memory.stat", "inactive_file 0\nfile_dirty 0\nfile_writeback 0\n");
  MemoryFigures f;
  ASSERT_TRUE(h.read(f));
  EXPECT_EQ(f.limit, UINT64_MAX);
  EXPECT_EQ(f.free, 32 * kGiB);
}

TEST(ReclaimLevelFree, DirtyAndWritebackPagesAreNotReclaimable) {
  MemoryStat s;
  s.usage = 7 * kGiB;
  s.file = 2 * kGiB;
  s.inactive_file = kGiB;
  s.dirty = kGiB;
  s.writeback = kGiB;  // dirty + writeback cover the candidate: nothing reclaimable
  EXPECT_EQ(reclaim_level_free(8 * kGiB, s), kGiB);
  // Usage above the limit gives 0; a plain unsigned subtraction would wrap to a huge figure.
  s.usage = 9 * kGiB;  // above the limit
  EXPECT_EQ(reclaim_level_free(8 * kGiB, s), 0u);
}

TEST(RamFreeFor, SubtractsTheReserveAndReportsUnknownFigures) {
  // The reserve is shared by the whole process. It is saved and put back at the end because
  // RamReserve below expects the default.
  uint64_t saved = ram_guard_bytes();
  set_ram_guard(2 * kGiB);
  Host h;
  h.meminfo(kGiB + kGiB / 2);
  bool known = false;
  // 1.5 GiB less the 2 GiB reserve is held at 0 and still counts as known. With 5 GiB available, 3
  // GiB remain.
  EXPECT_EQ(ram_free_for_at(h.paths(), &known, false), 0u);
  EXPECT_TRUE(known);
  h.meminfo(5 * kGiB);
  EXPECT_EQ(ram_free_for_at(h.paths(), &known, true), 3 * kGiB);
  EXPECT_EQ(ram_free_at(h.paths()), 5 * kGiB);
  EXPECT_EQ(ram_free_other_at(h.paths()), 5 * kGiB);

  Host empty;
  // An unknown figure comes back as UINT64_MAX, so a caller must look at known before taking it
  // for real free memory. ram_free_at reports the same failure as 0.
  EXPECT_EQ(ram_free_for_at(empty.paths(), &known, false), UINT64_MAX);
  EXPECT_FALSE(known);
  EXPECT_EQ(ram_free_at(empty.paths()), 0u);
  set_ram_guard(saved);
}

TEST(RamFree, ThisHostReportsItsMemory) {
  EXPECT_GT(system_ram_available(), 0u);
  EXPECT_GE(ram_total(), system_ram_available());
  EXPECT_GT(ram_free(), 0u);
  EXPECT_GT(ram_free_other(), 0u);
  MemoryFigures f;
  ASSERT_TRUE(read_cgroup_memory(f, "", "", ""));
  EXPECT_EQ(f.free, f.pinnable);
  EXPECT_EQ(f.limit, UINT64_MAX);
  EXPECT_EQ(f.headroom, UINT64_MAX);
  // With this host's files: one reading, so the figures agree with each other.
  MemoryPaths p = platform::host_cgroup_paths();
  MemoryFigures g;
  ASSERT_TRUE(read_cgroup_memory(g, p.meminfo, p.membership, p.root));
  EXPECT_LE(g.pinnable, g.free);
  EXPECT_LE(g.free, ram_total());
}

TEST(DxgiBudget, AllowanceFromTheNonLocalBudget) {
  // Of the 16 GiB, 2 GiB and the reserve of 1 GiB come off, which leaves 13. At 40 GiB the reserve
  // is 2, which leaves 38.
  NodeAllowance a = node_allowance(16 * kGiB, 0, 0, 2 * kGiB, false);
  EXPECT_EQ(a.reserve, kGiB);
  EXPECT_EQ(a.allowance, 13 * kGiB);
  NodeAllowance b = node_allowance(40 * kGiB, 0, 0, 0, false);
  EXPECT_EQ(b.reserve, 2 * kGiB);
  EXPECT_EQ(b.allowance, 38 * kGiB);
  NodeAllowance c = node_allowance(10 * kGiB, 6 * kGiB, 3 * kGiB, 0, true);
  EXPECT_EQ(c.headroom, 9 * kGiB);
  // The half GiB left over does not cover the reserve, so the allowance stops at 0.
  EXPECT_EQ(node_allowance(kGiB, 0, 0, kGiB / 2, false).allowance, 0u);

  uint64_t allowance = 7;
  std::string text = "x";
  EXPECT_FALSE(dxgi_budget(allowance, text, AdapterLuid{1, 0}, 1, false));
  EXPECT_EQ(allowance, 0u);
  EXPECT_TRUE(text.empty());
}

TEST(RamReserve, DefaultsToTwoGibibytes) {
  EXPECT_EQ(ram_guard_bytes(), 2 * kGiB);
}

}  // namespace
}  // namespace trevik::core
