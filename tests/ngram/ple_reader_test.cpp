/*
 * Opens tables inside test files through PleReader and compares the rows it returns with those of
 * a plain reference. The path is the same throughout: open_ram or open_direct sets the table's
 * place and shape, gather takes ids and a destination buffer and returns a ticket, and the buffer
 * is checked after wait on that ticket. In RAM mode the table is staged once, at the open, at
 * lock_ram or at the first gather, so tests capture stderr around whichever call does it.
 * PleReaderHooks passed to the constructor replace the allocation or set the first ticket, which
 * forces paths a normal run would rarely take.
 */
#include "ngram/ple_reader.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/file.h"
#include "platform/host_memory.h"
#include "ple_test_support.h"

namespace trevik::ngram {
namespace {

using testing::ManualClock;
using testing::reference_rows;
using testing::TableFile;

// Where one table lies in its file. The file is offset + rows * row_size + tail bytes long, so the
// second geometry below gives 4090 + 200000 + 77 = 204167 bytes.
struct Geometry {
  uint64_t offset;
  uint64_t rows;
  uint32_t row_size;
  uint64_t tail;  // bytes of the file after the table
};

// 10,000 random ids (repeats, ids past the table, rows that cross pages),
// gathered in batches of many sizes with several tickets outstanding at once:
// RAM mode and direct mode (with and without a row cache) give the plain
// reference's rows.
TEST(PleReader, BothModesMatchThePlainReferenceFor10000RandomIds) {
  // The offsets and row sizes are chosen against 4096-byte pages. With offset 12345, which is 57
  // bytes into a page, a 4096-byte row has to end in the following page. Changing a number here
  // can lose the property its note describes.
  const Geometry geometries[] = {
      {0, 3000, 90, 0},       // the table ends the file mid-page
      {4090, 2000, 100, 77},  // row 0 straddles the first page boundary
      {12345, 700, 4096, 5},  // every row spans two pages
      {8192, 5000, 1, 0},     // many rows per page
      {1000, 1500, 2999, 4096},
  };
  for (const Geometry& g : geometries) {
    SCOPED_TRACE("row size " + std::to_string(g.row_size) + ", offset " + std::to_string(g.offset));
    TableFile file(g.offset + g.rows * g.row_size + g.tail, static_cast<uint32_t>(g.row_size));
    // Seeding with the row size makes a failing geometry fail again with the same ids.
    std::mt19937 gen(g.row_size);
    std::vector<uint32_t> ids(10000);
    for (auto& id : ids) {
      const uint32_t r = gen() % 100;
      // About 5% of the ids fall in the 1000 just past the table, about 2% are the largest 32-bit
      // value, and the rest are valid rows.
      id = r < 5 ? static_cast<uint32_t>(g.rows + gen() % 1000) : r < 7 ? 0xFFFFFFFFu : gen() % g.rows;
    }
    // Copying an id onto its neighbour guarantees adjacent duplicates even in the larger tables,
    // where chance alone would give few.
    for (size_t i = 0; i + 1 < ids.size(); i += 97) ids[i + 1] = ids[i];  // repeats side by side
    const std::vector<uint8_t> expect = reference_rows(file, g.offset, g.rows, g.row_size, ids);

    enum Mode { kRam, kDirectNoCache, kDirectSmallCache, kDirectBigCache };
    for (const Mode mode : {kRam, kDirectNoCache, kDirectSmallCache, kDirectBigCache}) {
      SCOPED_TRACE(mode);
      PleReader reader;
      std::string error;
      // The uncached direct mode also limits itself to one read in flight, while both cached modes
      // allow 64. The two cached modes differ only in cache size, 64 against 1 << 20.
      const bool opened =
          mode == kRam ? reader.open_ram(file.path(), g.offset, g.rows, error, g.row_size, false)
                       : reader.open_direct(file.path(), g.offset, g.rows, mode == kDirectNoCache ? 1 : 64,
                                            mode == kDirectNoCache ? 0 : mode == kDirectSmallCache ? 64 : 1 << 20,
                                            error, g.row_size);
      ASSERT_TRUE(opened) << error;
      ASSERT_TRUE(reader.is_open());
      // The 0xCD fill makes a row that gather forgot to write differ from the reference, including
      // rows for ids past the table, which must come back as zeros.
      std::vector<uint8_t> got(expect.size(), 0xCD);
      const size_t sizes[] = {1, 7, 300, 2000, 33, 1024, 3000};
      size_t next = 0, k = 0;
      std::vector<uint32_t> tickets;
      while (next < ids.size()) {
        // One round of the seven sizes covers 6365 ids, so the second round is cut short: its last
        // batch asks for 3000 but gets the 270 that remain. That makes 14 batches in all.
        const size_t n = std::min(sizes[k++ % 7], ids.size() - next);
        // Each batch has its own slice of got, so tickets outstanding together never write to the
        // same bytes. The slice starts at the batch's first id times the row size.
        tickets.push_back(reader.gather(ids.data() + next, n, got.data() + next * g.row_size));
        next += n;
        if (tickets.size() == 3) {  // wait out of order
          for (uint32_t t : {tickets[1], tickets[2], tickets[0]}) ASSERT_TRUE(reader.wait(t, error)) << error;
          tickets.clear();
        }
      }
      // Of the 14 tickets, four groups of three were waited for above, so two are still
      // outstanding here. They must be finished before got is compared.
      for (uint32_t t : tickets) ASSERT_TRUE(reader.wait(t, error)) << error;
      for (size_t i = 0; i < ids.size(); ++i) {
        ASSERT_EQ(std::memcmp(got.data() + i * g.row_size, expect.data() + i * g.row_size, g.row_size), 0)
            << "id " << ids[i] << " at " << i;
      }
      const PleStats s = reader.stats();
      // Ids past the table and repeats count as rows too, so the total is the number of ids asked
      // for, not the number of distinct rows read.
      EXPECT_EQ(s.rows, ids.size());
      // The ids repeat often enough that a large cache must score hits. Nothing is asserted for
      // the small cache, where hits depend on what has been evicted.
      if (mode == kDirectBigCache) {
        EXPECT_GT(s.cache_hits, 0u);
      }
      if (mode == kRam || mode == kDirectNoCache) {
        EXPECT_EQ(s.cache_hits, 0u);
      }
    }
  }
}

// Each refused open must return false, give the exact message and leave the reader closed. The
// messages are compared in full, so rewording one in the reader means changing it here.
TEST(PleReader, OpenRefusals) {
  TableFile file(10000);
  const std::string p = file.path();
  const std::string missing = file.dir() + "/missing.bin";
  struct Case {
    bool direct;
    std::string path;
    uint64_t offset, rows;
    // The RAM cases leave inflight at 0, since open_ram takes no such argument.
    uint32_t inflight, row_size;
    std::string message;
  };
  // The second case breaks two rules at once and expects the max_inflight message, which fixes the
  // order of the checks. A table with no rows is still refused when its offset is 10001 in a file
  // of 10000 bytes, and 1 + 100 * 100 misses by a single byte. UINT64_MAX / 2 rows of 3 bytes need
  // more than 64 bits to count and must be refused as well. For a missing file the two modes
  // report different messages, because the direct one comes from DirectFile.
  const Case cases[] = {
      {true, p, 0, 10, 0, 100, "PleReader: max_inflight must be 1..1024"},
      {true, p, 0, 10, 1025, 0, "PleReader: max_inflight must be 1..1024"},
      {true, p, 0, 10, 4, 0, "PleReader: row_bytes must be 1..4096"},
      {true, p, 0, 10, 4, 4097, "PleReader: row_bytes must be 1..4096"},
      {false, p, 0, 10, 0, 0, "PleReader: row_bytes must be 1..4096"},
      {false, p, 0, 10, 0, 4097, "PleReader: row_bytes must be 1..4096"},
      {true, p, 0, 101, 4, 100, "PleReader: the table extends past the end of " + p},
      {true, p, 10001, 0, 4, 100, "PleReader: the table extends past the end of " + p},
      {false, p, 1, 100, 0, 100, "PleReader: the table extends past the end of " + p},
      {false, p, 10001, 0, 0, 100, "PleReader: the table extends past the end of " + p},
      {false, p, 0, UINT64_MAX / 2, 0, 3, "PleReader: the table extends past the end of " + p},
      {false, missing, 0, 1, 0, 1, "PleReader: cannot stat " + missing},
      {true, missing, 0, 1, 4, 1, "DirectFile: cannot open " + missing + " (error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    PleReader reader;
    std::string error;
    const bool ok = c.direct ? reader.open_direct(c.path, c.offset, c.rows, c.inflight, 64, error, c.row_size)
                             : reader.open_ram(c.path, c.offset, c.rows, error, c.row_size, false);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, c.message);
    EXPECT_FALSE(reader.is_open());
  }
  // The exact fit opens in both modes.
  PleReader reader;
  std::string error;
  EXPECT_TRUE(reader.open_direct(p, 0, 100, 4, 64, error, 100)) << error;
  // The reader is still open in direct mode here, so an open has to replace an earlier one without
  // a close in between.
  EXPECT_TRUE(reader.open_ram(p, 0, 100, error, 100, false)) << error;
}

TEST(PleReader, RamModeStagesAtTheFirstGatherAndReportsIt) {
  TableFile file(4096 * 10 + 50);
  // The first offset is a multiple of the page size and the second is not, which decides below
  // whether an unbuffered read is possible.
  for (const uint64_t offset : {uint64_t{4096}, uint64_t{100}}) {
    SCOPED_TRACE(offset);
    PleReader reader;
    std::string error;
    // The final false leaves staging for later. The size, 300 * 120 = 36000 bytes, is already
    // known from the arguments.
    ASSERT_TRUE(reader.open_ram(file.path(), offset, 300, error, 120, false));
    EXPECT_EQ(reader.ram_bytes(), 36000u);
    EXPECT_EQ(reader.rows_in_ram(), nullptr);  // nothing staged yet
    EXPECT_FALSE(reader.in_ram());
    // Valid ids run from 0 to 299, so 299 is the last row and 300 the first id past the table.
    std::vector<uint32_t> ids = {5, 299, 300, 0};
    std::vector<uint8_t> got(ids.size() * 120, 0xCD);
    ::testing::internal::CaptureStderr();
    // Staging happens inside this call, so its progress lines have to be captured here and not
    // around the wait.
    const uint32_t t = reader.gather(ids.data(), ids.size(), got.data());
    const std::string err = ::testing::internal::GetCapturedStderr();
    // RAM mode copies the rows before gather returns, so the ticket is done without a wait.
    EXPECT_TRUE(reader.ticket_done(t));
    ASSERT_TRUE(reader.wait(t, error));
    EXPECT_EQ(got, reference_rows(file, offset, 300, 120, ids));
    EXPECT_TRUE(reader.in_ram());
    ASSERT_NE(reader.rows_in_ram(), nullptr);
    EXPECT_EQ(std::memcmp(reader.rows_in_ram(), file.at(offset), 36000), 0);
    EXPECT_NE(err.find("trevik load: ngram 0 36000\n"), std::string::npos) << err;
    EXPECT_NE(err.find("trevik load: ngram 36000 36000\n"), std::string::npos) << err;
    // The aligned table goes past the file cache where the file system lets a read bypass it
    // (tmpfs does from Linux 6.6 on); the unaligned one cannot.
    const int probe = platform::file_open_direct(file.path());
    const bool bypass = probe >= 0 && platform::file_is_unbuffered(probe);
    platform::file_close(probe);
    // Offset 100 expects a buffered read everywhere. For offset 4096 the answer depends on the
    // file system, so the probe decides it at run time.
    const std::string how = offset == 100 || !bypass ? "buffered)\n" : "unbuffered)\n";
    EXPECT_NE(err.find("trevik: PLE table 0.00 GiB staged in anonymous RAM ("), std::string::npos) << err;
    EXPECT_NE(err.find(", " + how), std::string::npos) << err;
    const PleStats s = reader.stats();
    EXPECT_EQ(s.rows, 4u);
    // The counters are unsigned, so one sum of zero stands for all six being zero: RAM mode counts
    // rows but no reads.
    EXPECT_EQ(s.ssd_reads + s.cache_hits + s.ssd_bytes + s.merged + s.delayed + s.keepalive_reads, 0u);
    EXPECT_EQ(s.quantile(0.5), 0);
  }
}

// The size is deliberately not a round number: 16777216 + 100 = 16777316. Progress that stopped at
// the last whole block would miss the final 100 bytes. The final true makes the open itself stage
// the table, so no gather is needed before in_ram holds.
TEST(PleReader, RamModeTableOf16MiBAnd100BytesEndsItsProgressAtTheFullSize) {
  const uint64_t bytes = (uint64_t{16} << 20) + 100;
  TableFile file(4096 + bytes);
  PleReader reader;
  std::string error;
  ::testing::internal::CaptureStderr();
  const bool ok = reader.open_ram(file.path(), 4096, bytes, error, 1, true);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ok) << error;
  EXPECT_TRUE(reader.in_ram());
  EXPECT_EQ(std::memcmp(reader.rows_in_ram(), file.at(4096), bytes), 0);
  EXPECT_NE(err.find("trevik load: ngram 16777316 16777316\n"), std::string::npos) << err;
}

// Offset 100 in a file of 100 bytes is accepted, because a table of no rows may start exactly at
// the end. Both ids are then past the table and give zeros, and although the open asks for
// locking, there is no memory to report.
TEST(PleReader, RamModeEmptyTable) {
  TableFile file(100);
  PleReader reader;
  std::string error;
  ASSERT_TRUE(reader.open_ram(file.path(), 100, 0, error, 16, true)) << error;
  std::vector<uint32_t> ids = {0, 1};
  std::vector<uint8_t> got(32, 0xCD);
  ASSERT_TRUE(reader.wait(reader.gather(ids.data(), 2, got.data()), error));
  EXPECT_EQ(got, std::vector<uint8_t>(32, 0));
  EXPECT_EQ(reader.rows_in_ram(), nullptr);
  EXPECT_FALSE(reader.in_ram());
  EXPECT_EQ(reader.ram_bytes(), 0u);
}

TEST(PleReader, RamModeFallsBackToTheMappedFile) {
  TableFile file(50000);
  PleReaderHooks hooks;
  // Returning null stands for a failed allocation, and the report text must reappear in the
  // warning.
  hooks.allocate = [](uint64_t, int&, std::string& report, void*&, uint64_t&) -> void* {
    report = "no memory for a test";
    return nullptr;
  };
  PleReader reader(hooks);
  std::string error;
  ASSERT_TRUE(reader.open_ram(file.path(), 333, 400, error, 111, false));
  std::vector<uint32_t> ids = {399, 0, 400, 17};
  std::vector<uint8_t> got(ids.size() * 111);
  ::testing::internal::CaptureStderr();
  const uint32_t t = reader.gather(ids.data(), ids.size(), got.data());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reader.wait(t, error));
  EXPECT_EQ(got, reference_rows(file, 333, 400, 111, ids));
  // The whole of stderr is compared, so the mapped path must print no progress lines at this
  // point.
  EXPECT_EQ(err,
            "trevik: warning: PLE table anonymous allocation failed (no memory for a test): falling back to file "
            "mapping\n");
  // in_ram speaks only for the anonymous copy. With the mapping it stays false although
  // rows_in_ram is set, and that pointer leads to the table's first row at offset 333, not to the
  // start of the file.
  EXPECT_FALSE(reader.in_ram());
  ASSERT_NE(reader.rows_in_ram(), nullptr);
  EXPECT_EQ(std::memcmp(reader.rows_in_ram(), file.at(333), 400 * 111), 0);
}

