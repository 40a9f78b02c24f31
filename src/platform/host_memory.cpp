/*
 * Hands out large memory regions, locks them in RAM, prefetches them and takes them back, with the
 * portable logic first and the POSIX system calls after it. A region from arena_alloc or
 * ram_commit is entered in one mutex-guarded table of address and mapped size; virtual_free looks
 * it up there and passes the size to release_mapping. Locking runs from lock_in_ram through
 * lock_in_ram_pieces, which raises the limit, to the loop in lock_pieces. The portable functions
 * check arguments and do the page arithmetic, so the system forms below them receive ranges that
 * are ready to use.
 */
#include "platform/host_memory.h"

#include "platform/host_memory_system.h"

#if !defined(_WIN32)
#include <errno.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace trevik::platform {

std::string gib_text(uint64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / 1073741824.0);
  return text;
}

std::string mib_count(uint64_t bytes) {
  // Rounds down: 1.5 MiB gives "1", and anything under 1 MiB gives "0".
  return std::to_string(bytes >> 20);
}

// A function-local static is built on first use, under the language's own thread-safe
// initialisation, so a region can be mapped even while other static objects are still being
// constructed.
std::mutex& mapping_mutex() {
  static std::mutex m;
  return m;
}
std::unordered_map<void*, uint64_t>& mapping_sizes() {
  static std::unordered_map<void*, uint64_t> sizes;
  return sizes;
}
void remember_mapping(void* address, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mapping_mutex());
  mapping_sizes()[address] = bytes;
}

// `piece` must not be 0, or the loop would make no progress; both forms of lock_in_ram_pieces
// check this first. With 2560 MiB in pieces of 1024 MiB the lengths are 1024, 1024 and 512.
LockResult lock_pieces(uint8_t* address, uint64_t size, uint64_t piece, const LockProgress& progress,
                       const std::string& note, const std::function<bool(void*, uint64_t, int&)>& lock,
                       const LockWords& words) {
  LockResult result;
  while (result.locked < size) {
    const uint64_t n = std::min(piece, size - result.locked);
    int code = 0;
    if (!lock(address + result.locked, n, code)) {
      // A partial lock stays in place and counts as ok. If the third piece of that 2560 MiB region
      // fails, ok is true, locked is 2 GiB and the text says "stopped at 2048 of 2560 MiB".
      // Callers compare locked with the size to see whether everything is resident.
      result.ok = result.locked > 0;
      result.message = (note.empty() ? std::string() : note + "; ") + words.call + " stopped at " +
                       mib_count(result.locked) + " of " + mib_count(size) + " MiB (error " + std::to_string(code) +
                       ")";
      return result;
    }
    result.locked += n;
    if (progress) progress(result.locked);
  }
  result.ok = true;
  result.message = note.empty() ? "locked " + mib_count(size) + " MiB via " + words.via
                                : note + "; locked " + mib_count(size) + " MiB with " + words.kept;
  return result;
}

LockResult lock_in_ram(void* address, uint64_t size, const LockProgress& progress) {
  // The smaller piece makes the callback run four times as often, since progress is reported only
  // between pieces.
  return lock_in_ram_pieces(address, size, progress ? kLockPieceWithProgress : kLockPiece, progress);
}

void unlock_ram(void* address, uint64_t size) {
  if (address == nullptr || size == 0) return;
  unlock_span(static_cast<uint8_t*>(address), size);
}

bool unlock_ram_range(void* address, uint64_t total, uint64_t offset, uint64_t length) {
  // An empty range succeeds before the bounds are looked at, even with an offset beyond the
  // region.
  if (address == nullptr || length == 0) return true;
  // Testing the offset first keeps total - offset from wrapping, and comparing length with that
  // difference avoids the overflow that offset + length could have.
  if (offset > total || length > total - offset) return false;
  const uint64_t page = page_size();
  const uint64_t start = reinterpret_cast<uint64_t>(address) + offset;
  // The range grows outwards to whole pages. In a page-aligned region with 4096-byte pages, offset
  // 5000 and length 100 unlock bytes 4096 to 8191, so neighbouring data on that page loses its
  // lock too.
  const uint64_t first = start / page * page;
  const uint64_t end = (start + length + page - 1) / page * page;
  unlock_span(reinterpret_cast<uint8_t*>(first), end - first);
  return true;
}

