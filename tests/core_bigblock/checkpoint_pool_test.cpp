// The checkpoint pool's bookkeeping: the count limit, start-up sizing,
// eviction from the pool and across lists, turn checkpoints, touching, and
// the checkpoints a failed copy takes with it.
#include <gtest/gtest.h>

#include "byte_sizes.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/checkpoint_pool.h"

namespace trevik::core {
namespace {


// Checks the checkpoint pool's rules on plain lists of ConversationCheckpoint, with no model or
// real copies. record() makes a checkpoint holding the ids 1 to n, so a shorter record is a prefix
// of a longer one and the token count serves as its name in the expectations. Use stamps, drawn
// from a counter the caller owns, decide which entry is the oldest, and callbacks stand in for
// reserving memory and for copies still under way. The expected lists also fix the order of what
// stays.
ConversationCheckpoint record(std::size_t tokens, std::uint64_t stamp = 0, std::size_t image = 0) {
  ConversationCheckpoint c;
  for (std::size_t i = 0; i < tokens; ++i) c.tokens.push_back(static_cast<std::uint32_t>(i + 1));
  c.use_stamp = stamp;
  c.parts[0].resize(image);
  return c;
}

std::vector<std::size_t> lengths(const CheckpointList& list) {
  std::vector<std::size_t> out;
  for (const ConversationCheckpoint& c : list) out.push_back(c.tokens.size());
  return out;
}

TEST(CheckpointPool, CountLimit) {
  struct Case {
    std::int32_t n, slots;
    std::int64_t limit;
  };
  // Without slots the limit is the count itself, and a count of 0 or less gives 0 whatever the
  // slots. For 2 and 1 the limit is 7, so it is not simply count times slots.
  for (const Case c : {Case{6, 0, 6}, Case{6, 4, 24}, Case{2, 1, 7}, Case{0, 4, 0}, Case{-3, 0, 0}})
    EXPECT_EQ(checkpoint_count_limit(c.n, c.slots), c.limit) << c.n << " " << c.slots;
}

TEST(CheckpointPool, StartUpSizing) {
  const std::uint64_t c = 4 * MiB;
  struct Case {
    std::int64_t flag_mib;
    std::uint64_t arena;
    std::optional<std::uint64_t> free;
    bool reserve_ok;
    bool ok;
    std::int64_t pool;
    std::uint64_t reserved_blocks;  // what reserve was asked for (0: not asked)
    std::string text;               // the error, the pool line or the warning
  };
  // One block beyond the pool is set aside for a save, and fewer than two checkpoints turn the
  // pool off. At 4 MiB each, 8 MiB holds two blocks, leaving one checkpoint: off. 12 MiB holds
  // three: a pool of 2. 100 MiB would hold 25, but the count limit of 6 caps it at 6 + 1 blocks.
  // With 8 MiB already reserved and 8 MiB of room, 2 + 2 blocks give a pool of 3, and only the 2
  // new ones are asked for.
  const Case cases[] = {
      {4, 0, std::nullopt, true, false, 0, 0,
       "--checkpoint-pool-mib 4 fits fewer than two checkpoints of this model (4 MiB each): raise it, or turn "
       "checkpoints off with --prompt-cache 0"},
      {8, 0, std::nullopt, true, true, 0, 0,
       "checkpoint pool off: 0 MiB of host RAM free, 4.0 MiB per checkpoint, 0 MiB kept by --ram-reserve-mib, "
       "--checkpoint-pool-mib 8 fits fewer than two with the load's headroom"},
      {12, 0, std::nullopt, true, true, 2, 3,
       "checkpoint pool: 2 checkpoints of 4.0 MiB and one for a save, 12 MiB page-locked"},
      {100, 0, std::nullopt, true, true, 6, 7,
       "checkpoint pool: 6 checkpoints of 4.0 MiB and one for a save, 28 MiB page-locked"},
      // Blocks already reserved count; free RAM beyond 1025 MiB adds room.
      {100, 8 * MiB, 1025 * MiB + 8 * MiB, true, true, 3, 2,
       "checkpoint pool: 3 checkpoints of 4.0 MiB and one for a save, 16 MiB page-locked"},
      {100, 28 * MiB, std::nullopt, true, true, 6, 0,
       "checkpoint pool: 6 checkpoints of 4.0 MiB and one for a save, 28 MiB page-locked"},
      {100, 0, 1025 * MiB + 9 * MiB, true, true, 0, 0,
       "checkpoint pool off: 1034 MiB of host RAM free, 4.0 MiB per checkpoint, 0 MiB kept by --ram-reserve-mib, "
       "--checkpoint-pool-mib 100 fits fewer than two with the load's headroom"},
      {12, 0, std::nullopt, false, true, 2, 3, "checkpoint blocks not reserved: out of host memory"},
  };
  for (const Case& k : cases) {
    // Stays 0 unless the callback runs, which is how a case shows that reserve was not called.
    std::uint64_t asked = 0;
    const PoolStart s = size_checkpoint_pool(k.flag_mib, c, 6, k.arena, k.free, 0, [&](std::uint64_t blocks) {
      asked = blocks;
      return k.reserve_ok;
    });
    EXPECT_EQ(s.ok, k.ok) << k.text;
    EXPECT_EQ(s.pool, k.pool) << k.text;
    EXPECT_EQ(asked, k.reserved_blocks) << k.text;
    // Joining the three texts also checks that the other two are empty, since any extra text would
    // break the match.
    EXPECT_EQ(s.error + s.info + s.warning, k.text);
    // The save block counts as pinned too: a pool of 2 gives 3 * 4 = 12 MiB. A warning means
    // nothing is pinned, though in the last case, where reserve fails, the pool still keeps its
    // size of 2.
    EXPECT_EQ(s.pinned, k.ok && s.warning.empty() ? c * static_cast<std::uint64_t>(k.pool + 1) : 0u) << k.text;
  }
  // Checkpoints off or a model that keeps none: nothing to size.
  EXPECT_EQ(size_checkpoint_pool(1, c, 0, 0, std::nullopt, 0, nullptr).pool, 0);
  // The reserve callback is null here and in the call before, so sizing has to return before it
  // would use it.
  EXPECT_TRUE(size_checkpoint_pool(1, 0, 6, 0, std::nullopt, 0, nullptr).ok);
}

TEST(CheckpointPool, EvictsTheLeastRecentButNotTheFirst) {
  CheckpointList pool;
  std::uint64_t counter = 0;
  const PendingCopies none;
  // Each add takes the next stamp, so 10, 20 and 30 carry 1, 2 and 3.
  for (std::size_t n : {10, 20, 30}) add_to_pool(pool, record(n), 3, counter, none);
  EXPECT_EQ(counter, 3u);
  ASSERT_TRUE(touch_checkpoint(pool, 20, 0, counter));  // 20 is now the most recent
  add_to_pool(pool, record(40), 3, counter, none);
  // The touch gave 20 the stamp 4. 10 has the oldest stamp but is the first entry and so
  // protected, which leaves 30 with stamp 3 as the victim.
  EXPECT_EQ(lengths(pool), (std::vector<std::size_t>{10, 20, 40}));
  add_to_pool(pool, record(50), 3, counter, none);
  // Now 20 holds stamp 4 and 40 holds 5, so 20 leaves; one touch does not protect it for good.
  EXPECT_EQ(lengths(pool), (std::vector<std::size_t>{10, 40, 50}));
  // With room for one, the first goes.
  add_to_pool(pool, record(60), 1, counter, none);
  EXPECT_EQ(lengths(pool), (std::vector<std::size_t>{60}));
}

TEST(CheckpointPool, APendingVictimIsWaitedForFirst) {
  CheckpointList pool;
  std::uint64_t counter = 0;
  std::set<std::size_t> pending{20};
  int waits = 0;
  PendingCopies copies;
  copies.pending = [&](const ConversationCheckpoint& c) { return pending.count(c.tokens.size()) > 0; };
  // Ends every pending copy at once, as the pool has no way here to wait for a single one.
  copies.wait = [&] {
    ++waits;
    pending.clear();
  };
  for (std::size_t n : {10, 20, 30}) add_to_pool(pool, record(n), 2, counter, copies);
  // Adding 30 makes 20 the victim, since 10 is first. Its copy is pending, so the pool waits once
  // and then evicts it, rather than picking another entry.
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(lengths(pool), (std::vector<std::size_t>{10, 30}));
}

TEST(CheckpointPool, TrimsAcrossListsFirstEntriesLast) {
  CheckpointList pool, request, slot;
  pool.push_back(record(10, 1, 10));
  pool.push_back(record(11, 5, 10));
  request.push_back(record(12, 2, 10));
  slot.push_back(record(13, 3, 10));
  slot.push_back(record(14, 4, 10));
  const std::vector<CheckpointList*> lists{&pool, &request, &slot};
  // A byte limit of 0 means no limit, as the 10-byte images stay. Of the entries that are not
  // first in their list, 14 has the older stamp and goes, although 10, 12 and 13 are older still.
  trim_lists(lists, 4, 0, {});
  EXPECT_EQ(lengths(slot), (std::vector<std::size_t>{13}));  // stamp 4 before stamp 5
  trim_lists(lists, 3, 0, {});
  EXPECT_EQ(lengths(pool), (std::vector<std::size_t>{10}));
  // Only first entries are left: the oldest stamp goes.
  trim_lists(lists, 2, 0, {});
  EXPECT_TRUE(pool.empty());
  EXPECT_EQ(lengths(request), (std::vector<std::size_t>{12}));
  // The byte limit: one image of 10 bytes fits 15.
  trim_lists(lists, 10, 15, {});
  // The two images left need 20 bytes. 12 has stamp 2 against 3 for 13, so it goes and 10 bytes
  // remain.
  EXPECT_TRUE(request.empty());
  EXPECT_EQ(lengths(slot), (std::vector<std::size_t>{13}));
  trim_lists(lists, 0, 0, {});
  EXPECT_TRUE(slot.empty());
}

TEST(CheckpointPool, TurnCheckpointsKeepTheShortestAndTheTwoLatest) {
  struct Case {
    std::vector<std::size_t> turns;
    std::vector<std::size_t> kept;
  };
  // The rule applies at each add. In the second case 30 leaves when 50 arrives and 40 when 60
  // does, while 10 stays as the shortest although it was not added first.
  const Case cases[] = {
      {{10, 20, 30, 40, 50}, {10, 40, 50}},
      {{30, 10, 40, 50, 60}, {10, 50, 60}},
      {{10, 20}, {10, 20}},
      {{20, 10, 10, 30}, {20, 10, 30}},  // the shorter of the others leaves
  };
  for (const Case& c : cases) {
    CheckpointList list;
    for (std::size_t n : c.turns) keep_turn_checkpoint(list, record(n));
    EXPECT_EQ(lengths(list), c.kept);
  }
}

TEST(CheckpointPool, HandOverMovesTheLeadingCheckpoints) {
  // record(n) holds the ids 1..n; a checkpoint marked off the conversation differs at its last id.
  struct Case {
    std::vector<std::size_t> solo;
    std::vector<std::size_t> off;  // indices into solo whose last id differs
    std::size_t conversation;
    std::vector<std::size_t> handed, left;
  };
  // The shortest and the two longest prefixes of the conversation move, sorted by length; the rest
  // stay in solo in their old order. From 50, 10, 40, 20, 30 the slot gets 10, 40, 50 and solo
  // keeps 20, 30.
  const Case cases[] = {
      {{30, 10, 20}, {}, 40, {10, 20, 30}, {}},
      {{10, 20, 30, 40, 50}, {}, 60, {10, 40, 50}, {20, 30}},
      {{50, 10, 40, 20, 30}, {}, 50, {10, 40, 50}, {20, 30}},  // not longer than the conversation
      {{10, 60, 20}, {}, 50, {10, 20}, {60}},                  // longer than the conversation
      {{10, 20, 30}, {1}, 40, {10, 30}, {20}},                 // not a prefix
      {{0, 10}, {}, 40, {10}, {0}},                            // empty ones stay
      {{}, {}, 40, {}, {}},
  };
  for (const Case& c : cases) {
    CheckpointList solo;
    for (std::size_t i = 0; i < c.solo.size(); ++i) {
      solo.push_back(record(c.solo[i], i + 1, 4));
      // The length stays the same, so only a comparison of the ids can find the mismatch. An index
      // in off must not name an empty checkpoint, which has no last id.
      if (std::find(c.off.begin(), c.off.end(), i) != c.off.end()) solo.back().tokens.back() = 9999;
    }
    CheckpointList slot{record(5, 99)};
    std::vector<std::int32_t> ids;
    for (std::size_t i = 0; i < c.conversation; ++i) ids.push_back(static_cast<std::int32_t>(i + 1));
    hand_over_checkpoints(solo, ids, slot);
    std::vector<std::size_t> handed = lengths(slot);
    ASSERT_FALSE(handed.empty());
    EXPECT_EQ(handed.front(), 5u) << "the slot's own checkpoint stays first";
    handed.erase(handed.begin());
    EXPECT_EQ(handed, c.handed) << c.conversation;
    EXPECT_EQ(lengths(solo), c.left) << c.conversation;
    // Starts at 1 because the slot's own checkpoint was made without an image.
    for (std::size_t i = 1; i < slot.size(); ++i) EXPECT_EQ(slot[i].parts[0].size(), 4u) << "the image moves along";
  }
  // Handing a list to itself keeps every checkpoint: the others first, then the chosen ones.
  CheckpointList same;
  for (std::size_t n : {10, 20, 30, 40, 50}) same.push_back(record(n));
  std::vector<std::int32_t> sixty;
  for (std::int32_t i = 1; i <= 60; ++i) sixty.push_back(i);
  // Source and target are one object here, so clearing or overwriting either during the move would
  // lose checkpoints.
  hand_over_checkpoints(same, sixty, same);
  EXPECT_EQ(lengths(same), (std::vector<std::size_t>{20, 30, 10, 40, 50}));
}

TEST(CheckpointPool, TouchRaisesButNeverLowersThePriority) {
  CheckpointList pool{record(8, 1)};
  pool[0].kind = 2;
  std::uint64_t counter = 7;
  EXPECT_TRUE(touch_checkpoint(pool, 8, 0, counter));
  EXPECT_EQ(pool[0].kind, 2);
  // The counter rises before it is used: 7 becomes 8, and 8 is the new stamp.
  EXPECT_EQ(pool[0].use_stamp, 8u);
  pool[0].kind = 0;
  EXPECT_TRUE(touch_checkpoint(pool, 8, 2, counter));
  EXPECT_EQ(pool[0].kind, 2);
  // The length must match exactly; 9 tokens do not find the checkpoint of 8.
  EXPECT_FALSE(touch_checkpoint(pool, 9, 0, counter));
}

TEST(CheckpointPool, AFailedCopyDropsExactlyItsCheckpoints) {
  CheckpointList a{record(1), record(2), record(3)}, b{record(4), record(5)};
  const std::set<std::size_t> pending{2, 4};
  // The lists are changed in place through their pointers and the return value is the total over
  // both, one from each. The survivors keep their order.
  const std::size_t dropped = drop_pending(
      {&a, &b}, [&](const ConversationCheckpoint& c) { return pending.count(c.tokens.size()) > 0; });
  EXPECT_EQ(dropped, 2u);
  EXPECT_EQ(lengths(a), (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(lengths(b), (std::vector<std::size_t>{5}));
}

TEST(CheckpointPool, ReportsEachTextOnce) {
  // Reported texts are remembered between calls, so this exact string must not have been reported
  // earlier in the process. The match is on the whole text: the longer one counts as new.
  EXPECT_TRUE(first_report("a turn checkpoint: refused"));
  EXPECT_FALSE(first_report("a turn checkpoint: refused"));
  EXPECT_TRUE(first_report("a turn checkpoint: refused again"));
}

}  // namespace
}  // namespace trevik::core