// Locking either succeeds or says why not and leaves the table usable: the
// anonymous copy stays resident, the mapped one has its pages touched; either
// way the mapped run's progress ends at the page-rounded length.
TEST(PleReader, LockRamLocksOrWarnsForBothKindsOfStaging) {
  TableFile file(50000);
  for (const bool anonymous : {true, false}) {
    SCOPED_TRACE(anonymous);
    PleReaderHooks hooks;
    if (!anonymous) {
      hooks.allocate = [](uint64_t, int&, std::string& report, void*&, uint64_t&) -> void* {
        report = "none";
        return nullptr;
      };
    }
    PleReader reader(hooks);
    std::string error;
    ASSERT_TRUE(reader.open_ram(file.path(), 333, 400, error, 111, false));
    ::testing::internal::CaptureStderr();
    // No gather has run yet, so lock_ram has to stage the table itself before it can lock it.
    reader.lock_ram();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reader.in_ram(), anonymous);
    const std::string warning = "trevik: warning: PLE table lock incomplete (";
    const std::string tail = anonymous ? "): anonymous pages remain resident but unlocked\n"
                                       : "): touching its pages instead\n";
    // Whether locking succeeds depends on the memory lock limit of the machine running the test,
    // so both outcomes are accepted, each with its own output.
    if (reader.locked()) {
      EXPECT_EQ(err.find("lock incomplete"), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find(warning), std::string::npos) << err;
      EXPECT_NE(err.find(tail), std::string::npos) << err;
    }
    if (!anonymous) {
      // The mapping has to begin on a page boundary, here the start of the file, so the 333 bytes
      // before the table count too: 333 + 44400 = 44733.
      const std::string length = std::to_string(333 + 400 * 111);
      EXPECT_NE(err.find("trevik load: ngram " + length + " " + length + "\n"), std::string::npos) << err;
    }
    std::vector<uint32_t> ids = {1, 399};
    std::vector<uint8_t> got(222);
    ASSERT_TRUE(reader.wait(reader.gather(ids.data(), 2, got.data()), error)) << error;
    EXPECT_EQ(got, reference_rows(file, 333, 400, 111, ids));
  }
}

