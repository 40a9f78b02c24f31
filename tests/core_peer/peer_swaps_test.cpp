#include <algorithm>
#include <set>

#include "core/memory_figures.h"
#include "pack/weight_loader.h"
#include "peer_fixture.h"
#include "tests/core_experts/fake_host.h"
#include "platform/device_caches.h"

namespace trevik::core {
namespace {

using namespace peer_testing;

// About 0.1 s a blob: copies stay in flight while the test looks.
constexpr double kSlowRate = 2.0e6;

std::vector<PeerSwap> choose(const std::vector<float>& scores, const std::vector<int32_t>& main,
                             const std::vector<int32_t>& peer, int64_t layers, int64_t max_swaps,
                             std::vector<uint8_t> hold = {}) {
  return choose_peer_swaps(scores, main, peer, {}, hold, layers, static_cast<int64_t>(scores.size()) / layers,
                           max_swaps);
}

TEST(PeerSwapChoice, TheExamples) {
  // Held {0.5, 3.0} against wanted {5.0, 4.0}: only 5.0 for 0.5; 4.0 misses the margin over 3.0.
  auto s = choose({0.5f, 3.0f, 5.0f, 4.0f}, {-1, -1, -1, -1}, {0, 1, -1, -1}, 1, 8);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].in, 2);
  EXPECT_EQ(s[0].out, 0);
  EXPECT_FLOAT_EQ(s[0].gain, 4.5f);

  // A held expert the main card also has counts -1.0 and goes first; 1.9 is never wanted.
  s = choose({0.2f, 0.1f, 2.0f, 1.9f}, {-1, 5, -1, -1}, {0, 1, -1, -1}, 1, 8);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].out, 1);
  EXPECT_EQ(s[0].in, 2);
  EXPECT_FLOAT_EQ(s[0].gain, 3.0f);

  // Not wanted: on the main card already, or busy.
  s = choose_peer_swaps({0.0f, 9.0f, 9.0f}, {-1, 3, -1}, {0, -1, -1}, {0, 0, 1}, {}, 1, 3, 8);
  EXPECT_TRUE(s.empty());

  // A held byte keeps an expert; max_swaps keeps the largest gains of all layers.
  s = choose({0.0f, 1.0f, 9.0f, 9.0f, /* layer 1 */ 0.0f, 0.0f, 4.0f, 0.0f}, std::vector<int32_t>(8, -1),
             {0, 1, -1, -1, 0, -1, -1, -1}, 2, 2, {1, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].layer, 0);
  EXPECT_EQ(s[0].out, 1);
  EXPECT_FLOAT_EQ(s[0].gain, 8.0f);
  EXPECT_EQ(s[1].layer, 1);
  EXPECT_EQ(s[1].in, 2);
  EXPECT_TRUE(choose({0.0f, 9.0f}, {-1, -1}, {0, -1}, 1, 0).empty());
}

class PeerSwaps : public TwoCards {
 protected:
  void TearDown() override {
    p_.release();  // before the cards are reset
    source_.close();
    TwoCards::TearDown();
  }
  // A card holding `pairs` of a pack of `layers` x `experts`.
  void open(int64_t layers, int64_t experts, const std::vector<PeerExperts::Pair>& pairs) {
    pack_ = std::make_unique<PeerPack>(layers, experts);
    std::string err;
    ASSERT_TRUE(source_.open(pack_->section(), layers, experts, err)) << err;
    ASSERT_TRUE(p_.setup(1, &source_, layers, experts, kWidth, kWidth, err)) << err;
    ASSERT_TRUE(p_.fill(pairs, source_, err)) << err;
  }
  std::vector<float> scores(std::vector<std::pair<int, float>> set) const {
    std::vector<float> s(p_.slot_of.size(), 0.0f);
    for (auto [i, v] : set) s[static_cast<size_t>(i)] = v;
    return s;
  }
  std::vector<int32_t> no_main() const { return std::vector<int32_t>(p_.slot_of.size(), -1); }

  std::unique_ptr<PeerPack> pack_;
  FileExpertSource source_;
  PeerExperts p_;
};

