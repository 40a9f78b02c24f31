/*
 * Checks that FileExpertSource opens only a section that fits the expert layout, serves the right
 * bytes for each pair, and feeds an ExpertCache with them. ExpertPack supplies a pack with known
 * random blobs and loads the process-wide layout, so it has to exist before a source is opened.
 * Reads are compared with the pack's own bytes, whether they come through the view from blob,
 * through copy, or through a LoadPlan run by a WeightLoader. The prefetch tests look straight into
 * the worker's queue, which is shared with its thread and guarded by its mutex.
 */
#include "core/file_expert_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/expert_cache.h"
#include "expert_pack.h"
#include "fake_host.h"
#include "pack/weight_loader.h"
#include "platform/device_caches.h"

namespace trevik::core {
namespace {

using namespace testing_support;

TEST(FileExpertSource, OpenRefusals) {
  ExpertPack pack({kQ4K, kQ80, kQ4K}, 4);
  // Taken after the pack is built, because the pack's constructor loads this layout. The cases
  // change copies of it.
  const pack::ExpertLayout good = pack::expert_layout();
  FileExpertSource source;
  std::string err;
  struct Case {
    const char* name;
    std::function<void(pack::ExpertLayout&, pack::PackSection&, int64_t&, int64_t&)> change;
    std::string error;
  };
  // The recorded section size is what gets compared and printed, here one byte more than the
  // layout's 1855488 bytes.
  const std::string not_the_pack =
      "FileExpertSource: " + pack.path() + " is " + std::to_string(pack.total() + 1) +
      " B but the loaded expert layout requires " + std::to_string(pack.total()) +
      " B - this is not the pack this geometry came from";
  // Each case breaks one thing, and the expected text shows which check catches it. The last layer
  // ends exactly at the total, so lowering the total by 1 makes layer 2 exceed it, while raising
  // it by 1 keeps the layers inside but leaves the sum wrong.
  const std::vector<Case> cases = {
      {"empty geometry", [](auto&, auto&, int64_t& l, int64_t&) { l = 0; },
       "FileExpertSource: the geometry is empty"},
      {"other geometry", [](auto&, auto&, int64_t&, int64_t& e) { e = 5; },
       "FileExpertSource: the requested geometry does not match the loaded expert layout"},
      {"no size", [](pack::ExpertLayout& y, auto&, auto&, auto&) { y.total_bytes = 0; },
       "FileExpertSource: the loaded expert layout has an invalid size"},
      {"missing rows", [](pack::ExpertLayout& y, auto&, auto&, auto&) { y.rows.pop_back(); },
       "FileExpertSource: the native expert layout is incomplete"},
      {"layer 2 not after layer 1", [](pack::ExpertLayout& y, auto&, auto&, auto&) { y.offsets[2] += 256; },
       "FileExpertSource: the native expert layout is invalid at layer 2"},
      {"record and size differ", [](pack::ExpertLayout& y, auto&, auto&, auto&) { y.blob_bytes[1] += 1; },
       "FileExpertSource: the native expert layout is invalid at layer 1"},
      {"past the total", [](pack::ExpertLayout& y, auto&, auto&, auto&) { y.total_bytes -= 1; },
       "FileExpertSource: the native expert layout exceeds its declared size at layer 2"},
      {"short of the total", [](pack::ExpertLayout& y, auto&, auto&, auto&) { y.total_bytes += 1; },
       "FileExpertSource: the native expert layout has an inconsistent size"},
      {"no file", [](auto&, pack::PackSection& s, auto&, auto&) { s.path += ".missing"; },
       "FileExpertSource: cannot open " + pack.path() + ".missing"},
      {"one byte longer", [](auto&, pack::PackSection& s, auto&, auto&) { s.recorded_size += 1; },
       not_the_pack},
  };
  // Layout, section and geometry start fresh for each case, so one change cannot hide the next.
  // The source is shared and has to stay closed after every refusal.
  for (const Case& c : cases) {
    pack::ExpertLayout layout = good;
    pack::PackSection section = pack.section();
    int64_t layers = 3, experts = 4;
    c.change(layout, section, layers, experts);
    EXPECT_FALSE(source.open(section, layers, experts, err, layout)) << c.name;
    EXPECT_EQ(err, c.error) << c.name;
    EXPECT_FALSE(source.is_open()) << c.name;
    EXPECT_EQ(source.blob(0, 0), nullptr) << c.name;
  }
  // A section that runs to the end of the file (recorded size 0): the file's size.
  const std::string plain = pack.tree().path("experts.bin");
  std::ofstream(plain, std::ios::binary)
      .write(reinterpret_cast<const char*>(pack.bytes().data()), static_cast<std::streamsize>(pack.total()));
  ASSERT_TRUE(source.open(pack::PackSection{plain, 0, 0}, 3, 4, err)) << err;
  // The last expert of the last layer: its blob ends at the final byte of the file.
  EXPECT_TRUE(pack.equals(2, 3, source.blob(2, 3)));
  // The stream closes at the end of the statement, so the extra byte is in the file before the
  // next open measures it.
  std::ofstream(plain, std::ios::binary | std::ios::app).put('x');
  EXPECT_FALSE(source.open(pack::PackSection{plain, 0, 0}, 3, 4, err));
  EXPECT_NE(err.find("is " + std::to_string(pack.total() + 1) + " B but"), std::string::npos) << err;
}

TEST(FileExpertSource, LookupsCountersAndInvalidPairs) {
  ExpertPack pack({kQ4K, kQ80}, 3);
  FileExpertSource source;
  std::string err;
  // An unopened source answers nothing.
  EXPECT_EQ(source.blob(0, 0), nullptr);
  EXPECT_FALSE(source.advise(nullptr, 0));
  ASSERT_TRUE(source.open(pack.section(), 2, 3, err)) << err;
  // Two layers of three experts: the first index past each end, and -1 on each side. None of these
  // calls may move the counters checked after the loop.
  for (auto [l, e] : {std::pair<int64_t, int64_t>{2, 0}, {0, 3}, {-1, 0}, {0, -1}}) {
    EXPECT_EQ(source.blob(l, e), nullptr);
    EXPECT_EQ(source.peek(l, e), nullptr);
    EXPECT_FALSE(source.is_mapped(l, e));
    EXPECT_EQ(source.device_view(l, e, 0), 0u);
    int fd = 7;
    uint64_t off = 9;
    EXPECT_FALSE(source.file_location(l, e, &fd, &off));
    std::vector<uint8_t> dst(kBlobQ80);
    EXPECT_FALSE(source.copy(l, e, dst.data()));
  }
  EXPECT_EQ(source.lookups(), 0u);
  EXPECT_EQ(source.file_bytes.load(), 0u);

  // Every expert is in the file: peek is null, blob the file view.
  EXPECT_EQ(source.peek(1, 2), nullptr);
  // Only blob counts as a lookup. Both blob and copy add the blob's size to file_bytes, so after
  // the copy of (0, 1) it holds 208896 + 127488 = 336384.
  EXPECT_TRUE(pack.equals(1, 2, source.blob(1, 2)));
  EXPECT_EQ(source.lookups(), 1u);
  EXPECT_EQ(source.file_bytes.load(), kBlobQ80);
  EXPECT_EQ(source.file_copy_us.load(), 0u);
  EXPECT_EQ(source.file_fallbacks.load(), 0u);
  std::vector<uint8_t> dst(kBlobQ80);
  ASSERT_TRUE(source.copy(0, 1, dst.data()));
  EXPECT_TRUE(pack.equals(0, 1, dst.data()));
  EXPECT_EQ(source.file_bytes.load(), kBlobQ80 + kBlobQ4K);
  EXPECT_EQ(source.lookups(), 1u);
  EXPECT_FALSE(source.copy(0, 1, nullptr));
  int fd = -1;
  uint64_t offset = 0;
  ASSERT_TRUE(source.file_location(1, 2, &fd, &offset));
  EXPECT_EQ(fd, source.descriptor);
  // Layer 0 takes 3 * 127488 bytes and two experts of layer 1 come before this one, so the blob
  // lies 800256 bytes into the section. The section's own offset is added because the descriptor
  // addresses the whole pack file.
  EXPECT_EQ(offset, pack.section().offset + 3 * kBlobQ4K + 2 * kBlobQ80);
  // This source keeps no blobs of its own in RAM, so the residency calls give their neutral
  // answers even for a valid pair.
  EXPECT_EQ(source.resident_version(), 0u);
  EXPECT_FALSE(source.is_resident(0, 0));
  EXPECT_FALSE(source.device_readable(0, 0));
  EXPECT_EQ(source.note_dropped(0, 0), 0);
  // Pair (5, 5) is outside the geometry and does not make advise fail; neither does a null list.
  // Only the closed source below returns false.
  const std::pair<int, int> pairs[] = {{0, 0}, {5, 5}, {1, 2}};
  EXPECT_TRUE(source.advise(pairs, 3));
  EXPECT_TRUE(source.advise(nullptr, 3));
  source.close();
  EXPECT_EQ(source.lookups(), 0u);
  EXPECT_EQ(source.descriptor, -1);
  EXPECT_FALSE(source.advise(pairs, 3));
}

TEST(FileExpertSource, PrefetchQueueIsBoundedAt512Pairs) {
  ExpertPack pack({kQ4K}, 4);
  FileExpertSource source;
  std::string err;
  ASSERT_TRUE(source.open(pack.section(), 1, 4, err)) << err;
  // A worker record without its thread: nothing drains the queue.
  source.prefetch_worker = std::make_unique<FileExpertSource::PrefetchWorker>();
  source.prefetch_worker->source = &source;
  // The same expert 511 times: repeats are not merged, so each one takes a place in the queue.
  std::vector<int> list(511, 1);
  source.prefetch(0, list.data(), 511);
  EXPECT_EQ(source.prefetch_worker->pending.size(), 511u);
  const int one = 3;
  // The 512th pair still fits. The same call repeated finds the queue full and adds nothing.
  source.prefetch(0, &one, 1);
  EXPECT_EQ(source.prefetch_worker->pending.size(), 512u);
  EXPECT_EQ(source.prefetch_worker->pending.back(), (std::pair<int32_t, int32_t>{0, 3}));
  source.prefetch(0, &one, 1);  // dropped whole
  EXPECT_EQ(source.prefetch_worker->pending.size(), 512u);
  source.prefetch(0, nullptr, 1);
  source.prefetch(0, &one, 0);
  EXPECT_EQ(source.prefetch_worker->pending.size(), 512u);
  source.prefetch_worker->pending.clear();
  // With the hand-made record gone, the next prefetch has to create a worker of its own.
  source.prefetch_worker.reset();

  // The real worker drains its queue.
  source.prefetch(0, list.data(), 200);
  ASSERT_NE(source.prefetch_worker, nullptr);
  // Waits for up to about two seconds. The lock is held only for the look at the queue and is
  // released before the sleep, so that the worker can take it.
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard<std::mutex> lock(source.prefetch_worker->mutex);
      if (source.prefetch_worker->pending.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Declared after the source, so it is released before the source and its worker are destroyed.
  std::lock_guard<std::mutex> lock(source.prefetch_worker->mutex);
  EXPECT_TRUE(source.prefetch_worker->pending.empty());
}

class FillCacheSlot : public CardEnv {};

TEST_F(FillCacheSlot, EverySlotHoldsThePacksBlob) {
  hostcuda::configure_cards("5090:sm4:1g");
  trevik::platform::reset_device_caches();
  ExpertPack pack({kQ80, kQ4K}, 3);
  FileExpertSource source;
  std::string err;
  ASSERT_TRUE(source.open(pack.section(), 2, 3, err)) << err;
  // The order matters: the second round closes the descriptor for good, and the source then has
  // only its mapped view to read from.
  for (bool with_descriptor : {true, false}) {
    SCOPED_TRACE(with_descriptor ? "read from the file" : "copied from the view");
    if (!with_descriptor) {
      platform::file_close(source.descriptor);
      source.descriptor = -1;  // as when opening the descriptor failed
      int fd = 0;
      uint64_t offset = 0;
      EXPECT_FALSE(source.file_location(0, 0, &fd, &offset));
    }
    ExpertCache cache;
    // Six slots for 2 x 3 experts, each as large as the bigger blob, so that either layer fits in
    // any slot.
    ASSERT_TRUE(cache.create(6, 2, 3, static_cast<int64_t>(kBlobQ80), err)) << err;
    std::vector<uint64_t> pairs;
    std::vector<int32_t> slots;
    for (int l = 0; l < 2; ++l)
      for (int e = 0; e < 3; ++e) {
        // The layer goes in the low 32 bits and the expert in the high ones: (1, 2) becomes
        // 0x200000001.
        pairs.push_back(static_cast<uint64_t>(l) | static_cast<uint64_t>(e) << 32);
        slots.push_back(cache.assign_slot(l, e));
      }
    LoadPlan plan;
    ASSERT_TRUE(FileExpertSource::fill_cache_slot(plan, source, cache, 0, pairs.data(), slots.data(), 6, err))
        << err;
    EXPECT_EQ(cache.queued_copies.load(), 6u);
    // With a descriptor the items carry no source pointer, as the bytes are to be read from the
    // file. Without one they point at memory to copy from.
    for (const CopyItem& item : plan.items()) EXPECT_EQ(item.source == nullptr, with_descriptor);
    auto loader = pack::WeightLoader::create(2);
    ASSERT_TRUE(loader->execute(plan, err)) << err;
    // Compared only after the plan has run, since filling a slot just queues the copy. The length
    // is the layer's blob size: a layer 1 blob uses 127488 of the slot's 208896 bytes, and the
    // rest is not compared.
    for (int l = 0; l < 2; ++l)
      for (int e = 0; e < 3; ++e)
        EXPECT_TRUE(cache.verify_slot(cache.slot_of(l, e), pack.blob(l, e), err,
                                      static_cast<int64_t>(pack.blob_bytes(l))))
            << err;

    // A slot outside the arena stops the call; the counter stays.
    const int32_t bad = 6;
    LoadPlan other;
    EXPECT_FALSE(FileExpertSource::fill_cache_slot(other, source, cache, 0, pairs.data(), &bad, 1, err));
    EXPECT_EQ(err, "ExpertCache::fill_slot: slot 6 is outside the arena");
    // The high half is 0, so this reads as layer 7, expert 0, which the error text shows as 7/0.
    // Slot 0 is valid.
    const uint64_t odd = 7;  // layer 7 does not exist
    const int32_t first = 0;
    EXPECT_FALSE(FileExpertSource::fill_cache_slot(other, source, cache, 0, &odd, &first, 1, err));
    EXPECT_EQ(err, "expert blob 7/0 is not readable");
    EXPECT_EQ(cache.queued_copies.load(), 6u);
  }
}

// Lookups from several threads while the read-ahead runs: nothing is locked, so the thread
// sanitizer build checks them.
TEST(FileExpertSource, ConcurrentLookups) {
  ExpertPack pack({kQ4K, kQ80}, 4);
  FileExpertSource source;
  std::string err;
  ASSERT_TRUE(source.open(pack.section(), 2, 4, err)) << err;
  // Threads report through this counter, and the main thread checks it after the joins.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::vector<uint8_t> dst(kBlobQ80);
      for (int i = 0; i < 200; ++i) {
        // In one thread the layer's parity is tied to the expert's, which gives four of the eight
        // pairs. Threads with odd t get the other four.
        const int l = (i + t) % 2, e = i % 4;
        if (!pack.equals(l, e, source.blob(l, e))) wrong.fetch_add(1);
        if (!source.copy(l, e, dst.data()) || !pack.equals(l, e, dst.data())) wrong.fetch_add(1);
        int fd = -1;
        uint64_t off = 0;
        if (!source.file_location(l, e, &fd, &off)) wrong.fetch_add(1);
        if (source.peek(l, e) != nullptr) wrong.fetch_add(1);
        const int list[] = {e, (e + 1) % 4};
        source.prefetch(l, list, 2);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Four threads with 200 blob calls each. The copy, file_location, peek and prefetch calls beside
  // them add no lookups.
  EXPECT_EQ(source.lookups(), 800u);
}

}  // namespace
}  // namespace trevik::core