// A staging that fails (the file shrank after the open) is reported by every
// later wait and is not tried again.
TEST(PleReader, RamModeStagingFailureIsReportedByEveryWaitAndNotRetried) {
  TableFile file(20000);
  PleReader reader;
  std::string error;
  ASSERT_TRUE(reader.open_ram(file.path(), 0, 100, error, 100, false));
  // The open has already accepted 100 rows of 100 bytes. With 5000 bytes left, the staging read
  // comes up short.
  file.rewrite(5000);
  std::vector<uint32_t> ids = {1, 2};
  std::vector<uint8_t> got(200, 0xCD);
  ::testing::internal::CaptureStderr();
  const uint32_t t1 = reader.gather(ids.data(), 2, got.data());
  file.rewrite(20000);  // a retry would succeed now
  const uint32_t t2 = reader.gather(ids.data(), 2, got.data());
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string text = "PleReader: reading table into RAM failed (" + file.path() + ")";
  EXPECT_NE(err.find("trevik: error: " + text + "\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("error", err.find("error") + 1 + text.size()), std::string::npos) << err;  // one error line
  EXPECT_EQ(got, std::vector<uint8_t>(200, 0xCD));  // nothing written
  for (uint32_t t : {t1, t2}) {
    // Clearing the text first proves that each wait sets it again, so the second ticket cannot
    // pass on the first one's message.
    error.clear();
    EXPECT_FALSE(reader.wait(t, error));
    EXPECT_EQ(error, text);
  }
  // The file is whole again by now, so in_ram staying false shows that lock_ram does not retry a
  // failed staging either.
  reader.lock_ram();
  EXPECT_FALSE(reader.in_ram());
  // Opening again starts over.
  ASSERT_TRUE(reader.open_ram(file.path(), 0, 100, error, 100, true)) << error;
  ASSERT_TRUE(reader.wait(reader.gather(ids.data(), 2, got.data()), error));
  EXPECT_EQ(got, reference_rows(file, 0, 100, 100, ids));
}

TEST(PleReader, OpenWithLockFailsAndClosesWhenStagingFails) {
  TableFile file(20000);
  PleReaderHooks hooks;
  // The file shrinks between the open's checks and the staging read.
  hooks.allocate = [&](uint64_t bytes, int& pageable, std::string& report, void*& base, uint64_t& reserved) {
    file.rewrite(100);
    pageable = 1;
    report = "test pages";
    base = platform::ram_commit(bytes);
    reserved = bytes;
    return base;
  };
  PleReader reader(hooks);
  std::string error;
  ::testing::internal::CaptureStderr();
  // With the final true, staging belongs to the open, so its failure is returned here and closes
  // the reader. With false the reader would stay open and the waits would report it.
  const bool ok = reader.open_ram(file.path(), 0, 150, error, 100, true);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "PleReader: reading table into RAM failed (" + file.path() + ")");
  EXPECT_NE(err.find("trevik: error: " + error + "\n"), std::string::npos) << err;
  EXPECT_FALSE(reader.is_open());
  EXPECT_EQ(reader.ram_bytes(), 0u);
}

// Adding one to 0xFFFFFFFF gives 0 in 32 bits, and the counter must skip that value and go on with
// 1. Both modes are held to the same rule.
TEST(PleReader, TicketsWrapPastTheLargestToOne) {
  TableFile file(8192);
  for (const bool direct : {false, true}) {
    PleReaderHooks hooks;
    hooks.first_ticket = 0xFFFFFFFFu;
    PleReader reader(hooks);
    std::string error;
    ASSERT_TRUE(direct ? reader.open_direct(file.path(), 0, 8192, 4, 0, error, 1)
                       : reader.open_ram(file.path(), 0, 8192, error, 1, false));
    uint32_t id = 3;
    uint8_t row = 0;
    const uint32_t a = reader.gather(&id, 1, &row);
    // Both gathers may be outstanding at once and share one destination byte. That works because
    // they ask for the same id and so write the same value.
    const uint32_t b = reader.gather(&id, 1, &row);
    EXPECT_EQ(a, 0xFFFFFFFFu);
    EXPECT_EQ(b, 1u);
    EXPECT_TRUE(reader.wait(a, error));
    EXPECT_TRUE(reader.wait(b, error));
    EXPECT_EQ(row, static_cast<uint8_t>(*file.at(3)));
  }
}

}  // namespace
}  // namespace trevik::ngram
