// The adaptive tier's planning and seeding over hand-made count and residency tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <tuple>

#include "core/expert_profile.h"
#include "core/peer_experts.h"
#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "models/qwen4exp/serve/adaptive_tier.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::qwen4exp {
namespace {

using Move = std::tuple<int, int, int, int>;  // in layer, in expert, out layer, out expert

// Tables for one layer count and expert count; the tier is built over them without a cache.
struct Tables {
  // Every table is flat: an expert's index is layer * E + expert, so with E = 4 expert 1/3 is
  // entry 7. A slot of -1 means outside VRAM.
  Tables(int64_t layers, int64_t experts) : L(layers), E(experts) {
    counts.assign(static_cast<size_t>(L * E), 0.0f);
    slot_of.assign(static_cast<size_t>(L * E), -1);
  }
  // The body runs before any member is destroyed, so the tier and the peer tables are torn down
  // with no device set and an empty slot table.
  ~Tables() {
    peer.device = -1;
    peer.slot_of.clear();
  }
  // The tier gets pointers to the tables, not copies, so a test may fill them before this call or
  // change them after it. The returned reference lasts until the next call or the end of the
  // Tables.
  AdaptiveTier& tier(std::vector<core::ExpertPair> profile = {}, TierSettings settings = {},
                     std::vector<core::ExpertPair> previous = {}) {
    TierRefs r;
    r.layers = L;
    r.experts = E;
    r.counts = &counts;
    r.vram_slot_of = &slot_of;
    r.profile_pairs = std::move(profile);
    r.second_card = &peer;
    r.profile_save_pairs = std::move(previous);
    // Counts a test set beforehand would be lost in setup(), so they are kept here and put back
    // once the tier is ready.
    saved = counts;
    t = std::make_unique<AdaptiveTier>(r, settings);
    EXPECT_EQ(t->setup(), 0);
    counts = saved;  // the set-up sizes the counts to zeros
    return *t;
  }
  // Slots are handed out in call order, so call this once for each flat index; a second call would
  // give the same expert a new slot.
  void resident(int64_t f, float c) {
    slot_of[static_cast<size_t>(f)] = next_slot++;
    counts[static_cast<size_t>(f)] = c;
  }
  // Works before or after tier(), as the tier sees the peer through a pointer. Every held expert
  // gets slot 0, which suits tests that put a single expert on the second card.
  void held_by_peer(int64_t f) {
    peer.device = 1;
    peer.slot_of.resize(counts.size(), -1);
    peer.slot_of[static_cast<size_t>(f)] = 0;
  }
  int64_t L, E;
  std::vector<float> counts, saved;
  std::vector<int32_t> slot_of;
  int32_t next_slot = 0;
  core::PeerExperts peer;
  // Declared last so that it is destroyed first, while the counts, slots and peer it points to are
  // still alive.
  std::unique_ptr<AdaptiveTier> t;
};

// Drops the gain, so the expected lists compare only which expert replaces which, and in what
// order. Tests that care about the gain read it from the list itself.
std::vector<Move> as_moves(const std::vector<PlannedMove>& list) {
  std::vector<Move> out;
  for (const PlannedMove& m : list) out.emplace_back(m.in_layer, m.in_expert, m.out_layer, m.out_expert);
  return out;
}

class Planning : public ::testing::Test {
 protected:
  // Runs after the test body, when its local Tables and their tiers are already gone.
  void TearDown() override {
    hostcuda::configure_cards("");
    trevik::platform::reset_device_caches();
  }
};

TEST_F(Planning, GlobalFormCases) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, float>> residents;   // (expert, count)
    std::vector<std::pair<int, float>> candidates;  // (expert, count) outside VRAM
    std::vector<int> peer_held;
    std::vector<Move> want;
  };
  // The values that sit right on a limit (0.5, 1.5, 2.0, 11.5) are exact in binary floating point,
  // so these cases test the limit itself and not a rounding error.
  const std::vector<Case> cases = {
      {"a count of exactly 1.5 enters", {{0, 0.0f}}, {{1, 1.5f}}, {}, {{0, 1, 0, 0}}},
      {"just under the floor stays out", {{0, 0.0f}}, {{1, 1.49f}}, {}, {}},
      {"exactly 1.5 above the resident moves", {{0, 0.5f}}, {{1, 2.0f}}, {}, {{0, 1, 0, 0}}},
      {"1.49 above does not", {{0, 0.51f}}, {{1, 2.0f}}, {}, {}},
      {"a second-card expert needs 11.5 more", {{0, 0.0f}}, {{1, 11.5f}}, {1}, {{0, 1, 0, 0}}},
      {"a second-card expert at 11.4 stays", {{0, 0.0f}}, {{1, 11.4f}}, {1}, {}},
      {"hottest against coldest, ordered by gain",
       {{0, 3.0f}, {1, 0.0f}, {2, 9.0f}},
       {{3, 4.0f}, {4, 8.0f}, {5, 20.0f}},
       {},
       // 20 vs 0 (gain 20), 8 vs 3 (gain 5); 4 vs 9 stops the pairing.
       {{0, 5, 0, 1}, {0, 4, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tables t(1, 8);
    for (auto [e, v] : c.residents) t.resident(e, v);
    for (auto [e, v] : c.candidates) t.counts[static_cast<size_t>(e)] = v;
    for (int e : c.peer_held) t.held_by_peer(e);
    std::vector<PlannedMove> out{{1, 0, 0, 0, 0}};  // cleared first
    // The flag picks the form: true pairs candidates and residents across all layers, false pairs
    // them inside each layer and then merges the results.
    t.tier().plan_moves(out, true);
    EXPECT_EQ(as_moves(out), c.want);
  }
}

TEST_F(Planning, EqualCountsFollowTheProfileRank) {
  // Two layers of 4; candidates 0/2 and 1/3 at 5, residents 0/0 and 1/1 at 0. The profile
  // ranks 1/3 before 0/2 and 1/1 before 0/0, so 1/3 comes in first and 0/0 (the worse rank)
  // goes out first.
  Tables t(2, 4);
  // Flat 0 is 0/0 and flat 5 is 1/1; the counts below at 2 and 7 belong to 0/2 and 1/3. Both gains
  // are 5, so only the profile can decide the order.
  t.resident(0, 0.0f);
  t.resident(5, 0.0f);
  t.counts[2] = 5.0f;
  t.counts[7] = 5.0f;
  // The list also holds a repeat and a pair outside the 2 x 4 grid. The repeated 1/3 keeps its
  // first rank, 0, and 9/9 ranks nothing, yet both count towards the length of 6 that absent
  // experts get.
  AdaptiveTier& tier = t.tier({{1, 3}, {0, 2}, {1, 1}, {0, 0}, {1, 3}, {9, 9}});
  EXPECT_EQ(tier.profile_rank[7], 0);
  EXPECT_EQ(tier.profile_rank[0], 3);
  EXPECT_EQ(tier.profile_rank[1], 6);  // absent: the list's length
  std::vector<PlannedMove> out;
  tier.plan_moves(out, true);
  EXPECT_EQ(as_moves(out), (std::vector<Move>{{1, 3, 0, 0}, {0, 2, 1, 1}}));
}

// Each layer is planned on its own: a candidate can only replace a resident of its own layer. The
// moves of all layers then form one list with the largest gain first, so layer 1 (4.0) comes
// before layer 0 (1.5).
TEST_F(Planning, PerLayerFormNeedsTwoAndMergesByGain) {
  Tables t(3, 4);
  t.resident(t.E * 0 + 0, 0.5f);
  t.counts[1] = 1.9f;  // layer 0: under the per-layer floor
  t.counts[2] = 2.0f;  // layer 0: 2.0 against 0.5 (gain 1.5)
  t.resident(t.E * 1 + 0, 0.0f);
  t.counts[static_cast<size_t>(t.E + 3)] = 4.0f;  // layer 1: gain 4
  t.counts[static_cast<size_t>(2 * t.E + 1)] = 9.0f;  // layer 2: no resident, no move
  std::vector<PlannedMove> out;
  t.tier().plan_moves(out, false);
  EXPECT_EQ(as_moves(out), (std::vector<Move>{{1, 3, 1, 0}, {0, 2, 0, 0}}));
  // Fatal on purpose: the lines below index the list, and the comparison above would let the test
  // run on with a shorter one.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0].gain, 4.0f);
  EXPECT_FLOAT_EQ(out[1].gain, 1.5f);
}

TEST_F(Planning, WarmMoves) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, float>> residents;
    float warm;
    std::vector<PlannedMove> planned;
    std::vector<Move> want;  // the appended moves
  };
  const std::vector<Case> cases = {
      {"1.2 replaces a resident at 0.1", {{0, 0.1f}}, 1.2f, {}, {{0, 7, 0, 0}}},
      {"but not one at 0.3", {{0, 0.3f}}, 1.2f, {}, {}},
      {"a leaving resident is never the outgoing expert",
       {{0, 0.0f}, {1, 0.1f}},
       1.2f,
       {{3.0f, 0, 6, 0, 0}},
       {{0, 7, 0, 1}}},
      {"a count of 1.5 is no warm expert", {{0, 0.0f}}, 1.5f, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tables t(1, 8);
    for (auto [e, v] : c.residents) t.resident(e, v);
    // Expert 7 is the only warm candidate, so at most one move can be appended and the limit of 16
    // never matters in this loop. In the third case resident 0 is colder but already leaving, so
    // resident 1 goes out.
    t.counts[7] = c.warm;
    std::vector<PlannedMove> list = c.planned;
    t.tier().plan_warm_moves(list, 16);
    std::vector<Move> got = as_moves(list);
    // Cuts off the moves that were there before the call. This relies on the planner appending to
    // the list and leaving the earlier entries in front.
    got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(c.planned.size()));
    EXPECT_EQ(got, c.want);
  }
  // The limit bounds the appended moves.
  Tables t(1, 8);
  t.resident(0, 0.0f);
  t.resident(1, 0.0f);
  // Two warm experts face two cold residents, so without the limit of 1 there would be two moves
  // to append.
  t.counts[6] = t.counts[7] = 1.2f;
  std::vector<PlannedMove> list;
  t.tier().plan_warm_moves(list, 1);
  EXPECT_EQ(list.size(), 1u);
}

