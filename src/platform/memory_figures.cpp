/*
 * Works out how much RAM is free by starting from the meminfo figure and lowering it at each
 * limited control-group level between the process's own group and the hierarchy root.
 * read_cgroup_memory drives this: it parses meminfo, picks the v1 or v2 walk and copies the minima
 * gathered in a Walk into the caller's record. The ram_free functions choose one figure from that
 * record and fall back to plain meminfo when the reading fails. The reserve is process-wide state
 * that only ram_free_for_at subtracts. node_allowance is separate arithmetic on figures its caller
 * supplies.
 */
#include "platform/memory_figures.h"

#if defined(_WIN32)
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>

namespace trevik::platform {

namespace {

constexpr uint64_t kGiB = 1ull << 30;

// Atomic, so one thread may set the reserve while others read it.
std::atomic<uint64_t> g_ram_reserve{2 * kGiB};

// An unsigned decimal number that is the whole token.
bool parse_u64(const std::string& token, uint64_t& value) {
  // strtoull would accept leading blanks and a sign, and would turn "-1" into a huge number; the
  // digits-only test rules both out.
  if (token.empty() || token.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(token.c_str(), &end, 10);
  // A number above the 64-bit range sets errno to ERANGE and is refused, not clamped.
  if (errno != 0 || end != token.c_str() + token.size()) return false;
  value = v;
  return true;
}

bool read_file(const std::string& path, std::string& text) {
  return platform::read_text_file(path, text);
}

// The first word of a file.
bool read_word(const std::string& path, std::string& word) {
  std::string text;
  if (!read_file(path, text)) return false;
  std::istringstream in(text);
  return static_cast<bool>(in >> word);
}

// The first word of a file as an unsigned number.
bool read_u64(const std::string& path, uint64_t& value) {
  std::string word;
  return read_word(path, word) && parse_u64(word, value);
}

// The running minima of one walk. The caller seeds running_free with the available RAM, so no
// level can raise the result above it; the other two stay UINT64_MAX when no level has a limit.
struct Walk {
  uint64_t running_free;
  uint64_t limit = UINT64_MAX;
  uint64_t headroom = UINT64_MAX;

  // Each minimum is taken by itself, so they may come from different levels: limit 8 with 3 free,
  // then limit 4 with 4 free, gives limit 4 and 3 free.
  void fold(uint64_t level_limit, uint64_t level_free, uint64_t raw_headroom) {
    running_free = std::min(running_free, level_free);
    limit = std::min(limit, level_limit);
    headroom = std::min(headroom, raw_headroom);
  }
};

// Visits the folders from `start` up to `base`; `level` returns false to
// abandon the whole reading.
template <typename Level>
bool walk_up(const std::string& base, const std::string& start, Level level) {
  std::string dir = start;
  // A start folder that path_within refuses visits no level, and the walk still counts as
  // successful.
  while (platform::path_within(base, dir)) {
    if (!level(dir)) return false;
    if (platform::same_path(dir, base)) break;
    std::string up = platform::parent_dir(dir);
    // A folder that is its own parent ends the climb, which would otherwise loop forever.
    if (platform::same_path(up, dir)) break;
    dir = up;
  }
  return true;
}

bool walk_v1(const std::string& base, const std::string& start, Walk& w) {
  return walk_up(base, start, [&](const std::string& dir) {
    uint64_t limit = 0, usage = 0;
    if (!read_u64(dir + "/memory.limit_in_bytes", limit) || !read_u64(dir + "/memory.usage_in_bytes", usage)) {
      // A level whose files are missing or unreadable sets no bound; the climb goes on to its
      // parent.
      return true;
    }
    if (limit >= (1ull << 62)) return true;  // no limit at this level
    uint64_t raw = limit > usage ? limit - usage : 0;
    MemoryStat stat;
    // Without a usable memory.stat the level counts with plain limit minus usage. The v2 walk is
    // stricter and gives up the whole reading there.
    uint64_t level_free = read_memory_stat_v1(dir, usage, stat) ? reclaim_level_free(limit, stat) : raw;
    w.fold(limit, level_free, raw);
    return true;
  });
}

bool walk_v2(const std::string& base, const std::string& start, Walk& w) {
  return walk_up(base, start, [&](const std::string& dir) {
    std::string word;
    uint64_t usage = 0;
    if (!read_word(dir + "/memory.max", word) || !read_u64(dir + "/memory.current", usage)) return true;
    if (word == "max") return true;
    uint64_t limit = 0;
    // Text that is neither "max" nor a number makes the limit unknown, so the walk fails instead
    // of passing over a real bound.
    if (!parse_u64(word, limit)) return false;
    uint64_t raw = limit > usage ? limit - usage : 0;
    MemoryStat stat;
    if (!read_memory_stat_v2(dir, usage, stat)) return false;
    w.fold(limit, reclaim_level_free(limit, stat), raw);
    return true;
  });
}

}  // namespace

Meminfo parse_meminfo(const std::string& text) {
  Meminfo m;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key, number, unit;
    // Lines without a unit, such as the huge page counts, are passed over here.
    if (!(fields >> key >> number >> unit)) continue;
    uint64_t n = 0;
    // The bound keeps the multiplication by 1024 inside 64 bits: 2^54 - 1 gives 2^64 - 1024.
    if (unit != "kB" || !parse_u64(number, n) || n > (1ull << 54) - 1) continue;
    uint64_t bytes = n * 1024;
    if (key == "MemAvailable:") m.available = bytes;
    else if (key == "MemTotal:") m.total = bytes;
    else if (key == "MemFree:") m.mem_free = bytes;
    else if (key == "CmaFree:") m.cma_free = bytes;
    else if (key == "CmaTotal:") m.cma_total = bytes;
  }
  return m;
}

uint64_t reclaim_level_free(uint64_t limit, const MemoryStat& stat) {
  uint64_t usage = stat.usage;
  // Shared memory is counted among the file pages but cannot be dropped like page cache, so it is
  // taken out first.
  uint64_t file_pages = stat.file > stat.shmem ? stat.file - stat.shmem : 0;
  // Capped at the usage, so that usage minus the reclaimable part below cannot wrap.
  uint64_t candidate = std::min(usage, std::max(file_pages, stat.inactive_file));
  uint64_t reclaimable = 0;
  // Pages that are dirty or being written back are not free to drop at once. Comparing in two
  // steps avoids a sum that could overflow and a difference that could go below zero.
  if (stat.dirty < candidate && stat.writeback < candidate - stat.dirty) {
    reclaimable = candidate - stat.dirty - stat.writeback;
  }
  // With limit 6400, usage 5000, file 1200, shmem 200, inactive 600, dirty 50 and writeback 10,
  // the candidate is 1000 and 940 is reclaimable. min(100, 470) is held back, so 4160 counts as
  // used and 2240 as free, against 1400 without the credit.
  uint64_t effective = usage - reclaimable + std::min(limit / 64, reclaimable / 2);
  return limit > effective ? limit - effective : 0;
}

// Reads word and number pairs until one does not parse and keeps what came before. Only
// total_inactive_file is required; the other figures default to 0. The total_ counters include the
// groups below this one, as the usage does under hierarchical accounting.
bool read_memory_stat_v1(const std::string& dir, uint64_t usage, MemoryStat& stat) {
  std::string text;
  if (!read_file(dir + "/memory.stat", text)) return false;
  std::istringstream in(text);
  std::string word, number;
  uint64_t inactive = 0, active = 0, dirty = 0, writeback = 0;
  bool seen_inactive = false;
  while (in >> word >> number) {
    uint64_t v = 0;
    if (!parse_u64(number, v)) break;
    if (word == "total_inactive_file") {
      inactive = v;
      seen_inactive = true;
    } else if (word == "total_active_file") {
      active = v;
    } else if (word == "total_dirty") {
      dirty = v;
    } else if (word == "total_writeback") {
      writeback = v;
    }
  }
  if (!seen_inactive) return false;
  stat = MemoryStat{};
  stat.usage = usage;
  stat.inactive_file = inactive;
  // This sum holds no shared memory, so shmem stays 0 and nothing is subtracted for it later.
  stat.file = inactive + active;
  stat.dirty = dirty;
  stat.writeback = writeback;
  stat.ok = true;
  return true;
}

bool parse_memory_stat_v2(const std::string& text, uint64_t usage, MemoryStat& stat) {
  std::map<std::string, uint64_t> seen;
  static const char* const kWords[] = {"file", "shmem", "inactive_file", "file_dirty", "file_writeback"};
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string word, number, extra;
    uint64_t v = 0;
    // Stricter than the v1 reader: one line that is not exactly a word and a number rejects the
    // whole text.
    if (!(fields >> word >> number) || (fields >> extra) || !parse_u64(number, v)) return false;
    for (const char* w : kWords) {
      // A second line for one of the five words is refused, since it would be unclear which figure
      // holds; other words may repeat.
      if (word == w && !seen.emplace(word, v).second) return false;
    }
  }
  if (!seen.count("inactive_file") || !seen.count("file_dirty") || !seen.count("file_writeback")) return false;
  // The caller's record is overwritten only from here on, so a failed parse leaves it untouched.
  stat = MemoryStat{};
  stat.usage = usage;
  stat.file = seen.count("file") ? seen["file"] : 0;
  stat.shmem = seen.count("shmem") ? seen["shmem"] : 0;
  stat.inactive_file = seen["inactive_file"];
  stat.dirty = seen["file_dirty"];
  stat.writeback = seen["file_writeback"];
  stat.ok = true;
  return true;
}