TEST_F(PeerSwaps, SwapsCompleteOnlyWhenTheirCopiesHave) {
  open(2, 4, {{0, 0}, {0, 1}, {1, 0}});
  std::string err;
  hostcuda::set_copy_rate(kSlowRate);
  const int32_t slot = p_.slot_for(0, 1);
  ASSERT_TRUE(p_.swap_experts(scores({{0, 1.0f}, {3, 6.0f}, {7, 6.5f}}), no_main(), 4, err)) << err;
  EXPECT_EQ(current_device(), 0);
  std::vector<int64_t> pending = p_.pending_experts();
  std::sort(pending.begin(), pending.end());
  EXPECT_EQ(pending, (std::vector<int64_t>{3, 7}));
  EXPECT_EQ(p_.slot_for(0, 1), -1);  // unmapped before its slot is overwritten
  EXPECT_EQ(p_.slot_for(1, 0), -1);
  EXPECT_EQ(p_.refills_issued, 2u);

  // Not waiting: the copies are still running, nothing changes.
  p_.finish_swaps(false);
  EXPECT_EQ(p_.pending_experts().size(), 2u);
  EXPECT_EQ(p_.slot_for(0, 3), -1);
  // Another round while they run leaves the arriving experts alone.
  ASSERT_TRUE(p_.swap_experts(scores({{3, 9.0f}, {7, 9.0f}}), no_main(), 4, err)) << err;
  EXPECT_EQ(p_.refills_issued, 2u);

  p_.finish_swaps(true);
  EXPECT_TRUE(p_.pending_experts().empty());
  EXPECT_EQ(p_.slot_for(0, 3), slot);
  EXPECT_TRUE(holds(p_, *pack_, 0, 3));
  EXPECT_TRUE(holds(p_, *pack_, 1, 3));
  EXPECT_TRUE(holds(p_, *pack_, 0, 0));
  EXPECT_EQ(current_device(), 0);

  // max_swaps 0 changes nothing.
  ASSERT_TRUE(p_.swap_experts(scores({{1, 9.0f}}), no_main(), 0, err));
  EXPECT_TRUE(p_.pending_experts().empty());
}

TEST_F(PeerSwaps, ReassignOutcomes) {
  open(1, 6, {{0, 0}, {0, 1}, {0, 2}});
  std::string err;
  hostcuda::set_copy_rate(kSlowRate);
  const void* blob4 = pack_->blob(0, 4);
  p_.swap_hold[0] = 1;
  ASSERT_TRUE(p_.reassign(0, 5, 0, 4, blob4, err));  // 5 is not on the card
  EXPECT_EQ(p_.reassign_not_resident, 1u);
  ASSERT_TRUE(p_.reassign(0, 0, 0, 1, pack_->blob(0, 1), err));  // 1 is there already
  EXPECT_EQ(p_.reassign_already_resident, 1u);
  EXPECT_EQ(p_.swap_hold[0], 0);  // the replaced expert's hold byte is cleared
  ASSERT_TRUE(p_.reassign(0, 0, 0, 4, nullptr, err));
  EXPECT_EQ(p_.reassign_no_host_copy, 1u);
  EXPECT_EQ(p_.refills_issued, 0u);

  const int32_t g = p_.slot_for(0, 0);
  ASSERT_TRUE(p_.reassign(0, 0, 0, 4, blob4, err)) << err;
  EXPECT_EQ(p_.slot_for(0, 0), -1);
  EXPECT_EQ(p_.pending_experts(), (std::vector<int64_t>{4}));
  ASSERT_TRUE(p_.reassign(0, 1, 0, 4, blob4, err));  // 4 is on its way
  EXPECT_EQ(p_.reassign_already_pending, 1u);
  // An expert still mapped to a slot a refill is writing: unmapped, nothing copied.
  p_.slot_of[3] = g;
  ASSERT_TRUE(p_.reassign(0, 3, 0, 5, pack_->blob(0, 5), err));
  EXPECT_EQ(p_.reassign_slot_busy, 1u);
  EXPECT_EQ(p_.slot_for(0, 3), -1);
  p_.finish_swaps(true);
  EXPECT_EQ(p_.slot_for(0, 4), g);
  EXPECT_TRUE(holds(p_, *pack_, 0, 4));
  EXPECT_TRUE(holds(p_, *pack_, 0, 1));
  EXPECT_EQ(p_.refills_issued, 1u);
}

