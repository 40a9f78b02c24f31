// Shared set-up of the expert storage tests: emulated cards, faults and a fake meminfo and
// control-group tree in place of this machine's, so that no figure depends on its RAM.
#pragma once

#include <cuda.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/memory_figures.h"
#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "tests/support/fake_host.h"

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

namespace trevik::core::testing_support {

using test::FakeHost;

inline constexpr uint64_t kMiB = uint64_t{1} << 20;
inline constexpr uint64_t kGiB = uint64_t{1} << 30;

// Restores the emulated cards, NVML and the faults after each test.
class CardEnv : public ::testing::Test {
 protected:
  void TearDown() override {
    cudaDeviceSynchronize();
    cudaGetLastError();
    hostcuda::set_nvml_present(true);
    hostcuda::clear_faults();
    hostcuda::configure_cards("");
    trevik::platform::reset_device_caches();
  }
};

// A card without host virtual memory and no RAM reserve: the fake host alone decides every
// RAM figure.
class NoReserveEnv : public CardEnv {
 protected:
  void SetUp() override {
    hostcuda::configure_cards("5090:sm4:1g:nonuma");
    trevik::platform::reset_device_caches();
    saved_guard_ = ram_guard_bytes();
    set_ram_guard(0);
  }
  void TearDown() override {
    set_ram_guard(saved_guard_);
    CardEnv::TearDown();
  }

 private:
  uint64_t saved_guard_ = 0;
};

}  // namespace trevik::core::testing_support
