/*
 * Takes DirectFile through open, submit, wait, wake and close on real files in temporary folders.
 * A request carries a tag, and completions are matched by that tag, since several issuing threads
 * may finish in a different order from the submits. Expected contents come from seeded pattern
 * bytes, and collect gathers completions by calling wait until enough have come. DirectFileHooks
 * stands in for the read or the submit step where a test needs failures, short reads, refusals or
 * reads that hang until released.
 */
#include "platform/direct_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/host_memory.h"
#include "test_support.h"

namespace trevik::platform {
namespace {

using testing::TempDir;
using testing::write_whole_file;

// The same seed gives the same bytes, so a test can build the expected contents a second time
// instead of reading the file back.
std::string pattern_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// A 4096-aligned heap block, freed when it goes.
struct AlignedBlock {
  // The fill replaces whatever the heap held before, so a page that no read has written will not
  // match the random pattern by way of old contents.
  explicit AlignedBlock(uint64_t bytes) : data(static_cast<uint8_t*>(aligned_alloc_checked(bytes, 4096))) {
    std::memset(data, 0xEE, bytes);
  }
  ~AlignedBlock() { aligned_free_checked(data); }
  // Owned by the block. The struct must not be copied, since both copies would free this pointer.
  uint8_t* data;
};

// Collects completions until `n` have arrived (or a wait gives up).
std::vector<DirectCompletion> collect(DirectFile& f, size_t n) {
  // The result can be shorter than n when a wait times out after ten seconds or fails, so callers
  // check the size. It can also be longer, because one wait may bring up to 8 completions.
  std::vector<DirectCompletion> all;
  DirectCompletion buf[8];
  while (all.size() < n) {
    const int got = f.wait(buf, 8, 10000);
    if (got <= 0) break;
    all.insert(all.end(), buf, buf + got);
  }
  return all;
}

TEST(DirectFile, IssuingThreadCountsAndTheRefusedCount) {
  TempDir dir;
  const std::string path = dir.file("f");
  write_whole_file(path, pattern_bytes(8192, 1));
  const std::string bytes = pattern_bytes(8192, 1);
  struct Case {
    uint32_t workers;
    bool opens;
    uint32_t threads;
  };
  // 0 picks the default of 16 threads, 1 and 256 are the ends of the allowed range, and 257 is
  // refused, leaving the reader closed with no threads.
  for (const Case c : {Case{0, true, 16}, Case{1, true, 1}, Case{256, true, 256}, Case{257, false, 0}}) {
    SCOPED_TRACE(c.workers);
    DirectFile f;
    std::string error;
    EXPECT_EQ(f.open(path, error, c.workers), c.opens);
    EXPECT_EQ(f.issuing_threads(), c.threads);
    EXPECT_EQ(f.is_open(), c.opens);
    if (!c.opens) {
      EXPECT_EQ(error, "DirectFile: workers must be 0 (default) or 1..256");
      continue;
    }
    // Many more requests than threads: every one comes back.
    AlignedBlock block(300 * 4096);
    // The reads alternate between the file's two pages, but each has its own page of the block, so
    // they do not overwrite one another. Request 5 reads offset 4096 into block page 5.
    for (uint64_t i = 0; i < 300; ++i) ASSERT_TRUE(f.submit((i % 2) * 4096, block.data + i * 4096, 4096, i, error));
    const auto done = collect(f, 300);
    ASSERT_EQ(done.size(), 300u);
    // With 300 completions, tags below 300 and no tag seen twice, each request has come back
    // exactly once.
    std::vector<bool> seen(300, false);
    for (const auto& d : done) {
      ASSERT_LT(d.tag, 300u);
      EXPECT_FALSE(seen[d.tag]);
      seen[d.tag] = true;
      EXPECT_TRUE(d.ok);
      EXPECT_EQ(d.bytes, 4096u);
      EXPECT_EQ(std::memcmp(block.data + d.tag * 4096, bytes.data() + (d.tag % 2) * 4096, 4096), 0);
    }
  }
}

TEST(DirectFile, RefusesUnalignedRequestsAndRequestsWhileClosed) {
  TempDir dir;
  const std::string path = dir.file("f");
  write_whole_file(path, pattern_bytes(3 * 4096, 2));
  AlignedBlock block(3 * 4096);
  DirectFile f;
  std::string error;
  EXPECT_FALSE(f.submit(0, block.data, 4096, 1, error));
  EXPECT_EQ(error, "DirectFile: not open");
  ASSERT_TRUE(f.open(path, error, 2)) << error;
  struct Case {
    uint64_t offset;
    uint64_t buffer_shift;
    uint32_t bytes;
    bool ok;
  };
  // One good request, then a zero length, a length of 4000, a buffer one byte off, an offset of
  // 100, and a buffer 512 bytes off. The last shows that sector alignment is not enough.
  for (const Case c : {Case{4096, 0, 8192, true}, Case{0, 0, 0, false}, Case{0, 0, 4000, false},
                       Case{0, 1, 4096, false}, Case{100, 0, 4096, false}, Case{0, 512, 4096, false}}) {
    // The sum differs for each case, so the trace names the one that failed: the buffer moved by 1
    // gives 4103, the one moved by 512 gives 7680.
    SCOPED_TRACE(c.offset + c.buffer_shift * 7 + c.bytes);
    error.clear();
    EXPECT_EQ(f.submit(c.offset, block.data + c.buffer_shift, c.bytes, 5, error), c.ok);
    if (!c.ok) {
      EXPECT_EQ(error, "DirectFile: unaligned request");
    }
  }
  const auto done = collect(f, 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].tag, 5u);
  // The cases share tag 5, so the byte count is what identifies the accepted request.
  EXPECT_EQ(done[0].bytes, 8192u);
  f.close();
  EXPECT_FALSE(f.submit(0, block.data, 4096, 1, error));
  EXPECT_EQ(error, "DirectFile: not open");
}

TEST(DirectFile, OpenFailuresNameThePath) {
  TempDir dir;
  DirectFile f;
  std::string error;
  EXPECT_FALSE(f.open(dir.file("missing"), error));
  // Error 2 is ENOENT. For the folder below just the start of the message is compared, leaving the
  // number open.
  EXPECT_EQ(error, "DirectFile: cannot open " + dir.file("missing") + " (error 2)");
  EXPECT_FALSE(f.open(dir.path(), error));
  EXPECT_EQ(error.rfind("DirectFile: cannot open " + dir.path() + " (error ", 0), 0u) << error;
  EXPECT_FALSE(f.is_open());
  EXPECT_EQ(f.size(), 0u);
}

// Every page of a file read in a shuffled order, with and without the file
// cache, through one and through many issuing threads.
TEST(DirectFile, ReadsEveryPageByTagIncludingThePartLastPage) {
  TempDir dir;
  const std::string path = dir.file("f");
  // 37 full pages and 1000 bytes, 152552 in all, so the 38th page is a part page.
  const size_t file_bytes = 37 * 4096 + 1000;
  const std::string bytes = pattern_bytes(file_bytes, 3);
  write_whole_file(path, bytes);
  const size_t pages = 38;
  // Reads bypass the file cache where the temporary folder's file system lets them (tmpfs does
  // from Linux 6.6 on); elsewhere the unbuffered open is refused.
  const int probe = file_open_direct(path);
  // file_open_direct may fall back to a buffered descriptor, so a successful open does not yet
  // prove that the cache is bypassed.
  const bool bypass = probe >= 0 && file_is_unbuffered(probe);
  file_close(probe);
  for (const bool buffered : {true, false}) {
    for (const uint32_t workers : {1u, 64u}) {
      SCOPED_TRACE(std::to_string(buffered) + "/" + std::to_string(workers));
      DirectFile f;
      std::string error;
      // DirectFile does not fall back by itself: asked for unbuffered reads on a file system that
      // refuses them, it fails with error 22, EINVAL.
      if (!buffered && !bypass) {
        EXPECT_FALSE(f.open(path, error, workers, buffered));
        EXPECT_EQ(error, "DirectFile: cannot open " + path + " (error 22)");
        continue;
      }
      ASSERT_TRUE(f.open(path, error, workers, buffered)) << error;
      EXPECT_EQ(f.size(), file_bytes);
      EXPECT_EQ(f.unbuffered(), !buffered);
      // One page more than the file has, for the request that starts past its end.
      AlignedBlock block((pages + 1) * 4096);
      std::vector<uint64_t> order(pages + 1);
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), std::mt19937(7));
      // Page `pages` lies wholly past the end of the file.
      for (uint64_t p : order) ASSERT_TRUE(f.submit(p * 4096, block.data + p * 4096, 4096, 1000 + p, error));
      const auto done = collect(f, order.size());
      ASSERT_EQ(done.size(), order.size());
      std::map<uint64_t, DirectCompletion> by_tag;
      for (const auto& c : done) by_tag[c.tag] = c;
      // A repeated tag would make the map smaller than the list.
      ASSERT_EQ(by_tag.size(), order.size());
      for (uint64_t p = 0; p <= pages; ++p) {
        const DirectCompletion c = by_tag[1000 + p];
        EXPECT_TRUE(c.ok);
        // Pages 0 to 36 are full, page 37 gives 1000 bytes, and page 38 gives 0 while still
        // counting as a success.
        const uint64_t expect = p < pages - 1 ? 4096 : p == pages - 1 ? 1000 : 0;
        EXPECT_EQ(c.bytes, expect) << p;
        if (expect > 0) {
          EXPECT_EQ(std::memcmp(block.data + p * 4096, bytes.data() + p * 4096, expect), 0) << p;
        }
      }
      DirectCompletion none;
      // A zero timeout makes wait a poll, and nothing may be left over.
      EXPECT_EQ(f.wait(&none, 1, 0), 0);
    }
  }
}

