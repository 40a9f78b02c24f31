/*
 * Runs the file layer against the real system: positional reads and writes, direct opens, streams,
 * mappings, folder listings, path rules and text conversion. Files that a test creates lie in its
 * own temporary folder, and results are compared with known bytes or with direct system calls.
 * Descriptor calls report failure as -1 or false, and map_file_range can also fill an error text.
 * Whether an unbuffered open succeeds is up to the file system, so those tests check the bytes
 * read in either mode or skip when the file system they need is not there.
 */
#include <chrono>
#include "platform/file.h"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "test_support.h"

namespace trevik::platform {
namespace {

using testing::read_whole_file;
using testing::TempDir;
using testing::write_whole_file;

// Seeded, so a failing run can be repeated with the same bytes.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// A path that cannot be examined counts as not tmpfs, so a machine without /dev/shm leads to a
// skip and not to a failure.
bool is_tmpfs(const std::string& path) {
  struct statfs fs;
  return ::statfs(path.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

struct AlignedBuffer {
  // Sizes should be multiples of 4096, as older C rules for aligned_alloc ask; the tests use 4, 16
  // and 64 KiB. The memory is not initialised.
  explicit AlignedBuffer(size_t n) : p(static_cast<uint8_t*>(std::aligned_alloc(4096, n))) {}
  ~AlignedBuffer() { std::free(p); }
  // Freed by the destructor, so a buffer must have one owner and not be copied.
  uint8_t* p;
};

// The state readers the callers outside this layer use in place of stat: links followed,
// folders sized but not regular, a FIFO neither sized as a file nor regular.
TEST(FileState, PathsAndDescriptorsTellRegularFilesFromTheRest) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string file = dir.file("data.bin");
  write_whole_file(file, std::string(1234, 'x'));
  ASSERT_EQ(::symlink(file.c_str(), dir.file("link").c_str()), 0);
  // The FIFO has no writer, so a state reader that opened it for blocking reads would hang here.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  uint64_t size = 0;
  bool regular = false;
  ASSERT_TRUE(path_state(file, size, &regular));
  EXPECT_EQ(size, 1234u);
  EXPECT_TRUE(regular);
  // Cleared so that the value from the call before cannot pass for a new result.
  size = 0;
  ASSERT_TRUE(path_state(dir.file("link"), size, &regular));
  EXPECT_EQ(size, 1234u);
  EXPECT_TRUE(regular);
  ASSERT_TRUE(path_state(dir.path(), size, &regular));
  EXPECT_FALSE(regular);
  // The regular flag may be left out.
  ASSERT_TRUE(path_state(dir.file("fifo"), size));
  ASSERT_TRUE(path_state(dir.file("fifo"), size, &regular));
  EXPECT_FALSE(regular);
  EXPECT_FALSE(path_state(dir.file("missing"), size, &regular));
  const int fd = file_open_read(file);
  ASSERT_GE(fd, 0);
  size = 0;
  ASSERT_TRUE(descriptor_state(fd, size, &regular));
  EXPECT_EQ(size, 1234u);
  EXPECT_TRUE(regular);
  file_close(fd);
  // A bad descriptor is reported as false, not as an empty file.
  EXPECT_FALSE(descriptor_state(-1, size, &regular));
}

// Reads carry their own offset, so threads sharing a descriptor do not disturb one another through
// a common file position.
TEST(FileRead, EightThreadsReadOneDescriptorByteExact) {
  TempDir dir;
  const std::string path = dir.file("data.bin");
  const std::string bytes = random_bytes(8 << 20, 1);
  write_whole_file(path, bytes);
  const int fd = file_open_read(path);
  ASSERT_GE(fd, 0);
  std::vector<std::thread> threads;
  // Each thread writes just its own slot, and the slots are read after the joins, so no lock is
  // needed.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      std::mt19937 gen(100 + t);
      std::vector<char> buf(256 << 10);
      for (int i = 0; i < 300; ++i) {
        const uint64_t len = gen() % buf.size() + 1;
        // Keeps the range inside the file: a length of 262144 allows offsets from 0 to 8126464,
        // the last of which ends exactly at 8 MiB.
        const uint64_t off = gen() % (bytes.size() - len + 1);
        if (!file_read_exact_at(fd, buf.data(), len, off) ||
            std::memcmp(buf.data(), bytes.data() + off, len) != 0)
          ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  file_close(fd);
}

TEST(FileRead, EndOfFileAndShortReads) {
  TempDir dir;
  const std::string path = dir.file("small");
  write_whole_file(path, "0123456789AB");
  const int fd = file_open_read(path);
  ASSERT_GE(fd, 0);
  char buf[32] = {};
  EXPECT_EQ(file_read_at(fd, buf, 8, 8), 4);  // only 4 bytes left
  EXPECT_EQ(std::string(buf, 4), "89AB");
  // At or past the end the answer is 0, which sets the end of the file apart from an error's -1.
  EXPECT_EQ(file_read_at(fd, buf, 8, 12), 0);
  EXPECT_EQ(file_read_at(fd, buf, 8, 1000), 0);
  // The exact form treats a short read as failure: 4 of 8 bytes is not enough.
  EXPECT_FALSE(file_read_exact_at(fd, buf, 8, 8));
  EXPECT_FALSE(file_read_exact_at(fd, buf, 1, 12));
  // Nothing is asked for, so nothing is missing, even at the end of the file.
  EXPECT_TRUE(file_read_exact_at(fd, buf, 0, 12));
  EXPECT_TRUE(file_read_exact_at(fd, buf, 12, 0));
  EXPECT_EQ(std::string(buf, 12), "0123456789AB");
  file_close(fd);
}

TEST(FileRead, BadDescriptorsFail) {
  char buf[8];
  // Each call must report the bad descriptor or path through its return value, without crashing.
  EXPECT_EQ(file_read_at(-1, buf, 8, 0), -1);
  EXPECT_FALSE(file_read_exact_at(-1, buf, 8, 0));
  EXPECT_FALSE(file_write_all_at(-1, buf, 8, 0));
  EXPECT_FALSE(file_sync(-1));
  EXPECT_EQ(file_reopen_overlapped(-1), -1);
  EXPECT_EQ(file_descriptor_from_handle(-1), -1);
  EXPECT_EQ(file_open_read("/nonexistent/trevik/file"), -1);
  EXPECT_EQ(file_open_direct("/nonexistent/trevik/file"), -1);
  file_close(-1);  // ignored
}

TEST(FileWrite, PositionalWritesAndHoles) {
  TempDir dir;
  const std::string path = dir.file("out");
  const int fd = file_create(path);
  ASSERT_GE(fd, 0);
  // Written before the head, leaving bytes 4 to 9 as a hole that reads back as zeros.
  EXPECT_TRUE(file_write_all_at(fd, "tail", 4, 10));
  EXPECT_TRUE(file_write_all_at(fd, "head", 4, 0));
  // A write of no bytes succeeds and does not stretch the file to 100 bytes.
  EXPECT_TRUE(file_write_all_at(fd, "", 0, 100));
  EXPECT_TRUE(file_sync(fd));
  file_close(fd);
  // The length is given because the text holds zero bytes: 4 for the head, 6 for the hole and 4
  // for the tail.
  EXPECT_EQ(read_whole_file(path), std::string("head\0\0\0\0\0\0tail", 14));
  // Creating again truncates.
  const int again = file_create(path);
  ASSERT_GE(again, 0);
  file_close(again);
  // Starts at 99, so a call that left it untouched would be noticed.
  uint64_t size = 99;
  ASSERT_TRUE(file_size(path, size));
  EXPECT_EQ(size, 0u);
  // A descriptor opened for writing only cannot be read.
  const int wfd = file_create(path);
  char c;
  EXPECT_EQ(file_read_at(wfd, &c, 1, 0), -1);
  file_close(wfd);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The owner can read and write a new file; group and others must not be able to write it.
  EXPECT_EQ(st.st_mode & 0600, 0600u);
  EXPECT_EQ(st.st_mode & 0022, 0u);
}

TEST(FileDirect, FallsBackToBufferedWhereRefused) {
  // procfs refuses unbuffered opens; the open must still give a working descriptor.
  const std::string path = "/proc/version";
  const std::string expected = read_whole_file(path);
  ASSERT_FALSE(expected.empty());
  const int base = file_open_read(path);
  // Both ways to an unbuffered descriptor, by path and from an open descriptor, must fall back in
  // the same manner.
  for (int fd : {file_open_direct(path), file_reopen_overlapped(base)}) {
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(file_is_unbuffered(fd));
    AlignedBuffer buf(4096);
    // procfs files report a size of 0, so the length is known just from reading; asking for 4096
    // gives back the length of the text.
    ASSERT_EQ(file_read_at(fd, buf.p, 4096, 0), static_cast<int64_t>(expected.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.p), expected.size()), expected);
    file_close(fd);
  }
  // The reopened descriptor is separate, and closing it does not close the base.
  file_close(base);
}

TEST(FileDirect, ReadsOnTmpfs) {
  // Older kernels refuse unbuffered opens on tmpfs and newer ones take them:
  // either way the reads are byte-exact.
  if (!is_tmpfs("/dev/shm")) GTEST_SKIP() << "no tmpfs at /dev/shm";
  TempDir dir("/dev/shm");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("direct.bin");
  const std::string bytes = random_bytes(64 << 10, 2);
  write_whole_file(path, bytes);
  // The first pass opens by path, the second reopens a buffered descriptor.
  for (int pass = 0; pass < 2; ++pass) {
    const int base = file_open_read(path);
    const int fd = pass == 0 ? file_open_direct(path) : file_reopen_overlapped(base);
    ASSERT_GE(fd, 0) << pass;
    AlignedBuffer buf(16 << 10);
    // Offset, length and buffer address are all multiples of 4096, as unbuffered reads may demand.
    ASSERT_TRUE(file_read_exact_at(fd, buf.p, 16 << 10, 8192));
    EXPECT_EQ(std::memcmp(buf.p, bytes.data() + 8192, 16 << 10), 0);
    file_close(fd);
    file_close(base);
  }
}

TEST(FileDirect, AlignedReadsOnADiskFileSystem) {
  TempDir dir;
  if (is_tmpfs(dir.path())) GTEST_SKIP() << "the temporary folder is on tmpfs";
  const std::string path = dir.file("direct.bin");
  const std::string bytes = random_bytes(1 << 20, 3);
  write_whole_file(path, bytes);
  const int fd = file_open_direct(path);
  ASSERT_GE(fd, 0);
  const int second = file_reopen_overlapped(fd);
  ASSERT_GE(second, 0);
  // Reopening must end in the same mode as the first open, whichever mode the file system allowed.
  EXPECT_EQ(file_is_unbuffered(fd), file_is_unbuffered(second));
  AlignedBuffer buf(64 << 10);
  for (int which : {fd, second}) {
    // The last offset is 983040, where a 64 KiB read ends exactly at the end of the 1 MiB file.
    for (uint64_t off : {uint64_t{0}, uint64_t{4096}, uint64_t{(1 << 20) - (64 << 10)}}) {
      ASSERT_TRUE(file_read_exact_at(which, buf.p, 64 << 10, off));
      EXPECT_EQ(std::memcmp(buf.p, bytes.data() + off, 64 << 10), 0) << off;
    }
    // At the end of the file an aligned read returns 0.
    EXPECT_EQ(file_read_at(which, buf.p, 4096, 1 << 20), 0);
  }
  file_close(second);
  file_close(fd);
}

TEST(FileStream, OpenSeekAndDescriptor) {
  TempDir dir;
  const std::string path = dir.file("stream");
  std::FILE* f = file_fopen(path, "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_GE(stream_descriptor(f), 0);
  // Seeking past the end of an empty file and then writing leaves five zero bytes before the x.
  EXPECT_EQ(stream_seek(f, 5, SEEK_SET), 0);
  std::fputs("x", f);
  std::fclose(f);
  EXPECT_EQ(read_whole_file(path), std::string("\0\0\0\0\0x", 6));
  EXPECT_EQ(file_fopen(dir.file("missing"), "rb"), nullptr);
  // A failed file_fopen can be passed straight on: null gives -1.
  EXPECT_EQ(stream_descriptor(nullptr), -1);
}

TEST(FileMap, RangesAndErrors) {
  TempDir dir;
  const std::string path = dir.file("twelve");
  write_whole_file(path, "0123456789AB");
  const std::string empty = dir.file("empty");
  write_whole_file(empty, "");
  const struct {
    std::string path;
    // Offset, then length, where length 0 means up to the end of the file. {4, 3} gives "456" and
    // {4, 0} gives "456789AB".
    FileRange range;
    const char* expect_bytes;  // null: failure expected
    std::string expect_error;
  } cases[] = {
      {path, {0, 0}, "0123456789AB", ""},
      {path, {4, 3}, "456", ""},
      {path, {4, 0}, "456789AB", ""},
      {path, {10, 2}, "AB", ""},
      {path, {12, 0}, nullptr, "cannot map an empty range of " + path},
      {path, {10, 5}, nullptr, "cannot map a range past the end of " + path},
      {path, {13, 0}, nullptr, "cannot map a range past the end of " + path},
      {empty, {0, 0}, nullptr, "cannot map an empty range of " + empty},
      {dir.file("none"), {0, 0}, nullptr, "cannot open " + dir.file("none")},
  };
  for (const auto& c : cases) {
    std::string error;
    auto m = map_file_range(c.path, &error, c.range);
    if (c.expect_bytes == nullptr) {
      EXPECT_FALSE(m.has_value()) << c.expect_error;
      EXPECT_EQ(error, c.expect_error);
      continue;
    }
    ASSERT_TRUE(m.has_value()) << error;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->data), m->size), c.expect_bytes);
    EXPECT_EQ(m->file_size, 12u);
    // The view covers the whole file even for a part range: a mapping has to start on a page
    // boundary, and offsets such as 4 or 10 do not. data points to the wanted byte inside the
    // view.
    EXPECT_EQ(m->view_bytes, 12u);
    EXPECT_EQ(m->data, static_cast<const uint8_t*>(m->view) + c.range.offset);
  }
  EXPECT_FALSE(map_file_range(empty).has_value());  // no error string: no crash
}

TEST(FileMap, MoveTransfersAndCloseZeroes) {
  TempDir dir;
  const std::string path = dir.file("f");
  write_whole_file(path, "hello");
  auto m = map_file_range(path);
  ASSERT_TRUE(m.has_value());
  MappedFile moved = std::move(*m);
  // The source gives up its pointers, which leaves one owner of the view.
  EXPECT_EQ(m->view, nullptr);
  EXPECT_EQ(m->data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(moved.data), moved.size), "hello");
  // The view outlives the file's name.
  ASSERT_TRUE(file_remove(path));
  // On Linux removing the name does not end the mapping; the contents last as long as something
  // maps them.
  EXPECT_EQ(moved.data[4], 'o');
  moved.close();
  // close clears the pointer and the sizes together, so a closed object does not look like a valid
  // range.
  EXPECT_EQ(moved.view, nullptr);
  EXPECT_EQ(moved.size, 0u);
  EXPECT_EQ(moved.file_size, 0u);
  EXPECT_EQ(moved.view_bytes, 0u);
}

