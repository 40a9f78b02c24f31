// The weight loader on emulated cards: stages and shares in their order, the
// claim order of the readers, the first error and the final synchronisation,
// copies between cards, and the dense index loading its own arena.
#if defined(TREVIK_FLAVOUR_HOST)

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>

#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "loader_fixture.h"
#include "pack/dense_index.h"
#include "pack/load_conversions.h"
#include "pack/load_ledger.h"
#include "pack/weight_loader.h"

namespace trevik::pack {
namespace {

using core::CopyItem;
using core::LoadPlan;
using testing::file_item;
using testing::LoaderPack;
using testing::to_card;
using testing::to_ram;

// One pack for the binary's cases, removed with its folder at exit.
LoaderPack& pack() {
  static LoaderPack p;
  return p;
}

// Two emulated cards for the test; the default card again afterwards.
class LoaderCards : public ::testing::Test {
 protected:
  // The platform caches are dropped after each change of the card set, so nothing remembered about
  // the former cards is carried into a test.
  void SetUp() override {
    hostcuda::configure_cards("5090:1g,5090:1g");
    trevik::platform::reset_device_caches();
  }
  // Runs after a failed ASSERT too, so a copy rate or fault set in a test that stops early does
  // not reach the next one.
  void TearDown() override {
    hostcuda::set_copy_rate(0);
    hostcuda::clear_faults();
    hostcuda::configure_cards("");
    trevik::platform::reset_device_caches();
  }

  // Leaves the given card current, so a test must select the card it wants for the load after its
  // last buffer is made. A failed allocation is recorded and null comes back.
  void* card_buffer(int device, uint64_t bytes) {
    void* p = nullptr;
    EXPECT_EQ(cudaSetDevice(device), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&p, bytes), cudaSuccess);
    return p;
  }
  std::vector<uint8_t> card_bytes(const void* p, uint64_t bytes) {
    std::vector<uint8_t> out(bytes);
    EXPECT_EQ(cudaMemcpy(out.data(), p, bytes, cudaMemcpyDeviceToHost), cudaSuccess);
    return out;
  }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The current card, 1, is served first, then the other card, then RAM, although the plan lists
// them the other way round. Shares are counted in output bytes: the bf16 piece is read as 1 MiB
// and counted as 2097152, which with 20971520 and 4096 makes a total of 23072768.
TEST_F(LoaderCards, StagesAndSharesFollowTheCurrentCard) {
  const LoaderPack& pk = pack();
  void* on0 = card_buffer(0, 20 << 20);
  void* on1 = card_buffer(1, 2 << 20);
  std::vector<uint8_t> ram(4096);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);

  LoadPlan plan;
  const int32_t f = plan.file_index(pk.path);
  plan.add_item(to_ram(file_item(f, pk.big.offset + 7, 4096), ram.data()));
  plan.add_item(to_card(file_item(f, pk.big.offset, 20 << 20), on0, 0));
  plan.add_item(to_card(file_item(f, pk.small.offset, 1 << 20, 4), on1, 1));  // bf16 to fp32

  // One reader: with several, a later card's chunks may all land while the
  // previous card's last chunk is still converting, and the order of the
  // lines below would depend on the machine's timing.
  WeightLoaderPtr loader = WeightLoader::create(1);
  LoadLedger ledger;
  loader->set_ledger(&ledger);
  std::string error;
  ::testing::internal::CaptureStderr();
  const bool ok = load_weights(*loader, plan, error);
  const std::vector<std::string> lines = lines_of(::testing::internal::GetCapturedStderr());
  ASSERT_TRUE(ok) << error;