bool read_memory_stat_v2(const std::string& dir, uint64_t usage, MemoryStat& stat) {
  std::string text;
  if (!read_file(dir + "/memory.stat", text)) return false;
  return parse_memory_stat_v2(text, usage, stat);
}

#if defined(_WIN32)
namespace {
// The system's memory status: the available or the total physical RAM; 0 when it cannot be read.
uint64_t memory_status(bool total) {
  MEMORYSTATUSEX status{};
  // The call fails unless the structure's size is filled in first.
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return 0;
  return total ? status.ullTotalPhys : status.ullAvailPhys;
}
}  // namespace
#endif

uint64_t meminfo_available(const std::string& meminfo) {
#if defined(_WIN32)
  if (meminfo.empty()) return memory_status(false);  // the system's figure: no meminfo file here
#endif
  std::string text;
  if (!read_file(meminfo.empty() ? platform::host_cgroup_paths().meminfo : meminfo, text)) return 0;
  return parse_meminfo(text).available;
}

uint64_t meminfo_total(const std::string& meminfo) {
#if defined(_WIN32)
  if (meminfo.empty()) return memory_status(true);
#endif
  std::string text;
  if (!read_file(meminfo.empty() ? platform::host_cgroup_paths().meminfo : meminfo, text)) return 0;
  return parse_meminfo(text).total;
}

