/*
 * Checks the expert source that keeps a model's experts in one block of RAM, and the hash that
 * identifies such a block. The first two tests write a small pack to disk and open it under a
 * simulated host, whose memory figures decide whether opening succeeds. Lookups then have to
 * return the pack's own bytes, and refusals have to carry exact texts. The identity tests first
 * pin down which byte ranges are sampled, then rebuild the hash by hand from those ranges and vary
 * one input at a time.
 */
#include "core/arena_expert_source.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "expert_pack.h"
#include "fake_host.h"
#include "platform/fnv1a64.h"

namespace trevik::core {
namespace {

using namespace testing_support;

class Arena : public NoReserveEnv {};

TEST_F(Arena, OpensSectionsOfKAndKPlusJBytesAndHoldsThePacksBlobs) {
  FakeHost host(8 * kGiB);
  // A section may hold just the experts or the experts plus one more blob of the largest size.
  // Both have to open and give the same results.
  for (uint64_t extra : {uint64_t{0}, kBlobQ80}) {
    SCOPED_TRACE(extra);
    ExpertPack pack({kQ4K, kQ80, kQ4K}, 3, extra);
    ArenaExpertSource source;
    std::string err;
    // Before opening, a lookup yields null, and it does not show in the count checked below.
    EXPECT_EQ(source.blob(0, 0), nullptr);
    ASSERT_TRUE(source.open(pack.section(), 3, 3, 3, err)) << err;
    for (int l = 0; l < 3; ++l)
      for (int e = 0; e < 3; ++e) {
        EXPECT_TRUE(pack.equals(l, e, source.blob(l, e)));
        EXPECT_EQ(source.peek(l, e), source.blob(l, e));
      }
    // Nine pairs with two blob() calls each make 18. peek() returns the same pointer but is not
    // counted.
    EXPECT_EQ(source.lookups(), 18u);
    std::vector<uint8_t> dst(kBlobQ80);
    ASSERT_TRUE(source.copy(1, 2, dst.data()));
    EXPECT_TRUE(pack.equals(1, 2, dst.data()));
    EXPECT_EQ(source.lookups(), 19u);
    // A null destination is refused only after the pair has been looked up, so this call still
    // raises the count.
    EXPECT_FALSE(source.copy(1, 2, nullptr));
    // One index past the end and one below zero for layer and expert alike. These are turned away
    // before the counter moves.
    for (auto [l, e] : {std::pair<int64_t, int64_t>{3, 0}, {0, 3}, {-1, 0}, {0, -1}}) {
      EXPECT_EQ(source.blob(l, e), nullptr);
      EXPECT_FALSE(source.is_mapped(l, e));
      EXPECT_EQ(source.device_view(l, e, 0), 0u);
    }
    EXPECT_EQ(source.lookups(), 20u);  // the failed copy of a valid pair counted its lookup
    EXPECT_EQ(source.resident_version(), 0u);
    int fd = 0;
    uint64_t off = 0;
    // The bytes are served from memory, so this source offers no file position and takes no advice
    // about upcoming pairs.
    EXPECT_FALSE(source.file_location(0, 0, &fd, &off));
    const std::pair<int, int> pairs[] = {{0, 0}};
    EXPECT_FALSE(source.advise(pairs, 1));
    // The arena is pinned whole on the emulated card: every expert has a device view.
    ASSERT_EQ(source.pinned_bytes, pack.total() + kBlobQ80);
    EXPECT_TRUE(source.is_mapped(2, 2));
    EXPECT_NE(source.device_view(2, 2, 0), 0u);
    // Experts of one layer lie back to back on the device: expert 2 starts one blob of that
    // layer's size after expert 1.
    EXPECT_EQ(source.device_view(2, 1, 0) + kBlobQ4K, source.device_view(2, 2, 0));
    EXPECT_TRUE(source.device_readable(1, 0));
    EXPECT_GE(source.load_rate, 0.0);
  }
}

TEST_F(Arena, Refusals) {
  FakeHost host(8 * kGiB);
  // One surplus byte makes the file neither the exact size nor that size plus a largest blob, so
  // its size is refused below.
  ExpertPack pack({kQ4K, kQ80}, 2, 1);
  ArenaExpertSource source;
  std::string err;
  // The pack's layout has 2 experts per layer and 3 are asked for; this is noticed before the file
  // size is looked at.
  EXPECT_FALSE(source.open(pack.section(), 2, 3, 1, err));
  EXPECT_EQ(err, "ArenaExpertSource: the expert layout was loaded for a different geometry");
  pack::PackSection missing = pack.section();
  missing.path.clear();
  EXPECT_FALSE(source.open(missing, 2, 2, 1, err));
  EXPECT_EQ(err, "ArenaExpertSource: cannot open ");
  EXPECT_FALSE(source.open(pack.section(), 2, 2, 1, err));
  EXPECT_EQ(err, "ArenaExpertSource: " + pack.path() + " is " + std::to_string(pack.total() + 1) +
                     " B but 2 layers x 2 experts (blobs up to 208896 B) make " +
                     std::to_string(pack.total()) + " B - this is not the model this geometry came from");
  EXPECT_FALSE(source.is_open());

  pack::PackSection exact = pack.section();
  // The recorded size takes precedence over the file's real length. It hides the surplus byte, so
  // the following opens get past the size check and reach the memory checks.
  exact.recorded_size = pack.total();
  // A memory limit below the arena.
  const uint64_t need = pack.total() + kBlobQ80;
  // Plenty of RAM but a process limit one byte too low, so only the limit can be the cause of the
  // refusal.
  host.set(8 * kGiB, 0, need - 1, 0);
  char want[512];
  std::snprintf(
      want, sizeof want,
      "ArenaExpertSource: the expert arena needs %.2f GiB of RAM but this process's memory limit (cgroup "
      "memory.max / memory.limit_in_bytes) is %.2f GiB: it would be killed while loading. Raise the "
      "container's limit, or run with less RAM: --mmap-experts with --resident-budget-gib N keeps only the "
      "hottest experts in RAM",
      need / 1073741824.0, (need - 1) / 1073741824.0);
  EXPECT_FALSE(source.open(exact, 2, 2, 1, err));
  EXPECT_EQ(err, want);
  // Too little RAM that can be pinned.
  host.set(need - 4096);
  EXPECT_FALSE(source.open(exact, 2, 2, 1, err));
  EXPECT_EQ(
      err,
      "the experts need 0.0 GiB of RAM, 0.0 GiB can be pinned; use --resident-experts or --mmap-experts");
  // The RAM would just suffice, but 4 MiB of it belong to the CMA pool and are subtracted first.
  host.set(need, 4 * kMiB);  // the CMA pool cannot be pinned
  EXPECT_FALSE(source.open(exact, 2, 2, 1, err));
  host.set(8 * kGiB);
  // The same object opens after all these refusals, so a failed open leaves nothing behind that
  // blocks the next one.
  ASSERT_TRUE(source.open(exact, 2, 2, 1, err)) << err;
  EXPECT_TRUE(pack.equals(1, 1, source.blob(1, 1)));
  // A shared arena file is not offered here.
  ArenaOptions shared;
  shared.shared_path = pack.tree().path("arena");
  // The source was open until this call. The failed open closes it instead of keeping the earlier
  // arena, as is_open() shows below.
  EXPECT_FALSE(source.open(exact, 2, 2, 1, err, shared));
  EXPECT_EQ(
      err.rfind("ArenaExpertSource: the arena could not be reserved (" + std::to_string(need) + " B): ", 0),
      0u)
      << err;
  EXPECT_FALSE(source.is_open());
}

// The samples are up to 65536 bytes long and are taken at the start, the middle and the end. The
// count stays at three even when they coincide.
TEST(ArenaIdentity, SampleOffsets) {
  auto samples = arena_identity_samples(40000);
  ASSERT_EQ(samples.size(), 3u);
  for (const ArenaSample& s : samples) {
    EXPECT_EQ(s.offset, 0u);
    EXPECT_EQ(s.bytes, 40000u);
  }
  samples = arena_identity_samples(100000);
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].offset, 0u);
  // The middle would start at 50000, but 50000 + 65536 runs past 100000, so it is pulled back to
  // 100000 - 65536 = 34464, where the last sample starts too.
  EXPECT_EQ(samples[1].offset, 34464u);
  EXPECT_EQ(samples[2].offset, 34464u);
  for (const ArenaSample& s : samples) EXPECT_EQ(s.bytes, 65536u);
  samples = arena_identity_samples(1000000);
  EXPECT_EQ(samples[1].offset, 500000u);
  EXPECT_EQ(samples[2].offset, 1000000u - 65536u);
  EXPECT_TRUE(arena_identity_samples(0).empty());
}

