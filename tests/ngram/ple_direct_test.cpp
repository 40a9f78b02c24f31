#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include "ngram/ple_reader.h"
#include "ple_test_support.h"

namespace trevik::ngram {
namespace {

using testing::eventually;
using testing::ManualClock;
using testing::reference_rows;
using testing::TableFile;

// Records the offsets the DirectFile is asked to read, then reads them.
struct ReadLog {
  std::mutex mutex;
  std::vector<uint64_t> offsets;
  platform::DirectFileHooks hooks() {
    platform::DirectFileHooks h;
    h.read = [this](int fd, void* buffer, uint32_t bytes, uint64_t offset) -> int64_t {
      {
        std::lock_guard<std::mutex> lock(mutex);
        offsets.push_back(offset);
      }
      return ::pread(fd, buffer, bytes, static_cast<off_t>(offset));
    };
    return h;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return offsets.size();
  }
};

struct Gathered {
  uint32_t ticket;
  std::vector<uint8_t> rows;
};

Gathered gather(PleReader& r, const std::vector<uint32_t>& ids, uint32_t row_size) {
  Gathered g;
  g.rows.assign(ids.size() * row_size, 0xCD);
  g.ticket = r.gather(ids.data(), ids.size(), g.rows.data());
  return g;
}

TEST(PleDirect, CachedAndOutOfTableIdsNeedNoRead) {
  TableFile file(100 * 64);
  ReadLog log;
  PleReaderHooks hooks;
  hooks.file = log.hooks();
  PleReader reader(hooks);
  std::string error;
  ASSERT_TRUE(reader.open_direct(file.path(), 0, 100, 8, 1024, error, 64));
  Gathered first = gather(reader, {5, 70}, 64);
  ASSERT_TRUE(reader.wait(first.ticket, error));
  const size_t reads = log.count();
  EXPECT_EQ(reads, 2u);
  EXPECT_EQ(reader.cache_rows(), 2u);
  const std::vector<uint32_t> ids = {70, 100, 5, 4000000000u};
  Gathered again = gather(reader, ids, 64);
  EXPECT_TRUE(reader.ticket_done(again.ticket));  // written before gather returned
  EXPECT_EQ(again.rows, reference_rows(file, 0, 100, 64, ids));
  ASSERT_TRUE(reader.wait(again.ticket, error));
  EXPECT_EQ(log.count(), reads);
  const PleStats s = reader.stats();
  EXPECT_EQ(s.rows, 6u);
  EXPECT_EQ(s.cache_hits, 2u);
  EXPECT_EQ(s.ssd_reads, 2u);
  EXPECT_EQ(s.ssd_bytes, 4096u + 2304u);  // page 1 ends with the file
}

TEST(PleDirect, RowsOfOnePageShareOneRead) {
  TableFile file(3 * 4096);
  ReadLog log;
  PleReaderHooks hooks;
  hooks.file = log.hooks();
  PleReader reader(hooks);
  std::string error;
  ASSERT_TRUE(reader.open_direct(file.path(), 0, 3 * 4096 / 50, 8, 0, error, 50));
  const std::vector<uint32_t> ids = {3, 10, 3, 81};  // 81 (bytes 4050..4100) runs into page 1
  Gathered g = gather(reader, ids, 50);
  ASSERT_TRUE(reader.wait(g.ticket, error));
  EXPECT_EQ(g.rows, reference_rows(file, 0, 3 * 4096 / 50, 50, ids));
  std::sort(log.offsets.begin(), log.offsets.end());
  EXPECT_EQ(log.offsets, (std::vector<uint64_t>{0, 4096}));
  // Five pieces (3, 10, 3 and the two halves of 81) in two page reads.
  EXPECT_EQ(reader.stats().merged, 3u);
  EXPECT_EQ(reader.stats().ssd_reads, 2u);
}

// A row of 100 bytes at file position 4090: 6 bytes from one page and 94 from
// the next; it enters the row cache only when its ticket is waited for.
TEST(PleDirect, StraddlingRowEntersTheCacheAtTheWait) {
  TableFile file(3 * 4096);
  PleReader reader;
  std::string error;
  ASSERT_TRUE(reader.open_direct(file.path(), 4090, 10, 4, 64, error, 100));
  Gathered g = gather(reader, {0}, 100);
  ASSERT_TRUE(eventually([&] { return reader.ticket_done(g.ticket); }));
  EXPECT_EQ(reader.cache_rows(), 0u);
  ASSERT_TRUE(reader.wait(g.ticket, error));
  EXPECT_EQ(reader.cache_rows(), 1u);
  EXPECT_EQ(g.rows, reference_rows(file, 4090, 10, 100, {0}));
  EXPECT_EQ(reader.stats().ssd_reads, 2u);
  Gathered hit = gather(reader, {0}, 100);
  EXPECT_TRUE(reader.ticket_done(hit.ticket));
  EXPECT_EQ(hit.rows, g.rows);
  EXPECT_EQ(reader.stats().cache_hits, 1u);
}

TEST(PleDirect, FewerThanEightCacheRowsMeanNoCache) {
  TableFile file(4096);
  PleReader reader;
  std::string error;
  ASSERT_TRUE(reader.open_direct(file.path(), 0, 40, 2, 7, error, 100));
  EXPECT_EQ(reader.cache_capacity(), 0u);
  for (int i = 0; i < 3; ++i) {
    Gathered g = gather(reader, {7}, 100);
    ASSERT_TRUE(reader.wait(g.ticket, error));
  }
  EXPECT_EQ(reader.stats().ssd_reads, 3u);
  EXPECT_EQ(reader.stats().cache_hits, 0u);
  ASSERT_TRUE(reader.open_direct(file.path(), 0, 40, 2, 8 * 3 + 5, error, 100));
  EXPECT_EQ(reader.cache_capacity(), 24u);
}

// One set of 8 ways: the ninth distinct row replaces the one inserted first,
// however often that one was hit.
TEST(PleDirect, AFullSetReplacesItsOldestRow) {
  TableFile file(16 * 4096);
  PleReader reader;
  std::string error;
  ASSERT_TRUE(reader.open_direct(file.path(), 0, 16, 4, 8, error, 4096));
  ASSERT_EQ(reader.cache_capacity(), 8u);
  for (uint32_t id = 0; id < 9; ++id) {
    Gathered g = gather(reader, {id}, 4096);
    ASSERT_TRUE(reader.wait(g.ticket, error));
    if (id == 3) {  // hits on row 0 do not protect it
      Gathered h = gather(reader, {0, 0}, 4096);
      ASSERT_TRUE(reader.wait(h.ticket, error));
    }
  }
  EXPECT_EQ(reader.cache_rows(), 8u);
  const uint64_t hits = reader.stats().cache_hits;
  EXPECT_EQ(hits, 2u);
  Gathered rows_1_to_8 = gather(reader, {1, 2, 3, 4, 5, 6, 7, 8}, 4096);
  EXPECT_TRUE(reader.ticket_done(rows_1_to_8.ticket));
  ASSERT_TRUE(reader.wait(rows_1_to_8.ticket, error));
  EXPECT_EQ(reader.stats().cache_hits, hits + 8);
  const uint64_t reads = reader.stats().ssd_reads;
  Gathered row_0 = gather(reader, {0}, 4096);
  ASSERT_TRUE(reader.wait(row_0.ticket, error));
  EXPECT_EQ(reader.stats().ssd_reads, reads + 1);
  EXPECT_EQ(row_0.rows, reference_rows(file, 0, 16, 4096, {0}));
}

TEST(PleDirect, TheSameIdTwiceFillsBothRowsAndIsCachedOnce) {
  TableFile file(8192);
  PleReader reader;
  std::string error;
  ASSERT_TRUE(reader.open_direct(file.path(), 0, 80, 4, 64, error, 100));
  const std::vector<uint32_t> ids = {12, 12};
  Gathered g = gather(reader, ids, 100);
  ASSERT_TRUE(reader.wait(g.ticket, error));
  EXPECT_EQ(g.rows, reference_rows(file, 0, 80, 100, ids));
  EXPECT_EQ(reader.cache_rows(), 1u);
}

TEST(PleDirect, WaitingTwiceAndUnknownTickets) {
  TableFile file(8192);
  PleReader reader;
  std::string error;
  ASSERT_TRUE(reader.open_direct(file.path(), 0, 80, 4, 64, error, 100));
  Gathered g = gather(reader, {1}, 100);
  ASSERT_TRUE(reader.wait(g.ticket, error));
  EXPECT_FALSE(reader.wait(g.ticket, error));
  EXPECT_EQ(error, "PleReader: unknown ticket");
  EXPECT_TRUE(reader.ticket_done(g.ticket));
  EXPECT_FALSE(reader.wait(12345, error));
  EXPECT_EQ(error, "PleReader: unknown ticket");
  // The reader's own state is untouched: the next gather works.
  Gathered next = gather(reader, {2}, 100);
  EXPECT_TRUE(reader.wait(next.ticket, error)) << error;
}

// Injected read faults: each gives its message, every later wait fails with
// it, the rows of reads that did complete are still written, and opening again
// clears it.
TEST(PleDirect, InjectedReadFaultsGiveTheirMessages) {
  TableFile file(40 * 4096);
  struct Case {
    const char* name;
    bool fail_read;
    int64_t short_bytes;  // >= 0: the faulty read returns this many bytes
    const char* refusal;  // non-null: the faulty submit is refused with this text
    std::string message;
  };
  const Case cases[] = {
      {"failed", true, -1, nullptr, "PleReader: a table read failed"},
      {"short", false, 10, nullptr, "PleReader: short read inside the table"},
      {"refused", false, -1, "refused by the test", "refused by the test"},
      {"refused without text", false, -1, "", "PleReader: submit failed"},
  };
  const uint64_t bad_page = 7 * 4096;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PleReaderHooks hooks;
    hooks.file.read = [&](int fd, void* buffer, uint32_t bytes, uint64_t offset) -> int64_t {
      const int64_t got = ::pread(fd, buffer, bytes, static_cast<off_t>(offset));
      if (offset != bad_page) return got;
      if (c.fail_read) return -1;
      if (c.short_bytes >= 0) return c.short_bytes;
      return got;
    };
    hooks.file.submit = [&](uint64_t offset, uint32_t, uint64_t, std::string& text) {
      if (c.refusal == nullptr || offset != bad_page) return true;
      text = c.refusal;
      return false;
    };
    PleReader reader(hooks);
    std::string error;
    ASSERT_TRUE(reader.open_direct(file.path(), 0, 40 * 4096 / 64, 1, 1024, error, 64));
    // Row 448 lies in page 7 at byte 0, so a 10-byte page holds too little of it.
    Gathered good = gather(reader, {3}, 64);
    ASSERT_TRUE(reader.wait(good.ticket, error)) << error;
    Gathered bad = gather(reader, {448}, 64);
    EXPECT_FALSE(reader.wait(bad.ticket, error));
    EXPECT_EQ(error, c.message);
    Gathered later = gather(reader, {100}, 64);
    EXPECT_TRUE(eventually([&] { return reader.ticket_done(later.ticket); }));
    error.clear();
    EXPECT_FALSE(reader.wait(later.ticket, error));
    EXPECT_EQ(error, c.message);
    // A cache hit is still written.
    Gathered hit = gather(reader, {3}, 64);
    EXPECT_EQ(hit.rows, good.rows);
    EXPECT_FALSE(reader.wait(hit.ticket, error));
    if (c.short_bytes >= 0) {
      EXPECT_EQ(reader.stats().ssd_bytes, 4096u + 10u);  // the short read's bytes count
    }
    ASSERT_TRUE(reader.open_direct(file.path(), 0, 40 * 4096 / 64, 1, 1024, error, 64));
    EXPECT_EQ(reader.stats().ssd_reads, 0u);
    Gathered fine = gather(reader, {5}, 64);
    EXPECT_TRUE(reader.wait(fine.ticket, error)) << error;
  }
}

// A completion wait without a time limit that comes back empty loses the
// reads in flight: their tickets end and every wait reports it.
TEST(PleDirect, AnEmptyUnlimitedCompletionWaitFailsTheReader) {
  TableFile file(40 * 4096);
  std::atomic<bool> fail{false};
  PleReaderHooks hooks;
  hooks.file.fail_wait = [&] { return fail.load(); };
  PleReader reader(hooks);
  std::string error;
  ASSERT_TRUE(reader.open_direct(file.path(), 0, 40, 4, 0, error, 4096));
  Gathered fine = gather(reader, {1}, 4096);
  ASSERT_TRUE(reader.wait(fine.ticket, error));
  fail = true;
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < 40; ++i) ids.push_back(i);
  Gathered lost = gather(reader, ids, 4096);
  EXPECT_FALSE(reader.wait(lost.ticket, error));
  EXPECT_EQ(error, "PleReader: I/O wait ended with reads in flight");
  fail = false;
  Gathered after = gather(reader, {2}, 4096);
  EXPECT_FALSE(reader.wait(after.ticket, error));
  EXPECT_EQ(error, "PleReader: I/O wait ended with reads in flight");
  reader.close();
  ASSERT_TRUE(reader.open_direct(file.path(), 0, 40, 4, 0, error, 4096));
  Gathered again = gather(reader, {3}, 4096);
  EXPECT_TRUE(reader.wait(again.ticket, error)) << error;
}

