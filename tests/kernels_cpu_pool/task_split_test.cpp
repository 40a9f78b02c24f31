// How the pool splits a batch into tasks and a task's rows, and that the
// task factor follows the CPU level.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kernels/cpu/expert_pool.h"
#include "pool_fixture.h"

namespace trevik::kernels::cpu {
namespace {

ActivationFormat layout(ggml_type t, int n_in, int n_ff) {
  ActivationFormat f{};
  std::string err;
  EXPECT_TRUE(check_native_experts(t, t, n_in, n_ff, &f, &err, 0.0f)) << err;
  return f;
}

std::vector<int> widths(int t, int rows, int threads) {
  std::vector<int> w;
  for (int k = 0; k < t; ++k) {
    const PoolRowRange r = pool_task_rows(k, t, rows, threads);
    w.push_back(r.last - r.first);
  }
  return w;
}

TEST(PoolTaskRows, TailTasksWeighAQuarter) {
  EXPECT_EQ(widths(3, 9, 8), (std::vector<int>{4, 4, 1}));
  EXPECT_EQ(widths(4, 13, 1), (std::vector<int>{4, 4, 4, 1}));  // the tail is capped by the threads
  EXPECT_EQ(widths(6, 18, 2), (std::vector<int>{4, 4, 4, 4, 1, 1}));
  EXPECT_EQ(widths(1, 5, 8), (std::vector<int>{5}));
  EXPECT_EQ(widths(2, 5, 8), (std::vector<int>{4, 1}));
}

TEST(PoolTaskRows, TasksCoverTheRowsOnceInOrder) {
  for (int t : {1, 2, 3, 7, 16, 48, 111}) {
    for (int rows : {1, 5, 128, 2048, 2304}) {
      for (int threads : {1, 3, 9, 33}) {
        int next = 0;
        for (int k = 0; k < t; ++k) {
          const PoolRowRange r = pool_task_rows(k, t, rows, threads);
          ASSERT_EQ(r.first, next) << t << " " << rows << " " << threads << " " << k;
          ASSERT_GE(r.last, r.first);
          next = r.last;
        }
        EXPECT_EQ(next, rows) << t << " " << rows << " " << threads;
      }
    }
  }
}

TEST(PoolTaskSplit, FollowsTheBytesThreadsAndExperts) {
  // Q8_0 256 x 128: gate/up 128 x 2 x 272 bytes, down 256 x 136: share 2/3.
  const ActivationFormat q8 = layout(type_id::Q8_0, 256, 128);
  // EXL3 (3 bits) 256 x 256: the same share, capped at rows / 16 and rows / 128 tasks.
  const ActivationFormat e3 = layout(type_id::EXL3_3, 256, 256);
  // Q8_0 256 x 32: gate/up tasks capped at the 32 intermediate rows.
  const ActivationFormat narrow = layout(type_id::Q8_0, 256, 32);
  // Each count is lround(threads x factor x its share / experts), at least 1: many experts over
  // few threads get one down task each (37 experts of 9 threads: 24 / 37 rounds to 1).
  struct Case {
    const ActivationFormat* f;
    int n, threads;
    bool avx512;
    int gate_up, down;
  } cases[] = {
      {&q8, 1, 9, false, 48, 24},      {&q8, 1, 9, true, 72, 36}, {&q8, 37, 9, false, 1, 1},
      {&q8, 3, 9, false, 16, 8},       {&q8, 96, 17, true, 1, 1}, {&q8, 2, 1, false, 3, 1},
      {&q8, 8, 6, false, 4, 2},        {&q8, 96, 2, false, 1, 1}, {&q8, 12, 9, false, 4, 2},
      {&q8, 16, 9, true, 5, 2},
      {&e3, 1, 9, false, 16, 2},       {&e3, 1, 2, false, 11, 2}, {&e3, 8, 9, false, 6, 2},
      {&narrow, 1, 33, true, 32, 132},
  };
  for (const Case& c : cases) {
    const PoolTaskSplit s = pool_task_split(*c.f, c.n, c.threads, c.avx512);
    EXPECT_EQ(s.gate_up, c.gate_up) << c.f->gate_type << " n " << c.n << " threads " << c.threads;
    EXPECT_EQ(s.down, c.down) << c.f->gate_type << " n " << c.n << " threads " << c.threads;
  }
  EXPECT_DOUBLE_EQ(pool_task_split(q8, 1, 9, false).share, 2.0 / 3.0);
}

TEST(PoolTaskSplit, GroupsDivideTheTasksAndThreads) {
  const ActivationFormat q8 = layout(type_id::Q8_0, 256, 128);
  const PoolTaskSplit one{1, 1, 0.5}, many{48, 24, 0.5};
  struct Case {
    PoolTaskSplit s;
    int threads, groups;
    int gate_up, down, per_group;
  } cases[] = {
      {many, 9, 2, 24, 12, 4}, {many, 9, 3, 16, 8, 3}, {many, 9, 4, 12, 6, 2},
      {one, 9, 4, 1, 1, 2},    {one, 3, 4, 1, 1, 1},   {{200, 300, 0.5}, 9, 2, 64, 128, 4},
  };
  for (const Case& c : cases) {
    const PoolGroupSplit g = pool_group_split(c.s, q8, c.threads, c.groups);
    EXPECT_EQ(g.gate_up, c.gate_up) << c.groups;
    EXPECT_EQ(g.down, c.down) << c.groups;
    EXPECT_EQ(g.threads, c.per_group) << c.groups;
  }
}

// The tasks of the last batch stand in the claim word the dump prints: one
// Q8_0 expert on 3 workers and the host makes 21 + 11 tasks with the AVX2
// factor and 32 + 16 with the AVX-512 one.
TEST(PoolTaskSplit, TheFactorFollowsTheCpuLevel) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "this processor lacks the AVX2 level";
  const pooltest::Layer l = pooltest::make_layer(type_id::Q8_0, type_id::Q8_0, 256, 128, 1, 1, 5);
  pooltest::Jobs j = pooltest::make_jobs(l, 1, 1, false);
  ExpertPool pool(3, 2);
  {
    ScopedCpuLevelCap cap(CpuLevel::avx2);
    pool.run(l.f, j.jobs.data(), 1);
    EXPECT_NE(pooltest::dump_text(&pool).find("32 of 32 jobs claimed, 32 done"), std::string::npos)
        << pooltest::dump_text(&pool);
  }
  pool.run(l.f, j.jobs.data(), 1);
  const char* want = cpu_has_avx512() ? "48 of 48 jobs claimed, 48 done" : "32 of 32 jobs claimed, 32 done";
  EXPECT_NE(pooltest::dump_text(&pool).find(want), std::string::npos) << pooltest::dump_text(&pool);
}

}  // namespace
}  // namespace trevik::kernels::cpu