TEST_F(Planning, SeedingKeepsThe32BestOutsideVram) {
  // The expected count is the old count times 0.3, plus the hits scaled to 64 tokens for experts
  // that are kept. Hits of an expert that is not kept are left out, but its old count still
  // decays.
  Tables t(1, 48);
  for (int e = 0; e < 4; ++e) t.resident(e, 1.0f);
  AdaptiveTier& tier = t.tier();
  for (float& c : t.counts) c = 2.0f;
  std::vector<uint32_t> hits(48, 0);
  for (int e = 0; e < 4; ++e) hits[static_cast<size_t>(e)] = 7;  // in VRAM: always kept
  // 40 experts outside VRAM (4..43) with hits; 4..23 at 50, 24..43 at 10, so the last 12 of
  // the 32 kept are the lowest-indexed ones at 10 (24..35).
  for (int e = 4; e < 24; ++e) hits[static_cast<size_t>(e)] = 50;
  for (int e = 24; e < 44; ++e) hits[static_cast<size_t>(e)] = 10;
  // A second-card expert at 25 weighs 8.75 and falls below every expert at 10.
  hits[4] = 25;
  t.held_by_peer(4);
  tier.seed_counts(hits, 128);
  // 128 tokens were seen, so each hit adds 0.5. From an old count of 2.0, 50 hits give 0.6 + 25 =
  // 25.6, 10 hits give 5.6, and a resident with 7 hits ends at 4.1.
  const float s = static_cast<float>(64.0 / 128.0);
  for (int e = 0; e < 48; ++e) {
    SCOPED_TRACE(e);
    // Expert 4 drops out, which leaves 19 experts at 50 (5..23) and room for 13 at 10 (24..36) to
    // make 32. Experts from 44 on have no hits, so being kept or not gives the same 0.6.
    const bool kept = e < 4 || (e >= 5 && e < 24) || (e >= 24 && e < 37) || e >= 44;
    const float want = 2.0f * 0.3f + (kept ? static_cast<float>(hits[static_cast<size_t>(e)]) * s : 0.0f);
    EXPECT_EQ(t.counts[static_cast<size_t>(e)], want);
  }
}

