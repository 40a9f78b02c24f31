// The expert stream of a prompt chunk on emulated cards: the list of experts the main card lacks
// in layer order, the copy thread's blobs in the ring slots staying one ring ahead of the
// releases, the stop of a waiting thread, and the refusals.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "../support/emulated_cards.h"
#include "models/qwen4exp/prefill/expert_stream.h"

namespace qwen4exp_expert_stream_test {

using trevik::models::qwen4exp::ExpertRing;
using trevik::models::qwen4exp::ExpertStream;
using trevik::models::qwen4exp::StreamSources;

struct Ring {
  ExpertRing ring;
  Ring(int slots, size_t bytes) {
    for (int s = 0; s < slots; ++s) {
      uint8_t* p = nullptr;
      EXPECT_EQ(cudaSuccess, cudaMalloc(&p, bytes));
      cudaEvent_t r, f;
      EXPECT_EQ(cudaSuccess, cudaEventCreateWithFlags(&r, cudaEventDisableTiming));
      EXPECT_EQ(cudaSuccess, cudaEventCreateWithFlags(&f, cudaEventDisableTiming));
      ring.slots.push_back(p);
      ring.ready.push_back(r);
      ring.free.push_back(f);
    }
    ring.used.assign(static_cast<size_t>(slots), 0);
    ring.order.assign(static_cast<size_t>(slots), 0);
  }
  ~Ring() {
    for (size_t s = 0; s < ring.slots.size(); ++s) {
      cudaFree(ring.slots[s]);
      cudaEventDestroy(ring.ready[s]);
      cudaEventDestroy(ring.free[s]);
    }
  }
};

uint64_t bytes_of(int32_t layer) { return 256 + 64 * static_cast<uint64_t>(layer); }

// Three layers of four experts, the range [1, 3): (1,0) and (2,3) resident, (1,1) held by the peer
// share's tier, (2,1) on the second card, (1,2) and (2,0) in RAM, (1,3) and (2,2) staged.
struct Layers {
  std::map<std::pair<int, int>, std::vector<uint8_t>> blobs;
  uint8_t* remote = nullptr;
  StreamSources src;
  Layers() {
    for (int l = 0; l < 3; ++l)
      for (int e = 0; e < 4; ++e) {
        std::vector<uint8_t> b(bytes_of(l));
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + l * 31 + e * 5 + 1);
        blobs[{l, e}] = b;
      }
    EXPECT_EQ(cudaSuccess, cudaSetDevice(1));
    EXPECT_EQ(cudaSuccess, cudaMalloc(&remote, bytes_of(2)));
    EXPECT_EQ(cudaSuccess, cudaMemcpy(remote, blobs[{2, 1}].data(), bytes_of(2), cudaMemcpyHostToDevice));
    EXPECT_EQ(cudaSuccess, cudaSetDevice(0));
    src.n_layers = 3;
    src.experts = 4;
    src.layer_begin = 1;
    src.layer_end = 3;
    src.resident = [](int l, int e) { return (l == 1 && e == 0) || (l == 2 && e == 3); };
    src.share_tier = [](int l, int e) { return l == 1 && e == 1; };
    src.remote = [this](int l, int e) -> const void* { return l == 2 && e == 1 ? remote : nullptr; };
    src.blob = [this](int l, int e) -> const uint8_t* { return blobs[{l, e}].data(); };
    src.ram_resident = [](int l, int e) { return (l == 1 && e == 2) || (l == 2 && e == 0); };
    src.blob_bytes = bytes_of;
  }
};

TEST(ExpertStream, CopiesEveryListedBlobOneRingAhead) {
  trevik::testing_support::ScopedCards cards("5090:sm2:1g,5090:sm2:1g");
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  Layers layers;
  Ring ring(2, bytes_of(2));
  trevik::prefill::ExpertStaging staging;
  ASSERT_TRUE(staging.start(bytes_of(2), 2));
  cudaStream_t copy = nullptr, compute = nullptr;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&copy));
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&compute));
  {
    ExpertStream stream;
    std::string error;
    ASSERT_TRUE(stream.start(layers.src, &ring.ring, &staging, 0, 1, copy, error)) << error;
    const std::vector<std::pair<int, int>> want = {{1, 2}, {1, 3}, {2, 0}, {2, 1}, {2, 2}};
    const std::vector<int> staged = {-1, 0, -1, -1, 1};
    ASSERT_EQ(want.size(), stream.entries().size());
    for (size_t n = 0; n < want.size(); ++n) {
      EXPECT_EQ(want[n].first, stream.entries()[n].layer) << n;
      EXPECT_EQ(want[n].second, stream.entries()[n].expert) << n;
      EXPECT_EQ(staged[n], stream.entries()[n].staging_index) << n;
    }
    EXPECT_EQ(0, stream.first(0));
    EXPECT_EQ(0, stream.first(1));
    EXPECT_EQ(2, stream.first(2));
    EXPECT_EQ(5, stream.first(3));
    std::vector<std::vector<uint8_t>> got;
    for (int64_t n = 0; n < 5; ++n) {
      stream.wait_issued(n);
      EXPECT_LE(stream.issued(), n + 2) << "at most one ring of two slots ahead";
      ASSERT_EQ(cudaSuccess, cudaStreamWaitEvent(compute, stream.ready_event(n), 0));
      got.emplace_back(bytes_of(want[n].first));
      ASSERT_EQ(cudaSuccess, cudaMemcpyAsync(got.back().data(), stream.slot(n), got.back().size(),
                                             cudaMemcpyDeviceToHost, compute));
      ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(compute));  // the host reads the bytes before the release
      stream.release(n, compute);
    }
    stream.join();
    for (size_t n = 0; n < want.size(); ++n) EXPECT_EQ(layers.blobs[want[n]], got[n]) << "entry " << n;
    EXPECT_EQ(5, stream.copied());
    EXPECT_EQ(3, stream.copied_straight());
  }
  cudaStreamDestroy(copy);
  cudaStreamDestroy(compute);
  ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
  cudaFree(layers.remote);
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
}

