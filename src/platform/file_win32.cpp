// The Windows forms of the file calls (file.cpp holds the portable part and the POSIX forms).
// Descriptors are the runtime library's low-level descriptors over system handles; those whose
// handle was opened for overlapped I/O are marked in a registry, and their positional reads wait
// on an event of the reading thread's own, so any number of threads may read one at once.
#if defined(_WIN32)

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "platform/file.h"
#include "platform/file_win32.h"

namespace trevik::platform {

namespace {

// ---- the overlapped-descriptor registry ----

constexpr int kBitmapDescriptors = 8192;
// One bit for each descriptor below 8192, readable without a lock; descriptor 130 is bit 2 of word
// 2. Higher numbers go to marked_set under marked_mutex.
std::atomic<uint64_t> g_marked_bits[kBitmapDescriptors / 64];
std::mutex& marked_mutex() {
  static std::mutex m;
  return m;
}
// Callers hold marked_mutex while they use this set or unbuffered_set, since the reference itself
// gives no protection.
std::unordered_set<int>& marked_set() {
  static std::unordered_set<int> set;
  return set;
}

// The descriptors this file opened without the system file cache (for file_is_unbuffered).
std::unordered_set<int>& unbuffered_set() {
  static std::unordered_set<int> set;
  return set;
}

void mark(int fd) {
  if (fd < kBitmapDescriptors) {
    g_marked_bits[fd / 64].fetch_or(uint64_t{1} << (fd % 64));
  } else {
    std::lock_guard<std::mutex> lock(marked_mutex());
    marked_set().insert(fd);
  }
}
void unmark(int fd) {
  {
    std::lock_guard<std::mutex> lock(marked_mutex());
    unbuffered_set().erase(fd);
  }
  if (fd < kBitmapDescriptors) {
    g_marked_bits[fd / 64].fetch_and(~(uint64_t{1} << (fd % 64)));
  } else {
    std::lock_guard<std::mutex> lock(marked_mutex());
    marked_set().erase(fd);
  }
}
bool is_marked(int fd) {
  if (fd < kBitmapDescriptors) return (g_marked_bits[fd / 64].load() >> (fd % 64)) & 1;
  std::lock_guard<std::mutex> lock(marked_mutex());
  return marked_set().count(fd) != 0;
}

// The calling thread's manual-reset read event, made on its first marked read.
struct ThreadEvent {
  HANDLE event = nullptr;
  ~ThreadEvent() {
    if (event != nullptr) ::CloseHandle(event);
  }
};
// One event per thread is enough, as a thread waits for its read to finish before it starts
// another. Null comes back when the event cannot be made, and the next call tries again.
HANDLE thread_read_event() {
  thread_local ThreadEvent holder;
  if (holder.event == nullptr) holder.event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return holder.event;
}

// Both -1 and -2 stand for no usable handle: the runtime gives -2 for a standard stream descriptor
// with no stream behind it.
HANDLE handle_of(int fd) {
  const intptr_t h = ::_get_osfhandle(fd);
  return h == -1 || h == -2 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(h);
}

// Sharing deletion lets others rename or remove the file while a handle is open here.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE open_handle(const std::wstring& path, DWORD access, DWORD disposition, DWORD flags) {
  return ::CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
}

// Wraps a handle in a descriptor and marks it; the handle is closed when wrapping fails.
int wrap_marked(HANDLE handle, int mode, bool unbuffered = false) {
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return -1;
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), mode | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(handle);
    return -1;
  }
  mark(fd);
  if (unbuffered) {
    std::lock_guard<std::mutex> lock(marked_mutex());
    unbuffered_set().insert(fd);
  }
  return fd;
}

// The file's final path name, or empty when it cannot be read in 4096 characters.
std::wstring final_path(HANDLE handle) {
  std::vector<wchar_t> name(4096);
  const DWORD n = ::GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()), 0);
  if (n == 0 || n >= name.size()) return {};
  return std::wstring(name.data(), n);
}

// Joins the halves into one count of 100-nanosecond steps since the start of 1601, the FILETIME
// epoch.
uint64_t filetime_steps(const FILETIME& t) {
  return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
}

std::filesystem::path fs_path(const std::string& path) {
  return std::filesystem::path(wide_long_path(path));
}

}  // namespace

std::wstring wide_long_path(const std::string& path) {
  const std::wstring wide = utf8_to_wide(path);
  // A short relative path passes through unchanged and stays relative. Each failure below also
  // falls back to the unprefixed path and leaves the error to the call that uses it.
  if (wide.size() < kLongPathLength) return wide;
  if (wide.rfind(L"\\\\?\\", 0) == 0 || wide.rfind(L"\\\\.\\", 0) == 0) return wide;
  const DWORD need = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (need == 0) return wide;
  std::vector<wchar_t> full(need);
  const DWORD n = ::GetFullPathNameW(wide.c_str(), need, full.data(), nullptr);
  if (n == 0 || n >= need) return wide;
  return prefix_long_path(std::wstring(full.data(), n));
}

