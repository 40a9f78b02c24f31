// The Windows forms of the host-memory primitives. Large pages and the lock privilege are
// granted to no account these tests run under (nor does Wine grant them), so their paths run
// through the replaceable system-call table (host_memory_system.h); the ordinary-page paths
// run on the system's own calls.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/host_memory.h"
#include "platform/host_memory_system.h"

namespace trevik::platform {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// What the fakes saw and how they answer.
struct FakeState {
  std::vector<uint64_t> large_requests;  // sizes of the large-page allocations asked for
  bool grant_large = false;
  int commits = 0;
  int fail_commit_at = -1;  // index of the commit piece that fails
  int locks = 0;
  int fail_lock_at = -1;
  std::vector<std::wstring> privileges;
};
FakeState g_fake;

uint64_t fake_minimum() {
  return 2 * kMiB;
}
void* fake_alloc(void* address, uint64_t bytes, uint32_t type, uint32_t protect) {
  if (type & MEM_LARGE_PAGES) {
    g_fake.large_requests.push_back(bytes);
    if (!g_fake.grant_large) {
      ::SetLastError(ERROR_PRIVILEGE_NOT_HELD);
      return nullptr;
    }
    return ::VirtualAlloc(nullptr, static_cast<SIZE_T>(bytes), MEM_RESERVE | MEM_COMMIT, protect);
  }
  if (type == MEM_COMMIT) {
    if (g_fake.commits++ == g_fake.fail_commit_at) {
      ::SetLastError(ERROR_COMMITMENT_LIMIT);
      return nullptr;
    }
    return address;  // the reservation stays uncommitted: nothing here touches it
  }
  return ::VirtualAlloc(address, static_cast<SIZE_T>(bytes), type, protect);
}
bool fake_lock(void*, uint64_t) {
  if (g_fake.locks++ == g_fake.fail_lock_at) {
    ::SetLastError(ERROR_WORKING_SET_QUOTA);
    return false;
  }
  return true;
}
bool fake_privilege(const wchar_t* name) {
  g_fake.privileges.push_back(name);
  return false;
}

class FakeMemoryCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = FakeState{};
    memory_calls() = MemoryCalls{fake_minimum, fake_alloc, fake_lock, fake_privilege};
  }
  void TearDown() override { restore_memory_calls(); }
};

bool starts_with(const std::string& text, const std::string& head) {
  return text.compare(0, head.size(), head) == 0;
}

TEST(WindowsArena, RefusesEmptyAndSharedRegionsWithoutAllocating) {
  int pageable = 7;
  std::string report;
  void* base = reinterpret_cast<void*>(1);
  uint64_t bytes = 1;
  EXPECT_EQ(arena_alloc(0, pageable, report, "", 0, base, bytes), nullptr);
  EXPECT_EQ(report, "cannot allocate an empty region");
  EXPECT_EQ(base, nullptr);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(arena_alloc(kMiB, pageable, report, "C:\\arena.bin", 0, base, bytes), nullptr);
  EXPECT_EQ(report, "shared arena files are not available on Windows");
}

TEST_F(FakeMemoryCalls, GrantedLargePagesRoundUpAndKeepTheRequestedSize) {
  g_fake.grant_large = true;
  int pageable = 1;
  std::string report;
  void* base = nullptr;
  uint64_t bytes = 0;
  void* p = arena_alloc(3 * kMiB, pageable, report, "", 0, base, bytes);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(report, "large pages (2097152 B)");
  EXPECT_EQ(pageable, 0);
  EXPECT_EQ(base, p);
  EXPECT_EQ(bytes, 3 * kMiB);
  ASSERT_EQ(g_fake.large_requests, std::vector<uint64_t>{4 * kMiB});
  ASSERT_FALSE(g_fake.privileges.empty());
  EXPECT_EQ(g_fake.privileges[0], L"SeLockMemoryPrivilege");
  virtual_free(p);
}

TEST_F(FakeMemoryCalls, RefusedLargePagesFallBackToOrdinaryPages) {
  int pageable = 0;
  std::string report;
  void* base = nullptr;
  uint64_t bytes = 0;
  void* p = arena_alloc(3 * kMiB, pageable, report, "", 0, base, bytes);
  ASSERT_NE(p, nullptr) << report;
  EXPECT_EQ(report, "large pages refused for 4194304 B (GetLargePageMinimum=2097152, VirtualAlloc error 1314); "
                    "using 4 KB pages");
  EXPECT_EQ(pageable, 1);
  EXPECT_EQ(bytes, 3 * kMiB);
  // One commit piece for a region under 1 GiB.
  EXPECT_EQ(g_fake.commits, 1);
  virtual_free(p);
}