TEST(ArenaIdentity, CoversTheGeometrySectionsAndSamples) {
  test::TempTree tree;
  std::vector<uint8_t> experts(200000);
  // The values repeat every 256 bytes, but the three sample offsets 0, 100000 and 134464 fall at
  // different points of that cycle, so a sample read from the wrong one of these places changes
  // the hash.
  for (size_t i = 0; i < experts.size(); ++i) experts[i] = static_cast<uint8_t>(i * 31 + 7);
  auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream(tree.path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return pack::PackSection{tree.path(name), 0, 0};
  };
  pack::ExpertLayout layout;
  layout.present = true;
  layout.layers = 2;
  layout.experts = 4;
  layout.total_bytes = 200000;
  layout.largest_blob = 25000;
  const pack::PackSection index = write("index", {1, 2, 3});
  const pack::PackSection text = write("layout", {'x'});
  auto hash = [&](const std::vector<pack::PackSection>& sections, const pack::ExpertLayout& y) {
    uint64_t h = 0;
    std::string err;
    EXPECT_TRUE(ArenaExpertSource::arena_identity_hash(sections, y, h, err)) << err;
    return h;
  };
  const pack::PackSection section = write("experts", experts);
  const uint64_t base = hash({section, index, text}, layout);
  // The helper returns 0 when hashing fails, so this also keeps the comparisons below from passing
  // on two failures.
  EXPECT_NE(base, 0u);

  // The documented feed, step by step.
  uint64_t h = platform::fnv1a64("trevik-shared-expert-arena-pack-v1", 34, 0x74726576696b4152ull);
  auto number = [&](uint64_t v) { h = platform::fnv1a64(&v, 8, h); };  // little-endian host
  // The layout goes in first: layers, experts, total bytes and largest blob, followed by a 1.
  for (uint64_t v : {uint64_t{2}, uint64_t{4}, uint64_t{200000}, uint64_t{25000}, uint64_t{1}}) number(v);
  h = platform::fnv1a64("index", 5, h);
  // A 1 marks the section as present and its raw bytes follow. The experts get their size in this
  // place instead.
  number(1);
  h = platform::fnv1a64("\x01\x02\x03", 3, h);
  h = platform::fnv1a64("layout", 6, h);
  number(1);
  h = platform::fnv1a64("x", 1, h);
  h = platform::fnv1a64("experts", 7, h);
  number(200000);
  // For 200000 bytes the middle sample ends at 165536 and needs no shift, while the last one
  // starts at 134464. Each offset is hashed ahead of its bytes.
  for (uint64_t offset : {uint64_t{0}, uint64_t{100000}, uint64_t{200000 - 65536}}) {
    number(offset);
    h = platform::fnv1a64(experts.data() + offset, 65536, h);
  }
  EXPECT_EQ(base, h);

  // A missing index and an unreadable one weigh the same; a present one differs.
  const uint64_t no_index = hash({section, {}, text}, layout);
  EXPECT_NE(no_index, base);
  EXPECT_EQ(hash({section, pack::PackSection{tree.path("nowhere"), 0, 0}, text}, layout), no_index);
  // A byte inside a sample changes the identity; one between the samples does not.
  experts[80000] ^= 1;
  // The samples cover 0 to 65535 and everything from 100000 on, so byte 80000 lies in the gap
  // while byte 100001 is covered.
  EXPECT_EQ(hash({write("experts", experts), index, text}, layout), base);
  experts[100001] ^= 1;
  EXPECT_NE(hash({write("experts", experts), index, text}, layout), base);
  experts[100001] ^= 1;
  pack::ExpertLayout other = layout;
  other.present = false;
  EXPECT_NE(hash({section, index, text}, other), base);
  // An experts section that cannot be read.
  std::string err;
  uint64_t out = 0;
  // The section claims 300000 bytes where the file has 200000. A middle sample from 150000 would
  // end at 215536, past the end of the file, so the read fails instead of hashing fewer bytes.
  EXPECT_FALSE(ArenaExpertSource::arena_identity_hash(
      {pack::PackSection{tree.path("experts"), 0, 300000}, index, text}, layout, out, err));
  EXPECT_EQ(err.rfind("ArenaExpertSource: cannot sample the experts: ", 0), 0u) << err;
}

}  // namespace
}  // namespace trevik::core