// Expects an absolute path with backslashes, because the system does not normalise what follows
// the prefix. C:\a becomes \\?\C:\a, and \\host\share becomes \\?\UNC\host\share, with the two
// leading backslashes cut by substr(2).
std::wstring prefix_long_path(const std::wstring& absolute) {
  if (absolute.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + absolute.substr(2);
  return L"\\\\?\\" + absolute;
}

// ---- descriptors ----------------------------------------------------------

int file_open_read(const std::string& path) {
  return wrap_marked(open_handle(wide_long_path(path), GENERIC_READ, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED),
                     _O_RDONLY);
}

// Unbuffered reads need offsets, lengths and buffer addresses aligned to the drive's sector size;
// file_is_unbuffered lets a caller find out that this applies.
int file_open_direct(const std::string& path) {
  return wrap_marked(open_handle(wide_long_path(path), GENERIC_READ, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING),
                     _O_RDONLY, true);
}

// Opens the same file a second time without going through its name. The given descriptor stays
// open and unchanged, and the new one needs its own file_close.
int file_reopen_overlapped(int fd) {
  if (fd < 0) return -1;
  const HANDLE own = handle_of(fd);
  if (own == INVALID_HANDLE_VALUE) return -1;
  return wrap_marked(::ReOpenFile(own, GENERIC_READ, kShareAll, FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING),
                     _O_RDONLY, true);
}

// Takes over the handle, and closes it even when wrapping fails. The handle has to be opened for
// overlapped I/O, since it is marked here and file_read_at will wait on an event for it.
int file_descriptor_from_handle(NativeFileHandle handle) {
  return wrap_marked(reinterpret_cast<HANDLE>(handle), 0);
}

// An existing file is cut to zero length. The descriptor is left unmarked because its handle is
// synchronous.
int file_create(const std::string& path) {
  const HANDLE h = open_handle(wide_long_path(path), GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) return -1;
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) ::CloseHandle(h);
  return fd;
}

int open_direct_write(const std::string&) {
  return -1;
}

void file_close(int fd) {
  if (fd < 0) return;
  // The mark goes before the close: once closed, the number can be given to another thread's new
  // file, whose mark a later unmark would erase.
  unmark(fd);
  ::_close(fd);
}

bool file_is_unbuffered(int fd) {
  if (fd < 0) return false;
  std::lock_guard<std::mutex> lock(marked_mutex());
  return unbuffered_set().count(fd) != 0;
}

// ---- streams ----------------------------------------------------------------

std::FILE* file_fopen(const std::string& path, const std::string& mode) {
  return ::_wfopen(wide_long_path(path).c_str(), utf8_to_wide(mode).c_str());
}

int stream_descriptor(std::FILE* stream) {
  return stream ? ::_fileno(stream) : -1;
}

int stream_seek(std::FILE* stream, int64_t offset, int origin) {
  return stream ? ::_fseeki64(stream, offset, origin) : -1;
}

// ---- positional I/O -----------------------------------------------------------