TEST_F(PeerSwaps, LendGiveBackAndPlace) {
  open(1, 6, {{0, 0}, {0, 1}, {0, 2}, {0, 3}});
  std::string err;
  std::vector<PeerExperts::Pair> lent;
  EXPECT_FALSE(p_.lend(5, lent, err));
  EXPECT_EQ(err, "peer experts: no such slot to lend from");
  ASSERT_TRUE(p_.lend(2, lent, err)) << err;
  ASSERT_EQ(lent.size(), 2u);
  EXPECT_EQ(p_.lent_count, 2u);
  for (auto [index, slot] : lent) {
    EXPECT_GE(slot, 2);
    EXPECT_EQ(p_.slot_of[static_cast<size_t>(index)], -1);
    // The owner uses the lent memory meanwhile.
    std::vector<uint8_t> junk(kBlob, 0x5A);
    p_.write_slot_part(slot, junk.data(), 0, kBlob);
    ASSERT_TRUE(p_.wait_all_reads(err)) << err;
  }
  ASSERT_TRUE(p_.give_back(lent, err)) << err;
  ASSERT_TRUE(p_.give_back_done(lent, err)) << err;
  EXPECT_TRUE(lent.empty());
  EXPECT_EQ(p_.lent_count, 0u);
  for (int e = 0; e < 4; ++e) EXPECT_TRUE(holds(p_, *pack_, 0, e)) << e;

  // Lending refuses while swaps run.
  hostcuda::set_copy_rate(kSlowRate);
  ASSERT_TRUE(p_.reassign(0, 0, 0, 5, pack_->blob(0, 5), err));
  EXPECT_FALSE(p_.lend(0, lent, err));
  EXPECT_EQ(err, "peer experts: swaps are in flight");
  hostcuda::set_copy_rate(0);

  // Placement: slot 1 gets 4, slot 2 gets 1 (moved from slot 1), slot 3 keeps 3, slot 9 is no slot.
  p_.swap_hold[3] = 1;
  int64_t moved = -1;
  ASSERT_TRUE(p_.place({{1, 4}, {2, 1}, {3, 3}, {9, 2}, {0, 77}}, moved, err)) << err;
  EXPECT_EQ(moved, 2);
  EXPECT_EQ(p_.slot_for(0, 5), 0);  // the reassignment was completed first
  EXPECT_EQ(p_.slot_for(0, 4), 1);
  EXPECT_EQ(p_.slot_for(0, 1), 2);
  EXPECT_EQ(p_.slot_for(0, 3), 3);
  EXPECT_EQ(p_.slot_for(0, 2), -1);
  for (int e : {1, 3, 4, 5}) EXPECT_TRUE(holds(p_, *pack_, 0, e)) << e;
  EXPECT_EQ(std::count(p_.swap_hold.begin(), p_.swap_hold.end(), 1), 0);
  // A slot or an expert named twice: the first pair counts, so no slot is mapped to an expert
  // whose bytes it does not hold.
  ASSERT_TRUE(p_.place({{0, 2}, {0, 0}, {1, 2}}, moved, err)) << err;
  EXPECT_EQ(moved, 1);
  EXPECT_EQ(p_.slot_for(0, 2), 0);
  EXPECT_EQ(p_.slot_for(0, 0), -1);
  EXPECT_EQ(p_.slot_for(0, 4), 1);
  EXPECT_TRUE(holds(p_, *pack_, 0, 2));
  ASSERT_TRUE(p_.lend(0, lent, err));
  EXPECT_EQ(lent.size(), 4u);
  EXPECT_EQ(current_device(), 0);
}