TEST_F(Planning, SeedingWithoutTokensOrWithOtherSizesChangesNothing) {
  Tables t(1, 8);
  AdaptiveTier& tier = t.tier();
  // Each entry gets a different value, so a scaled or shifted table could not pass for the old
  // one.
  for (size_t i = 0; i < t.counts.size(); ++i) t.counts[i] = static_cast<float>(i);
  const std::vector<float> before = t.counts;
  tier.seed_counts(std::vector<uint32_t>(8, 3), 0);
  EXPECT_EQ(t.counts, before);
  tier.seed_counts(std::vector<uint32_t>(7, 3), 64);
  EXPECT_EQ(t.counts, before);
  // The hits match the counts again here, but the slot table is one entry short. The tier sees
  // this because it holds a pointer to the table.
  t.slot_of.pop_back();
  tier.seed_counts(std::vector<uint32_t>(8, 3), 64);
  EXPECT_EQ(t.counts, before);
}

TEST_F(Planning, SetUpSwitchesTheTierOnOnlyWhenItCanRun) {
  struct Case {
    const char* name;
    int32_t every, swaps;
    bool all_resident;
    bool on;
  };
  for (const Case& c : std::vector<Case>{{"defaults", 4, 96, false, true},
                                         {"no swaps", 4, 0, false, false},
                                         {"no rounds", 0, 96, false, false},
                                         {"everything resident", 4, 96, true, false}}) {
    SCOPED_TRACE(c.name);
    std::vector<float> counts;
    std::vector<int32_t> slot_of(8, -1);
    // Slots 0 to 7 leave no entry at -1, so there is no expert outside VRAM that could ever move
    // in.
    if (c.all_resident) std::iota(slot_of.begin(), slot_of.end(), 0);
    TierRefs r;
    r.layers = 2;
    r.experts = 4;
    r.counts = &counts;
    r.vram_slot_of = &slot_of;
    TierSettings settings;
    settings.adapt_every = c.every;
    settings.adapt_swaps = c.swaps;
    settings.profile_save = "unused.profile";
    AdaptiveTier tier(r, settings);
    ASSERT_EQ(tier.setup(), 0);
    EXPECT_EQ(tier.on(), c.on);
    EXPECT_EQ(tier.profile_sums.size(), c.on ? 8u : 0u);
    EXPECT_FLOAT_EQ(tier.adapt_decay, 0.85f);  // the option's 0.7 only when given
    std::vector<uint32_t> hits(8, 5);
    // When the tier is off the counts are still empty, so 8 hits meet a table of size 0. The call
    // must neither fail nor grow it.
    tier.seed_counts(hits, 10);
    EXPECT_EQ(counts.size(), c.on ? 8u : 0u);
  }
  // A layer split keeps the rounds off although the counts exist.
  std::vector<float> counts;
  std::vector<int32_t> slot_of(8, -1);
  TierRefs r;
  r.layers = 2;
  r.experts = 4;
  r.counts = &counts;
  r.vram_slot_of = &slot_of;
  TierSettings settings;
  settings.split_layers = true;
  settings.adapt_decay_given = true;
  AdaptiveTier tier(r, settings);
  ASSERT_EQ(tier.setup(), 0);
  EXPECT_TRUE(tier.on());
  // on() and adaptive_on() differ here: the counts are kept, but no round may start, so upkeep()
  // succeeds and leaves the state at 0.
  EXPECT_FALSE(tier.adaptive_on());
  EXPECT_FLOAT_EQ(tier.adapt_decay, 0.7f);
  EXPECT_TRUE(tier.upkeep(0));
  EXPECT_EQ(tier.adapt_state, 0);
}

