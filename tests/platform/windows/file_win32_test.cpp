// The Windows forms of the file layer: long-path prefixes, overlapped and unbuffered positional
// reads from several threads, the file position of a plain descriptor, mapping and folders.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/file_win32.h"
#include "win_support.h"

namespace trevik::platform {
namespace {

using testing::WinTempDir;

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>((i * 131) ^ (i >> 9));
  return bytes;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int fd = file_create(path);
  if (fd < 0) return false;
  const bool ok = file_write_all_at(fd, bytes.data(), bytes.size(), 0) && file_sync(fd);
  file_close(fd);
  return ok;
}

TEST(WindowsLongPath, ThePrefixStartsAt248Characters) {
  const std::string short_path = "C:\\" + std::string(244, 'a');  // 247 characters
  EXPECT_EQ(wide_long_path(short_path), utf8_to_wide(short_path));
  const std::string long_one = short_path + "b";
  EXPECT_EQ(wide_long_path(long_one), L"\\\\?\\" + utf8_to_wide(long_one));
  const std::string share = "\\\\server\\share\\" + std::string(240, 'c');
  EXPECT_EQ(wide_long_path(share), L"\\\\?\\UNC\\server\\share\\" + utf8_to_wide(std::string(240, 'c')));
  for (const std::string& prefixed : {"\\\\?\\" + long_one, "\\\\.\\" + long_one})
    EXPECT_EQ(wide_long_path(prefixed), utf8_to_wide(prefixed));
  EXPECT_EQ(long_path(long_one), "\\\\?\\" + long_one);
}

TEST(WindowsFiles, OverlappedReadsFromSeveralThreadsEachGetTheirOwnOffsets) {
  WinTempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::vector<uint8_t> bytes = pattern(1 << 20);
  const std::string path = dir.file("data.bin");
  ASSERT_TRUE(write_file(path, bytes));
  const int fd = file_open_read(path);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(file_is_unbuffered(fd));
  std::vector<std::thread> readers;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      std::vector<uint8_t> got(4096);
      for (int round = 0; round < 64; ++round) {
        const uint64_t offset = ((round * 4 + t) * 4099) % (bytes.size() - got.size());
        if (!file_read_exact_at(fd, got.data(), got.size(), offset) ||
            std::memcmp(got.data(), bytes.data() + offset, got.size()) != 0)
          ++wrong[t];
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  // At and past the end.
  uint8_t one = 0;
  EXPECT_EQ(file_read_at(fd, &one, 1, bytes.size()), 0);
  EXPECT_EQ(file_read_at(fd, &one, 1, bytes.size() + 4096), 0);
  EXPECT_FALSE(file_read_exact_at(fd, &one, 2, bytes.size() - 1));
  file_close(fd);
  EXPECT_EQ(file_read_at(-1, &one, 1, 0), -1);
}

TEST(WindowsFiles, UnbufferedDescriptorsReadAlignedBlocks) {
  WinTempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::vector<uint8_t> bytes = pattern(64 << 10);
  const std::string path = dir.file("direct.bin");
  ASSERT_TRUE(write_file(path, bytes));
  const int direct = file_open_direct(path);
  ASSERT_GE(direct, 0);
  EXPECT_TRUE(file_is_unbuffered(direct));
  const int again = file_reopen_overlapped(direct);
  ASSERT_GE(again, 0);
  EXPECT_TRUE(file_is_unbuffered(again));
  void* block = ::VirtualAlloc(nullptr, 16384, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  ASSERT_NE(block, nullptr);
  for (int fd : {direct, again}) {
    std::memset(block, 0, 16384);
    ASSERT_TRUE(file_read_exact_at(fd, block, 16384, 32768));
    EXPECT_EQ(std::memcmp(block, bytes.data() + 32768, 16384), 0);
  }
  ::VirtualFree(block, 0, MEM_RELEASE);
  file_close(again);
  file_close(direct);
  EXPECT_EQ(file_reopen_overlapped(-1), -1);
  EXPECT_EQ(file_open_direct(dir.file("missing.bin")), -1);
}

TEST(WindowsFiles, APlainDescriptorKeepsItsFilePosition) {
  WinTempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::vector<uint8_t> bytes = pattern(8192);
  const std::string path = dir.file("plain.bin");
  ASSERT_TRUE(write_file(path, bytes));
  const int fd = ::_wopen(utf8_to_wide(path).c_str(), _O_RDONLY | _O_BINARY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::_lseeki64(fd, 100, SEEK_SET), 100);
  uint8_t got[16];
  ASSERT_EQ(file_read_at(fd, got, sizeof got, 5000), 16);
  EXPECT_EQ(std::memcmp(got, bytes.data() + 5000, sizeof got), 0);
  EXPECT_EQ(::_lseeki64(fd, 0, SEEK_CUR), 100);
  ::_close(fd);
}

TEST(WindowsFiles, PathsPastTheOldLimitWork) {
  WinTempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string folder = dir.path();
  while (folder.size() < 300) folder += "\\" + std::string(40, 'd');
  ASSERT_TRUE(make_directories(folder));
  const std::string path = folder + "\\long \xc3\xa9\xe6\xbc\xa2.bin";  // "long é漢.bin"
  ASSERT_TRUE(write_file(path, pattern(100)));
  uint64_t size = 0;
  ASSERT_TRUE(file_size(path, size));
  EXPECT_EQ(size, 100u);
  std::vector<DirEntry> entries;
  ASSERT_TRUE(list_directory(folder, entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "long \xc3\xa9\xe6\xbc\xa2.bin");
  EXPECT_EQ(entries[0].size, 100);
  const int64_t now = file_clock_seconds();
  EXPECT_LE(entries[0].mtime, now + 2);
  EXPECT_GE(entries[0].mtime, now - 600);
  const std::string moved = folder + "\\moved.bin";
  ASSERT_TRUE(write_file(moved, pattern(3)));
  ASSERT_TRUE(file_rename(path, moved));  // replaces the older file
  ASSERT_TRUE(file_size(moved, size));
  EXPECT_EQ(size, 100u);
  EXPECT_FALSE(file_exists(path));
  EXPECT_TRUE(file_touch(moved));
  EXPECT_FALSE(file_remove(folder));  // not empty
  EXPECT_TRUE(file_remove(moved));
  EXPECT_TRUE(file_remove(moved));  // nothing there is success
  EXPECT_TRUE(file_remove(folder));
  EXPECT_FALSE(file_exists(folder));
  EXPECT_GT(disk_free_bytes(dir.path()), 0u);
}

TEST(WindowsFiles, StatesTellRegularFilesFromFoldersAndPipes) {
  WinTempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("state.bin");
  ASSERT_TRUE(write_file(path, pattern(1234)));
  uint64_t size = 0;
  bool regular = false;
  ASSERT_TRUE(path_state(path, size, &regular));
  EXPECT_EQ(size, 1234u);
  EXPECT_TRUE(regular);
  ASSERT_TRUE(path_state(dir.path(), size, &regular));
  EXPECT_FALSE(regular);
  EXPECT_FALSE(path_state(dir.file("missing"), size, &regular));
  const int fd = file_open_read(path);
  ASSERT_GE(fd, 0);
  size = 0;
  ASSERT_TRUE(descriptor_state(fd, size, &regular));
  EXPECT_EQ(size, 1234u);
  EXPECT_TRUE(regular);
  file_close(fd);
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
  const int pipe_fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(read_end), _O_RDONLY);
  ASSERT_GE(pipe_fd, 0);
  ASSERT_TRUE(descriptor_state(pipe_fd, size, &regular));
  EXPECT_FALSE(regular);
  ::_close(pipe_fd);
  ::CloseHandle(write_end);
  EXPECT_FALSE(descriptor_state(-1, size, &regular));
}

TEST(WindowsFiles, MappingNamesWhatFailed) {
  WinTempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::vector<uint8_t> bytes = pattern(10000);
  const std::string path = dir.file("map.bin");
  ASSERT_TRUE(write_file(path, bytes));
  std::string error;
  {
    std::optional<MappedFile> m = map_file_range(path, &error, {4000, 100});
    ASSERT_TRUE(m.has_value()) << error;
    EXPECT_EQ(m->size, 100u);
    EXPECT_EQ(m->file_size, 10000u);
    EXPECT_EQ(std::memcmp(m->data, bytes.data() + 4000, 100), 0);
    // The file can still be removed and replaced while mapped: everything is shared.
  }
  EXPECT_FALSE(map_file_range(dir.file("none.bin"), &error).has_value());
  EXPECT_EQ(error, "cannot open " + dir.file("none.bin"));
  EXPECT_FALSE(map_file_range(path, &error, {9990, 11}).has_value());
  EXPECT_EQ(error, "cannot map a range past the end of " + path);
  EXPECT_FALSE(map_file_range(path, &error, {10000, 0}).has_value());
  EXPECT_EQ(error, "cannot map an empty range of " + path);
}

TEST(WindowsFiles, WrappedHandlesAndStreams) {
  WinTempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("stream.txt");
  std::FILE* f = file_fopen(path, "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("0123456789", f);
  std::fclose(f);
  const HANDLE h = ::CreateFileW(utf8_to_wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const int fd = file_descriptor_from_handle(reinterpret_cast<NativeFileHandle>(h));
  ASSERT_GE(fd, 0);
  char got[4] = {};
  ASSERT_TRUE(file_read_exact_at(fd, got, 3, 7));
  EXPECT_STREQ(got, "789");
  file_close(fd);
  EXPECT_EQ(file_descriptor_from_handle(reinterpret_cast<NativeFileHandle>(INVALID_HANDLE_VALUE)), -1);
  f = file_fopen(path, "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(stream_seek(f, 4, SEEK_SET), 0);
  EXPECT_EQ(std::fgetc(f), '4');
  EXPECT_GE(stream_descriptor(f), 0);
  std::fclose(f);
}

}  // namespace
}  // namespace trevik::platform
