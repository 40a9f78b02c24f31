// The Windows forms of the host-memory primitives (host_memory.cpp holds the portable part).
#if defined(_WIN32)

#include <windows.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/host_memory.h"
#include "platform/host_memory_system.h"

namespace trevik::platform {

namespace {

uint64_t system_large_page_minimum() {
  return static_cast<uint64_t>(::GetLargePageMinimum());
}
void* system_virtual_alloc(void* address, uint64_t bytes, uint32_t type, uint32_t protect) {
  return ::VirtualAlloc(address, static_cast<SIZE_T>(bytes), type, protect);
}
bool system_virtual_lock(void* address, uint64_t bytes) {
  return ::VirtualLock(address, static_cast<SIZE_T>(bytes)) != 0;
}
// Enables a privilege in the process token; false, silently, when the account does not hold it.
bool system_enable_privilege(const wchar_t* name) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // The order matters: the lookup fills in the Luid that the adjustment uses, and GetLastError
  // must directly follow the adjustment, which reports success even when it granted nothing.
  bool ok = ::LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid) != 0 &&
            ::AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) != 0 &&
            ::GetLastError() == ERROR_SUCCESS;  // ERROR_NOT_ALL_ASSIGNED: the account lacks it
  ::CloseHandle(token);
  return ok;
}

// Kept apart from the working table so that restore_memory_calls has an unchanged copy to assign
// from.
constexpr MemoryCalls kSystemCalls = {system_large_page_minimum, system_virtual_alloc, system_virtual_lock,
                                      system_enable_privilege};
MemoryCalls g_calls = kSystemCalls;

std::string code_text(DWORD code) {
  return std::to_string(static_cast<unsigned long>(code));
}

}  // namespace

// The reference is to the live table, so an entry replaced through it takes effect at the next
// call. Only the calls listed in the table can be replaced: releasing goes straight to
// VirtualFree, so a substitute virtual_alloc should return addresses that VirtualFree can handle.
MemoryCalls& memory_calls() {
  return g_calls;
}
void restore_memory_calls() {
  g_calls = kSystemCalls;
}

std::string commit_headroom_text() {
  MEMORYSTATUSEX status{};
  // GlobalMemoryStatusEx fails unless the structure's size is set first.
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return "; the commit headroom is unknown";
  // The PageFile fields describe the commit limit, which covers RAM as well as the page file,
  // hence the wording of the text.
  return "; " + gib_text(status.ullAvailPageFile) + " of commit charge free out of " +
         gib_text(status.ullTotalPageFile) + " (RAM plus page file), " + gib_text(status.ullTotalPhys) + " of RAM";
}

