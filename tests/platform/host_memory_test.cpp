/*
 * Checks the Linux host memory helpers: arena allocation, locking in RAM, prefetch batching,
 * aligned allocation and huge page collapse. Failures are provoked with real resource limits, and
 * these tests run in a child process because a lowered limit would also hit the tests that follow.
 * Such a child prints what it saw and the parent compares the text, while exit codes from 90 up
 * tell a failed setup or check apart. Values from /proc/self/status confirm what is really mapped
 * or locked.
 */
#include "platform/host_memory.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace trevik::platform {
namespace {

using testing::run_in_child;

// A field of /proc/self/status in kB; -1 when missing.
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  // The colon in the prefix makes the key match in full. stol skips the blanks before the number
  // and stops at the "kB" behind it.
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return -1;
}

bool mapped(const void* address) {
  unsigned char vec;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // mincore demands a page-aligned address, so the pointer is rounded down. The call fails when
  // the page is not mapped, and that is the whole answer: the residency byte in vec is ignored.
  void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) / page * page);
  return ::mincore(start, page, &vec) == 0;
}

bool huge_pages_reserved() {
  std::ifstream in("/proc/sys/vm/nr_hugepages");
  // n starts at 0, so a file that cannot be opened counts as no reserved huge pages.
  long n = 0;
  in >> n;
  return n > 0;
}

// Gives up CAP_IPC_LOCK, so that the memlock limit applies to this process.
void drop_ipc_lock() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the capability interface splits the set over two 32-bit halves, so the kernel
  // writes two elements. CAP_IPC_LOCK is in the first. The current set is read first so that the
  // other capabilities stay as they are.
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return;
  data[0].effective &= ~(1u << CAP_IPC_LOCK);
  syscall(SYS_capset, &header, data);
}

void set_memlock(uint64_t soft, uint64_t hard) {
  struct rlimit l = {static_cast<rlim_t>(soft), static_cast<rlim_t>(hard)};
  // Meant for child processes: a failure ends the process at once with code 90, and a lowered hard
  // limit cannot be raised again without privilege.
  if (setrlimit(RLIMIT_MEMLOCK, &l) != 0) _exit(90);
}

TEST(ArenaAlloc, RefusesEmptyAndSharedRequests) {
  const struct {
    uint64_t size;
    const char* shared;
    const char* report;
  } cases[] = {
      {0, "", "cannot allocate an empty region"},
      {1 << 20, "/tmp/arena.shared", "shared arena files are not available on this platform"},
  };
  for (const auto& c : cases) {
    int pageable = 7;
    std::string report;
    // The outputs start with junk values, so the checks below prove that a refused call resets
    // base and bytes instead of leaving them alone.
    void* base = reinterpret_cast<void*>(1);
    uint64_t bytes = 99;
    EXPECT_EQ(arena_alloc(c.size, pageable, report, c.shared, 0, base, bytes), nullptr);
    EXPECT_EQ(report, c.report);
    EXPECT_EQ(base, nullptr);
    EXPECT_EQ(bytes, 0u);
  }
}

TEST(ArenaAlloc, AllocatesAndVirtualFreeReleases) {
  int pageable = -1;
  std::string report;
  void* base = nullptr;
  uint64_t bytes = 0;
  const uint64_t size = 3 << 20;
  auto* p = static_cast<uint8_t*>(arena_alloc(size, pageable, report, "", 0, base, bytes));
  ASSERT_NE(p, nullptr) << report;
  EXPECT_EQ(base, p);
  EXPECT_EQ(bytes, size);
  // Both outcomes are valid, depending on whether the machine grants large pages. What matters is
  // that the pageable flag and the report agree.
  if (report.rfind("large pages (", 0) == 0) {
    EXPECT_EQ(pageable, 0);
  } else {
    EXPECT_EQ(pageable, 1);
    EXPECT_NE(report.find("using 4 KB pages"), std::string::npos) << report;
  }
  std::memset(p, 0x5A, size);  // committed read-write
  EXPECT_EQ(p[size - 1], 0x5A);
  virtual_free(base);
  // The pointer is used as a mere address here and is not read through. The first and last bytes
  // are both checked, so a partial release would be noticed.
  EXPECT_FALSE(mapped(p));
  EXPECT_FALSE(mapped(p + size - 1));
  virtual_free(nullptr);
}

