// The Windows forms of the processor readers and of pinning (cpu_topology.cpp holds the
// portable ordering and the POSIX forms).
#if defined(_WIN32)

#include <windows.h>
#include <pthread.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/cpu_topology.h"

namespace trevik::platform {

namespace {

// Walks a buffer of records, calling `visit` on each; false when a record's size runs past the
// end of the buffer or is too small to hold its header.
template <typename Visit>
bool walk_records(const void* records, uint32_t bytes, Visit visit) {
  // Records vary in length, so the walk steps by each record's own Size. Records before a
  // malformed one have already been visited when the walk returns false; an empty buffer returns
  // true with no visit.
  const auto* at = static_cast<const uint8_t*>(records);
  constexpr uint32_t kHeader = offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Processor);
  uint32_t offset = 0;
  while (offset < bytes) {
    // Compares the bytes left rather than offset + kHeader; offset is below bytes here, so the
    // subtraction cannot wrap.
    if (bytes - offset < kHeader) return false;
    SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX head;
    // Copies the header alone: a record may be shorter than the whole structure, and copying all
    // of it could read past the end of the buffer.
    std::memcpy(&head, at + offset, kHeader);
    // The lower bound also keeps the loop moving, since a Size of 0 would leave offset where it is
    // for ever.
    if (head.Size < kHeader || head.Size > bytes - offset) return false;
    visit(head.Relationship, at + offset, head.Size);
    offset += head.Size;
  }
  return true;
}

// Turns a group mask into processor numbers: group 1 with mask 0x5 appends 64 and 66. A zero mask
// appends nothing.
void append_mask(uint16_t group, uint64_t mask, std::vector<int32_t>& out) {
  for (int bit = 0; bit < 64; ++bit) {
    if (mask & (uint64_t{1} << bit)) out.push_back(int32_t{group} * 64 + bit);
  }
}

// The records of one relationship; false when the system gives no size or the read fails, with
// `sized` telling the two apart.
bool read_records(LOGICAL_PROCESSOR_RELATIONSHIP relation, std::vector<uint8_t>& buffer, bool& sized) {
  // The first call passes no buffer and serves only to fetch the size needed; the second fills the
  // buffer.
  DWORD bytes = 0;
  ::GetLogicalProcessorInformationEx(relation, nullptr, &bytes);
  sized = bytes != 0;
  if (!sized) return false;
  buffer.resize(bytes);
  if (!::GetLogicalProcessorInformationEx(
          relation, reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data()), &bytes))
    return false;
  // Trims the buffer to what was written, because zero bytes left at the end would look to
  // walk_records like a record of Size 0 and fail the walk.
  buffer.resize(bytes);
  return true;
}

// The position in the list is the group number, which group_processors relies on.
std::vector<uint32_t> active_group_counts() {
  std::vector<uint32_t> counts;
  const WORD groups = ::GetActiveProcessorGroupCount();
  for (WORD g = 0; g < groups; ++g) counts.push_back(::GetActiveProcessorCount(g));
  return counts;
}

bool pin_handle(HANDLE thread, const std::vector<int32_t>& processors) {
  uint16_t group = 0;
  uint64_t mask = 0;
  // The list is checked before any system call, so a bad list leaves the thread as it was. The
  // zero-initialised structure below matters too, as its reserved fields must be zero.
  if (!group_mask(processors, ::GetActiveProcessorGroupCount(), group, mask)) return false;
  GROUP_AFFINITY affinity{};
  affinity.Group = group;
  affinity.Mask = static_cast<KAFFINITY>(mask);
  return ::SetThreadGroupAffinity(thread, &affinity, nullptr) != 0;
}

}  // namespace

bool cores_from_records(const void* records, uint32_t bytes, std::vector<CoreInfo>& cores) {
  cores.clear();
  constexpr uint32_t kMasksAt = offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Processor) +
                                offsetof(PROCESSOR_RELATIONSHIP, GroupMask);
  return walk_records(records, bytes, [&](LOGICAL_PROCESSOR_RELATIONSHIP relation, const uint8_t* at,
                                          uint32_t size) {
    // A record of another kind, or one too short for the fixed part, is skipped without failing
    // the walk.
    if (relation != RelationProcessorCore || size < kMasksAt) return;
    PROCESSOR_RELATIONSHIP core;
    // Stops before GroupMask, which is an array whose length depends on GroupCount; the masks are
    // copied one at a time below.
    std::memcpy(&core, at + offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Processor),
                offsetof(PROCESSOR_RELATIONSHIP, GroupMask));
    CoreInfo info;
    // The byte after the flags is the efficiency class (Windows 10 and later); older MinGW-w64
    // headers name it part of the reserved bytes, so it is read by its place.
    info.efficiency_class = at[offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Processor) + 1];
    info.smt = (core.Flags & LTP_PC_SMT) != 0;
    // Both limits apply: the count the record claims and the masks that fit in its Size, so a
    // count that is too large cannot lead past the record.
    for (uint32_t i = 0; i < core.GroupCount && kMasksAt + (i + 1) * sizeof(GROUP_AFFINITY) <= size; ++i) {
      GROUP_AFFINITY mask;
      std::memcpy(&mask, at + kMasksAt + i * sizeof(GROUP_AFFINITY), sizeof mask);
      append_mask(mask.Group, static_cast<uint64_t>(mask.Mask), info.processors);
    }
    if (!info.processors.empty()) cores.push_back(std::move(info));
  });
}

