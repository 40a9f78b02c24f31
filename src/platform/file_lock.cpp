/*
 * Guards a store folder through an exclusive lock on a file, and pushes a folder's own entries to
 * the drive, with one form for Windows and one for POSIX systems. The lock lives as long as the
 * descriptor that lock_folder returns, so the caller keeps it and hands it to unlock_folder.
 * Nothing waits for another holder: a taken lock and a failed open both come back as -1.
 */
#include "platform/file_lock.h"

#if defined(_WIN32)
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include "platform/file.h"
#else
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace trevik::platform {

#if defined(_WIN32)

int lock_folder(const std::string& path) {
  const HANDLE h = ::CreateFileW(utf8_to_wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  OVERLAPPED whole{};
  // An OVERLAPPED offset of zero with both length halves at their maximum covers the whole file,
  // and unlocking has to name this same range.
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
    ::CloseHandle(h);
    return -1;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
  if (fd < 0) ::CloseHandle(h);  // closing the handle ends its lock
  return fd;
}

void unlock_folder(int handle) {
  if (handle < 0) return;
  const intptr_t h = ::_get_osfhandle(handle);
  if (h != -1 && h != -2) {
    OVERLAPPED whole{};
    ::UnlockFileEx(reinterpret_cast<HANDLE>(h), 0, MAXDWORD, MAXDWORD, &whole);
  }
  ::_close(handle);
}

bool flush_folder(const std::string& path) {
  // A folder's handle takes a flush of its entries when opened for writing.
  const HANDLE h = ::CreateFileW(utf8_to_wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = ::FlushFileBuffers(h) != 0;
  ::CloseHandle(h);
  return ok;
}

#else

int lock_folder(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  int rc;
  // A signal may interrupt the call without deciding the lock, so only EINTR is retried; a lock
  // held elsewhere ends the loop and gives -1.
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void unlock_folder(int handle) {
  if (handle < 0) return;
  ::flock(handle, LOCK_UN);
  ::close(handle);
}

bool flush_folder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // Syncing the folder's own descriptor covers its entries, which syncing a file inside it need
  // not do.
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

#endif

}  // namespace trevik::platform
