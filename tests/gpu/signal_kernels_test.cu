// Host-GPU signalling kernels, region copies and the elementwise kernels.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "gpu_env.h"
#include "kernels/elementwise.h"
#include "kernels/region_copy.h"
#include "kernels/signal_kernels.h"
#include "platform/gpu/captured_graph.h"

namespace trevik::kernels {
namespace {

using core::testing_support::GpuEnv;

// Waits until `done()` holds, for at most a minute; true when it held.
template <class F>
bool wait_until(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

template <class T>
T* mapped(size_t count) {
  void* p = nullptr;
  EXPECT_EQ(cudaSuccess, cudaHostAlloc(&p, count * sizeof(T) + 64, cudaHostAllocMapped));
  std::memset(p, 0, count * sizeof(T) + 64);
  return static_cast<T*>(p);
}

template <class T>
T* device(size_t count) {
  void* p = nullptr;
  EXPECT_EQ(cudaSuccess, cudaMalloc(&p, count * sizeof(T) + 64));
  EXPECT_EQ(cudaSuccess, cudaMemset(p, 0, count * sizeof(T) + 64));
  return static_cast<T*>(p);
}

unsigned load(const unsigned* p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
void store(unsigned* p, unsigned v) {
  __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

class Signals : public GpuEnv {
 protected:
  void SetUp() override {
    GpuEnv::SetUp();
    cards("5090:sm4");
    ASSERT_EQ(cudaSuccess, cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking));
  }
  void TearDown() override {
    cudaStreamDestroy(stream_);
    GpuEnv::TearDown();
  }
  cudaStream_t stream_ = nullptr;
};

TEST_F(Signals, HostAndDeviceComplete1000Rounds) {
  constexpr int kIds = 6, kValues = 8, kRounds = 1000;
  unsigned* bell = mapped<unsigned>(1);
  unsigned* sequence = mapped<unsigned>(1);
  int32_t* ids_in = mapped<int32_t>(kIds);
  float* values_in = mapped<float>(kValues);
  int32_t* ids_out = mapped<int32_t>(kIds);
  float* values_out = mapped<float>(kValues);
  float* weights_out = mapped<float>(kIds);
  int32_t* ids_dev = device<int32_t>(kIds);
  float* values_dev = device<float>(kValues);
  float* weights_dev = device<float>(kIds);
  std::vector<float> weights(kIds);
  for (int k = 0; k < kIds; ++k) weights[k] = 0.5f * static_cast<float>(k);
  CUDA_OK(cudaMemcpy(weights_dev, weights.data(), sizeof(float) * kIds, cudaMemcpyHostToDevice));

  // The stream waits for each round's bell, takes the host's rows in and publishes them back.
  for (unsigned r = 1; r <= kRounds; ++r) {
    wait_word(bell, r, stream_);
    copy_i32_from_mapped(ids_dev, ids_in, kIds, stream_);
    copy_from_mapped(values_dev, values_in, kValues, stream_);
    doorbell_publish(values_dev, ids_dev, weights_dev, kValues, kIds, values_out, ids_out, weights_out,
                     sequence, stream_);
  }
  for (unsigned r = 1; r <= kRounds; ++r) {
    for (int k = 0; k < kIds; ++k) ids_in[k] = static_cast<int32_t>(r * 7 + k);
    for (int k = 0; k < kValues; ++k) values_in[k] = static_cast<float>(r) + 0.25f * static_cast<float>(k);
    store(bell, r);
    ASSERT_TRUE(wait_until([&] { return load(sequence) == r; })) << "round " << r;
    for (int k = 0; k < kIds; ++k) ASSERT_EQ(static_cast<int32_t>(r * 7 + k), ids_out[k]) << "round " << r;
    for (int k = 0; k < kValues; ++k)
      ASSERT_EQ(static_cast<float>(r) + 0.25f * static_cast<float>(k), values_out[k]) << "round " << r;
    ASSERT_EQ(weights[kIds - 1], weights_out[kIds - 1]);
  }
  CUDA_OK(cudaStreamSynchronize(stream_));
  EXPECT_EQ(static_cast<unsigned>(kRounds), load(sequence));
}

TEST_F(Signals, FlagsOrderTwoStreamsAndAllOnesReleasesEveryWait) {
  unsigned* flag = mapped<unsigned>(1);
  unsigned* seen = device<unsigned>(1);
  cudaStream_t other;
  CUDA_OK(cudaStreamCreateWithFlags(&other, cudaStreamNonBlocking));
  wait_flag_ge(flag, 3, stream_);
  signal_flag(seen, 9, stream_);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(cudaErrorNotReady, cudaStreamQuery(stream_));
  signal_flag(flag, 5, other);  // above the awaited value
  CUDA_OK(cudaStreamSynchronize(stream_));
  unsigned v = 0;
  CUDA_OK(cudaMemcpy(&v, seen, sizeof v, cudaMemcpyDeviceToHost));
  EXPECT_EQ(9u, v);

  // A wait for an exact word holds until the word matches; all-ones frees a flag wait.
  // The stream marks `passed` between its two waits, so the host knows the exact-word wait
  // saw its word before the flag moves on (however slowly the stream runs).
  unsigned* passed = mapped<unsigned>(1);
  store(flag, 0);
  wait_word(flag, 4, stream_);
  signal_flag(passed, 1, stream_);
  wait_flag_ge(flag, 0xFFFFFFF0u, stream_);
  store(flag, 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(cudaErrorNotReady, cudaStreamQuery(stream_));
  EXPECT_EQ(0u, *static_cast<volatile unsigned*>(passed));
  store(flag, 4);
  ASSERT_TRUE(wait_until([&] { return *static_cast<volatile unsigned*>(passed) == 1u; }));
  EXPECT_EQ(cudaErrorNotReady, cudaStreamQuery(stream_));
  store(flag, 0xFFFFFFFFu);
  CUDA_OK(cudaStreamSynchronize(stream_));
  CUDA_OK(cudaStreamDestroy(other));
}

// A stage hand-off between two cards: card 1's stream spins on a mapped word that card 0's
// stream sets after writing rows into mapped memory; card 1 answers with its own word, which
// card 0's stream waits for before taking the rows back. Card 1's work is enqueued first.
class CardSignals : public GpuEnv {
 protected:
  void SetUp() override {
    GpuEnv::SetUp();
    cards("5090:sm4,5090:sm2");
  }
};

TEST_F(CardSignals, AKernelWaitsForAWordAnotherCardsStreamWrites) {
  constexpr int64_t kWords = 512;
  unsigned* flags = mapped<unsigned>(2);
  float* rows_down = mapped<float>(kWords);
  float* rows_up = mapped<float>(kWords);
  std::vector<float> host(kWords);
  for (int64_t i = 0; i < kWords; ++i) host[static_cast<size_t>(i)] = 0.5f * static_cast<float>(i) - 7.0f;

  cudaStream_t far = nullptr;
  float* far_rows = nullptr;
  ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
  ASSERT_EQ(cudaSuccess, cudaStreamCreateWithFlags(&far, cudaStreamNonBlocking));
  far_rows = device<float>(kWords);
  wait_flag_ge(flags, 1, far);
  copy_from_mapped(far_rows, rows_down, kWords, far);
  copy_from_mapped(rows_up, far_rows, kWords, far);
  signal_flag(flags + 1, 1, far);
  EXPECT_EQ(cudaErrorNotReady, cudaStreamQuery(far)) << "the word is still 0";

  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  cudaStream_t near = nullptr;
  ASSERT_EQ(cudaSuccess, cudaStreamCreateWithFlags(&near, cudaStreamNonBlocking));
  float* near_rows = device<float>(kWords);
  float* back = device<float>(kWords);
  ASSERT_EQ(cudaSuccess, cudaMemcpyAsync(near_rows, host.data(), kWords * 4, cudaMemcpyHostToDevice, near));
  copy_from_mapped(rows_down, near_rows, kWords, near);
  signal_flag(flags, 1, near);
  wait_flag_ge(flags + 1, 1, near);
  copy_from_mapped(back, rows_up, kWords, near);
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(near));
  std::vector<float> got(kWords);
  ASSERT_EQ(cudaSuccess, cudaMemcpy(got.data(), back, kWords * 4, cudaMemcpyDeviceToHost));
  EXPECT_EQ(got, host);
  ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
  EXPECT_EQ(cudaSuccess, cudaStreamSynchronize(far));
  EXPECT_EQ(cudaSuccess, cudaStreamDestroy(far));
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  EXPECT_EQ(cudaSuccess, cudaStreamDestroy(near));
}

TEST_F(Signals, PublishResCopiesValuesOnlyForUnresidentIds) {
  constexpr int kIds = 40, kValues = 1500;
  unsigned* sequence = mapped<unsigned>(1);
  int32_t* ids_out = mapped<int32_t>(kIds);
  float* values_out = mapped<float>(kValues);
  int32_t* ids_dev = device<int32_t>(kIds);
  float* values_dev = device<float>(kValues);
  int32_t* map_dev = device<int32_t>(64);
  std::vector<int32_t> ids(kIds), map(64);
  for (int k = 0; k < kIds; ++k) ids[k] = k;
  for (int k = 0; k < 64; ++k) map[k] = k;
  std::vector<float> values(kValues, 1.5f);
  CUDA_OK(cudaMemcpy(ids_dev, ids.data(), sizeof(int32_t) * kIds, cudaMemcpyHostToDevice));
  CUDA_OK(cudaMemcpy(map_dev, map.data(), sizeof(int32_t) * 64, cudaMemcpyHostToDevice));
  CUDA_OK(cudaMemcpy(values_dev, values.data(), sizeof(float) * kValues, cudaMemcpyHostToDevice));

  doorbell_publish_res(values_dev, ids_dev, map_dev, 64, kValues, kIds, values_out, ids_out, sequence,
                       stream_);
  CUDA_OK(cudaStreamSynchronize(stream_));
  EXPECT_EQ(1u, load(sequence));
  EXPECT_EQ(kIds - 1, ids_out[kIds - 1]);
  EXPECT_EQ(0.0f, values_out[0]);
  EXPECT_EQ(0.0f, values_out[kValues - 1]);

  struct Case {
    int32_t id;
    int32_t slot;
    const int32_t* map;
  } cases[] = {{39, -1, map_dev}, {64, 0, map_dev}, {-2, 0, map_dev}, {5, 5, nullptr}};
  unsigned expect = 1;
  for (const Case& c : cases) {
    std::memset(values_out, 0, sizeof(float) * kValues);
    ids[kIds - 1] = c.id;
    map[39] = c.slot;
    CUDA_OK(cudaMemcpy(ids_dev, ids.data(), sizeof(int32_t) * kIds, cudaMemcpyHostToDevice));
    CUDA_OK(cudaMemcpy(map_dev, map.data(), sizeof(int32_t) * 64, cudaMemcpyHostToDevice));
    doorbell_publish_res(values_dev, ids_dev, c.map, 64, kValues, kIds, values_out, ids_out, sequence,
                         stream_);
    CUDA_OK(cudaStreamSynchronize(stream_));
    EXPECT_EQ(++expect, load(sequence));
    EXPECT_EQ(1.5f, values_out[0]) << "id " << c.id;
    EXPECT_EQ(1.5f, values_out[kValues - 1]) << "id " << c.id;
    map[39] = 39;
    ids[kIds - 1] = kIds - 1;
  }
}

TEST_F(Signals, PublishWithoutWeightsCopiesValuesAndIdsOnly) {
  unsigned* sequence = mapped<unsigned>(1);
  int32_t* ids_out = mapped<int32_t>(4);
  float* values_out = mapped<float>(4);
  int32_t* ids_dev = device<int32_t>(4);
  float* values_dev = device<float>(4);
  std::vector<int32_t> ids = {4, 3, 2, 1};
  CUDA_OK(cudaMemcpy(ids_dev, ids.data(), sizeof(int32_t) * 4, cudaMemcpyHostToDevice));
  doorbell_publish(values_dev, ids_dev, nullptr, 4, 4, values_out, ids_out, nullptr, sequence, stream_);
  CUDA_OK(cudaStreamSynchronize(stream_));
  EXPECT_EQ(1u, load(sequence));
  EXPECT_EQ(1, ids_out[3]);
}

TEST_F(Signals, SegmentCopiesWalkTheSegmentsInOrder) {
  int32_t* src = mapped<int32_t>(16);
  for (int k = 0; k < 16; ++k) src[k] = 100 + k;
  int32_t* dst = device<int32_t>(16);
  MappedSegs segs{};
  segs.count = 3;
  segs.dst[0] = dst;
  segs.src[0] = src;
  segs.n[0] = 5;
  segs.dst[1] = dst + 5;
  segs.src[1] = src + 5;
  segs.n[1] = 0;
  segs.dst[2] = dst + 8;
  segs.src[2] = src + 10;
  segs.n[2] = 2;
  copy_i32_segs_from_mapped(segs, stream_);
  std::vector<int32_t> got(16);
  CUDA_OK(cudaMemcpyAsync(got.data(), dst, sizeof(int32_t) * 16, cudaMemcpyDeviceToHost, stream_));
  CUDA_OK(cudaStreamSynchronize(stream_));
  EXPECT_EQ((std::vector<int32_t>{100, 101, 102, 103, 104, 0, 0, 0, 110, 111, 0, 0, 0, 0, 0, 0}), got);
  segs.count = 7;
  EXPECT_THROW(copy_i32_segs_from_mapped(segs, stream_), std::invalid_argument);
  segs.count = 0;
  EXPECT_THROW(copy_i32_segs_from_mapped(segs, stream_), std::invalid_argument);

  // Three pairs in one launch.
  copy_i32x3_from_mapped(dst, src + 3, 2, dst + 2, src, 1, dst + 3, src + 15, 1, stream_);
  CUDA_OK(cudaMemcpyAsync(got.data(), dst, sizeof(int32_t) * 4, cudaMemcpyDeviceToHost, stream_));
  CUDA_OK(cudaStreamSynchronize(stream_));
  EXPECT_EQ(103, got[0]);
  EXPECT_EQ(104, got[1]);
  EXPECT_EQ(100, got[2]);
  EXPECT_EQ(115, got[3]);
}

TEST_F(Signals, RowsInTheZeroListBecomeZeros) {
  constexpr int kRows = 5, kWidth = 12;
  float* src = mapped<float>(kRows * kWidth);
  for (int k = 0; k < kRows * kWidth; ++k) src[k] = static_cast<float>(k + 1);
  float* dst = device<float>(kRows * kWidth);
  std::vector<float> ones(kRows * kWidth, -1.0f);
  CUDA_OK(cudaMemcpy(dst, ones.data(), sizeof(float) * ones.size(), cudaMemcpyHostToDevice));
  int32_t* list = device<int32_t>(4);
  int32_t* count = device<int32_t>(1);
  const int32_t zero_list[4] = {2, 4, 0, 0};
  const int32_t one = 1;
  CUDA_OK(cudaMemcpy(list, zero_list, sizeof zero_list, cudaMemcpyHostToDevice));
  CUDA_OK(cudaMemcpy(count, &one, sizeof one, cudaMemcpyHostToDevice));  // row 4 is past the count
  copy_rows_from_mapped(dst, src, kRows, kWidth, list, count, stream_);
  std::vector<float> got(kRows * kWidth);
  CUDA_OK(cudaMemcpyAsync(got.data(), dst, sizeof(float) * got.size(), cudaMemcpyDeviceToHost, stream_));
  CUDA_OK(cudaStreamSynchronize(stream_));
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kWidth; ++c)
      EXPECT_EQ(r == 2 ? 0.0f : static_cast<float>(r * kWidth + c + 1), got[r * kWidth + c]) << r << "," << c;
}

TEST_F(Signals, BadArgumentsEndTheProcess) {
  float* a = device<float>(8);
  float* b = device<float>(8);
  copy_from_mapped(a, b, 0, stream_);  // nothing to do
  EXPECT_EXIT(copy_from_mapped(a, b, 6, stream_), ::testing::ExitedWithCode(1),
              "trevik: error: copy_from_mapped: n must be a multiple of 4 and both pointers 16-byte aligned");
  EXPECT_EXIT(copy_rows_from_mapped(a, b + 1, 2, 4, nullptr, nullptr, stream_), ::testing::ExitedWithCode(1),
              "trevik: error: copy_rows_from_mapped: width must be a multiple of 4 and both pointers 16-byte "
              "aligned");
  EXPECT_EXIT(
      scatter_rows_f32(a, b, nullptr, 1, 6, stream_), ::testing::ExitedWithCode(1),
      "trevik: error: scatter_rows_f32: width must be a multiple of 4 and both pointers 16-byte aligned");
}

// ---- Region copies. ----

TEST(RegionCopyBlocks, FollowTheLargestRegion) {
  EXPECT_EQ(1u, region_copy_blocks(4111));
  EXPECT_EQ(2u, region_copy_blocks(4112));
  EXPECT_EQ(32u, region_copy_blocks(131088));
  EXPECT_EQ(32u, region_copy_blocks(1 << 20));
  EXPECT_EQ(32u, region_copy_blocks(131087));
}

TEST_F(Signals, SixHundredRegionsRoundTripInThreeLaunches) {
  std::mt19937 rng(7);
  constexpr int kRegions = 600;
  std::vector<DeviceRegion> regions(kRegions);
  std::vector<std::vector<uint8_t>> contents(kRegions);
  uint64_t total = 0;
  for (int i = 0; i < kRegions; ++i) {
    uint64_t bytes = i % 60 == 7 ? 0 : (i % 3 == 0 ? 16 * (1 + rng() % 300) : 1 + rng() % 5000);
    if (i == 11) bytes = 200000;  // one region shared by 32 blocks
    const uint64_t misalign = i % 5 == 0 ? 3 : 0;
    uint8_t* p = nullptr;
    CUDA_OK(cudaMalloc(&p, bytes + 16));
    regions[i] = {reinterpret_cast<uint64_t>(p + misalign), bytes};
    contents[i].resize(bytes);
    for (auto& b : contents[i]) b = static_cast<uint8_t>(rng());
    if (bytes) {
      CUDA_OK(cudaMemcpy(p + misalign, contents[i].data(), bytes, cudaMemcpyHostToDevice));
    }
    total += bytes;
  }
  uint8_t* packed = nullptr;
  CUDA_OK(cudaMalloc(&packed, total));

  // Captured, so the launches can be counted: 590 non-empty regions take 256 + 256 + 78.
  core::CapturedGraph graph;
  std::string error;
  ASSERT_TRUE(graph.begin(stream_, error)) << error;
  ASSERT_EQ(cudaSuccess, copy_regions_out(regions, packed, stream_));
  ASSERT_TRUE(graph.end(stream_, error)) << error;
  EXPECT_EQ(3u, graph.nodes());
  ASSERT_TRUE(graph.launch(stream_, error)) << error;
  CUDA_OK(cudaStreamSynchronize(stream_));

  std::vector<uint8_t> flat(total);
  CUDA_OK(cudaMemcpy(flat.data(), packed, total, cudaMemcpyDeviceToHost));
  uint64_t offset = 0;
  for (int i = 0; i < kRegions; ++i) {
    if (!contents[i].empty()) {
      ASSERT_EQ(0, std::memcmp(flat.data() + offset, contents[i].data(), contents[i].size())) << "region " << i;
    }
    offset += contents[i].size();
  }
  for (const DeviceRegion& r : regions) {
    if (r.bytes) {
      CUDA_OK(cudaMemset(reinterpret_cast<void*>(r.address), 0, r.bytes));
    }
  }
  ASSERT_EQ(cudaSuccess, copy_regions_in(regions, packed, stream_));
  CUDA_OK(cudaStreamSynchronize(stream_));
  for (int i = 0; i < kRegions; ++i) {
    std::vector<uint8_t> back(regions[i].bytes);
    if (!back.empty()) {
      CUDA_OK(cudaMemcpy(back.data(), reinterpret_cast<void*>(regions[i].address), back.size(),
                         cudaMemcpyDeviceToHost));
    }
    ASSERT_EQ(contents[i], back) << "region " << i;
  }
  EXPECT_EQ(cudaSuccess, copy_regions_out({}, packed, stream_));
}

// ---- Elementwise kernels. ----

TEST_F(Signals, EmbeddingGatherExpandsPackedCodes) {
  const uint8_t codes[2] = {0xF3, 0x80};
  const float scales[2] = {0.5f, 2.0f};
  const float biases[2] = {0.0f, 1.0f};
  uint8_t* codes_dev = device<uint8_t>(2);
  float* scales_dev = device<float>(2);
  float* biases_dev = device<float>(2);
  float* out = device<float>(4);
  CUDA_OK(cudaMemcpy(codes_dev, codes, 2, cudaMemcpyHostToDevice));
  CUDA_OK(cudaMemcpy(scales_dev, scales, sizeof scales, cudaMemcpyHostToDevice));
  CUDA_OK(cudaMemcpy(biases_dev, biases, sizeof biases, cudaMemcpyHostToDevice));
  float got[4];
  embedding_gather(codes_dev, scales_dev, nullptr, 4, 4, -8, 2, out, stream_);
  CUDA_OK(cudaMemcpyAsync(got, out, sizeof got, cudaMemcpyDeviceToHost, stream_));
  CUDA_OK(cudaStreamSynchronize(stream_));
  EXPECT_EQ(-2.5f, got[0]);
  EXPECT_EQ(3.5f, got[1]);
  EXPECT_EQ(-16.0f, got[2]);  // (0 - 8) x 2
  EXPECT_EQ(0.0f, got[3]);    // (8 - 8) x 2
  embedding_gather(codes_dev, scales_dev, biases_dev, 4, 2, 0, 2, out, stream_);
  CUDA_OK(cudaMemcpyAsync(got, out, sizeof got, cudaMemcpyDeviceToHost, stream_));
  CUDA_OK(cudaStreamSynchronize(stream_));
  EXPECT_EQ(1.5f, got[0]);  // 0xF3: codes 3, 0, 3, 3
  EXPECT_EQ(0.0f, got[1]);
  EXPECT_EQ(7.0f, got[2]);  // 3 x 2 + 1
}

TEST_F(Signals, Bf16ConversionRoundsToNearestEven) {
  const uint32_t bits[] = {0x3F808000u, 0x3F818000u, 0x3F808001u, 0x7F800000u,
                           0x7F7FFFFFu, 0x7FC00001u, 0xFF800001u};
  const uint16_t want[] = {0x3F80, 0x3F82, 0x3F81, 0x7F80, 0x7F80, 0x7FC0, 0xFFC0};
  constexpr int n = 7;
  float* src = device<float>(n);
  uint16_t* dst = device<uint16_t>(n);
  CUDA_OK(cudaMemcpy(src, bits, sizeof bits, cudaMemcpyHostToDevice));
  f32_to_bf16_bulk(src, dst, n, nullptr);  // the null stream synchronises the device
  uint16_t got[n];
  CUDA_OK(cudaMemcpy(got, dst, sizeof got, cudaMemcpyDeviceToHost));
  for (int i = 0; i < n; ++i) EXPECT_EQ(want[i], got[i]) << std::hex << bits[i];
}

TEST_F(Signals, ScatterHonoursTheDeviceRowCountAndAddAccumulates) {
  constexpr int kRows = 8, kWidth = 4;
  std::vector<float> rows(kRows * kWidth);
  for (size_t k = 0; k < rows.size(); ++k) rows[k] = static_cast<float>(k);
  float* src = device<float>(rows.size());
  float* dst = device<float>(rows.size());
  int32_t* index = device<int32_t>(kRows);
  int32_t* count = device<int32_t>(1);
  const int32_t order[kRows] = {7, 6, 5, 4, 3, 2, 1, 0};
  const int32_t three = 3;
  CUDA_OK(cudaMemcpy(src, rows.data(), sizeof(float) * rows.size(), cudaMemcpyHostToDevice));
  CUDA_OK(cudaMemcpy(index, order, sizeof order, cudaMemcpyHostToDevice));
  CUDA_OK(cudaMemcpy(count, &three, sizeof three, cudaMemcpyHostToDevice));
  scatter_rows_f32(src, dst, index, kRows, kWidth, stream_, count);
  std::vector<float> got(rows.size());
  CUDA_OK(cudaMemcpyAsync(got.data(), dst, sizeof(float) * got.size(), cudaMemcpyDeviceToHost, stream_));
  CUDA_OK(cudaStreamSynchronize(stream_));
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kWidth; ++c)
      EXPECT_EQ(r >= 5 ? rows[(7 - r) * kWidth + c] : 0.0f, got[r * kWidth + c]) << r;

  add_inplace(dst, src, kRows * kWidth, nullptr);
  CUDA_OK(cudaMemcpy(got.data(), dst, sizeof(float) * got.size(), cudaMemcpyDeviceToHost));
  EXPECT_EQ(rows[0] + rows[28], got[28]);
  EXPECT_EQ(rows[5], got[5]);
}

}  // namespace
}  // namespace trevik::kernels
