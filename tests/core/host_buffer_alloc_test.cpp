// Host buffers (virtual-memory path and aligned path) and the mapping allowance.
#if defined(TREVIK_FLAVOUR_HOST)

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstring>

#include "core/host_buffer.h"
#include "core/memory_figures.h"
#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "platform/gpu/vmm.h"
#include "platform/process.h"

namespace trevik::core {
namespace {

constexpr uint64_t MiB = uint64_t{1} << 20;
constexpr uint64_t GiB = uint64_t{1} << 30;

// The adapter budget, the injected faults, the card set and the device caches outlive a single
// test, so they are put back on both sides of each one. Wherever the cards change here,
// configure_cards comes first and reset_device_caches follows.
class HostBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hostcuda::configure_cards("");
    trevik::platform::reset_device_caches();
  }
  // This runs even after a failed ASSERT has left the test body early. Removing the budget
  // callback here matters because one test installs a lambda that refers to a local of its loop.
  void TearDown() override {
    set_adapter_budget(nullptr);
    hostcuda::clear_faults();
    hostcuda::configure_cards("");
    trevik::platform::reset_device_caches();
  }
  // Every device's adapter gives the same figure.
  static void budget_for_all(uint64_t figure) {
    // The figure is captured by value because the callback is called after this function has
    // returned.
    set_adapter_budget([figure](int, bool, uint64_t& allowance, std::string& text) {
      allowance = figure;
      text = "budget";
      return true;
    });
  }
};

TEST_F(HostBufferTest, SizesAndTheAlignedPath) {
  HostBuffer b;
  // A size of zero counts as success but leaves no address, so callers cannot take a null address
  // alone as a failure.
  EXPECT_TRUE(b.allocate(0, true, true));
  EXPECT_EQ(b.address, nullptr);
  // The size is 2^64 - 2^21 + 1, one byte above the last multiple of 2 MiB that fits in 64 bits.
  // Rounding it up would wrap to 0, so the request has to be refused.
  EXPECT_FALSE(b.allocate(~uint64_t{0} - 2 * MiB + 2, false, true));
  EXPECT_EQ(b.address, nullptr);
  ASSERT_TRUE(b.allocate(3 * MiB, false, true));
  EXPECT_FALSE(b.vmm);
  EXPECT_EQ(b.bytes, 3 * MiB);
  EXPECT_EQ(b.mapped_bytes, 4 * MiB);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.address) % (2 * MiB), 0u);
  // The write covers all 4 MiB and not just the 3 MiB asked for, as the rounded tail must be
  // usable memory too.
  std::memset(b.address, 7, b.mapped_bytes);
  EXPECT_EQ(round_up_2mib(1), 2 * MiB);
  EXPECT_EQ(round_up_2mib(2 * MiB), 2 * MiB);
  EXPECT_EQ(round_up_2mib(0), 0u);
}

TEST_F(HostBufferTest, VirtualMemoryWithinTheAllowance) {
  // No adapter figure (this platform's own answer): the virtual-memory path is tried.
  HostBuffer b;
  ASSERT_TRUE(b.allocate(3 * MiB, true, true));
  EXPECT_TRUE(b.vmm);
  EXPECT_EQ(b.mapped_bytes, 4 * MiB);
  std::memset(b.address, 1, b.mapped_bytes);  // mapped read-write for the host

  // An allowance of 1 GiB cannot hold 2 GiB. The allocation still succeeds, on the aligned path,
  // so the allowance picks the path and does not limit the size.
  budget_for_all(1 * GiB);
  HostBuffer big;
  ASSERT_TRUE(big.allocate(2 * GiB, true, false));
  EXPECT_FALSE(big.vmm);
  EXPECT_EQ(big.mapped_bytes, 2 * GiB);
  // 3 MiB is mapped as 4 MiB, which equals this allowance exactly: a request that just fits is
  // accepted.
  budget_for_all(4 * MiB);
  HostBuffer fits;
  ASSERT_TRUE(fits.allocate(3 * MiB, true, true));
  EXPECT_TRUE(fits.vmm);

  // Moving hands the memory over; the source is empty.
  HostBuffer moved(std::move(fits));
  EXPECT_TRUE(moved.vmm);
  EXPECT_EQ(fits.address, nullptr);
  EXPECT_EQ(fits.mapped_bytes, 0u);
  moved = std::move(b);
  EXPECT_EQ(moved.bytes, 3 * MiB);
  EXPECT_EQ(b.address, nullptr);
}

TEST_F(HostBufferTest, RefusedVirtualMemoryFallsBackToTheAlignedPath) {
  // The refusal is not passed to the caller: allocate still returns true, and the log line is the
  // sign that the other path was taken. The 4 MiB mapping is about 0.004 GiB, hence 0.00 at two
  // decimals.
  hostcuda::inject_fault(hostcuda::FaultSite::vmm_create, 1);
  ::testing::internal::CaptureStderr();
  HostBuffer b;
  ASSERT_TRUE(b.allocate(3 * MiB, true, true));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(b.vmm);
  EXPECT_EQ(log,
            "trevik memory: warning: host VMM create at 0.00 of 0.00 GiB on CUDA0 failed (driver code 2)\n");

  // A card without host virtual memory: the aligned path, without a warning.
  hostcuda::configure_cards("5090:1g:nonuma");
  trevik::platform::reset_device_caches();
  ::testing::internal::CaptureStderr();
  HostBuffer plain;
  ASSERT_TRUE(plain.allocate(3 * MiB, true, true));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(plain.vmm);
  EXPECT_EQ(plain.mapped_bytes, 4 * MiB);
}

