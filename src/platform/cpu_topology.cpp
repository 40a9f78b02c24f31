/*
 * Turns the kernel's description of the processors into an ordered list for placing threads, with
 * counts of performance and efficiency cores. cpu_topology_at reads the online list and narrows it
 * to the allowed processors, read_cpu_cores groups them into cores with efficiency classes, and
 * order_cores picks the order. When the files for a stage are missing, plain_topology supplies a
 * flat list instead. The functions that take a root folder work on any such tree; the POSIX part
 * at the end binds them to sysfs and adds the affinity calls, one of which the CPUID probe relies
 * on.
 */
#include "platform/cpu_topology.h"

#if !defined(_WIN32)
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "platform/cgroup_paths.h"

namespace trevik::platform {

namespace {

std::string cpu_dir(const std::string& root, int32_t cpu) {
  return root + "/cpu" + std::to_string(cpu);
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

bool parse_number(const std::string& s, long long& v) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  v = std::strtoll(s.c_str(), &end, 10);
  // The whole string must be a number: "4x" stops short of the end, and a value too large sets
  // errno.
  return errno == 0 && end == s.c_str() + s.size();
}

// True with an empty list is possible, since a blank file parses as no processors; callers that
// need at least one must check for it.
bool read_list_file(const std::string& path, std::vector<int32_t>& out) {
  std::string text;
  return read_text_file(path, text) && parse_cpu_list(text, out);
}

// The reserve step: the first processor of the list goes to the caller.
void reserve_step(CpuTopology& t, bool reserve_first) {
  // Taking the front element means the order has to be final before this runs.
  if (reserve_first && !t.processors.empty()) {
    t.reserved = t.processors.front();
    t.processors.erase(t.processors.begin());
  }
}

// Turns capacities into classes: the rank of each distinct value, lowest 0.
std::vector<int> classes_from_capacity(const std::vector<long long>& capacity) {
  std::vector<long long> distinct(capacity);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<int> classes;
  for (long long c : capacity) {
    auto rank = std::lower_bound(distinct.begin(), distinct.end(), c) - distinct.begin();
    // Capacities 1024, 446, 1024 have the distinct values 446 and 1024, so the classes are 1, 0,
    // 1. The cap at 255 keeps the rank within the uint8_t that CoreInfo's class is cast to.
    classes.push_back(static_cast<int>(std::min<long>(rank, 255)));
  }
  return classes;
}

}  // namespace

// Reads the kernel's list form: "0-3,8" gives 0, 1, 2, 3, 8. Items may overlap or come unsorted,
// and the result is still ascending without duplicates. A false return can leave the items before
// the bad one in `out`.
bool parse_cpu_list(const std::string& text, std::vector<int32_t>& out) {
  out.clear();
  std::string body = trim(text);
  if (body.empty()) return true;  // an empty mask lists no processor
  std::istringstream in(body);
  std::string item;
  while (std::getline(in, item, ',')) {
    item = trim(item);
    size_t dash = item.find('-');
    long long lo = 0, hi = 0;
    if (dash == std::string::npos) {
      if (!parse_number(item, lo)) return false;
      hi = lo;
    } else if (!parse_number(item.substr(0, dash), lo) || !parse_number(item.substr(dash + 1), hi)) {
      return false;
    }
    if (lo < 0 || hi < lo || hi > INT32_MAX) return false;
    // The counter is wider than int32_t so that it can pass an upper bound of INT32_MAX and end
    // the loop.
    for (long long c = lo; c <= hi; ++c) out.push_back(static_cast<int32_t>(c));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return true;
}

// Groups the online processors into cores and gives each core a class. False means no processor
// had a readable sibling list; one readable list is enough for true, and processors without one
// become cores of their own.
bool read_cpu_cores(const std::string& cpu_root, const std::vector<int32_t>& online,
                    const CoreClassifier& classify, std::vector<CoreInfo>& cores) {
  cores.clear();
  std::set<int32_t> online_set(online.begin(), online.end());
  std::set<int32_t> assigned;
  std::vector<std::vector<int32_t>> groups;
  bool any_topology = false;
  for (int32_t cpu : online) {
    if (assigned.count(cpu)) continue;
    std::string topo = cpu_dir(cpu_root, cpu) + "/topology/";
    std::vector<int32_t> siblings;
    // thread_siblings_list is the older name of the same list, tried when the newer file cannot be
    // used.
    if (read_list_file(topo + "core_cpus_list", siblings) ||
        read_list_file(topo + "thread_siblings_list", siblings)) {
      any_topology = true;
    } else {
      // A list that failed to parse may have left entries behind, and these must not be taken for
      // siblings.
      siblings.clear();
    }
    std::vector<int32_t> core;
    for (int32_t s : siblings) {
      // Siblings that are offline or not allowed are dropped, and so are those already placed,
      // which keeps a processor in a single core even if the sibling files disagree.
      if (online_set.count(s) && !assigned.count(s)) core.push_back(s);
    }
    // The processor joins its own core even when the list omits it, so no group is empty and none
    // of the online processors is lost.
    if (std::find(core.begin(), core.end(), cpu) == core.end()) core.push_back(cpu);
    std::sort(core.begin(), core.end());
    for (int32_t s : core) assigned.insert(s);
    groups.push_back(std::move(core));
  }
  if (!any_topology) return false;

  // Efficiency classes: the kernel's capacity figures when every processor
  // has one, else what the processor itself says.
  std::map<int32_t, int> cls;
  std::vector<long long> capacity;
  bool all_capacity = true;
  for (int32_t cpu : online) {
    std::string text;
    long long v = 0;
    if (!read_text_file(cpu_dir(cpu_root, cpu) + "/cpu_capacity", text) || !parse_number(trim(text), v)) {
      // Capacities are ranked against one another, so a single missing figure makes the whole set
      // unusable.
      all_capacity = false;
      break;
    }
    capacity.push_back(v);
  }
  if (all_capacity && !online.empty()) {
    std::vector<int> c = classes_from_capacity(capacity);
    for (size_t i = 0; i < online.size(); ++i) cls[online[i]] = c[i];
  } else if (classify) {
    std::vector<int> c = classify(online);
    // A classifier that cannot answer returns a list of another length; the classes then stay 0
    // and the machine counts as uniform.
    if (c.size() == online.size()) {
      for (size_t i = 0; i < online.size(); ++i) cls[online[i]] = std::clamp(c[i], 0, 255);
    }
  }

  for (auto& g : groups) {
    if (g.empty()) continue;
    CoreInfo core;
    // The group is sorted, so the core takes the class of its lowest-numbered processor.
    core.efficiency_class = static_cast<uint8_t>(cls.count(g.front()) ? cls[g.front()] : 0);
    core.smt = g.size() > 1;
    core.processors = std::move(g);
    cores.push_back(std::move(core));
  }
  return true;
}

CpuTopology plain_topology(std::vector<int32_t> processors, bool reserve_first) {
  CpuTopology t;
  t.processors = std::move(processors);
  reserve_step(t, reserve_first);
  // Counted after the reserve step: eight processors with one reserved give 7 here, whereas
  // order_cores counts the reserved core as well.
  t.p_cores = static_cast<int32_t>(t.processors.size());
  t.p_core_threads = t.p_cores;
  return t;
}

// Orders processors so that the best places come first. Take performance cores {0,1} and {2,3} and
// efficiency cores {4} and {5}: every_core gives 0, 2, 4, 5; p_cores_only gives 0, 2, 1, 3;
// otherwise the list is 0, 2, 1, 3, 4, 5. With reserve_first, 0 moves from the list to `reserved`.
CpuTopology order_cores(const std::vector<CoreInfo>& all, bool reserve_first, CpuSelection mode) {
  CpuTopology t;
  std::vector<const CoreInfo*> cores;
  for (const CoreInfo& c : all) {
    if (!c.processors.empty()) cores.push_back(&c);
  }
  // With no cores these starting values leave hi below lo, so empty input takes the uniform branch
  // and returns an empty list.
  int lo = 255, hi = 0;
  for (const CoreInfo* c : cores) {
    lo = std::min<int>(lo, c->efficiency_class);
    hi = std::max<int>(hi, c->efficiency_class);
  }
  t.hybrid = hi > lo;

  // On a uniform machine the mode has no effect: each core contributes its first processor, and
  // its siblings show up in p_core_threads alone.
  if (!t.hybrid) {
    t.p_cores = static_cast<int32_t>(cores.size());
    for (const CoreInfo* c : cores) {
      t.p_core_threads += static_cast<int32_t>(c->processors.size());
      t.processors.push_back(c->processors.front());
    }
    reserve_step(t, reserve_first);
    return t;
  }

  for (const CoreInfo* c : cores) {
    // Just the highest class counts as performance; with three classes, the middle one is counted
    // among the efficiency cores.
    if (c->efficiency_class == hi) {
      ++t.p_cores;
      t.p_core_threads += static_cast<int32_t>(c->processors.size());
    } else {
      ++t.e_cores;
    }
  }

  if (mode == CpuSelection::every_core) {
    std::vector<const CoreInfo*> sorted(cores);
    // The stable sort keeps cores of equal class in the order they were given.
    std::stable_sort(sorted.begin(), sorted.end(), [](const CoreInfo* a, const CoreInfo* b) {
      return a->efficiency_class > b->efficiency_class;
    });
    for (const CoreInfo* c : sorted) t.processors.push_back(c->processors.front());
    reserve_step(t, reserve_first);
    return t;
  }

  std::vector<int32_t> firsts, siblings, efficient;
  for (const CoreInfo* c : cores) {
    if (c->efficiency_class == hi) {
      firsts.push_back(c->processors.front());
      siblings.insert(siblings.end(), c->processors.begin() + 1, c->processors.end());
    } else {
      efficient.insert(efficient.end(), c->processors.begin(), c->processors.end());
    }
  }
  if (reserve_first && !firsts.empty()) {
    // The sibling of the reserved processor stays in the list, so its core may still receive a
    // thread.
    t.reserved = firsts.front();
    firsts.erase(firsts.begin());
  }
  t.processors = std::move(firsts);
  t.processors.insert(t.processors.end(), siblings.begin(), siblings.end());
  if (mode != CpuSelection::p_cores_only) {
    t.processors.insert(t.processors.end(), efficient.begin(), efficient.end());
  }
  return t;
}

CpuTopology cpu_topology_at(const std::string& cpu_root, bool reserve_first, CpuSelection mode,
                            const CoreClassifier& classify, int32_t fallback_count,
                            const std::vector<int32_t>& allowed) {
  std::vector<int32_t> online;
  if (!read_list_file(cpu_root + "/online", online) || online.empty()) {
    // Without an online list the affinity mask is the next best source, and the numbers from 0 up
    // to fallback_count come last.
    if (!allowed.empty()) return plain_topology(allowed, reserve_first);
    std::vector<int32_t> list;
    for (int32_t i = 0; i < fallback_count; ++i) list.push_back(i);
    return plain_topology(std::move(list), reserve_first);
  }
  if (!allowed.empty()) {
    std::set<int32_t> mask(allowed.begin(), allowed.end());
    std::vector<int32_t> kept;
    for (int32_t cpu : online) {
      if (mask.count(cpu)) kept.push_back(cpu);
    }
    // If the mask and the online list share no processor, the mask is ignored rather than leaving
    // nothing to run on.
    if (!kept.empty()) online = std::move(kept);
  }
  std::vector<CoreInfo> cores;
  if (!read_cpu_cores(cpu_root, online, classify, cores)) return plain_topology(online, reserve_first);
  return order_cores(cores, reserve_first, mode);
}

unsigned usable_processor_count() {
  const size_t mask = process_processors().size();
  if (mask > 0) return static_cast<unsigned>(mask);
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

CpuGroups cpu_cache_topology_at(const std::string& cpu_root) {
  CpuGroups groups;
  std::vector<int32_t> online;
  if (!read_list_file(cpu_root + "/online", online)) return groups;
  std::set<std::vector<int32_t>> seen;
  for (int32_t cpu : online) {
    for (int index = 0;; ++index) {
      std::string dir = cpu_dir(cpu_root, cpu) + "/cache/index" + std::to_string(index);
      std::string level, type;
      // Cache indexes are numbered without gaps, so the first missing level file ends the scan for
      // this processor.
      if (!read_text_file(dir + "/level", level)) break;
      if (trim(level) != "3") continue;
      if (!read_text_file(dir + "/type", type)) continue;
      std::string kind = trim(type);
      if (kind != "Unified" && kind != "Data") continue;
      std::vector<int32_t> shared;
      if (!read_list_file(dir + "/shared_cpu_list", shared) || shared.empty()) continue;
      // Processors that share a cache report the same list, and parsing has sorted it, so the set
      // lets each group through once: 16 processors on two caches of 8 give two groups.
      if (seen.insert(shared).second) groups.push_back(shared);
    }
  }
  return groups;
}

std::vector<int> cpuid_core_classes(const std::vector<int32_t>& processors) {
  std::vector<int> classes;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Passing this check also means leaf 7 exists, which is read next without a check of its own.
  if (__get_cpuid_max(0, nullptr) < 0x1a) return classes;
  __cpuid_count(7, 0, a, b, c, d);
  if (!(d & (1u << 15))) return classes;  // not a hybrid processor
  // The core type is per processor: ask from a helper thread pinned to each
  // processor in turn, so the caller's own affinity stays as it is.
  std::thread probe([&] {
    for (int32_t p : processors) {
      // A failed pin ends the probe early; the short result is then cleared below, so the caller
      // gets a class for each processor or none.
      if (!pin_calling_thread(p)) break;
      unsigned ea = 0, eb = 0, ec = 0, ed = 0;
      __cpuid_count(0x1a, 0, ea, eb, ec, ed);
      unsigned type = ea >> 24;
      classes.push_back(type == 0x40 ? 1 : 0);  // 0x40 performance core, 0x20 efficiency core
    }
  });
  // The probe writes to `classes` by reference, so it must finish before the size is looked at.
  probe.join();
  if (classes.size() != processors.size()) classes.clear();
#else
  (void)processors;
#endif
  return classes;
}

}  // namespace trevik::platform

// The POSIX forms of the system readers; cpu_topology_win32.cpp holds the Windows ones.
#if !defined(_WIN32)

namespace trevik::platform {

namespace {
const char kSysCpuRoot[] = "/sys/devices/system/cpu";
}  // namespace

std::vector<int32_t> process_processors() {
  std::vector<int32_t> list;
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread, so a thread already pinned to one processor sees just that
  // one. A failure returns an empty list, which cpu_topology_at treats as no restriction.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return list;
  for (int32_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) list.push_back(cpu);
  }
  return list;
}

CpuTopology cpu_topology(bool reserve_first, CpuSelection mode) {
  const std::vector<int32_t> allowed = process_processors();
  const int32_t count = static_cast<int32_t>(std::thread::hardware_concurrency());
  return cpu_topology_at(kSysCpuRoot, reserve_first, mode, cpuid_core_classes, count, allowed);
}

CpuGroups cpu_cache_topology() { return cpu_cache_topology_at(kSysCpuRoot); }

int32_t current_cpu() { return sched_getcpu(); }

// Pins a thread to a set of processors that must all lie in one block of 64: {0, 63} is accepted,
// {63, 64} is refused. A refusal comes before the system call and leaves the thread's affinity as
// it was.
bool CpuAffinity::pin(std::thread& thread, const std::vector<int32_t>& processors) {
  if (!thread.joinable() || processors.empty()) return false;
  long configured = sysconf(_SC_NPROCESSORS_CONF);
  // Rounds up, so 65 configured processors make two blocks; if the count cannot be read, one block
  // is assumed.
  long group_count = configured > 0 ? (configured + 63) / 64 : 1;
  int32_t first = processors.front();
  if (first < 0 || first / 64 >= group_count) return false;
  int32_t group = first / 64;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int32_t p : processors) {
    if (p < 0 || p / 64 != group || p >= CPU_SETSIZE) return false;
    CPU_SET(p, &set);
  }
  return pthread_setaffinity_np(thread.native_handle(), sizeof(set), &set) == 0;
}

bool pin_calling_thread(int32_t processor) {
  // cpu_set_t has room for CPU_SETSIZE processors, so a number beyond that cannot be expressed and
  // is refused.
  if (processor < 0 || processor >= CPU_SETSIZE) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(processor, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

}  // namespace trevik::platform

#endif  // !_WIN32