// The order is decided in steps: residents before the rest, then the larger sum, then the place in
// the previous list, then the flat index. Flat 2 and 6 (0/2 and 1/2) are the residents in both
// cases.
TEST_F(Planning, TheProfileSaveRanksResidentsFirstAndReadsBack) {
  test::TempTree tree;
  TierSettings settings;
  settings.profile_save = tree.path("experts.profile");
  const std::vector<core::ExpertPair> previous{{1, 1}, {0, 2}, {0, 3}};
  struct Case {
    const char* name;
    std::vector<std::pair<int, double>> sums;
    std::vector<core::ExpertPair> want;
  };
  const std::vector<Case> cases = {
      {"no round completed: residents, then the previous order, then flat index",
       {},
       {{0, 2}, {1, 2}, {1, 1}, {0, 3}, {0, 0}, {0, 1}, {1, 0}, {1, 3}}},
      {"a large sum outside VRAM still ranks after every resident",
       {{7, 100.0}, {1, 3.0}, {6, 1.0}},
       // Residents by their sums too (1/2 before 0/2), then the sums outside VRAM.
       {{1, 2}, {0, 2}, {1, 3}, {0, 1}, {1, 1}, {0, 3}, {0, 0}, {1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tables t(2, 4);
    t.resident(2, 0.0f);
    t.resident(6, 0.0f);
    AdaptiveTier& tier = t.tier({}, settings, previous);
    ASSERT_EQ(tier.profile_sums.size(), 8u);
    // In the second case 1/3 has 100 but follows both residents. 0/1 with 3 comes next, and the
    // experts without a sum fall back to the previous order (1/1, 0/3) and then the flat index
    // (0/0, 1/0).
    for (auto [f, v] : c.sums) tier.profile_sums[static_cast<size_t>(f)] = v;
    const auto since = tier.profile_since;
    tier.save_profile("exit");
    EXPECT_GE(tier.profile_since, since);
    std::vector<core::ExpertPair> pairs;
    uint64_t slots = 0;
    std::string error;
    ASSERT_TRUE(core::read_expert_profile(settings.profile_save, 2, 4, pairs, slots, error)) << error;
    EXPECT_EQ(pairs, c.want);
  }
}

TEST_F(Planning, RoundsSumTheCountsForTheProfile) {
  test::TempTree tree;
  TierSettings settings;
  settings.profile_save = tree.path("experts.profile");
  Tables t(1, 4);
  t.resident(0, 0.0f);
  AdaptiveTier& tier = t.tier({}, settings);
  t.counts = {1.0f, 2.0f, 0.5f, 0.0f};
  const std::vector<PlannedMove> none;
  // An empty move list still makes a full round: the counts are added to the sums and then
  // decayed, with no copy left to wait for.
  ASSERT_TRUE(tier.round(&none));
  ASSERT_TRUE(tier.round(&none));
  EXPECT_EQ(tier.adapt_state, 0);
  // Each round adds the float counts before their decay.
  auto twice = [](float c) { return static_cast<double>(c) + static_cast<double>(c * 0.85f); };
  EXPECT_EQ(tier.profile_sums, (std::vector<double>{twice(1.0f), twice(2.0f), twice(0.5f), 0.0}));
  EXPECT_EQ(t.counts[1], 2.0f * 0.85f * 0.85f);
}

TEST_F(Planning, NothingIsSavedWithoutSumsAndAFailedWriteOnlyWarns) {
  test::TempTree tree;
  TierSettings settings;
  settings.profile_save = tree.path("experts.profile");
  {
    // Every expert resident: no sums, no file.
    Tables t(1, 2);
    t.resident(0, 0.0f);
    t.resident(1, 0.0f);
    AdaptiveTier& tier = t.tier({}, settings);
    EXPECT_TRUE(tier.profile_sums.empty());
    tier.save_profile("exit");
    std::vector<core::ExpertPair> pairs;
    uint64_t slots = 0;
    std::string error;
    EXPECT_FALSE(core::read_expert_profile(settings.profile_save, 1, 2, pairs, slots, error));
  }
  settings.profile_save = tree.path("no/such/folder/experts.profile");
  Tables t(1, 2);
  AdaptiveTier& tier = t.tier({}, settings);
  // No expert is resident here, so the sums exist and the save gets as far as the write, unlike
  // the case above, which has nothing to save.
  ASSERT_EQ(tier.profile_sums.size(), 2u);
  tier.save_profile("exit");  // the warning, and the run goes on
  std::vector<core::ExpertPair> pairs;
  uint64_t slots = 0;
  std::string error;
  EXPECT_FALSE(core::read_expert_profile(settings.profile_save, 1, 2, pairs, slots, error));
}

}  // namespace
}  // namespace trevik::models::qwen4exp