TEST_F(HostBufferTest, AllowanceIsTheSmallestOverTheDevicesInUse) {
  hostcuda::configure_cards("5090:1g,5090:1g,5090:1g");
  trevik::platform::reset_device_caches();
  // Device 0 is selected last so that it is the current one, which the single-device question
  // further down depends on.
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);  // devices 0 and 1 in use, 2 idle
  struct Case {
    uint64_t figures[3];
    uint64_t want;
    std::string text;
  };
  // In the first case device 1 wins with 4 GiB, although idle device 2 has just 1 GiB. In the
  // second, devices 0 and 1 tie at 4 GiB and the lower number is reported.
  const Case cases[] = {
      {{6 * GiB, 4 * GiB, 1 * GiB}, 4 * GiB, "CUDA1 budget 1 true"},
      {{4 * GiB, 4 * GiB, 1 * GiB}, 4 * GiB, "CUDA0 budget 0 true"},
  };
  for (const Case& c : cases) {
    // The text carries the device and the flag, so the expected strings show which device was
    // asked and how. The "CUDA1 " in front is added by mapping_allowance.
    set_adapter_budget([&c](int device, bool count, uint64_t& allowance, std::string& text) {
      allowance = c.figures[device];
      text = "budget " + std::to_string(device) + (count ? " true" : " false");
      return true;
    });
    uint64_t allowance = 0;
    std::string text;
    ASSERT_TRUE(mapping_allowance(allowance, text));
    EXPECT_EQ(allowance, c.want);
    EXPECT_EQ(text, c.text);
    // The current device alone, without counting reservations.
    ASSERT_TRUE(host_mapping_allowance(allowance, text, true));
    EXPECT_EQ(text, "CUDA0 budget 0 false");
  }
  set_adapter_budget(nullptr);
  // Nonzero starting values prove that a failed call clears both outputs.
  uint64_t allowance = 1;
  std::string text = "x";
  EXPECT_FALSE(mapping_allowance(allowance, text));  // this platform has no adapter budget
  EXPECT_EQ(allowance, 0u);
  EXPECT_EQ(text, "");
}

TEST_F(HostBufferTest, ARefusedContextMakesTheAllowanceZero) {
  hostcuda::configure_cards("5090:1g,5090:1g");
  trevik::platform::reset_device_caches();
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  // Only device 1 is broken, and both devices would report 8 GiB. The answer is a known zero with
  // a reason, not a failure and not device 0's figure.
  hostcuda::raise_sticky_error(1, cudaErrorLaunchFailure);
  budget_for_all(8 * GiB);
  uint64_t allowance = 1;
  std::string text;
  ASSERT_TRUE(mapping_allowance(allowance, text));
  EXPECT_EQ(allowance, 0u);
  EXPECT_EQ(text, std::string("CUDA1 context initialization refused: ") +
                      cudaGetErrorString(cudaErrorLaunchFailure));
  int current = -1;
  ASSERT_EQ(cudaGetDevice(&current), cudaSuccess);
  EXPECT_EQ(current, 0);  // the caller's device is kept
}

TEST_F(HostBufferTest, NoDeviceGivesNoAllowance) {
  platform::set_env("CUDA_VISIBLE_DEVICES", "");
  hostcuda::configure_cards("");
  trevik::platform::reset_device_caches();
  // With a figure on offer, the false result can only come from having no device.
  budget_for_all(GiB);
  uint64_t allowance = 5;
  std::string text;
  EXPECT_FALSE(mapping_allowance(allowance, text));
  EXPECT_EQ(allowance, 0u);
  // Looking for devices must not leave a pending error for the caller's next cudaGetLastError.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  // TearDown does not touch the environment, so devices are made visible again here for later
  // tests. The checks above are EXPECTs, which let the test reach this line.
  platform::set_env("CUDA_VISIBLE_DEVICES", "0,1,2,3,4,5,6,7");
}

TEST_F(HostBufferTest, CmaTightOnlyWithALargePool) {
  MemoryFigures f;
  read_cgroup_memory(f, "", "", "");
  // The expectation holds just for hosts with a small pool or none, so a host with 256 MiB or more
  // skips it.
  if (std::max(f.cma_free, f.cma_total) >= 256 * MiB) GTEST_SKIP() << "this host has a CMA pool";
  for (uint64_t n : {uint64_t{0}, GiB, ~uint64_t{0}}) EXPECT_FALSE(cma_tight(n)) << n;
}

}  // namespace
}  // namespace trevik::core

#endif
