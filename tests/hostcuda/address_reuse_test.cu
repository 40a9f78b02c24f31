// The stand-in's address reuse: while it is on, a freed device allocation is handed back to the
// next allocation of its size on its card (the last freed first, its bytes as they were), its
// memory counts as free meanwhile, and an allocation of another size or on another card gets
// memory of its own.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <hostcuda/testing.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hc = trevik::hostcuda;

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

namespace {

class AddressReuse : public testing::Test {
 protected:
  void SetUp() override { hc::configure_cards("5090:8g,5090:8g"); }
  void TearDown() override {
    hc::set_device_address_reuse(false);
    hc::configure_from_environment();
  }
};

// Sizes below and above the stand-in's threshold for a mapping of its own (64 KiB).
TEST_F(AddressReuse, AFreedBlockIsHandedBackToTheNextAllocationOfItsSize) {
  for (const size_t bytes : {size_t{4096}, size_t{3} << 20}) {
    SCOPED_TRACE(bytes);
    hc::set_device_address_reuse(true);
    CUDA_OK(cudaSetDevice(0));
    size_t free_before = 0, total = 0;
    CUDA_OK(cudaMemGetInfo(&free_before, &total));
    void *first = nullptr, *second = nullptr;
    CUDA_OK(cudaMalloc(&first, bytes));
    CUDA_OK(cudaMalloc(&second, bytes));
    const std::vector<uint8_t> pattern(bytes, 0x5a);
    CUDA_OK(cudaMemcpy(first, pattern.data(), bytes, cudaMemcpyHostToDevice));
    CUDA_OK(cudaFree(second));
    CUDA_OK(cudaFree(first));
    size_t free_after = 0;
    CUDA_OK(cudaMemGetInfo(&free_after, &total));
    EXPECT_EQ(free_after, free_before);  // kept memory is not charged to the card
    // Another size gets memory of its own, and so does the same size on the other card.
    void *other_size = nullptr, *other_card = nullptr;
    CUDA_OK(cudaMalloc(&other_size, bytes + 512));
    EXPECT_NE(other_size, first);
    EXPECT_NE(other_size, second);
    CUDA_OK(cudaSetDevice(1));
    CUDA_OK(cudaMalloc(&other_card, bytes));
    EXPECT_NE(other_card, first);
    EXPECT_NE(other_card, second);
    CUDA_OK(cudaFree(other_card));
    CUDA_OK(cudaSetDevice(0));
    // The last freed first, with its bytes.
    void *again = nullptr, *then = nullptr;
    CUDA_OK(cudaMalloc(&again, bytes));
    CUDA_OK(cudaMalloc(&then, bytes));
    EXPECT_EQ(again, first);
    EXPECT_EQ(then, second);
    std::vector<uint8_t> seen(bytes);
    CUDA_OK(cudaMemcpy(seen.data(), again, bytes, cudaMemcpyDeviceToHost));
    EXPECT_EQ(seen, pattern);
    for (void* p : {other_size, again, then}) CUDA_OK(cudaFree(p));
    hc::set_device_address_reuse(false);
  }
}

}  // namespace
