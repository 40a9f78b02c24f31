// The RAM tier of kept conversations: parking with no budget, superseded
// copies, both eviction policies, room making and prefix matching.
#include <gtest/gtest.h>

#include "byte_sizes.h"

#include <cstdint>
#include <vector>

#include "core/ram_tier.h"

namespace trevik::core {
namespace {


// Builds a conversation whose ids run base, base+1 and so on, so two conversations with the same
// base are prefixes of each other and a different base gives unrelated ids. Its size in the tier
// comes mainly from `image`, the bytes put into the first part. Each checkpoint length must not
// exceed `tokens`, because the ids are copied by iterator without a bounds check.
SavedConversation conversation(std::size_t tokens, std::uint64_t image, std::vector<std::size_t> checkpoints = {},
                               std::vector<MediaMark> marks = {}, std::uint32_t base = 1) {
  SavedConversation c;
  for (std::size_t i = 0; i < tokens; ++i) c.main.tokens.push_back(base + static_cast<std::uint32_t>(i));
  c.main.marks = marks_before(marks, static_cast<std::int64_t>(tokens));
  c.main.parts[0].resize(image);
  for (std::size_t n : checkpoints) {
    ConversationCheckpoint k;
    k.tokens.assign(c.main.tokens.begin(), c.main.tokens.begin() + static_cast<std::ptrdiff_t>(n));
    // Marks are cut per checkpoint with that checkpoint's own length, not copied from the whole
    // conversation, so ids and marks of a prefix stay consistent.
    k.marks = marks_before(marks, static_cast<std::int64_t>(n));
    c.checkpoints.push_back(std::move(k));
  }
  c.kind_flag = 1;
  return c;
}

// Tests tell entries apart by their token count, in the tier's entry order, so conversations held
// together need distinct lengths for this list to be conclusive.
std::vector<std::size_t> lengths(const RamTier& t) {
  std::vector<std::size_t> out;
  for (const TierEntry& e : t.entries) out.push_back(e.conversation.main.tokens.size());
  return out;
}

TEST(RamTier, EachSlotParksOneWithoutABudget) {
  RamTier tier(0, 4, TierEviction::lru);
  tier.add_parked(conversation(10, MiB), 2);
  tier.add_parked(conversation(20, MiB), 2);
  // Two slots are allowed, so the third parked conversation pushes out the oldest one, the one
  // with 10 ids, and counts as one eviction.
  tier.add_parked(conversation(30, MiB), 2);
  EXPECT_EQ(lengths(tier), (std::vector<std::size_t>{20, 30}));
  EXPECT_EQ(tier.evictions, 1u);
  EXPECT_EQ(tier.parked_count, 2u);
  // With nothing cached, the parked share is the whole of the tier's bytes.
  EXPECT_EQ(tier.bytes, tier.parked_bytes);
  EXPECT_TRUE(tier.pending.empty());
  // Cached entries need a budget.
  EXPECT_FALSE(tier.add_cached(conversation(40, MiB), 0));
  // With no serve slots and the disk tier behind it, a parked one waits for the disk.
  RamTier none(0, 4, TierEviction::lru);
  // The flag has to be set before parking: what leaves memory is then put on the pending list,
  // whereas the first tier above, without it, evicted an entry and left pending empty.
  none.to_disk = true;
  none.add_parked(conversation(50, MiB), 0);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.take_pending().size(), 1u);
}

TEST(RamTier, ABudgetAndSlotLimitBoundParkedEntries) {
  RamTier tier(10 * MiB, 3, TierEviction::lru);
  tier.to_disk = true;
  // Four conversations of 2 MiB stay under the 10 MiB budget, so only the tier's own limit of 3
  // entries makes the first one leave. The slot count of 1 passed here does not bound the entries
  // once there is a budget.
  for (std::size_t n : {10, 20, 30, 40}) tier.add_parked(conversation(n, 2 * MiB), 1);
  EXPECT_EQ(lengths(tier), (std::vector<std::size_t>{20, 30, 40}));  // the slot limit
  // Three entries hold 6 MiB and 7 more make 13. Dropping the 20 ids leaves 11, still too much;
  // dropping the 30 ids leaves 9, which fits.
  tier.add_parked(conversation(50, 7 * MiB), 1);  // the budget: two more leave
  EXPECT_EQ(lengths(tier), (std::vector<std::size_t>{40, 50}));
  EXPECT_EQ(tier.evictions, 3u);
  // Evictions for either reason, the limit or the budget, end up on the same pending list.
  EXPECT_EQ(tier.take_pending().size(), 3u);
  EXPECT_LE(tier.bytes, 10 * MiB);
}

// A stored entry is superseded when its longest checkpoint has the same ids, marks and kind as the
// incoming conversation or one of its checkpoints. The stored entry of 25 ids has checkpoints at
// 10 and 20, so only a match at 20 counts.
TEST(RamTier, NewerCopiesSupersedeOlderOnes) {
  const MediaMark mark{2, 77};
  struct Case {
    const char* what;
    SavedConversation incoming;
    bool dropped;
  };
  std::vector<Case> cases;
  cases.push_back({"the longest checkpoint's ids", conversation(20, MiB, {}, {mark}), true});
  // The incoming checkpoint at 20 equals the stored entry's longest one, although the 40 ids as a
  // whole equal nothing stored.
  cases.push_back({"one of the new checkpoints", conversation(40, MiB, {20, 30}, {mark}), true});
  cases.push_back({"other marks", conversation(20, MiB, {}, {MediaMark{2, 78}}), false});
  // These 10 ids equal the stored checkpoint at 10, but the one at 20 is longer and would be lost,
  // so the entry stays.
  cases.push_back({"a shorter checkpoint only", conversation(10, MiB, {}, {mark}), false});
  SavedConversation other_kind = conversation(20, MiB, {}, {mark});
  other_kind.kind_flag = 0;
  cases.push_back({"another kind", std::move(other_kind), false});
  for (Case& c : cases) {
    // A fresh tier per case keeps the counters and entries of one case out of the next; the large
    // budget rules out evictions.
    RamTier tier(100 * MiB, 4, TierEviction::lru);
    tier.add_parked(conversation(20, MiB, {}, {mark}), 1);  // no checkpoints: never superseded
    tier.add_parked(conversation(25, MiB, {10, 20}, {mark}), 1);
    const std::size_t before = tier.size();
    const SavedConversation& in = c.incoming;
    const std::size_t dropped = tier.drop_superseded(in.main.tokens, in.main.marks, in.checkpoints, in.kind_flag);
    EXPECT_EQ(dropped, c.dropped ? 1u : 0u) << c.what;
    EXPECT_EQ(tier.size(), before - dropped) << c.what;
    // Superseded entries have their own counter and do not show up as evictions.
    EXPECT_EQ(tier.superseded, dropped) << c.what;
    EXPECT_EQ(tier.evictions, 0u) << c.what;
  }
}

TEST(RamTier, EvictionPolicies) {
  struct Case {
    TierEviction policy;
    std::size_t survivor;
  };
  for (const Case c : {Case{TierEviction::lru, 200}, Case{TierEviction::value, 4000}}) {
    double now = 0.0;
    RamTier tier(5 * MiB, 2, c.policy);
    // The tier reads time through this callback, which captures `now` by reference, so assigning
    // `now` moves the tier's time without waiting. `now` is declared before the tier and outlives
    // it.
    tier.clock = [&now] { return now; };
    ASSERT_TRUE(tier.add_cached(conversation(4000, 2 * MiB), 0));  // long, used often and lately
    now = 10.0;
    ASSERT_TRUE(tier.add_cached(conversation(200, 2 * MiB), 0));   // short, old
    now = 5 * 3600.0;
    // Under lru the entry at index 0 still goes first, so these touches do not protect it there.
    // Under value they count in its favour along with its length, and the short entry goes
    // instead.
    for (int i = 0; i < 3; ++i) tier.touch(0);
    // The base of 9000 keeps these ids apart from both earlier conversations, which start at 1. A
    // third 2 MiB entry breaks both bounds, 6 MiB against 5 and 3 entries against 2, and one
    // eviction settles both.
    ASSERT_TRUE(tier.add_cached(conversation(300, 2 * MiB, {}, {}, 9000), 0));
    ASSERT_EQ(tier.size(), 2u);
    EXPECT_EQ(tier.entries[0].conversation.main.tokens.size(), c.survivor);
    EXPECT_EQ(tier.evictions, 1u);
  }
}

TEST(RamTier, RoomMakingRefusesWhatCannotFit) {
  RamTier tier(8 * MiB, 4, TierEviction::lru);
  // More than the whole budget can never fit, so the request is refused whatever could be evicted.
  EXPECT_FALSE(tier.make_room(9 * MiB, 0));
  // The second argument is counted on top of the request: 4 + 5 MiB exceeds 8, just as 7 + 2 does
  // for the cached entry below.
  EXPECT_FALSE(tier.make_room(4 * MiB, 5 * MiB));
  EXPECT_FALSE(tier.add_cached(conversation(10, 7 * MiB), 2 * MiB));
  ASSERT_TRUE(tier.add_cached(conversation(10, 3 * MiB), 0));
  ASSERT_TRUE(tier.add_cached(conversation(20, 3 * MiB), 0));
  // About 6 MiB are held and 4 more would make 10. Dropping the older 3 MiB entry brings the sum
  // to 7.
  EXPECT_TRUE(tier.make_room(4 * MiB, 0));  // one leaves
  EXPECT_EQ(lengths(tier), (std::vector<std::size_t>{20}));
  EXPECT_EQ(tier.budget - tier.bytes >= 4 * MiB, true);
}

// Matching compares ids, marks and kind, and a candidate must be strictly shorter than the prompt.
// The longest candidate wins, whether it is a whole conversation or a checkpoint, and the newer
// entry wins a tie.
TEST(RamTier, BestMatchIsTheLongestNewestPrefix) {
  RamTier tier(100 * MiB, 8, TierEviction::lru);
  const MediaMark mark{3, 5};
  tier.add_parked(conversation(30, MiB, {10, 20}, {mark}), 4);   // 0
  tier.add_parked(conversation(10, MiB, {}, {mark}), 4);         // 1: as long as 0's first checkpoint, newer
  tier.add_parked(conversation(50, MiB, {}, {}, 500), 4);        // 2: other ids
  std::vector<std::int32_t> prompt;
  // Ids 1 to 40 continue the sequence the helper produces with base 1, so entries 0 and 1 are true
  // prefixes of the prompt.
  for (int i = 1; i <= 40; ++i) prompt.push_back(i);
  struct Case {
    std::size_t prompt_length;
    std::vector<MediaMark> marks;
    std::int64_t index, tokens;
    bool whole;
  };
  const Case cases[] = {
      {40, {mark}, 0, 30, true},
      {30, {mark}, 0, 20, false},  // 30 ids are not shorter than the prompt
      {15, {mark}, 1, 10, true},   // the newer of two equal matches
      {40, {MediaMark{3, 6}}, -1, 0, false},
      {40, {}, -1, 0, false},
  };
  for (const Case& c : cases) {
    const std::vector<std::int32_t> p(prompt.begin(), prompt.begin() + static_cast<std::ptrdiff_t>(c.prompt_length));
    const TierMatch m = tier.best_match(p, c.marks, 1);
    // An index of -1 with 0 tokens means no match; a differing or absent mark rules out even the
    // shortest prefix of 10 ids.
    EXPECT_EQ(m.index, c.index) << c.prompt_length;
    EXPECT_EQ(m.tokens, c.tokens) << c.prompt_length;
    EXPECT_EQ(m.whole, c.whole) << c.prompt_length;
  }
  // Entry 0 has a checkpoint at 20, longer than the 10 matched. After a whole match of 30 nothing
  // longer is left.
  EXPECT_TRUE(tier.has_longer_checkpoint({0, 10, false}));
  EXPECT_FALSE(tier.has_longer_checkpoint({0, 30, true}));
  EXPECT_EQ(tier.best_match(prompt, {mark}, 0).index, -1);  // another kind
  const std::uint64_t before = tier.bytes;
  // Taking an entry out hands it to the caller and removes its bytes from the total. Two entries
  // remain, so index 5 throws rather than being ignored.
  const SavedConversation taken = tier.take_out(1);
  EXPECT_EQ(taken.main.tokens.size(), 10u);
  EXPECT_EQ(tier.bytes, before - taken.bytes());
  EXPECT_THROW(tier.take_out(5), std::out_of_range);
}


// A layer record of `tokens` rows of `row` bytes, each byte its row number,
// with one nested part of the same shape.
KvLayerRecord layer(std::int64_t index, std::int64_t tokens, std::uint64_t row, bool nested = true) {
  KvLayerRecord r;
  r.layer = index;
  r.tokens = tokens;
  r.row_bytes = row;
  for (std::int64_t t = 0; t < tokens; ++t) {
    // The value rows start at 100 rather than 0, so a mix-up of the two buffers would show in the
    // bytes as well as a wrong row.
    r.k.insert(r.k.end(), row, static_cast<std::uint8_t>(t));
    r.v.insert(r.v.end(), row, static_cast<std::uint8_t>(t + 100));
  }
  // Repeated inserts can leave spare capacity; this asks for buffers of just tokens times row
  // bytes, the figure the tests expect.
  r.k.shrink_to_fit();
  r.v.shrink_to_fit();
  // The nested call passes false, which ends the recursion after one level.
  if (nested) r.parts.push_back(layer(index, tokens, row, false));
  return r;
}

TEST(RamTier, BlockStoreCountsWithTheTierAndClamps) {
  RamTier tier(64 * MiB, 4, TierEviction::lru);
  int session = 0;
  tier.blocks.owner = &session;
  tier.blocks.layers.push_back(layer(0, 10, 64));
  tier.blocks.layers.push_back(layer(1, 6, 64));
  tier.add_parked(conversation(5, MiB), 1);
  // 16 rows of 64 bytes, doubled for keys and values and doubled again for the nested part, make
  // 4096 bytes.
  EXPECT_EQ(tier.blocks.bytes(), (10 + 6) * 64 * 2 * 2);
  EXPECT_EQ(tier.held_bytes(), tier.bytes + tier.blocks.bytes());

  struct Case {
    std::int64_t position;
    std::int64_t first, second;  // rows each layer keeps
  };
  // The cases share one tier and clamping cannot bring rows back, so the positions must go down. A
  // position beyond a layer's rows leaves it alone: at 8 the first layer shrinks from 10 to 8 rows
  // while the second keeps its 6.
  for (const Case& c : {Case{20, 10, 6}, Case{8, 8, 6}, Case{4, 4, 4}}) {
    tier.clamp_blocks(c.position);
    ASSERT_EQ(tier.blocks.layers.size(), 2u) << c.position;
    const KvLayerRecord& a = tier.blocks.layers[0];
    const KvLayerRecord& b = tier.blocks.layers[1];
    EXPECT_EQ(a.tokens, c.first);
    EXPECT_EQ(b.tokens, c.second);
    EXPECT_EQ(a.parts[0].tokens, c.first);
    EXPECT_EQ(tier.blocks.bytes(), static_cast<std::uint64_t>(c.first + c.second) * 64 * 2 * 2) << c.position;
    // The rows kept are the first ones.
    EXPECT_EQ(a.k.back(), static_cast<std::uint8_t>(c.first - 1));
    EXPECT_EQ(a.parts[0].v.back(), static_cast<std::uint8_t>(c.first - 1 + 100));
  }
  // At position 0 no rows are left, so the layers go altogether and the owner is cleared with
  // them.
  tier.clamp_blocks(0);
  EXPECT_TRUE(tier.blocks.empty());
  EXPECT_EQ(tier.blocks.owner, nullptr);
  EXPECT_EQ(tier.held_bytes(), tier.bytes);
}

TEST(RamTier, ReleasingTheBlockStore) {
  RamTier tier(64 * MiB, 4, TierEviction::lru);
  // The owner is compared by address only; the two ints merely supply two distinct addresses.
  int owner = 0, other = 0;
  tier.blocks.owner = &owner;
  tier.blocks.layers.push_back(layer(3, 4, 32));
  // The owner receives the layers with their buffers and nested parts, and the store is left
  // empty.
  std::vector<KvLayerRecord> got = tier.release_blocks(&owner);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].layer, 3);
  EXPECT_EQ(got[0].k.size(), 4u * 32);
  ASSERT_EQ(got[0].parts.size(), 1u);
  EXPECT_TRUE(tier.blocks.empty());
  EXPECT_EQ(tier.blocks.bytes(), 0u);

  // Another session's blocks are never handed over.
  tier.blocks.owner = &owner;
  tier.blocks.layers.push_back(layer(3, 4, 32));
  EXPECT_TRUE(tier.release_blocks(&other).empty());
  // The store is emptied even though the asker got nothing, so after a mismatched release the real
  // owner cannot fetch the blocks either.
  EXPECT_TRUE(tier.blocks.empty());
}

TEST(RamTier, BlockStoreGivesWayToRoomAndTheGuard) {
  RamTier tier(4 * MiB, 4, TierEviction::lru);
  tier.blocks.layers.push_back(layer(0, 1, MiB / 2, false));  // 1 MiB
  // The conversation and the block store draw on the same 4 MiB budget, about 1 MiB each.
  tier.add_cached(conversation(5, MiB), 0);
  EXPECT_TRUE(tier.make_room(MiB, 0));  // 2 MiB already fit in the 3 left
  EXPECT_FALSE(tier.blocks.empty());
  EXPECT_TRUE(tier.make_room(2 * MiB, 0));  // 2 left, 1 + 1 held: the blocks go first
  EXPECT_TRUE(tier.blocks.empty());
  // Giving up the blocks was enough, so the conversation survived.
  EXPECT_EQ(tier.size(), 1u);

  tier.blocks.layers.push_back(layer(0, 2, 64));
  // Emptying the tier also drops the block store, not only the conversations.
  tier.take_all();
  EXPECT_TRUE(tier.blocks.empty());
  EXPECT_EQ(tier.held_bytes(), 0u);
}

}  // namespace
}  // namespace trevik::core
