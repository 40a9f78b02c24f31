// Running-state transfers between device memory and checkpoint host bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>

#include "core/checkpoint_regions.h"
#include "core/checkpoint_transfer.h"

#if TREVIK_FLAVOUR_HOST
#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#endif

namespace trevik::core {
namespace {

// Owns one block of device memory with a known pattern, and frees it on destruction. A copy would
// free the same pointer twice, so keep it in place or behind a unique_ptr.
struct DeviceBytes {
  void* p = nullptr;
  std::uint64_t n = 0;
  explicit DeviceBytes(std::uint64_t bytes, std::uint8_t seed = 0) : n(bytes) {
    EXPECT_EQ(cudaMalloc(&p, bytes), cudaSuccess);
    std::vector<std::uint8_t> v(bytes);
    // The pattern wraps at 256, and the seed shifts it so that two buffers differ from their first
    // byte and a mix-up shows.
    for (std::uint64_t i = 0; i < bytes; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + seed);
    EXPECT_EQ(cudaMemcpy(p, v.data(), bytes, cudaMemcpyHostToDevice), cudaSuccess);
  }
  ~DeviceBytes() { cudaFree(p); }
  // This copy does not wait for work on non-blocking streams. To see what a restore wrote, call it
  // after copy_in has returned.
  std::vector<std::uint8_t> read() const {
    std::vector<std::uint8_t> v(n);
    EXPECT_EQ(cudaMemcpy(v.data(), p, n, cudaMemcpyDeviceToHost), cudaSuccess);
    return v;
  }
  void clear() { EXPECT_EQ(cudaMemset(p, 0, n), cudaSuccess); }
  // A view without ownership: it is valid as long as this object lives.
  StateSegment segment() const { return {p, n}; }
};

// Page-locked host memory, freed on destruction. Its contents are undefined until something is
// copied into it.
struct PinnedBytes {
  std::uint8_t* p = nullptr;
  explicit PinnedBytes(std::uint64_t bytes) {
    EXPECT_EQ(cudaHostAlloc(reinterpret_cast<void**>(&p), bytes, cudaHostAllocPortable), cudaSuccess);
  }
  ~PinnedBytes() { cudaFreeHost(p); }
};

// Joins the buffers in argument order without padding, which is the layout a host image must have.
std::vector<std::uint8_t> concat(std::initializer_list<const DeviceBytes*> parts) {
  std::vector<std::uint8_t> out;
  for (const DeviceBytes* d : parts) {
    const auto v = d->read();
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

TEST(CheckpointTransfer, RegionChecks) {
  std::string error;
  // No host buffer is fine as long as there is nothing to copy; one single byte makes it an error.
  EXPECT_TRUE(StateRegionList::check({{nullptr, {{nullptr, 0}}}}, error));
  DeviceBytes d(16);
  EXPECT_FALSE(StateRegionList::check({{nullptr, {{d.p, 1}}}}, error));
  EXPECT_EQ(error, "checkpoint transfer: a running-state region has no buffer");
  std::uint8_t host[1];
  // The two sizes add up to 1 after wrapping, just what host could hold. The overflow has to be
  // noticed during the addition, since the wrapped total looks valid.
  EXPECT_FALSE(StateRegionList::check({{host, {{d.p, ~0ull}, {d.p, 2}}}}, error));
  EXPECT_EQ(error, "checkpoint transfer: segment byte size overflows");
}

TEST(CheckpointTransfer, RunningStateRoundTripsThroughTheHostImage) {
  cudaStream_t s1, s2;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s1, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithFlags(&s2, cudaStreamNonBlocking), cudaSuccess);
  DeviceBytes a(1000, 1), b(0), c(4096, 2), d(333, 3), e(70000, 4);
  RunningStateRegions r;
  r.leading = {9, 9, 9};
  // The empty segment in the middle must take no room, so c follows a directly in the image.
  r.main = {a.segment(), {nullptr, 0}, c.segment()};
  r.main_stream = s1;
  // Stream and card index come after the segments. The groups use different streams, and the image
  // may be read only when both are done.
  r.second = {{d.segment()}, s2, 0};
  r.further = {{{}, s1, 0}, {{e.segment()}, s2, 0}};
  // The three leading bytes are not device bytes, so they do not count here and are added for the
  // image size.
  ASSERT_EQ(r.device_bytes(), 1000u + 4096 + 333 + 70000);
  std::vector<std::uint8_t> image(3 + r.device_bytes(), 0xEE);
  // The caller puts the leading bytes in front. copy_out fills the image from offset 3 on, so d
  // starts at 5099 and e at 5432, neither of them aligned.
  std::memcpy(image.data(), r.leading.data(), 3);
  std::string error;
  ASSERT_TRUE(r.copy_out(image.data(), error)) << error;
  const auto expected = concat({&a, &c, &d, &e});
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), image.begin() + 3));
  EXPECT_EQ(image[0], 9);

