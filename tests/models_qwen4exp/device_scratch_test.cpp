// The device scratch arena: the step of a take, measuring then carving, a take that does not
// fit, and separate allocations.
#include "models/qwen4exp/serve/device_scratch.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <vector>

#include "hostcuda/testing.h"

namespace trevik::test {
namespace {

using models::qwen4exp::DeviceScratch;

TEST(DeviceScratch, StepRoundsUpAndAddsSpare) {
  const struct { uint64_t n, step; } cases[] = {{0, 256}, {1, 512}, {255, 512}, {256, 512}, {257, 768}, {512, 768}};
  for (const auto& c : cases) EXPECT_EQ(DeviceScratch::step(c.n), c.step) << c.n;
}

// The layout the prompt path would run: mixed element sizes, odd counts.
void layout(DeviceScratch& s, bool& ok, std::vector<void*>& out) {
  out = {s.take_f32(2048, ok), s.take_f16(77, ok), s.take_bytes(0, ok), s.take_bytes(1, ok), s.take_f32(3, ok)};
}

TEST(DeviceScratch, MeasuredTotalCarvesExactly) {
  DeviceScratch m;
  m.measuring = true;
  m.used = 1000;  // a caller's fixed start amount is kept
  bool ok = true;
  std::vector<void*> got;
  layout(m, ok, got);
  EXPECT_TRUE(ok);
  for (void* p : got) EXPECT_EQ(p, nullptr);
  const uint64_t total = m.used - 1000;
  EXPECT_EQ(total, 8448u + 512 + 256 + 512 + 512);

  void* block = nullptr;
  ASSERT_EQ(cudaMalloc(&block, total), cudaSuccess);
  std::vector<void*> separate;
  DeviceScratch c{static_cast<uint8_t*>(block), total, 0, false, &separate};
  layout(c, ok, got);
  EXPECT_TRUE(ok);
  EXPECT_EQ(c.used, total);
  EXPECT_TRUE(separate.empty());
  uint64_t at = 0;
  const uint64_t bytes[] = {8192, 154, 0, 1, 12};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(static_cast<uint8_t*>(got[i]) - static_cast<uint8_t*>(block), static_cast<ptrdiff_t>(at)) << i;
    at += DeviceScratch::step(bytes[i]);
  }
  // The zero-byte take still has an address of its own.
  EXPECT_NE(got[2], got[3]);
  // One more take of anything no longer fits.
  EXPECT_EQ(c.take_bytes(0, ok), nullptr);
  EXPECT_FALSE(ok);
  cudaFree(block);
}

TEST(DeviceScratch, TakeThatDoesNotFitLeavesUsedAndLaterSmallerTakesFit) {
  std::vector<uint8_t> dummy(1);  // carving never touches the bytes
  DeviceScratch c{dummy.data(), 1024, 0, false, nullptr};
  bool ok = true;
  EXPECT_NE(c.take_bytes(300, ok), nullptr);  // 768
  EXPECT_EQ(c.take_bytes(300, ok), nullptr);
  EXPECT_FALSE(ok);
  EXPECT_EQ(c.used, 768u);
  EXPECT_EQ(c.take_bytes(0, ok), dummy.data() + 768);  // its 256 still fit
  EXPECT_FALSE(ok);                                      // the flag stays cleared
  EXPECT_EQ(c.used, 1024u);
  // Counts whose bytes pass 64 bits fail in every mode, even measuring.
  bool big = true;
  DeviceScratch m;
  m.measuring = true;
  EXPECT_EQ(m.take_f32(UINT64_MAX / 2, big), nullptr);
  EXPECT_FALSE(big);
  EXPECT_EQ(m.used, 0u);
}

TEST(DeviceScratch, SeparateAllocationsAreRecordedForTheOwner) {
  std::vector<void*> owned;
  DeviceScratch a{nullptr, 0, 0, false, &owned};
  bool ok = true;
  void* x = a.take_f32(100, ok);
  void* y = a.take_bytes(0, ok);
  EXPECT_TRUE(ok);
  ASSERT_NE(x, nullptr);
  ASSERT_NE(y, nullptr);
  EXPECT_NE(x, y);
  EXPECT_EQ(owned, (std::vector<void*>{x, y}));
  EXPECT_EQ(a.used, 768u + 256u);
  // The whole step is usable: a write to its last byte lands.
  ASSERT_EQ(cudaMemset(static_cast<uint8_t*>(x) + 767, 1, 1), cudaSuccess);
  for (void* p : owned) cudaFree(p);
}

TEST(DeviceScratch, RefusedAllocationClearsTheFlagAndRecordsNothing) {
  std::vector<void*> owned;
  DeviceScratch a{nullptr, 0, 0, false, &owned};
  bool ok = true;
  hostcuda::inject_fault(hostcuda::FaultSite::device_alloc, 1);
  EXPECT_EQ(a.take_bytes(64, ok), nullptr);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(owned.empty());
  EXPECT_EQ(a.used, 0u);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  hostcuda::clear_faults();
}

}  // namespace
}  // namespace trevik::test
