// The weight loader on RAM-only plans: bytes land exactly, conversions run on
// the way, bad plans are refused before any byte is read, and the read side
// falls back to the buffered descriptor where the unbuffered one stops.
#include <gtest/gtest.h>

#include "loader_fixture.h"
#include "pack/load_conversions.h"
#include "pack/load_ledger.h"
#include "pack/weight_loader.h"
#include "platform/file.h"
#include "platform/host_memory.h"

namespace trevik::pack {
namespace {

using core::CopyItem;
using core::LoadPlan;
using testing::file_item;
using testing::LoaderPack;
using testing::to_card;
using testing::to_ram;

// Runs whole plans through the loader and compares the destinations with bytes read from the pack
// separately, then calls the loader's read and staging methods directly for finer cases. Execution
// goes in a fixed order: check the items, open the files, read from files, run the steps, then
// copy from memory. A failure ends it there, and the tests use error texts, step flags and
// untouched buffers to see how far it came. AlignedBuffer supplies destinations on 4096-byte
// boundaries, which reads straight into place need.
struct AlignedBuffer {
  uint8_t* p;
  explicit AlignedBuffer(uint64_t n) : p(static_cast<uint8_t*>(platform::aligned_alloc_checked(n, 4096))) {}
  ~AlignedBuffer() { platform::aligned_free_checked(p); }
};

// One pack for the binary's cases, removed with its folder at exit.
LoaderPack& pack() {
  // Built by the first case that asks for it, so a run of only ReusedWhileLargeEnough writes no
  // pack.
  static LoaderPack p;
  return p;
}

TEST(LoaderRam, PlanLandsByteExact) {
  const LoaderPack& pk = pack();
  const uint64_t big = pk.big.recorded_size;
  AlignedBuffer whole(big + 8192), odd(1 << 20), half(1 << 19);
  LoadPlan plan;
  const int32_t f = plan.file_index(pk.path);
  // Aligned file offset, destination and length: read straight into place, in
  // chunks of 16 MiB, with the unaligned tail staged.
  plan.add_item(to_ram(file_item(f, pk.big.offset, big - 12345), whole.p));
  // Starts where the item before it ends, both in the file and in memory, which is what lets the
  // plan join them.
  plan.add_item(to_ram(file_item(f, pk.big.offset + big - 12345, 12345), whole.p + big - 12345));
  // An unaligned file offset goes through the staging.
  plan.add_item(to_ram(file_item(f, pk.big.offset + 4100, 999999), odd.p + 3));
  // fp32 to bf16 on the way.
  plan.add_item(to_ram(file_item(f, pk.small.offset, 1 << 20, 1), half.p));
  ASSERT_EQ(plan.items().size(), 3u);  // the first two pieces are one range

  WeightLoaderPtr loader = WeightLoader::create(8);
  // This ledger is never begun, so the placements reported during execution print nothing.
  LoadLedger quiet;
  loader->set_ledger(&quiet);
  std::string error;
  ASSERT_TRUE(loader->execute(plan, error)) << error;

  const std::vector<uint8_t> want = pk.bytes(pk.big.offset, big);
  EXPECT_EQ(0, std::memcmp(whole.p, want.data(), big));
  // Offset 4100 is 4 bytes past a 4096 boundary of the section and the destination is 3 bytes past
  // one, so neither side is aligned.
  EXPECT_EQ(0, std::memcmp(odd.p + 3, want.data() + 4100, 999999));
  const std::vector<uint8_t> f32 = pk.bytes(pk.small.offset, 1 << 20);
  // The expected bytes come from one convert_chunk call over the whole section. The comparison
  // thus shows that cutting the range into chunks changes nothing; the values themselves are
  // tested with the conversions.
  std::vector<uint8_t> bf16((1 << 19));
  convert_chunk(1, f32.data(), f32.size(), bf16.data());
  EXPECT_EQ(0, std::memcmp(half.p, bf16.data(), bf16.size()));
  EXPECT_FALSE(loader->staging_pinned());  // no card involved
}

TEST(LoaderRam, ItemsAreCutIntoChunks) {
  const LoaderPack& pk = pack();
  AlignedBuffer dst(40 << 20);
  struct Case {
    uint8_t conversion;
    size_t chunks;
  };
  for (Case c : {Case{0, 3}, Case{1, 10}}) {  // 16 + 16 + 8 MiB; ten of 4 MiB
    LoadPlan plan;
    plan.add_item(to_ram(file_item(plan.file_index(pk.path), pk.big.offset, 40 << 20, c.conversion), dst.p));
    WeightLoaderPtr loader = WeightLoader::create(4);
    LoadLedger quiet;
    loader->set_ledger(&quiet);
    // Atomic, so that claims made from several threads at once are all counted.
    std::atomic<size_t> claims{0};
    loader->set_claim_observer([&](int32_t, size_t, WeightLoader::ChunkKind kind) {
      EXPECT_EQ(kind, WeightLoader::ChunkKind::ram);
      ++claims;
    });
    std::string error;
    ASSERT_TRUE(loader->execute(plan, error)) << error;
    EXPECT_EQ(claims.load(), c.chunks) << int{c.conversion};
    EXPECT_EQ(quiet.figures().placed, 0u);  // the report was not begun
  }
}

TEST(LoaderRam, HostSourcesAreConvertedInPlace) {
  // The bits of 1, 2, -3 and infinity. As fp16 they are 0x3C00, 0x4000, 0xC200 and 0x7C00, so 16
  // source bytes become 8.
  std::vector<uint32_t> src = {0x3F800000u, 0x40000000u, 0xC0400000u, 0x7F800000u};
  std::vector<uint16_t> dst(4, 0);
  LoadPlan plan;
  CopyItem i;
  i.source = src.data();
  i.length = 16;
  i.conversion = 2;
  i.host_destination = dst.data();
  i.output_bytes = core::kDeriveOutputBytes;
  plan.add_item(i);
  WeightLoaderPtr loader = WeightLoader::create(2);
  LoadLedger quiet;
  loader->set_ledger(&quiet);
  std::string error;
  ASSERT_TRUE(loader->execute(plan, error)) << error;
  EXPECT_EQ(dst, (std::vector<uint16_t>{0x3C00, 0x4000, 0xC200, 0x7C00}));
}

TEST(LoaderRam, BadPlansAreRefusedBeforeReading) {
  const LoaderPack& pk = pack();
  static uint8_t h[4096];
  static uint8_t untouched[4096];
  struct Case {
    const char* what;
    CopyItem item;
    std::string error;
  };
  // Valid as it stands. The copies below each break one rule, so the error text tells which check
  // refused the plan.
  CopyItem base = to_ram(file_item(0, pk.big.offset, 128), untouched);
  CopyItem both = base;
  both.device_destination = 0x1000;
  CopyItem none = base;
  none.host_destination = nullptr;
  CopyItem device_source = base;
  device_source.source = h;
  // The device number alone makes h count as card memory. Nothing reads it, because the plan is
  // refused first.
  device_source.source_device = 0;
  device_source.conversion = 1;
  CopyItem no_file = base;
  // Each plan below lists two files, 0 and 1, so 3 is outside the list.
  no_file.file = 3;
  CopyItem partial = base;
  partial.conversion = 5;
  // Conversion 5 takes blocks of 64 bytes, and 100 is one block and 36 bytes over.
  partial.length = 100;
  CopyItem unknown = base;
  unknown.conversion = 9;
  const Case cases[] = {
      {"both destinations", both, "load plan: an item needs one destination"},
      {"no destination", none, "load plan: an item needs one destination"},
      {"device source converted", device_source, "load plan: a device source is copied as is"},
      {"file outside the list", no_file, "load plan: an item names no file"},
      {"partial blocks", partial, "load plan: a converted range is not whole elements"},
      {"unknown conversion", unknown, "load plan: an item asks for an unknown conversion"},
  };
  for (const Case& c : cases) {
    LoadPlan plan;
    plan.file_index(pk.path);
    plan.add_item(to_ram(file_item(0, pk.big.offset, 128), h));  // a good item first
    plan.add_item(c.item);
    plan.file_index("/nonexistent/never-opened");  // checks come before opening
    bool step_ran = false;
    // The assignment sets the flag and also returns true, so the step would succeed if it ran.
    plan.add_step([&](std::string&) { return step_ran = true; });
    WeightLoaderPtr loader = WeightLoader::create(4);
    std::string error;
    EXPECT_FALSE(loader->execute(plan, error)) << c.what;
    // If files were opened before the items are checked, the message would be "cannot open
    // /nonexistent/never-opened" instead.
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_FALSE(step_ran) << c.what;
    EXPECT_EQ(loader->staging_sets(), 0u) << c.what;
  }
  // Only the refused items aim at this buffer, and a static array starts as zeros, so bytes
  // delivered by one of them would show here.
  EXPECT_EQ(std::vector<uint8_t>(untouched, untouched + 4096), std::vector<uint8_t>(4096, 0));

  // The item itself is valid here, so execution gets as far as opening the file and fails there.
  LoadPlan missing;
  missing.add_item(to_ram(file_item(missing.file_index("/nonexistent/x.trevik"), 0, 16), h));
  WeightLoaderPtr loader = WeightLoader::create(4);
  std::string error;
  EXPECT_FALSE(loader->execute(missing, error));
  EXPECT_EQ(error, "cannot open /nonexistent/x.trevik");
}

TEST(LoaderRam, RangesPastTheEndOfTheFileFailAsShortReads) {
  const LoaderPack& pk = pack();
  uint64_t size = 0;
  ASSERT_TRUE(platform::file_size(pk.path, size));
  AlignedBuffer dst(1 << 20);
  struct Case {
    uint64_t offset;
    uint64_t length;
  };
  // The first range has its second half past the end, the second crosses the end after 100 bytes,
  // and the third starts 4096 bytes beyond it.
  for (Case c : {Case{size - 4096, 8192}, Case{size - 100, 200}, Case{size + 4096, 4096}}) {
    LoadPlan plan;
    plan.add_item(to_ram(file_item(plan.file_index(pk.path), c.offset, c.length), dst.p));
    bool step_ran = false;
    plan.add_step([&](std::string&) { return step_ran = true; });
    WeightLoaderPtr loader = WeightLoader::create(2);
    LoadLedger quiet;
    loader->set_ledger(&quiet);
    std::string error;
    EXPECT_FALSE(loader->execute(plan, error));
    // The message names the start of the range, not the place where the bytes ran out: the first
    // case reports size - 4096, not size.
    EXPECT_EQ(error, "short read at file offset " + std::to_string(c.offset));
    EXPECT_FALSE(step_ran);
  }
}

TEST(LoaderRam, StepsRunBetweenFileReadsAndPointerCopies) {
  const LoaderPack& pk = pack();
  std::vector<uint8_t> stage(4096, 0), out(4096, 0);
  LoadPlan plan;
  plan.add_item(to_ram(file_item(plan.file_index(pk.path), pk.big.offset, 4096), stage.data()));
  CopyItem copy;
  copy.source = stage.data();  // filled by the file read, copied after the step
  copy.length = 4096;
  copy.host_destination = out.data();
  copy.output_bytes = core::kDeriveOutputBytes;
  plan.add_item(copy);
  std::vector<std::string> order;
  plan.add_step([&](std::string&) {
    // The step must find the file bytes in stage and out still zero. Only two bytes of out are
    // looked at, so a copy made too early would go unnoticed just where the section starts with
    // two zero bytes.
    order.push_back(stage == pk.bytes(pk.big.offset, 4096) && out[0] == 0 && out[1] == 0 ? "step after reads"
                                                                                         : "step too early");
    return true;
  });
  WeightLoaderPtr loader = WeightLoader::create(4);
  LoadLedger quiet;
  loader->set_ledger(&quiet);
  std::string error;
  ASSERT_TRUE(loader->execute(plan, error)) << error;
  EXPECT_EQ(order, std::vector<std::string>{"step after reads"});
  EXPECT_EQ(out, stage);

  // A failing step ends the execution with its message; later steps and the
  // pointer copies do not run.
  LoadPlan failing;
  failing.add_step([](std::string& e) {
    e = "step one failed";
    return false;
  });
  bool second = false;
  failing.add_step([&](std::string&) { return second = true; });
  std::vector<uint8_t> untouched(16, 0), src(16, 1);
  CopyItem late;
  late.source = src.data();
  late.length = 16;
  late.host_destination = untouched.data();
  // This item passes the checks, since the error is the step's own. It stays uncopied because
  // memory sources wait until all steps have succeeded.
  failing.add_item(late);
  EXPECT_FALSE(loader->execute(failing, error));
  EXPECT_EQ(error, "step one failed");
  EXPECT_FALSE(second);
  EXPECT_EQ(untouched, std::vector<uint8_t>(16, 0));

  // Steps without items: no staging is made.
  WeightLoaderPtr fresh = WeightLoader::create(4);
  LoadPlan steps_only;
  bool ran = false;
  steps_only.add_step([&](std::string&) { return ran = true; });
  EXPECT_TRUE(fresh->execute(steps_only, error));
  EXPECT_TRUE(ran);
  // This needs a new loader, as the one above still keeps the staging from its first plan.
  EXPECT_EQ(fresh->staging_sets(), 0u);
  // An empty plan is a success, not an error.
  EXPECT_TRUE(fresh->execute(LoadPlan{}, error));
}

TEST(LoaderReads, StagedReadsAlignTheirSpan) {
  const LoaderPack& pk = pack();
  WeightLoaderPtr loader = WeightLoader::create(1);
  OpenFile file;
  std::string error;
  core::PlanFile entry;
  entry.path = pk.path;
  ASSERT_TRUE(loader->open_file(entry, file, error)) << error;
  AlignedBuffer buffer(16384);
  const uint8_t* data = loader->read_staged(file, buffer.p, 5000, 100);
  // Offset 5000 is rounded down to 4096, so the read begins 904 bytes early. The returned pointer
  // skips those bytes and points into the caller's buffer, which must have room for the widened
  // span and outlive the use of the data.
  ASSERT_EQ(data, buffer.p + 904);
  EXPECT_EQ(std::vector<uint8_t>(data, data + 100), pk.bytes(5000, 100));
  EXPECT_EQ(loader->fallback_bytes(), 0u);
}

TEST(LoaderReads, BufferedDescriptorTakesOverWhereTheUnbufferedOneStops) {
  const LoaderPack& pk = pack();
  // The unbuffered descriptor sees a file that ends early; the buffered one
  // sees the whole file.
  const std::string shorter = pk.dir.file("short.bin");
  testing::write_bytes(shorter, pk.bytes(0, 8192));
  WeightLoaderPtr loader = WeightLoader::create(1);
  OpenFile file;
  // Both descriptors are opened by hand instead of through open_file, so the test has to close
  // them itself at the end.
  file.direct = platform::file_open_read(shorter);
  file.buffered = platform::file_open_read(pk.path);
  AlignedBuffer dst(1 << 16);
  ASSERT_TRUE(loader->read_direct(file, dst.p, 16384, 0));
  EXPECT_EQ(std::vector<uint8_t>(dst.p, dst.p + 16384), pk.bytes(0, 16384));
  // The short file supplies bytes 0 to 8191. The buffered descriptor goes on from there, and only
  // its 8192 bytes count as fallback.
  EXPECT_EQ(loader->fallback_bytes(), 8192u);
  EXPECT_FALSE(loader->reads_were_direct());
  // The range 8000 to 9000 crosses the short file's end at 8192. An aligned read would start at
  // 4096 and put the data at dst.p + 3904; the buffered read needs no alignment and starts at 8000
  // itself.
  const uint8_t* staged = loader->read_staged(file, dst.p, 8000, 1000);
  ASSERT_EQ(staged, dst.p);  // the staged read fell back too: data at the buffer's start
  EXPECT_EQ(std::vector<uint8_t>(staged, staged + 1000), pk.bytes(8000, 1000));
  // The copy holds the same descriptor number in direct, so it is not closed separately. With -1
  // for buffered there is nothing to fall back to, and both kinds of read report failure.
  OpenFile no_buffered = file;
  no_buffered.buffered = -1;
  EXPECT_FALSE(loader->read_direct(no_buffered, dst.p, 16384, 0));
  EXPECT_EQ(loader->read_staged(no_buffered, dst.p, 8000, 1000), nullptr);
  platform::file_close(file.direct);
  platform::file_close(file.buffered);
}

TEST(LoaderReads, DescriptorEntriesStayOpenAndPathsAreOpenedOnce) {
  const LoaderPack& pk = pack();
  const int fd = platform::file_open_read(pk.path);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> dst(100);
  {
    // The loader lives in this inner scope so that it is destroyed before the last check on fd,
    // which would fail if the loader closed descriptors it does not own.
    WeightLoaderPtr loader = WeightLoader::create(2);
    LoadLedger quiet;
    loader->set_ledger(&quiet);
    LoadPlan plan;
    plan.add_item(to_ram(file_item(plan.fd_index(fd), 77, 100), dst.data()));
    std::string error;
    ASSERT_TRUE(loader->execute(plan, error)) << error;
    OpenFile a, b;
    core::PlanFile entry;
    entry.descriptor = fd;
    ASSERT_TRUE(loader->open_file(entry, a, error));
    EXPECT_EQ(a.buffered, fd);
    EXPECT_FALSE(a.owned);
    entry = core::PlanFile{pk.path, -1};
    ASSERT_TRUE(loader->open_file(entry, a, error));
    ASSERT_TRUE(loader->open_file(entry, b, error));
    // The second open of a path yields the descriptor from the first, so these entries share it
    // and neither may be closed by the caller.
    EXPECT_EQ(a.direct, b.direct);
    EXPECT_TRUE(a.owned);
  }
  EXPECT_EQ(dst, pk.bytes(77, 100));
  uint8_t byte = 0;
  EXPECT_EQ(platform::file_read_at(fd, &byte, 1, 0), 1);  // the caller's descriptor is still open
  platform::file_close(fd);
}

TEST(LoaderStaging, ReusedWhileLargeEnough) {
  WeightLoaderPtr loader = WeightLoader::create(8);
  std::string error;
  ASSERT_TRUE(loader->prepare_staging(4, 16 << 20, 0, false, error)) << error;
  const uint8_t* first = loader->staging_read_buffer(3, 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 4096, 0u);
  // Two sets of 8 MiB fit within the four sets of 16 MiB already there, so nothing is made and the
  // larger figures and the old addresses stay.
  ASSERT_TRUE(loader->prepare_staging(2, 8 << 20, 0, false, error));
  EXPECT_EQ(loader->staging_sets(), 4u);
  EXPECT_EQ(loader->staging_read_buffer(3, 1), first);
  EXPECT_EQ(loader->staging_read_size(), uint64_t{16} << 20);
  // The staging so far has no room for conversions, so it cannot serve this request. The new one
  // has the two sets asked for, not the earlier four, and first must not be used from here on.
  ASSERT_TRUE(loader->prepare_staging(2, 16 << 20, (4 << 20) + 4096, false, error));
  EXPECT_EQ(loader->staging_sets(), 2u);  // made again for what was asked
  EXPECT_EQ(loader->staging_conversion_size(), uint64_t{4 << 20} + 4096);
  EXPECT_TRUE(loader->prepare_staging(0, 1, 1, true, error));  // no readers: nothing to do
  // The call with no readers asked for pinned memory but returned before making any.
  EXPECT_FALSE(loader->staging_pinned());
  loader->release_staging();
  EXPECT_EQ(loader->staging_sets(), 0u);
  EXPECT_EQ(loader->staging_read_size(), 0u);
}

TEST(LoaderStaging, KeptAcrossExecutionsAndReleasedByLoadWeights) {
  const LoaderPack& pk = pack();
  WeightLoaderPtr loader = WeightLoader::create(2);
  LoadLedger quiet;
  loader->set_ledger(&quiet);
  std::vector<uint8_t> dst(5000);
  LoadPlan plan;
  // The odd file offset sends this read through the staging, so there is a buffer whose address
  // can be compared.
  plan.add_item(to_ram(file_item(plan.file_index(pk.path), 1, 5000), dst.data()));
  std::string error;
  ASSERT_TRUE(loader->execute(plan, error)) << error;
  const uint8_t* buffer = loader->staging_read_buffer(0, 0);
  ASSERT_NE(buffer, nullptr);
  ASSERT_TRUE(loader->execute(plan, error)) << error;
  EXPECT_EQ(loader->staging_read_buffer(0, 0), buffer);
  ::testing::internal::CaptureStderr();
  // Unlike execute, load_weights prints the report, even with this ledger, and gives the staging
  // back at its end, so the count of sets falls to 0.
  ASSERT_TRUE(load_weights(*loader, plan, error)) << error;
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("trevik load: total 5000\n"), std::string::npos) << log;
  EXPECT_NE(log.find("trevik load: share ram 5000 5000\n"), std::string::npos) << log;
  EXPECT_EQ(loader->staging_sets(), 0u);
  EXPECT_EQ(dst, pk.bytes(1, 5000));
}

}  // namespace
}  // namespace trevik::pack
