/*
 * Builds small cgroup trees in a temporary folder and checks the CPU limit computed from them. The
 * membership file names the process's group, that name is resolved to a folder under the hierarchy
 * root, and the limits are read from there upward. A limit is quota divided by period, in
 * processors, and 0 means that none applies. Both cgroup versions are covered, along with the path
 * checks that keep the lookup inside the root and the text file reader.
 */
#include "platform/cpu_quota.h"

#include <gtest/gtest.h>

#include "../support/temp_tree.h"
#include "platform/cgroup_paths.h"

namespace trevik::platform {
namespace {

using test::TempTree;

// A membership file at "self/cgroup" and a hierarchy under "fs".
struct Host {
  TempTree t;
  std::string membership() const { return t.path("self/cgroup"); }
  std::string root() const { return t.path("fs"); }
  double quota() const { return cgroup_cpu_quota(membership(), root()); }
};

TEST(CgroupCpuQuota, EmptyPathsGiveNoQuota) {
  Host h;
  // "0::/" is the version 2 form of a membership line: hierarchy 0, no controller list, then the
  // group path.
  h.t.write("self/cgroup", "0::/\n");
  h.t.write("fs/cpu.max", "100000 100000\n");
  EXPECT_EQ(cgroup_cpu_quota("", h.root()), 0);
  EXPECT_EQ(cgroup_cpu_quota(h.membership(), ""), 0);
  EXPECT_EQ(h.quota(), 1.0);
  EXPECT_EQ(cgroup_cpu_quota(h.t.path("missing"), h.root()), 0);
}

TEST(CgroupCpuQuota, Version2RootGroupReadsOnlyTheRoot) {
  Host h;
  h.t.write("self/cgroup", "0::/\n");
  h.t.write("fs/cpu.max", "max 100000\n");
  // This child limit would give 0.5 if the lookup went down the tree; the process sits in the
  // root, so it has no effect.
  h.t.write("fs/a/cpu.max", "50000 100000\n");
  EXPECT_EQ(h.quota(), 0);
}

TEST(CgroupCpuQuota, Version2NestedGroupTakesTheTightestAncestor) {
  Host h;
  // The walk goes from /a/b up to the root and keeps the smallest limit: 200000/100000 = 2.0 for
  // the group and 150000/100000 = 1.5 for its parent give 1.5.
  h.t.write("self/cgroup", "0::/a/b\n");
  h.t.write("fs/a/b/cpu.max", "200000 100000\n");
  h.t.write("fs/a/cpu.max", "150000 100000\n");
  EXPECT_DOUBLE_EQ(h.quota(), 1.5);
  // A looser parent does not loosen the group's own quota.
  h.t.write("fs/a/cpu.max", "800000 100000\n");
  EXPECT_DOUBLE_EQ(h.quota(), 2.0);
  // A folder without limit files does not count.
  h.t.write("self/cgroup", "0::/a/b/c\n");
  h.t.mkdir("fs/a/b/c");
  EXPECT_DOUBLE_EQ(h.quota(), 2.0);
}

TEST(CgroupCpuQuota, Version1ControllerListsMatchTheWordCpuExactly) {
  // A version 1 line reads id:controllers:path. The controllers are compared one by one after
  // splitting at commas, since "cpuset" and "cpuacct" also begin with "cpu". The limit files exist
  // in each case, so the line alone decides between 0.5 and 0.
  struct Case {
    const char* line;
    double want;
  } cases[] = {
      {"4:cpuacct,cpu:/g\n", 0.5},
      {"4:cpu,cpuacct:/g\n", 0.5},
      {"4:cpuset:/g\n", 0},
      {"4:cpuacct:/g\n", 0},
      {"4:cpu\n", 0},  // one colon only
  };
  for (const Case& c : cases) {
    Host h;
    h.t.write("self/cgroup", c.line);
    h.t.write("fs/cpu/g/cpu.cfs_quota_us", "50000\n");
    h.t.write("fs/cpu/g/cpu.cfs_period_us", "100000\n");
    EXPECT_DOUBLE_EQ(h.quota(), c.want) << c.line;
  }
}

TEST(CgroupCpuQuota, Version1WinsOverVersion2) {
  Host h;
  // The version 2 line comes first and its limit of 1.0 is the tighter one, yet the result is
  // 300000/100000 = 3.0: the two versions are ranked, not combined by minimum.
  h.t.write("self/cgroup", "0::/\n3:cpu:/g\n");
  h.t.write("fs/cpu.max", "100000 100000\n");
  h.t.write("fs/cpu/g/cpu.cfs_quota_us", "300000\n");
  h.t.write("fs/cpu/g/cpu.cfs_period_us", "100000\n");
  EXPECT_DOUBLE_EQ(h.quota(), 3.0);
}

TEST(CgroupCpuQuota, Version1BaseSkipsASymbolicLinkNamedCpu) {
  Host h;
  h.t.write("self/cgroup", "3:cpu,cpuacct:/g\n");
  h.t.write("fs/cpu,cpuacct/g/cpu.cfs_quota_us", "25000\n");
  h.t.write("fs/cpu,cpuacct/g/cpu.cfs_period_us", "100000\n");
  // The link target is relative to "fs", so "fs/cpu" leads to the joint folder beside it, a layout
  // that is common with version 1.
  h.t.symlink("cpu,cpuacct", "fs/cpu");
  EXPECT_DOUBLE_EQ(h.quota(), 0.25);
}

TEST(CgroupCpuQuota, Version1UnlimitedAndBrokenLevels) {
  // A quota of -1 is the kernel's way of saying unlimited. A null period leaves that file out, and
  // a zero period has to be caught before the division.
  struct Case {
    const char* quota;
    const char* period;
    double want;
  } cases[] = {
      {"-1\n", "100000\n", 0}, {"50000\n", "100000\n", 0.5}, {"50000\n", "0\n", 0},
      {"x\n", "100000\n", 0},  {"50000\n", nullptr, 0},
  };
  for (const Case& c : cases) {
    Host h;
    h.t.write("self/cgroup", "2:cpu:/g\n");
    h.t.write("fs/cpu/g/cpu.cfs_quota_us", c.quota);
    if (c.period) h.t.write("fs/cpu/g/cpu.cfs_period_us", c.period);
    // The level above is unlimited, so the result comes from the group's own files alone.
    h.t.write("fs/cpu/cpu.cfs_quota_us", "-1\n");
    h.t.write("fs/cpu/cpu.cfs_period_us", "100000\n");
    EXPECT_DOUBLE_EQ(h.quota(), c.want) << c.quota;
  }
}

TEST(CgroupCpuQuota, CpuMaxTokens) {
  // Both tokens must be whole positive numbers. A missing period, the suffix in "150000k" and a
  // quota too large for 64 bits each give 0 and not a partly parsed limit.
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"200000 100000\n", 2.0}, {"max 100000\n", 0},    {"150000k 100000\n", 0},
      {"150000\n", 0},          {"0 100000\n", 0},      {"-5 100000\n", 0},
      {"99999999999999999999 100000\n", 0}, {"50000 0\n", 0},
  };
  for (const Case& c : cases) {
    TempTree t;
    t.write("cpu.max", c.text);
    EXPECT_DOUBLE_EQ(read_cpu_max(t.path()), c.want) << c.text;
  }
}

