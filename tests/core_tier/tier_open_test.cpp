/*
 * Checks how an expert tier lays out its slots, decides where experts live, and refuses bad input.
 * The slot helpers and the bare record are tested without a card; the other tests build a pack and
 * a spec and move the spec into a tier. There open() settles the placement and fills a load plan,
 * run() carries the plan out, and load_experts() comes last, after which slots and RAM blobs are
 * compared with the pack. Refusals are matched by their error text, nearly all of them at open().
 * The profile tests add a ranking file that decides which experts get the better places.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/expert_profile.h"
#include "kernels/cpu/expert_job.h"
#include "tests/core_tier/tier_fixture.h"

namespace trevik::core {
namespace {

using testing_support::ExpertPack;
using testing_support::FakeHost;
using testing_support::kGiB;
using testing_support::kQ4K;
using testing_support::kQ80;
using testing_support::tier_spec;

class TierOpen : public testing_support::TierEnv {};

// ---------------------------------------------------------------- slot layout

TEST(SpreadSlots, FollowsTheWeightsWithinTheBounds) {
  // n is the average number of slots per layer, so the wanted counts of a row add up to n times
  // the number of weights. lower and upper bound each layer's own count.
  struct Case {
    int64_t n;
    std::vector<float> weights;
    int64_t lower, upper;
    std::vector<int64_t> want;
  };
  // Leftover slots go to the largest remainders. For {2, {3, 3, 1}} there are 6 slots with shares
  // 2.57, 2.57 and 0.86; the whole parts give 2, 2, 0, the third entry takes one leftover, and the
  // tied first entry takes the other. For {8, {10, 1}} the share of 14.5 out of 16 is cut to 9,
  // and the other 7 go to the second layer.
  const std::vector<Case> cases = {
      {5, {0, 0, 0}, 2, 16, {5, 5, 5}},  // no positive weight: n each
      {4, {1, 1, 1}, 0, 16, {4, 4, 4}},  // even weights
      {4, {2, 1, 1}, 0, 16, {6, 3, 3}},  // exact shares
      {3, {1, 1, 1, 1, 1, 1, 1}, 0, 16, {3, 3, 3, 3, 3, 3, 3}},
      {2, {1, 1, 1}, 0, 16, {2, 2, 2}},
      {1, {1, 1, 1}, 0, 16, {1, 1, 1}},
      {2, {5, 1, 0}, 1, 16, {4, 1, 1}},  // the zero weight is lifted to the floor
      {2, {3, 3, 1}, 0, 16, {3, 2, 1}},  // remainders tie: the first entry gains
      {8, {10, 1}, 0, 9, {9, 7}},        // the upper bound pushes the rest over
      {1, {-1, 1}, 0, 16, {0, 2}},       // negative weights count as 0
  };
  for (const Case& c : cases) {
    const std::vector<int64_t> got = spread_slots(c.n, c.weights, c.lower, c.upper);
    EXPECT_EQ(got, c.want) << "n " << c.n;
  }
}

TEST(InterleaveSlots, EveryPrefixHoldsTheLayersInProportion) {
  // Two layers of 4 and 2 slots: the first three ranks hold two of the first and one of the second.
  const std::vector<int32_t> order = interleave_slots({4, 2});
  // The result maps a slot to its rank, not a rank to its slot. Slots are numbered layer by layer,
  // so 0 to 3 belong to the first layer and 4 and 5 to the second.
  ASSERT_EQ(order.size(), 6u);
  int first = 0, second = 0;
  // Ranks 0, 1 and 2 fall on slots 0, 4 and 1, which gives two for the first layer and one for the
  // second.
  for (int s = 0; s < 6; ++s)
    if (order[static_cast<size_t>(s)] < 3) (s < 4 ? first : second)++;
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 1);
  // Exact fractions: slots (l0 p0) 1/8, (l1 p0) 1/4, (l0 p1) 3/8, (l0 p2) 5/8, (l1 p1) 3/4, (l0 p3) 7/8.
  EXPECT_EQ(order, (std::vector<int32_t>{0, 2, 3, 5, 1, 4}));
  // Ties go to the lower layer; the ranks are a permutation.
  EXPECT_EQ(interleave_slots({2, 2}), (std::vector<int32_t>{0, 2, 1, 3}));
  EXPECT_TRUE(interleave_slots({}).empty());
}

// ---------------------------------------------------------------- the record

TEST(TierRecord, DefaultsAndAQuietDestruction) {
  ExpertTierSpec spec;
  EXPECT_EQ(spec.experts_fd, -1);
  EXPECT_EQ(spec.peer_reserve_mib, 600);
  EXPECT_EQ(spec.pool_affinity, 2);
  // -1 means that no limit was set. It must stay distinct from 0, which for the RAM setting turns
  // RAM homes off.
  EXPECT_EQ(spec.diag_tier_ram, -1);
  EXPECT_EQ(spec.diag_tier_vram, -1);
  EXPECT_FALSE(spec.before_ram);
  ::testing::internal::CaptureStderr();
  {
    // The inner scope ends the tier's life while stderr is still captured, so anything its
    // destructor prints is part of the text searched below.
    ExpertTier tier(std::move(spec));
    EXPECT_EQ(tier.bus_share_short, 0.5f);
    EXPECT_EQ(tier.bus_share_long, 0.5f);
    EXPECT_EQ(tier.promotion_budget, 128);
    EXPECT_EQ(tier.step_tokens, 1);
    EXPECT_EQ(tier.cache_cap, -1);
    EXPECT_EQ(tier.slot_total(), 0);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("TIER"), std::string::npos);
}

TEST(TierRecord, StatisticsLine) {
  ExpertTier tier{ExpertTierSpec{}};
  // With no lookups counted there is nothing to take a share of, and the line is empty.
  EXPECT_EQ(tier.stats_line("final"), "");
  // The total is 60 + 10 + 20 + 10 = 100 from counters 0, 1, 4 and 6. The 5 file lookups are not
  // added to it: they overlap the others and appear only in the brackets.
  tier.counters[0] = 60;  // VRAM
  tier.counters[1] = 10;  // CPU
  tier.counters[4] = 20;  // bus
  tier.counters[6] = 10;  // second card
  tier.counters[7] = 5;   // file
  tier.counters[3] = 7;
  tier.counters[5] = 2;
  // Only the long share is changed, so the line ends in 50%/25%, with the short share still at its
  // default.
  tier.bus_share_long = 0.25f;
  EXPECT_EQ(tier.stats_line("final"),
            "TIER final: 100 lookups: 60.0% VRAM, 10.0% second card, 20.0% bus copy, 10.0% CPU (file 5.0%); "
            "promoted 7, dropped 2, bus 50%/25%");
  // Brings the lookup total back to zero before the tier is destroyed, the same state in which the
  // test above expects a quiet destructor.
  tier.counters[0] = tier.counters[1] = tier.counters[4] = tier.counters[6] = 0;
}

// ---------------------------------------------------------------- open and load

TEST_F(TierOpen, RamHomesFillEveryPlaceFromThePack) {
  FakeHost host(8 * kGiB);
  ExpertPack pack({kQ4K, kQ80, kQ4K}, 16);
  ExpertTierSpec spec = tier_spec(pack);
  // Caps the card at 6 slots per layer, while RAM has room for all 16 experts. The slots therefore
  // hold extra copies and no expert has its home on the card.
  spec.diag_tier_vram = 6;
  ExpertTier tier(std::move(spec));
  LoadPlan plan;
  std::string error;
  ::testing::internal::CaptureStderr();
  // The spec has been moved from by now, so the blob size is read through tier.spec.
  ASSERT_TRUE(tier.open(testing_support::TierEnv::budgets(tier.spec.layer_entries[0].blob_bytes * 3, 64, 64),
                        nullptr, plan, error))
      << error;
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(
      log.find(
          "expert homes of 16 per layer: main card 0, second card 0, RAM 16, file 0; main card copies 6"),
      std::string::npos)
      << log;
  // 6 / 16 is 37.5%, which the log rounds to 38%.
  EXPECT_NE(log.find("6 of 16 experts per layer (38%)"), std::string::npos) << log;
  EXPECT_EQ(tier.home_main, 0);
  EXPECT_EQ(tier.vram_slots, 6);
  EXPECT_EQ(tier.ram_places, 16);
  // raw_unit is the size of one expert taken from each layer, so layers of different formats add
  // their own blob sizes.
  EXPECT_EQ(tier.raw_unit, 2 * testing_support::kBlobQ4K + testing_support::kBlobQ80);
  // Places 0 to 15 are taken by the sixteen experts, and the spare is the next number after them.
  for (int l = 0; l < 3; ++l) EXPECT_EQ(tier.ram_spare[static_cast<size_t>(l)], 16);
  ASSERT_TRUE(run(plan, error)) << error;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(tier.load_experts(error)) << error;
  const std::string load_log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(load_log.find("of 16 experts per layer) loaded in"), std::string::npos) << load_log;
  // Seeding filled the empty slots with the first RAM experts (no profile), and counted no
  // promotion; the cap leaves no room for side slots.
  EXPECT_EQ(tier.counters[3], 0u);
  EXPECT_EQ(tier.side_slots, 0);
  // Sized for the larger of the two formats; each copy below asks only for the bytes of its own
  // layer's blob.
  std::vector<uint8_t> back(testing_support::kBlobQ80);
  for (int l = 0; l < 3; ++l)
    for (int e = 0; e < 16; ++e) {
      // Experts that also sit in a slot keep their RAM blob, so this holds for all 16 and not just
      // for the ten without a slot.
      EXPECT_TRUE(pack.equals(l, e, tier.ram_blob(l, e))) << l << "/" << e;
      const int32_t slot = tier.vram_slot(l, e);
      // Comparing the two conditions pins the set exactly: experts 0 to 5 must have a slot and the
      // others must not.
      EXPECT_EQ(slot >= 0, e < 6) << l << "/" << e;
      if (slot < 0) continue;
      ASSERT_EQ(cudaMemcpy(back.data(), tier.slot_address(slot), pack.blob_bytes(l), cudaMemcpyDeviceToHost),
                cudaSuccess);
      EXPECT_TRUE(pack.equals(l, e, back.data())) << l << "/" << e;
    }
}

TEST_F(TierOpen, MainCardHomesRamAndFileFollowTheBudgets) {
  FakeHost host(8 * kGiB);
  ExpertPack pack({kQ4K, kQ4K}, 16);
  ExpertTierSpec spec = tier_spec(pack);
  // 4 in RAM and 5 on the main card leave 16 - 9 = 7 experts per layer for the file, or 14 over
  // both layers, the number the log gives for the SSD.
  spec.diag_tier_ram = 4;
  spec.diag_tier_vram = 5;  // no slots beside the prompt workspaces
  // The callbacks hold these counters by reference and move into the tier with the spec. Declared
  // before the tier, the counters are destroyed after it.
  int file_calls = 0, no_file_calls = 0;
  spec.on_file_homes = [&](int count, std::string&) {
    ++file_calls;
    // The callback is given the ring size from file_ring_entries, not the 14 experts that live in
    // the file.
    EXPECT_EQ(count, 240);
    return true;
  };
  spec.on_no_file_homes = [&] { ++no_file_calls; };
  spec.file_ring_entries = 240;
  ExpertTier tier(std::move(spec));
  LoadPlan plan;
  std::string error;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(tier.open(budgets(2 * testing_support::kBlobQ4K, 16, 5), nullptr, plan, error)) << error;
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("main card 5, second card 0, RAM 4, file 7; main card copies 0"), std::string::npos)
      << log;
  EXPECT_NE(log.find("14 experts on SSD"), std::string::npos) << log;
  // Exactly one of the two callbacks runs, and it runs once for the whole tier rather than once
  // per layer.
  EXPECT_EQ(file_calls, 1);
  EXPECT_EQ(no_file_calls, 0);
  ASSERT_TRUE(run(plan, error)) << error;
  ASSERT_TRUE(tier.load_experts(error)) << error;
  std::vector<uint8_t> back(testing_support::kBlobQ4K);
  for (int l = 0; l < 2; ++l)
    for (int e = 0; e < 16; ++e) {
      const int32_t slot = tier.vram_slot(l, e);
      const void* ram = tier.ram_blob(l, e);
      if (e < 5) {
        // The main card holds experts 0..4 without a profile; nothing else.
        ASSERT_GE(slot, 0);
        EXPECT_EQ(tier.slot_owner[static_cast<size_t>(slot)], e);
        ASSERT_EQ(cudaMemcpy(back.data(), tier.slot_address(slot), back.size(), cudaMemcpyDeviceToHost),
                  cudaSuccess);
        EXPECT_TRUE(pack.equals(l, e, back.data())) << l << "/" << e;
        EXPECT_EQ(ram, nullptr);
      } else if (e < 9) {
        // The next four live in RAM, in ascending expert id.
        EXPECT_EQ(slot, -1);
        // The table is flat over layers, but places count from 0 within each layer. Expert 7 of
        // layer 1 is at index 23 and has place 2.
        EXPECT_EQ(tier.ram_place_of[static_cast<size_t>(l * 16 + e)], e - 5);
        EXPECT_TRUE(pack.equals(l, e, ram)) << l << "/" << e;
      } else {
        // An expert whose home is the file has neither a slot nor a RAM blob after loading;
        // ram_blob reports that with a null pointer.
        EXPECT_EQ(slot, -1);
        EXPECT_EQ(ram, nullptr);
      }
    }
}

TEST_F(TierOpen, EveryExpertOnTheCardWhenRamIsOff) {
  FakeHost host(8 * kGiB);
  ExpertPack pack({kQ4K, kQ4K}, 8);
  ExpertTierSpec spec = tier_spec(pack);
  // Zero allows no RAM homes at all. The card has room for all 8 experts of a layer, so they
  // become main card homes and the file is not needed either.
  spec.diag_tier_ram = 0;
  bool no_file = false;
  spec.on_no_file_homes = [&] { no_file = true; };
  ExpertTier tier(std::move(spec));
  LoadPlan plan;
  std::string error;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(tier.open(budgets(2 * testing_support::kBlobQ4K, 64, 64), nullptr, plan, error)) << error;
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(tier.home_main, 8);
  EXPECT_EQ(tier.home_ram + tier.home_file, 0);
  EXPECT_TRUE(no_file);
  ASSERT_TRUE(run(plan, error)) << error;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(tier.load_experts(error)) << error;
  // With no RAM homes, loading must not report a RAM tier.
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("RAM expert tier"), std::string::npos);
  std::vector<uint8_t> back(testing_support::kBlobQ4K);
  for (int l = 0; l < 2; ++l)
    for (int e = 0; e < 8; ++e) {
      ASSERT_EQ(cudaMemcpy(back.data(), tier.slot_address(tier.vram_slot(l, e)), back.size(),
                           cudaMemcpyDeviceToHost),
                cudaSuccess);
      EXPECT_TRUE(pack.equals(l, e, back.data())) << l << "/" << e;
    }
}

TEST_F(TierOpen, SegmentedTierInterleavesItsSlotsUnlessTheCardLacksVmm) {
  // Both cards must give the same number of slots per layer. What differs is the order of the
  // slots in memory, which is interleaved only where the card can map memory in segments.
  for (const char* cards : {"5090:sm4:512m", "5090:sm4:512m:novmm"}) {
    use_cards(cards);
    FakeHost host(8 * kGiB);
    ExpertPack pack({kQ4K, kQ4K}, 16);
    ExpertTierSpec spec = tier_spec(pack);
    spec.vram_segment_bytes = 2u << 20;
    spec.diag_tier_vram = 8;
    spec.layer_weights = {3.0f, 1.0f};
    ExpertTier tier(std::move(spec));
    LoadPlan plan;
    std::string error;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(tier.open(budgets(2 * testing_support::kBlobQ4K, 64, 64), nullptr, plan, error)) << error;
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The weights spread 16 slots 12 to 4; the floor is top-k.
    EXPECT_EQ(tier.slot_starts, (std::vector<int64_t>{0, 12, 16})) << cards;
    EXPECT_NE(log.find("copies by layer (the model's weights): 12 4"), std::string::npos) << log;
    const bool vmm = std::strstr(cards, "novmm") == nullptr;
    if (vmm) {
      EXPECT_EQ(tier.slot_order, interleave_slots({12, 4}));
      // Counted per layer; right after open() each layer already has its full share mapped.
      ASSERT_EQ(tier.mapped_slots.size(), 2u);
      EXPECT_EQ(tier.mapped_slots[0], 12u);
      EXPECT_EQ(tier.mapped_slots[1], 4u);
      EXPECT_EQ(tier.slot_address(1), tier.cache.slot_ptr(tier.slot_order[1]));
    } else {
      EXPECT_TRUE(tier.slot_order.empty());
      EXPECT_TRUE(tier.mapped_slots.empty());
      // Without an interleaved order a slot number is used directly as the position in the cache.
      EXPECT_EQ(tier.slot_address(1), tier.cache.slot_ptr(1));
    }
  }
}

// ---------------------------------------------------------------- refusals

TEST_F(TierOpen, RefusesBrokenSpecsAndFreesCleanly) {
  FakeHost host(8 * kGiB);
  ExpertPack pack({kQ4K, kQ4K}, 8);
  // change spoils one aspect of a valid spec, and want is the complete error text, not just a part
  // of it.
  struct Case {
    const char* what;
    std::function<void(ExpertTierSpec&)> change;
    std::string want;
  };
  const uint64_t section = pack.section().size();
  // The overflow rows guard the range check against 64-bit wraparound. An offset 11 below 2^64
  // plus a blob wraps to a small number, and 8 experts of 2^62 bytes make 2^65, which wraps to 0;
  // both would seem to fit if the sums were compared as they come out.
  const std::vector<Case> cases = {
      {"no layers",
       [](ExpertTierSpec& s) {
         // The entries are cleared together with the count, so the spec stays consistent and the
         // refusal is about having no layers.
         s.layers = 0;
         s.layer_entries.clear();
       },
       "tiertest: the expert tier has no routed experts"},
      {"no experts", [](ExpertTierSpec& s) { s.experts = 0; },
       "tiertest: the expert tier has no routed experts"},
      {"no blobs",
       [](ExpertTierSpec& s) {
         for (auto& e : s.layer_entries) e.blob_bytes = 0;
       },
       "tiertest: the expert tier has no routed experts"},
      {"layer past the section", [&](ExpertTierSpec& s) { s.layer_entries[1].offset = section - 100; },
       "tiertest: the experts section does not hold layer 1's experts"},
      {"overflowing offset", [](ExpertTierSpec& s) { s.layer_entries[1].offset = ~uint64_t{0} - 10; },
       "tiertest: the experts section does not hold layer 1's experts"},
      {"overflowing blob", [](ExpertTierSpec& s) { s.layer_entries[0].blob_bytes = uint64_t{1} << 62; },
       "tiertest: the experts section does not hold layer 0's experts"},
      {"section past the file",
       [&](ExpertTierSpec& s) { s.experts_section.recorded_size = section + (uint64_t{1} << 30); },
       "tiertest: the experts section does not hold layer 0's experts"},
      {"cap below top-k",
       [](ExpertTierSpec& s) {
         // expert_cache counts copies over the whole tier, so 8 across two layers is 4 per layer,
         // below the 8 distinct experts a token can need at once.
         s.expert_cache = 8;
         s.top_k = 8;
       },
       "tiertest: asks for 4 expert(s) per layer on the card, but a token routes to 8 and each needs a card "
       "copy "
       "of its own, so the floor is 8 (--expert-cache or --diag-tier-vram)"},
      {"before_ram refuses",
       [](ExpertTierSpec& s) {
         // The hook writes the error itself, and open() has to pass that text on unchanged.
         s.before_ram = [](std::string& e) {
           e = "tiertest: no host buffers";
           return false;
         };
       },
       "tiertest: no host buffers"},
  };
  for (const Case& c : cases) {
    ExpertTierSpec spec = tier_spec(pack);
    c.change(spec);
    // Held by pointer so that the tier can be destroyed inside the loop body, before the check for
    // a leftover CUDA error.
    auto tier = std::make_unique<ExpertTier>(std::move(spec));
    LoadPlan plan;
    std::string error;
    EXPECT_FALSE(tier->open(budgets(2 * testing_support::kBlobQ4K, 64, 64), nullptr, plan, error)) << c.what;
    EXPECT_EQ(error, c.want) << c.what;
    // A refused open must leave no reads behind in the plan, since the caller could otherwise run
    // them for a tier that does not exist.
    EXPECT_TRUE(plan.items().empty()) << c.what;
    tier.reset();
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.what;
  }
}

TEST_F(TierOpen, TooLittleMemoryWithoutACap) {
  FakeHost host(8 * kGiB);
  ExpertPack pack({kQ4K, kQ4K}, 8);
  ExpertTier tier(tier_spec(pack));
  LoadPlan plan;
  std::string error;
  EXPECT_FALSE(tier.open(budgets(2 * testing_support::kBlobQ4K, 3, 3), nullptr, plan, error));
  // No cap was asked for, so the message speaks of memory and names no option, unlike the refusal
  // of a cap below top-k.
  EXPECT_EQ(error, "tiertest: not enough device memory for the expert tier");
}

TEST_F(TierOpen, Exl3LayerWithAGeluGateIsRefused) {
  FakeHost host(8 * kGiB);
  ExpertPack pack({kQ4K, kQ4K}, 8);
  ExpertTierSpec spec = tier_spec(pack);
  // An EXL3 layer whose gate is GELU: the CPU rows cannot run it.
  spec.layer_entries[1].gate_type = 166;
  spec.layer_entries[1].down_type = 166;
  spec.layer_entries[1].gelu = 1;
  kernels::cpu::ActivationFormat row{};
  std::string why;
  // The general check must pass first, which shows that the formats themselves are fine and that
  // only the gate's activation is turned down.
  ASSERT_TRUE(kernels::cpu::check_native_experts(166, 166, 256, 256, &row, &why, 0.0f)) << why;
  row.activation.gelu = 1;
  // This call leaves the reason in why. The expected error is built from it, so the test keeps
  // matching if the kernel's wording changes.
  ASSERT_FALSE(kernels::cpu::check_native_gate_activation(row, &why));
  ExpertTier tier(std::move(spec));
  LoadPlan plan;
  std::string error;
  EXPECT_FALSE(tier.open(budgets(2 * testing_support::kBlobQ4K, 64, 64), nullptr, plan, error));
  EXPECT_EQ(error, "tiertest: " + why);
}

TEST_F(TierOpen, AskedCacheLargerThanTheCardFailsLoading) {
  FakeHost host(8 * kGiB);
  ExpertPack pack({kQ4K, kQ4K}, 16);
  ExpertTierSpec spec = tier_spec(pack);
  // The request is a total over both layers, and the budgets below leave room for only 6 per
  // layer.
  spec.expert_cache = 32;  // 16 per layer
  ExpertTier tier(std::move(spec));
  LoadPlan plan;
  std::string error;
  TierBudgets b = budgets(2 * testing_support::kBlobQ4K, 6, 6);
  b.prompt_bytes = card_free();  // nothing left beside the prompt path for more slots
  ::testing::internal::CaptureStderr();
  // Opening must succeed although the request cannot be met; the shortfall is reported by
  // load_experts().
  ASSERT_TRUE(tier.open(b, nullptr, plan, error)) << error;
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(run(plan, error)) << error;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(tier.load_experts(error));
  ::testing::internal::GetCapturedStderr();
  // The message quotes the requested total of 32 but gives what fits as a count per layer.
  // Searching backwards from position 0 makes this a test of how the text begins.
  EXPECT_EQ(error.rfind("--expert-cache 32: only 6 per layer fit (", 0), 0u) << error;
  EXPECT_NE(error.find("GiB free, 0 MiB reserve); use a smaller value or auto"), std::string::npos) << error;
}

}  // namespace
}  // namespace trevik::core

namespace trevik::core {
namespace {

class TierProfile : public testing_support::TierEnv {};

TEST_F(TierProfile, HottestExpertsGoFirstAndRamPlacesFollowExpertIds) {
  FakeHost host(8 * kGiB);
  testing_support::ExpertPack pack({testing_support::kQ4K, testing_support::kQ4K}, 8);
  // Ranked pairs, hottest first: layer 0 ranks 7, 6, 5, ...; layer 1 ranks 3, 1, 0, 2, 4, 5, 6, 7.
  std::vector<ExpertPair> ranked;
  const std::vector<int> order1 = {3, 1, 0, 2, 4, 5, 6, 7};
  // The layers take turns in the list, so each layer's own ranking is the order in which its pairs
  // appear: 7, 6, 5 and so on for layer 0.
  for (int i = 0; i < 8; ++i) {
    ranked.push_back({0, 7 - i});
    ranked.push_back({1, order1[static_cast<size_t>(i)]});
  }
  const std::string path = pack.tree().path("profile.bin");
  std::string error;
  ASSERT_TRUE(write_expert_profile(path, 2, 8, ranked, error)) << error;
  ExpertTierSpec spec = testing_support::tier_spec(pack);
  spec.expert_profile = path;
  // Each layer of 8 then has 2 experts on the card, 4 in RAM and the 2 coldest in the file.
  spec.diag_tier_ram = 4;
  ExpertTier tier(std::move(spec));
  LoadPlan plan;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(tier.open(budgets(2 * testing_support::kBlobQ4K, 2, 2), nullptr, plan, error)) << error;
  ::testing::internal::GetCapturedStderr();
  // open() already fixes the placement, so slots and places can be checked before any blob is
  // loaded.
  ASSERT_EQ(tier.home_main, 2);
  ASSERT_EQ(tier.home_ram, 4);
  // Layer 0: 7 and 6 on the card; 5, 4, 3, 2 in RAM by ascending id.
  EXPECT_GE(tier.vram_slot(0, 7), 0);
  EXPECT_GE(tier.vram_slot(0, 6), 0);
  // By heat the RAM experts of layer 0 are 5, 4, 3, 2, but places go by id: expert 2 gets place 0
  // and expert 5 gets place 3. Expert 1 is too cold for RAM and shows -1.
  EXPECT_EQ(tier.ram_place_of[2], 0);
  EXPECT_EQ(tier.ram_place_of[5], 3);
  EXPECT_EQ(tier.ram_place_of[1], -1);
  // Layer 1: 3 and 1 on the card; 0, 2, 4, 5 in RAM.
  EXPECT_GE(tier.vram_slot(1, 3), 0);
  EXPECT_GE(tier.vram_slot(1, 1), 0);
  // The 8 skips layer 0's part of the flat table.
  EXPECT_EQ(tier.ram_place_of[8 + 0], 0);
  EXPECT_EQ(tier.ram_place_of[8 + 5], 3);
  EXPECT_EQ(tier.ram_place_of[8 + 6], -1);
  ASSERT_TRUE(run(plan, error)) << error;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(tier.load_experts(error)) << error;
  ::testing::internal::GetCapturedStderr();
  // Expert 4 of layer 1 is in place 2, so its id and its place differ, and a blob loaded by the
  // wrong one of the two would not match.
  EXPECT_TRUE(pack.equals(1, 4, tier.ram_blob(1, 4)));
}

TEST_F(TierProfile, AProfileOutsideTheTiersLayersIsRefused) {
  FakeHost host(8 * kGiB);
  testing_support::ExpertPack pack({testing_support::kQ4K, testing_support::kQ4K}, 8);
  std::vector<ExpertPair> ranked;
  for (int l = 0; l < 3; ++l)
    for (int e = 0; e < 8; ++e) ranked.push_back({l, e});
  const std::string path = pack.tree().path("profile3.bin");
  std::string error;
  ASSERT_TRUE(write_expert_profile(path, 3, 8, ranked, error)) << error;
  ExpertTierSpec spec = testing_support::tier_spec(pack);
  spec.expert_profile = path;
  spec.model_layers = 3;
  // Two layers starting at 2 reach past the profile's last layer, although layer 2 itself is
  // covered.
  spec.first_layer = 2;  // layers [2, 4) of a 3-layer profile
  ExpertTier tier(std::move(spec));
  LoadPlan plan;
  EXPECT_FALSE(tier.open(budgets(2 * testing_support::kBlobQ4K, 8, 8), nullptr, plan, error));
  EXPECT_EQ(error, "expert profile: layers [2, 4) are outside the profile's 3 layers");
  // A refused profile must not leave a partial ranking in the tier.
  EXPECT_TRUE(tier.profile_order.empty());
  ExpertTierSpec missing = testing_support::tier_spec(pack);
  missing.expert_profile = pack.tree().path("none.bin");
  // A second tier is used for the unreadable path, while plan and error are shared; the exact
  // match below also shows that the earlier message was replaced.
  ExpertTier other(std::move(missing));
  EXPECT_FALSE(other.open(budgets(2 * testing_support::kBlobQ4K, 8, 8), nullptr, plan, error));
  EXPECT_EQ(error, "cannot read the expert profile " + pack.tree().path("none.bin"));
}

}  // namespace
}  // namespace trevik::core