int64_t file_read_at(int fd, void* buffer, uint64_t len, uint64_t offset) {
  // Does at most one read of kFileIoPiece bytes, so a result below len does not prove the end of
  // the file; callers go on from offset plus the result. For a nonempty request zero means the
  // end, and -1 is a failure.
  if (fd < 0) return -1;
  const bool marked = is_marked(fd);
  const HANDLE own = handle_of(fd);
  if (own == INVALID_HANDLE_VALUE) return -1;
  HANDLE h = own;
  HANDLE second = INVALID_HANDLE_VALUE;
  if (!marked) {
    // A second handle, so that the descriptor's own file position stays where it is.
    const std::wstring name = final_path(own);
    // When the name cannot be read or opened again, the read falls back to the descriptor's own
    // handle and moves its position.
    if (!name.empty()) second = open_handle(name, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (second != INVALID_HANDLE_VALUE) h = second;
  }
  OVERLAPPED o{};
  // The 64-bit offset travels in two halves: 5 GiB, 0x140000000, gives OffsetHigh 1 and Offset
  // 0x40000000.
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  if (marked) {
    // Several threads may have reads in flight on this handle, so waiting on the handle could wake
    // for another thread's read; the event ties the wait to this one.
    o.hEvent = thread_read_event();
    if (o.hEvent == nullptr) return -1;
  }
  const DWORD piece = static_cast<DWORD>(std::min(len, kFileIoPiece));
  DWORD got = 0;
  int64_t result = -1;
  if (::ReadFile(h, buffer, piece, &got, &o)) {
    result = got;
  } else {
    DWORD error = ::GetLastError();
    // A pending read still uses buffer and o, so the wait must finish before the function returns.
    if (error == ERROR_IO_PENDING) {
      if (::GetOverlappedResult(h, &o, &got, TRUE)) {
        result = got;
        error = ERROR_SUCCESS;
      } else {
        error = ::GetLastError();
      }
    }
    // The end of the file arrives as an error, either at once or after the wait, and becomes a
    // count of zero.
    if (error == ERROR_HANDLE_EOF) result = got;
  }
  if (second != INVALID_HANDLE_VALUE) ::CloseHandle(second);
  return result;
}

bool file_write_all_at(int fd, const void* buffer, uint64_t len, uint64_t offset) {
  if (fd < 0) return false;
  const HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return false;
  const auto* in = static_cast<const uint8_t*>(buffer);
  // A write may take fewer bytes than asked, so the loop goes on from what was put. A length of
  // zero writes nothing and succeeds, and a failure can leave earlier pieces in the file.
  while (len > 0) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD piece = static_cast<DWORD>(std::min(len, kFileIoPiece));
    DWORD put = 0;
    if (!::WriteFile(h, in, piece, &put, &o)) {
      if (::GetLastError() != ERROR_IO_PENDING || !::GetOverlappedResult(h, &o, &put, TRUE)) return false;
    }
    if (put == 0) return false;
    in += put;
    offset += put;
    len -= put;
  }
  return true;
}

bool file_sync(int fd) {
  if (fd < 0) return false;
  const HANDLE h = handle_of(fd);
  return h != INVALID_HANDLE_VALUE && ::FlushFileBuffers(h) != 0;
}

// ---- paths and text -------------------------------------------------------------

std::string long_path(const std::string& path) {
  return wide_to_utf8(wide_long_path(path));
}

bool full_path(const std::string& path, std::string& out) {
  if (path.empty()) return false;
  const std::wstring wide = utf8_to_wide(path);
  wchar_t full[4096];
  const DWORD n = ::GetFullPathNameW(wide.c_str(), 4096, full, nullptr);
  if (n == 0 || n >= 4096) return false;
  out = wide_to_utf8(std::wstring(full, n));
  return true;
}

std::string executable_path() {
  wchar_t buffer[4096];
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer, 4096);
  // A name too long for the buffer is cut and reported as filling it, so such a count is refused
  // rather than passed on as a wrong path.
  if (n == 0 || n >= 4095) return {};
  return wide_to_utf8(std::wstring(buffer, n));
}

int change_directory(const std::string& path) {
  return ::SetCurrentDirectoryW(utf8_to_wide(path).c_str()) ? 0 : -1;
}

// ---- files and folders ------------------------------------------------------------

bool file_size(const std::string& path, uint64_t& out) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  // A folder counts as a failure here, while path_state accepts it and reports it through regular.
  if (!::GetFileAttributesExW(wide_long_path(path).c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return false;
  out = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  return true;
}

bool path_state(const std::string& path, uint64_t& size, bool* regular) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(wide_long_path(path).c_str(), GetFileExInfoStandard, &data)) return false;
  size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  if (regular != nullptr)
    *regular = (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  return true;
}

bool descriptor_state(int fd, uint64_t& size, bool* regular) {
  if (fd < 0) return false;
  const HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return false;
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    // A pipe or a console: no size, not a file.
    size = 0;
    if (regular != nullptr) *regular = false;
    return true;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return false;
  size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (regular != nullptr) *regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  return true;
}