TEST(CgroupCpuQuota, GroupPathsThatLeaveTheRootFallBackToTheRoot) {
  Host h;
  // The path climbs out of the hierarchy, so the root's 400000/100000 = 4.0 applies and not the
  // 1.0 written outside.
  h.t.write("self/cgroup", "0::/../../outside\n");
  h.t.write("outside/cpu.max", "100000 100000\n");
  h.t.write("fs/cpu.max", "400000 100000\n");
  EXPECT_DOUBLE_EQ(h.quota(), 4.0);
}

TEST(CgroupDir, ContainmentComparesWholeComponents) {
  TempTree t;
  t.mkdir("fs/a");
  t.mkdir("fs-b/x");
  std::string base = t.path("fs");
  EXPECT_EQ(cgroup_dir(base, "/a"), t.path("fs/a"));
  EXPECT_EQ(cgroup_dir(base, "/"), base);
  EXPECT_EQ(cgroup_dir(base, ""), base);
  EXPECT_EQ(cgroup_dir(base, "/missing"), base);
  EXPECT_EQ(cgroup_dir(base, "/a/./../a"), t.path("fs/a"));
  // "fs-b" starts with the text "fs" but is not inside it.
  EXPECT_EQ(cgroup_dir(base, "/../fs-b/x"), base);
  EXPECT_FALSE(path_within(base, t.path("fs-b/x")));
  EXPECT_TRUE(path_within(base, t.path("fs/a/")));
  // A folder counts as inside itself, and a trailing slash on either side changes nothing.
  EXPECT_TRUE(path_within(base + "/", base));
}

TEST(CgroupCpuQuota, WalkStopsAtTheBaseWhenStartIsOutsideIt) {
  TempTree t;
  t.write("fs/cpu.max", "100000 100000\n");
  t.write("other/cpu.max", "100000 100000\n");
  // The start folder has a limit of 1.0, but it isn't below the base, so that limit must not
  // count.
  EXPECT_EQ(cgroup_v2_quota(t.path("fs"), t.path("other")), 0);
  EXPECT_EQ(cgroup_v2_quota(t.path("fs"), t.path("fs")), 1.0);
}

}  // namespace
}  // namespace trevik::platform

namespace trevik::platform {
namespace {

TEST(ReadTextFile, ReadsWholeFilesAndRefusesFolders) {
  test::TempTree t;
  std::string big(10000, 'x');
  t.write("big", big);
  t.write("empty", "");
  t.mkdir("dir");
  std::string out = "stale";
  EXPECT_TRUE(read_text_file(t.path("big"), out));
  EXPECT_EQ(out, big);
  // An empty file is a success with empty text, so callers have to tell it from a failure by the
  // return value.
  EXPECT_TRUE(read_text_file(t.path("empty"), out));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(read_text_file(t.path("dir"), out));
  EXPECT_FALSE(read_text_file(t.path("missing"), out));
  EXPECT_FALSE(read_text_file("", out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace trevik::platform
