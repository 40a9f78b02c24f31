/*
 * Turns UTF-8 paths and integer descriptors into system calls, with the portable text, path and
 * mapping helpers first and the POSIX calls after them. Descriptor opens go through open_retry,
 * and the descriptors then serve reads and writes that carry their own offsets. Failures come back
 * as plain results, and errno is read right after the call that set it wherever it decides the
 * next step. map_file_range checks its range with map_range_error and hands the view to a
 * MappedFile, whose moves and close() see to it that the view is unmapped once.
 */
#include "platform/file.h"

#if !defined(_WIN32)
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/text.h"

namespace trevik::platform {

namespace {

void append_wide(std::wstring& out, uint32_t cp) {
  if constexpr (sizeof(wchar_t) == 2) {
    // Code points above 0xFFFF need two 16-bit units. For 0x1F600 the rest is 0xF600, whose upper
    // ten bits (0x3D) and lower ten bits (0x200) give 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (cp >> 10));
      out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
      return;
    }
  }
  out += static_cast<wchar_t>(cp);
}

}  // namespace

// Decodes by lead byte: it gives the first bits, the number of continuation bytes and the smallest
// value that length may encode. E2 82 AC starts with 2, becomes 0x82 and then 0x20AC, which is at
// least 0x800 and so is accepted.
std::wstring utf8_to_wide(const std::string& text) {
  std::wstring out;
  const auto* s = reinterpret_cast<const unsigned char*>(text.c_str());
  size_t i = 0;
  while (s[i] != 0) {
    const unsigned char c = s[i];
    uint32_t cp;
    int extra;
    uint32_t min;
    if (c < 0x80) {
      out += static_cast<wchar_t>(c);
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, extra = 1, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, extra = 2, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, extra = 3, min = 0x10000;
    } else {
      append_wide(out, 0xFFFD);
      ++i;
      continue;
    }
    size_t j = 1;
    for (; j <= static_cast<size_t>(extra); ++j) {
      // The terminating NUL is not a continuation byte, so a sequence cut off at the end of the
      // text stops here before reading past it.
      if ((s[i + j] & 0xC0) != 0x80) break;
      cp = (cp << 6) | (s[i + j] & 0x3F);
    }
    // `min` refuses overlong forms: C0 80 decodes to 0, which is below 0x80. Surrogates and values
    // above 0x10FFFF are refused too.
    if (j <= static_cast<size_t>(extra) || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // A broken sequence: one replacement for what was consumed.
      append_wide(out, 0xFFFD);
      // Only the bytes that matched are skipped. In E2 82 41, `j` stops at 2, so one U+FFFD is
      // written and the 41 is still decoded as "A".
      i += std::max<size_t>(1, j);
      continue;
    }
    append_wide(out, cp);
    i += j;
  }
  return out;
}

std::string wide_to_utf8(const std::wstring& wide) {
  std::string out;
  const wchar_t* w = wide.c_str();
  for (size_t i = 0; w[i] != 0; ++i) {
    uint32_t cp = static_cast<uint32_t>(w[i]);
    if constexpr (sizeof(wchar_t) == 2) {
      // Drops the sign bits that a signed 16-bit wchar_t would bring into the wider type.
      cp &= 0xFFFF;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // Reading one unit ahead stays inside the string: after the last unit comes the NUL, which
        // is no low surrogate, so an unpaired high one becomes U+FFFD.
        const uint32_t low = static_cast<uint32_t>(w[i + 1]) & 0xFFFF;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          ++i;
        } else {
          cp = 0xFFFD;
        }
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        cp = 0xFFFD;
      }
    } else if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      cp = 0xFFFD;
    }
    append_utf8(out, cp);
  }
  return out;
}

// "/opt/app/bin/tool" is cut to "/opt/app/bin" and then to "/opt/app". "/bin/tool" gives an empty
// result, because the second cut falls on position 0.
std::string install_root_of(const std::string& exe_path) {
  std::string path = exe_path;
  for (int i = 0; i < 2; ++i) {
    const size_t cut = path.find_last_of("/\\");
    if (cut == std::string::npos || cut == 0) return {};
    path.resize(cut);
  }
  return path;
}

