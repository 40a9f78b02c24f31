// DirectFile on Windows: overlapped reads started by the issuing threads and collected through
// the I/O completion port, with and without the file cache.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/direct_file.h"
#include "platform/file.h"
#include "win_support.h"

namespace trevik::platform {
namespace {

using testing::WinTempDir;

constexpr uint32_t kBlock = 4096;

// Gives each test a file of 64 full blocks and a 100-byte tail, the bytes it should hold, and a
// buffer with room for 65 whole blocks.
class DirectFileWin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    bytes_.resize(64 * kBlock + 100);  // the last block is partly filled
    // i * 7 alone repeats every 256 bytes and would make all blocks alike. Adding i >> 12, the
    // block number, makes neighbouring blocks differ, so a read that lands in the wrong place
    // shows up.
    for (size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
    path_ = dir_.file("blocks.bin");
    const int fd = file_create(path_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(file_write_all_at(fd, bytes_.data(), bytes_.size(), 0));
    file_close(fd);
    // VirtualAlloc returns page-aligned memory, which reads past the file cache need. The 65th
    // block is there because the tail is requested as a whole block.
    buffer_ = static_cast<uint8_t*>(::VirtualAlloc(nullptr, 65 * kBlock, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(buffer_, nullptr);
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when the buffer may not have been allocated.
    if (buffer_ != nullptr) ::VirtualFree(buffer_, 0, MEM_RELEASE);
  }
  WinTempDir dir_;
  std::vector<uint8_t> bytes_;
  std::string path_;
  uint8_t* buffer_ = nullptr;
};

TEST_F(DirectFileWin, EveryBlockComesBackThroughThePortWithItsTag) {
  for (const bool buffered : {true, false}) {
    DirectFile reader;
    std::string error;
    ASSERT_TRUE(reader.open(path_, error, 4, buffered)) << error;
    EXPECT_EQ(reader.unbuffered(), !buffered);
    EXPECT_EQ(reader.size(), bytes_.size());
    // Cleared on each pass, so the unbuffered pass cannot succeed on bytes left by the buffered
    // one.
    std::memset(buffer_, 0, 65 * kBlock);
    // Block b goes to the same offset in the buffer as in the file, whatever order the reads
    // finish in. The tags run from 1000 to 1064.
    for (uint64_t b = 0; b < 65; ++b) ASSERT_TRUE(reader.submit(b * kBlock, buffer_ + b * kBlock, kBlock, 1000 + b, error));
    std::set<uint64_t> tags;
    DirectCompletion got[8];
    while (tags.size() < 65) {
      // A wait may hand back fewer than eight completions, so the loop runs until 65 different
      // tags have been seen.
      const int n = reader.wait(got, 8, 20000);
      ASSERT_GT(n, 0);
      for (int i = 0; i < n; ++i) {
        EXPECT_TRUE(got[i].ok);
        // Tag 1064 is the last block: 4096 bytes are requested but the file ends after 100. That
        // short read is still a success.
        EXPECT_EQ(got[i].bytes, got[i].tag == 1064 ? 100u : kBlock) << got[i].tag;
        // insert() reports false for a tag already in the set, which catches a completion
        // delivered twice.
        EXPECT_TRUE(tags.insert(got[i].tag).second);
      }
    }
    EXPECT_EQ(std::memcmp(buffer_, bytes_.data(), bytes_.size()), 0);
    // With a timeout of 0 this asks whether anything is left over, and nothing may be.
    EXPECT_EQ(reader.wait(got, 8, 0), 0);
  }
}

TEST_F(DirectFileWin, OneCompletionAtATimeKeepsTheRest) {
  DirectFile reader;
  std::string error;
  ASSERT_TRUE(reader.open(path_, error, 1)) << error;
  // Three reads are outstanding but each wait offers one slot, so completions that do not fit must
  // stay available for the next call.
  for (uint64_t b = 0; b < 3; ++b) ASSERT_TRUE(reader.submit(b * kBlock, buffer_ + b * kBlock, kBlock, b, error));
  std::set<uint64_t> tags;
  for (int i = 0; i < 3; ++i) {
    DirectCompletion one;
    ASSERT_EQ(reader.wait(&one, 1, 20000), 1);
    tags.insert(one.tag);
  }
  EXPECT_EQ(tags, (std::set<uint64_t>{0, 1, 2}));
}

TEST_F(DirectFileWin, RequestsAndOpensAreChecked) {
  DirectFile reader;
  std::string error;
  EXPECT_FALSE(reader.submit(0, buffer_, kBlock, 1, error));
  EXPECT_EQ(error, "DirectFile: not open");
  EXPECT_FALSE(reader.open(path_, error, 257));
  EXPECT_EQ(error, "DirectFile: workers must be 0 (default) or 1..256");
  EXPECT_FALSE(reader.open(dir_.file("missing.bin"), error));
  // rfind with position 0 tests for a prefix, so the text after the error number is left open.
  EXPECT_EQ(error.rfind("DirectFile: cannot open " + dir_.file("missing.bin") + " (error 2)", 0), 0u) << error;
  ASSERT_TRUE(reader.open(path_, error, 0)) << error;
  EXPECT_EQ(reader.issuing_threads(), kDirectDefaultWorkers);
  // In turn: no bytes, a length that is not a whole number of blocks, a file offset of 100, and a
  // buffer address one byte off.
  for (const auto& [offset, bytes, at] : {std::tuple<uint64_t, uint32_t, size_t>{0, 0, 0}, {0, 4000, 0}, {100, kBlock, 0},
                                          {0, kBlock, 1}}) {
    EXPECT_FALSE(reader.submit(offset, buffer_ + at, bytes, 1, error));
    EXPECT_EQ(error, "DirectFile: unaligned request");
  }
  // A request may cover several blocks as long as it is aligned. Its completion is not collected:
  // the reader is opened again right after it.
  EXPECT_TRUE(reader.submit(kBlock, buffer_, 2 * kBlock, 1, error));
  ASSERT_TRUE(reader.open(path_, error, 256)) << error;
  EXPECT_EQ(reader.issuing_threads(), 256u);
}

TEST_F(DirectFileWin, WakeEndsABlockedWaitAndCloseEndsEverything) {
  DirectFile reader;
  std::string error;
  ASSERT_TRUE(reader.open(path_, error, 2)) << error;
  // The pause makes it likely that the main thread is already blocked in wait() when the wake
  // comes; the result is the same if it is not.
  std::thread waker([&] {
    ::Sleep(20);
    reader.wake();
  });
  DirectCompletion c;
  // A timeout of -1 sets no limit and no read was submitted, so the wake is what ends this wait.
  ASSERT_EQ(reader.wait(&c, 1, -1), 1);
  waker.join();
  EXPECT_EQ(c.tag, kDirectWakeTag);
  EXPECT_TRUE(c.ok);
  // These reads are left uncollected, so close() has to deal with requests still under way and
  // with finished ones nobody fetched.
  for (uint64_t b = 0; b < 64; ++b) ASSERT_TRUE(reader.submit(b * kBlock, buffer_ + b * kBlock, kBlock, b, error));
  reader.close();
  EXPECT_FALSE(reader.is_open());
  EXPECT_EQ(reader.wait(&c, 1, -1), 0);  // closed: at once, nothing of the old file
  EXPECT_EQ(reader.size(), 0u);
  // Open again after close.
  ASSERT_TRUE(reader.open(path_, error, 1)) << error;
  ASSERT_TRUE(reader.submit(0, buffer_, kBlock, 5, error));
  ASSERT_EQ(reader.wait(&c, 1, 20000), 1);
  // Tag 5 was also used before the close, so the single completion collected here has to belong to
  // the new read.
  EXPECT_EQ(c.tag, 5u);
}

TEST_F(DirectFileWin, TheReadHookStandsForTheSystemRead) {
  DirectFileHooks hooks;
  // Fails the read at the second block and passes the others to the real file, which gives one
  // good and one failed completion.
  hooks.read = [](int fd, void* buffer, uint32_t bytes, uint64_t offset) -> int64_t {
    if (offset == kBlock) return -1;
    return file_read_exact_at(fd, buffer, bytes, offset) ? bytes : -1;
  };
  DirectFile reader(hooks);
  std::string error;
  // A single issuing thread runs the hook for one request after the other, which the order of tags
  // 7 and 8 checked below relies on.
  ASSERT_TRUE(reader.open(path_, error, 1)) << error;
  ASSERT_TRUE(reader.submit(0, buffer_, kBlock, 7, error));
  ASSERT_TRUE(reader.submit(kBlock, buffer_ + kBlock, kBlock, 8, error));
  DirectCompletion got[2];
  int n = 0;
  while (n < 2) {
    // Each call fills the slots still free, since both completions may arrive together or one by
    // one.
    const int more = reader.wait(got + n, 2 - n, 20000);
    ASSERT_GT(more, 0);
    n += more;
  }
  EXPECT_EQ(got[0].tag, 7u);
  EXPECT_TRUE(got[0].ok);
  EXPECT_EQ(got[1].tag, 8u);
  // The failed read still produces a completion with its tag, so a caller can tell which request
  // went wrong.
  EXPECT_FALSE(got[1].ok);
  EXPECT_EQ(std::memcmp(buffer_, bytes_.data(), kBlock), 0);
}

}  // namespace
}  // namespace trevik::platform
