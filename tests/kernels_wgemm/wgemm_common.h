// Shared helpers of the window GEMM tests: the weight formats the references decode.
#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "../support/device_vector.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"
#include "trevik/kernels/sync.h"
#if defined(TREVIK_FLAVOUR_HOST)
#include "hostcuda/testing.h"
#endif

namespace wgemm_test {

template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;
using trevik::testing_support::bf16_rn;
using trevik::testing_support::bf16_value;
using trevik::testing_support::e4m3_value;
using trevik::testing_support::half_value;

inline float e2m1_value(int c) {
  static const float mags[8] = {0, 0.5f, 1, 1.5f, 2, 3, 4, 6};
  return c & 8 ? -mags[c & 7] : mags[c & 7];
}

// Random E4M3 bytes of modest magnitude (exponent field 4..9), either sign.
inline uint8_t random_e4m3(std::mt19937& g) {
  return static_cast<uint8_t>((g() % 2) << 7 | (4 + g() % 6) << 3 | g() % 8);
}

#if defined(TREVIK_FLAVOUR_HOST)
namespace {
// A primary kernel that lets its dependents start at once and copies `n` bytes from src to dst
// only some 20 ms later, so that a dependent reading dst before its grid-dependency wait sees
// dst's old bytes.
__global__ void late_copy_kernel(const uint8_t* src, uint8_t* dst, int64_t n) {
  trevik::kernels::launch_dependents();
  const unsigned long long start = trevik::kernels::global_timer_ns();
  while (trevik::kernels::global_timer_ns() - start < 20000000ull) __nanosleep(100000);
  for (int64_t i = threadIdx.x; i < n; i += blockDim.x) dst[i] = src[i];
}
}  // namespace

// Zeroes dst, copies `bytes` from src into it with a late primary kernel, then runs `product`
// (which reads dst and enqueues on s), once in stream order and once started as early as a card
// may; returns what `result` reads after each run.
template <class Product, class Result>
auto serial_and_early(const void* src, void* dst, size_t bytes, cudaStream_t s, Product product,
                      Result result) {
  const auto run = [&] {
    cudaMemsetAsync(dst, 0, bytes, s);
    trevik::kernels::LaunchShape shape;
    shape.block = dim3(128);
    shape.stream = s;
    (void)trevik::kernels::launch(shape, late_copy_kernel, static_cast<const uint8_t*>(src),
                                  static_cast<uint8_t*>(dst), static_cast<int64_t>(bytes));
    product();
    EXPECT_EQ(cudaSuccess, cudaStreamSynchronize(s));
    return result();
  };
  auto serial = run();
  const trevik::kernels::PdlState saved = trevik::kernels::pdl_state();
  trevik::kernels::pdl_state().allowed = true;
  trevik::kernels::pdl_state().plain_left = 0;
  trevik::hostcuda::set_programmatic_launch(trevik::hostcuda::ProgrammaticLaunch::early_start);
  auto early = run();
  trevik::hostcuda::set_programmatic_launch(trevik::hostcuda::ProgrammaticLaunch::serial);
  trevik::kernels::pdl_state() = saved;
  return std::make_pair(serial, early);
}
#endif

}  // namespace wgemm_test