TEST(ArenaAlloc, CommitFailureReportsPiecesAndReleasesEverything) {
  if (huge_pages_reserved()) GTEST_SKIP() << "huge pages are reserved on this machine";
  const auto run = run_in_child([] {
    // Writable private memory counts against the data limit; a reservation
    // without access does not. Leave room for two 1 GiB pieces and a half.
    const uint64_t data = static_cast<uint64_t>(status_kib("VmData")) << 10;
    // 5 << 29 bytes are 2.5 GiB on top of what the process already uses, because the limit covers
    // the whole process. Two pieces of 1 GiB fit and the third fails with error 12 (ENOMEM), hence
    // "2.0 GiB of 4.0 GiB".
    struct rlimit l = {static_cast<rlim_t>(data + (uint64_t{5} << 29)), RLIM_INFINITY};
    if (setrlimit(RLIMIT_DATA, &l) != 0) _exit(90);
    const long vm_before = status_kib("VmSize");
    int pageable = -1;
    std::string report;
    void* base = reinterpret_cast<void*>(1);
    uint64_t bytes = 1;
    void* p = arena_alloc(uint64_t{4} << 30, pageable, report, "", 0, base, bytes);
    std::printf("%s\n", report.c_str());
    if (p != nullptr || base != nullptr || bytes != 0 || pageable != 1) _exit(91);
    // The sizes are in kB, so 64 * 1024 allows 64 MiB of unrelated growth, far below the 4 GiB
    // that a forgotten reservation would add.
    if (status_kib("VmSize") - vm_before > 64 * 1024) _exit(92);  // nothing left mapped
    _exit(0);
  });
  ASSERT_EQ(run.exit_code(), 0) << run.out;
  EXPECT_EQ(run.out.rfind("cannot commit the arena: 2.0 GiB of 4.0 GiB committed (mprotect error 12)", 0), 0u)
      << run.out;
  EXPECT_NE(run.out.find("; the arena needs RAM plus swap; "), std::string::npos) << run.out;
}

TEST(ArenaAlloc, ReservationFailureReport) {
  const auto run = run_in_child([] {
    // The address space limit of 16 GiB makes the 64 GiB mmap itself fail, so this report comes
    // from the step before any commit.
    struct rlimit l = {static_cast<rlim_t>(uint64_t{16} << 30), static_cast<rlim_t>(uint64_t{16} << 30)};
    if (setrlimit(RLIMIT_AS, &l) != 0) _exit(90);
    int pageable = -1;
    std::string report;
    void* base = nullptr;
    uint64_t bytes = 0;
    void* p = arena_alloc(uint64_t{64} << 30, pageable, report, "", 0, base, bytes);
    std::printf("%s\n", report.c_str());
    _exit(p == nullptr && pageable == 1 ? 0 : 91);
  });
  ASSERT_EQ(run.exit_code(), 0) << run.out;
  EXPECT_EQ(run.out.rfind("cannot reserve 64.0 GiB of arena (mmap error 12); ", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("; the arena needs RAM plus swap; "), std::string::npos) << run.out;
}

TEST(LockInRam, NothingToLock) {
  uint8_t byte = 0;
  // A null address with a real size and a real address with size 0 must give the same result.
  for (auto [address, size] : {std::pair<void*, uint64_t>{nullptr, 4096}, {&byte, 0}}) {
    const LockResult r = lock_in_ram(address, size);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.locked, 0u);
    EXPECT_EQ(r.message, "nothing to lock");
  }
}

TEST(LockInRam, RaisesTheSoftLimitAndLocksInPieces) {
  const auto run = run_in_child([] {
    // A process with CAP_IPC_LOCK is not bound by the memlock limit, so without this step all 8
    // MiB would be locked when the tests run as root.
    drop_ipc_lock();
    // The soft limit of 1 MiB would stop the lock after one piece. Getting to 3 MiB shows that the
    // call raised the soft limit to the hard one.
    set_memlock(1 << 20, 3 << 20);
    void* region = ram_commit(8 << 20);
    std::vector<uint64_t> seen;
    const LockResult r = lock_in_ram_pieces(region, 8 << 20, 1 << 20, [&](uint64_t n) { seen.push_back(n); });
    struct rlimit l;
    getrlimit(RLIMIT_MEMLOCK, &l);
    std::printf("%d %llu %s|%llu|", r.ok ? 1 : 0, static_cast<unsigned long long>(r.locked >> 20), r.message.c_str(),
                static_cast<unsigned long long>(l.rlim_cur >> 20));
    for (uint64_t n : seen) std::printf("%llu,", static_cast<unsigned long long>(n >> 20));
  });
  ASSERT_EQ(run.exit_code(), 0);
  // Three pieces of 1 MiB fit and the fourth fails. A partial lock still counts as ok, and the
  // callback receives the running total (1, 2, 3), not the size of each piece.
  EXPECT_EQ(run.out, "1 3 mlock stopped at 3 of 8 MiB (error 12)|3|1,2,3,");
}