std::string install_root() {
  return install_root_of(executable_path());
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data(other.data),
      size(other.size),
      file_size(other.file_size),
      view(other.view),
      view_bytes(other.view_bytes) {
  // The source must forget the view, or both destructors would unmap it.
  other.data = nullptr;
  other.size = other.file_size = other.view_bytes = 0;
  other.view = nullptr;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // The view held so far is released before its address is overwritten; the self-assignment test
    // keeps this from unmapping the view that is about to be taken over.
    close();
    data = other.data;
    size = other.size;
    file_size = other.file_size;
    view = other.view;
    view_bytes = other.view_bytes;
    other.data = nullptr;
    other.size = other.file_size = other.view_bytes = 0;
    other.view = nullptr;
  }
  return *this;
}

MappedFile::~MappedFile() {
  close();
}

// Loops because one read may return fewer bytes than asked for. On false the start of the buffer
// may already be filled.
bool file_read_exact_at(int fd, void* buffer, uint64_t len, uint64_t offset) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (len > 0) {
    const int64_t got = file_read_at(fd, out, len, offset);
    if (got <= 0) return false;
    out += got;
    offset += static_cast<uint64_t>(got);
    len -= static_cast<uint64_t>(got);
  }
  return true;
}

const char* map_range_error(uint64_t size, FileRange range, uint64_t& length) {
  // Written as a subtraction because `offset + length` could overflow; the first test ensures that
  // `size - offset` cannot wrap. For a size of 100, {40, 70} is refused since only 60 bytes
  // remain, while {40, 0} gives a length of 60.
  if (range.offset > size || (range.length != 0 && size - range.offset < range.length))
    return "cannot map a range past the end of";
  length = range.length != 0 ? range.length : size - range.offset;
  // An empty file ends here as well, so mmap is not called with a length of 0, which it refuses.
  if (length == 0) return "cannot map an empty range of";
  return nullptr;
}

LockResult lock_in_ram_call(void* region, uint64_t bytes, const LockProgress& progress) {
  return lock_in_ram(region, bytes, progress);
}

}  // namespace trevik::platform

// The POSIX forms of the file calls; file_win32.cpp holds the Windows ones.
#if !defined(_WIN32)