void for_each_prefetch_batch(const uint64_t* addresses, const uint64_t* sizes, size_t count,
                             const std::function<void(const PrefetchEntry* entries, size_t n)>& sink) {
  if (addresses == nullptr || sizes == nullptr || count == 0) return;
  const uint64_t page = page_size();
  // The array is reused for each batch, so a sink must finish with the entries before it returns.
  PrefetchEntry batch[kPrefetchBatch];
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    if (addresses[i] == 0 || sizes[i] == 0) continue;
    const uint64_t end = addresses[i] + sizes[i];
    // Only the start is rounded down; the last entry ends at the exact end of the range. With
    // 4096-byte pages, address 5000 and size 300000 give entries at 4096, 135168 and 266240 with
    // lengths 131072, 131072 and 38760. A batch may mix entries of several ranges.
    for (uint64_t at = addresses[i] / page * page; at < end; at += kPrefetchEntry) {
      batch[n++] = {at, std::min(kPrefetchEntry, end - at)};
      if (n == kPrefetchBatch) {
        sink(batch, n);
        n = 0;
      }
    }
  }
  // Hands over the last, partly filled batch; without it, a request of fewer than 512 entries
  // would do nothing.
  if (n > 0) sink(batch, n);
}

void prefetch_range(const void* address, uint64_t size) {
  const uint64_t a = reinterpret_cast<uint64_t>(address);
  prefetch_ranges(&a, &size, 1);
}

void* aligned_alloc_checked(uint64_t size, uint64_t alignment) {
  // A power of two shares no bit with the number below it: 32 & 31 is 0, while 24 & 23 is 16 and
  // is refused.
  if (size == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
  // posix_memalign needs a multiple of the pointer size, so an alignment of 4 becomes 8 on a
  // 64-bit system.
  return aligned_alloc_system(size, std::max<size_t>(static_cast<size_t>(alignment), sizeof(void*)));
}

void virtual_free(void* address) {
  if (address == nullptr) return;
  uint64_t bytes = 0;
  {
    std::lock_guard<std::mutex> lock(mapping_mutex());
    auto it = mapping_sizes().find(address);
    if (it == mapping_sizes().end()) return;
    bytes = it->second;
    // The entry goes before the memory does. Once released, the address may be given to another
    // thread's new mapping, whose fresh entry a later erase would remove. A second call with the
    // same address finds nothing and returns.
    mapping_sizes().erase(it);
  }
  release_mapping(address, bytes);
}

}  // namespace trevik::platform

// The POSIX forms of the system calls; host_memory_win32.cpp holds the Windows ones.
#if !defined(_WIN32)

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25  // Linux 6.1 and later
#endif

namespace trevik::platform {

namespace {

// One value of /proc/meminfo in bytes; false when it is missing.
bool meminfo_bytes(const char* key, uint64_t& out) {
  std::FILE* f = std::fopen("/proc/meminfo", "re");
  if (f == nullptr) return false;
  char line[256];
  const size_t key_len = std::strlen(key);
  bool found = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // The colon check demands the whole key, so a longer name that begins with the same letters
    // does not match.
    if (std::strncmp(line, key, key_len) == 0 && line[key_len] == ':') {
      unsigned long long kib = 0;
      if (std::sscanf(line + key_len + 1, "%llu", &kib) == 1) {
        // The file counts in KiB: a value of 2048 becomes 2097152 bytes.
        out = static_cast<uint64_t>(kib) << 10;
        found = true;
      }
      break;
    }
  }
  std::fclose(f);
  return found;
}

std::string mib(uint64_t bytes) {
  return mib_count(bytes);
}

}  // namespace

std::string commit_headroom_text() {
  uint64_t limit = 0, committed = 0, ram = 0;
  if (!meminfo_bytes("CommitLimit", limit) || !meminfo_bytes("Committed_AS", committed) ||
      !meminfo_bytes("MemTotal", ram))
    return "; the commit headroom is unknown";
  // Under overcommit the committed total can exceed the limit; the result is then 0 instead of a
  // wrapped, enormous number.
  const uint64_t free_charge = limit > committed ? limit - committed : 0;
  return "; " + gib_text(free_charge) + " of commit charge free out of " + gib_text(limit) +
         " (RAM plus swap), " + gib_text(ram) + " of RAM";
}

