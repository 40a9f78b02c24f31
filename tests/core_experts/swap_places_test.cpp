/*
 * Checks how FileExpertSource changes its RAM copy after loading, when experts are evicted,
 * adopted into free places, given homes in new regions, exchanged through buffers and packed
 * together. Bringing in an expert takes two phases: a call reserves a place or buffer, the test
 * writes the blob there, and a second call settles it, as with take_place and adopt, give_homes
 * and commit_moves, or move_place and complete_reads. These operations share the `resident` table,
 * the free list and the version. Further tests cover topping up free RAM, registering the copy in
 * pieces, and the exchange buffers' limits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "core/expert_cache.h"
#include "core/file_expert_source.h"
#include "core/memory_figures.h"
#include "expert_pack.h"
#include "fake_host.h"
#include "pack/weight_loader.h"

namespace trevik::core {
namespace {

using namespace testing_support;
using Pairs = std::vector<std::pair<int, int>>;

class SwapPlaces : public NoReserveEnv {
 protected:
  // A live complement of every expert but `held` (in the VRAM cache), with `wanted` swap places.
  void start(FileExpertSource& source, const ExpertPack& pack, const Pairs& held, int64_t wanted,
             bool page_locked) {
    std::string err;
    ASSERT_TRUE(source.open(pack.section(), pack.layers(), pack.experts(), err)) << err;
    ASSERT_TRUE(cache_.create(static_cast<int64_t>(held.size()), pack.layers(), pack.experts(),
                              static_cast<int64_t>(kBlobQ80), err))
        << err;
    // Slots are assigned and copies counted by hand, with no blob uploaded. Planning needs to know
    // which experts the cache holds and that it is full, not their bytes.
    for (auto [l, e] : held) cache_.assign_slot(l, e);
    cache_.queued_copies = static_cast<uint64_t>(held.size());
    source.swap_places_wanted = wanted;
    LoadPlan plan;
    ASSERT_TRUE(source.plan_cache_complement(plan, cache_, err, page_locked, {}, -1, 0, 0, nullptr, false))
        << err;
    auto loader = pack::WeightLoader::create(2);
    ASSERT_TRUE(loader->execute(plan, err)) << err;
  }
  ExpertCache cache_;
};

// The invariants every operation keeps: places do not overlap (resident, free, pending, the
// source side of an exchange), every resident place resolves and holds its expert's bytes,
// and exchange places exist only for queued exchanges.
void check(const FileExpertSource& s, const ExpertPack& pack, const char* step) {
  SCOPED_TRACE(step);
  // Each span is a start and a length. After sorting, a span may touch the next but not pass its
  // start: 127488 bytes at 0 allow a next start of 127488. The source of a queued exchange still
  // has its entry in `resident`, so the first loop covers it. A pending move adds a length of 1,
  // enough to show its start lying inside another span.
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (int64_t l = 0; l < s.layers; ++l)
    for (int64_t e = 0; e < s.experts; ++e) {
      const uint64_t p = s.resident[static_cast<size_t>(l * s.experts + e)];
      if (p == kNoPlace) continue;
      spans.emplace_back(p, s.blob_bytes[static_cast<size_t>(l)]);
      ASSERT_NE(s.place_address(p, s.blob_bytes[static_cast<size_t>(l)]), nullptr) << l << "/" << e;
      ASSERT_TRUE(pack.equals(l, e, s.peek(l, e))) << l << "/" << e;
    }
  for (const auto& f : s.free_places) spans.emplace_back(f.place, f.bytes);
  for (const auto& m : s.pending_moves) spans.emplace_back(m.place, 1);
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i)
    ASSERT_LE(spans[i - 1].first + spans[i - 1].second, spans[i].first)
        << "places overlap at " << spans[i].first;
  // A target is a flat index, layer times experts plus expert, the same that exchange_places uses.
  // The comparison works both ways: a queued exchange without its place fails, and so does a place
  // left behind by a finished exchange.
  std::set<uint64_t> targets;
  for (const auto& q : s.queued_exchanges) targets.insert(q.target);
  for (size_t i = 0; i < s.exchange_places.size(); ++i)
    ASSERT_EQ(s.exchange_places[i] != nullptr, targets.count(i) != 0) << i;
}

TEST_F(SwapPlaces, ARandomSequenceKeepsTheInvariantsAndEveryBlob) {
  FakeHost host(8 * kGiB);
  ExpertPack pack({kQ4K, kQ80, kQ4K}, 6);
  FileExpertSource s;
  start(s, pack, {{0, 0}, {1, 3}}, 2, false);
  // Two swap places are wanted, but a blob size gets at least 8, and this pack has two sizes.
  ASSERT_EQ(s.free_places.size(), 16u);
  check(s, pack, "start");
  // The seed is fixed, so a failing step number can be reproduced.
  std::mt19937 rng(17);
  std::string err;
  ASSERT_TRUE(s.ensure_exchange_buffers(3, err)) << err;
  // Draws an expert that is or is not resident, within one layer if one is given. {-1, -1} means
  // that none qualifies, and each caller tests for it before using the pair.
  auto pick = [&](bool resident, int64_t layer = -1) -> std::pair<int, int> {
    std::vector<std::pair<int, int>> c;
    for (int l = 0; l < 3; ++l)
      for (int e = 0; e < 6; ++e)
        if ((layer < 0 || l == layer) && s.is_resident(l, e) == resident) c.emplace_back(l, e);
    if (c.empty()) return {-1, -1};
    return c[rng() % c.size()];
  };
  int homes = 0, exchanges = 0, adopted = 0, guarded = 0;
  for (int step = 0; step < 400; ++step) {
    const std::vector<uint64_t> before = s.resident;
    const uint64_t version = s.version;
    const int op = static_cast<int>(rng() % 6);
    if (op == 0) {  // evict
      auto [l, e] = pick(true);
      if (l >= 0) {
        EXPECT_TRUE(s.evict(l, e));
      }
    } else if (op == 1) {  // take a free place and adopt an expert into it
      auto [l, e] = pick(false);
      uint64_t place = 0;
      if (l >= 0) {
        // take_place returns null when no free place of the layer's blob size is left, and the
        // step then does nothing. The bytes are written before adopt, because from then on peek
        // hands out this place.
        if (void* at = s.take_place(l, place)) {
          std::memcpy(at, pack.blob(l, e), pack.blob_bytes(l));
          EXPECT_TRUE(s.adopt(l, e, place));
          ++adopted;
        }
      }
    } else if (op == 2) {  // homes for experts the cache gives back
      Pairs give;
      // The same expert can be drawn twice, so repeats are dropped before give_homes sees the
      // list. The addresses come back in list order. About one give in four is discarded, which
      // must leave the experts without a place.
      for (int k = 0; k < 3; ++k) {
        auto p = pick(false);
        if (p.first >= 0 && std::find(give.begin(), give.end(), p) == give.end()) give.push_back(p);
      }
      std::vector<void*> at;
      ASSERT_TRUE(s.give_homes(give, err, at)) << err;
      ASSERT_EQ(at.size(), give.size());
      for (size_t k = 0; k < give.size(); ++k)
        std::memcpy(at[k], pack.blob(give[k].first, give[k].second), pack.blob_bytes(give[k].first));
      if (rng() % 4 == 0) {
        s.discard_moves();
      } else {
        s.commit_moves();
        homes += static_cast<int>(give.size());
      }
    } else if (op == 3) {  // exchanges, sometimes overtaken before they complete
      const int layer = static_cast<int>(rng() % 3);
      std::vector<std::pair<int, int>> queued;
      // Source and target share a layer, so the source's place fits the target's blob. The second
      // round may draw an expert already taking part in the first exchange, and move_place then
      // refuses. Once it accepts, peek finds the target in the exchange buffer, so the bytes go
      // there before the lookup.
      for (uint64_t b = 0; b < 2; ++b) {
        auto src = pick(true, layer);
        auto tgt = pick(false, layer);
        if (src.first < 0 || tgt.first < 0) continue;
        if (!s.move_place(layer, src.second, tgt.second, b)) continue;
        std::memcpy(s.exchange_buffer(b), pack.blob(layer, tgt.second), pack.blob_bytes(layer));
        EXPECT_TRUE(pack.equals(layer, tgt.second, s.peek(layer, tgt.second)));
        queued.emplace_back(src.second, tgt.second);
      }
      check(s, pack, "exchange queued");
      if (!queued.empty() && rng() % 3 == 0) {
        // The target becomes resident meanwhile: the place must not pass.
        const int tgt = queued[0].second;
        uint64_t place = 0;
        if (void* at = s.take_place(layer, place)) {
          std::memcpy(at, pack.blob(layer, tgt), pack.blob_bytes(layer));
          EXPECT_TRUE(s.adopt(layer, tgt, place));
          ++guarded;
        }
      } else if (!queued.empty() && rng() % 3 == 0) {
        s.evict(layer, queued[0].first);
        ++guarded;
      }
      exchanges += static_cast<int>(s.complete_reads());
    } else if (op == 4) {
      s.compact_regions();
      s.count_regions();
    } else {
      auto [l, e] = pick(true);
      // The result is not tested, as it depends on where the expert lies: a place in a home region
      // can be given up this way, one in the original copy cannot.
      if (l >= 0) s.evict_swapped(l, e);
    }
    check(s, pack, "step");
    // A changed table must come with a higher version, so that a holder of remembered places can
    // tell they are out of date. The reverse is not required.
    if (s.resident != before) {
      EXPECT_GT(s.version, version) << "step " << step;
    }
    for (int l = 0; l < 3; ++l)
      for (int e = 0; e < 6; ++e) ASSERT_TRUE(pack.equals(l, e, s.blob(l, e)));
  }
  // These floors prove that the random sequence reached each path. Without them, a new seed or
  // order of draws could pass while hardly exchanging anything.
  EXPECT_GT(homes, 10);
  EXPECT_GT(exchanges, 5);
  EXPECT_GT(adopted, 10);
  EXPECT_GT(guarded, 3);
}

TEST_F(SwapPlaces, AnOvertakenExchangeLeavesTheSourceItsOwnBytes) {
  FakeHost host(8 * kGiB);
  ExpertPack pack({kQ4K}, 6);
  FileExpertSource s;
  start(s, pack, {{0, 0}}, 1, false);
  std::string err;
  ASSERT_TRUE(s.ensure_exchange_buffers(2, err)) << err;
  ASSERT_TRUE(s.evict(0, 5));
  ASSERT_TRUE(s.move_place(0, 1, 5, 0));
  // Expert 0 lives in the VRAM cache and has no place in RAM, so it is a valid target. That way
  // each call below breaks one condition and meets the others. With 2 buffers, the valid numbers
  // are 0 and 1.
  EXPECT_FALSE(s.move_place(0, 2, 0, 0));  // the same buffer
  EXPECT_FALSE(s.move_place(0, 1, 0, 1));  // the same source
  EXPECT_FALSE(s.move_place(0, 2, 5, 1));  // the target already has an exchange place
  EXPECT_FALSE(s.move_place(0, 2, 3, 1));  // the target is resident
  EXPECT_FALSE(s.move_place(0, 2, 0, 2));  // no such buffer
  std::memcpy(s.exchange_buffer(0), pack.blob(0, 5), kBlobQ4K);
  EXPECT_TRUE(pack.equals(0, 5, s.blob(0, 5)));
  // Expert 5 becomes resident elsewhere before the exchange completes.
  uint64_t place = 0;
  void* at = s.take_place(0, place);
  ASSERT_NE(at, nullptr);
  std::memcpy(at, pack.blob(0, 5), kBlobQ4K);
  ASSERT_TRUE(s.adopt(0, 5, place));
  // Read after adopt, so that the rise below comes from complete_reads alone. The version rises
  // although no place passes, because expert 5's exchange place is withdrawn and its buffer
  // address must no longer be used.
  const uint64_t version = s.version;
  EXPECT_EQ(s.complete_reads(), 0u);
  EXPECT_GT(s.version, version);
  EXPECT_TRUE(pack.equals(0, 1, s.peek(0, 1)));  // not overwritten with expert 5's bytes
  EXPECT_TRUE(pack.equals(0, 5, s.peek(0, 5)));
  EXPECT_EQ(s.exchange_places[5], nullptr);

  // A source evicted meanwhile: the target's exchange place goes, nothing moves.
  ASSERT_TRUE(s.evict(0, 4));
  ASSERT_TRUE(s.move_place(0, 2, 4, 1));
  ASSERT_TRUE(s.evict(0, 2));
  EXPECT_EQ(s.complete_reads(), 0u);
  EXPECT_EQ(s.peek(0, 4), nullptr);
  EXPECT_FALSE(s.is_resident(0, 4));

  // A plain exchange passes the place.
  const uint64_t from = s.resident[3];
  ASSERT_TRUE(s.move_place(0, 3, 4, 1));
  std::memcpy(s.exchange_buffer(1), pack.blob(0, 4), kBlobQ4K);
  // A queued exchange blocks both enlarging the buffers and giving homes. Completing it hands
  // expert 3's place to expert 4 and leaves expert 3 without one.
  EXPECT_FALSE(s.ensure_exchange_buffers(8, err));
  EXPECT_EQ(err, "FileExpertSource: exchange buffers are in use");
  std::vector<void*> at2;
  EXPECT_FALSE(s.give_homes({{0, 2}}, err, at2));
  EXPECT_EQ(err, "an exchange is in flight");
  EXPECT_EQ(s.complete_reads(), 1u);
  EXPECT_EQ(s.resident[4], from);
  EXPECT_FALSE(s.is_resident(0, 3));
  EXPECT_TRUE(pack.equals(0, 4, s.peek(0, 4)));
}

TEST_F(SwapPlaces, TakePlacePrefersTheCopyOverAHomeNearerTheEnd) {
  FakeHost host(8 * kGiB);
  ExpertPack pack({kQ4K, kQ80}, 4);
  FileExpertSource s;
  start(s, pack, {{0, 0}, {0, 1}}, 0, false);
  std::string err;
  std::vector<void*> at;
  ASSERT_TRUE(s.give_homes({{0, 0}}, err, at)) << err;
  std::memcpy(at[0], pack.blob(0, 0), kBlobQ4K);
  s.commit_moves();
  const uint64_t home = s.resident[0];
  EXPECT_GE(home, s.complement_bytes);
  const uint64_t copy = s.resident[2];
  // The free list now fills in the order copy, other size, home. Layer 0 must get the copy place
  // first although the home is newer, which lets home regions run empty. A third request finds
  // just the kBlobQ80 place and returns null, since the size must match.
  ASSERT_TRUE(s.evict(0, 2));           // a place in the copy
  ASSERT_TRUE(s.evict(1, 0));           // another size
  ASSERT_TRUE(s.evict(0, 0));           // the home place, last in the list
  EXPECT_FALSE(s.evict_swapped(0, 3));  // a copy place is not swapped out this way
  uint64_t place = 0;
  ASSERT_NE(s.take_place(0, place), nullptr);
  EXPECT_EQ(place, copy);
  ASSERT_NE(s.take_place(0, place), nullptr);
  EXPECT_EQ(place, home);
  EXPECT_EQ(s.take_place(0, place), nullptr);
  ASSERT_NE(s.take_place(1, place), nullptr);
  EXPECT_EQ(s.free_places.size(), 0u);
  // The home region now holds nothing: counting frees it.
  EXPECT_EQ(s.count_regions(), kBlobQ4K);
  // The home was taken but not adopted, so no expert lived in its region and it could go.
  EXPECT_TRUE(s.regions.empty());
}

TEST_F(SwapPlaces, HomesComeInGroupsOfUpTo96MiB) {
  FakeHost host(8 * kGiB);
  // A custom layout: one layer of 40 experts of 3 MiB over a sparse file.
  test::TempTree tree;
  const std::string file = tree.path("experts.bin");
  const uint64_t blob = 3 * kMiB;
  { std::ofstream(file, std::ios::binary); }
  std::filesystem::resize_file(file, 40 * blob);
  pack::ExpertLayout layout;
  layout.present = true;
  layout.layers = 1;
  layout.experts = 40;
  layout.rows.resize(1);
  layout.rows[0].blob_bytes = blob;
  layout.offsets = {0};
  layout.blob_bytes = {blob};
  layout.largest_blob = blob;
  layout.total_bytes = 40 * blob;
  FileExpertSource s;
  std::string err;
  ASSERT_TRUE(s.open(pack::PackSection{file, 0, 0}, 1, 40, err, layout)) << err;
  std::vector<void*> at;
  EXPECT_FALSE(s.give_homes({{0, 1}}, err, at));
  EXPECT_EQ(err, "no resident copy to give homes to");
  // An empty complement to start from.
  host.set(4096);
  // One slot of 64 bytes is enough, as nothing is uploaded. With 4096 bytes of RAM the plan gives
  // an empty complement, which give_homes needs as its starting point.
  ExpertCache cache;
  ASSERT_TRUE(cache.create(1, 1, 40, 64, err)) << err;
  cache.assign_slot(0, 0);
  cache.queued_copies = 1;
  LoadPlan plan;
  ASSERT_TRUE(s.plan_cache_complement(plan, cache, err, false, {}, -1, 0, kAutomaticBudget, nullptr, true))
      << err;
  host.set(8 * kGiB);
  Pairs all;
  for (int e = 0; e < 40; ++e) all.emplace_back(0, e);
  EXPECT_FALSE(s.give_homes({{0, 40}}, err, at));
  EXPECT_EQ(err, "an expert outside the model");
  ASSERT_TRUE(s.give_homes(all, err, at)) << err;
  ASSERT_EQ(s.regions.size(), 2u);
  // A region of 96 MiB holds 32 blobs of 3 MiB, so 40 experts need a full region and one of 8.
  // Place numbers run on from the first region to the second, while each has its own host address.
  // Expert 33 is the second blob of the second region, hence the offset of one blob.
  EXPECT_EQ(s.regions[0].size, 32 * blob);
  EXPECT_EQ(s.regions[1].size, 8 * blob);
  EXPECT_EQ(s.regions[1].start, s.regions[0].start + 32 * blob);
  EXPECT_EQ(at[33], static_cast<uint8_t*>(s.regions[1].host) + blob);
  EXPECT_EQ(s.region_bytes(), 40 * blob);
  // Pending moves block another give; discarding frees the regions.
  EXPECT_FALSE(s.give_homes({{0, 1}}, err, at));
  EXPECT_EQ(s.discard_moves(), 40 * blob);
  EXPECT_TRUE(s.regions.empty());

  // The RAM floor: a refusal that says how much is needed and free.
  s.ram_floor = 8 * kGiB - 100 * kMiB;
  EXPECT_FALSE(s.give_homes(all, err, at));
  EXPECT_EQ(err,
            "the experts the cache gives back need 120 MiB of RAM, and 100 MiB are free above the RAM floor");
  s.ram_floor = 0;

  // Compaction: 40 homes, then 36 given back, leave 4 experts in two regions; repacked into
  // one region they free the rest.
  ASSERT_TRUE(s.give_homes(all, err, at)) << err;
  // The fill byte is the expert number plus one, so even expert 0 differs from the zeros in the
  // file.
  for (int e = 0; e < 40; ++e) std::memset(at[e], e + 1, blob);
  s.commit_moves();
  for (int e = 0; e < 40; ++e)
    if (e != 3 && e != 7 && e != 35 && e != 36) {
      ASSERT_TRUE(s.evict_swapped(0, e));
    }
  // Experts 3 and 7 keep the first region in use, 35 and 36 the second, so counting frees nothing.
  // Packing the four into 12 MiB gives back 108 of the 120 MiB. Their addresses may change, so
  // peek is asked again below.
  EXPECT_EQ(s.count_regions(), 0u);
  EXPECT_EQ(s.compact_regions(), 36 * blob);
  ASSERT_EQ(s.regions.size(), 1u);
  EXPECT_EQ(s.regions[0].size, 4 * blob);
  for (int e : {3, 7, 35, 36}) {
    const auto* p = static_cast<const uint8_t*>(s.peek(0, e));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], e + 1);
    EXPECT_EQ(p[blob - 1], e + 1);
  }
  EXPECT_TRUE(s.free_places.empty());
  EXPECT_EQ(s.compact_regions(), 0u);  // nothing more to free
}

TEST_F(SwapPlaces, TopUpFillsFreeRamWithRankedExpertsFirst) {
  FakeHost host(8 * kGiB);
  ExpertPack pack({kQ4K, kQ80}, 4);
  FileExpertSource s;
  std::string err;
  ASSERT_TRUE(s.open(pack.section(), 2, 4, err)) << err;
  long long count = -1;
  EXPECT_EQ(s.make_swap_places({}, nullptr, false, count), 0u);  // no complement yet
  // An empty complement (no room at the start), then the top-up.
  host.set(4096);
  ExpertCache cache;
  ASSERT_TRUE(cache.create(1, 2, 4, 64, err)) << err;
  cache.assign_slot(0, 0);
  cache.queued_copies = 1;
  LoadPlan plan;
  ASSERT_TRUE(s.plan_cache_complement(plan, cache, err, false, {}, -1, 0, kAutomaticBudget, nullptr, true))
      << err;
  host.set(8 * kGiB);
  auto held = [](int l, int e) { return (l == 0 && e == 0) || (l == 1 && e == 2); };
  const uint64_t version = s.version;
  // {9, 9} is outside the model and the second {1, 3} is a repeat, so both are skipped. Two of the
  // 8 experts are held, which leaves 6. {1, 3} takes 208896 bytes at 0, {0, 2} follows at 208896,
  // and {0, 1} at 336384.
  const uint64_t bytes = s.make_swap_places({{1, 3}, {9, 9}, {0, 2}, {1, 3}}, held, false, count);
  EXPECT_EQ(count, 6);
  EXPECT_EQ(bytes, 3 * kBlobQ4K + 3 * kBlobQ80);
  EXPECT_GT(s.version, version);
  EXPECT_EQ(s.resident[7], 0u);                   // ranked first
  EXPECT_EQ(s.resident[2], kBlobQ80);             // ranked second
  EXPECT_EQ(s.resident[1], kBlobQ80 + kBlobQ4K);  // then layer-major order
  EXPECT_EQ(s.resident[0], kNoPlace);
  EXPECT_EQ(s.resident[6], kNoPlace);
  for (int l = 0; l < 2; ++l)
    for (int e = 0; e < 4; ++e) {
      if (held(l, e)) continue;
      EXPECT_TRUE(s.in_swap_places(l, e));
      EXPECT_TRUE(pack.equals(l, e, s.peek(l, e)));
      EXPECT_FALSE(s.evict_swapped(l, e));  // the swap region is not a home region
    }
  EXPECT_EQ(s.make_swap_places({}, held, false, count), 0u);  // one swap region only
}

TEST(SwapPieces, BoundsLieAtLeastOneGiBApart) {
  const uint64_t MiB = kMiB;
  // Starts may come unsorted. 512 MiB is dropped for lying less than 1024 MiB after 0, while 1200
  // and 2500 are kept. The end is a bound at any distance, here 500 MiB after the last start.
  EXPECT_EQ(FileExpertSource::piece_bounds_for({2500 * MiB, 0, 512 * MiB, 1200 * MiB}, 3000 * MiB),
            (std::vector<uint64_t>{0, 1200 * MiB, 2500 * MiB, 3000 * MiB}));
  // The end is rounded up to a multiple of 2 MiB, so one byte over 3 MiB gives 4 MiB.
  EXPECT_EQ(FileExpertSource::piece_bounds_for({}, 3 * MiB + 1), (std::vector<uint64_t>{0, 4 * MiB}));
  EXPECT_EQ(FileExpertSource::piece_bounds_for({kGiB + 1, 2 * kGiB}, 3 * kGiB),
            (std::vector<uint64_t>{0, 2 * kGiB, 3 * kGiB}));
}

TEST_F(SwapPlaces, TheRegistrationIsDroppedAndRestoredInPieces) {
  FakeHost host(8 * kGiB);
  ExpertPack pack({kQ4K, kQ80}, 8);
  FileExpertSource s;
  start(s, pack, {{0, 0}}, 0, true);
  ASSERT_TRUE(s.registered);
  ASSERT_EQ(s.pinned_bytes, s.complement_bytes);
  std::string err;
  // Less pinned than the copy: refused, the registration stays.
  s.pinned_bytes -= 4096;
  EXPECT_FALSE(s.begin_live_swaps(err));
  EXPECT_EQ(err, "the RAM copy is not one registered range read at its host addresses");
  EXPECT_FALSE(s.registration_dropped);
  s.pinned_bytes += 4096;
  ASSERT_EQ(s.device_base, reinterpret_cast<uintptr_t>(s.complement));
  ASSERT_TRUE(s.begin_live_swaps(err)) << err;
  EXPECT_TRUE(s.registration_dropped);
  EXPECT_TRUE(s.begin_live_swaps(err));
  // The driver's own answer proves that the registration is gone and not just flagged as dropped.
  // cudaGetLastError then clears the error provoked here, so that later calls do not pick it up.
  EXPECT_EQ(cudaHostUnregister(s.complement), cudaErrorHostMemoryNotRegistered);
  cudaGetLastError();

  // Three pieces (set by the owner), the middle one refused by the driver.
  const uint64_t step = 64 * 4096;
  ASSERT_GT(s.complement_bytes, 2 * step);
  // The bounds are 0, 262144, 524288 and the end of the copy rounded up to 2 MiB. The fault below
  // covers a single byte, which is enough to refuse the whole middle piece.
  s.piece_bounds = {0, step, 2 * step, (s.complement_bytes + 2 * kMiB - 1) / (2 * kMiB) * (2 * kMiB)};
  hostcuda::refuse_host_register(s.complement + step + 100, 1);
  s.plan_swap_regions(4);
  EXPECT_TRUE(s.note_host_write(s.complement, step));
  // Two bytes starting at step - 1 touch the first and the middle piece, and the refused one makes
  // the answer false.
  EXPECT_FALSE(s.note_host_write(s.complement + step - 1, 2));
  EXPECT_TRUE(s.note_host_write(s.complement + 2 * step, 10));
  EXPECT_TRUE(s.note_host_write(pack.blob(0, 0), 10));  // not the copy
  EXPECT_FALSE(s.reregister(err));
  EXPECT_EQ(err, "the driver refused to register the RAM copy again");
  EXPECT_TRUE(s.registration_dropped);
  hostcuda::clear_faults();

  // Dropped again and restored whole.
  s.unregister_copy();  // nothing: the registration counts as dropped
  // unregister_copy does nothing while the registration counts as dropped, so the flag is turned
  // off by hand around the second call. With bounds and states cleared, plan_swap_regions works
  // out its own: the copy is far smaller than 1 GiB, so one piece with two bounds remains.
  s.registration_dropped = false;
  s.unregister_copy();  // the registered pieces go
  s.registration_dropped = true;
  s.piece_bounds.clear();
  s.piece_states.reset();
  s.plan_swap_regions(2);
  EXPECT_TRUE(s.note_host_write(s.complement + 5, 100));
  ASSERT_TRUE(s.reregister(err)) << err;
  EXPECT_FALSE(s.registration_dropped);
  EXPECT_EQ(s.piece_bounds.size(), 2u);
  for (int e = 1; e < 8; ++e) EXPECT_TRUE(s.is_mapped(0, e));
  EXPECT_TRUE(s.reregister(err));
}

TEST_F(SwapPlaces, ExchangeBufferRefusals) {
  FakeHost host(8 * kGiB);
  ExpertPack pack({kQ4K, kQ80}, 2);
  FileExpertSource s;
  std::string err;
  EXPECT_FALSE(s.ensure_exchange_buffers(2, err));
  EXPECT_EQ(err, "FileExpertSource: no expert geometry for the exchange buffers");
  ASSERT_TRUE(s.open(pack.section(), 2, 2, err)) << err;
  EXPECT_FALSE(s.ensure_exchange_buffers(0, err));
  EXPECT_EQ(err, "FileExpertSource: no expert geometry for the exchange buffers");
  host.set(kMiB);
  // 96 buffers of 208896 bytes are 20054016 bytes, about 19.1 MiB, against 1 MiB of RAM.
  EXPECT_FALSE(s.ensure_exchange_buffers(96, err));
  EXPECT_EQ(err, "the exchange buffers need 19 MiB of RAM, which is not available");
  host.set(8 * kGiB);
  ASSERT_TRUE(s.ensure_exchange_buffers(3, err)) << err;
  // The stride is the largest blob of all layers, so a buffer can serve any of them. A later
  // request for fewer buffers succeeds and keeps the three.
  EXPECT_EQ(s.exchange_stride, kBlobQ80);
  EXPECT_NE(s.exchange_buffer(2), nullptr);
  EXPECT_EQ(s.exchange_buffer(3), nullptr);
  EXPECT_TRUE(s.ensure_exchange_buffers(2, err));
  EXPECT_EQ(s.exchange_count, 3u);
}

}  // namespace
}  // namespace trevik::core