// A list longer than the ring with nothing released: the thread waits for room until stopped.
TEST(ExpertStream, StopReleasesAWaitingThread) {
  trevik::testing_support::ScopedCards cards("5090:sm2:1g,5090:sm2:1g");
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  Layers layers;
  layers.src.ram_resident = [](int, int) { return true; };
  Ring ring(2, bytes_of(2));
  cudaStream_t copy = nullptr;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&copy));
  ExpertStream stream;
  std::string error;
  ASSERT_TRUE(stream.start(layers.src, &ring.ring, nullptr, 0, 1, copy, error)) << error;
  stream.wait_issued(1);
  EXPECT_EQ(2, stream.issued());
  stream.stop();
  EXPECT_EQ(2, stream.issued()) << "no copy past the ring without a release";
  // A second start on the same stream: the list again, a fresh count.
  ASSERT_TRUE(stream.start(layers.src, &ring.ring, nullptr, 0, 1, copy, error)) << error;
  EXPECT_EQ(5u, stream.entries().size());
  stream.wait_issued(1);
  stream.stop();
  cudaStreamSynchronize(copy);
  cudaStreamDestroy(copy);
  ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
  cudaFree(layers.remote);
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
}

// A release of several entries records one free event, that of the last entry's slot, and every
// released slot's order entry names it (the copy stream fills the slots in order); the ring's
// release of a batch's slots does the same with the slots it is given.
TEST(ExpertStream, AReleaseNamesTheLastSlotsEvent) {
  trevik::testing_support::ScopedCards cards("5090:sm2:1g,5090:sm2:1g");
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  Layers layers;
  layers.src.ram_resident = [](int, int) { return true; };
  Ring ring(4, bytes_of(2));
  cudaStream_t copy = nullptr, compute = nullptr;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&copy));
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&compute));
  {
    ExpertStream stream;
    std::string error;
    ASSERT_TRUE(stream.start(layers.src, &ring.ring, nullptr, 0, 1, copy, error)) << error;
    ASSERT_EQ(5u, stream.entries().size());
    stream.wait_issued(3);
    EXPECT_EQ(4, stream.issued()) << "entry 4 waits for room";
    stream.release(2, compute);
    EXPECT_EQ(3, stream.consumed());
    EXPECT_EQ((std::vector<int32_t>{2, 2, 2, 0}), ring.ring.order);
    stream.wait_issued(4);
    stream.release(4, compute);  // entries 3 and 4 (slots 3 and 0)
    EXPECT_EQ(5, stream.consumed());
    EXPECT_EQ((std::vector<int32_t>{0, 2, 2, 0}), ring.ring.order);
    stream.join();
  }
  const int32_t batch[2] = {3, 1};
  ring.ring.release(batch, 2, compute);
  EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 1}), ring.ring.order);
  EXPECT_EQ(cudaSuccess, cudaStreamSynchronize(compute));
  EXPECT_EQ(cudaSuccess, cudaEventQuery(ring.ring.free[1]));
  cudaStreamSynchronize(copy);
  cudaStreamDestroy(copy);
  cudaStreamDestroy(compute);
  ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
  cudaFree(layers.remote);
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
}

// A missing blob and a staging list past what the readers' claim word counts start no thread.
TEST(ExpertStream, Refusals) {
  Ring ring(2, 64);
  std::vector<uint8_t> blob(64, 3);
  StreamSources src;
  src.n_layers = 1;
  src.experts = 3;
  src.layer_end = 1;
  src.blob = [&](int, int e) -> const uint8_t* { return e == 2 ? nullptr : blob.data(); };
  src.ram_resident = [](int, int) { return true; };
  src.blob_bytes = [](int) { return uint64_t(64); };
  std::string error;
  {
    ExpertStream stream;
    EXPECT_FALSE(stream.start(src, &ring.ring, nullptr, 0, -1, nullptr, error));
    EXPECT_EQ("prefill: expert source has no blob", error);
    EXPECT_TRUE(stream.entries().empty());
  }
  src.experts = 65536;
  src.blob = [&](int, int) -> const uint8_t* { return blob.data(); };
  src.ram_resident = nullptr;  // every blob staged
  trevik::prefill::ExpertStaging staging;
  ExpertStream stream;
  EXPECT_FALSE(stream.start(src, &ring.ring, &staging, 0, -1, nullptr, error));
  EXPECT_EQ("prefill: 65536 experts to stream, at most 65535", error);
  EXPECT_TRUE(stream.entries().empty());
  src.experts = 65535;
  src.ram_resident = [](int, int e) { return e == 0; };  // 65534 staged: accepted
  ASSERT_TRUE(staging.start(64, 1));
  ExpertStream fits;
  ASSERT_TRUE(fits.start(src, &ring.ring, &staging, 0, -1, nullptr, error)) << error;
  fits.stop();
}

}  // namespace qwen4exp_expert_stream_test