uint64_t system_ram_available() { return meminfo_available(""); }
uint64_t ram_total() { return meminfo_total(""); }

bool read_cgroup_memory(MemoryFigures& figures, const std::string& meminfo,
                        const std::string& membership, const std::string& root) {
  if (meminfo.empty()) {
    uint64_t available = system_ram_available();
    if (available == 0) return false;
    // The system's figure names no CMA pool, so both results are the same and the limits keep
    // their initial values.
    figures.free = available;
    figures.pinnable = available;
    return true;
  }

  std::string text;
  if (!read_file(meminfo, text)) return false;
  Meminfo m = parse_meminfo(text);
  // Stored before the availability test, so these three reach the caller even when the reading
  // then fails.
  figures.mem_free = m.mem_free;
  figures.cma_free = m.cma_free;
  figures.cma_total = m.cma_total;
  if (m.available == 0) return false;
  // The whole pool is taken off, used or not: 8 GiB available with a 2 GiB pool leaves 6 GiB
  // pinnable. The larger figure also covers a text that has only one of the two lines.
  uint64_t cma = std::max(m.cma_free, m.cma_total);
  figures.pinnable = m.available > cma ? m.available - cma : 0;

  Walk w{m.available};
  platform::CgroupMembership group = platform::read_cgroup_membership(membership, "memory");
  // A v1 memory path wins over a v2 one. With neither, no level is walked and the meminfo figure
  // stands alone.
  if (group.v1_path) {
    std::string base = root + "/memory";
    if (!walk_v1(base, platform::cgroup_dir(base, *group.v1_path), w)) return false;
  } else if (group.v2_path) {
    if (!walk_v2(root, platform::cgroup_dir(root, *group.v2_path), w)) return false;
  }
  figures.limit = w.limit;
  figures.headroom = w.headroom;
  figures.free = w.running_free;
  // The group bound applies to pinnable memory too: 6 GiB outside the pool but 4 GiB free in the
  // group gives 4 GiB.
  figures.pinnable = std::min(figures.pinnable, w.running_free);
  return true;
}