void* arena_alloc(uint64_t size, int& pageable, std::string& report, const std::string& shared_path,
                  uint64_t /*identity*/, void*& reservation_base, uint64_t& reservation_bytes) {
  reservation_base = nullptr;
  reservation_bytes = 0;
  if (size == 0) {
    report = "cannot allocate an empty region";
    return nullptr;
  }
  if (!shared_path.empty()) {
    report = "shared arena files are not available on this platform";
    return nullptr;
  }
  // Refuses sizes whose cast to size_t could lose bits. No system call has set errno here, so the
  // report names ENOMEM itself.
  if (size > static_cast<uint64_t>(SIZE_MAX) / 2) {
    pageable = 1;
    report = "cannot reserve " + gib_text(size) + " of arena (mmap error " + std::to_string(ENOMEM) + ")" +
             commit_headroom_text() + "; the arena needs RAM plus swap";
    return nullptr;
  }

  // Huge pages first.
  std::string page_kind;
  uint64_t huge = 0;
  // The return value is not needed: a missing entry leaves `huge` at 0, which selects ordinary
  // pages.
  meminfo_bytes("Hugepagesize", huge);
  if (huge != 0 && size <= UINT64_MAX - huge) {
    // A huge-page mapping must be a whole number of huge pages: with 2 MiB pages, 5 MiB becomes 6
    // MiB.
    const uint64_t rounded = (size + huge - 1) / huge * huge;
    void* p = ::mmap(nullptr, static_cast<size_t>(rounded), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
    if (p != MAP_FAILED) {
      // The table keeps the rounded size because munmap needs it for huge pages, while the caller
      // is told the size it asked for.
      remember_mapping(p, rounded);
      pageable = 0;
      report = "large pages (" + std::to_string(huge) + " B)";
      reservation_base = p;
      reservation_bytes = size;
      return p;
    }
    page_kind = "large pages refused for " + std::to_string(rounded) +
                " B (huge page size=" + std::to_string(huge) + ", mmap error " + std::to_string(errno) +
                "); using 4 KB pages";
  } else {
    page_kind = "this system has no huge page size; using 4 KB pages";
  }

  // Ordinary pages: reserve without commit, then commit piece by piece.
  void* base = ::mmap(nullptr, static_cast<size_t>(size), PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  pageable = 1;
  if (base == MAP_FAILED) {
    report = "cannot reserve " + gib_text(size) + " of arena (mmap error " + std::to_string(errno) + ")" +
             commit_headroom_text() + "; the arena needs RAM plus swap; " + page_kind;
    return nullptr;
  }
  uint64_t committed = 0;
  while (committed < size) {
    const uint64_t piece = std::min(kArenaCommitPiece, size - committed);
    if (::mprotect(static_cast<uint8_t*>(base) + committed, static_cast<size_t>(piece),
                   PROT_READ | PROT_WRITE) != 0) {
      // Saved before munmap, which may overwrite errno. The unmap covers the whole reservation,
      // including pieces already made writable.
      const int code = errno;
      ::munmap(base, static_cast<size_t>(size));
      report = "cannot commit the arena: " + gib_text(committed) + " of " + gib_text(size) +
               " committed (mprotect error " + std::to_string(code) + ")" + commit_headroom_text() +
               "; the arena needs RAM plus swap; " + page_kind;
      return nullptr;
    }
    committed += piece;
  }
  // Only a request: if it is refused, the region is still good and the report simply lacks this
  // phrase.
  if (::madvise(base, static_cast<size_t>(size), MADV_HUGEPAGE) == 0)
    page_kind += "; transparent huge pages requested";
  // Recorded only once every piece is writable, so the failure path above leaves no entry behind.
  remember_mapping(base, size);
  report = page_kind;
  reservation_base = base;
  reservation_bytes = size;
  return base;
}

LockResult lock_in_ram_pieces(void* address, uint64_t size, uint64_t piece, const LockProgress& progress) {
  LockResult result;
  if (address == nullptr || size == 0 || piece == 0) {
    result.message = "nothing to lock";
    return result;
  }
  // The soft memlock limit is raised to the hard one first.
  std::string note;
  struct rlimit limit;
  if (::getrlimit(RLIMIT_MEMLOCK, &limit) != 0) {
    note = "getrlimit(RLIMIT_MEMLOCK) failed (error " + std::to_string(errno) + ")";
  } else if (limit.rlim_cur != limit.rlim_max) {
    // A process may raise its soft limit up to the hard one without privilege. Failure here is not
    // final: it goes into the note and the lock is still tried under the limit in force.
    const rlim_t wanted = limit.rlim_max;
    limit.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_MEMLOCK, &limit) != 0) {
      note =
          "setrlimit(RLIMIT_MEMLOCK, " +
          (wanted == RLIM_INFINITY ? std::string("unlimited") : mib(static_cast<uint64_t>(wanted)) + " MiB") +
          ") failed (error " + std::to_string(errno) + ")";
    }
  }
  const auto lock = [](void* at, uint64_t n, int& code) {
    if (::mlock(at, static_cast<size_t>(n)) == 0) return true;
    code = errno;
    return false;
  };
  return lock_pieces(static_cast<uint8_t*>(address), size, piece, progress, note, lock,
                     {"mlock", "the memlock limit + mlock", "the limit already in place"});
}

