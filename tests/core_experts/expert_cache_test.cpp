/*
 * Exercises the cache that keeps experts in slots of one GPU memory arena, on simulated cards
 * whose size, features and failures each test sets up. A cache is created with equal or individual
 * slot sizes, a layer and expert pair is given a slot, the slot is filled directly or through a
 * queue, and its bytes are compared with the source. Segmented caches map their arena in pieces,
 * so part of it can be returned to the card and mapped again later. Device answers are remembered,
 * so a test resets them after configuring its card. Cases that depend on answers read once per
 * process run in child processes.
 */
#include "core/expert_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

#include "fake_host.h"
#include "platform/gpu/vmm.h"
#include "platform/device_caches.h"

namespace trevik::core {
namespace {

using namespace testing_support;

class ExpertCacheTest : public CardEnv {};

// Neighbouring bytes differ by 7 and the sequence repeats after 256 bytes. Different seeds give
// different contents, which lets a test notice when one slot holds another slot's blob.
std::vector<uint8_t> pattern(size_t bytes, uint8_t seed) {
  std::vector<uint8_t> v(bytes);
  for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

TEST_F(ExpertCacheTest, UniformSlotsAreAssignedFilledAndVerified) {
  hostcuda::configure_cards("5090:sm4:1g");
  trevik::platform::reset_device_caches();
  ExpertCache cache;
  std::string error;
  // The arguments are slots, layers, experts per layer and bytes per slot. There may be fewer
  // slots than pairs, here 3 for 8 pairs.
  ASSERT_TRUE(cache.create(3, 2, 4, 1000, error)) << error;
  EXPECT_EQ(cache.n_slots, 3);
  EXPECT_EQ(cache.usable_slots, 3);
  // Equal slots are packed without padding, so the arena is just 3 x 1000 bytes and slot 2 starts
  // at 2000.
  EXPECT_EQ(cache.arena_bytes(), 3000);
  EXPECT_EQ(cache.used_bytes(), 3000);
  EXPECT_EQ(cache.slot_ptr(-1), nullptr);
  EXPECT_EQ(cache.slot_ptr(3), nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(cache.slot_ptr(2)) - static_cast<uint8_t*>(cache.slot_ptr(0)), 2000);
  // Valid layers are 0 and 1 and valid experts 0 to 3, so both lookups are out of range and get
  // the same -1 as a pair without a slot.
  EXPECT_EQ(cache.slot_of(2, 0), -1);
  EXPECT_EQ(cache.slot_of(0, 4), -1);
  // Slots are handed out in ascending order of first request, whatever the pair.
  EXPECT_EQ(cache.assign_slot(1, 3), 0);
  EXPECT_EQ(cache.assign_slot(0, 0), 1);
  EXPECT_EQ(cache.assign_slot(1, 3), 0);  // the same pair keeps its slot
  EXPECT_EQ(cache.assign_slot(0, 2), 2);
  // A full cache refuses and does not evict. The failed request must not leave an entry in the map
  // either, which the next line checks.
  EXPECT_EQ(cache.assign_slot(0, 3), -1);  // full
  EXPECT_EQ(cache.slot_of(0, 3), -1);
  EXPECT_EQ(cache.slot_of(1, 3), 0);
  EXPECT_EQ(cache.assign_slot(-1, 0), -1);

  // The arena starts zeroed; 0 or too many bytes copy a whole slot.
  std::vector<uint8_t> zeros(1000, 0);
  EXPECT_TRUE(cache.verify_slot(1, zeros.data(), error)) << error;
  auto blob = pattern(1000, 3);
  ASSERT_TRUE(cache.fill_slot(1, blob.data(), nullptr, error, 0)) << error;
  ASSERT_TRUE(cache.fill_slot_queued(2, blob.data(), error, 5000)) << error;
  // Queued copies may still be under way, so they have to be waited for before the slots are
  // compared.
  ASSERT_TRUE(cache.sync_queued(error)) << error;
  // The direct fill of slot 1 counts here as well as the queued fill of slot 2.
  EXPECT_EQ(cache.queued_copies.load(), 2u);
  EXPECT_TRUE(cache.verify_slot(1, blob.data(), error)) << error;
  EXPECT_TRUE(cache.verify_slot(2, blob.data(), error)) << error;
  // Fewer bytes: only those are compared, the total in the text stays the slot size.
  auto other = blob;
  other[17] ^= 1;
  other[900] ^= 1;
  // Only the first 100 bytes are compared, so byte 17 is reported and the difference at byte 900
  // plays no part.
  EXPECT_FALSE(cache.verify_slot(1, other.data(), error, 100));
  EXPECT_EQ(error, "ExpertCache::verify_slot: slot 1 differs from the arena at byte 17 (of 1000)");
  EXPECT_FALSE(cache.verify_slot(3, blob.data(), error));
  EXPECT_EQ(error, "ExpertCache::verify_slot: slot outside the arena");

  EXPECT_FALSE(cache.fill_slot(3, blob.data(), nullptr, error));
  EXPECT_EQ(error, "ExpertCache::fill_slot: slot 3 is outside 0..2");
  EXPECT_FALSE(cache.fill_slot(0, nullptr, nullptr, error));
  EXPECT_EQ(error, "ExpertCache::fill_slot: the host blob is null");
  EXPECT_FALSE(cache.fill_slot_queued(-1, blob.data(), error));
  EXPECT_EQ(error, "ExpertCache::fill_slot_queued: slot outside the arena");
  EXPECT_FALSE(cache.fill_slot_queued(0, nullptr, error));
  EXPECT_EQ(error, "ExpertCache::fill_slot_queued: the host blob is null");
  // The refused fills were turned away before anything was queued.
  EXPECT_EQ(cache.queued_copies.load(), 2u);

  // Not segmented: no growing or shrinking.
  EXPECT_FALSE(cache.grow_to(1 << 20, error));
  EXPECT_EQ(error, "the expert cache is not segmented (the engine needs --vram-elastic)");
  EXPECT_FALSE(cache.shrink_to(0, error));
  EXPECT_EQ(error, "the expert cache is not segmented (the engine needs --vram-elastic)");
  // Without segments the byte count has no bearing, and every slot stays usable even for 0 bytes.
  EXPECT_EQ(cache.slots_within(0), 3);
  EXPECT_EQ(cache.segment_headroom(), 0);

  // A second create starts afresh; reset keeps only the segment requests.
  cache.segment_bytes = 7;
  ASSERT_TRUE(cache.create(2, 1, 1, 64, error)) << error;
  EXPECT_TRUE(cache.verify_slot(0, zeros.data(), error)) << error;
  cache.segment_bytes = 0;
  cache.reset();
  EXPECT_EQ(cache.base, nullptr);
  EXPECT_EQ(cache.n_slots, 0);
  EXPECT_TRUE(cache.slot_map.empty());
  EXPECT_EQ(cache.used_bytes(), 0);
}

TEST_F(ExpertCacheTest, CreateRefusals) {
  hostcuda::configure_cards("5090:sm4:64m");
  trevik::platform::reset_device_caches();
  ExpertCache cache;
  std::string error;
  EXPECT_FALSE(cache.create(0, 1, 1, 1, error));
  EXPECT_EQ(error, "ExpertCache: n_slots must be positive");
  for (auto [l, e, b] : {std::tuple{0, 1, 1}, {1, 0, 1}, {1, 1, 0}}) {
    EXPECT_FALSE(cache.create(1, l, e, b, error));
    EXPECT_EQ(error, "ExpertCache: n_layers, n_expert and blob_bytes must all be positive");
  }
  // The slot count alone fits in 64 bits, but four bytes for each slot overflow, so the product
  // has to be checked before any memory is requested.
  EXPECT_FALSE(cache.create(INT64_MAX / 2, 1, 1, 4, error));
  EXPECT_EQ(error, "ExpertCache: the slot arena or the slot map is too large to address");
  std::vector<uint64_t> none;
  EXPECT_FALSE(cache.create_sized(none, 1, 1, error));
  EXPECT_EQ(error, "ExpertCache: no slots");

  size_t free = 0, total = 0;
  CUDA_OK(cudaMemGetInfo(&free, &total));
  const int64_t blob = 2 << 20;
  // One slot more than the free memory can hold, so the refusal comes from the size check and not
  // from the allocation.
  const int64_t slots = static_cast<int64_t>(free / blob) + 1;
  EXPECT_FALSE(cache.create(slots, 2, 4, blob, error));
  char want[320];
  std::snprintf(
      want, sizeof want,
      "ExpertCache: %lld slots x %lld B = %.2f GiB, but only %.2f GiB of VRAM is free (%.2f GiB of %.2f GiB "
      "total). Lower --expert-cache.",
      static_cast<long long>(slots), static_cast<long long>(blob), slots * blob / 1073741824.0,
      free / 1073741824.0, (total - free) / 1073741824.0, total / 1073741824.0);
  EXPECT_EQ(error, want);
  EXPECT_EQ(cache.base, nullptr);
  EXPECT_EQ(cache.n_slots, 0);
  // Two fewer is one below the largest count that fits, which leaves some free memory over. It
  // also shows that the refusals left the object usable.
  ASSERT_TRUE(cache.create(slots - 2, 2, 4, blob, error)) << error;

  // A failing allocation: the text names the size and the CUDA error; the cache stays empty.
  hostcuda::inject_fault(hostcuda::FaultSite::device_alloc, 1);
  EXPECT_FALSE(cache.create(2, 2, 4, 1 << 20, error));
  EXPECT_EQ(error.rfind("ExpertCache: cudaMalloc(0.00 GiB) failed: ", 0), 0u) << error;
  // The arena created just before is gone too: a failed create does not bring back the earlier
  // cache.
  EXPECT_EQ(cache.base, nullptr);
  // The CUDA error has been consumed, so later calls do not stumble over it.
  EXPECT_EQ(cudaSuccess, cudaGetLastError());
}

TEST_F(ExpertCacheTest, SizedSlotsAre256ByteAligned) {
  hostcuda::configure_cards("5090:sm4:1g");
  trevik::platform::reset_device_caches();
  ExpertCache cache;
  std::string error;
  ASSERT_TRUE(cache.create_sized({100, 300, 256}, 2, 2, error)) << error;
  // Each size is rounded up to a multiple of 256: 100 takes 256, 300 takes 512 and 256 stays. The
  // list has one more entry than there are slots, and the last one is the end of the arena.
  EXPECT_EQ(cache.slot_offsets, (std::vector<uint64_t>{0, 256, 768, 1024}));
  // For sized slots this holds the largest requested size before rounding.
  EXPECT_EQ(cache.slot_bytes, 300);
  EXPECT_EQ(cache.n_slots, 3);
  EXPECT_EQ(cache.arena_bytes(), 1024);
  EXPECT_EQ(static_cast<uint8_t*>(cache.slot_ptr(2)) - static_cast<uint8_t*>(cache.slot_ptr(0)), 768);
  // slots_below counts slot ends at or below the bytes.
  EXPECT_EQ(cache.slots_below(255), 0);
  EXPECT_EQ(cache.slots_below(256), 1);
  // The slots end at 256, 768 and 1024. At 1023 bytes the third is one byte short and does not
  // count.
  EXPECT_EQ(cache.slots_below(1023), 2);
  EXPECT_EQ(cache.slots_below(5000), 3);
  // The highest slots that span the bytes.
  EXPECT_EQ(cache.top_slots_for_bytes(0), 0);
  EXPECT_EQ(cache.top_slots_for_bytes(256), 1);
  // Counted from the top, the last slot covers 256 bytes. One byte more also needs slot 1, whose
  // 512 bytes bring the sum to 768.
  EXPECT_EQ(cache.top_slots_for_bytes(257), 2);
  EXPECT_EQ(cache.top_slots_for_bytes(1024), 3);
  // All three slots span only 1024 bytes. A result above the slot count says that the request
  // cannot be met.
  EXPECT_EQ(cache.top_slots_for_bytes(1025), 4);
  // A blob of its own size fits a sized slot.
  auto blob = pattern(300, 9);
  // The explicit length matters for slots smaller than the largest, since a length of 0 stands for
  // a whole slot.
  ASSERT_TRUE(cache.fill_slot(1, blob.data(), nullptr, error, 300)) << error;
  ASSERT_TRUE(cache.sync_queued(error));
  EXPECT_TRUE(cache.verify_slot(1, blob.data(), error)) << error;

  ASSERT_TRUE(cache.create_sized({100, 300}, 1, 2, error)) << error;
  EXPECT_EQ(cache.slot_offsets, (std::vector<uint64_t>{0, 256, 768}));
  EXPECT_EQ(cache.slot_bytes, 300);
  // The arena is the summed sizes plus 4096 bytes.
  size_t before = 0, total = 0, after = 0;
  CUDA_OK(cudaMemGetInfo(&before, &total));
  cache.reset();
  CUDA_OK(cudaMemGetInfo(&after, &total));
  // The slots take 768 bytes, and 4096 more make 4864. The check is a lower bound because an
  // allocator may round up what it takes from the card.
  EXPECT_GE(after - before, 4864u);
}

TEST(ExpertCacheSegments, TheTailCutOfAFiveGiBArena) {
  const uint64_t g = 2 * kMiB;
  auto cut = cut_cache_segments(5 * kGiB, 4 * kGiB, g, g);
  // The 4 GiB head is cut into 4 pieces of 1 GiB and the remaining 1 GiB into 512 pieces of 2 MiB.
  // Large head pieces keep the count low, and small tail pieces let memory be returned in fine
  // steps.
  ASSERT_EQ(cut.size(), 516u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(cut[i].offset, static_cast<int64_t>(i * kGiB));
    EXPECT_EQ(cut[i].bytes, static_cast<int64_t>(kGiB));
  }
  for (size_t i = 4; i < cut.size(); ++i) {
    EXPECT_EQ(cut[i].offset, static_cast<int64_t>(4 * kGiB + (i - 4) * g));
    EXPECT_EQ(cut[i].bytes, static_cast<int64_t>(g));
  }
  // A granularity that does not divide 1 GiB: head pieces are its largest multiple below it.
  auto odd = cut_cache_segments(3000 * kMiB, 3000 * kMiB, 3 * kMiB, 3 * kMiB);
  // 1024 MiB is no multiple of 3 MiB; 341 x 3 = 1023 MiB is the largest that stays below it.
  EXPECT_EQ(odd[0].bytes, static_cast<int64_t>(1023 * kMiB));
  // Fixed segments: a short last one.
  auto fixed = cut_cache_segments(10 * g, 0, 4 * g, g);
  ASSERT_EQ(fixed.size(), 3u);
  EXPECT_EQ(fixed[2].bytes, static_cast<int64_t>(2 * g));
}

TEST_F(ExpertCacheTest, GrowAndShrinkKeepTheMappedPrefix) {
  hostcuda::configure_cards("5090:sm4:1g");
  trevik::platform::reset_device_caches();
  const uint64_t g = vmm_granularity();
  ASSERT_GT(g, 0u);
  ExpertCache cache;
  // The request for an elastic tail has to be in place before create, which lays out the segments
  // from it.
  cache.elastic_tail_bytes = static_cast<int64_t>(3 * g);
  std::string error;
  const int64_t blob = static_cast<int64_t>(g / 2 + 4096);  // slots straddle segment ends
  ASSERT_TRUE(cache.create(8, 2, 4, blob, error)) << error;
  // The slots together are rounded up to whole granules. With a granularity of 2 MiB, eight slots
  // take 4 granules and 32 KiB, so 5 are reserved: 2 for the head and 3 for the tail.
  const uint64_t total = (8 * static_cast<uint64_t>(blob) + g - 1) / g * g;
  EXPECT_EQ(cache.reserved_bytes, total);
  EXPECT_EQ(cache.head_bytes, total - 3 * g);
  EXPECT_EQ(cache.segment_unit, static_cast<int64_t>(g));
  // The headroom is what shrinking could give back, here the whole tail.
  EXPECT_EQ(cache.segment_headroom(), static_cast<int64_t>(3 * g));
  EXPECT_EQ(cache.mapped_segments, static_cast<int64_t>(cache.segments.size()));
  std::vector<std::vector<uint8_t>> blobs;
  for (int s = 0; s < 8; ++s) {
    blobs.push_back(pattern(static_cast<size_t>(blob), static_cast<uint8_t>(s + 1)));
    ASSERT_TRUE(cache.fill_slot_queued(s, blobs.back().data(), error)) << error;
  }
  ASSERT_TRUE(cache.sync_queued(error));

  size_t free_before = 0, t = 0, free_after = 0;
  // Measured after the arena is mapped, so the difference below is what the shrink alone returns.
  CUDA_OK(cudaMemGetInfo(&free_before, &t));
  const int64_t cut = static_cast<int64_t>(total - 2 * g);
  // A limit just inside a segment keeps that whole segment, so one byte above the cut already
  // counts the slots up to the next segment end.
  EXPECT_EQ(cache.slots_within(cut + 1), cache.slots_below(cut + static_cast<int64_t>(g)));
  EXPECT_EQ(cache.slots_within(cut), cache.slots_below(cut));
  ASSERT_TRUE(cache.shrink_to(cut, error)) << error;
  CUDA_OK(cudaMemGetInfo(&free_after, &t));
  EXPECT_EQ(free_after - free_before, 2 * g);
  EXPECT_EQ(cache.used_bytes(), cut);
  // Only slots lying wholly in the mapped part stay usable. With 2 MiB granules, 3 of them hold 5
  // slots, since a sixth would end 24 KiB beyond.
  EXPECT_EQ(cache.usable_slots, cut / blob);
  for (int s = 0; s < cache.usable_slots; ++s)
    EXPECT_TRUE(cache.verify_slot(s, blobs[s].data(), error)) << error;
  // The map has one entry for each of the 2 x 4 pairs and does not shrink with the mapped memory.
  EXPECT_EQ(cache.slot_map.size(), 8u);
  // Above the mapped end: nothing changes.
  ASSERT_TRUE(cache.shrink_to(static_cast<int64_t>(total), error));
  EXPECT_EQ(cache.used_bytes(), cut);
  // A byte count inside a segment does not map it.
  ASSERT_TRUE(cache.grow_to(static_cast<int64_t>(total - 1), error));
  // One byte short of the full size, the last segment stays unmapped and only the one before it
  // returns.
  EXPECT_EQ(cache.used_bytes(), cut + static_cast<int64_t>(g));
  ASSERT_TRUE(cache.grow_to(static_cast<int64_t>(total), error));
  EXPECT_EQ(cache.usable_slots, 8);
  // Mapping a segment again does not bring its bytes back. Only the first 5 slots stayed mapped
  // throughout, so the other 3 are usable but would have to be filled again.
  for (int s = 0; s < cache.usable_slots - 3; ++s)
    EXPECT_TRUE(cache.verify_slot(s, blobs[s].data(), error)) << error;

  // A grow the driver refuses keeps what it mapped.
  ASSERT_TRUE(cache.shrink_to(cut, error));
  // Growing back needs two segments and the second creation fails, so the cache ends up between
  // the two sizes.
  hostcuda::inject_fault(hostcuda::FaultSite::vmm_create, 2);
  EXPECT_FALSE(cache.grow_to(static_cast<int64_t>(total), error));
  EXPECT_EQ(error, "the driver has no VRAM for another expert-cache segment");
  EXPECT_EQ(cache.used_bytes(), cut + static_cast<int64_t>(g));
  // The usable slots have to follow the part that did get mapped, neither the requested size nor
  // the size before the call.
  EXPECT_EQ(cache.usable_slots, cache.slots_below(cut + static_cast<int64_t>(g)));
  EXPECT_EQ(cudaSuccess, cudaGetLastError());
  cache.reset();
  // The reset clears the arena but not the caller's request, so the next create is segmented in
  // the same way.
  EXPECT_EQ(cache.elastic_tail_bytes, static_cast<int64_t>(3 * g));
}

TEST_F(ExpertCacheTest, AFailedSegmentReleasesTheRange) {
  hostcuda::configure_cards("5090:sm4:1g");
  trevik::platform::reset_device_caches();
  const uint64_t g = vmm_granularity();
  size_t free_before = 0, t = 0, free_after = 0;
  CUDA_OK(cudaMemGetInfo(&free_before, &t));
  ExpertCache cache;
  cache.segment_bytes = static_cast<int64_t>(g);
  std::string error;
  // The first segment has already been created when the second fails, so there is something to
  // undo.
  hostcuda::inject_fault(hostcuda::FaultSite::vmm_create, 2);
  EXPECT_FALSE(cache.create(3, 1, 3, static_cast<int64_t>(g), error));
  char want[200];
  std::snprintf(
      want, sizeof want,
      "ExpertCache: cudaMalloc failed: segment 2 of 3 (%.2f GiB) of the segmented cache could not be "
      "allocated",
      g / 1073741824.0);
  EXPECT_EQ(error, want);
  EXPECT_EQ(cache.base, nullptr);
  EXPECT_EQ(cache.reserved_bytes, 0u);
  EXPECT_TRUE(cache.segments.empty());
  EXPECT_EQ(cache.mapped_segments, 0);
  CUDA_OK(cudaMemGetInfo(&free_after, &t));
  // Equal figures show that the first segment was given back and not leaked.
  EXPECT_EQ(free_after, free_before);
  // The same request succeeds afterwards with fixed segments.
  ASSERT_TRUE(cache.create(3, 1, 3, static_cast<int64_t>(g), error)) << error;
  EXPECT_EQ(cache.segments.size(), 3u);
  // Fixed segments have no elastic tail, so there is nothing to offer for shrinking.
  EXPECT_EQ(cache.segment_headroom(), 0);
}

TEST_F(ExpertCacheTest, ASegmentedCacheNeedsVirtualMemory) {
  hostcuda::configure_cards("5090:sm4:1g:novmm");
  trevik::platform::reset_device_caches();
  ExpertCache cache;
  // Merely asking for segments is enough for the refusal; the 2000 bytes themselves would fit
  // easily.
  cache.segment_bytes = 1 << 21;
  std::string error;
  EXPECT_FALSE(cache.create(2, 1, 2, 1000, error));
  EXPECT_EQ(
      error,
      "ExpertCache: a segmented cache needs the driver's virtual memory management, which this GPU or driver "
      "does not offer");
  EXPECT_EQ(cache.base, nullptr);
  // Without the request, the same card serves the cache from an ordinary allocation, which needs
  // no virtual memory management.
  cache.segment_bytes = 0;
  EXPECT_TRUE(cache.create(2, 1, 2, 1000, error)) << error;
}

// The driver table and the integrated-card answer are read once per process, so these run
// in fresh ones.
TEST(ExpertCacheFresh, AMissingMapEntryPointRefusesSegments) {
  // The threadsafe style starts the test program anew for the child, so nothing that earlier tests
  // made the process remember carries over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code: 0 when the refusal, its text and the null base all
  // agree, otherwise 3.
  EXPECT_EXIT(
      {
        hostcuda::set_entry_point_missing("cuMemMap", true);
        hostcuda::configure_cards("5090:sm4:1g");
        trevik::platform::reset_device_caches();
        ExpertCache cache;
        cache.elastic_tail_bytes = 1 << 21;
        std::string error;
        const bool refused = !cache.create(2, 1, 2, 1000, error) &&
                             error.find("virtual memory management") != std::string::npos &&
                             cache.base == nullptr;
        std::exit(refused ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// On an integrated card NVML's free figure bounds the cache; without NVML the host's RAM does.
TEST(ExpertCacheFresh, IntegratedCardsTakeTheNvmlOrTheRamFigure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 200 slots of 1 MiB would fit CUDA's figure but not NVML's 112 MiB, while 100 slots fit both.
  // The pair of results shows which figure was used.
  EXPECT_EXIT(
      {
        hostcuda::configure_cards("5090:sm4:512m:integrated:nvml-used=400m");
        trevik::platform::reset_device_caches();
        ExpertCache cache;
        std::string error;
        // CUDA says 512 MiB are free, NVML about 112 MiB.
        const bool refused = !cache.create(200, 1, 200, 1 << 20, error) &&
                             error.find("Lower --expert-cache.") != std::string::npos;
        const bool fits = cache.create(100, 1, 200, 1 << 20, error);
        std::exit(refused && fits ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        hostcuda::set_nvml_present(false);
        hostcuda::configure_cards("5090:sm4:512m:integrated:nvml-used=400m");
        trevik::platform::reset_device_caches();
        // The fake host's files go with it before the exit, which runs no destructor of a scope.
        std::exit([] {
          // The host has only 64 MiB, less than CUDA's figure, so a cache of 200 MiB fits only if
          // the larger of the two counts.
          FakeHost host(64 * kMiB);
          ExpertCache cache;
          std::string error;
          // Without NVML: the larger of CUDA's figure and the host's RAM, within the total.
          const bool fits = cache.create(200, 1, 200, 1 << 20, error);
          // Frees the 200 MiB first, so the second request is measured against an empty card. Its
          // 600 MiB exceed even the 512 MiB total.
          cache.reset();
          const bool refused = !cache.create(600, 1, 600, 1 << 20, error) &&
                               error.find("of 0.50 GiB total") != std::string::npos;
          return fits && refused ? 0 : 3;
        }());
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        hostcuda::set_nvml_present(false);
        hostcuda::configure_cards("5090:sm4:512m:integrated,5090:sm4:512m");
        trevik::platform::reset_device_caches();
        std::exit([] {
          FakeHost host(8 * kGiB);
          ExpertCache cache;
          std::string error;
          // Host RAM raises the free figure to the card's total, never past it.
          void* taken = nullptr;
          // Leaves about 112 MiB really free while the host offers 8 GiB. Exit code 4 sets a
          // failed preparation apart from a failed check.
          if (cudaMalloc(&taken, 400 << 20) != cudaSuccess) return 4;
          // The free figure is raised to the card's 512 MiB, so 513 slots of 1 MiB are one too
          // many. The 300 after it pass the check, but the card has no room for them, and the
          // error comes from cudaMalloc.
          const bool refused = !cache.create(513, 1, 513, 1 << 20, error) &&
                               error.find("only 0.50 GiB of VRAM is free") != std::string::npos;
          // Within the raised figure the check passes and the allocation decides.
          const bool allocation = !cache.create(300, 1, 300, 1 << 20, error) &&
                                  error.rfind("ExpertCache: cudaMalloc(0.29 GiB) failed: ", 0) == 0;
          return refused && allocation ? 0 : 3;
        }());
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace trevik::core
