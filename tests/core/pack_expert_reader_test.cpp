/*
 * Reads byte ranges of a pack file through PackExpertReader and compares them with the same bytes
 * kept in memory. PackFixture makes the file and its in-memory copy; Destinations supplies the
 * jobs, with guard bytes around each target. A test opens the reader with a path for the
 * DirectFile and an ordinary descriptor, submits a batch, waits, then compares. Hooks or a path
 * that does not exist force the fallbacks, which must give the same bytes. The cutting of a job
 * into aligned chunks is tested separately, without any file.
 */
#include "core/pack_expert_reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "pack/pack_file.h"
#include "platform/file.h"
#include "tools/packgen/packgen.h"

namespace trevik::core {
namespace {

// A pack-sized file of seeded bytes in a fresh folder on tmpfs (/dev/shm)
// when the machine has one, else in the temporary folder.
class PackFixture {
 public:
  // The generator is seeded, so the same size and seed give the same bytes in each run.
  explicit PackFixture(uint64_t bytes, uint32_t seed = 11) {
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    // mkdtemp writes the chosen name over the X characters in place, so it needs a writable
    // string. The folder is remembered only once it has been created.
    std::string pattern = base + "/trevik-pack-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    path_ = dir_ + "/model.trevik";
    std::mt19937 gen(seed);
    data_.resize(bytes);
    for (auto& c : data_) c = static_cast<char>(gen());
    // The stream is a temporary that closes at the end of this statement, so all bytes have been
    // written out before the file is opened for reading below.
    std::ofstream(path_, std::ios::binary).write(data_.data(), static_cast<std::streamsize>(data_.size()));
    fd_ = platform::file_open_read(path_);
  }
  // The fixture closes the descriptor it lends to readers, so it must outlive them; the tests
  // declare it before the reader. The error_code form keeps remove_all from throwing out of a
  // destructor.
  ~PackFixture() {
    platform::file_close(fd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  const char* at(uint64_t offset) const { return data_.data() + offset; }

 private:
  std::string dir_, path_;
  std::string data_;
  int fd_ = -1;
};

// Destination blocks with guard bytes on both sides, so that a copy that runs
// long or lands one byte off shows.
struct Destinations {
  static constexpr size_t kGuard = 64;
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<ExpertReadJob> jobs;
  // The block holds guard, misalignment, data and guard. The shift moves the target off the
  // block's own alignment, as real destinations need not be aligned.
  void add(uint64_t offset, uint64_t bytes, size_t misalign = 3) {
    // Growing the outer vector moves the blocks but not their heap storage, so the pointers in
    // earlier jobs stay valid.
    blocks.emplace_back(bytes + 2 * kGuard + misalign, uint8_t{0xA5});
    jobs.push_back(ExpertReadJob{offset, bytes, blocks.back().data() + kGuard + misalign});
  }
  void expect_matches(const PackFixture& pack) const {
    for (size_t i = 0; i < jobs.size(); ++i) {
      const auto* dest = static_cast<const uint8_t*>(jobs[i].destination);
      EXPECT_EQ(std::memcmp(dest, pack.at(jobs[i].offset), jobs[i].bytes), 0) << "job " << i;
      for (size_t g = 1; g <= kGuard; ++g) {
        // The cast makes the index signed before it is negated; a negated size_t would be a huge
        // positive number.
        ASSERT_EQ(dest[-static_cast<ptrdiff_t>(g)], 0xA5) << "job " << i;
        ASSERT_EQ(dest[jobs[i].bytes + g - 1], 0xA5) << "job " << i;
      }
    }
  }
};

// The job covers bytes 5000 to 3150728. The first read starts at 4096, so 904 bytes are skipped
// and 1048576 - 904 = 1047672 copied. The last one starts at 3149824 and needs 904 bytes, but
// reads a full 4096.
TEST(CutExpertRead, ThreeMiBAtOffset5000) {
  // One byte is enough here: the cutter only computes addresses and nothing is copied.
  std::vector<uint8_t> dest(1);
  std::vector<ReadChunk> chunks;
  cut_expert_read(ExpertReadJob{5000, 3145728, dest.data()}, chunks);
  ASSERT_EQ(chunks.size(), 4u);
  const uint64_t starts[] = {4096, 1052672, 2101248, 3149824};
  const uint32_t reads[] = {1048576, 1048576, 1048576, 4096};
  const uint32_t skips[] = {904, 0, 0, 0};
  const uint32_t copies[] = {1047672, 1048576, 1048576, 904};
  uint64_t dest_offset = 0;
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(chunks[i].file_offset, starts[i]) << i;
    EXPECT_EQ(chunks[i].read_bytes, reads[i]) << i;
    EXPECT_EQ(chunks[i].skip, skips[i]) << i;
    EXPECT_EQ(chunks[i].copy_bytes, copies[i]) << i;
    EXPECT_EQ(chunks[i].destination, dest.data() + dest_offset) << i;
    dest_offset += copies[i];
  }
  EXPECT_EQ(dest_offset, 3145728u);
}

TEST(CutExpertRead, SmallAndEmptyJobs) {
  std::vector<uint8_t> dest(1);
  struct Case {
    uint64_t offset, bytes;
    size_t chunks;
    uint64_t first_offset;
    uint32_t first_read, first_skip, first_copy;
  };
  // An empty job gives no chunk. Bytes 4090 to 4100 cross a 4 KiB boundary, so two blocks are read
  // for 10 bytes. One byte more than 1 MiB needs a second chunk.
  for (const Case c : {Case{8192, 0, 0, 0, 0, 0, 0}, Case{4100, 10, 1, 4096, 4096, 4, 10},
                       Case{4090, 10, 1, 0, 8192, 4090, 10}, Case{1 << 20, 1 << 20, 1, 1 << 20, 1 << 20, 0, 1 << 20},
                       Case{0, (1 << 20) + 1, 2, 0, 1 << 20, 0, 1 << 20}}) {
    SCOPED_TRACE(c.offset * 1000 + c.bytes);
    std::vector<ReadChunk> chunks;
    cut_expert_read(ExpertReadJob{c.offset, c.bytes, dest.data()}, chunks);
    ASSERT_EQ(chunks.size(), c.chunks);
    // With no chunks there is no first element to look at.
    if (c.chunks == 0) continue;
    EXPECT_EQ(chunks[0].file_offset, c.first_offset);
    EXPECT_EQ(chunks[0].read_bytes, c.first_read);
    EXPECT_EQ(chunks[0].skip, c.first_skip);
    EXPECT_EQ(chunks[0].copy_bytes, c.first_copy);
  }
}

// Waiting is allowed both before open and with nothing submitted, so callers need not track
// whether a batch is pending.
TEST(PackExpertReader, WaitWithoutABatchIsTrue) {
  PackFixture pack(8192);
  PackExpertReader reader;
  std::string error;
  EXPECT_TRUE(reader.wait(error));
  ASSERT_TRUE(reader.open(pack.path(), pack.fd(), error)) << error;
  EXPECT_TRUE(reader.wait(error));
  EXPECT_TRUE(reader.direct_file().is_open());
  EXPECT_FALSE(reader.direct_file().unbuffered());
}

// A batch with the 3 MiB job at offset 5000 and enough small jobs that every
// slot is reused, read through the DirectFile with no fault, with refused
// submits, with failed reads and with short reads: the copies are the same.
TEST(PackExpertReader, BatchesAreExactThroughEveryFallback) {
  PackFixture pack(5 << 20);
  enum Fault { kNone, kRefuseSomeSubmits, kFailSomeReads, kShortReads, kFailAllReads };
  for (const Fault fault : {kNone, kRefuseSomeSubmits, kFailSomeReads, kShortReads, kFailAllReads}) {
    SCOPED_TRACE(fault);
    // The counters are atomic so that the hooks can be called from another thread than the test's.
    std::atomic<int> direct_reads{0}, submits{0};
    platform::DirectFileHooks hooks;
    // Returning false refuses the submit. Under kRefuseSomeSubmits these are calls 0, 3, 6 and so
    // on, so the very first one already takes the fallback.
    hooks.submit = [&](uint64_t, uint32_t, uint64_t, std::string& error) {
      if (fault == kRefuseSomeSubmits && submits.fetch_add(1) % 3 == 0) {
        error = "refused";
        return false;
      }
      return true;
    };
    // Odd-numbered reads fail under kFailSomeReads. For a short read the real pread runs first and
    // only the returned count is lowered to 200, which obliges the reader to fetch the rest.
    hooks.read = [&](int fd, void* buffer, uint32_t bytes, uint64_t offset) -> int64_t {
      const int n = direct_reads.fetch_add(1);
      if (fault == kFailAllReads || (fault == kFailSomeReads && n % 2 == 1)) return -1;
      const int64_t got = ::pread(fd, buffer, bytes, static_cast<off_t>(offset));
      if (fault == kShortReads && got > 200) return 200;
      return got;
    };
    PackExpertReader reader(hooks);
    std::string error;
    ASSERT_TRUE(reader.open(pack.path(), pack.fd(), error)) << error;
    Destinations d;
    d.add(5000, 3145728);
    std::mt19937 gen(5);
    for (int i = 0; i < 40; ++i) {
      // Sizes run from 1 to 70000, and the offset is drawn below the file size less the job's
      // size, so no random job passes the end.
      const uint64_t bytes = gen() % 70000 + 1;
      d.add(gen() % ((5 << 20) - bytes), bytes, i % 5);
    }
    // The fully aligned case: offset and length are whole 4 KiB blocks and nothing has to be
    // skipped.
    d.add(4096, 4096, 0);
    d.add((5 << 20) - 100, 100);  // ends at the end of the file
    reader.submit(d.jobs);
    ASSERT_TRUE(reader.wait(error)) << error;
    d.expect_matches(pack);
    // The big job gives 4 chunks and the 42 small ones give one each, 46 in all.
    EXPECT_GT(direct_reads.load(), 16);  // slots were refilled
    // The reader takes the next batch the same way.
    Destinations again;
    again.add(123, 456789);
    reader.submit(again.jobs);
    ASSERT_TRUE(reader.wait(error));
    again.expect_matches(pack);
  }
}

// A failed wait on the completions: the batch is finished with ordinary reads
// and the DirectFile is given up for good.
TEST(PackExpertReader, AFailedCompletionWaitMovesToOrdinaryReadsForGood) {
  PackFixture pack(5 << 20);
  std::atomic<int> waits{0};
  platform::DirectFileHooks hooks;
  // Only the third wait fails, so the failure comes in the middle of the batch, with later chunks
  // still to be finished.
  hooks.fail_wait = [&] { return waits.fetch_add(1) == 2; };
  PackExpertReader reader(hooks);
  std::string error;
  ASSERT_TRUE(reader.open(pack.path(), pack.fd(), error));
  Destinations d;
  d.add(5000, 3145728);
  // Each offset lies i bytes past a 4 KiB boundary, which varies the skip. The last job ends near
  // 4.4 million, inside the 5 MiB file.
  for (int i = 0; i < 30; ++i) d.add(4096 * 37 * i + i, 50000 + i);
  reader.submit(d.jobs);
  ASSERT_TRUE(reader.wait(error)) << error;
  d.expect_matches(pack);
  EXPECT_FALSE(reader.direct_file().is_open());
  // The count is frozen here: if it is unchanged after another batch, the reader did not go back
  // to waiting on the DirectFile.
  const int waits_then = waits.load();
  Destinations next;
  next.add(77, 1 << 20);
  reader.submit(next.jobs);
  ASSERT_TRUE(reader.wait(error));
  next.expect_matches(pack);
  EXPECT_EQ(waits.load(), waits_then);  // no DirectFile any more
}

TEST(PackExpertReader, AJobPastTheEndFailsItsBatchOnly) {
  PackFixture pack(1 << 20);
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct);
    PackExpertReader reader;
    std::string error;
    // A path that does not exist leaves only the descriptor, so the same failure is checked on
    // both routes.
    ASSERT_TRUE(reader.open(direct ? pack.path() : pack.path() + ".missing", pack.fd(), error)) << error;
    Destinations bad;
    bad.add(1000, 2000);
    // This job starts 100 bytes before the end and asks for 200. The other job of the batch is
    // fine, yet wait reports the batch as a whole.
    bad.add((1 << 20) - 100, 200);
    reader.submit(bad.jobs);
    EXPECT_FALSE(reader.wait(error));
    EXPECT_EQ(error, "cannot read an expert from the pack");
    Destinations good;
    good.add(5000, 300000);
    reader.submit(good.jobs);
    // The text of the failed batch is still in the string, so it is emptied to show that a good
    // wait writes nothing.
    error.clear();
    EXPECT_TRUE(reader.wait(error)) << error;
    EXPECT_TRUE(error.empty());
    good.expect_matches(pack);
  }
}

TEST(PackExpertReader, WithoutTheDirectFileWarnsOnceAndReadsThroughTheFileCache) {
  PackFixture pack(4 << 20);
  const std::string missing = pack.path() + ".elsewhere";
  ::testing::internal::CaptureStderr();
  {
    PackExpertReader reader;
    std::string error;
    ASSERT_TRUE(reader.open(missing, pack.fd(), error)) << error;
    // open still succeeds without the DirectFile, because the ordinary descriptor can serve the
    // reads.
    EXPECT_FALSE(reader.direct_file().is_open());
    for (int batch = 0; batch < 3; ++batch) {
      Destinations d;
      d.add(5000, 3145728 - 5000 * batch);
      d.add(17, 1);
      reader.submit(d.jobs);
      ASSERT_TRUE(reader.wait(error));
      d.expect_matches(pack);
    }
  }
  // The reader is gone by now, so the captured text covers its whole life: three batches and one
  // warning. Error 2 is ENOENT.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "trevik: warning: file experts read through the file cache: DirectFile: cannot open " + missing +
                     " (error 2)\n");
}

