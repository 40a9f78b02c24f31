// The CPU expert pool's worker count from a request, the affinity and the host's figures.

#include "core/expert_pool_workers.h"

#include <gtest/gtest.h>

#include <vector>

namespace trevik::core {
namespace {

platform::CpuTopology cores(int processors, bool hybrid, int p, int e) {
  platform::CpuTopology t;
  t.hybrid = hybrid;
  t.p_cores = p;
  t.e_cores = e;
  for (int i = 1; i <= processors; ++i) t.processors.push_back(i);
  t.reserved = 0;
  return t;
}

TEST(ExpertPoolWorkers, RequestAffinityAndQuota) {
  const platform::CpuTopology hybrid = cores(23, true, 8, 16), plain = cores(11, false, 12, 0);
  struct Case {
    int requested;
    bool given;
    int mode;
    const platform::CpuTopology* t;
    double quota;
    int want;
  } cases[] = {
      {5, true, 1, &hybrid, 2.0, 5},  // a request stands
      {0, false, 2, &hybrid, 0, 15},  // not given: automatic, P-cores less one and half the E-cores
      {0, true, 0, &hybrid, 0, 15},   // 0: automatic
      {0, true, 1, &hybrid, 0, 7},    // 1: P-cores only
      {0, true, 2, &hybrid, 0, 23},   // 2: every core
      {0, true, 5, &hybrid, 0, 23},   // more: every core
      {0, true, 2, &hybrid, 6.5, 5},  // the quota less one
      {-1, false, 0, &plain, 0, 11},  // one per core less the held-back one
      {0, false, 0, &plain, 1.5, 1},  // a quota of 1.5 leaves one worker
      {0, false, 0, &plain, 0.2, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expert_pool_workers_for(c.requested, c.given, c.mode, *c.t, c.quota), c.want)
        << c.requested << " " << c.given << " " << c.mode << " " << c.quota;
  }
  EXPECT_EQ(pool_affinity_selection(false, 1), platform::CpuSelection::automatic);
  EXPECT_EQ(pool_affinity_selection(true, 1), platform::CpuSelection::p_cores_only);
  EXPECT_EQ(pool_affinity_selection(true, -4), platform::CpuSelection::automatic);
}

TEST(ExpertPoolWorkers, ThisHostGivesAtLeastOne) {
  EXPECT_EQ(expert_pool_workers(3, false, 0), 3);
  EXPECT_GE(expert_pool_workers(0, true, 2), 1);
}

}  // namespace
}  // namespace trevik::core
