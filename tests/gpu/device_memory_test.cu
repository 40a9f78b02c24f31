// Growable device arrays, KV arrays and their budget, captured graphs over them, the VMM
// wrappers, the RAM reserve and staged copies between cards.
#include <gtest/gtest.h>
#include <trevik/kernels/launch.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "gpu_env.h"
#include "platform/gpu/captured_graph.h"
#include "platform/gpu/device_array.h"
#include "platform/gpu/staged_copy.h"
#include "platform/gpu/vmm.h"

namespace trevik::core {
namespace {

using testing_support::GpuEnv;

constexpr uint64_t kMiB = 1ull << 20;

class DeviceMemory : public GpuEnv {
 protected:
  void SetUp() override {
    GpuEnv::SetUp();
    cards("5090:sm4:8g");
    granularity_ = vmm_granularity();
    ASSERT_GT(granularity_, 0u);
  }
  uint64_t granularity_ = 0;
};

// Writes `*value` into the first `*count` words of `data`; count and value live in device
// memory, so one captured graph serves every size.
__global__ void fill_kernel(uint32_t* data, const uint64_t* count, const uint32_t* value) {
  const uint64_t n = *count;
  const uint32_t v = *value;
  for (uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < n;
       i += static_cast<uint64_t>(gridDim.x) * blockDim.x)
    data[i] = v;
}

bool all_equal(const void* dev, uint64_t bytes, uint32_t value) {
  std::vector<uint32_t> host(bytes / 4);
  if (cudaMemcpy(host.data(), dev, bytes, cudaMemcpyDeviceToHost) != cudaSuccess) return false;
  for (uint32_t v : host)
    if (v != value) return false;
  return true;
}

TEST_F(DeviceMemory, ACapturedGraphKeepsWritingIntoAnArrayAcrossGrowAndShrink) {
  DeviceArray array;
  std::string error;
  ASSERT_TRUE(DeviceArray::init(array, 4 * granularity_, error)) << error;
  EXPECT_EQ(0, array.mapped);
  cudaStream_t stream;
  CUDA_OK(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));
  ASSERT_TRUE(DeviceArray::grow(array, 1, 0, error, stream)) << error;
  EXPECT_EQ(static_cast<int64_t>(granularity_), array.mapped);
  void* const base = array.base;

  uint64_t* count = nullptr;
  uint32_t* value = nullptr;
  CUDA_OK(cudaMalloc(&count, sizeof *count));
  CUDA_OK(cudaMalloc(&value, sizeof *value));
  CapturedGraph graph;
  ASSERT_TRUE(graph.begin(stream, error)) << error;
  kernels::LaunchShape shape;
  shape.grid = dim3(4);
  shape.block = dim3(256);
  shape.stream = stream;
  ASSERT_EQ(cudaSuccess,
            kernels::launch(shape, fill_kernel, static_cast<uint32_t*>(array.base), count, value));
  ASSERT_TRUE(graph.end(stream, error)) << error;

