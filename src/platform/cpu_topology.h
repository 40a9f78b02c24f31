// The processor's cores, efficiency classes and L3 caches, turned into
// ordered lists of logical processor numbers for the CPU expert pool, and
// pinning a thread to such a list.
//
// A logical processor number is processor group x 64 + the index within the
// group. On Linux the kernel's CPU number already has that form; on Windows
// the processor groups give it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace trevik::platform {

// Which processors the expert pool's workers take, in the pool's numbering.
enum class CpuSelection : int32_t {
  automatic = 0,     // P-cores with their SMT siblings, then the E-cores
  p_cores_only = 1,  // P-cores with their siblings, no E-cores
  every_core = 2,    // one logical processor per core, fastest class first
};

// One processor core as the system lists it.
struct CoreInfo {
  uint8_t efficiency_class = 0;     // higher is faster
  bool smt = false;                 // more than one logical processor
  std::vector<int32_t> processors;  // ascending
};

struct CpuTopology {
  bool hybrid = false;
  int32_t p_cores = 0;
  int32_t p_core_threads = 0;
  int32_t e_cores = 0;
  std::vector<int32_t> processors;  // in the order workers take them
  int32_t reserved = -1;            // kept for the caller's own thread, -1 none
};

using CpuGroups = std::vector<std::vector<int32_t>>;

// Efficiency classes for the given processors (one per processor, higher is
// faster), or an empty list when the processor cannot tell them apart.
using CoreClassifier = std::function<std::vector<int>(const std::vector<int32_t>& processors)>;

// The topology of this machine, read anew on every call, over the
// processors this process may run on (its affinity mask).
CpuTopology cpu_topology(bool reserve_first, CpuSelection mode);

// The processors this process may run on (its affinity mask), ascending;
// empty when the mask cannot be read or lists none.
std::vector<int32_t> process_processors();

// How many threads a worker pool may keep busy at once: the processors of
// the affinity mask, else the hardware's thread count, at least 1.
unsigned usable_processor_count();

// One list of processors per L3 cache; empty when the system says nothing.
CpuGroups cpu_cache_topology();

// The processor the calling thread runs on at this moment (-1 when unknown).
int32_t current_cpu();

// Pins the calling thread to one processor; false (thread untouched) when it cannot.
bool pin_calling_thread(int32_t processor);

struct CpuAffinity {
  // Pins a running thread to exactly the listed processors, which must all
  // lie in one existing processor group. False (thread untouched) otherwise.
  static bool pin(std::thread& thread, const std::vector<int32_t>& processors);
};

// ---- The readers and the ordering behind the above, over given roots. ----

// Parses a kernel CPU list such as "0-3,8,10-11". False on malformed text.
bool parse_cpu_list(const std::string& text, std::vector<int32_t>& out);

// The cores under a sysfs CPU folder (normally /sys/devices/system/cpu).
// `online` lists the processors to consider. Efficiency classes come from
// each processor's "cpu_capacity" when every processor has one, else from
// `classify` when given. False when no processor has topology files.
bool read_cpu_cores(const std::string& cpu_root, const std::vector<int32_t>& online,
                    const CoreClassifier& classify, std::vector<CoreInfo>& cores);

// The full reading over a sysfs CPU folder, with the fall-backs when the
// folder gives no core information (its online list) or no online list
// (the `allowed` processors, else processors 0 to `fallback_count` - 1).
// A non-empty `allowed` (the affinity mask) keeps only those processors of
// the online list; when none of them is online the whole list is used.
CpuTopology cpu_topology_at(const std::string& cpu_root, bool reserve_first, CpuSelection mode,
                            const CoreClassifier& classify, int32_t fallback_count,
                            const std::vector<int32_t>& allowed = {});

// Orders cores as the pool takes them.
CpuTopology order_cores(const std::vector<CoreInfo>& cores, bool reserve_first, CpuSelection mode);

// The topology of a plain processor list (no core information).
CpuTopology plain_topology(std::vector<int32_t> processors, bool reserve_first);

// L3 groups over a sysfs CPU folder: one per distinct level 3 unified or
// data cache, in the order of their first processor.
CpuGroups cpu_cache_topology_at(const std::string& cpu_root);

// Efficiency classes from the processor's hybrid identification leaf (1 for
// performance cores, 0 for efficiency cores); empty on a processor without it.
// Asked from a helper thread pinned to each processor in turn (pin_calling_thread).
std::vector<int> cpuid_core_classes(const std::vector<int32_t>& processors);

#if defined(_WIN32)
// ---- The Windows readers behind the above, over given records. ----

// The cores of a buffer of processor-core records (GetLogicalProcessorInformationEx with
// RelationProcessorCore): efficiency class, SMT flag and the processors of every group mask in
// order, ascending bits within a mask; a core without processors is dropped. False when the
// buffer is not a whole list of records.
bool cores_from_records(const void* records, uint32_t bytes, std::vector<CoreInfo>& cores);
// The L3 groups of a buffer of cache records (RelationCache): one list per level-3 unified or
// data cache, in the records' order. False when the buffer is not a whole list of records.
bool l3_groups_from_records(const void* records, uint32_t bytes, CpuGroups& groups);
// Every processor of every active group (group x 64 + index), given each group's active count;
// a group of 0 or more than 64 processors adds nothing.
std::vector<int32_t> group_processors(const std::vector<uint32_t>& active_per_group);
// The processor group and the 64-bit mask of a list that lies in one of `group_count` groups;
// false for an empty list, a negative processor, one past the last group or a list over two groups.
bool group_mask(const std::vector<int32_t>& processors, uint32_t group_count, uint16_t& group, uint64_t& mask);
#endif

}  // namespace trevik::platform