TEST(LockInRam, FailingTheFirstPieceIsNotOk) {
  const auto run = run_in_child([] {
    drop_ipc_lock();
    // Half a MiB for both limits is less than one piece, so nothing can be locked and raising the
    // soft limit gains nothing. With 0 bytes locked the result is not ok, unlike a partial lock.
    set_memlock(512 << 10, 512 << 10);
    void* region = ram_commit(8 << 20);
    const LockResult r = lock_in_ram_pieces(region, 8 << 20, 1 << 20, {});
    std::printf("%d %llu %s", r.ok ? 1 : 0, static_cast<unsigned long long>(r.locked), r.message.c_str());
  });
  ASSERT_EQ(run.exit_code(), 0);
  EXPECT_EQ(run.out, "0 0 mlock stopped at 0 of 8 MiB (error 12)");
}

TEST(LockInRam, WholeRegionAndUnlockRange) {
  const auto run = run_in_child([] {
    struct rlimit l;
    getrlimit(RLIMIT_MEMLOCK, &l);
    // The soft limit can be raised no further than the hard one, so a lower hard limit makes the
    // full lock impossible and the parent skips the test.
    if (l.rlim_max != RLIM_INFINITY && l.rlim_max < (8u << 20)) {
      std::printf("skip");
      return;
    }
    auto* region = static_cast<uint8_t*>(ram_commit(8 << 20));
    int calls = 0;
    const LockResult r = lock_in_ram(region, 8 << 20, [&](uint64_t) { ++calls; });
    std::printf("%d %llu %d %s|%ld|", r.ok ? 1 : 0, static_cast<unsigned long long>(r.locked >> 20), calls,
                r.message.c_str(), status_kib("VmLck"));
    // Ten bytes that cross one page boundary unlock two pages.
    if (!unlock_ram_range(region, 8 << 20, 3 * 4096 + 4090, 10)) _exit(91);
    std::printf("%ld|", status_kib("VmLck"));
    unlock_ram(region, 8 << 20);
    std::printf("%ld", status_kib("VmLck"));
  });
  ASSERT_EQ(run.exit_code(), 0);
  if (run.out == "skip") GTEST_SKIP() << "the hard memlock limit is below 8 MiB";
  EXPECT_EQ(run.out, "1 8 1 locked 8 MiB via the memlock limit + mlock|8192|8184|0");
}

TEST(UnlockRamRange, RangeChecks) {
  uint8_t region[64];
  const struct {
    void* address;
    uint64_t offset, length;
    bool ok;
  } cases[] = {
      {region, 64, 0, true}, {region, 64, 1, false}, {region, 0, 64, true},
      {region, 63, 2, false}, {region, 65, 0, true}, {nullptr, 0, 10, true},
      {region, 65, 1, false},
  };
  // The region is 64 bytes long. Length 0 passes even at offset 65, and a null address passes as
  // nothing to do. Offset 65 with length 1 matters because 64 - 65 wraps around in unsigned
  // arithmetic and would look like ample room.
  for (const auto& c : cases)
    EXPECT_EQ(unlock_ram_range(c.address, 64, c.offset, c.length), c.ok) << c.offset << "+" << c.length;
}