  // With the buffers zeroed, only bytes that really came from the image can make the comparison
  // below succeed.
  for (DeviceBytes* x : {&a, &c, &d, &e}) x->clear();
  ASSERT_TRUE(r.copy_in(image.data(), error)) << error;
  EXPECT_EQ(concat({&a, &c, &d, &e}), expected);
  cudaStreamDestroy(s1);
  cudaStreamDestroy(s2);
}

// Gives each test one non-blocking stream in the role of the session's, and a string for error
// messages. A failed creation in SetUp keeps the test body from running.
class Deferred : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cudaStreamCreateWithFlags(&session, cudaStreamNonBlocking), cudaSuccess);
  }
  void TearDown() override { cudaStreamDestroy(session); }
  cudaStream_t session = nullptr;
  std::string error;
};

TEST_F(Deferred, FallsBackToTheSynchronousPathWhenItCannotDefer) {
  DeferredCheckpointCopy copy;
  ASSERT_TRUE(copy.reserve(10ull << 20, error)) << error;
  EXPECT_EQ(copy.capacity(), 10ull << 20);
  // Asking for less than is already there succeeds and does not shrink the buffer.
  EXPECT_TRUE(copy.reserve(5, error));
  EXPECT_EQ(copy.capacity(), 10ull << 20);

  struct Case {
    const char* what;
    std::uint64_t pinned_bytes;
    std::uint64_t pageable_bytes;
    bool deferred;
  };
  // With 10 MiB of staging, 12 MiB cannot be deferred. The second case totals only 8 MiB but still
  // falls back, as its 2 MiB of pageable destination are more than the bounce buffer takes,
  // whereas 1 MiB fits.
  const Case cases[] = {
      {"12 MiB exceeds the staging buffer", 12ull << 20, 0, false},
      {"2 MiB of pageable destination", 6ull << 20, 2ull << 20, false},
      {"8 MiB into page-locked memory", 8ull << 20, 0, true},
      {"pageable within the bounce buffer", 1ull << 20, 1ull << 20, true},
      {"nothing to copy", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Empty cases still allocate one byte, so that each case has valid pointers; the region list
    // leaves them out.
    DeviceBytes pinned_src(c.pinned_bytes ? c.pinned_bytes : 1, 5);
    DeviceBytes pageable_src(c.pageable_bytes ? c.pageable_bytes : 1, 6);
    PinnedBytes pinned(c.pinned_bytes ? c.pinned_bytes : 1);
    std::vector<std::uint8_t> pageable(c.pageable_bytes);
    std::vector<StateRegion> regions;
    if (c.pinned_bytes) regions.push_back({pinned.p, {{pinned_src.p, c.pinned_bytes}}});
    if (c.pageable_bytes) regions.push_back({pageable.data(), {{pageable_src.p, c.pageable_bytes}}});
    // Only the address is used, as a tag for the snapshot. The value is never read.
    const int marker = 0;
    ASSERT_TRUE(copy.snapshot(regions, session, &marker, error)) << error;
    // A null marker right after snapshot means the copy is already complete, by the synchronous
    // path or because there was nothing to do.
    EXPECT_EQ(copy.pending_marker() != nullptr, c.deferred);
    // Waiting is also valid with nothing pending, so callers need not know which path was taken.
    ASSERT_TRUE(copy.wait(error)) << error;
    EXPECT_EQ(copy.pending_marker(), nullptr);
    if (c.pinned_bytes) {
      const auto want = pinned_src.read();
      EXPECT_EQ(std::memcmp(pinned.p, want.data(), c.pinned_bytes), 0);
    }
    if (c.pageable_bytes) {
      EXPECT_EQ(pageable, pageable_src.read());
    }
  }
}

TEST_F(Deferred, SecondSnapshotCompletesTheFirstAndRestoresGoThroughStaging) {
  DeferredCheckpointCopy copy;
  ASSERT_TRUE(copy.reserve(1ull << 20, error)) << error;
  // Together 500000 bytes, which fit the 1 MiB reserved, so the snapshot is deferred and its
  // marker is pending.
  DeviceBytes seg1(300000, 1), seg2(0), seg3(200000, 2);
  std::vector<std::uint8_t> first(500000), second(500000);
  const std::vector<StateRegion> regions_first = {
      {first.data(), {seg1.segment(), seg2.segment(), seg3.segment()}}};
  ASSERT_TRUE(copy.snapshot(regions_first, session, first.data(), error)) << error;
  EXPECT_EQ(copy.pending_marker(), first.data());
  // The same segments in the opposite order, so that leftovers of the first snapshot in the
  // staging buffer could not pass for the second.
  const std::vector<StateRegion> regions_second = {{second.data(), {seg3.segment(), seg1.segment()}}};
  ASSERT_TRUE(copy.snapshot(regions_second, session, second.data(), error)) << error;
  // The first snapshot's host copy is done before the second starts.
  EXPECT_EQ(first, concat({&seg1, &seg3}));
  ASSERT_TRUE(copy.wait(error)) << error;
  EXPECT_EQ(second, concat({&seg3, &seg1}));

  seg1.clear();
  seg3.clear();
  // The regions serve both directions: the host bytes that snapshot filled are now the source.
  ASSERT_TRUE(copy.copy_in(regions_first, session, error)) << error;
  EXPECT_EQ(concat({&seg1, &seg3}), first);
  copy.release();
  // A capacity of zero is the state before any reserve, and the object can still be used for
  // synchronous copies.
  EXPECT_EQ(copy.capacity(), 0u);
  // Released: restores take the synchronous path and still arrive.
  seg1.clear();
  ASSERT_TRUE(copy.copy_in(regions_first, session, error)) << error;
  EXPECT_EQ(concat({&seg1, &seg3}), first);
}

TEST_F(Deferred, AThousandSegmentsPackInFourKernelLaunchesAndRestoreExactly) {
  // Segments of varied sizes, some empty, some not 16-byte multiples.
  std::vector<std::unique_ptr<DeviceBytes>> segs;
  std::vector<StateSegment> list;
  std::uint64_t total = 0;
  for (int i = 0; i < 1000; ++i) {
    // Sizes run from 16 to 82 bytes: i = 1 gives 16 x 2 + 1 = 33 and i = 2 gives 16 x 3 + 2 = 50.
    // Every 37th segment is empty, 28 in all.
    const std::uint64_t n = i % 37 == 0 ? 0 : 16 * (1 + i % 5) + (i % 3);
    // An empty segment still has a real one-byte allocation behind it, so its pointer is valid
    // while its listed size is 0.
    segs.push_back(std::make_unique<DeviceBytes>(n ? n : 1, static_cast<std::uint8_t>(i)));
    list.push_back({segs.back()->p, n});
    total += n;
  }
  void* packed = nullptr;
  ASSERT_EQ(cudaMalloc(&packed, total), cudaSuccess);

  // The pack as the session stream sees it: kernel launches only, 256 segments each.
  ASSERT_EQ(cudaStreamBeginCapture(session, cudaStreamCaptureModeThreadLocal), cudaSuccess);
  ASSERT_EQ(copy_regions_out(list, packed, session), cudaSuccess);
  cudaGraph_t graph = nullptr;
  ASSERT_EQ(cudaStreamEndCapture(session, &graph), cudaSuccess);
  size_t count = 0;
  // The first call, without an array, only reports the count; the second fills the array.
  ASSERT_EQ(cudaGraphGetNodes(graph, nullptr, &count), cudaSuccess);
  std::vector<cudaGraphNode_t> nodes(count);
  ASSERT_EQ(cudaGraphGetNodes(graph, nodes.data(), &count), cudaSuccess);
  int kernels = 0;
  for (cudaGraphNode_t n : nodes) {
    cudaGraphNodeType type{};
    ASSERT_EQ(cudaGraphNodeGetType(n, &type), cudaSuccess);
    // One plain copy per segment would show up here as a node of another type.
    EXPECT_EQ(type, cudaGraphNodeTypeKernel);
    kernels += type == cudaGraphNodeTypeKernel;
  }
  // 1000 segments at 256 per launch need 4. Without the 28 empty ones, 972 would still need 4.
  EXPECT_EQ(kernels, 4);
  cudaGraphDestroy(graph);
  ASSERT_EQ(cudaFree(packed), cudaSuccess);

  // A snapshot through the deferred copy, then a restore over cleared segments.
  DeferredCheckpointCopy copy;
  // Exactly the packed size, with no slack for alignment between segments.
  ASSERT_TRUE(copy.reserve(total, error)) << error;
  PinnedBytes host(total);
  const std::vector<StateRegion> regions = {{host.p, list}};
  const int marker = 0;
  ASSERT_TRUE(copy.snapshot(regions, session, &marker, error)) << error;
  ASSERT_TRUE(copy.wait(error)) << error;
  std::vector<std::vector<std::uint8_t>> before;
  std::uint64_t at = 0;
  for (size_t i = 0; i < segs.size(); ++i) {
    before.push_back(segs[i]->read());
    // The offset grows by each listed size alone, so segments of odd length must be followed by
    // the next one without a gap.
    EXPECT_EQ(std::memcmp(host.p + at, before.back().data(), list[i].bytes), 0) << i;
    at += list[i].bytes;
    // Cleared only after its bytes are stored in before, which the check after the restore relies
    // on.
    segs[i]->clear();
  }
  ASSERT_TRUE(copy.copy_in(regions, session, error)) << error;
  for (size_t i = 0; i < segs.size(); ++i) {
    const auto after = segs[i]->read();
    EXPECT_EQ(std::memcmp(after.data(), before[i].data(), list[i].bytes), 0) << i;
  }
}

#if TREVIK_FLAVOUR_HOST
TEST_F(Deferred, FailedReserveLeavesTheSynchronousPath) {
  DeferredCheckpointCopy copy;
  // Makes the device allocation inside reserve fail. The fault is cleared before the buffers below
  // are created, as they allocate device memory too.
  hostcuda::inject_fault(hostcuda::FaultSite::device_alloc, 1);
  EXPECT_FALSE(copy.reserve(1 << 20, error));
  hostcuda::clear_faults();
  // rfind with position 0 can only find the text at the very start, so this checks the prefix and
  // leaves the appended reason open.
  EXPECT_EQ(error.rfind("cannot allocate the deferred checkpoint buffer: ", 0), 0u) << error;
  EXPECT_EQ(copy.capacity(), 0u);
  DeviceBytes seg(1000, 3);
  PinnedBytes host(1000);
  const int marker = 0;
  // With nothing reserved, snapshot copies at once: the marker stays null and the host bytes are
  // complete without a wait.
  ASSERT_TRUE(copy.snapshot({{host.p, {seg.segment()}}}, session, &marker, error)) << error;
  EXPECT_EQ(copy.pending_marker(), nullptr);
  EXPECT_EQ(std::memcmp(host.p, seg.read().data(), 1000), 0);
}

TEST(CheckpointTransferCards, GroupsOnOtherCardsSwitchAndSwitchBack) {
  hostcuda::configure_cards("5090:1g,5090:1g");
  // Cached device data would still describe the previous cards, so it is reset after each change
  // of configuration.
  trevik::platform::reset_device_caches();
  {
    // Streams and memory belong to the card that is current when they are created, so the test
    // switches to card 1 for this group and back to 0 for the main one.
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    cudaStream_t other;
    ASSERT_EQ(cudaStreamCreateWithFlags(&other, cudaStreamNonBlocking), cudaSuccess);
    DeviceBytes on_one(5000, 8);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    cudaStream_t main_stream;
    ASSERT_EQ(cudaStreamCreateWithFlags(&main_stream, cudaStreamNonBlocking), cudaSuccess);
    DeviceBytes on_zero(3000, 9);
    RunningStateRegions r;
    r.main = {on_zero.segment()};
    r.main_stream = main_stream;
    // The last field names card 1, which copy_out has to make current for this group.
    r.second = {{on_one.segment()}, other, 1};
    std::vector<std::uint8_t> image(8000);
    std::string error;
    ASSERT_TRUE(r.copy_out(image.data(), error)) << error;
    int device = -1;
    ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
    // copy_out must restore the caller's card; otherwise later calls in this thread would go to
    // card 1.
    EXPECT_EQ(device, 0);
    // The main group comes first although the other card's buffer was created earlier: 3000 bytes,
    // then 5000.
    EXPECT_EQ(image, concat({&on_zero, &on_one}));
    cudaStreamDestroy(main_stream);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    cudaStreamDestroy(other);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  }
  // The block above has ended, so both buffers are freed before the cards they live on are
  // replaced.
  hostcuda::configure_cards("");
  trevik::platform::reset_device_caches();
}
#endif

}  // namespace
}  // namespace trevik::core