TEST(PackExpertReader, DestructionWithABatchInFlightFinishesIt) {
  PackFixture pack(4 << 20);
  // The targets are declared outside the reader's scope, since its destructor may still be filling
  // them.
  Destinations d;
  d.add(0, 4 << 20);
  {
    PackExpertReader reader;
    std::string error;
    ASSERT_TRUE(reader.open(pack.path(), pack.fd(), error));
    reader.submit(d.jobs);
  }
  // No wait was called. If the destructor returned early, the blocks could be incomplete or be
  // written to after they are freed.
  d.expect_matches(pack);
}

// Expert blobs of a real pack's "experts" section, placed by the pack's own
// section table, come out as the section reader reads them.
TEST(PackExpertReader, ReadsBlobsOfAPacksExpertsSection) {
  // The empty fixture serves only for its folder, which is removed with everything in it even when
  // an ASSERT ends the test early.
  PackFixture scratch(0);
  const std::string path = scratch.path() + ".pack";
  tools::packgen::PackSpec spec;
  // 7 << 19 is 3.5 MiB, room for the 3 MiB blob at offset 5000.
  std::vector<uint8_t> experts(uint64_t{7} << 19);
  std::mt19937 gen(9);
  for (auto& b : experts) b = static_cast<uint8_t>(gen());
  spec.sections.emplace_back("experts", experts);
  std::string error;
  ASSERT_TRUE(tools::packgen::write_pack(spec, path, error)) << error;
  pack::PackFile pack_file;
  ASSERT_TRUE(pack_file.open(path, error)) << error;
  const pack::PackSection section = pack_file.section("experts");
  ASSERT_TRUE(section.valid());
  ASSERT_EQ(section.size(), experts.size());
  const int fd = platform::file_open_read(path);
  ASSERT_GE(fd, 0);
  {
    PackExpertReader reader;
    ASSERT_TRUE(reader.open(path, fd, error)) << error;
    const uint64_t blobs[][2] = {{5000, 3145728}, {0, 4096}, {experts.size() - 999, 999}, {123457, 77}};
    std::vector<std::vector<uint8_t>> got;
    std::vector<ExpertReadJob> jobs;
    for (const auto& blob : blobs) got.emplace_back(blob[1]);
    // Jobs take offsets in the file, so the section's own offset is added. read_at below counts
    // from the start of the section and gets the bare blob offset.
    for (size_t i = 0; i < got.size(); ++i) jobs.push_back({section.offset + blobs[i][0], blobs[i][1], got[i].data()});
    reader.submit(jobs);
    ASSERT_TRUE(reader.wait(error)) << error;
    for (size_t i = 0; i < got.size(); ++i) {
      std::vector<uint8_t> want(blobs[i][1]);
      ASSERT_TRUE(section.read_at(blobs[i][0], want.data(), want.size(), error)) << error;
      EXPECT_EQ(got[i], want) << i;
      // The first comparison shows that both readers agree; this one, against the source bytes,
      // would catch them being wrong in the same way.
      EXPECT_EQ(std::memcmp(got[i].data(), experts.data() + blobs[i][0], blobs[i][1]), 0) << i;
    }
  }
  // The inner scope has already destroyed the reader, so nothing uses the descriptor any more.
  platform::file_close(fd);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace trevik::core
