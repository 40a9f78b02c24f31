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
#include "platform/cgroup_paths.h"
#include "tests/support/temp_tree.h"

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

namespace trevik::core::testing_support {

inline constexpr uint64_t kMiB = uint64_t{1} << 20;
inline constexpr uint64_t kGiB = uint64_t{1} << 30;

// A host whose RAM the test chooses: MemAvailable (and CmaFree) in a fake meminfo, and
// optionally a version 2 control group with a memory limit.
class FakeHost {
 public:
  explicit FakeHost(uint64_t available, uint64_t cma_free = 0, uint64_t limit = 0, uint64_t usage = 0) {
    set(available, cma_free, limit, usage);
  }
  ~FakeHost() { platform::clear_host_cgroup_paths_override(); }
  void set(uint64_t available, uint64_t cma_free = 0, uint64_t limit = 0, uint64_t usage = 0) {
    const uint64_t kb = 1024;
    tree_.write("meminfo", "MemTotal: " + std::to_string((available + cma_free) / kb * 2) +
                               " kB\nMemFree: " + std::to_string(available / kb) +
                               " kB\nMemAvailable: " + std::to_string(available / kb) +
                               " kB\nCmaTotal: " + std::to_string(cma_free / kb) +
                               " kB\nCmaFree: " + std::to_string(cma_free / kb) + " kB\n");
    tree_.write("cgroup", "0::/engine\n");
    tree_.mkdir("root/engine");
    tree_.write("root/engine/memory.max", limit ? std::to_string(limit) + "\n" : "max\n");
    tree_.write("root/engine/memory.current", std::to_string(usage) + "\n");
    tree_.write("root/engine/memory.stat", "file 0\ninactive_file 0\nfile_dirty 0\nfile_writeback 0\n");
    platform::override_host_cgroup_paths({tree_.path("meminfo"), tree_.path("cgroup"), tree_.path("root")});
  }

 private:
  test::TempTree tree_;
};

// Restores the emulated cards, NVML and the faults after each test.
class CardEnv : public ::testing::Test {
 protected:
  void TearDown() override {
    cudaDeviceSynchronize();
    cudaGetLastError();
    hostcuda::set_nvml_present(true);
    hostcuda::clear_faults();
    hostcuda::configure_cards("");
  }
};

// A card without host virtual memory and no RAM reserve: the fake host alone decides every
// RAM figure.
class NoReserveEnv : public CardEnv {
 protected:
  void SetUp() override {
    hostcuda::configure_cards("5090:sm4:1g:nonuma");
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