TEST(FileDirectory, ListsRegularFilesWithTimes) {
  TempDir dir;
  write_whole_file(dir.file("a.txt"), "12345");
  write_whole_file(dir.file("b.bin"), "");
  // Folders are left out and not entered, so neither sub nor sub/inner may show up.
  ASSERT_TRUE(make_directories(dir.file("sub/deeper")));
  write_whole_file(dir.file("sub/inner"), "x");
  ASSERT_EQ(::symlink(dir.file("a.txt").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("gone").c_str(), dir.file("dangling").c_str()), 0);
  // 2020-01-01 00:00:00 UTC.
  const struct timespec times[2] = {{1577836800, 0}, {1577836800, 999999999}};
  // The second time is the write time. Its 999999999 nanoseconds must be cut off, not rounded up
  // to the next second.
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("a.txt").c_str(), times, 0), 0);

  // The stale entry must be gone afterwards: a listing replaces what the vector held.
  std::vector<DirEntry> entries = {{"stale", 1, 1}};
  ASSERT_TRUE(list_directory(dir.path(), entries));
  std::map<std::string, DirEntry> by_name;
  for (const auto& e : entries) by_name[e.name] = e;
  ASSERT_EQ(by_name.size(), 3u);  // a.txt, b.bin and the link to a.txt
  EXPECT_EQ(by_name["a.txt"].size, 5);
  // Times count seconds from 1601, which is 11644473600 before the Unix epoch, so the expected
  // value is 13222310400.
  EXPECT_EQ(by_name["a.txt"].mtime, 1577836800LL + 11644473600LL);
  // A link is listed with the size of its target, 5, while the dangling one is left out.
  EXPECT_EQ(by_name["link"].size, 5);
  EXPECT_EQ(by_name["b.bin"].size, 0);
  const int64_t now = file_clock_seconds();
  EXPECT_LE(std::llabs(by_name["b.bin"].mtime - now), 5);

  EXPECT_FALSE(list_directory(dir.file("missing"), entries));
  // A failed listing empties the vector too, so old entries cannot be taken for a result.
  EXPECT_TRUE(entries.empty());
}