// The last page of the file is short; rows inside it are read fine.
TEST(PleDirect, AShortLastPageIsAcceptedWhileTheRowsLieInIt) {
  TableFile file(4096 + 300);
  PleReader reader;
  std::string error;
  ASSERT_TRUE(reader.open_direct(file.path(), 4096, 3, 2, 0, error, 100));
  const std::vector<uint32_t> ids = {2, 0, 1};
  Gathered g = gather(reader, ids, 100);
  ASSERT_TRUE(reader.wait(g.ticket, error)) << error;
  EXPECT_EQ(g.rows, reference_rows(file, 4096, 3, 100, ids));
  EXPECT_EQ(reader.stats().ssd_bytes, 300u);
}

// With a delay, a read's completion waits until the read is that old by the
// reader's clock; the clock here moves only when the test moves it.
TEST(PleDirect, DelayHoldsCompletionsBack) {
  TableFile file(8192);
  ManualClock clock;
  PleReaderHooks hooks;
  hooks.clock = clock.fn();
  PleReader reader(hooks);
  std::string error;
  ASSERT_TRUE(reader.open_direct(file.path(), 0, 80, 4, 64, error, 100));
  reader.set_delay_us(500);
  Gathered g = gather(reader, {9, 50}, 100);
  ASSERT_TRUE(eventually([&] { return reader.stats().delayed >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(reader.ticket_done(g.ticket));
  clock.advance(499);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(reader.ticket_done(g.ticket));
  clock.advance(1);
  ASSERT_TRUE(eventually([&] { return reader.ticket_done(g.ticket); }));
  ASSERT_TRUE(reader.wait(g.ticket, error));
  EXPECT_EQ(g.rows, reference_rows(file, 0, 80, 100, {9, 50}));
  const PleStats s = reader.stats();
  EXPECT_EQ(s.delayed, 2u);
  ASSERT_EQ(s.latencies_us.size(), 2u);
  EXPECT_EQ(s.latencies_us[0], 500.0f);
  // Negative delays count as none.
  reader.set_delay_us(-5);
  Gathered now = gather(reader, {1}, 100);
  ASSERT_TRUE(reader.wait(now.ticket, error));
  EXPECT_EQ(reader.stats().delayed, 2u);
}

// Keep-alive reads: one random table page per interval while the last request
// lies within the window, then nothing until the next request.
TEST(PleDirect, KeepAliveReadsFollowTheIntervalWithinTheWindow) {
  const uint64_t offset = 3 * 4096 + 100;
  const uint64_t rows = 50, row_size = 1000;  // pages 3 to 15
  TableFile file(offset + rows * row_size);
  ManualClock clock;
  ReadLog log;
  PleReaderHooks hooks;
  hooks.clock = clock.fn();
  hooks.file = log.hooks();
  PleReader reader(hooks);
  std::string error;
  ASSERT_TRUE(reader.open_direct(file.path(), offset, rows, 4, 64, error, row_size));
  reader.keep_awake(1.0, 0.01);  // every 1000 us, for 10000 us after a request
  ASSERT_TRUE(eventually([&] { return reader.stats().keepalive_reads == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(reader.stats().keepalive_reads, 1u);  // not due yet
  for (uint64_t n = 2; n <= 5; ++n) {
    clock.advance(1000);
    ASSERT_TRUE(eventually([&] { return reader.stats().keepalive_reads == n; })) << n;
  }
  clock.advance(10000);  // past the window
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  clock.advance(1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(reader.stats().keepalive_reads, 5u);
  reader.note_read();
  ASSERT_TRUE(eventually([&] { return reader.stats().keepalive_reads == 6; }));
  const PleStats s = reader.stats();
  EXPECT_EQ(s.ssd_reads, 0u);  // keep-alive reads are not table reads
  EXPECT_TRUE(s.latencies_us.empty());
  std::lock_guard<std::mutex> lock(log.mutex);
  for (uint64_t at : log.offsets) {
    EXPECT_EQ(at % 4096, 0u);
    EXPECT_GE(at, 3u * 4096);
    EXPECT_LT(at, (offset + rows * row_size) / 4096 * 4096);
  }
}

TEST(PleDirect, KeepAliveOffWithAZeroIntervalOrWindowOrAfterAFailedRead) {
  TableFile file(20 * 4096);
  struct Case {
    double after_ms, until_s;
    bool fail;
    uint64_t reads;  // keep-alive reads the file sees
  };
  for (const Case c : {Case{0, 1, false, 0}, Case{1, 0, false, 0}, Case{1, 1, true, 1}}) {
    SCOPED_TRACE(c.after_ms + c.until_s * 10 + c.fail * 100);
    ManualClock clock;
    clock.tick = 0.001;
    std::atomic<int> reads{0};
    PleReaderHooks hooks;
    hooks.clock = clock.fn();
    hooks.file.read = [&](int, void*, uint32_t, uint64_t) -> int64_t {
      reads.fetch_add(1);
      return c.fail ? -1 : 4096;
    };
    PleReader reader(hooks);
    std::string error;
    ASSERT_TRUE(reader.open_direct(file.path(), 0, 20 * 4096, 4, 64, error, 1));
    reader.keep_awake(c.after_ms, c.until_s);
    clock.advance(1);
    // The reads a case expects are due at once: they are awaited, however late the worker runs,
    // before the steps that would show one read too many.
    ASSERT_TRUE(eventually([&] { return static_cast<uint64_t>(reads.load()) >= c.reads; })) << reads.load();
    for (int step = 0; step < 5; ++step) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      clock.advance(1000);
      reader.note_read();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(static_cast<uint64_t>(reads.load()), c.reads);
    EXPECT_EQ(reader.stats().keepalive_reads, 0u);
  }
}

// Reads held up in the file when the reader closes: close waits until every
// buffer has come back.
TEST(PleDirect, CloseWaitsForReadsInFlight) {
  TableFile file(64 * 4096);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> entered{0}, left{0};
  PleReaderHooks hooks;
  hooks.file.read = [&](int fd, void* buffer, uint32_t bytes, uint64_t offset) -> int64_t {
    entered.fetch_add(1);
    {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return release; });
    }
    const int64_t got = ::pread(fd, buffer, bytes, static_cast<off_t>(offset));
    left.fetch_add(1);
    return got;
  };
  PleReader reader(hooks);
  std::string error;
  ASSERT_TRUE(reader.open_direct(file.path(), 0, 64 * 4096 / 512, 8, 0, error, 512));
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < 64; ++i) ids.push_back(i * 8);
  Gathered g = gather(reader, ids, 512);
  ASSERT_TRUE(eventually([&] { return entered.load() >= 8; }));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    reader.close();
    closed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(closed.load());
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  closer.join();
  EXPECT_EQ(entered.load(), left.load());
  EXPECT_FALSE(reader.is_open());
  EXPECT_EQ(reader.cache_capacity(), 0u);
  EXPECT_FALSE(reader.wait(g.ticket, error));
  EXPECT_EQ(error, "PleReader: unknown ticket");
}

TEST(PleDirect, PagesOfAGatherAreSpreadInAShuffledOrder) {
  TableFile file(300 * 4096);
  ReadLog log;
  PleReaderHooks hooks;
  hooks.file = log.hooks();
  PleReader reader(hooks);
  std::string error;
  ASSERT_TRUE(reader.open_direct(file.path(), 0, 300, 1, 0, error, 4096));
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < 300; ++i) ids.push_back(i);
  Gathered g = gather(reader, ids, 4096);
  ASSERT_TRUE(reader.wait(g.ticket, error));
  ASSERT_EQ(g.rows, reference_rows(file, 0, 300, 4096, ids));
  // One buffer in flight: the file sees the pages in the gather's order.
  std::vector<uint64_t> first = log.offsets;
  ASSERT_EQ(first.size(), 300u);
  EXPECT_FALSE(std::is_sorted(first.begin(), first.end()));
  EXPECT_EQ(std::set<uint64_t>(first.begin(), first.end()).size(), 300u);
  // Another gather of as many pages is read in the same order.
  log.offsets.clear();
  std::vector<uint32_t> reversed(ids.rbegin(), ids.rend());
  g = gather(reader, reversed, 4096);
  ASSERT_TRUE(reader.wait(g.ticket, error));
  EXPECT_EQ(log.offsets, first);
}

}  // namespace
}  // namespace trevik::ngram