TEST_F(FakeMemoryCalls, CommitFailureNamesThePiecesCommittedAndReleasesTheReservation) {
  g_fake.fail_commit_at = 2;
  int pageable = 0;
  std::string report;
  void* base = reinterpret_cast<void*>(1);
  uint64_t bytes = 1;
  EXPECT_EQ(arena_alloc(5 * kGiB / 2, pageable, report, "", 0, base, bytes), nullptr);
  EXPECT_EQ(g_fake.commits, 3);  // 1 GiB, 1 GiB, then the half piece that fails
  EXPECT_TRUE(starts_with(report, "cannot commit the arena: 2.0 GiB of 2.5 GiB committed (VirtualAlloc error 1455)"))
      << report;
  EXPECT_NE(report.find("; the arena needs RAM plus page file; large pages refused for "), std::string::npos)
      << report;
  EXPECT_EQ(pageable, 1);
  EXPECT_EQ(base, nullptr);
  EXPECT_EQ(bytes, 0u);
}

TEST_F(FakeMemoryCalls, LockStoppedInTheSecondPieceKeepsTheFirst) {
  alignas(4096) static uint8_t region[4096];
  g_fake.fail_lock_at = 1;
  const LockResult r = lock_in_ram_pieces(region, 3 * kGiB, kGiB, {});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.locked, kGiB);
  const std::string tail = "VirtualLock stopped at 1024 of 3072 MiB (error 1453)";
  ASSERT_GE(r.message.size(), tail.size());
  EXPECT_EQ(r.message.substr(r.message.size() - tail.size()), tail) << r.message;
  ASSERT_GE(g_fake.privileges.size(), 2u);
  EXPECT_EQ(g_fake.privileges[0], L"SeIncreaseWorkingSetPrivilege");
  EXPECT_EQ(g_fake.privileges[1], L"SeLockMemoryPrivilege");

  g_fake.locks = 0;
  g_fake.fail_lock_at = 0;
  const LockResult none = lock_in_ram_pieces(region, 3 * kGiB, kGiB, {});
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.locked, 0u);
}

TEST_F(FakeMemoryCalls, ProgressIsCalledAfterEveryPiece) {
  alignas(4096) static uint8_t region[4096];
  std::vector<uint64_t> seen;
  const LockResult r = lock_in_ram(region, kGiB, [&](uint64_t locked) { seen.push_back(locked); });
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(seen, (std::vector<uint64_t>{256 * kMiB, 512 * kMiB, 768 * kMiB, kGiB}));
}

TEST(WindowsArena, OrdinaryPagesAreUsableAndReleased) {
  void* p = ram_commit(8 * kMiB);
  ASSERT_NE(p, nullptr);
  std::memset(p, 0x5a, 8 * kMiB);
  MEMORY_BASIC_INFORMATION info{};
  ASSERT_NE(::VirtualQuery(p, &info, sizeof info), 0u);
  EXPECT_EQ(info.State, static_cast<DWORD>(MEM_COMMIT));
  virtual_free(p);
  ASSERT_NE(::VirtualQuery(p, &info, sizeof info), 0u);
  EXPECT_EQ(info.State, static_cast<DWORD>(MEM_FREE));
  // An address this file did not make is left alone.
  void* other = ::VirtualAlloc(nullptr, 65536, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  ASSERT_NE(other, nullptr);
  virtual_free(other);
  ASSERT_NE(::VirtualQuery(other, &info, sizeof info), 0u);
  EXPECT_EQ(info.State, static_cast<DWORD>(MEM_COMMIT));
  ::VirtualFree(other, 0, MEM_RELEASE);
}

TEST(WindowsArena, PageSizeAndAlignedBlocksFollowTheSystem) {
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  EXPECT_EQ(page_size(), info.dwPageSize);
  void* p = aligned_alloc_checked(10000, 4096);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
  std::memset(p, 1, 10000);
  aligned_free_checked(p);
  EXPECT_EQ(aligned_alloc_checked(4096, 3), nullptr);
  EXPECT_EQ(collapse_huge_pages(&info, sizeof info), 2);
}

TEST(WindowsArena, CommitHeadroomReadsTheMemoryStatus) {
  const std::string text = commit_headroom_text();
  EXPECT_TRUE(starts_with(text, "; ")) << text;
  EXPECT_NE(text.find(" of commit charge free out of "), std::string::npos) << text;
  EXPECT_NE(text.find(" (RAM plus page file), "), std::string::npos) << text;
}

}  // namespace
}  // namespace trevik::platform