void unlock_span(uint8_t* start, uint64_t bytes) {
  for (uint64_t done = 0; done < bytes;) {
    const uint64_t n = std::min(kUnlockPiece, bytes - done);
    ::munlock(start + done, static_cast<size_t>(n));
    done += n;
  }
}

void prefetch_ranges(const uint64_t* addresses, const uint64_t* sizes, size_t count) {
  // Advice is given per entry and its result dropped, since a refused hint changes only speed, not
  // the data.
  for_each_prefetch_batch(addresses, sizes, count, [](const PrefetchEntry* entries, size_t n) {
    for (size_t i = 0; i < n; ++i)
      ::madvise(reinterpret_cast<void*>(entries[i].address), static_cast<size_t>(entries[i].length),
                MADV_WILLNEED);
  });
}

void* aligned_alloc_system(uint64_t size, size_t align) {
  void* p = nullptr;
  if (::posix_memalign(&p, align, static_cast<size_t>(size)) != 0) return nullptr;
  return p;
}

void aligned_free_checked(void* pointer) {
  std::free(pointer);
}

void* ram_commit(uint64_t bytes) {
  if (bytes == 0 || bytes > static_cast<uint64_t>(SIZE_MAX) / 2) return nullptr;
  void* p =
      ::mmap(nullptr, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // Without this entry virtual_free would ignore the address and the block would stay mapped.
  remember_mapping(p, bytes);
  return p;
}

void release_mapping(void* address, uint64_t bytes) {
  ::munmap(address, static_cast<size_t>(bytes));
}

uint64_t page_size() {
  static const uint64_t size = [] {
    // sysconf gives -1 on failure, hence the signed type and the test before the cast.
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<uint64_t>(n) : uint64_t{4096};
  }();
  return size;
}

void heap_trim() {
  ::malloc_trim(0);
}

int collapse_huge_pages(void* address, uint64_t size) {
  if (address == nullptr || size == 0) return 2;
  const uint64_t page = page_size();
  // madvise requires a page-aligned start, and the span grows by what was rounded off: with
  // 4096-byte pages, address 10000 and size 5000 give start 8192 and span 6808.
  const uint64_t start = reinterpret_cast<uint64_t>(address) / page * page;
  const size_t span = static_cast<size_t>(reinterpret_cast<uint64_t>(address) + size - start);
  void* first = reinterpret_cast<void*>(start);
  // MADV_COLLAPSE does the work during the call and fails on kernels that do not know it;
  // MADV_HUGEPAGE then merely marks the range for later conversion.
  if (::madvise(first, span, MADV_COLLAPSE) == 0) return 0;
  if (::madvise(first, span, MADV_HUGEPAGE) == 0) return 1;
  return 2;
}

}  // namespace trevik::platform

#endif  // !_WIN32