void* arena_alloc(uint64_t size, int& pageable, std::string& report, const std::string& shared_path,
                  uint64_t /*identity*/, void*& reservation_base, uint64_t& reservation_bytes) {
  // Cleared before the first return so that each failure leaves both outputs at zero.
  reservation_base = nullptr;
  reservation_bytes = 0;
  if (size == 0) {
    report = "cannot allocate an empty region";
    return nullptr;
  }
  if (!shared_path.empty()) {
    report = "shared arena files are not available on Windows";
    return nullptr;
  }
  MemoryCalls& calls = memory_calls();
  // The result is ignored: without the privilege the large-page request below fails, its error
  // goes into page_kind and ordinary pages are used.
  calls.enable_privilege(L"SeLockMemoryPrivilege");

  // Large pages first: reserved and committed in one call.
  std::string page_kind;
  const uint64_t large = calls.large_page_minimum();
  if (large != 0 && size <= UINT64_MAX - large) {
    // Large-page sizes must be multiples of the minimum: with a minimum of 2 MiB, 3 MiB becomes 4
    // MiB. The test above keeps this addition from wrapping.
    const uint64_t rounded = (size + large - 1) / large * large;
    void* p = calls.virtual_alloc(nullptr, rounded, MEM_RESERVE | MEM_COMMIT | MEM_LARGE_PAGES, PAGE_READWRITE);
    if (p != nullptr) {
      remember_mapping(p, rounded);
      // Large pages are never paged out, so 0 tells the caller that this region needs no lock to
      // stay resident.
      pageable = 0;
      report = "large pages (" + std::to_string(large) + " B)";
      reservation_base = p;
      reservation_bytes = size;
      return p;
    }
    page_kind = "large pages refused for " + std::to_string(rounded) + " B (GetLargePageMinimum=" +
                std::to_string(large) + ", VirtualAlloc error " + code_text(::GetLastError()) +
                "); using 4 KB pages";
  } else {
    page_kind = "this system has no large-page minimum; using 4 KB pages";
  }

  // Ordinary pages: reserve, then commit in pieces of 1 GiB.
  pageable = 1;
  // An oversized request is refused without a call, because the cast to SIZE_T could cut it down
  // to a small size that succeeds.
  void* base = size > static_cast<uint64_t>(SIZE_MAX) / 2
                   ? nullptr
                   : calls.virtual_alloc(nullptr, size, MEM_RESERVE, PAGE_READWRITE);
  if (base == nullptr) {
    // In the oversized case no call was made and the thread's last error would be unrelated, so a
    // fixed code stands in.
    const DWORD code = size > static_cast<uint64_t>(SIZE_MAX) / 2 ? DWORD{ERROR_NOT_ENOUGH_MEMORY} : ::GetLastError();
    report = "cannot reserve " + gib_text(size) + " of arena (VirtualAlloc error " + code_text(code) + ")" +
             commit_headroom_text() + "; the arena needs RAM plus page file; " + page_kind;
    return nullptr;
  }
  uint64_t committed = 0;
  while (committed < size) {
    const uint64_t piece = std::min(kArenaCommitPiece, size - committed);
    // Each piece is charged against the commit limit as it is committed, so a shortage shows up
    // part-way and the report can say how far it got. A region of 2.5 GiB takes pieces of 1, 1 and
    // 0.5 GiB.
    if (calls.virtual_alloc(static_cast<uint8_t*>(base) + committed, piece, MEM_COMMIT, PAGE_READWRITE) ==
        nullptr) {
      // Read before VirtualFree can replace it. Releasing the base drops the committed pieces
      // together with the reservation.
      const DWORD code = ::GetLastError();
      ::VirtualFree(base, 0, MEM_RELEASE);
      report = "cannot commit the arena: " + gib_text(committed) + " of " + gib_text(size) +
               " committed (VirtualAlloc error " + code_text(code) + ")" + commit_headroom_text() +
               "; the arena needs RAM plus page file; " + page_kind;
      return nullptr;
    }
    committed += piece;
  }
  // Reached only with the whole region committed; a failed attempt has already released its memory
  // and must not be in the table.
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
  MemoryCalls& calls = memory_calls();
  // Both requests are best effort. An account lacking a privilege carries on, and a later call
  // that fails reports its own error.
  calls.enable_privilege(L"SeIncreaseWorkingSetPrivilege");
  calls.enable_privilege(L"SeLockMemoryPrivilege");
  // VirtualLock holds at most the working-set minimum: raise it by the region and a margin.
  constexpr uint64_t kMargin = uint64_t{512} << 20;
  std::string note;
  SIZE_T minimum = 0, maximum = 0;
  DWORD flags = 0;
  if (!::GetProcessWorkingSetSizeEx(::GetCurrentProcess(), &minimum, &maximum, &flags)) {
    note = "GetProcessWorkingSetSizeEx failed (error " + code_text(::GetLastError()) + ")";
  } else {
    // Adding to the current minimum, not replacing it, keeps the room made for regions locked
    // earlier. From a minimum of 1 MiB, a 1024 MiB region gives 1 + 1024 + 512 = 1537 MiB.
    const uint64_t new_min = static_cast<uint64_t>(minimum) + size + kMargin;
    // The maximum has to stay above the minimum: in that example it becomes at least 2049 MiB, and
    // a larger existing maximum is kept.
    const uint64_t new_max = std::max<uint64_t>(maximum, new_min + kMargin);
    // The flags make the minimum a firm guarantee and leave the maximum soft, so the process may
    // still grow past it. If the call fails, the note records it and locking is tried with the old
    // quota.
    if (!::SetProcessWorkingSetSizeEx(::GetCurrentProcess(), static_cast<SIZE_T>(new_min),
                                      static_cast<SIZE_T>(new_max),
                                      QUOTA_LIMITS_HARDWS_MIN_ENABLE | QUOTA_LIMITS_HARDWS_MAX_DISABLE))
      note = "SetProcessWorkingSetSizeEx(" + mib_count(new_min) + " MiB) failed (error " +
             code_text(::GetLastError()) + ")";
  }
  const auto lock = [&calls](void* at, uint64_t n, int& code) {
    if (calls.virtual_lock(at, n)) return true;
    // Fetched straight after the failed lock, before another call can change it; lock_pieces puts
    // it in the message.
    code = static_cast<int>(::GetLastError());
    return false;
  };
  return lock_pieces(static_cast<uint8_t*>(address), size, piece, progress, note, lock,
                     {"VirtualLock", "working-set minimum + VirtualLock", "the quota already in place"});
}