TEST_F(PeerSwaps, SleepAndWake) {
  {
    // One plain allocation cannot be given back.
    PeerPack pack(1, 2);
    PeerExperts p;
    std::string err;
    ASSERT_TRUE(p.setup(1, nullptr, 1, 2, kWidth, kWidth, err)) << err;
    ASSERT_TRUE(p.create_slots({kBlob, kBlob}, err)) << err;
    EXPECT_FALSE(p.start_copy_back(err));
    EXPECT_EQ(err, "peer experts: the tier is one allocation");
  }
  open(2, 3, {{0, 0}, {1, 2}, {0, 1}, {1, 0}});
  std::string err;
  ASSERT_TRUE(p_.start_copy_back(err)) << err;
  ASSERT_TRUE(p_.start_copy_back(err)) << err;  // twice is harmless
  EXPECT_EQ(p_.asleep.size(), 4u);
  EXPECT_EQ(p_.slots.usable_slots, 0);
  EXPECT_EQ(std::count(p_.slot_of.begin(), p_.slot_of.end(), -1), 6);
  int64_t moved = 0;
  EXPECT_FALSE(p_.place({{0, 2}}, moved, err));
  EXPECT_EQ(err, "peer experts: the tier is asleep");

  // The second job is refused: the wake fails and the tier stays asleep.
  hostcuda::set_copy_rate(kSlowRate);
  int asked = 0;
  ASSERT_TRUE(p_.give_back_async(err, [&](const void*, uint64_t bytes) {
    return bytes == kBlob && ++asked < 2;
  })) << err;
  EXPECT_EQ(current_device(), 0);
  EXPECT_FALSE(p_.finish_copy_back(err));
  EXPECT_EQ(err, "peer experts: copying the experts back failed");
  EXPECT_EQ(p_.asleep.size(), 4u);
  EXPECT_EQ(std::count(p_.slot_of.begin(), p_.slot_of.end(), -1), 6);

  // A good wake, in host address order.
  std::vector<const void*> order;
  ASSERT_TRUE(p_.give_back_async(err, [&](const void* host, uint64_t) {
    order.push_back(host);
    return true;
  })) << err;
  ASSERT_TRUE(p_.finish_copy_back(err)) << err;
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(order.size(), 4u);
  EXPECT_TRUE(p_.asleep.empty());
  EXPECT_EQ(p_.lent_count, 0u);
  for (auto [l, e] : std::vector<PeerExperts::Pair>{{0, 0}, {1, 2}, {0, 1}, {1, 0}})
    EXPECT_TRUE(holds(p_, *pack_, l, e)) << l << "/" << e;

  // Without a callback the copies are issued at once.
  ASSERT_TRUE(p_.start_copy_back(err)) << err;
  ASSERT_TRUE(p_.give_back_async(err, nullptr)) << err;
  ASSERT_TRUE(p_.finish_copy_back(err)) << err;
  EXPECT_TRUE(holds(p_, *pack_, 1, 2));
  EXPECT_EQ(current_device(), 0);
}

TEST_F(PeerSwaps, WaitReadsOnAnOldTicketWaitsForTheWholeStream) {
  PeerPack pack(1, 2);
  std::string err;
  ASSERT_TRUE(p_.allocate_staging(1, 1, 2, kWidth, kWidth, nullptr, err)) << err;
  ASSERT_TRUE(p_.create_slots({kBlob, kBlob}, err)) << err;
  hostcuda::set_copy_rate(kSlowRate);
  std::vector<uint8_t> host(kBlob, 1);
  auto busy = [&]() -> bool {
    cudaSetDevice(1);
    const cudaError_t e = cudaStreamQuery(p_.read_stream);
    cudaSetDevice(0);
    EXPECT_TRUE(e == cudaSuccess || e == cudaErrorNotReady);
    return e == cudaErrorNotReady;
  };
  // A recent ticket: only that mark.
  p_.write_slot_part(0, host.data(), 0, kBlob / 4);
  const int64_t recent = p_.mark_reads();
  p_.write_slot_part(1, host.data(), 0, kBlob);
  ASSERT_TRUE(p_.wait_reads(recent, err)) << err;
  EXPECT_TRUE(busy());
  ASSERT_TRUE(p_.wait_all_reads(err)) << err;
  EXPECT_FALSE(busy());

  // A ticket 300 marks old: its event was reused, so the whole stream is waited for.
  const int64_t old = p_.mark_reads();
  for (int i = 0; i < 300; ++i) p_.mark_reads();
  p_.write_slot_part(1, host.data(), 0, kBlob);
  ASSERT_TRUE(p_.wait_reads(old, err)) << err;
  EXPECT_FALSE(busy());
  EXPECT_EQ(p_.marks_issued, 302);
  EXPECT_EQ(current_device(), 0);
}

