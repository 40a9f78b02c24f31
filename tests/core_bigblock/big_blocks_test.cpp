// The large-block cache: the threshold, carving and merging, whole hand-outs,
// the loose-block limit, trimming, page-locked preference and many threads.
#include <gtest/gtest.h>

#include "byte_sizes.h"

#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "core/big_blocks.h"

namespace trevik::core {
namespace {


// Runs BigBlockCache through prefault, alloc, release and trim, and after each step compares
// free_list() with the exact addresses and sizes expected. prefault sets up arenas that alloc
// carves and release merges back, while blocks allocated outside an arena return as loose entries
// of their own. Addresses are compared as integers, so an offset into an arena is plain addition
// on its start. Most tests build their own cache, but the last one draws on the process-wide cache
// behind BigBytes.
std::uint64_t at(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

TEST(BigBlocks, ThresholdDecidesWhatTheCacheKeeps) {
  struct Case {
    std::uint64_t bytes;
    bool cached;
  };
  // The limit is inclusive: a block of exactly 1 MiB is kept, one byte less is not. The odd 17
  // bytes show that a loose block is listed with the size asked for, not rounded to pages.
  for (const Case c : {Case{MiB - 1, false}, Case{MiB, true}, Case{3 * MiB + 17, true}}) {
    BigBlockCache cache;
    void* p = cache.alloc(c.bytes);
    // Writing every byte proves the block really spans the requested size.
    std::memset(p, 1, static_cast<std::size_t>(c.bytes));
    cache.release(p, c.bytes);
    const std::vector<BigFreeEntry> list = cache.free_list();
    if (c.cached) {
      ASSERT_EQ(list.size(), 1u) << c.bytes;
      EXPECT_EQ(list[0], (BigFreeEntry{at(p), c.bytes}));
      // The same size comes back from the cache.
      EXPECT_EQ(cache.alloc(c.bytes), p);
      cache.release(p, c.bytes);
    } else {
      EXPECT_TRUE(list.empty()) << c.bytes;
    }
  }
}

TEST(BigBlocks, CarvesFromTheArenaStartAndMergesBack) {
  BigBlockCache cache;
  ASSERT_TRUE(cache.prefault(8 * MiB, 1, nullptr));
  const std::uint64_t a = cache.free_list().at(0).address;
  EXPECT_EQ(cache.arena_bytes(), 8 * MiB);
  const auto* zero = reinterpret_cast<const std::uint8_t*>(a);
  // One byte per 4096-byte step is read, enough to touch each page of the arena and see that it
  // starts out zero.
  for (std::uint64_t i = 0; i < 8 * MiB; i += 4096) ASSERT_EQ(zero[i], 0) << i;

  void* p = cache.alloc(3 * MiB);
  EXPECT_EQ(at(p), a);
  EXPECT_EQ(cache.free_list(), (std::vector<BigFreeEntry>{{a + 3 * MiB, 5 * MiB}}));
  // A carve is rounded to whole pages.
  void* q = cache.alloc(MiB + 1);
  EXPECT_EQ(at(q), a + 3 * MiB);
  // MiB + 1 takes MiB + 4096 bytes, so the rest starts at 3 MiB + 1 MiB + 4096 and is 4096 bytes
  // short of 4 MiB.
  EXPECT_EQ(cache.free_list(), (std::vector<BigFreeEntry>{{a + 4 * MiB + 4096, 4 * MiB - 4096}}));
  cache.release(p, 3 * MiB);
  // The caller passes the unrounded size, yet the whole carved piece must come back, or the arena
  // could not merge into one 8 MiB entry.
  cache.release(q, MiB + 1);
  EXPECT_EQ(cache.free_list(), (std::vector<BigFreeEntry>{{a, 8 * MiB}}));
}

TEST(BigBlocks, ShortRemaindersAreHandedOutWhole) {
  struct Case {
    std::uint64_t request;
    bool whole;
  };
  // A remainder under 1 MiB is not split off. 7 MiB leaves exactly 1 MiB, which stays listed; 7
  // MiB + 1 leaves less, so the caller gets all 8 MiB.
  const Case cases[] = {{8 * MiB, true},       {7 * MiB + 1, true},  {7 * MiB + MiB / 2, true},
                        {7 * MiB, false},      {6 * MiB, false},     {9 * MiB, false /* fresh */}};
  for (const Case c : cases) {
    BigBlockCache cache;
    ASSERT_TRUE(cache.prefault(8 * MiB, 1, nullptr));
    const std::uint64_t a = cache.free_list().at(0).address;
    void* p = cache.alloc(c.request);
    // 9 MiB cannot come from the 8 MiB arena, so the block lies elsewhere and the arena entry
    // stays untouched.
    if (c.request > 8 * MiB) {
      EXPECT_NE(at(p), a);
      EXPECT_EQ(cache.free_list().size(), 1u);
    } else if (c.whole) {
      EXPECT_EQ(at(p), a) << c.request;
      EXPECT_TRUE(cache.free_list().empty()) << c.request;
    } else {
      EXPECT_EQ(at(p), a) << c.request;
      EXPECT_EQ(cache.free_list(), (std::vector<BigFreeEntry>{{a + c.request, 8 * MiB - c.request}}));
    }
    // Freed with the size asked for, the whole block comes back.
    cache.release(p, c.request);
    const std::vector<BigFreeEntry> list = cache.free_list();
    // Only the front entry is checked, because the fresh 9 MiB block may be listed as well once it
    // is released.
    EXPECT_EQ(list.front(), (BigFreeEntry{a, 8 * MiB})) << c.request;
  }
}

TEST(BigBlocks, KeepsFourLooseBlocksAndTrimsOnlyThose) {
  BigBlockCache cache;
  ASSERT_TRUE(cache.prefault(4 * MiB, 1, nullptr));
  void* piece = cache.alloc(4 * MiB);  // the arena is out: what follows is fresh
  std::vector<void*> loose;
  // Each block is one page larger than the one before, so the byte total that trim() returns later
  // tells which four were kept.
  for (int i = 0; i < 5; ++i) loose.push_back(cache.alloc(MiB + static_cast<std::uint64_t>(i) * 4096));
  for (int i = 0; i < 5; ++i) cache.release(loose[static_cast<std::size_t>(i)], MiB + static_cast<std::uint64_t>(i) * 4096);
  cache.release(piece, 4 * MiB);
  const std::vector<BigFreeEntry> list = cache.free_list();
  ASSERT_EQ(list.size(), 5u);  // four loose blocks and the arena
  std::set<std::uint64_t> kept;
  for (const BigFreeEntry& e : list) kept.insert(e.address);
  EXPECT_EQ(kept.count(at(loose[4])), 0u) << "the fifth loose block is released";
  const std::uint64_t trimmed = cache.trim();
  // The blocks released first, with 0 to 3 extra pages, give 4 MiB + 24576 bytes. Had the fifth
  // been kept in place of another, the sum would differ.
  EXPECT_EQ(trimmed, 4 * MiB + (0 + 1 + 2 + 3) * 4096ull);
  EXPECT_EQ(cache.free_list().size(), 1u);
  // The arena survives the trim even though it is entirely free, so a second trim finds nothing to
  // give back.
  EXPECT_EQ(cache.free_list()[0].bytes, 4 * MiB);
  EXPECT_EQ(cache.trim(), 0u);
}

int g_registered = 0;
int g_unregistered = 0;
// The counter rises before the test, so the first call fails and the second succeeds. With two
// arena pieces, just the second becomes page-locked.
bool register_second(void*, std::uint64_t) { return ++g_registered % 2 == 0; }
void count_unregister(void*) { ++g_unregistered; }

TEST(BigBlocks, PrefersPageLockedPieces) {
  static const BigBlockHooks hooks{register_second, count_unregister};
  // The counters are globals, and register_second depends on starting from 0 to refuse the first
  // piece.
  g_registered = 0;
  g_unregistered = 0;
  {
    BigBlockCache cache;
    ASSERT_TRUE(cache.prefault(4 * MiB, 2, &hooks));
    const std::vector<BigFreeEntry> list = cache.free_list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_FALSE(cache.registered(reinterpret_cast<void*>(list[0].address)));
    EXPECT_TRUE(cache.registered(reinterpret_cast<void*>(list[1].address)));
    // Best fit and exact size both take the registered block first.
    void* p = cache.alloc(2 * MiB);
    // Both pieces are 4 MiB and fit equally well, so being registered decides, although that piece
    // comes second in the list.
    EXPECT_EQ(at(p), list[1].address);
    void* q = cache.alloc(2 * MiB);
    EXPECT_EQ(at(q), list[1].address + 2 * MiB);
    void* r = cache.alloc(2 * MiB);
    // p and q have used up the registered piece, so r has to come from the unregistered one.
    EXPECT_EQ(at(r), list[0].address);
    cache.release(q, 2 * MiB);
    cache.release(r, 2 * MiB);
    // The unregistered block is whole again; q's registered piece fits exactly.
    EXPECT_EQ(at(cache.alloc(2 * MiB)), list[1].address + 2 * MiB);
    EXPECT_EQ(cache.arena_bytes(), 8 * MiB);
  }
  // Read after the inner scope has destroyed the cache. The piece whose registration failed must
  // not be unregistered, hence 1 and not 2.
  EXPECT_EQ(g_unregistered, 1);
}

TEST(BigBlocks, AFailedPrefaultAddsNothing) {
  BigBlockCache cache;
  // A piece of 2^62 bytes cannot be had; the failure must leave neither a list entry nor a count
  // in arena_bytes().
  EXPECT_FALSE(cache.prefault(1ull << 62, 2, nullptr));
  EXPECT_TRUE(cache.free_list().empty());
  EXPECT_EQ(cache.arena_bytes(), 0u);
  EXPECT_TRUE(cache.prefault(MiB - 1, 3, nullptr));  // below the threshold: nothing to do
  EXPECT_EQ(cache.arena_bytes(), 0u);
}

TEST(BigBlocks, ManyThreadsLeaveTheArenaWhole) {
  BigBlockCache cache;
  ASSERT_TRUE(cache.prefault(64 * MiB, 1, nullptr));
  const std::uint64_t a = cache.free_list().at(0).address;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 200; ++i) {
        // Sizes run from 1 MiB to 1 MiB + 1200000 bytes. With the 2 MiB block beside it, four
        // threads hold about 17 MiB at most, far below the arena's 64 MiB.
        const std::uint64_t n = MiB + static_cast<std::uint64_t>((i * 7 + t) % 5) * 300000;
        void* p = cache.alloc(n);
        void* q = cache.alloc(2 * MiB);
        static_cast<std::uint8_t*>(p)[n - 1] = static_cast<std::uint8_t>(t);
        cache.release(q, 2 * MiB);
        cache.release(p, n);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // A single entry of full size shows that no piece was lost, handed out twice or left unmerged,
  // in whatever order the threads released.
  EXPECT_EQ(cache.free_list(), (std::vector<BigFreeEntry>{{a, 64 * MiB}}));
}

TEST(BigBlocks, ByteVectorsDrawFromTheProcessCache) {
  ASSERT_TRUE(big_prefault(6 * MiB, 1, nullptr));
  std::set<std::uint64_t> arena_starts;
  // The process-wide cache may already hold free entries from elsewhere, so any listed start is
  // accepted. The set must be taken before the vector takes its block off the list.
  for (const BigFreeEntry& e : big_blocks().free_list()) arena_starts.insert(e.address);
  BigBytes bytes(6 * MiB);
  EXPECT_EQ(arena_starts.count(at(bytes.data())), 1u);
  BigBytes small(100);
  small[99] = 7;
  EXPECT_EQ(small[99], 7);
}

}  // namespace
}  // namespace trevik::core
