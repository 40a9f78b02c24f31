/*
 * Checks how FileExpertSource plans and fills a copy in RAM of the experts that a GPU cache does
 * not hold. A test opens the source on a small pack, fills an ExpertCache and calls
 * plan_cache_complement, which gives missing experts their places and adds copies and steps to a
 * LoadPlan. Places and sizes can be read right after planning, but the bytes are there once run
 * has executed the plan. The table `resident` is indexed by layer times experts per layer plus
 * expert. FakeHost sets the free RAM, so budgets, refusals and warnings follow from plain
 * arithmetic.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/expert_cache.h"
#include "core/file_expert_source.h"
#include "core/memory_figures.h"
#include "expert_pack.h"
#include "fake_host.h"
#include "pack/weight_loader.h"
#include "platform/device_caches.h"

namespace trevik::core {
namespace {

using namespace testing_support;
using Pairs = std::vector<std::pair<int, int>>;

// The RAM reserve is 0 unless a test sets it; the fake host decides every figure.
class Complement : public NoReserveEnv {
 protected:
  // A cache holding `held` (filled, so the complement may be planned).
  void fill(ExpertCache& cache, const ExpertPack& pack, const Pairs& held, int64_t spare_slots = 0) {
    std::string err;
    ASSERT_TRUE(cache.create(static_cast<int64_t>(held.size()) + spare_slots, pack.layers(), pack.experts(),
                             static_cast<int64_t>(kBlobQ80), err))
        << err;
    // Slots are assigned in the order of `held`, so a pair's position in the list is its slot
    // number, which LendSlotsKeepTheirExpertsInRam relies on. Slots are created at kBlobQ80, the
    // larger blob size used here, so the layer's real blob size is passed with each fill.
    for (auto [l, e] : held) {
      const int32_t slot = cache.assign_slot(l, e);
      ASSERT_TRUE(
          cache.fill_slot_queued(slot, pack.blob(l, e), err, static_cast<int64_t>(pack.blob_bytes(l))));
    }
    // Spare slots get no expert, yet planning refuses a cache whose queued copies fall short of
    // its slots (see Preconditions). Counting one copy for each spare slot closes the gap: 2 held
    // pairs and 3 spare slots give 5 copies for 5 slots.
    for (int64_t s = 0; s < spare_slots; ++s) cache.queued_copies.fetch_add(1);
    ASSERT_TRUE(cache.sync_queued(err));
  }
  // Executes both the copies and the steps of the plan. For a page-locked copy the registration is
  // one of those steps, so it has been tried once this returns. The source must outlive the call,
  // as the plan writes into its buffer.
  void run(const LoadPlan& plan) {
    std::string err;
    auto loader = pack::WeightLoader::create(2);
    ASSERT_TRUE(loader->execute(plan, err)) << err;
  }
};

TEST_F(Complement, ACacheThatHoldsEveryExpertLeavesNothingToPlan) {
  FakeHost host(8 * kGiB);
  ExpertPack pack({kQ4K}, 2);
  FileExpertSource source;
  std::string err;
  ASSERT_TRUE(source.open(pack.section(), 1, 2, err)) << err;
  ExpertCache cache;
  fill(cache, pack, {{0, 0}, {0, 1}});
  // Swap places are asked for on purpose: with no expert missing, a wish for 4 yields no buffer,
  // no page-locking step and no free place. The empty result still counts as a complement.
  source.swap_places_wanted = 4;
  LoadPlan plan;
  ASSERT_TRUE(source.plan_cache_complement(plan, cache, err, true, {}, -1, 0, 0, nullptr, false)) << err;
  EXPECT_TRUE(source.complement_exists);
  EXPECT_EQ(source.complement, nullptr);
  EXPECT_EQ(source.complement_bytes, 0u);
  EXPECT_FALSE(source.pin_step_pending);
  EXPECT_TRUE(source.free_places.empty());
  EXPECT_TRUE(plan.items().empty());
  EXPECT_EQ(source.peek(0, 0), nullptr);
  // A second plan is refused until close.
  EXPECT_FALSE(source.plan_cache_complement(plan, cache, err, true, {}, -1, 0, 0, nullptr, false));
  EXPECT_EQ(err, "FileExpertSource: the cache complement is already pinned");
}

// The refusals come in a fixed order: source not open, cache not created, cache short of copies (1
// queued for 2 slots). Each stage cures the cause before it, so that the next message can show. A
// refused call must leave the caller's plan without items and steps.
TEST_F(Complement, Preconditions) {
  FakeHost host(8 * kGiB);
  ExpertPack pack({kQ4K}, 2);
  FileExpertSource source;
  ExpertCache cache;
  LoadPlan plan;
  std::string err;
  EXPECT_FALSE(source.plan_cache_complement(plan, cache, err, false, {}, -1, 0, 0, nullptr, false));
  EXPECT_EQ(err, "FileExpertSource: open the mapped experts before pinning a complement");
  ASSERT_TRUE(source.open(pack.section(), 1, 2, err)) << err;
  EXPECT_FALSE(source.plan_cache_complement(plan, cache, err, false, {}, -1, 0, 0, nullptr, false));
  EXPECT_EQ(err, "FileExpertSource: the GPU expert cache is not open");
  ASSERT_TRUE(cache.create(2, 1, 2, 100, err));
  cache.queued_copies = 1;
  EXPECT_FALSE(source.plan_cache_complement(plan, cache, err, false, {}, -1, 0, 0, nullptr, false));
  EXPECT_EQ(err, "FileExpertSource: the GPU expert cache is not fully filled");
  EXPECT_TRUE(plan.items().empty());
  EXPECT_TRUE(plan.steps().empty());
}

TEST_F(Complement, LayoutRefusals) {
  std::vector<uint64_t> places;
  uint64_t total = 0;
  std::string err;
  const std::vector<uint64_t> sizes = {100, 200};
  struct Case {
    Pairs primary, additional;
    std::vector<uint64_t> sizes;
    std::string error;
  };
  // The geometry is 2 layers of 3 experts, so valid pairs run from {0, 0} to {1, 2}: {2, 0} breaks
  // the layer bound and {0, -1} the lower expert bound. Each case breaks one rule, so the expected
  // message does not depend on the order of the checks. `sizes` needs one entry per layer, which
  // is why a single 100 is refused.
  for (const Case& c : std::vector<Case>{
           {{{0, 0}},
            {{0, 0}},
            sizes,
            "FileExpertSource: the primary and additional GPU expert tiers overlap"},
           {{},
            {{1, 1}, {1, 1}},
            sizes,
            "FileExpertSource: duplicate additional GPU pair in the cache complement plan"},
           {{{0, 1}, {0, 1}},
            {},
            sizes,
            "FileExpertSource: duplicate primary GPU pair in the cache complement plan"},
           {{{2, 0}}, {}, sizes, "FileExpertSource: primary GPU pair is outside the expert geometry"},
           {{}, {{0, -1}}, sizes, "FileExpertSource: additional GPU pair is outside the expert geometry"},
           {{}, {}, {100, 0}, "FileExpertSource: cache complement layer has zero-sized expert blobs"},
           {{}, {}, {100}, "FileExpertSource: invalid geometry for the cache complement plan"},
       }) {
    EXPECT_FALSE(
        FileExpertSource::layout_complement(2, 3, c.sizes, c.primary, c.additional, places, total, err));
    EXPECT_EQ(err, c.error);
  }
  // Layer 0 keeps experts 0 and 2 at 100 bytes each, at places 0 and 100. Layer 1 keeps experts 1
  // and 2 at 200 bytes each, at 200 and 400, which makes 600 in total. Primary and additional
  // pairs both get kNoPlace and leave no gap.
  ASSERT_TRUE(FileExpertSource::layout_complement(2, 3, sizes, {{0, 1}}, {{1, 0}}, places, total, err))
      << err;
  EXPECT_EQ(places, (std::vector<uint64_t>{0, kNoPlace, 100, kNoPlace, 200, 400}));
  EXPECT_EQ(total, 600u);
}

TEST_F(Complement, PlacesHoldThePacksBytesAndLookupsFindThem) {
  FakeHost host(8 * kGiB);
  ExpertPack pack({kQ80, kQ4K, kQ4K}, 3);
  FileExpertSource source;
  std::string err;
  ASSERT_TRUE(source.open(pack.section(), 3, 3, err)) << err;
  ExpertCache cache;
  fill(cache, pack, {{0, 1}, {2, 2}});
  LoadPlan plan;
  // The cache holds {0, 1} and {2, 2}, and {1, 1} is passed as held by another GPU, so 6 of the 9
  // experts need RAM. The other GPU's expert gets no place either, and a lookup for it falls back
  // to the file.
  ASSERT_TRUE(source.plan_cache_complement(plan, cache, err, false, {{1, 1}}, -1, 0, 0, nullptr, false))
      << err;
  // Pageable: places follow one another unrounded, in layer-major order.
  EXPECT_EQ(source.complement_bytes, 2 * kBlobQ80 + 2 * kBlobQ4K + 2 * kBlobQ4K);
  EXPECT_EQ(source.resident[1], kNoPlace);
  EXPECT_EQ(source.resident[2], kBlobQ80);
  EXPECT_EQ(source.resident[4], kNoPlace);
  EXPECT_EQ(source.resident[5], 2 * kBlobQ80 + kBlobQ4K);
  // Six blobs become three copies: {0, 0} alone, {0, 2} with {1, 0}, and {1, 2} with {2, 0} and
  // {2, 1}. A held expert is a gap in the file and ends a run, while a layer boundary does not.
  EXPECT_EQ(plan.items().size(), 3u);  // copies that follow one another in file and buffer merge
  run(plan);
  for (int l = 0; l < 3; ++l)
    for (int e = 0; e < 3; ++e) {
      const bool held = (l == 0 && e == 1) || (l == 2 && e == 2) || (l == 1 && e == 1);
      EXPECT_EQ(source.is_resident(l, e), !held) << l << "/" << e;
      EXPECT_TRUE(pack.equals(l, e, source.blob(l, e))) << l << "/" << e;
      if (!held) {
        EXPECT_TRUE(pack.equals(l, e, source.peek(l, e)));
        EXPECT_FALSE(source.file_location(l, e, nullptr, nullptr));
      } else {
        EXPECT_EQ(source.peek(l, e), nullptr);
      }
      EXPECT_FALSE(source.is_mapped(l, e));  // pageable
    }
  // The loop called blob once for each of the 9 experts, 6 of them resident. It also called peek,
  // which must not count, or the hits would be higher.
  EXPECT_EQ(source.ram_hits.load(), 6u);
  EXPECT_EQ(source.file_fallbacks.load(), 3u);
  testing::internal::CaptureStderr();
  source.report_complement(true);
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("FileExpertSource: pageable resident cache complement ready: resident 0.00 GiB"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("FileExpertSource: 1 experts held only by another GPU are not kept here"),
            std::string::npos);
}

TEST_F(Complement, PageLockedCopyWithSwapPlacesIsMappedForTheDevice) {
  FakeHost host(8 * kGiB);
  // Sixty layers of 2 experts with one held leave 119 places. Each blob of 127488 bytes is rounded
  // up to 32 pages of 4096, or 131072 bytes, so that every place starts on a page. The swap places
  // follow the copy at the same spacing, but their `bytes` keep the unrounded size.
  std::vector<int> kinds(60, kQ4K);
  ExpertPack pack(kinds, 2);
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "registration refused" : "registered");
    FileExpertSource source;
    std::string err;
    ASSERT_TRUE(source.open(pack.section(), 60, 2, err)) << err;
    ExpertCache cache;
    fill(cache, pack, {{0, 0}});
    source.swap_places_wanted = 1;
    LoadPlan plan;
    ASSERT_TRUE(source.plan_cache_complement(plan, cache, err, true, {}, -1, 0, 0, nullptr, false)) << err;
    const uint64_t rounded = (kBlobQ4K + 4095) / 4096 * 4096;
    const uint64_t C = 119 * rounded;
    ASSERT_EQ(source.free_places.size(), 8u);  // at least 8, not 1
    for (size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(source.free_places[i].place, C + i * rounded);
      EXPECT_EQ(source.free_places[i].bytes, kBlobQ4K);
    }
    EXPECT_EQ(source.complement_bytes, C + 8 * rounded);
    EXPECT_TRUE(source.pin_step_pending);
    EXPECT_TRUE(source.buffer_from_host_layer);
    EXPECT_EQ(source.mapped_bytes(), source.host_buffer.mapped_bytes);
    // The fault has to be set between planning and running: planning fixes the buffer's address,
    // and the run does the registration. After a refusal the plan still succeeds and peek still
    // finds the bytes, but is_mapped is false and device_view gives 0.
    if (refuse) hostcuda::refuse_host_register(source.complement, source.complement_bytes);
    run(plan);
    EXPECT_FALSE(source.pin_step_pending);
    EXPECT_EQ(source.mapped_bytes(), 0u);
    for (int l = 0; l < 60; ++l)
      for (int e = 0; e < 2; ++e) {
        if (l == 0 && e == 0) continue;
        ASSERT_TRUE(pack.equals(l, e, source.peek(l, e))) << l << "/" << e;
        const uint64_t place =
            source.resident[source.resident.size() == 120 ? static_cast<size_t>(l * 2 + e) : 0];
        EXPECT_EQ(place % 4096, 0u);
        EXPECT_EQ(source.is_mapped(l, e), !refuse);
        EXPECT_EQ(source.device_view(l, e, 0), refuse ? 0 : source.device_base + place);
      }
    EXPECT_EQ(source.device_readable(3, 0), !refuse);
    if (refuse) {
      EXPECT_EQ(source.registration_note.rfind("page-locking refused (", 0), 0u) << source.registration_note;
      EXPECT_FALSE(source.registered);
    } else {
      EXPECT_TRUE(source.registered);
      EXPECT_EQ(source.pinned_bytes, source.complement_bytes);
    }
    hostcuda::clear_faults();
  }
}

TEST_F(Complement, HostVirtualMemoryPinsTheWholeCopy) {
  hostcuda::configure_cards("5090:sm4:1g");
  trevik::platform::reset_device_caches();
  FakeHost host(8 * kGiB);
  ExpertPack pack({kQ4K, kQ80}, 2);
  FileExpertSource source;
  std::string err;
  ASSERT_TRUE(source.open(pack.section(), 2, 2, err)) << err;
  ExpertCache cache;
  fill(cache, pack, {{1, 1}});
  LoadPlan plan;
  ASSERT_TRUE(source.plan_cache_complement(plan, cache, err, true, {}, -1, 0, 0, nullptr, false)) << err;
  // Whether the buffer comes from host virtual memory is known once it has been planned, so the
  // test cannot skip earlier. With 2 experts per layer, index 2 below is expert 0 of layer 1.
  if (!source.host_buffer.vmm) GTEST_SKIP() << "the emulated card offers no host virtual memory";
  run(plan);
  EXPECT_EQ(source.registration_note, "CUDA-pinned through host VMM");
  EXPECT_TRUE(source.is_mapped(1, 0));
  EXPECT_EQ(source.device_view(1, 0, 0), source.device_base + source.resident[2]);
  EXPECT_TRUE(pack.equals(0, 1, source.blob(0, 1)));
}

TEST_F(Complement, AutomaticBudgetTakesRankedExpertsThatFit) {
  // 300 KiB of RAM: room for two 127488-byte experts, not for one of them and a 208896-byte one.
  FakeHost host(300 * 1024);
  ExpertPack pack({kQ80, kQ4K}, 3);
  FileExpertSource source;
  std::string err;
  ASSERT_TRUE(source.open(pack.section(), 2, 3, err)) << err;
  ExpertCache cache;
  fill(cache, pack, {{1, 2}});
  // The ranking is walked against 307200 bytes. {1, 2} is in the cache, {1, 0} takes 127488, {0,
  // 0} with 208896 no longer fits, {7, 7} is outside the geometry, and {1, 1} brings the sum to
  // 254976. An entry that cannot be taken is skipped and does not end the walk.
  const Pairs ranked = {{1, 2}, {1, 0}, {0, 0}, {7, 7}, {1, 1}, {0, 1}};
  LoadPlan plan;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(
      source.plan_cache_complement(plan, cache, err, false, {}, 0, 0, kAutomaticBudget, &ranked, false))
      << err;
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("FileExpertSource: RAM room for the complement: 0.00 GiB"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("RAM budget 0.00 GiB: 2 of the 0.00 GiB"), std::string::npos) << lines;
  EXPECT_EQ(source.complement_bytes, 2 * kBlobQ4K);
  EXPECT_EQ(source.resident[3], 0u);
  EXPECT_EQ(source.resident[4], kBlobQ4K);
  EXPECT_EQ(source.resident[0], kNoPlace);
  EXPECT_FALSE(source.lend_region_valid);  // the profile choice switches lending off
  run(plan);
  EXPECT_TRUE(pack.equals(1, 0, source.peek(1, 0)));
  EXPECT_TRUE(pack.equals(1, 1, source.peek(1, 1)));
  EXPECT_EQ(source.peek(0, 0), nullptr);

  // No room at all: refused, or an empty complement when allowed.
  FakeHost tiny(4096);
  FileExpertSource other;
  ASSERT_TRUE(other.open(pack.section(), 2, 3, err)) << err;
  LoadPlan none;
  // The last argument decides what happens without room: false refuses, true accepts a complement
  // of 0 bytes. The refusal leaves the source open and without a complement, so the same object
  // can plan again. The empty complement gets no swap places although 2 are wanted.
  EXPECT_FALSE(
      other.plan_cache_complement(none, cache, err, false, {}, -1, 0, kAutomaticBudget, &ranked, false));
  EXPECT_EQ(err, "FileExpertSource: the RAM has no room for any expert of the complement");
  EXPECT_TRUE(none.items().empty());
  EXPECT_TRUE(none.steps().empty());
  other.swap_places_wanted = 2;
  ASSERT_TRUE(
      other.plan_cache_complement(none, cache, err, false, {}, -1, 0, kAutomaticBudget, &ranked, true));
  EXPECT_EQ(other.complement_bytes, 0u);
  EXPECT_TRUE(other.free_places.empty());
}

TEST_F(Complement, AnExplicitBudgetAboveTheRoomIsLoweredWithAWarning) {
  FakeHost host(600 * 1024);
  ExpertPack pack({kQ4K}, 4);
  FileExpertSource source;
  std::string err;
  ASSERT_TRUE(source.open(pack.section(), 1, 4, err)) << err;
  ExpertCache cache;
  fill(cache, pack, {{0, 0}});
  const Pairs ranked = {{0, 3}, {0, 2}, {0, 1}};
  LoadPlan plan;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(source.plan_cache_complement(plan, cache, err, false, {}, -1, 0, 8 * kGiB, &ranked, false))
      << err;
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(
      lines.find("warning: FileExpertSource: --resident-budget-gib 8.00 is more than the RAM has room for "
                 "(0.00 GiB available minus 0 GiB reserve and the page tracking): 0.00 GiB"),
      std::string::npos)
      << lines;
  // 600 KiB hold all three missing experts: the whole complement.
  EXPECT_EQ(source.complement_bytes, 3 * kBlobQ4K);
  // When everything fits there is nothing to choose, so places follow the expert index and expert
  // 1 comes first, although the ranking starts with expert 3. In the next part a choice is made
  // and places follow the ranking: expert 3 at 0, expert 2 at 127488, expert 1 nowhere.
  EXPECT_EQ(source.resident[1], 0u);

  // 300 KiB hold two: the budget falls to the profile choice.
  host.set(300 * 1024);
  FileExpertSource two;
  ASSERT_TRUE(two.open(pack.section(), 1, 4, err)) << err;
  LoadPlan plan2;
  ASSERT_TRUE(two.plan_cache_complement(plan2, cache, err, false, {}, -1, 0, 8 * kGiB, &ranked, false))
      << err;
  EXPECT_EQ(two.complement_bytes, 2 * kBlobQ4K);
  EXPECT_EQ(two.resident[3], 0u);
  EXPECT_EQ(two.resident[2], kBlobQ4K);
  EXPECT_EQ(two.resident[1], kNoPlace);
}

TEST_F(Complement, TheSafetyCheckRefusesACopyBeyondTheRoom) {
  FakeHost host(200 * 1024);
  ExpertPack pack({kQ4K}, 4);
  FileExpertSource source;
  std::string err;
  ASSERT_TRUE(source.open(pack.section(), 1, 4, err)) << err;
  ExpertCache cache;
  fill(cache, pack, {{0, 0}});
  LoadPlan plan;
  // Without a budget and a ranking the complement is planned whole or not at all. Three experts
  // need 382464 bytes and the host has 204800, so the plan is refused, not cut down.
  // complement_exists stays false, and the call below succeeds on the same source.
  EXPECT_FALSE(source.plan_cache_complement(plan, cache, err, false, {}, -1, 0, 0, nullptr, false));
  EXPECT_EQ(err,
            "FileExpertSource: resident complement 0.00 GiB exceeds available RAM (0.00 GiB) minus the 0 GiB "
            "safety "
            "headroom");
  EXPECT_FALSE(source.complement_exists);
  EXPECT_TRUE(plan.items().empty());
  // The reserve is taken off the figure: 2.5 GiB less 2 GiB kept free hold the copy.
  host.set(kGiB * 5 / 2);
  EXPECT_TRUE(source.plan_cache_complement(plan, cache, err, false, {}, -1, 2 * kGiB, 0, nullptr, false))
      << err;
}

TEST_F(Complement, LendSlotsKeepTheirExpertsInRam) {
  FakeHost host(8 * kGiB);
  ExpertPack pack({kQ4K}, 6);
  FileExpertSource source;
  std::string err;
  ASSERT_TRUE(source.open(pack.section(), 1, 6, err)) << err;
  ExpertCache cache;
  fill(cache, pack, {{0, 0}, {0, 1}, {0, 2}, {0, 3}});
  // Room for the two missing experts and two of the three lendable slots' experts.
  host.set(4 * kBlobQ4K + 1000);
  LoadPlan plan;
  // The sixth argument is the first lendable slot, so slots 1 to 3 may be lent. The missing
  // experts 4 and 5 take their RAM first, and the two blobs of room left go to lendable slots
  // counted from the end. Expert 1 in slot 1 therefore stays out.
  ASSERT_TRUE(source.plan_cache_complement(plan, cache, err, false, {}, 1, 0, 0, nullptr, false)) << err;
  EXPECT_TRUE(source.lend_region_valid);
  EXPECT_EQ(source.lend_slots_kept, 2u);
  EXPECT_EQ(source.complement_bytes, 4 * kBlobQ4K);
  EXPECT_FALSE(source.is_resident(0, 1));
  EXPECT_TRUE(source.is_resident(0, 2));  // slots 2 and 3 are lendable and kept
  EXPECT_TRUE(source.is_resident(0, 3));
  // The kept experts' copies count no destination bytes: the VRAM cache holds them too.
  uint64_t out = 0;
  for (const CopyItem& item : plan.items()) out += item.output_bytes;
  EXPECT_EQ(out, 2 * kBlobQ4K);
  run(plan);
  for (int e = 2; e < 6; ++e) EXPECT_TRUE(pack.equals(0, e, source.peek(0, e)));
  testing::internal::CaptureStderr();
  source.report_complement(false);
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(
      lines.find(
          "FileExpertSource: 2 of the prompt path's 3 lendable slots keep their experts in RAM too (the "
          "others are read from the file when lent: not enough RAM for them)"),
      std::string::npos)
      << lines;
}

}  // namespace
}  // namespace trevik::core
