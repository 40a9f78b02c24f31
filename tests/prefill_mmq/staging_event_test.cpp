// The expert staging readers reuse a buffer only once the card has copied out of it: item 32 of a
// list goes into buffer 0, and waits for the copy of item 0 that the consumer queued from there,
// even after the consumer is done with item 0.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "prefill/staging/expert_staging.h"

namespace staging_event_test {

using trevik::prefill::ExpertStaging;
using trevik::prefill::StagingItem;

constexpr uint64_t kBlob = 64;

// Stands for a copy out of a staging buffer still running on the card: the stream's work behind
// it waits until the test lets it go.
void CUDART_CB hold(void* gate) {
  auto* open = static_cast<std::atomic<bool>*>(gate);
  while (!open->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(ExpertStagingBuffers, TheThirtyThirdItemWaitsForTheCardsCopyOutOfTheFirstBuffer) {
  constexpr int n = ExpertStaging::kBuffers + 1;
  std::vector<std::vector<uint8_t>> blobs(n);
  std::vector<StagingItem> items(n);
  for (int d = 0; d < n; ++d) {
    blobs[static_cast<size_t>(d)].assign(kBlob, static_cast<uint8_t>(d + 1));
    items[static_cast<size_t>(d)] = {blobs[static_cast<size_t>(d)].data(), kBlob, -1, 0};
  }
  ExpertStaging s;
  ASSERT_TRUE(s.start(kBlob, 2));
  std::string error;
  ASSERT_TRUE(s.submit(items, error)) << error;
  for (int d = 0; d < ExpertStaging::kBuffers; ++d) ASSERT_TRUE(s.wait_ready(d));
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream));
  std::atomic<bool> open{false};
  ASSERT_EQ(cudaSuccess, cudaLaunchHostFunc(stream, hold, &open));
  ASSERT_EQ(cudaSuccess, cudaEventRecord(s.event(0), stream));
  s.consume(1);  // the consumer is done with item 0; the card's copy of it is not
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(s.ready(32)) << "buffer 0 refilled while the card may still copy out of it";
  EXPECT_EQ(blobs[0][0], static_cast<const uint8_t*>(s.buffer(0))[0]);
  open.store(true);
  ASSERT_TRUE(s.wait_ready(32));
  EXPECT_EQ(0, std::memcmp(blobs[32].data(), s.buffer(32), kBlob));
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(stream));
  s.consume(n);
  cudaStreamDestroy(stream);
}

}  // namespace staging_event_test