  // A missing line gives lines.size(). The less-than checks below form one chain that ends below
  // n, so passing it proves that the lines in it are present as well as in order.
  auto at = [&](const std::string& line) {
    return static_cast<long>(std::find(lines.begin(), lines.end(), line) - lines.begin());
  };
  const long n = static_cast<long>(lines.size());
  EXPECT_EQ(at("trevik load: total " + std::to_string((20 << 20) + (2 << 20) + 4096)), 0);
  EXPECT_EQ(at("trevik load: share cuda1 0 2097152"), 2);
  EXPECT_EQ(at("trevik load: share cuda0 0 20971520"), 3);
  EXPECT_EQ(at("trevik load: share ram 0 4096"), 4);
  EXPECT_EQ(at("trevik load: stages cuda1 cuda0 ram"), 5);
  EXPECT_EQ(at("trevik load: into cuda1"), 6);
  EXPECT_LT(at("trevik load: share cuda1 2097152 2097152"), at("trevik load: into cuda0"));
  EXPECT_LT(at("trevik load: into cuda0"), at("trevik load: share cuda0 20971520 20971520"));
  EXPECT_LT(at("trevik load: share cuda0 20971520 20971520"), at("trevik load: into ram"));
  EXPECT_LT(at("trevik load: into ram"), n);
  // The line goes on with a time that varies, so its start is compared: rfind with position 0
  // matches nowhere else. The cards' 21 MiB of file data, 22 MiB once converted, print as 0.02 GiB
  // either way.
  long read_line = -1;
  for (long i = 0; i < n; ++i)
    if (lines[static_cast<size_t>(i)].rfind("trevik loader: the cards' share is read (0.02 GiB in ", 0) == 0)
      read_line = i;
  EXPECT_GT(read_line, at("trevik load: into ram")) << ::testing::PrintToString(lines);

  // The load visits card 0 as well and must put the caller's card back.
  int current = -1;
  cudaGetDevice(&current);
  EXPECT_EQ(current, 1);
  EXPECT_EQ(card_bytes(on0, 20 << 20), pk.bytes(pk.big.offset, 20 << 20));
  std::vector<uint8_t> wide(2 << 20);
  const std::vector<uint8_t> src = pk.bytes(pk.small.offset, 1 << 20);
  convert_chunk(4, src.data(), src.size(), wide.data());
  EXPECT_EQ(card_bytes(on1, 2 << 20), wide);
  EXPECT_EQ(ram, pk.bytes(pk.big.offset + 7, 4096));
  EXPECT_EQ(loader->staging_sets(), 0u);  // load_weights released it
  cudaFree(on1);
  cudaSetDevice(0);
  cudaFree(on0);
}

// Holds every reader at its first claim until all have claimed once, so the
// first claims do not depend on how the threads are scheduled.
struct FirstClaims {
  std::mutex m;
  std::condition_variable cv;
  int readers;
  std::map<int32_t, WeightLoader::ChunkKind> first;

