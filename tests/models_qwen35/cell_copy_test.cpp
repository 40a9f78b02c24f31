#include "dense/cell_copy.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "dense/cuda_copy.h"
#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "tests/support/emulated_cards.h"

namespace trevik::dense {
namespace {

class CellCopy : public ::testing::Test {
 protected:
  // The emulated cards for the test, the device caches reset on the way in and out.
  trevik::testing_support::ScopedCards cards_{"sm120:1g"};
};

// Five resident rows of 24 bytes, 64 bytes apart, then 40 streamed bytes in page-locked memory.
TEST_F(CellCopy, ResidentRowsThenStreamedBytesAndBack) {
  const uint64_t row = 24, pitch = 64, rows = 5, resident = row * rows, streamed = 40;
  std::vector<uint8_t> laid(pitch * rows, 0xEE);
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t b = 0; b < row; ++b) laid[r * pitch + b] = static_cast<uint8_t>(r * row + b);
  void* plane = nullptr;
  ASSERT_EQ(cudaMalloc(&plane, laid.size()), cudaSuccess);
  ASSERT_EQ(cuda_copy(plane, laid.data(), laid.size(), cudaMemcpyHostToDevice), cudaSuccess);
  void* host = nullptr;
  ASSERT_EQ(cudaHostAlloc(&host, streamed, cudaHostAllocPortable | cudaHostAllocMapped), cudaSuccess);
  for (uint64_t i = 0; i < streamed; ++i) static_cast<uint8_t*>(host)[i] = static_cast<uint8_t>(resident + i);

  core::ConversationBuffer pieces;
  ASSERT_TRUE(kv_copy_out(plane, host, resident, pieces, resident + streamed, row, pitch));
  ASSERT_EQ(pieces.size(), resident + streamed);
  std::vector<uint8_t> flat(resident + streamed);
  ASSERT_TRUE(pieces.read(flat.data(), 0, flat.size()));
  std::vector<uint8_t> want(flat.size());
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(flat, want);

  // Back in, into cleared places: the rows keep their pitch and the gaps stay untouched.
  ASSERT_EQ(cudaMemset(plane, 0xEE, laid.size()), cudaSuccess);
  std::fill_n(static_cast<uint8_t*>(host), streamed, 0);
  ASSERT_TRUE(kv_copy_in(plane, host, resident, pieces, resident + streamed, row, pitch));
  std::vector<uint8_t> back(laid.size());
  ASSERT_EQ(cuda_copy(back.data(), plane, back.size(), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back, laid);
  EXPECT_EQ(static_cast<uint8_t*>(host)[streamed - 1], resident + streamed - 1);

  // A buffer holding fewer bytes than asked is refused before anything is written.
  core::ConversationBuffer short_pieces;
  short_pieces.resize(10);
  EXPECT_FALSE(kv_copy_in(plane, host, resident, short_pieces, resident + streamed, row, pitch));
  cudaFree(plane);
  cudaFreeHost(host);
}

}  // namespace
}  // namespace trevik::dense