bool file_exists(const std::string& path) {
  return ::GetFileAttributesW(wide_long_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool file_remove(const std::string& path) {
  const std::wstring p = wide_long_path(path);
  const DWORD attributes = ::GetFileAttributesW(p.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
      ::RemoveDirectoryW(p.c_str());
    else
      ::DeleteFileW(p.c_str());
  }
  // Success is judged by the path being gone, not by the delete call, so a path that was missing
  // from the start gives true. A folder goes only when it is empty.
  if (::GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD error = ::GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Replaces an existing target file, falls back to copy and delete across volumes, and returns only
// once the move has reached the disk.
bool file_rename(const std::string& from, const std::string& to) {
  return ::MoveFileExW(wide_long_path(from).c_str(), wide_long_path(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH) != 0;
}

bool file_touch(const std::string& path) {
  const HANDLE h = ::CreateFileW(wide_long_path(path).c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  const bool ok = ::SetFileTime(h, nullptr, nullptr, &now) != 0;
  ::CloseHandle(h);
  return ok;
}

bool make_directories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(fs_path(path), ec);
  // The result rests on what exists afterwards, so folders that were already there count as
  // success.
  return std::filesystem::is_directory(fs_path(path), ec);
}

// Lists plain files only, in the order the system gives them. False can come with entries already
// in out, when the search breaks off early.
bool list_directory(const std::string& path, std::vector<DirEntry>& out) {
  out.clear();
  std::wstring folder = wide_long_path(path);
  if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
  WIN32_FIND_DATAW found;
  const HANDLE search =
      ::FindFirstFileExW((folder + L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  do {
    const wchar_t* name = found.cFileName;
    // In this loop continue jumps to the FindNextFileW test, so skipped entries still advance the
    // search.
    if (name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0))) continue;
    DWORD attributes = found.dwFileAttributes;
    uint64_t size = (uint64_t{found.nFileSizeHigh} << 32) | found.nFileSizeLow;
    FILETIME written = found.ftLastWriteTime;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      // A link: the state of what it points at.
      const HANDLE h = ::CreateFileW((folder + name).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      if (h == INVALID_HANDLE_VALUE) continue;
      BY_HANDLE_FILE_INFORMATION info;
      const bool read = ::GetFileInformationByHandle(h, &info) != 0;
      ::CloseHandle(h);
      if (!read) continue;
      attributes = info.dwFileAttributes;
      size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
      written = info.ftLastWriteTime;
    }
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) continue;
    DirEntry entry;
    entry.name = wide_to_utf8(name);
    entry.size = static_cast<int64_t>(size);
    // Whole seconds since 1601, the same scale as file_clock_seconds, so the two can be subtracted
    // directly.
    entry.mtime = static_cast<int64_t>(filetime_steps(written) / 10000000);
    out.push_back(std::move(entry));
  } while (::FindNextFileW(search, &found));
  // Read before FindClose, which could overwrite the last error.
  ok = ::GetLastError() == ERROR_NO_MORE_FILES;
  ::FindClose(search);
  return ok;
}

uint64_t disk_free_bytes(const std::string& path) {
  ULARGE_INTEGER available{};
  // Zero stands for a failed query as well as a full drive; otherwise it is the room open to the
  // calling user, which quotas can lower.
  if (!::GetDiskFreeSpaceExW(wide_long_path(path).c_str(), &available, nullptr, nullptr)) return 0;
  return available.QuadPart;
}

int64_t file_clock_seconds() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  return static_cast<int64_t>(filetime_steps(now) / 10000000);
}

// ---- mapping -------------------------------------------------------------------

void MappedFile::close() {
  // Unmaps from view, the address the system gave, not from data, which may lie range.offset bytes
  // further in. Clearing the fields makes a second close do nothing.
  if (view != nullptr) ::UnmapViewOfFile(view);
  data = nullptr;
  size = file_size = view_bytes = 0;
  view = nullptr;
}

std::optional<MappedFile> map_file_range(const std::string& path, std::string* error, FileRange range) {
  auto fail = [&](const char* what) -> std::optional<MappedFile> {
    if (error != nullptr) *error = std::string(what) + " " + path;
    return std::nullopt;
  };
  const HANDLE file = open_handle(wide_long_path(path), GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (file == INVALID_HANDLE_VALUE) return fail("cannot open");
  LARGE_INTEGER bytes{};
  if (!::GetFileSizeEx(file, &bytes)) {
    ::CloseHandle(file);
    return fail("cannot stat");
  }
  const uint64_t size = static_cast<uint64_t>(bytes.QuadPart);
  uint64_t length = 0;
  if (const char* what = map_range_error(size, range, length)) {
    ::CloseHandle(file);
    return fail(what);
  }
  // The mapping keeps the file open and the view keeps the mapping, so each handle can be closed
  // as soon as the next step is made.
  const HANDLE mapping = ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ::CloseHandle(file);
  if (mapping == nullptr) return fail("cannot map");
  // The whole file is mapped and the range applied afterwards, because a view's own offset would
  // have to be a multiple of the allocation granularity. For range.offset 100, data is view plus
  // 100.
  const void* view = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  ::CloseHandle(mapping);
  if (view == nullptr) return fail("cannot map");
  MappedFile mapped;
  mapped.data = static_cast<const uint8_t*>(view) + range.offset;
  mapped.size = length;
  mapped.file_size = size;
  mapped.view = view;
  mapped.view_bytes = size;
  return mapped;
}

}  // namespace trevik::platform

#endif  // _WIN32
