// The Windows readers of the processor topology. The record parsers take hand-built records
// (a hybrid CPU, two processor groups, several L3 caches: machines Wine's single group cannot
// show); the system's own records, group count and pinning are checked on this machine against
// what the same system calls report.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/cpu_topology.h"

namespace trevik::platform {
namespace {

// Both offsets count from the start of a record, so a record can be written as plain bytes at any
// place in the buffer.
constexpr uint32_t kProcessorAt = offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Processor);
constexpr uint32_t kMasksAt = kProcessorAt + offsetof(PROCESSOR_RELATIONSHIP, GroupMask);

struct Masks {
  uint16_t group;
  uint64_t mask;
};

// Appends one processor-core record as the system lays it out.
void add_core(std::vector<uint8_t>& buffer, uint8_t efficiency, bool smt, const std::vector<Masks>& masks) {
  // The length follows the number of masks. With 64-bit masks, kMasksAt is 32 and a GROUP_AFFINITY
  // takes 16 bytes, so one mask gives 48 bytes, two give 64 and none gives 32.
  const uint32_t size = kMasksAt + static_cast<uint32_t>(masks.size() * sizeof(GROUP_AFFINITY));
  const size_t at = buffer.size();
  buffer.resize(at + size);
  // Taken after the resize, which may move the buffer. The fields are copied in byte by byte
  // because a record without masks is shorter than the structure.
  uint8_t* r = buffer.data() + at;
  const uint32_t relation = RelationProcessorCore;
  std::memcpy(r, &relation, 4);
  std::memcpy(r + 4, &size, 4);
  r[kProcessorAt] = smt ? LTP_PC_SMT : 0;
  r[kProcessorAt + 1] = efficiency;
  const uint16_t count = static_cast<uint16_t>(masks.size());
  std::memcpy(r + kProcessorAt + offsetof(PROCESSOR_RELATIONSHIP, GroupCount), &count, 2);
  for (size_t i = 0; i < masks.size(); ++i) {
    GROUP_AFFINITY a{};
    a.Mask = static_cast<KAFFINITY>(masks[i].mask);
    a.Group = masks[i].group;
    std::memcpy(r + kMasksAt + i * sizeof a, &a, sizeof a);
  }
}

// Appends one cache record of the structure's full size. Its Size field says the same, so a walk
// over the buffer lands exactly on the record that follows.
void add_cache(std::vector<uint8_t>& buffer, uint8_t level, PROCESSOR_CACHE_TYPE type, uint16_t group, uint64_t mask) {
  SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX record{};
  record.Relationship = RelationCache;
  record.Size = sizeof record;
  record.Cache.Level = level;
  record.Cache.Type = type;
  record.Cache.GroupMask.Group = group;
  record.Cache.GroupMask.Mask = static_cast<KAFFINITY>(mask);
  const size_t at = buffer.size();
  buffer.resize(at + sizeof record);
  std::memcpy(buffer.data() + at, &record, sizeof record);
}

std::vector<CoreInfo> parse(const std::vector<uint8_t>& buffer) {
  std::vector<CoreInfo> cores;
  // A refused buffer marks the test as failed but still returns, so the callers check the number
  // of cores before indexing.
  EXPECT_TRUE(cores_from_records(buffer.data(), static_cast<uint32_t>(buffer.size()), cores));
  return cores;
}

TEST(WindowsTopology, SixCoresOfTwoThreadsGiveOneProcessorPerCoreInEveryMode) {
  std::vector<uint8_t> buffer;
  // Core c owns bits 2c and 2c+1. For c = 5 the mask is 3 << 10, which is processors 10 and 11.
  for (int c = 0; c < 6; ++c) add_core(buffer, 0, true, {{0, uint64_t{3} << (2 * c)}});
  const std::vector<CoreInfo> cores = parse(buffer);
  ASSERT_EQ(cores.size(), 6u);
  EXPECT_EQ(cores[5].processors, (std::vector<int32_t>{10, 11}));
  EXPECT_TRUE(cores[5].smt);
  for (CpuSelection mode : {CpuSelection::automatic, CpuSelection::p_cores_only, CpuSelection::every_core}) {
    // With the reservation on, the first core's processor 0 is held back and the other five cores
    // give their first thread: 2, 4, 6, 8, 10. Cores of one efficiency class all count as P-cores,
    // so the mode makes no difference here.
    const CpuTopology t = order_cores(cores, true, mode);
    EXPECT_FALSE(t.hybrid);
    EXPECT_EQ(t.p_cores, 6);
    EXPECT_EQ(t.p_core_threads, 12);
    EXPECT_EQ(t.e_cores, 0);
    EXPECT_EQ(t.reserved, 0);
    EXPECT_EQ(t.processors, (std::vector<int32_t>{2, 4, 6, 8, 10}));
  }
  // Without a reservation the field holds -1, because 0 is a valid processor number.
  EXPECT_EQ(order_cores(cores, false, CpuSelection::automatic).reserved, -1);
}

TEST(WindowsTopology, EfficiencyClassesOrderAHybridCpuWhateverTheRecordOrder) {
  std::vector<uint8_t> buffer;
  // The lower class comes first in the records on purpose: the expected orders below start with
  // the class 1 cores, so they cannot come from record order.
  add_core(buffer, 0, false, {{0, 1u << 0}});
  add_core(buffer, 0, false, {{0, 1u << 1}});
  add_core(buffer, 1, true, {{0, 3u << 2}});
  add_core(buffer, 1, true, {{0, 3u << 4}});
  const std::vector<CoreInfo> cores = parse(buffer);
  ASSERT_EQ(cores.size(), 4u);
  EXPECT_EQ(cores[2].efficiency_class, 1);
  const CpuTopology every = order_cores(cores, false, CpuSelection::every_core);
  EXPECT_TRUE(every.hybrid);
  EXPECT_EQ(every.p_cores, 2);
  EXPECT_EQ(every.p_core_threads, 4);
  EXPECT_EQ(every.e_cores, 2);
  // One processor per core, P-cores first: 2 and 4, then the E-cores 0 and 1.
  EXPECT_EQ(every.processors, (std::vector<int32_t>{2, 4, 0, 1}));
  // Automatic mode also uses the second threads of the P-cores, 3 and 5, and places them ahead of
  // the E-cores.
  EXPECT_EQ(order_cores(cores, false, CpuSelection::automatic).processors,
            (std::vector<int32_t>{2, 4, 3, 5, 0, 1}));
}

TEST(WindowsTopology, ProcessorNumbersCarryTheirGroup) {
  std::vector<uint8_t> buffer;
  add_core(buffer, 0, true, {{1, 3}});  // processors 64 and 65
  // A processor number is 64 times the group plus the bit. Bit 63 of group 0 is 63 and bit 0 of
  // group 2 is 128, so one core may span groups.
  add_core(buffer, 0, false, {{0, uint64_t{1} << 63}, {2, 1}});
  add_core(buffer, 0, false, {});  // no processors: dropped
  const std::vector<CoreInfo> cores = parse(buffer);
  ASSERT_EQ(cores.size(), 2u);
  EXPECT_EQ(cores[0].processors, (std::vector<int32_t>{64, 65}));
  EXPECT_EQ(cores[1].processors, (std::vector<int32_t>{63, 128}));
}

TEST(WindowsTopology, ATruncatedRecordListIsRefused) {
  std::vector<uint8_t> buffer;
  add_core(buffer, 0, false, {{0, 1}});
  add_core(buffer, 0, false, {{0, 2}});
  std::vector<CoreInfo> cores;
  // One byte short: the first record is whole, but the second one's stated size runs past the end
  // of the buffer.
  EXPECT_FALSE(cores_from_records(buffer.data(), static_cast<uint32_t>(buffer.size() - 1), cores));
  std::vector<uint8_t> zero(buffer);
  const uint32_t no_size = 0;
  std::memcpy(zero.data() + 4, &no_size, 4);  // a record of size 0 would never end the walk
  EXPECT_FALSE(cores_from_records(zero.data(), static_cast<uint32_t>(zero.size()), cores));
}

TEST(WindowsTopology, GroupFallbackListsEveryActiveGroup) {
  // Numbering restarts at a multiple of 64 for each group, so two groups of 40 give 0 to 39 and
  // then 64 to 103, with a gap between them.
  const std::vector<int32_t> two = group_processors({40, 40});
  ASSERT_EQ(two.size(), 80u);
  EXPECT_EQ(two[39], 39);
  EXPECT_EQ(two[40], 64);
  EXPECT_EQ(two.back(), 103);
  // A count of 0, or one above the 64 bits of a mask, adds no processors, yet the group keeps its
  // place: the third group still starts at 2 * 64 = 128.
  EXPECT_EQ(group_processors({0, 65, 3}), (std::vector<int32_t>{128, 129, 130}));
}

TEST(WindowsTopology, PinMasksStayInOneExistingGroup) {
  uint16_t group = 9;
  uint64_t mask = 0;
  // Processor 3 is in group 0 and 70 in group 1, and one mask cannot cover both. The next call
  // names group 1 when just one group exists. An empty list and a negative number are refused too.
  EXPECT_FALSE(group_mask({3, 70}, 2, group, mask));
  EXPECT_FALSE(group_mask({64, 65}, 1, group, mask));
  EXPECT_FALSE(group_mask({}, 1, group, mask));
  EXPECT_FALSE(group_mask({-1}, 1, group, mask));
  ASSERT_TRUE(group_mask({64, 65, 127}, 2, group, mask));
  EXPECT_EQ(group, 1);
  // Within group 1, processors 64 and 65 are bits 0 and 1, and 127 is bit 63.
  EXPECT_EQ(mask, (uint64_t{1} << 63) | 3u);
}

TEST(WindowsTopology, LevelThreeDataAndUnifiedCachesMakeTheGroups) {
  std::vector<uint8_t> buffer;
  // Of these five records two count. The level 2 cache, the instruction cache and the core record
  // must be stepped over without making a group.
  add_cache(buffer, 2, CacheUnified, 0, 0x3);
  add_cache(buffer, 3, CacheUnified, 0, 0xff00);
  add_cache(buffer, 3, CacheInstruction, 0, 0xff);
  add_cache(buffer, 3, CacheData, 1, 0x5);
  add_core(buffer, 0, false, {{0, 1}});
  CpuGroups groups;
  ASSERT_TRUE(l3_groups_from_records(buffer.data(), static_cast<uint32_t>(buffer.size()), groups));
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0], (std::vector<int32_t>{8, 9, 10, 11, 12, 13, 14, 15}));
  // Mask 0x5 has bits 0 and 2 set, which in group 1 are processors 64 and 66.
  EXPECT_EQ(groups[1], (std::vector<int32_t>{64, 66}));
}