  explicit FirstClaims(int r) : readers(r) {}
  void operator()(int32_t reader, size_t, WeightLoader::ChunkKind kind) {
    std::unique_lock<std::mutex> lock(m);
    // Later claims of a reader pass straight through; the gate holds just its first.
    if (first.count(reader) != 0) return;
    first[reader] = kind;
    cv.notify_all();
    // The wait gives up the mutex, so the other readers can enter and be recorded; the last one
    // finds the condition true and does not block. If some reader never claims, the time limit
    // ends the wait and the test fails on the count instead of hanging.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return static_cast<int>(first.size()) == readers; });
  }
};

// With 8 readers, 5, 6 and 7 start on the RAM pieces that stand before the last card piece, while
// 0 to 4 start on card chunks. With 5 readers everyone starts on the cards.
TEST_F(LoaderCards, TheLastThreeOfEightReadersTakeEarlyRamChunks) {
  const LoaderPack& pk = pack();
  void* on0 = card_buffer(0, 1 << 20);
  std::vector<uint8_t> ram(1 << 20);
  for (int readers : {8, 5}) {
    LoadPlan plan;
    const int32_t f = plan.file_index(pk.path);
    for (int i = 0; i < 6; ++i)  // RAM items before the last card item (not contiguous: six items)
      plan.add_item(to_ram(file_item(f, pk.big.offset + 8192 * i, 4096), ram.data() + 8192 * i));
    // Card pieces are not merged even when they touch, so these stay 40 separate items, more than
    // enough for a first claim by each reader.
    for (int i = 0; i < 40; ++i)
      plan.add_item(
          to_card(file_item(f, pk.big.offset + 4096 * i, 4096), static_cast<uint8_t*>(on0) + 4096 * i, 0));
    plan.add_item(
        to_ram(file_item(f, pk.big.offset, 4096), ram.data() + 900000));  // after the last card item
    WeightLoaderPtr loader = WeightLoader::create(readers);
    LoadLedger quiet;
    loader->set_ledger(&quiet);
    FirstClaims claims(readers);
    // Passed by reference, because a struct with a mutex cannot be copied and the test reads first
    // from this very object afterwards.
    loader->set_claim_observer(std::ref(claims));
    std::string error;
    ASSERT_TRUE(loader->execute(plan, error)) << error;
    ASSERT_EQ(static_cast<int>(claims.first.size()), readers);
    for (int r = 0; r < readers; ++r) {
      const bool early = readers >= 6 && r >= readers - 3;
      EXPECT_EQ(claims.first[r], early ? WeightLoader::ChunkKind::ram : WeightLoader::ChunkKind::card)
          << readers << " readers, reader " << r;
    }
    EXPECT_EQ(card_bytes(on0, 40 * 4096), pk.bytes(pk.big.offset, 40 * 4096));
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(std::vector<uint8_t>(ram.data() + 8192 * i, ram.data() + 8192 * i + 4096),
                pk.bytes(pk.big.offset + 8192 * i, 4096));
  }
  cudaFree(on0);
}

// With one reader the chunk order is fixed: the current card's two pieces are numbers 0 and 1, and
// the card-1 piece, though listed first in the plan, is number 2. The error of that copy must come
// back, the step must not run, and both card-0 copies must have landed.
TEST_F(LoaderCards, FirstErrorWinsAndEveryCopyCompletesBeforeReturn) {
  const LoaderPack& pk = pack();
  void* on0 = card_buffer(0, 2 << 20);
  void* on1 = card_buffer(1, 1 << 20);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  LoadPlan plan;
  const int32_t f = plan.file_index(pk.path);
  plan.add_item(to_card(file_item(f, pk.big.offset, 1 << 20), on1, 1));
  plan.add_item(to_card(file_item(f, pk.big.offset, 1 << 20), on0, 0));
  plan.add_item(
      to_card(file_item(f, pk.big.offset + (1 << 20), 1 << 20), static_cast<uint8_t*>(on0) + (1 << 20), 0));
  bool step_ran = false;
  plan.add_step([&](std::string&) { return step_ran = true; });

  WeightLoaderPtr loader = WeightLoader::create(1);
  LoadLedger quiet;
  loader->set_ledger(&quiet);
  std::string error;
  // Streams are made while both cards still work, so the failure raised later shows up in the copy
  // and not in the making of a stream.
  ASSERT_TRUE(loader->make_copy_streams({-1, 1}, error)) << error;
  // The card-1 chunk comes after the current card's two: the card fails then.
  loader->set_claim_observer([](int32_t, size_t number, WeightLoader::ChunkKind) {
    if (number == 2) hostcuda::raise_sticky_error(1, cudaErrorIllegalAddress);
  });
  // Each 1 MiB copy takes 125 ms. The reader waits for the first one when
  // it takes its slot again for the card-1 chunk; the second one is still
  // running when that chunk fails, and must be waited for before returning.
  hostcuda::set_copy_rate(8.0 * (1 << 20));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(loader->execute(plan, error));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(error, std::string("copy to device 1: ") + cudaGetErrorString(cudaErrorIllegalAddress));
  EXPECT_FALSE(step_ran);
  // Two copies of 125 ms, one after the other, take at least 0.25 s. Returning without waiting for
  // the second would come in at about half that.
  EXPECT_GE(seconds, 0.25);
  hostcuda::set_copy_rate(0);
  EXPECT_EQ(card_bytes(on0, 2 << 20), pk.bytes(pk.big.offset, 2 << 20));
  int current = -1;
  cudaGetDevice(&current);
  EXPECT_EQ(current, 0);
}

// The RAM piece needs no card and is listed first, yet its buffer must stay zero: the cards are
// selected before reading begins, and one that cannot be selected ends the load.
TEST_F(LoaderCards, AFailingCardStopsTheLoadBeforeAnyRead) {
  const LoaderPack& pk = pack();
  void* on1 = card_buffer(1, 4096);
  cudaSetDevice(0);
  hostcuda::raise_sticky_error(1, cudaErrorLaunchFailure);
  std::vector<uint8_t> ram(4096, 0);
  LoadPlan plan;
  const int32_t f = plan.file_index(pk.path);
  plan.add_item(to_ram(file_item(f, pk.big.offset, 4096), ram.data()));
  plan.add_item(to_card(file_item(f, pk.big.offset, 4096), on1, 1));
  WeightLoaderPtr loader = WeightLoader::create(4);
  std::string error;
  EXPECT_FALSE(loader->execute(plan, error));
  EXPECT_EQ(error, "cannot select device 1 for the load");
  EXPECT_EQ(ram, std::vector<uint8_t>(4096, 0));
  int current = -1;
  cudaGetDevice(&current);
  EXPECT_EQ(current, 0);
}

// Both pieces of the second plan want the same file range with the same conversion that the first
// plan already brings to card 0. After the merge they take the finished bytes from there, so the
// file is read once. Conversion 1 halves 1 MiB to 1 << 19 bytes, and that is what each destination
// must hold.
TEST_F(LoaderCards, MergedRangesBecomeCardToCardCopies) {
  const LoaderPack& pk = pack();
  void* on0 = card_buffer(0, 1 << 20);
  void* on1 = card_buffer(1, 1 << 20);
  cudaSetDevice(0);
  std::vector<uint8_t> ram(1 << 19);
  LoadPlan plan;
  plan.add_item(to_card(file_item(plan.file_index(pk.path), pk.small.offset, 1 << 20, 1), on0, 0));
  LoadPlan second;
  const int32_t g = second.file_index(pk.path);
  second.add_item(to_card(file_item(g, pk.small.offset, 1 << 20, 1), on1, 1));
  second.add_item(to_ram(file_item(g, pk.small.offset, 1 << 20, 1), ram.data()));
  plan.merge(second);
  ASSERT_EQ(plan.items().size(), 3u);
  EXPECT_EQ(plan.items()[1].source_device, 0);
  EXPECT_EQ(plan.items()[2].source_device, 0);
  EXPECT_EQ(plan.total_output_bytes(), uint64_t{1} << 19);  // counted once, for the card that reads the file

  WeightLoaderPtr loader = WeightLoader::create(4);
  LoadLedger quiet;
  loader->set_ledger(&quiet);
  std::string error;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(loader->execute(plan, error)) << error;
  // No RAM chunk is read from the file: no line about the cards' share.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const std::vector<uint8_t> src = pk.bytes(pk.small.offset, 1 << 20);
  std::vector<uint8_t> half(1 << 19);
  convert_chunk(1, src.data(), src.size(), half.data());
  EXPECT_EQ(card_bytes(on0, 1 << 19), half);
  EXPECT_EQ(card_bytes(on1, 1 << 19), half);
  EXPECT_EQ(ram, half);
  EXPECT_TRUE(loader->staging_pinned());
  cudaFree(on0);
  cudaSetDevice(1);
  cudaFree(on1);
}

TEST_F(LoaderCards, PinnedStagingThatCannotBeHadIsReported) {
  WeightLoaderPtr loader = WeightLoader::create(8);
  std::string error;
  // The fifth host allocation fails. The size in the message allows two chunks of 16 MiB for each
  // of 8 readers, 2 * 8 * 16 = 256 MiB, and the memory obtained before the failure must not remain
  // as usable sets.
  hostcuda::inject_fault(hostcuda::FaultSite::host_alloc, 5);
  EXPECT_FALSE(loader->prepare_staging(8, 16 << 20, 0, true, error));
  EXPECT_EQ(error, "no pinned memory for the file read staging (256 MiB): free memory or load again");
  EXPECT_EQ(loader->staging_sets(), 0u);
  hostcuda::inject_fault(hostcuda::FaultSite::host_alloc, 2);  // the first conversion buffer
  EXPECT_FALSE(loader->prepare_staging(1, 4096, 8192, true, error));
  EXPECT_EQ(error, "no memory for the file read staging");
  hostcuda::clear_faults();
  ASSERT_TRUE(loader->prepare_staging(1, 4096, 0, false, error));
  ASSERT_TRUE(loader->prepare_staging(1, 4096, 0, true, error));  // pinned is made anew
  EXPECT_TRUE(loader->staging_pinned());
  ASSERT_TRUE(loader->prepare_staging(1, 4096, 0, false, error));  // and stays pinned
  EXPECT_TRUE(loader->staging_pinned());
}

TEST_F(LoaderCards, CopyStreamsAndDriverEntries) {
  WeightLoaderPtr loader = WeightLoader::create(2);
  std::string error;
  EXPECT_FALSE(loader->make_copy_streams({0, 5}, error));
  EXPECT_EQ(error, "cannot create the copy stream of device 5");
  EXPECT_TRUE(loader->make_copy_streams({-1, 1}, error)) << error;
  // A marker that is no usable address: a failed lookup must leave the pointer as it was.
  void* fn = reinterpret_cast<void*>(uintptr_t{1});
  EXPECT_FALSE(resolve_driver_entry("cuNoSuchCall", fn));
  EXPECT_EQ(fn, reinterpret_cast<void*>(uintptr_t{1}));
  EXPECT_TRUE(resolve_driver_entry("cuDeviceGet", fn));
  EXPECT_NE(fn, nullptr);
  hostcuda::set_entry_point_missing("cuDeviceGet", true);
  void* missing = nullptr;
  EXPECT_FALSE(resolve_driver_entry("cuDeviceGet", missing));
  hostcuda::set_entry_point_missing("cuDeviceGet", false);
  // The failed lookups must leave no pending CUDA error for the next caller to pick up.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// Three storage forms go into one arena on card 1: a tensor copied as it is, 100 fp32 values
// narrowed to 200 bytes of fp16, and code bytes followed by scales that are widened. Each tensor
// is cut out of the arena by its address and compared with its source bytes put through the host
// conversion.
TEST_F(LoaderCards, DenseIndexLoadsItsArenaOnTheCurrentCard) {
  namespace pg = trevik::tools::packgen;
  testing::TempDir dir;
  pg::PackSpec spec;
  pg::DenseSpec q8;
  q8.name = "blk.0.ffn.weight";
  q8.type = 8;  // Q8_0
  q8.ne0 = 256;
  q8.ne1 = 4;
  pg::DenseSpec promoted;
  promoted.name = "output_norm.weight";
  promoted.form = 3;
  promoted.ne0 = 100;
  pg::DenseSpec planes;
  planes.name = "blk.1.attn_q.weight";
  planes.ne0 = 1000;
  planes.code_bits = 4;
  // 1000 elements in groups of 32 need 32 groups, the last one partly filled. At 2 bytes per fp16
  // scale that is the 64 bytes of the scale plane.
  planes.group = 32;
  planes.code_plane_bytes = 1000;
  planes.scale_plane_bytes = 64;
  planes.fp16_scales = 1;
  spec.dense = {q8, promoted, planes};
  const std::string path = dir.file("dense.trevik");
  std::string error;
  ASSERT_TRUE(pg::write_pack(spec, path, error)) << error;
  PackFile file;
  ASSERT_TRUE(file.open(path, error)) << error;
  DenseIndexSources sources;
  sources.index = file.section("dense.index");
  sources.sources[0] = file.section("dense");
  uint64_t pool = 0;
  ASSERT_TRUE(DenseIndex::total_bytes(sources.index, pool, error, nullptr)) << error;

  // Leaves card 1 current, which decides where the load goes: DenseIndex::load gets an address but
  // no device number.
  void* arena = card_buffer(1, pool);
  DenseTensors tensors;
  ::testing::internal::CaptureStderr();
  const bool ok = DenseIndex::load(tensors, sources, reinterpret_cast<uintptr_t>(arena), pool, error, nullptr,
                                   true, nullptr);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ok) << error;
  EXPECT_GE(tensors.load_ms, 0.0);
  const std::vector<uint8_t> got = card_bytes(arena, pool);
  auto source_of = [&](const DenseTensor& t) {
    return testing::read_bytes(path, sources.sources[0].offset + t.source_offset, t.source_bytes);
  };
  auto arena_of = [&](const DenseTensor& t) {
    // The tensor carries an absolute card address; less the arena's base it is the place in the
    // copied bytes.
    const uint64_t at = t.address - reinterpret_cast<uintptr_t>(arena);
    return std::vector<uint8_t>(got.begin() + static_cast<long>(at),
                                got.begin() + static_cast<long>(at + t.bytes));
  };
  const DenseTensor* a = tensors.find(q8.name);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(arena_of(*a), source_of(*a));
  const DenseTensor* b = tensors.find(promoted.name);
  std::vector<uint8_t> f16(200);
  const std::vector<uint8_t> f32 = source_of(*b);
  convert_chunk(2, f32.data(), f32.size(), f16.data());
  EXPECT_EQ(arena_of(*b), f16);
  const DenseTensor* c = tensors.find(planes.name);
  const std::vector<uint8_t> src = source_of(*c);
  // 1000 code bytes stay unchanged, then the 32 bytes of scales in the file become 64: 1064 in
  // all.
  std::vector<uint8_t> want(1064);
  std::memcpy(want.data(), src.data(), 1000);
  convert_chunk(3, src.data() + 1000, 32, want.data() + 1000);
  EXPECT_EQ(arena_of(*c), want);
  cudaFree(arena);
}

}  // namespace
}  // namespace trevik::pack

#endif