TEST(DirectFile, WaitKeepsWhatDoesNotFitForLaterCalls) {
  TempDir dir;
  const std::string path = dir.file("f");
  write_whole_file(path, pattern_bytes(3 * 4096, 4));
  DirectFile f;
  std::string error;
  ASSERT_TRUE(f.open(path, error, 1));
  AlignedBlock block(3 * 4096);
  for (uint64_t p = 0; p < 3; ++p) ASSERT_TRUE(f.submit(p * 4096, block.data + p * 4096, 4096, p, error));
  // Let all three land before the first wait: with one issuing thread they come in order.
  std::vector<uint64_t> tags;
  DirectCompletion c;
  // The buffer has room for one completion, so the others must stay with the reader until the next
  // calls.
  ASSERT_EQ(f.wait(&c, 1, 10000), 1);
  tags.push_back(c.tag);
  while (tags.size() < 3) {
    ASSERT_EQ(f.wait(&c, 1, 10000), 1);
    tags.push_back(c.tag);
  }
  EXPECT_EQ(tags, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(f.wait(&c, 1, 0), 0);
  // Room for nothing returns at once, even with the -1 timeout that otherwise blocks.
  EXPECT_EQ(f.wait(&c, 0, -1), 0);
}

TEST(DirectFile, FailedAndShortReadsComeBackAsCompletions) {
  TempDir dir;
  const std::string path = dir.file("f");
  write_whole_file(path, pattern_bytes(4 * 4096, 5));
  DirectFileHooks hooks;
  // The offset picks the outcome: page 0 is read in full, page 1 fails and page 2 stops after 100
  // bytes. The hook leaves the buffer alone, so just the results are checked.
  hooks.read = [](int, void*, uint32_t bytes, uint64_t offset) -> int64_t {
    if (offset == 4096) return -1;
    if (offset == 8192) return 100;
    return bytes;
  };
  DirectFile f(hooks);
  std::string error;
  ASSERT_TRUE(f.open(path, error, 4));
  AlignedBlock block(3 * 4096);
  for (uint64_t p = 0; p < 3; ++p) ASSERT_TRUE(f.submit(p * 4096, block.data + p * 4096, 4096, p, error));
  auto done = collect(f, 3);
  ASSERT_EQ(done.size(), 3u);
  // Four threads may finish in any order; sorting by tag makes the index equal to the page.
  std::sort(done.begin(), done.end(), [](auto& a, auto& b) { return a.tag < b.tag; });
  EXPECT_TRUE(done[0].ok);
  EXPECT_EQ(done[0].bytes, 4096u);
  // The hook's -1 shows up as ok == false with 0 bytes. A short read stays ok, so a caller has to
  // compare the byte count.
  EXPECT_FALSE(done[1].ok);
  EXPECT_EQ(done[1].bytes, 0u);
  EXPECT_TRUE(done[2].ok);
  EXPECT_EQ(done[2].bytes, 100u);
}

TEST(DirectFile, WakeReleasesABlockedWait) {
  TempDir dir;
  const std::string path = dir.file("f");
  write_whole_file(path, pattern_bytes(4096, 6));
  DirectFile f;
  std::string error;
  ASSERT_TRUE(f.open(path, error, 2));
  std::atomic<int> got{-2};
  DirectCompletion c;
  std::thread waiter([&] { got = f.wait(&c, 4, -1); });
  // This may run before the waiter has entered wait. The outcome is the same, because a wake-up is
  // kept for the next wait.
  f.wake();
  waiter.join();
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(c.tag, kDirectWakeTag);
  EXPECT_EQ(c.bytes, 0u);
  EXPECT_TRUE(c.ok);
  // A wake-up posted while nobody waits is handed to the next wait.
  f.wake();
  ASSERT_EQ(f.wait(&c, 1, 0), 1);
  EXPECT_EQ(c.tag, kDirectWakeTag);
}

TEST(DirectFile, CloseReleasesABlockedWait) {
  TempDir dir;
  const std::string path = dir.file("f");
  write_whole_file(path, pattern_bytes(4096, 6));
  DirectFile f;
  std::string error;
  ASSERT_TRUE(f.open(path, error, 2));
  std::atomic<int> got{-2};
  std::thread waiter([&] {
    DirectCompletion c;
    got = f.wait(&c, 4, -1);
  });
  // Close may also win the race with the waiter; a wait on a closed reader returns 0 as well.
  f.close();
  waiter.join();
  EXPECT_EQ(got.load(), 0);
}

// Reads that are held up in the issuing threads: close waits for them, cancels
// what is still queued, and hands nothing of the old file out afterwards.
TEST(DirectFile, CloseDrainsReadsInFlight) {
  TempDir dir;
  const std::string path = dir.file("f");
  write_whole_file(path, pattern_bytes(64 * 4096, 7));
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> entered{0}, left{0};
  DirectFileHooks hooks;
  // `entered` minus `left` is the number of reads under way. The lock is let go before pread, so
  // the released reads can run side by side.
  hooks.read = [&](int fd, void* buffer, uint32_t bytes, uint64_t offset) -> int64_t {
    entered.fetch_add(1);
    {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return release; });
    }
    const int64_t got = ::pread(fd, buffer, bytes, static_cast<off_t>(offset));
    left.fetch_add(1);
    return got;
  };
  DirectFile f(hooks);
  std::string error;
  // Four threads get four of the 64 requests stuck in the hook, and 60 stay queued when close is
  // called.
  ASSERT_TRUE(f.open(path, error, 4));
  AlignedBlock block(64 * 4096);
  for (uint64_t p = 0; p < 64; ++p) ASSERT_TRUE(f.submit(p * 4096, block.data + p * 4096, 4096, p, error));
  while (entered.load() < 4) std::this_thread::yield();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    f.close();
    closed = true;
  });
  // Gives close time to return too early, if it were to do so.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(closed.load());  // four reads are still held up
  {
    // Set under the mutex, so a thread between testing `release` and going to sleep cannot miss
    // the notification.
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  closer.join();
  // Equal counts mean that no read was still using the buffer when close returned.
  EXPECT_EQ(entered.load(), left.load());
  EXPECT_LT(entered.load(), 64);  // queued requests were cancelled, not read
  EXPECT_FALSE(f.is_open());
  DirectCompletion c;
  EXPECT_EQ(f.wait(&c, 8, -1), 0);
  // The reader opens again and works.
  ASSERT_TRUE(f.open(path, error, 1));
  // The hook stays in place after reopening; `release` is still true, so this read passes straight
  // through.
  ASSERT_TRUE(f.submit(0, block.data, 4096, 9, error));
  ASSERT_EQ(f.wait(&c, 1, 10000), 1);
  EXPECT_EQ(c.tag, 9u);
}

