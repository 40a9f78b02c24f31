// A random sequence of swaps, reassignments, placements, loans, sleeps and windows on slow
// copies: at every completion point each mapped slot holds its expert's bytes, and every
// window's results equal the direct products of the experts it planned.
#include <algorithm>
#include <random>

#include "peer_fixture.h"
#include "platform/device_caches.h"

namespace trevik::core {
namespace {

using namespace peer_testing;

TEST(PeerRandomSequence, MappedSlotsAndWindowsStayRight) {
  hostcuda::configure_cards("5090:1g,5090:1g");
  trevik::platform::reset_device_caches();
  // Twelve experts compete for the five slots filled below, so some are absent at any moment.
  constexpr int64_t kLayers = 2, kExperts = 6, kRows = 3, kTopk = 2;
  PeerPack pack(kLayers, kExperts);
  FileExpertSource source;
  std::string err;
  ASSERT_TRUE(source.open(pack.section(), kLayers, kExperts, err)) << err;
  float* out = nullptr;
  float* activations = nullptr;
  // Portable makes the memory pinned for both cards, not just the one current here; mapped gives
  // the cards an address for it.
  const unsigned mapped = cudaHostAllocMapped | cudaHostAllocPortable;
  CUDA_OK(
      cudaHostAlloc(reinterpret_cast<void**>(&out), static_cast<size_t>(kRows * kTopk * kWidth) * 4, mapped));
  CUDA_OK(
      cudaHostAlloc(reinterpret_cast<void**>(&activations), static_cast<size_t>(kRows * kWidth) * 4, mapped));
  {
    // The inner scope destroys p before the host buffer it was given is freed and the cards are
    // replaced.
    PeerExperts p;
    ASSERT_TRUE(p.allocate_staging(1, kLayers, kExperts, kWidth, kWidth, out, err)) << err;
    p.source = &source;
    ASSERT_TRUE(p.fill({{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}}, source, err)) << err;
    hostcuda::set_copy_rate(2.0e7);  // about 10 ms a blob

    // The fixed seed repeats the same operations on each run of a build, but which experts are
    // mapped at a step also depends on how far the slow copies have come.
    std::mt19937 gen(11);
    auto pick = [&](int n) { return static_cast<int>(gen() % static_cast<unsigned>(n)); };
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    const auto layout = q8_layout();
    int checks = 0, windows = 0, planned = 0;

    // A failed ASSERT in here leaves only the lambda; the test itself goes on.
    auto check_slots = [&](const char* step) {
      SCOPED_TRACE(step);
      for (int64_t l = 0; l < kLayers; ++l)
        for (int64_t e = 0; e < kExperts; ++e)
          if (p.slot_for(l, e) >= 0) {
            ASSERT_TRUE(holds(p, pack, l, e)) << l << "/" << e;
          }
      // No slot is mapped twice.
      std::vector<int32_t> seen;
      for (int32_t s : p.slot_of)
        if (s >= 0) {
          ASSERT_EQ(std::count(seen.begin(), seen.end(), s), 0) << "slot " << s;
          seen.push_back(s);
        }
      ++checks;
    };

    for (int step = 0; step < 60; ++step) {
      const int op = std::min(pick(8), 5);  // windows take three parts in eight
      if (op == 0) {                        // an adaptive round, completed now or later
        std::vector<float> scores(p.slot_of.size());
        for (float& s : scores) s = static_cast<float>(pick(8));
        ASSERT_TRUE(p.swap_experts(scores, std::vector<int32_t>(scores.size(), -1), 1 + pick(3), err)) << err;
        // About half the rounds do not wait, so later steps can meet copies still in flight. The
        // slots are checked here only once nothing is pending.
        p.finish_swaps(pick(2) == 0);
        if (p.pending_experts().empty()) check_slots("swaps");
      } else if (op == 1) {  // a reassignment
        // The old expert may be absent or the new one already present; reassign() then still
        // returns true and copies nothing. No check follows, as a copy may be running.
        const int layer = pick(kLayers), old_e = pick(kExperts), new_e = pick(kExperts);
        ASSERT_TRUE(p.reassign(layer, old_e, layer, new_e, pack.blob(layer, new_e), err)) << err;
      } else if (op == 2) {  // a placement of a few experts
        std::vector<PeerExperts::Pair> placement;
        // There are five slots, and experts are flat indices of layer * 6 + expert: 8 is expert 2
        // of layer 1. Slots or experts may repeat; the first pair counts.
        for (int i = 0; i < 3; ++i) placement.emplace_back(pick(5), pick(kLayers * kExperts));
        int64_t moved = 0;
        ASSERT_TRUE(p.place(placement, moved, err)) << err;
        check_slots("place");
      } else if (op == 3) {  // a loan whose memory is used meanwhile
        // lend() refuses while swaps are in flight.
        p.finish_swaps(true);
        std::vector<PeerExperts::Pair> lent;
        ASSERT_TRUE(p.lend(pick(5), lent, err)) << err;
        // Overwriting the lent slots makes the check below fail unless giving back copies the
        // experts again and does not just map them.
        std::vector<uint8_t> junk(kBlob, static_cast<uint8_t>(step));
        for (auto [index, slot] : lent) p.write_slot_part(slot, junk.data(), 0, kBlob);
        ASSERT_TRUE(p.give_back(lent, err)) << err;
        ASSERT_TRUE(p.give_back_done(lent, err)) << err;
        check_slots("loan");
      } else if (op == 4) {  // sleep and wake
        ASSERT_TRUE(p.start_copy_back(err)) << err;
        // Answering true lets each copy go ahead; a refusal would fail the wake.
        ASSERT_TRUE(p.give_back_async(err, [](const void*, uint64_t) { return true; })) << err;
        ASSERT_TRUE(p.finish_copy_back(err)) << err;
        check_slots("wake");
      } else {  // a window over the experts mapped now
        const int layer = pick(kLayers);
        for (int64_t i = 0; i < kRows * kWidth; ++i) activations[i] = value(gen);
        // Cleared so that a result left by an earlier window cannot pass for this one's.
        for (int64_t i = 0; i < kRows * kTopk * kWidth; ++i) out[i] = 0.0f;
        std::vector<int32_t> ids(kRows * kTopk), codes(kRows * kTopk);
        std::vector<int32_t> entries;
        std::vector<uint64_t> addresses;
        for (size_t e = 0; e < ids.size(); ++e) {
          ids[e] = pick(kExperts);
          const int32_t slot = p.slot_for(layer, ids[e]);
          codes[e] = slot >= 0 ? 2 : 1;
          if (slot < 0) continue;
          entries.push_back(static_cast<int32_t>(e));
          addresses.push_back(reinterpret_cast<uintptr_t>(p.slots.slot_ptr(slot)));
        }
        ASSERT_TRUE(p.stage_window(layout, activations, kRows, kTopk, 2, err)) << err;
        ASSERT_TRUE(p.flush_share(layer, ids.data(), codes.data(), err)) << err;
        ASSERT_TRUE(p.collect(nullptr, err)) << err;
        // Computed before any other operation on p, so the slot addresses noted above still hold
        // the same experts.
        const std::vector<float> want = direct(std::vector<float>(activations, activations + kRows * kWidth),
                                               kRows, kTopk, entries, addresses);
        // out is indexed by entry, want by position in the list: with entries {1, 4}, row 4 of out
        // is compared with row 1 of want. The results must agree bit for bit.
        for (size_t k = 0; k < entries.size(); ++k)
          ASSERT_EQ(std::memcmp(out + entries[k] * kWidth, want.data() + k * kWidth, kWidth * 4), 0)
              << "step " << step << " entry " << entries[k];
        ++windows;
        planned += static_cast<int>(entries.size());
      }
      ASSERT_EQ(current_device(), 0);
    }
    p.finish_swaps(true);
    check_slots("end");
    // Lower bounds, so that the test cannot pass by hardly doing anything.
    EXPECT_GT(windows, 4);
    EXPECT_GT(planned, 10);
    EXPECT_GT(checks, 10);
    EXPECT_GT(p.refills_issued, 3u);
    hostcuda::set_copy_rate(0);
  }
  cudaFreeHost(out);
  cudaFreeHost(activations);
  hostcuda::configure_cards("");
  trevik::platform::reset_device_caches();
}

}  // namespace
}  // namespace trevik::core