// A piece that fails does not stop the loop, so the rest of the range is still unlocked.
void unlock_span(uint8_t* start, uint64_t bytes) {
  for (uint64_t done = 0; done < bytes;) {
    const uint64_t n = std::min(kUnlockPiece, bytes - done);
    ::VirtualUnlock(start + done, static_cast<SIZE_T>(n));
    done += n;
  }
}

void prefetch_ranges(const uint64_t* addresses, const uint64_t* sizes, size_t count) {
  for_each_prefetch_batch(addresses, sizes, count, [](const PrefetchEntry* entries, size_t n) {
    // The batch is copied into the system's own entry type, at most 512 at a time. The vector
    // lives until the call returns, and the outcome is ignored because prefetching is only a hint.
    std::vector<WIN32_MEMORY_RANGE_ENTRY> ranges(n);
    for (size_t i = 0; i < n; ++i) {
      ranges[i].VirtualAddress = reinterpret_cast<void*>(entries[i].address);
      ranges[i].NumberOfBytes = static_cast<SIZE_T>(entries[i].length);
    }
    ::PrefetchVirtualMemory(::GetCurrentProcess(), n, ranges.data(), 0);
  });
}

void* aligned_alloc_system(uint64_t size, size_t align) {
  // Memory from _aligned_malloc must go back through _aligned_free; the ordinary free would
  // corrupt the heap. Callers therefore pair aligned_alloc_checked with aligned_free_checked on
  // every platform.
  return ::_aligned_malloc(static_cast<size_t>(size), align);
}

void aligned_free_checked(void* pointer) {
  ::_aligned_free(pointer);
}

void* ram_commit(uint64_t bytes) {
  if (bytes == 0 || bytes > static_cast<uint64_t>(SIZE_MAX) / 2) return nullptr;
  // Calls the system directly, not through the replaceable table. Reserving and committing
  // together means failure leaves nothing to undo.
  void* p = ::VirtualAlloc(nullptr, static_cast<SIZE_T>(bytes), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) return nullptr;
  remember_mapping(p, bytes);
  return p;
}

// MEM_RELEASE accepts only the base address of a reservation with size 0 and frees all of it, so
// the recorded byte count is not needed here, unlike with munmap.
void release_mapping(void* address, uint64_t /*bytes*/) {
  ::VirtualFree(address, 0, MEM_RELEASE);
}

uint64_t page_size() {
  static const uint64_t size = [] {
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    return info.dwPageSize != 0 ? static_cast<uint64_t>(info.dwPageSize) : uint64_t{4096};
  }();
  return size;
}

void heap_trim() {
  ::_heapmin();
}

int collapse_huge_pages(void* /*address*/, uint64_t /*size*/) {
  // The same answer the POSIX form gives when both of its requests are refused, so callers need no
  // platform check.
  return 2;  // Windows has no conversion of ordinary pages into large ones
}

}  // namespace trevik::platform

#endif  // _WIN32
