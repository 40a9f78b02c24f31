// Read benchmarks measure the drive, not the page cache: before a timed read
// the files are flushed and their cached pages dropped (a per-file request
// any user may make, unlike dropping the whole cache), and what stayed cached
// is reported beside the rate. Files the benchmarks write are removed.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace trevik::bench {

struct CacheCount {
  std::uint64_t pages = 0;
  std::uint64_t cached = 0;
};

// Flushes one file, asks the kernel to drop its pages and counts what stayed.
inline void drop_file_pages(const std::string& path, CacheCount& count) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::uint64_t pages = (static_cast<std::uint64_t>(st.st_size) + page - 1) / page;
    void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      std::vector<unsigned char> resident(pages);
      if (::mincore(map, static_cast<size_t>(st.st_size), resident.data()) == 0) {
        count.pages += pages;
        for (const unsigned char r : resident) count.cached += r & 1u;
      }
      ::munmap(map, static_cast<size_t>(st.st_size));
    }
  }
  ::close(fd);
}

// The same for a file or every regular file under a folder; answers the
// fraction of their pages still cached (0 when the drop took them all).
inline double drop_page_cache(const std::string& path) {
  CacheCount count;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec)) {
      if (entry.is_regular_file(ec)) drop_file_pages(entry.path().string(), count);
    }
  } else {
    drop_file_pages(path, count);
  }
  return count.pages == 0 ? 0.0 : static_cast<double>(count.cached) / static_cast<double>(count.pages);
}

// Removes a file a benchmark wrote when it goes out of scope (a static of
// the function that wrote it: at the end of the run).
struct RemoveAtExit {
  std::string path;
  ~RemoveAtExit() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove(path, ec);
  }
};

}  // namespace trevik::bench