class PeerExclusiveSwaps : public PeerSwaps {
 protected:
  void SetUp() override {
    hostcuda::configure_cards("5090:1g:nonuma,5090:1g:nonuma");
    trevik::platform::reset_device_caches();
    saved_guard_ = ram_guard_bytes();
    set_ram_guard(0);
  }
  void TearDown() override {
    set_ram_guard(saved_guard_);
    PeerSwaps::TearDown();
  }
  // The RAM copy holds every expert the card lacks, and `wanted` free places for swaps.
  void complement(int64_t wanted) {
    source_.swap_places_wanted = wanted;
    LoadPlan plan;
    std::string err;
    ASSERT_TRUE(source_.plan_cache_complement(plan, p_.slots, err, true, {}, -1, 0, 0, nullptr, false))
        << err;
    auto loader = pack::WeightLoader::create(2);
    ASSERT_TRUE(loader->execute(plan, err)) << err;
    p_.exclusive_source = &source_;
  }
  // Every expert lives on the card or in RAM, never both, with its own bytes.
  void check_places(const char* step) {
    SCOPED_TRACE(step);
    for (int64_t l = 0; l < pack_->layers(); ++l)
      for (int64_t e = 0; e < pack_->experts(); ++e) {
        const bool card = p_.slot_for(l, e) >= 0, ram = source_.is_resident(l, e);
        EXPECT_NE(card, ram) << l << "/" << e;
        if (card) {
          EXPECT_TRUE(holds(p_, *pack_, l, e)) << l << "/" << e;
        }
        if (ram) {
          EXPECT_EQ(std::memcmp(source_.peek(l, e), pack_->blob(l, e), kBlob), 0) << l << "/" << e;
        }
      }
  }
  uint64_t saved_guard_ = 0;
  testing_support::FakeHost host_{8 * testing_support::kGiB};
};

TEST_F(PeerExclusiveSwaps, TwoPhasesKeepThePlacesConsistent) {
  open(1, 6, {{0, 0}, {0, 1}, {0, 2}});
  complement(2);
  check_places("start");
  std::string err;
  hostcuda::set_copy_rate(kSlowRate);
  ASSERT_TRUE(
      p_.swap_experts(scores({{4, 6.0f}, {5, 7.0f}, {1, 0.5f}, {2, 0.5f}, {0, 3.0f}}), no_main(), 4, err))
      << err;
  EXPECT_EQ(p_.pending_evictions.size(), 2u);
  std::vector<int64_t> pending = p_.pending_experts();
  std::sort(pending.begin(), pending.end());
  EXPECT_EQ(pending, (std::vector<int64_t>{4, 5}));
  EXPECT_FALSE(p_.finish_exclusive_swaps(false));  // the evictions still run
  // A round while they run changes nothing.
  ASSERT_TRUE(p_.swap_experts(scores({{3, 9.0f}}), no_main(), 4, err));
  EXPECT_EQ(p_.pending_evictions.size(), 2u);
  p_.finish_swaps(true);
  EXPECT_TRUE(p_.pending_experts().empty());
  EXPECT_EQ(p_.refills_issued, 2u);
  EXPECT_TRUE(p_.slot_for(0, 4) >= 0 && p_.slot_for(0, 5) >= 0);
  check_places("after the swaps");

  int64_t moved = 0;
  EXPECT_FALSE(p_.place({{0, 3}}, moved, err));
  EXPECT_EQ(err, "peer experts: an exclusive tier has no RAM copy to place from");
  EXPECT_FALSE(p_.start_copy_back(err));
  EXPECT_EQ(err, "peer experts: an exclusive tier has no RAM copy to come back from");
}

}  // namespace
}  // namespace trevik::core