TEST(Prefetch, EntriesAndBatches) {
  const uint64_t page = page_size();
  // The address is made up and never read, since the callback just records the entries. The extra
  // 100 bytes put it off a page boundary to test the rounding.
  const uint64_t start = 0x7f0000000000ull + 100;
  const uint64_t addresses[] = {start, 0, 0x1000};
  const uint64_t sizes[] = {100ull << 20, 4096, 0};
  std::vector<size_t> calls;
  std::vector<PrefetchEntry> all;
  for_each_prefetch_batch(addresses, sizes, 3, [&](const PrefetchEntry* e, size_t n) {
    calls.push_back(n);
    all.insert(all.end(), e, e + n);
  });
  // Rounding the start down makes the range 100 MiB + 100 bytes long: 800 entries of 128 KiB and a
  // tail of 100 bytes, 801 in all, passed on as 512 + 289. The ranges with address 0 or size 0 add
  // nothing.
  ASSERT_EQ(calls, (std::vector<size_t>{512, 289}));
  EXPECT_EQ(all.front().address, start / page * page);
  EXPECT_EQ(all.front().length, 128u << 10);
  EXPECT_EQ(all.back().length, 100u);
  // The tail ends exactly where the range does and is not rounded up to a page.
  EXPECT_EQ(all.back().address + all.back().length, start + (100ull << 20));
  for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i].address, all[i - 1].address + (128u << 10));

  calls.clear();
  for_each_prefetch_batch(nullptr, sizes, 3, [&](const PrefetchEntry*, size_t n) { calls.push_back(n); });
  for_each_prefetch_batch(addresses, sizes, 0, [&](const PrefetchEntry*, size_t n) { calls.push_back(n); });
  EXPECT_TRUE(calls.empty());

  // On real memory the hint is harmless.
  void* p = ram_commit(1 << 20);
  prefetch_range(p, 1 << 20);
  static_cast<uint8_t*>(p)[0] = 1;
  virtual_free(p);
}

TEST(AlignedAlloc, Checks) {
  const struct {
    uint64_t size, alignment;
    bool ok;
  } cases[] = {
      {4096, 3, false}, {0, 4096, false}, {4096, 0, false}, {100, 64, true},
      {10, 1, true},    {8192, 4096, true}, {1, 2, true},
  };
  for (const auto& c : cases) {
    // An alignment must be a power of two and the size above 0. The size need not be a multiple of
    // the alignment (100/64), and alignments below that of a pointer (1 and 2) must work too,
    // though posix_memalign refuses them.
    void* p = aligned_alloc_checked(c.size, c.alignment);
    EXPECT_EQ(p != nullptr, c.ok) << c.size << "/" << c.alignment;
    if (p != nullptr) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.alignment, 0u);
      std::memset(p, 1, c.size);
    }
    // For the refused cases this passes null, which must be accepted.
    aligned_free_checked(p);
  }
  aligned_free_checked(nullptr);
}

TEST(HostMemory, SmallHelpers) {
  EXPECT_EQ(page_size(), static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(gib_text(uint64_t{5} << 29), "2.5 GiB");
  EXPECT_EQ(gib_text(0), "0.0 GiB");
  EXPECT_EQ(commit_headroom_text().rfind("; ", 0), 0u);
  heap_trim();
  // virtual_free ignores what it did not map.
  void* heap = std::malloc(64);
  virtual_free(heap);
  // Writing to the block after virtual_free would fail if the call had unmapped its page.
  std::memset(heap, 0, 64);
  std::free(heap);
}

TEST(HostMemory, CollapseHugePages) {
  void* gone = ram_commit(4 << 20);
  virtual_free(gone);
  // Code 2 is the answer for memory that cannot be collapsed, here because the range was unmapped
  // just before.
  EXPECT_EQ(collapse_huge_pages(gone, 4 << 20), 2);
  EXPECT_EQ(collapse_huge_pages(nullptr, 4 << 20), 2);
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string mode;
  std::getline(in, mode);
  // The kernel puts the active mode in brackets. With "[never]", or no such file, the outcome on
  // real memory is not tested.
  if (mode.empty() || mode.find("[never]") != std::string::npos) return;
  auto* p = static_cast<uint8_t*>(ram_commit(8 << 20));
  // Touching the pages first gives the kernel real contents to merge. Whether it succeeds is up to
  // the kernel, so 0 and 1 both pass, but the data must stay intact.
  std::memset(p, 1, 8 << 20);
  const int r = collapse_huge_pages(p, 8 << 20);
  EXPECT_TRUE(r == 0 || r == 1) << r;
  EXPECT_EQ(p[12345], 1);
  virtual_free(p);
}

}  // namespace
}  // namespace trevik::platform