namespace trevik::platform {

namespace {

// Repeats an open that a signal interrupted. O_CLOEXEC keeps the descriptor from passing to
// programs started with exec.
int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens read-only without the file cache, buffered where the file system
// refuses that (EINVAL is how Linux says so, for tmpfs among others).
int open_unbuffered_or_buffered(const char* path) {
  int fd = open_retry(path, O_RDONLY | O_DIRECT);
  if (fd < 0 && errno == EINVAL) fd = open_retry(path, O_RDONLY);
  return fd;
}

}  // namespace

// ---- descriptors ----------------------------------------------------------

int file_open_read(const std::string& path) {
  return open_retry(long_path(path).c_str(), O_RDONLY);
}

int file_open_direct(const std::string& path) {
  return open_unbuffered_or_buffered(long_path(path).c_str());
}

int file_reopen_overlapped(int fd) {
  if (fd < 0) return -1;
  // Opening the /proc entry creates a new open file with its own flags, which dup would share with
  // `fd`. It also works when the file's path is no longer known, but needs /proc to be mounted.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return open_unbuffered_or_buffered(self.c_str());
}

int file_descriptor_from_handle(NativeFileHandle handle) {
  if (handle < 0 || handle > INT32_MAX) return -1;
  return static_cast<int>(handle);
}

int file_create(const std::string& path) {
  return open_retry(long_path(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
}

int open_direct_write(const std::string&) {
  return -1;
}

void file_close(int fd) {
  if (fd >= 0) ::close(fd);
}

bool file_is_unbuffered(int fd) {
  if (fd < 0) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_DIRECT) != 0;
}

// ---- streams ----------------------------------------------------------------

std::FILE* file_fopen(const std::string& path, const std::string& mode) {
  return std::fopen(long_path(path).c_str(), mode.c_str());
}

int stream_descriptor(std::FILE* stream) {
  return stream ? ::fileno(stream) : -1;
}

int stream_seek(std::FILE* stream, int64_t offset, int origin) {
  return stream ? ::fseeko(stream, static_cast<off_t>(offset), origin) : -1;
}

// ---- positional I/O -----------------------------------------------------------

int64_t file_read_at(int fd, void* buffer, uint64_t len, uint64_t offset) {
  // off_t is signed, so a larger offset would turn negative in the cast.
  if (fd < 0 || offset > static_cast<uint64_t>(INT64_MAX)) return -1;
  const size_t piece = static_cast<size_t>(std::min(len, kFileIoPiece));
  ssize_t got;
  do {
    got = ::pread(fd, buffer, piece, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  return got < 0 ? -1 : static_cast<int64_t>(got);
}

bool file_write_all_at(int fd, const void* buffer, uint64_t len, uint64_t offset) {
  if (fd < 0) return false;
  const auto* in = static_cast<const uint8_t*>(buffer);
  while (len > 0) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    const size_t piece = static_cast<size_t>(std::min(len, kFileIoPiece));
    ssize_t put;
    do {
      put = ::pwrite(fd, in, piece, static_cast<off_t>(offset));
    } while (put < 0 && errno == EINTR);
    // A write of zero bytes counts as a failure, because repeating it might never make progress.
    // Pieces written earlier stay in the file.
    if (put <= 0) return false;
    in += put;
    offset += static_cast<uint64_t>(put);
    len -= static_cast<uint64_t>(put);
  }
  return true;
}

bool file_sync(int fd) {
  return fd >= 0 && ::fsync(fd) == 0;
}

// ---- paths and text -------------------------------------------------------------

std::string long_path(const std::string& path) {
  return path;
}

bool full_path(const std::string& path, std::string& out) {
  if (path.empty()) return false;
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return false;
  std::string text = abs.lexically_normal().string();
  // `out` is assigned only on success, so a caller's earlier value survives a failure.
  if (text.size() >= 4095) return false;
  out = std::move(text);
  return true;
}

std::string executable_path() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink adds no NUL and cuts a long path silently, so the text is built from the count, and a
  // count this close to the buffer size is refused.
  if (n <= 0 || n >= 4095) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

int change_directory(const std::string& path) {
  return ::chdir(path.c_str()) == 0 ? 0 : -1;
}

// ---- files and folders ------------------------------------------------------------

bool file_size(const std::string& path, uint64_t& out) {
  struct stat st;
  if (::stat(long_path(path).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  out = static_cast<uint64_t>(st.st_size);
  return true;
}

bool path_state(const std::string& path, uint64_t& size, bool* regular) {
  struct stat st {};
  if (::stat(long_path(path).c_str(), &st) != 0) return false;
  size = static_cast<uint64_t>(st.st_size);
  if (regular != nullptr) *regular = S_ISREG(st.st_mode);
  return true;
}

bool descriptor_state(int fd, uint64_t& size, bool* regular) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return false;
  size = static_cast<uint64_t>(st.st_size);
  if (regular != nullptr) *regular = S_ISREG(st.st_mode);
  return true;
}

bool file_exists(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a link whose target is gone still counts as existing.
  // path_state follows links and fails for it.
  return ::lstat(long_path(path).c_str(), &st) == 0;
}

bool file_remove(const std::string& path) {
  const std::string p = long_path(path);
  // unlink refuses a folder with EISDIR on Linux and EPERM elsewhere. rmdir then removes it only
  // if it is empty; the result rests on the lstat below, not on either call.
  if (::unlink(p.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) ::rmdir(p.c_str());
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0) return false;  // still there
  // Gone only when the system says so; any other failure to read the state is
  // not a confirmation.
  return errno == ENOENT || errno == ENOTDIR;
}

namespace {

// Copies a regular file to `to` through a temporary name beside it, so that
// `to` is either the old file or the whole new one, never a part.
bool copy_into_place(const std::string& from, const std::string& to) {
  const int in = open_retry(from.c_str(), O_RDONLY);
  if (in < 0) return false;
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return false;
  }
  // The temporary file sits in the folder of `to`, so the final rename stays within one file
  // system and replaces `to` in one step.
  const std::string tmp = to + ".xdev-" + std::to_string(::getpid()) + ".tmp";
  const int out = open_retry(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & 07777);
  if (out < 0) {
    ::close(in);
    return false;
  }
  std::vector<uint8_t> buffer(size_t{1} << 20);
  uint64_t offset = 0;
  bool ok = true;
  for (;;) {
    const int64_t got = file_read_at(in, buffer.data(), buffer.size(), offset);
    if (got < 0) {
      ok = false;
      break;
    }
    if (got == 0) break;
    if (!file_write_all_at(out, buffer.data(), static_cast<uint64_t>(got), offset)) {
      ok = false;
      break;
    }
    offset += static_cast<uint64_t>(got);
  }
  // The data must reach the drive before the rename, or a crash could leave `to` naming a file
  // whose contents were not yet written.
  ok = ok && ::fsync(out) == 0;
  // close stands on the left so that it runs even when `ok` is already false; it can also report a
  // late write error.
  ok = (::close(out) == 0) && ok;
  ::close(in);
  if (ok) ok = ::rename(tmp.c_str(), to.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  ::unlink(from.c_str());
  return true;
}

}  // namespace

bool file_rename(const std::string& from, const std::string& to) {
  const std::string f = long_path(from), t = long_path(to);
  if (::rename(f.c_str(), t.c_str()) == 0) return true;
  // Only a move between file systems falls back to copying; any other error is final.
  if (errno != EXDEV) return false;
  return copy_into_place(f, t);
}

bool file_touch(const std::string& path) {
  // The first entry is the access time, left as it is, and the second the last-write time. The
  // seconds fields are ignored for these two special values.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  return ::utimensat(AT_FDCWD, long_path(path).c_str(), times, 0) == 0;
}

bool make_directories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(long_path(path), ec);
  // The folder's state decides, not the create call, so a folder that already existed counts as
  // success.
  return std::filesystem::is_directory(long_path(path), ec);
}

bool list_directory(const std::string& path, std::vector<DirEntry>& out) {
  out.clear();
  const std::string folder = long_path(path);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  const int dfd = ::dirfd(dir);
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call and read before closedir can change it.
    errno = 0;
    const struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      const bool ok = errno == 0;
      ::closedir(dir);
      return ok;
    }
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
    struct stat st;
    // The name is looked up relative to the open folder, with links followed. An entry that
    // vanished since it was listed, or a dangling link, is skipped without failing the listing.
    if (::fstatat(dfd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    DirEntry entry;
    entry.name = e->d_name;
    entry.size = static_cast<int64_t>(st.st_size);
    entry.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) + kFileEpochOffsetSeconds;
    out.push_back(std::move(entry));
  }
}

uint64_t disk_free_bytes(const std::string& path) {
  struct statvfs st;
  if (::statvfs(long_path(path).c_str(), &st) != 0) return 0;
  // f_bavail leaves out blocks reserved for privileged users and is counted in units of f_frsize,
  // not f_bsize.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

int64_t file_clock_seconds() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Counts in steps of 100 ns, then cuts to whole seconds. A Unix time of 1.5 s adds 15,000,000
  // steps to the epoch offset and yields 11644473601.
  const int64_t steps =
      static_cast<int64_t>(now.tv_sec) * 10000000 + now.tv_nsec / 100 + kFileEpochOffsetSeconds * 10000000;
  return steps / 10000000;
}

// ---- mapping -------------------------------------------------------------------

void MappedFile::close() {
  // munmap needs the base and length of the whole view, not `data` and `size`, which describe only
  // the range. Clearing the fields makes a second close() harmless.
  if (view != nullptr) ::munmap(const_cast<void*>(view), static_cast<size_t>(view_bytes));
  data = nullptr;
  size = file_size = view_bytes = 0;
  view = nullptr;
}

std::optional<MappedFile> map_file_range(const std::string& path, std::string* error, FileRange range) {
  auto fail = [&](const char* what) -> std::optional<MappedFile> {
    if (error != nullptr) *error = std::string(what) + " " + path;
    return std::nullopt;
  };
  const int fd = open_retry(long_path(path).c_str(), O_RDONLY);
  if (fd < 0) return fail("cannot open");
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return fail("cannot stat");
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t length = 0;
  if (const char* what = map_range_error(size, range, length)) {
    ::close(fd);
    return fail(what);
  }
  // The whole file is mapped from offset 0, so `range.offset` need not be a multiple of the page
  // size. The mapping stays valid after the descriptor is closed.
  void* view = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (view == MAP_FAILED) return fail("cannot map");
  MappedFile mapped;
  mapped.data = static_cast<const uint8_t*>(view) + range.offset;
  mapped.size = length;
  mapped.file_size = size;
  mapped.view = view;
  mapped.view_bytes = size;
  return mapped;
}

}  // namespace trevik::platform

#endif  // !_WIN32