// This machine's own records, read as the system gives them.
TEST(WindowsTopology, TheSystemRecordsGiveOneWorkerProcessorPerCore) {
  // The first call has no buffer and serves to fill in the size needed; the second one fetches the
  // records.
  DWORD bytes = 0;
  ::GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &bytes);
  ASSERT_GT(bytes, 0u);
  std::vector<uint8_t> buffer(bytes);
  ASSERT_TRUE(::GetLogicalProcessorInformationEx(
      RelationProcessorCore, reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data()), &bytes));
  std::vector<CoreInfo> cores;
  ASSERT_TRUE(cores_from_records(buffer.data(), bytes, cores));
  const CpuTopology t = cpu_topology(true, CpuSelection::every_core);
  ASSERT_FALSE(cores.empty());
  // One core is reserved, so the workers number one less than the cores. Adding 1 on the left
  // avoids an unsigned subtraction.
  EXPECT_EQ(t.processors.size() + 1, cores.size());
  EXPECT_EQ(t.reserved, order_cores(cores, true, CpuSelection::every_core).reserved);
  // An upper bound, not a count: a group may hold fewer than 64 processors, but its numbers still
  // span 64.
  const int32_t limit = 64 * ::GetActiveProcessorGroupCount();
  for (int32_t p : t.processors) {
    EXPECT_GE(p, 0);
    EXPECT_LT(p, limit);
  }
  const int32_t here = current_cpu();
  EXPECT_GE(here, 0);
  EXPECT_LT(here, limit);
}

