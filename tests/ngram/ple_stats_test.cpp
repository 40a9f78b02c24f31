/*
 * Checks the figures PleReader reports through PleStats: the quantile of the read latencies, the
 * ring that holds them, and the counters across close, reopen and failed reads. Hooks replace the
 * clock and the read function, so latencies and failures come out as exact numbers instead of
 * depending on the disk.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>

#include "ngram/ple_reader.h"
#include "ple_test_support.h"

namespace trevik::ngram {
namespace {

using testing::ManualClock;
using testing::TableFile;

// The values equal their ranks, so each result shows which entry was picked. The results fit q *
// (n - 1) rounded to the nearest: 0.99 * 999 = 989.01 gives 989, and 0.5 * 999 = 499.5 gives 500.
// A q above 1 is held to the last entry, and no entries give 0.
TEST(PleStats, QuantilePicksTheRoundedRank) {
  PleStats s;
  EXPECT_EQ(s.quantile(0.5), 0);
  s.latencies_us.resize(1000);
  std::iota(s.latencies_us.begin(), s.latencies_us.end(), 0.0f);
  std::shuffle(s.latencies_us.begin(), s.latencies_us.end(), std::mt19937(3));
  const std::vector<float> before = s.latencies_us;
  EXPECT_EQ(s.quantile(0.99), 989);
  EXPECT_EQ(s.quantile(0.5), 500);
  EXPECT_EQ(s.quantile(0), 0);
  EXPECT_EQ(s.quantile(1), 999);
  EXPECT_EQ(s.quantile(7), 999);
  EXPECT_EQ(s.latencies_us, before);  // works on a copy
  s.latencies_us = {42.5f};
  EXPECT_EQ(s.quantile(0.99), 42.5);
}

// The ring overwrites its oldest entry first: read times on a clock that moves
// by a known step per read make every entry identifiable.
TEST(PleStats, RingOverwritesTheOldestEntryFirst) {
  TableFile file(4096);
  ManualClock clock;
  std::atomic<uint64_t> read_number{0};
  PleReaderHooks hooks;
  hooks.clock = clock.fn();
  // Read k (counting from 1) takes k microseconds by the reader's clock.
  hooks.file.read = [&](int fd, void* buffer, uint32_t bytes, uint64_t offset) -> int64_t {
    clock.advance(static_cast<double>(read_number.fetch_add(1) + 1));
    return ::pread(fd, buffer, bytes, static_cast<off_t>(offset));
  };
  PleReader reader(hooks);
  std::string error;
  // One read in flight and no cache keep reads from overlapping, so a latency holds only its own
  // step of the clock.
  ASSERT_TRUE(reader.open_direct(file.path(), 0, 4096, 1, 0, error, 1));
  const uint64_t total = 65536 + 10;
  std::vector<uint32_t> ids(total, 7);  // one page read per id: no cache, one per gather
  uint8_t row = 0;
  for (uint64_t k = 0; k < total; ++k) ASSERT_TRUE(reader.wait(reader.gather(&ids[k], 1, &row), error));
  const PleStats s = reader.stats();
  ASSERT_EQ(s.latencies_us.size(), 65536u);
  // Reads 65537 to 65546 land in slots 0 to 9. Slot 10 still holds read 11, and the last slot read
  // 65536.
  for (uint64_t i = 0; i < 10; ++i) EXPECT_EQ(s.latencies_us[i], static_cast<float>(65537 + i)) << i;
  EXPECT_EQ(s.latencies_us[10], 11.0f);
  EXPECT_EQ(s.latencies_us[65535], 65536.0f);
}

TEST(PleStats, ReopeningResetsClosingKeeps) {
  TableFile file(8 * 4096);
  PleReader reader;
  std::string error;
  ASSERT_TRUE(reader.open_direct(file.path(), 0, 8, 4, 64, error, 4096));
  // A row is exactly one page here. The repeated 1 joins the read already under way for that page,
  // so three rows cost two reads and one merge.
  std::vector<uint32_t> ids = {1, 2, 1};
  std::vector<uint8_t> rows(3 * 4096);
  ASSERT_TRUE(reader.wait(reader.gather(ids.data(), 3, rows.data()), error));
  reader.close();
  PleStats s = reader.stats();
  EXPECT_EQ(s.rows, 3u);
  EXPECT_EQ(s.ssd_reads, 2u);
  EXPECT_EQ(s.merged, 1u);
  EXPECT_EQ(s.latencies_us.size(), 2u);
  ASSERT_TRUE(reader.open_ram(file.path(), 0, 8, error, 4096, false));
  s = reader.stats();
  EXPECT_EQ(s.rows + s.ssd_reads + s.merged + s.latencies_us.size(), 0u);
  EXPECT_EQ(s.blocked_us, 0);
}

TEST(PleStats, AFailedWaitAddsNoBlockedTime) {
  TableFile file(8 * 4096);
  ManualClock clock;
  clock.tick = 1;
  PleReaderHooks hooks;
  hooks.clock = clock.fn();
  hooks.file.read = [](int, void*, uint32_t, uint64_t) -> int64_t { return -1; };
  PleReader reader(hooks);
  std::string error;
  ASSERT_TRUE(reader.open_direct(file.path(), 0, 8, 4, 64, error, 4096));
  std::vector<uint8_t> row(4096);
  uint32_t id = 3;
  EXPECT_FALSE(reader.wait(reader.gather(&id, 1, row.data()), error));
  EXPECT_EQ(error, "PleReader: a table read failed");
  const PleStats s = reader.stats();
  EXPECT_EQ(s.blocked_us, 0);
  // The failed read still counts as issued, but adds neither bytes nor a latency.
  EXPECT_EQ(s.ssd_reads, 1u);
  EXPECT_EQ(s.ssd_bytes, 0u);
  EXPECT_TRUE(s.latencies_us.empty());
}

}  // namespace
}  // namespace trevik::ngram
