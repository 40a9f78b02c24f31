// Free RAM: the one measurement behind every decision that depends on host
// memory, with the control-group limits that bound it, the RAM reserve left
// to the rest of the system, and the host-memory budget a GPU adapter may map.
#pragma once

#include <cstdint>
#include <string>

#include "platform/cgroup_paths.h"

namespace trevik::platform {

// The free-RAM record (bytes). The initial values are those of a record
// that has not been read.
struct MemoryFigures {
  uint64_t free = 0;             // RAM the engine may still use
  uint64_t limit = UINT64_MAX;   // tightest control-group limit, UINT64_MAX none
  uint64_t pinnable = 0;         // the part of `free` outside the CMA pool
  uint64_t mem_free = 0;         // MemFree
  uint64_t cma_free = 0;         // CmaFree
  uint64_t cma_total = 0;        // CmaTotal
  uint64_t headroom = UINT64_MAX;  // tightest limit minus usage, no reclaim credit
};

// One control-group level's memory.stat (bytes; 0 when absent).
struct MemoryStat {
  uint64_t usage = 0;  // the level's usage, supplied by the caller
  uint64_t inactive_file = 0;
  uint64_t dirty = 0;
  uint64_t writeback = 0;
  bool ok = false;
  uint64_t file = 0;
  uint64_t shmem = 0;
};

// Fills `figures` from the meminfo file and the control groups named by the
// membership file under the hierarchy root. An empty meminfo path takes the
// system's own available figure and no control groups. False when the
// available RAM cannot be determined (fields written so far stay).
bool read_cgroup_memory(MemoryFigures& figures, const std::string& meminfo,
                        const std::string& membership, const std::string& root);

// Short forms over this host's files.
uint64_t ram_free();        // `free`, else the system's available figure; 0 unknown
uint64_t ram_free_other();  // the same with `pinnable`
// The chosen figure less the RAM reserve (floor 0). When nothing can be read:
// `known` false and UINT64_MAX.
uint64_t ram_free_for(bool* known, bool pinnable);

// The system's available and total physical memory; 0 when unreadable.
uint64_t system_ram_available();
uint64_t ram_total();

// The RAM reserve (bytes): 2 GiB until the command line sets it.
uint64_t ram_guard_bytes();
void set_ram_guard(uint64_t bytes);

// ---- The same over given files, for callers and tests that name them. ----

// The meminfo file, the membership file and the hierarchy root.
using MemoryPaths = HostCgroupPaths;

uint64_t ram_free_at(const MemoryPaths& paths);
uint64_t ram_free_other_at(const MemoryPaths& paths);
uint64_t ram_free_for_at(const MemoryPaths& paths, bool* known, bool pinnable);
// MemAvailable and MemTotal of a meminfo file (an empty path: the host's; on
// Windows, which has none, the system's memory status); 0 when absent or unreadable.
uint64_t meminfo_available(const std::string& meminfo);
uint64_t meminfo_total(const std::string& meminfo);

// The figures of one meminfo text. Lines count only with a key, an unsigned
// number of at most 2^54 - 1 and the unit "kB".
struct Meminfo {
  uint64_t available = 0;
  uint64_t total = 0;
  uint64_t mem_free = 0;
  uint64_t cma_free = 0;
  uint64_t cma_total = 0;
};
Meminfo parse_meminfo(const std::string& text);

// A level's free figure from its limit and memory.stat: at most half of the
// reclaimable file pages, and never more than 1/64 of the limit, count as
// still in use.
uint64_t reclaim_level_free(uint64_t limit, const MemoryStat& stat);

bool read_memory_stat_v1(const std::string& dir, uint64_t usage, MemoryStat& stat);
bool read_memory_stat_v2(const std::string& dir, uint64_t usage, MemoryStat& stat);
bool parse_memory_stat_v2(const std::string& text, uint64_t usage, MemoryStat& stat);

// ---- The GPU adapter's host-memory budget. ----

// An adapter's locally unique identifier.
struct AdapterLuid {
  uint32_t low = 0;
  int32_t high = 0;
};

// The mapping allowance of one adapter node from its non-local budget figures.
struct NodeAllowance {
  uint64_t headroom = 0;   // h
  uint64_t reserve = 0;
  uint64_t allowance = 0;
};
NodeAllowance node_allowance(uint64_t budget, uint64_t available_for_reservation,
                             uint64_t current_reservation, uint64_t current_usage,
                             bool count_reservation);

// The smallest mapping allowance over the adapter's nodes in `node_mask`.
// This host has no such budget: the answer is always false (unknown), with
// the allowance 0 and an empty text.
bool dxgi_budget(uint64_t& allowance, std::string& text, const AdapterLuid& luid, uint32_t node_mask,
                 bool count_reservation);

}  // namespace trevik::platform