bool l3_groups_from_records(const void* records, uint32_t bytes, CpuGroups& groups) {
  groups.clear();
  constexpr uint32_t kCacheAt = offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Cache);
  return walk_records(records, bytes, [&](LOGICAL_PROCESSOR_RELATIONSHIP relation, const uint8_t* at,
                                          uint32_t size) {
    if (relation != RelationCache || size < kCacheAt + sizeof(CACHE_RELATIONSHIP)) return;
    CACHE_RELATIONSHIP cache;
    std::memcpy(&cache, at + kCacheAt, sizeof cache);
    // Instruction and trace caches are left out even at level 3.
    if (cache.Level != 3 || (cache.Type != CacheUnified && cache.Type != CacheData)) return;
    std::vector<int32_t> list;
    append_mask(cache.GroupMask.Group, static_cast<uint64_t>(cache.GroupMask.Mask), list);
    if (!list.empty()) groups.push_back(std::move(list));
  });
}

std::vector<int32_t> group_processors(const std::vector<uint32_t>& active_per_group) {
  std::vector<int32_t> list;
  for (size_t g = 0; g < active_per_group.size(); ++g) {
    const uint32_t n = active_per_group[g];
    // A skipped group keeps its number, so later groups do not move down: counts of 4, 0 and 2
    // give 0 to 3, then 128 and 129.
    if (n < 1 || n > 64) continue;
    for (uint32_t i = 0; i < n; ++i) list.push_back(static_cast<int32_t>(g * 64 + i));
  }
  return list;
}

// The first processor chooses the group and the rest must agree with it. With two groups, {64, 67}
// gives group 1 and mask 0x9; a duplicate sets the same bit again. The outputs may already be
// written when a later processor makes it return false.
bool group_mask(const std::vector<int32_t>& processors, uint32_t group_count, uint16_t& group, uint64_t& mask) {
  if (processors.empty()) return false;
  const int32_t first = processors.front();
  if (first < 0 || static_cast<uint32_t>(first / 64) >= group_count) return false;
  group = static_cast<uint16_t>(first / 64);
  mask = 0;
  for (int32_t p : processors) {
    // The sign needs its own test: -1 / 64 is 0 in C++, so -1 would pass as a member of group 0
    // and then give a negative shift.
    if (p < 0 || p / 64 != group) return false;
    mask |= uint64_t{1} << (p % 64);
  }
  return true;
}

CpuTopology cpu_topology(bool reserve_first, CpuSelection mode) {
  std::vector<uint8_t> buffer;
  bool sized = false;
  if (!read_records(RelationProcessorCore, buffer, sized)) {
    // Without a size, the active group counts supply the list; when a size was given but the read
    // failed, numbers from 0 up to the hardware thread count do. Neither has core details, so mode
    // plays no part.
    if (!sized) return plain_topology(group_processors(active_group_counts()), reserve_first);
    std::vector<int32_t> list;
    for (int32_t i = 0; i < static_cast<int32_t>(std::thread::hardware_concurrency()); ++i) list.push_back(i);
    return plain_topology(std::move(list), reserve_first);
  }
  std::vector<CoreInfo> cores;
  cores_from_records(buffer.data(), static_cast<uint32_t>(buffer.size()), cores);
  return order_cores(cores, reserve_first, mode);
}

std::vector<int32_t> process_processors() {
  std::vector<int32_t> list;
  DWORD_PTR process = 0, system = 0;
  USHORT groups[4] = {};
  USHORT group_count = 4;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) return list;
  // The mask is of the process's group (the first one the system names).
  uint16_t group = 0;
  // Group 0 stands when this query fails.
  if (::GetProcessGroupAffinity(::GetCurrentProcess(), &group_count, groups) && group_count > 0) group = groups[0];
  append_mask(group, static_cast<uint64_t>(process), list);
  return list;
}

CpuGroups cpu_cache_topology() {
  CpuGroups groups;
  std::vector<uint8_t> buffer;
  bool sized = false;
  if (!read_records(RelationCache, buffer, sized)) return groups;
  // Groups read before a malformed record would still be in the list, so they are dropped and the
  // caller gets a whole answer or an empty one.
  if (!l3_groups_from_records(buffer.data(), static_cast<uint32_t>(buffer.size()), groups)) groups.clear();
  return groups;
}

int32_t current_cpu() {
  PROCESSOR_NUMBER n{};
  ::GetCurrentProcessorNumberEx(&n);
  // Same numbering as append_mask: group 1, index 5 gives 69.
  return int32_t{n.Group} * 64 + n.Number;
}

bool CpuAffinity::pin(std::thread& thread, const std::vector<int32_t>& processors) {
  // A thread object that is not joinable has no running thread behind it, and so no handle to ask
  // for.
  if (!thread.joinable() || processors.empty()) return false;
  HANDLE handle = static_cast<HANDLE>(pthread_gethandle(thread.native_handle()));
  return handle != nullptr && pin_handle(handle, processors);
}

bool pin_calling_thread(int32_t processor) {
  // GetCurrentThread gives a pseudo-handle that means the caller and needs no closing. A negative
  // processor is refused by group_mask.
  return pin_handle(::GetCurrentThread(), {processor});
}

}  // namespace trevik::platform

#endif  // _WIN32