uint64_t ram_free_at(const MemoryPaths& paths) {
  MemoryFigures f;
  if (read_cgroup_memory(f, paths.meminfo, paths.membership, paths.root)) return f.free;
  // Reached when the groups could not be read; the answer then ignores their limits.
  return meminfo_available(paths.meminfo);
}

uint64_t ram_free_other_at(const MemoryPaths& paths) {
  MemoryFigures f;
  if (read_cgroup_memory(f, paths.meminfo, paths.membership, paths.root)) return f.pinnable;
  return meminfo_available(paths.meminfo);
}

uint64_t ram_free_for_at(const MemoryPaths& paths, bool* known, bool pinnable) {
  MemoryFigures f;
  uint64_t figure = 0;
  if (read_cgroup_memory(f, paths.meminfo, paths.membership, paths.root)) {
    figure = pinnable ? f.pinnable : f.free;
  } else {
    figure = meminfo_available(paths.meminfo);
  }
  if (figure == 0) {
    if (known) *known = false;
    return UINT64_MAX;
  }
  if (known) *known = true;
  uint64_t reserve = ram_guard_bytes();
  // With the initial 2 GiB reserve, 5 GiB free gives 3 GiB and 1 GiB free gives 0.
  return figure > reserve ? figure - reserve : 0;
}

uint64_t ram_free() { return ram_free_at(platform::host_cgroup_paths()); }
uint64_t ram_free_other() { return ram_free_other_at(platform::host_cgroup_paths()); }
uint64_t ram_free_for(bool* known, bool pinnable) {
  return ram_free_for_at(platform::host_cgroup_paths(), known, pinnable);
}

uint64_t ram_guard_bytes() { return g_ram_reserve.load(); }
void set_ram_guard(uint64_t bytes) { g_ram_reserve.store(bytes); }

NodeAllowance node_allowance(uint64_t budget, uint64_t available_for_reservation,
                             uint64_t current_reservation, uint64_t current_usage,
                             bool count_reservation) {
  NodeAllowance n;
  n.headroom = budget;
  if (count_reservation) {
    uint64_t base = std::min(available_for_reservation, budget);
    // What can still be reserved plus what is already reserved, never above the budget. Since base
    // is at most the budget, the subtraction cannot wrap. Budget 40 GiB, 10 available and 20
    // reserved give 10 + min(30, 20) = 30.
    n.headroom = base + std::min(budget - base, current_reservation);
  }
  // A twentieth of the headroom, but at least 1 GiB, which decides below 20 GiB. Headroom 30 GiB
  // keeps 1.5 back, so a usage of 8 leaves an allowance of 20.5.
  n.reserve = std::max(kGiB, n.headroom / 20);
  uint64_t left = n.headroom > current_usage ? n.headroom - current_usage : 0;
  n.allowance = left > n.reserve ? left - n.reserve : 0;
  return n;
}

bool dxgi_budget(uint64_t& allowance, std::string& text, const AdapterLuid& luid, uint32_t node_mask,
                 bool count_reservation) {
  // Both outputs are reset before any return, so a caller's old values do not survive the call.
  allowance = 0;
  text.clear();
  (void)count_reservation;
  if ((luid.low == 0 && luid.high == 0) || node_mask == 0) return false;
  // No DXGI here: the budget is unknown.
  return false;
}

}  // namespace trevik::platform