TEST(WindowsTopology, PinSetsTheThreadsGroupAffinity) {
  // The target comes from the processors this process may use, so a refused pin is not due to a
  // processor it has no access to.
  const std::vector<int32_t> mine = process_processors();
  ASSERT_FALSE(mine.empty());
  EXPECT_EQ(usable_processor_count(), mine.size());
  // Keeps the worker alive while it is pinned and inspected. It has to be set before join(), which
  // would otherwise wait forever.
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop.load()) std::this_thread::yield();
  });
  const int32_t target = mine.back();
  EXPECT_TRUE(CpuAffinity::pin(worker, {target}));
  GROUP_AFFINITY now{};
  // The thread library's native handle is not a Windows handle, so it is converted before the
  // system is asked for the affinity now in force.
  EXPECT_TRUE(::GetThreadGroupAffinity(static_cast<HANDLE>(pthread_gethandle(worker.native_handle())), &now));
  EXPECT_EQ(now.Group, target / 64);
  // Processor 70, for example, would be group 1 and bit 6.
  EXPECT_EQ(static_cast<uint64_t>(now.Mask), uint64_t{1} << (target % 64));
  // target + 64 is the same bit in the next group, so the pair spans two groups and is refused
  // whether or not that group exists.
  EXPECT_FALSE(CpuAffinity::pin(worker, {target, target + 64}));
  stop = true;
  worker.join();
  EXPECT_FALSE(CpuAffinity::pin(worker, {target}));  // no longer running
}

}  // namespace
}  // namespace trevik::platform