  auto replay = [&](uint32_t v) {
    const uint64_t n = static_cast<uint64_t>(array.mapped) / 4;
    EXPECT_EQ(cudaSuccess, cudaMemcpy(count, &n, sizeof n, cudaMemcpyHostToDevice));
    EXPECT_EQ(cudaSuccess, cudaMemcpy(value, &v, sizeof v, cudaMemcpyHostToDevice));
    std::string e;
    EXPECT_TRUE(graph.launch(stream, e)) << e;
    EXPECT_EQ(cudaSuccess, cudaEventSynchronize(graph.done()));
    EXPECT_TRUE(all_equal(array.base, static_cast<uint64_t>(array.mapped), v)) << "value " << v;
  };
  replay(11);
  ASSERT_TRUE(DeviceArray::grow(array, 3 * granularity_ - 5, 0, error, stream)) << error;
  EXPECT_EQ(static_cast<int64_t>(3 * granularity_), array.mapped);
  EXPECT_EQ(2u, array.chunks.size());
  // The new chunk starts zeroed, the old one keeps its data.
  EXPECT_TRUE(all_equal(static_cast<char*>(array.base) + granularity_, 2 * granularity_, 0));
  EXPECT_TRUE(all_equal(array.base, granularity_, 11));
  replay(22);
  DeviceArray::shrink(array, granularity_ + 1);  // the chunk holding byte n stays
  EXPECT_EQ(static_cast<int64_t>(3 * granularity_), array.mapped);
  DeviceArray::shrink(array, granularity_);
  EXPECT_EQ(static_cast<int64_t>(granularity_), array.mapped);
  replay(33);
  ASSERT_TRUE(DeviceArray::grow(array, 4 * granularity_, 0, error, stream)) << error;
  replay(44);
  EXPECT_EQ(base, array.base);
  EXPECT_FALSE(array.uncertain);
  CUDA_OK(cudaStreamDestroy(stream));
}

TEST_F(DeviceMemory, ArrayEdges) {
  std::string error;
  {
    DeviceArray a;
    ASSERT_TRUE(DeviceArray::init(a, 0, error));
    EXPECT_EQ(granularity_, a.capacity);
    EXPECT_FALSE(DeviceArray::grow(a, a.capacity + 1, 0, error, nullptr));
    EXPECT_EQ("the array is full", error);
    EXPECT_TRUE(DeviceArray::grow(a, 0, 0, error, nullptr));
    EXPECT_EQ(0u, DeviceArray::grow_bytes(a, a.capacity + 1));
    EXPECT_EQ(granularity_, DeviceArray::grow_bytes(a, 1));
    // 8 GiB card: a reserve of 9 GiB can never stay free.
    EXPECT_FALSE(DeviceArray::grow(a, 1, 9216 * kMiB, error, nullptr));
    EXPECT_EQ("the VRAM reserve of 9216 MiB stays free", error);
    EXPECT_EQ(0, a.mapped);
  }
  {
    hostcuda::inject_fault(hostcuda::FaultSite::vmm_create, 1);
    DeviceArray a;
    ASSERT_TRUE(DeviceArray::init(a, granularity_, error));
    EXPECT_FALSE(DeviceArray::grow(a, 1, 0, error, nullptr));
    EXPECT_EQ("out of device memory for the array", error);
    EXPECT_TRUE(a.out_of_memory);
    EXPECT_FALSE(a.uncertain);
    EXPECT_TRUE(DeviceArray::grow(a, 1, 0, error, nullptr)) << error;
  }
}

TEST_F(DeviceMemory, WithoutVmmAnArrayIsOnePlainZeroedAllocation) {
  cards("5090:sm4:novmm");
  std::string error;
  DeviceArray a;
  ASSERT_TRUE(DeviceArray::init(a, 0, error)) << error;
  EXPECT_TRUE(a.plain);
  EXPECT_EQ(1u, a.capacity);
  EXPECT_EQ(1, a.mapped);
  uint8_t byte = 7;
  CUDA_OK(cudaMemcpy(&byte, a.base, 1, cudaMemcpyDeviceToHost));
  EXPECT_EQ(0, byte);
  EXPECT_TRUE(DeviceArray::grow(a, 1, 0, error, nullptr));
  EXPECT_EQ(0u, DeviceArray::grow_bytes(a, 1));
}

TEST_F(DeviceMemory, KvArraysChargeOnlyNewChunksAndGiveBackOnTrim) {
  const uint64_t g = granularity_;
  KvPoolBudget budget;
  budget.limit = 64 * g;
  KvArrays kv;
  kv.extra_bytes = 3 * kMiB;
  std::string error;
  ASSERT_NE(nullptr, kv.add(g / 4, 32, error)) << error;    // 4 positions per chunk
  ASSERT_NE(nullptr, kv.add_bytes(g + 1, error)) << error;  // fixed, two chunks
  bool no_room = false;
  ASSERT_TRUE(kv.back(5, budget, nullptr, no_room, error, 0)) << error;
  EXPECT_EQ(2 * g + 2 * g + 3 * kMiB, budget.used);
  EXPECT_EQ(kv.need_bytes(10), g);  // position 9 needs one more chunk
  ASSERT_TRUE(kv.back(10, budget, nullptr, no_room, error, 0)) << error;
  EXPECT_EQ(5 * g + 3 * kMiB, budget.used);
  EXPECT_EQ(10, kv.backed_positions);
  const uint64_t before = budget.used;
  ASSERT_TRUE(kv.back(3, budget, nullptr, no_room, error, 0));
  EXPECT_EQ(before, budget.used);
  EXPECT_EQ(10, kv.backed_positions);

  // Each growth mapped one chunk: [0, 2g) for 5 positions, [2g, 3g) for 10. Two positions end
  // inside the first chunk, which stays; the later one goes.
  kv.trim(2, budget);
  EXPECT_EQ(static_cast<int64_t>(2 * g), kv.arrays[0]->mapped);
  EXPECT_EQ(4 * g + 3 * kMiB, budget.used);
  EXPECT_EQ(2, kv.backed_positions);
  kv.trim(0, budget);
  EXPECT_EQ(0u, budget.used);
  EXPECT_EQ(0u, kv.mapped_bytes());

  budget.limit = 2 * g;
  EXPECT_FALSE(kv.back(5, budget, nullptr, no_room, error, 0));
  EXPECT_TRUE(no_room);
  EXPECT_EQ("the KV pool has no room for 5 positions (" + std::to_string((2 * g) >> 20) + " MiB free, " +
                std::to_string((4 * g + 3 * kMiB) >> 20) + " MiB needed)",
            error);
  EXPECT_EQ(0u, budget.used);
}

TEST_F(DeviceMemory, AFailedGrowthGivesItsChargeBackAndDestroyReturnsTheRest) {
  const uint64_t g = granularity_;
  KvPoolBudget budget;
  budget.limit = 64 * g;
  KvArrays kv;
  kv.extra_bytes = kMiB;
  std::string error;
  ASSERT_NE(nullptr, kv.add(g, 16, error));
  ASSERT_NE(nullptr, kv.add(g, 16, error));
  bool no_room = false;
  ASSERT_TRUE(kv.back(1, budget, nullptr, no_room, error, 0)) << error;
  const uint64_t used = budget.used;
  const uint64_t mapped = kv.mapped_bytes();
  EXPECT_EQ(2 * g + kMiB, used);

  // The first array grows, the second finds no memory.
  hostcuda::inject_fault(hostcuda::FaultSite::vmm_create, 2);
  EXPECT_FALSE(kv.back(4, budget, nullptr, no_room, error, 0));
  EXPECT_TRUE(no_room);
  EXPECT_EQ("the KV cells could not be mapped (out of device memory for the array)", error);
  EXPECT_EQ(used, budget.used);
  EXPECT_EQ(mapped, kv.mapped_bytes());
  EXPECT_EQ(1, kv.backed_positions);
  EXPECT_TRUE(kv.out_of_memory());
  EXPECT_TRUE(kv.backing_certain());

  // From nothing backed, the extra bytes come back too.
  KvArrays fresh;
  fresh.extra_bytes = kMiB;
  ASSERT_NE(nullptr, fresh.add(g, 16, error));
  hostcuda::inject_fault(hostcuda::FaultSite::vmm_create, 1);
  EXPECT_FALSE(fresh.back(2, budget, nullptr, no_room, error, 0));
  EXPECT_EQ(used, budget.used);

  kv.destroy(budget);
  EXPECT_EQ(0u, budget.used);
  EXPECT_TRUE(kv.arrays.empty());
}

TEST_F(DeviceMemory, TwoThreadsBackingAndTrimmingOneBudgetNeverOverCommit) {
  const uint64_t g = granularity_;
  KvPoolBudget budget;
  // One session alone can ask for more than the limit (17 or more positions take 5 chunks
  // plus the extra bytes), so refusals happen whatever the interleaving.
  budget.limit = 5 * g;
  std::atomic<bool> over{false};
  std::atomic<int> refused{0};
  auto worker = [&](unsigned seed) {
    KvArrays kv;
    kv.extra_bytes = g / 2;
    std::string error;
    if (!kv.add(g / 4, 64, error)) {
      over = true;
      return;
    }
    std::mt19937 rng(seed);
    for (int step = 0; step < 150; ++step) {
      const int64_t n = static_cast<int64_t>(rng() % 25);
      bool no_room = false;
      if (rng() % 2) {
        if (!kv.back(n, budget, nullptr, no_room, error, 0)) ++refused;
      } else {
        kv.trim(n, budget);
      }
      std::lock_guard<std::mutex> lock(budget.mutex);
      if (budget.used > budget.limit) over = true;
    }
    kv.destroy(budget);
  };
  std::thread a(worker, 1u), b(worker, 2u);
  a.join();
  b.join();
  EXPECT_FALSE(over);
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(0u, budget.used);
}

TEST(KvArraysLayout, AddManyPacksItemsOn16Bytes) {
  hostcuda::configure_cards("5090:sm4");
  KvArrays kv;
  std::vector<void*> addresses;
  std::string error;
  EXPECT_EQ(80u, kv.add_many({12, 4, 33}, 10, addresses, error));
  ASSERT_EQ(3u, addresses.size());
  EXPECT_EQ(16, static_cast<char*>(addresses[1]) - static_cast<char*>(addresses[0]));
  EXPECT_EQ(32, static_cast<char*>(addresses[2]) - static_cast<char*>(addresses[0]));
  EXPECT_EQ(80u, kv.first_stride);
  EXPECT_EQ(0u, kv.add_many({}, 10, addresses, error));
  EXPECT_EQ(1u, kv.arrays.size());
}

TEST_F(DeviceMemory, CopyWrappedMovesPiecesRowsAndTail) {
  constexpr uint64_t kPitch = 64, kRow = 8;
  uint8_t* region = nullptr;
  CUDA_OK(cudaMalloc(&region, 4 * kPitch));
  CUDA_OK(cudaMemset(region, 0, 4 * kPitch));
  std::vector<uint8_t> flat(20);
  for (size_t k = 0; k < flat.size(); ++k) flat[k] = static_cast<uint8_t>(k + 1);
  ASSERT_TRUE(copy_wrapped(flat.data(), region, 5, 20, kRow, kPitch, false));
  std::vector<uint8_t> all(4 * kPitch);
  CUDA_OK(cudaMemcpy(all.data(), region, all.size(), cudaMemcpyDeviceToHost));
  std::vector<uint8_t> want(4 * kPitch, 0);
  // 3 bytes at row 0 offset 5, rows 1 and 2 whole, 1 byte at row 3.
  for (uint64_t i = 0; i < 20; ++i) {
    const uint64_t logical = 5 + i;
    want[(logical / kRow) * kPitch + logical % kRow] = flat[i];
  }
  EXPECT_EQ(want, all);
  std::vector<uint8_t> back(20, 0);
  ASSERT_TRUE(copy_wrapped(back.data(), region, 5, 20, kRow, kPitch, true));
  EXPECT_EQ(flat, back);
  std::vector<uint8_t> contiguous(20, 0);
  ASSERT_TRUE(copy_wrapped(contiguous.data(), region, kPitch, 8, kRow, 0, true));
  EXPECT_EQ(std::vector<uint8_t>(flat.begin() + 3, flat.begin() + 11),
            std::vector<uint8_t>(contiguous.begin(), contiguous.begin() + 8));
}

// ---- Captured graphs. ----

__global__ void touch_kernel(int* p) {
  *p += 1;
}

TEST_F(DeviceMemory, CapturedGraphStates) {
  cudaStream_t stream;
  CUDA_OK(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));
  std::string error;
  CapturedGraph g;
  EXPECT_FALSE(g.launch(stream, error));
  EXPECT_EQ("launch: not recorded", error);

