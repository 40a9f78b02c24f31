// The file layer: the one place where the engine touches files by path or by
// descriptor.
//
// Paths are UTF-8 strings. Files are handed out as integer descriptors (-1 for
// none). Positional reads and writes carry their own offsets and never move a
// file position, so any number of threads may read one descriptor at once,
// each at its own offset. Large transfers go to the system in pieces of at
// most 1 GiB. Nothing here logs or throws on a system failure: every operation
// reports failure through its result.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/host_memory.h"

namespace trevik::platform {

// The largest piece one system read or write moves.
inline constexpr uint64_t kFileIoPiece = uint64_t{1} << 30;

// Seconds between 1601-01-01 and 1970-01-01 (the file-time epoch and the Unix one).
inline constexpr int64_t kFileEpochOffsetSeconds = 11644473600LL;

// An operating-system file handle as the platform knows it.
using NativeFileHandle = intptr_t;

// ---- descriptors ----------------------------------------------------------

// An existing file opened for reading; -1 when it cannot be opened.
int file_open_read(const std::string& path);
// An existing file opened for reading without the system file cache. Where the
// file system refuses unbuffered opens (tmpfs, for one) the file is opened
// buffered instead, so the caller still gets a working descriptor. Callers keep
// buffers, offsets and lengths multiples of 4096.
int file_open_direct(const std::string& path);
// A second descriptor for the file behind `fd`, read-only and unbuffered where
// the file system allows it (buffered otherwise); -1 for a negative descriptor.
int file_reopen_overlapped(int fd);
// Wraps an operating-system handle in a descriptor; -1 for an invalid handle.
int file_descriptor_from_handle(NativeFileHandle handle);
// Creates or truncates a file for writing only, readable and writable by its
// owner; -1 on failure.
int file_create(const std::string& path);
// The unbuffered write open. Not offered: always -1, and callers fall back to
// file_create.
int open_direct_write(const std::string& path);
// Closes the descriptor; a negative one is ignored.
void file_close(int fd);
// True when `fd` bypasses the system file cache.
bool file_is_unbuffered(int fd);

// ---- streams ----------------------------------------------------------------

std::FILE* file_fopen(const std::string& path, const std::string& mode);
int stream_descriptor(std::FILE* stream);
// Seeks to a 64-bit position; origin is SEEK_SET, SEEK_CUR or SEEK_END. 0 on success.
int stream_seek(std::FILE* stream, int64_t offset, int origin);

// ---- positional I/O -----------------------------------------------------------

// Reads at most min(len, 1 GiB) bytes at `offset` in one system read: the bytes
// read, 0 at the end of the file, -1 on failure.
int64_t file_read_at(int fd, void* buffer, uint64_t len, uint64_t offset);
// Reads exactly `len` bytes in pieces of at most 1 GiB; false when a piece fails
// or the file ends first. True at once for `len` 0.
bool file_read_exact_at(int fd, void* buffer, uint64_t len, uint64_t offset);
// Writes all `len` bytes at `offset` in pieces of at most 1 GiB.
bool file_write_all_at(int fd, const void* buffer, uint64_t len, uint64_t offset);
// Flushes the file's buffers to the drive.
bool file_sync(int fd);

// ---- paths and text -------------------------------------------------------------

// UTF-8 <-> wide text (one wchar_t per UTF-16 unit where wchar_t has 16 bits,
// one per code point where it has 32). Conversion stops at the first NUL;
// invalid sequences become U+FFFD.
std::wstring utf8_to_wide(const std::string& text);
std::string wide_to_utf8(const std::wstring& wide);
// The path as the system takes it. On this platform paths have no length
// prefix, so this is the path itself.
std::string long_path(const std::string& path);
// The absolute, normalised form of `path` (it need not exist); false when the
// path is empty or the result would not fit 4095 characters.
bool full_path(const std::string& path, std::string& out);
// This program's own path; empty when it cannot be read or is 4095 bytes or longer.
std::string executable_path();
// The folder that holds the executable's own folder (where bin and data sit
// side by side); empty when there is no such folder.
std::string install_root();
// The rule behind install_root for a given executable path: cut at the last
// "/" or "\" twice; empty for an empty path, a path without a separator or a
// separator at the very first position.
std::string install_root_of(const std::string& exe_path);
// 0 on success.
int change_directory(const std::string& path);

// ---- files and folders ------------------------------------------------------------

// One regular file found by list_directory.
struct DirEntry {
  std::string name;   // without its folder
  int64_t size = 0;   // bytes
  int64_t mtime = 0;  // last write, whole seconds since 1601-01-01 00:00 UTC
};

// The size of a file; false for a folder or when its state cannot be read.
bool file_size(const std::string& path, uint64_t& out);
// The state of whatever the path names, links followed: its size (a folder's as
// the system reports it) and, when `regular` is given, whether it is a regular
// file. False when the state cannot be read.
bool path_state(const std::string& path, uint64_t& size, bool* regular = nullptr);
// The same for an open descriptor; false for a negative one.
bool descriptor_state(int fd, uint64_t& size, bool* regular = nullptr);
// True when anything exists under the path.
bool file_exists(const std::string& path);
// Removes a file or an empty folder; true only when nothing exists under the
// path afterwards (also when nothing existed). A state that cannot be read
// counts as a failure.
bool file_remove(const std::string& path);
// Moves `from` to `to`, replacing an existing `to`; across file systems the
// file is copied beside `to` and moved into place, then `from` is removed.
bool file_rename(const std::string& from, const std::string& to);
// Sets the last-write time to now.
bool file_touch(const std::string& path);
// Creates the folder and its missing parents; true when it is a folder afterwards.
bool make_directories(const std::string& path);
// Clears `out` and fills it with the regular files directly inside the folder
// (links followed; folders and other kinds skipped; no recursion), in the
// system's order. False when the folder cannot be opened or listing fails
// part-way (what was found stays in `out`).
bool list_directory(const std::string& path, std::vector<DirEntry>& out);
// Bytes free to this user on the volume that holds `path`; 0 on failure.
uint64_t disk_free_bytes(const std::string& path);
// Now, in whole seconds since 1601-01-01 00:00 UTC; comparable with DirEntry::mtime.
int64_t file_clock_seconds();

// ---- mapping -------------------------------------------------------------------

// A read-only view of a whole file that exposes one byte range of it. Owns the
// view; moving transfers it; close() or the destructor unmaps it.
struct MappedFile {
  const uint8_t* data = nullptr;  // first byte of the requested range
  uint64_t size = 0;              // bytes of the range
  uint64_t file_size = 0;         // size of the whole file when mapped
  const void* view = nullptr;     // base of the view (the whole file)
  uint64_t view_bytes = 0;        // bytes of the view

  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  ~MappedFile();
  void close();
};

// A byte range of a file: {0, 0} is the whole file; a length of 0 runs to the end.
struct FileRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Maps the file read-only and exposes the range. On failure returns nothing and
// stores "cannot open", "cannot stat", "cannot map a range past the end of",
// "cannot map an empty range of" or "cannot map", a blank and the path, in
// `error` when given.
std::optional<MappedFile> map_file_range(const std::string& path, std::string* error = nullptr,
                                         FileRange range = {});
// The range check of map_file_range over a file of `size` bytes: null with the
// range's `length` when it can be mapped, else the start of the message.
const char* map_range_error(uint64_t size, FileRange range, uint64_t& length);

// ---- memory --------------------------------------------------------------------

// Forwards to lock_in_ram and returns its result unchanged.
LockResult lock_in_ram_call(void* region, uint64_t bytes, const LockProgress& progress = {});

}  // namespace trevik::platform
