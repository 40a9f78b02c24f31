// The pool's outputs equal the serial reference bit for bit, whatever the
// task split, the worker count, the active workers, the L3 groups and the
// part the host takes.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernels/cpu/expert_pool.h"
#include "platform/cpu_topology.h"
#include "pool_fixture.h"

namespace trevik::kernels::cpu {
namespace {

using namespace pooltest;

struct LayerCase {
  const char* name;
  ggml_type gate, down;
  int n_in, n_ff;
  bool aux;
  float limit;
};

const LayerCase layer_cases[] = {
    {"Q4_K", type_id::Q4_K, type_id::Q4_K, 256, 256, false, 0.0f},
    {"Q8_0", type_id::Q8_0, type_id::Q8_0, 256, 128, false, 7.0f},
    {"Q2_0_aux", type_id::Q2_0, type_id::Q2_0, 256, 192, true, 0.0f},
    {"Q2_0", type_id::Q2_0, type_id::Q2_0, 256, 192, false, 0.0f},
    {"MXFP8", type_id::MXFP8, type_id::MXFP8, 256, 256, false, 0.0f},
    {"IQ2_XXS", type_id::IQ2_XXS, type_id::IQ2_XXS, 256, 256, false, 0.0f},
    {"EXL3", type_id::EXL3_3, type_id::EXL3_3, 256, 256, false, 0.0f},
    // Input preparation in pieces of 512 inputs with a shorter last one, and
    // three 128-row finishing units.
    {"EXL3_uneven", type_id::EXL3_2, type_id::EXL3_2, 640, 384, false, 0.0f},
};

// The processors this process may run on (a taskset or cpuset gives fewer than the machine has):
// pools of that many workers and of twice as many.
int cores() {
  return std::max(1, static_cast<int>(platform::usable_processor_count()));
}

struct RunCase {
  int workers;
  int active;  // 0: all, -1: the calling thread alone
  int groups;  // 0: unpinned
  int experts;
  int rows;
  bool background;  // begin_batch / wait_batch instead of run
};

class PoolOutputs : public ::testing::TestWithParam<LayerCase> {
 protected:
  void SetUp() override {
    if (!cpu_has_avx2()) GTEST_SKIP() << "this processor lacks the AVX2 level";
  }

  void check(const RunCase& c) {
    const LayerCase& lc = GetParam();
    const Layer l = make_layer(lc.gate, lc.down, lc.n_in, lc.n_ff, 5, 11, 31, lc.limit);
    const Jobs want_jobs = make_jobs(l, c.experts, c.rows, lc.aux);
    const std::vector<float> want = serial_reference(l, want_jobs);
    Jobs j = make_jobs(l, c.experts, c.rows, lc.aux);
    ExpertPool pool(c.workers, 2);
    if (c.active > 0) {
      EXPECT_EQ(pool.set_active_workers(c.active), std::min(c.active, c.workers));
    } else if (c.active < 0) {
      pool.set_caller_only();
    }
    if (c.groups > 0) {
      ASSERT_TRUE(pool.pin_workers(processor_groups(c.groups)));
    }
    if (c.background) {
      EXPECT_EQ(pool.begin_batch(l.f, j.jobs.data(), c.experts), c.experts <= 96);
      pool.wait_batch();
    } else {
      pool.run(l.f, j.jobs.data(), c.experts);
    }
    const long at = first_difference(j.out, want);
    EXPECT_EQ(at, -1) << "workers " << c.workers << " active " << c.active << " groups " << c.groups
                      << " experts " << c.experts << " rows " << c.rows << " background " << c.background
                      << (at >= 0
                              ? " value " + std::to_string(j.out[at]) + " want " + std::to_string(want[at])
                              : "");
    EXPECT_EQ(pool.bytes_processed(), static_cast<std::uint64_t>(c.experts) * l.f.blob_bytes);
  }
};

TEST_P(PoolOutputs, EqualTheSerialReference) {
  const int n = cores();
  // A pinned pool has a worker for every group at least, however few processors there are.
  const int n3 = std::max(n, 3), n4 = std::max(n, 4);
  const RunCase cases[] = {
      {1, 0, 0, 1, 1, false},      {1, 0, 0, 37, 3, true},     {3, 0, 0, 1, 8, false},
      {3, 0, 0, 37, 5, true},      {n, 0, 0, 96, 2, false},    {n, 0, 0, 97, 1, true},
      {2 * n, 0, 0, 37, 8, false}, {2 * n, 0, 0, 96, 4, true}, {n, 2, 0, 37, 7, false},
      {n, 1, 0, 9, 8, true},       {4, 9, 0, 5, 6, false},     {4, 0, 2, 37, 3, true},
      {n3, 0, 3, 96, 8, true},     {n4, 0, 4, 1, 1, true},     {5, 0, 2, 97, 2, true},
      {6, 0, 3, 12, 5, false},     {3, -1, 0, 13, 5, false},   {1, -1, 0, 9, 2, true},
  };
  for (const RunCase& c : cases) check(c);
}

INSTANTIATE_TEST_SUITE_P(Layers, PoolOutputs, ::testing::ValuesIn(layer_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// One pool serves layers of different types and sizes one after another,
// with the active workers changed in between, through both entries.
TEST(PoolOutputsMixed, LayersAndWorkersChangeBetweenBatches) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "this processor lacks the AVX2 level";
  ExpertPool pool(4, 2);
  int round = 0;
  for (const LayerCase& lc : layer_cases) {
    const Layer l = make_layer(lc.gate, lc.down, lc.n_in, lc.n_ff, 3, 9, 100 + round, lc.limit);
    const int experts = 1 + 13 * round, rows = 1 + round % 8;
    const Jobs want_jobs = make_jobs(l, experts, rows, lc.aux);
    const std::vector<float> want = serial_reference(l, want_jobs);
    EXPECT_EQ(pool.set_active_workers(1 + round % 4), 1 + round % 4);
    Jobs j = make_jobs(l, experts, rows, lc.aux);
    if (round % 2 == 0) {
      pool.run(l.f, j.jobs.data(), experts);
    } else {
      EXPECT_TRUE(pool.begin_batch(l.f, j.jobs.data(), experts));
      pool.wait_batch();
    }
    EXPECT_EQ(first_difference(j.out, want), -1) << lc.name;
    ++round;
  }
}

// With the level capped at AVX2 (the smaller task factor and the AVX2 row
// kernels on a processor with AVX-512) the pool still matches the reference.
TEST(PoolOutputsMixed, CappedLevelMatchesTheReference) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "this processor lacks the AVX2 level";
  for (CpuLevel cap : {CpuLevel::avx2}) {
    for (const LayerCase& lc : {layer_cases[0], layer_cases[2], layer_cases[6]}) {
      const Layer l = make_layer(lc.gate, lc.down, lc.n_in, lc.n_ff, 3, 5, 7, lc.limit);
      ScopedCpuLevelCap capped(cap);
      const Jobs want_jobs = make_jobs(l, 7, 3, lc.aux);
      const std::vector<float> want = serial_reference(l, want_jobs);
      Jobs j = make_jobs(l, 7, 3, lc.aux);
      ExpertPool pool(3, 2);
      pool.run(l.f, j.jobs.data(), 7);
      EXPECT_EQ(first_difference(j.out, want), -1) << lc.name << " cap " << static_cast<int>(cap);
    }
  }
}

}  // namespace
}  // namespace trevik::kernels::cpu