TEST(FileDirectory, ClockCountsFrom1601) {
  // time() reads a coarse clock that can trail the real-time clock by a tick,
  // so the bounds come from the same clock the file layer reads.
  const auto unix_seconds = [] {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  const int64_t before = unix_seconds() + 11644473600LL;
  const int64_t now = file_clock_seconds();
  const int64_t after = unix_seconds() + 11644473600LL;
  // The readings before and after enclose the tested one, so the check holds even if the second
  // changes in between.
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

TEST(FileRemove, ConfirmsTheFileIsGone) {
  TempDir dir;
  write_whole_file(dir.file("f"), "x");
  ASSERT_TRUE(make_directories(dir.file("empty")));
  ASSERT_TRUE(make_directories(dir.file("full")));
  write_whole_file(dir.file("full/x"), "x");
  ASSERT_EQ(::symlink("nowhere", dir.file("dangling").c_str()), 0);
  // The result tells whether the path is gone, not whether something was deleted, so a file that
  // did not exist gives true. Order matters: the folder `full` has to survive its own case for the
  // path below full/x to run into a file.
  const struct {
    std::string path;
    bool result;
    bool exists_after;
  } cases[] = {
      {dir.file("never"), true, false},
      {dir.file("f"), true, false},
      {dir.file("empty"), true, false},
      {dir.file("full"), false, true},
      {dir.file("dangling"), true, false},
      {dir.file("full/x/below"), true, false},                    // a path under a file: nothing there
      {dir.path() + "/" + std::string(5000, 'n'), false, false},  // state cannot be read
  };
  for (const auto& c : cases) {
    // The path is cut to 80 characters because one of them is over 5000 long.
    EXPECT_EQ(file_remove(c.path), c.result) << c.path.substr(0, 80);
    EXPECT_EQ(file_exists(c.path), c.exists_after) << c.path.substr(0, 80);
  }
}

TEST(FileRename, ReplacesTheTarget) {
  TempDir dir;
  write_whole_file(dir.file("new.tmp"), "new");
  write_whole_file(dir.file("final"), "old contents");
  EXPECT_TRUE(file_rename(dir.file("new.tmp"), dir.file("final")));
  EXPECT_EQ(read_whole_file(dir.file("final")), "new");
  EXPECT_FALSE(file_exists(dir.file("new.tmp")));
  // A failed rename leaves the target as it was.
  EXPECT_FALSE(file_rename(dir.file("missing"), dir.file("final")));
  EXPECT_EQ(read_whole_file(dir.file("final")), "new");
}

TEST(FileRename, CopiesAcrossFileSystems) {
  TempDir disk;
  // A plain rename cannot cross file systems, so the test needs two different ones to reach the
  // copy.
  if (!is_tmpfs("/dev/shm") || is_tmpfs(disk.path())) GTEST_SKIP() << "needs tmpfs and a disk folder";
  TempDir shm("/dev/shm");
  const std::string bytes = random_bytes(3 << 20, 4);
  write_whole_file(shm.file("src"), bytes);
  write_whole_file(disk.file("dst"), "old");
  ASSERT_TRUE(file_rename(shm.file("src"), disk.file("dst")));
  EXPECT_EQ(read_whole_file(disk.file("dst")), bytes);
  // After a copy the source has to be deleted as well, or the call would not be a move.
  EXPECT_FALSE(file_exists(shm.file("src")));
  std::vector<DirEntry> left;
  ASSERT_TRUE(list_directory(disk.path(), left));
  ASSERT_EQ(left.size(), 1u);  // no temporary copy left behind
  EXPECT_EQ(left[0].name, "dst");
}

TEST(FileTouch, SetsTheWriteTimeToNow) {
  TempDir dir;
  write_whole_file(dir.file("f"), "x");
  // A time in 2001 lies far outside the 5 second tolerance, so a touch that did nothing would
  // fail.
  const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("f").c_str(), old_times, 0), 0);
  ASSERT_TRUE(file_touch(dir.file("f")));
  std::vector<DirEntry> entries;
  ASSERT_TRUE(list_directory(dir.path(), entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_LE(std::llabs(entries[0].mtime - file_clock_seconds()), 5);
  // Touching does not create the file.
  EXPECT_FALSE(file_touch(dir.file("missing")));
}

TEST(FileFolders, SizesExistenceAndFreeSpace) {
  TempDir dir;
  write_whole_file(dir.file("f"), "abc");
  uint64_t size = 0;
  EXPECT_TRUE(file_size(dir.file("f"), size));
  EXPECT_EQ(size, 3u);
  // A folder has no file size here, although file_exists accepts it.
  EXPECT_FALSE(file_size(dir.path(), size));
  EXPECT_FALSE(file_size(dir.file("missing"), size));
  EXPECT_TRUE(file_exists(dir.path()));
  EXPECT_FALSE(file_exists(dir.file("missing")));
  EXPECT_TRUE(make_directories(dir.file("a/b/c")));
  EXPECT_TRUE(make_directories(dir.file("a/b/c")));  // already there
  // f is a regular file, so no folder can be made below it.
  EXPECT_FALSE(make_directories(dir.file("f/below")));
  EXPECT_GT(disk_free_bytes(dir.path()), 0u);
  // Failure is reported as 0 bytes free.
  EXPECT_EQ(disk_free_bytes(dir.file("missing")), 0u);
}

TEST(FilePaths, InstallRootRule) {
  // The rule drops the last two parts of the path and takes both kinds of slash. "a/b/c" gives
  // "a", so the middle folder need not be called bin; "/bin/trevik" has nothing left and gives an
  // empty root.
  const struct {
    const char* exe;
    const char* root;
  } cases[] = {
      {"/opt/trevik/bin/trevik", "/opt/trevik"},
      {"C:\\engine\\bin\\trevik.exe", "C:\\engine"},
      {"C:\\x.exe", ""},
      {"/bin/trevik", ""},
      {"/trevik", ""},
      {"trevik", ""},
      {"", ""},
      {"a/b/c", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(install_root_of(c.exe), c.root) << c.exe;
}

TEST(FilePaths, ExecutableAndInstallRoot) {
  const std::string exe = executable_path();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe[0], '/');
  // Ties the test to the program's file name: renaming the test program means changing this line.
  EXPECT_EQ(exe.substr(exe.rfind('/') + 1), "test_platform");
  EXPECT_EQ(install_root(), install_root_of(exe));
  // The root must be a real leading part of the path, ending at a slash.
  EXPECT_EQ(exe.rfind(install_root() + "/", 0), 0u);
}

TEST(FilePaths, FullPathAndLongPath) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  std::string out;
  // None of these folders exists: dots are resolved in the text, without looking at the disk.
  EXPECT_TRUE(full_path("a/../b/./c", out));
  EXPECT_EQ(out, std::string(cwd) + "/b/c");
  EXPECT_TRUE(full_path("/x/y/../z", out));
  EXPECT_EQ(out, "/x/z");
  EXPECT_FALSE(full_path("", out));
  // 5000 characters are more than a Linux path may have (4096).
  EXPECT_FALSE(full_path("/" + std::string(5000, 'p'), out));
  const std::string long_one = "/" + std::string(300, 'd') + "/file";
  // Here a long path comes back unchanged, with no prefix added.
  EXPECT_EQ(long_path(long_one), long_one);
}

TEST(FilePaths, ChangeDirectory) {
  TempDir dir;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(change_directory(dir.path()), 0);
  char now[4096];
  ASSERT_NE(::getcwd(now, sizeof now), nullptr);
  // getcwd gives a path without links, so this relies on the temporary folder's path having none.
  EXPECT_EQ(std::string(now), dir.path());
  EXPECT_NE(change_directory(dir.file("missing")), 0);
  // Goes back before the temporary folder is removed, and for the tests that follow.
  EXPECT_EQ(change_directory(cwd), 0);
}

TEST(FileText, Utf8AndWideConversion) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a e-acute euro emoji z
  const std::wstring wide = utf8_to_wide(text);
  // With a 2-byte wchar_t the emoji would take two units, so the exact list is compared for 4-byte
  // ones; the round trip below holds for both.
  if constexpr (sizeof(wchar_t) == 4) {
    EXPECT_EQ(wide, (std::wstring{L'a', wchar_t(0xE9), wchar_t(0x20AC), wchar_t(0x1F600), L'z'}));
  }
  EXPECT_EQ(wide_to_utf8(wide), text);
  // An ill-formed sequence becomes one U+FFFD as a whole, not one per byte: the two bytes E2 82
  // give a single mark, and so do the three of the surrogate.
  const struct {
    std::string in;
    std::wstring out;
  } broken[] = {
      {"x\xFFy", {L'x', wchar_t(0xFFFD), L'y'}}, {"\xE2\x82", {wchar_t(0xFFFD)}},  // cut short
      {"\xC0\xAF", {wchar_t(0xFFFD)}},                                             // overlong
      {"\xED\xA0\x80", {wchar_t(0xFFFD)}},                                         // a surrogate
      {std::string("ab\0cd", 5), {L'a', L'b'}},                                    // stops at the NUL
  };
  for (const auto& c : broken) EXPECT_EQ(utf8_to_wide(c.in), c.out);
  // A lone surrogate turns into U+FFFD, which is EF BF BD in UTF-8. The expected text is split
  // because a hex escape would take the following b as another digit.
  EXPECT_EQ(wide_to_utf8(std::wstring{L'a', wchar_t(0xD800), L'b'}),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace trevik::platform