TEST(DirectFile, RefusedSubmitsGiveTheHookMessage) {
  TempDir dir;
  const std::string path = dir.file("f");
  write_whole_file(path, pattern_bytes(4096, 8));
  DirectFileHooks hooks;
  // Returning true lets the request go on to a normal read; returning false refuses it, and the
  // hook's text reaches the caller.
  hooks.submit = [](uint64_t, uint32_t, uint64_t tag, std::string& error) {
    if (tag == 1) return true;
    error = "refused";
    return false;
  };
  DirectFile f(hooks);
  std::string error;
  ASSERT_TRUE(f.open(path, error, 1));
  AlignedBlock block(4096);
  EXPECT_FALSE(f.submit(0, block.data, 4096, 2, error));
  EXPECT_EQ(error, "refused");
  EXPECT_TRUE(f.submit(0, block.data, 4096, 1, error));
  EXPECT_EQ(collect(f, 1).size(), 1u);
}

TEST(SteadyMicroseconds, MovesForwardInMicroseconds) {
  const double a = steady_microseconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double b = steady_microseconds();
  // A sleep may last longer than asked but not shorter, so there is a lower bound and no upper
  // one.
  EXPECT_GE(b - a, 2000.0);
}

}  // namespace
}  // namespace trevik::platform
