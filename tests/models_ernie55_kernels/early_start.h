// Early start: a launcher's kernels run right behind a primary that lets its dependents start at
// once and writes their input only some milliseconds later. A kernel that reads that input
// before its grid-dependency wait then reads the old (zero) bytes, so its outputs differ from
// those of the same launch in plain stream order.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hostcuda/testing.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"
#include "trevik/kernels/sync.h"

namespace trevik::models::ernie55::test {

namespace early_detail {
namespace {
__global__ void late_copy_kernel(const uint8_t* src, uint8_t* dst, int64_t n) {
  kernels::launch_dependents();
  const unsigned long long start = kernels::global_timer_ns();
  while (kernels::global_timer_ns() - start < 5000000ull) __nanosleep(100000);
  for (int64_t i = threadIdx.x; i < n; i += blockDim.x) dst[i] = src[i];
}
}  // namespace
}  // namespace early_detail

struct Span {
  void* p;
  size_t bytes;
};

// A launcher under test: `input` is written late from `source` (device bytes of the same
// size); `outputs` are cleared before each run and compared after.
struct EarlyCase {
  std::string name;
  Span input;
  const void* source;
  std::vector<Span> outputs;
  std::function<void(cudaStream_t)> launch;
};

inline std::vector<uint8_t> run_case(const EarlyCase& c, cudaStream_t s) {
  cudaMemsetAsync(c.input.p, 0, c.input.bytes, s);
  for (const Span& o : c.outputs) cudaMemsetAsync(o.p, 0, o.bytes, s);
  kernels::LaunchShape shape;
  shape.block = dim3(128);
  shape.stream = s;
  (void)kernels::launch(shape, early_detail::late_copy_kernel, static_cast<const uint8_t*>(c.source),
                        static_cast<uint8_t*>(c.input.p), static_cast<int64_t>(c.input.bytes));
  c.launch(s);
  EXPECT_EQ(cudaSuccess, cudaStreamSynchronize(s));
  std::vector<uint8_t> all;
  for (const Span& o : c.outputs) {
    std::vector<uint8_t> b(o.bytes);
    cudaMemcpy(b.data(), o.p, o.bytes, cudaMemcpyDeviceToHost);
    all.insert(all.end(), b.begin(), b.end());
  }
  return all;
}

// Runs every case in stream order and started early; each must give the same bytes both ways
// and must not be all zero.
inline void expect_waits(const std::vector<EarlyCase>& cases) {
  cudaStream_t s;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&s));
  std::vector<std::vector<uint8_t>> serial;
  for (const EarlyCase& c : cases) serial.push_back(run_case(c, s));
  const kernels::PdlState saved = kernels::pdl_state();
  kernels::pdl_state().allowed = true;
  kernels::pdl_state().plain_left = 0;
  hostcuda::set_programmatic_launch(hostcuda::ProgrammaticLaunch::early_start);
  const int before = kernels::pdl_state().launches;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const int launches = kernels::pdl_state().launches;
    const auto early = run_case(cases[i], s);
    EXPECT_GT(kernels::pdl_state().launches, launches) << "no dependent launch";
    EXPECT_TRUE(early == serial[i]) << "read before the wait";
    bool any = false;
    for (uint8_t b : serial[i]) any = any || b != 0;
    EXPECT_TRUE(any) << "the case's outputs are all zero";
  }
  EXPECT_GT(kernels::pdl_state().launches, before);
  hostcuda::set_programmatic_launch(hostcuda::ProgrammaticLaunch::serial);
  kernels::pdl_state() = saved;
  cudaStreamDestroy(s);
}

}  // namespace trevik::models::ernie55::test