  ASSERT_TRUE(g.begin(stream, error));
  EXPECT_FALSE(g.end(stream, error));
  EXPECT_EQ("end: the capture recorded ZERO nodes - the body launched nothing", error);
  EXPECT_FALSE(g.recorded());

  int* p = nullptr;
  CUDA_OK(cudaMalloc(&p, sizeof *p));
  ASSERT_TRUE(g.begin(stream, error));
  EXPECT_FALSE(g.begin(stream, error));  // CUDA refuses the second capture
  EXPECT_EQ(0u, error.rfind("cudaStreamBeginCapture: ", 0)) << error;
  CUDA_OK(cudaMemsetAsync(p, 0, sizeof *p, stream));
  kernels::LaunchShape shape;
  shape.stream = stream;
  ASSERT_EQ(cudaSuccess, kernels::launch(shape, touch_kernel, p));
  ASSERT_TRUE(g.end(stream, error)) << error;
  EXPECT_EQ(2u, g.nodes());
  EXPECT_FALSE(g.begin(stream, error));
  EXPECT_EQ("begin: this CapturedGraph is already recorded", error);
  ASSERT_TRUE(g.launch(stream, error));
  ASSERT_TRUE(g.launch(stream, error));
  CUDA_OK(cudaEventSynchronize(g.done()));
  int v = 0;
  CUDA_OK(cudaMemcpy(&v, p, sizeof v, cudaMemcpyDeviceToHost));
  EXPECT_EQ(1, v);  // each replay zeroes, then adds one

