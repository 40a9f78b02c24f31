#include "core/pool_worker_count.h"

#include <gtest/gtest.h>

namespace trevik::core {
namespace {

using platform::CpuSelection;

TEST(PoolWorkerCount, Table) {
  struct Case {
    int32_t workers, p, e;
    bool hybrid;
    double quota;
    CpuSelection mode;
    int32_t want;
  } cases[] = {
      {23, 8, 16, true, 0, CpuSelection::automatic, 15},
      {23, 8, 16, true, 0, CpuSelection::p_cores_only, 7},
      {23, 8, 16, true, 0, CpuSelection::every_core, 23},
      {23, 8, 16, true, 6.5, CpuSelection::automatic, 5},
      {23, 8, 16, true, 6.5, CpuSelection::p_cores_only, 5},
      {23, 8, 16, true, 6.5, CpuSelection::every_core, 5},
      {23, 8, 17, true, 0, CpuSelection::automatic, 15},  // half of the E-cores rounded down
      {1, 1, 4, true, 0, CpuSelection::p_cores_only, 1},  // P-cores less one, at least one
      {1, 1, 4, true, 0, CpuSelection::automatic, 3},
      {11, 12, 0, false, 0, CpuSelection::automatic, 11},  // not hybrid: every worker processor
      {11, 12, 0, false, 1.5, CpuSelection::automatic, 1},  // quota less one, at least one
      {11, 12, 0, false, 0.5, CpuSelection::automatic, 1},
      {11, 12, 0, false, 64, CpuSelection::automatic, 11},
      {0, 1, 0, false, 0, CpuSelection::automatic, 1},  // never below one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pool_worker_count(c.workers, c.p, c.e, c.hybrid, c.quota, c.mode), c.want)
        << c.workers << " " << c.p << " " << c.e << " " << c.hybrid << " " << c.quota << " "
        << static_cast<int>(c.mode);
  }
}

}  // namespace
}  // namespace trevik::core