  // A failed instantiation leaves nothing behind but its code; a move keeps the source's code.
  CapturedGraph failed;
  hostcuda::inject_fault(hostcuda::FaultSite::graph_instantiate, 1);
  ASSERT_TRUE(failed.begin(stream, error));
  ASSERT_EQ(cudaSuccess, kernels::launch(shape, touch_kernel, p));
  EXPECT_FALSE(failed.end(stream, error));
  EXPECT_EQ(0u, error.rfind("cudaGraphInstantiate: ", 0)) << error;
  EXPECT_NE(0, failed.last_error());
  CapturedGraph moved = std::move(g);
  EXPECT_TRUE(moved.recorded());
  EXPECT_FALSE(g.recorded());
  EXPECT_EQ(0u, g.nodes());
  const int32_t code = failed.last_error();
  CapturedGraph target = std::move(failed);
  EXPECT_EQ(code, failed.last_error());
  EXPECT_EQ(code, target.last_error());
  cudaGetLastError();
  CUDA_OK(cudaStreamDestroy(stream));
}

// ---- VMM wrappers and the RAM reserve. ----

TEST(VmmWrappers, AMissingEntryPointSwitchesVirtualMemoryOff) {
  // The entry table is filled once per process, so this runs in a fresh one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        hostcuda::set_entry_point_missing("cuMemSetAccess", true);
        hostcuda::configure_cards("5090:sm4");
        const bool ok = !vmm_supported() && vmm_granularity() == 0 && vmm_reserve_range(1 << 21) == nullptr;
        std::exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

__global__ void write_kernel(uint32_t* p, uint32_t n) {
  for (uint32_t i = threadIdx.x; i < n; i += blockDim.x) p[i] = i * 3;
}

TEST_F(DeviceMemory, HostVmmMemoryIsSharedByHostAndDevice) {
  uint64_t mapped = 0;
  EXPECT_EQ(nullptr, host_vmm_alloc(0, mapped));
  auto* p = static_cast<uint32_t*>(host_vmm_alloc(3 * kMiB + 5, mapped));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(0u, mapped % granularity_);
  EXPECT_GE(mapped, 3 * kMiB + 5);
  kernels::LaunchShape shape;
  shape.block = dim3(128);
  ASSERT_EQ(cudaSuccess, kernels::launch(shape, write_kernel, p, 1000u));
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ(2997u, p[999]);
  host_vmm_free(p, mapped);

  cards("5090:sm4:nonuma");
  EXPECT_EQ(nullptr, host_vmm_alloc(kMiB, mapped));
  EXPECT_EQ(0u, mapped);
}

TEST_F(DeviceMemory, PinnedAllocationsGiveOneReserveBlockBackEach) {
  ram_reserve_release();
  EXPECT_TRUE(ram_reserve_add(0));
  EXPECT_EQ(0u, ram_reserve_bytes());
  ASSERT_TRUE(ram_reserve_add(2 * kMiB));
  ASSERT_TRUE(ram_reserve_add(8 * kMiB));
  ASSERT_TRUE(ram_reserve_add(4 * kMiB));
  void* p = nullptr;
  CUDA_OK(pinned_host_alloc(&p, 3 * kMiB, cudaHostAllocPortable));  // frees the 4 MiB block
  EXPECT_EQ(10 * kMiB, ram_reserve_bytes());
  void* q = nullptr;
  CUDA_OK(pinned_host_alloc(&q, 16 * kMiB, 0));  // none is large enough: the largest goes
  EXPECT_EQ(2 * kMiB, ram_reserve_bytes());
  EXPECT_EQ(2 * kMiB, ram_reserve_release());
  void* r = nullptr;
  CUDA_OK(pinned_host_alloc(&r, kMiB, 0));
  EXPECT_EQ(0u, ram_reserve_bytes());
  for (void* x : {p, q, r}) CUDA_OK(cudaFreeHost(x));
}

// ---- Staged copies between cards. ----

class StagedCopies : public GpuEnv {
 protected:
  void SetUp() override {
    GpuEnv::SetUp();
    cards("5090:sm4:nopeer,5080:sm4:nopeer");
  }
  // Random bytes in `data`, copied to a buffer `a` on card 0; `b` a buffer of the same size on
  // card 1. Card 0 is current afterwards.
  void two_buffers(uint64_t bytes, uint32_t seed, std::vector<uint8_t>& data, void** a, void** b) {
    data.resize(bytes);
    std::mt19937 rng(seed);
    for (auto& byte : data) byte = static_cast<uint8_t>(rng());
    CUDA_OK(cudaSetDevice(0));
    CUDA_OK(cudaMalloc(a, bytes));
    CUDA_OK(cudaMemcpy(*a, data.data(), bytes, cudaMemcpyHostToDevice));
    CUDA_OK(cudaSetDevice(1));
    CUDA_OK(cudaMalloc(b, bytes));
    CUDA_OK(cudaMemset(*b, 0, bytes));
    CUDA_OK(cudaSetDevice(0));
  }
};

TEST_F(StagedCopies, TenMiBMoveBetweenTwoCardsThroughTheRing) {
  constexpr uint64_t kBytes = 10 * kMiB;
  std::vector<uint8_t> data;
  void* a = nullptr;
  void* b = nullptr;
  two_buffers(kBytes, 3, data, &a, &b);

  StagedCopy copy;
  std::string error;
  ASSERT_TRUE(copy.open(0, 1, 4 * kMiB, error)) << error;
  ASSERT_TRUE(copy.copy(b, a, kBytes, error)) << error;
  EXPECT_EQ(3, copy.next());  // chunks of 4, 4 and 2 MiB through buffers 0, 1, 2
  ASSERT_TRUE(copy.sync(error)) << error;
  int current = -1;
  CUDA_OK(cudaGetDevice(&current));
  EXPECT_EQ(0, current);
  std::vector<uint8_t> got(kBytes);
  CUDA_OK(cudaMemcpy(got.data(), b, kBytes, cudaMemcpyDeviceToHost));
  EXPECT_TRUE(got == data);

  // Again, reusing buffers 3, 0, 1 after card B drained them; then rows with pitches.
  CUDA_OK(cudaMemset(b, 0, kBytes));
  ASSERT_TRUE(copy.copy(b, a, kBytes, error)) << error;
  EXPECT_EQ(2, copy.next());
  ASSERT_TRUE(copy.copy_rows(static_cast<char*>(b) + 9 * kMiB, a, 1000, 300, 3000, error)) << error;
  ASSERT_TRUE(copy.sync(error)) << error;
  CUDA_OK(cudaMemcpy(got.data(), b, kBytes, cudaMemcpyDeviceToHost));
  EXPECT_EQ(0, std::memcmp(got.data(), data.data(), 9 * kMiB));
  for (int r = 0; r < 300; ++r)
    ASSERT_EQ(0, std::memcmp(got.data() + 9 * kMiB + r * 1000, data.data() + r * 3000, 1000)) << "row " << r;

  // A page-locked host buffer at either end takes one direct copy.
  void* pinned = nullptr;
  CUDA_OK(cudaHostAlloc(&pinned, kMiB, cudaHostAllocPortable));
  ASSERT_TRUE(copy.copy(pinned, a, kMiB, error)) << error;
  ASSERT_TRUE(copy.sync(error)) << error;
  EXPECT_EQ(0, std::memcmp(pinned, data.data(), kMiB));
  std::memset(pinned, 0x5A, kMiB);
  ASSERT_TRUE(copy.copy(b, pinned, kMiB, error)) << error;
  ASSERT_TRUE(copy.sync(error)) << error;
  CUDA_OK(cudaMemcpy(got.data(), b, kMiB, cudaMemcpyDeviceToHost));
  EXPECT_EQ(std::vector<uint8_t>(kMiB, 0x5A), std::vector<uint8_t>(got.begin(), got.begin() + kMiB));

  EXPECT_FALSE(copy.copy_2d(b, 8 * kMiB, a, 8 * kMiB, 5 * kMiB, 1, error));
  EXPECT_EQ("a staged copy between two cards: a row wider than its pinned buffers", error);
  copy.close();
  EXPECT_EQ(-1, copy.card_a());
  CUDA_OK(cudaFreeHost(pinned));
}

// Card B's copies are slow and card A's fast, and three times more chunks than buffers go
// through: card A may refill a buffer only once card B has read it out.
TEST_F(StagedCopies, CardAWaitsForCardBBeforeReusingABuffer) {
  constexpr uint64_t kChunk = 64 << 10;
  constexpr uint64_t kBytes = 12 * kChunk;
  std::vector<uint8_t> data;
  void* a = nullptr;
  void* b = nullptr;
  two_buffers(kBytes, 5, data, &a, &b);

  hostcuda::set_copy_rate(16e6, 1);  // about 4 ms a chunk on card B
  StagedCopy copy;
  std::string error;
  ASSERT_TRUE(copy.open(0, 1, kChunk, error)) << error;
  ASSERT_TRUE(copy.copy(b, a, kBytes, error)) << error;
  ASSERT_TRUE(copy.sync(error)) << error;
  hostcuda::clear_faults();
  std::vector<uint8_t> got(kBytes);
  CUDA_OK(cudaMemcpy(got.data(), b, kBytes, cudaMemcpyDeviceToHost));
  for (uint64_t c = 0; c < kBytes / kChunk; ++c)
    EXPECT_EQ(0, std::memcmp(got.data() + c * kChunk, data.data() + c * kChunk, kChunk)) << "chunk " << c;
  CUDA_OK(cudaFree(a));
  CUDA_OK(cudaFree(b));
}

TEST_F(StagedCopies, OpenWithoutBufferBytesFails) {
  StagedCopy copy;
  std::string error;
  EXPECT_FALSE(copy.open(0, 1, 0, error));
  EXPECT_EQ("a staged copy between two cards: its pinned buffers or streams", error);
  EXPECT_EQ(-1, copy.card_a());
  hostcuda::inject_fault(hostcuda::FaultSite::host_alloc, 3);
  EXPECT_FALSE(copy.open(0, 1, kMiB, error));
  EXPECT_EQ("a staged copy between two cards: its pinned buffers or streams", error);
}

}  // namespace
}  // namespace trevik::core
