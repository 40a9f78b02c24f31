/*
 * Writes imitation sysfs CPU folders and checks which processors are chosen for a worker pool, in
 * what order, and which one is set aside. The reader groups processors into cores, splits the
 * cores into fast and efficient ones by capacity or by a classifier, narrows them to an affinity
 * mask, and then applies the selection mode. When files are missing it falls back in steps: the
 * online list, the mask, and last a plain thread count. Further tests run against the real
 * machine, so they check relations between values more than fixed numbers. Cache groups and thread
 * pinning are covered at the end.
 */
#include "platform/cpu_topology.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <numeric>
#include <sstream>

#include "../support/temp_tree.h"

namespace trevik::platform {
namespace {

using test::TempTree;
using List = std::vector<int32_t>;

// One physical core: processors holds the numbers of its hardware threads, so two entries mean SMT
// siblings.
struct FakeCore {
  List processors;
  int capacity;  // 0: no cpu_capacity file
};

std::string list_text(const List& l) {
  std::ostringstream s;
  for (size_t i = 0; i < l.size(); ++i) s << (i ? "," : "") << l[i];
  s << "\n";
  return s.str();
}

// Writes a sysfs CPU folder with the given cores; online lists every processor.
void write_cores(const TempTree& t, const std::vector<FakeCore>& cores) {
  List all;
  for (const auto& c : cores) all.insert(all.end(), c.processors.begin(), c.processors.end());
  // Siblings may be numbered apart, as in {0,4} and {1,5}; sorting gives the ascending order in
  // which the kernel prints its online list.
  std::sort(all.begin(), all.end());
  t.write("online", list_text(all));
  for (const auto& c : cores) {
    for (int32_t p : c.processors) {
      std::string dir = "cpu" + std::to_string(p);
      // Each sibling's folder names the whole core, as in sysfs, so the reader meets the same core
      // once per thread and must count it once.
      t.write(dir + "/topology/core_cpus_list", list_text(c.processors));
      if (c.capacity) t.write(dir + "/cpu_capacity", std::to_string(c.capacity) + "\n");
    }
  }
}

// The second argument is a count and not an end: range(0, 8, 2) gives 0, 2, 4 and so on up to 14.
List range(int32_t from, int32_t count, int32_t step = 1) {
  List l;
  for (int32_t i = 0; i < count; ++i) l.push_back(from + i * step);
  return l;
}

List concat(List a, const List& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The 4 is the thread count for the last fallback; it matters when neither an online list nor a
// mask gives any processors.
CpuTopology read(const TempTree& t, bool reserve, CpuSelection mode, const CoreClassifier& c = {}) {
  return cpu_topology_at(t.path(), reserve, mode, c, 4);
}

const CpuSelection kModes[] = {CpuSelection::automatic, CpuSelection::p_cores_only, CpuSelection::every_core};

TEST(CpuTopology, SmtCoresWithAdjacentSiblingsGiveOneProcessorPerCoreInEveryMode) {
  TempTree t;
  std::vector<FakeCore> cores;
  for (int c = 0; c < 6; ++c) cores.push_back({{2 * c, 2 * c + 1}, 1024});
  write_cores(t, cores);
  for (CpuSelection mode : kModes) {
    CpuTopology topo = read(t, true, mode);
    EXPECT_FALSE(topo.hybrid);
    EXPECT_EQ(topo.p_cores, 6);
    EXPECT_EQ(topo.p_core_threads, 12);
    EXPECT_EQ(topo.e_cores, 0);
    EXPECT_EQ(topo.reserved, 0);
    // With one class of cores, each core offers its first thread. Core 0 is set aside whole:
    // processor 0 is the reserved one, and its sibling 1 isn't offered either. The counts above
    // still include that core.
    EXPECT_EQ(topo.processors, (List{2, 4, 6, 8, 10})) << static_cast<int>(mode);
  }
}

TEST(CpuTopology, SiblingsNumberedApartAreNotCountedAsCores) {
  // Linux often numbers the second threads of all cores after the first ones.
  TempTree t;
  std::vector<FakeCore> cores;
  for (int c = 0; c < 4; ++c) cores.push_back({{c, c + 4}, 0});
  write_cores(t, cores);
  CpuTopology topo = read(t, false, CpuSelection::automatic);
  EXPECT_EQ(topo.p_cores, 4);
  EXPECT_EQ(topo.p_core_threads, 8);
  // -1 means that no processor was reserved; 0 can't say so because it is a valid processor
  // number.
  EXPECT_EQ(topo.reserved, -1);
  EXPECT_EQ(topo.processors, (List{0, 1, 2, 3}));
}

TEST(CpuTopology, HybridOrdersFirstThreadsThenSiblingsThenEfficiencyCores) {
  TempTree t;
  std::vector<FakeCore> cores;
  for (int c = 0; c < 8; ++c) cores.push_back({{2 * c, 2 * c + 1}, 1024});
  for (int c = 0; c < 16; ++c) cores.push_back({{16 + c}, 420});
  write_cores(t, cores);

  // First threads are 0 to 14 in steps of two, their siblings 1 to 15, and the efficiency cores 16
  // to 31.
  List firsts = range(0, 8, 2), siblings = range(1, 8, 2), effs = range(16, 16);
  struct Case {
    CpuSelection mode;
    List want;
  } cases[] = {
      {CpuSelection::automatic, concat(concat(firsts, siblings), effs)},
      {CpuSelection::p_cores_only, concat(firsts, siblings)},
      {CpuSelection::every_core, concat(firsts, effs)},
  };
  for (const Case& c : cases) {
    CpuTopology topo = read(t, false, c.mode);
    EXPECT_TRUE(topo.hybrid);
    EXPECT_EQ(topo.p_cores, 8);
    EXPECT_EQ(topo.p_core_threads, 16);
    EXPECT_EQ(topo.e_cores, 16);
    EXPECT_EQ(topo.reserved, -1);
    EXPECT_EQ(topo.processors, c.want) << static_cast<int>(c.mode);
  }
  CpuTopology reserved = read(t, true, CpuSelection::automatic);
  EXPECT_EQ(reserved.reserved, 0);
  EXPECT_EQ(reserved.processors.front(), 2);
  // All 32 processors less the reserved one: on a hybrid machine in automatic mode, sibling 1 of
  // the reserved processor 0 stays in the list.
  EXPECT_EQ(reserved.processors.size(), 31u);
}

TEST(CpuTopology, EveryCoreModePutsFastCoresFirstWhenTheSystemListsThemLast) {
  TempTree t;
  std::vector<FakeCore> cores = {{{0}, 300}, {{1}, 300}, {{2, 3}, 1024}, {{4, 5}, 1024}, {{6}, 300}};
  write_cores(t, cores);
  CpuTopology topo = read(t, true, CpuSelection::every_core);
  // The reserved processor comes from the ordered list, so it is the first thread of the first
  // fast core, 2, and not the lowest number, 0.
  EXPECT_EQ(topo.reserved, 2);
  EXPECT_EQ(topo.processors, (List{4, 0, 1, 6}));
  // The other modes keep the system's order among the P-cores and the E-cores.
  EXPECT_EQ(read(t, true, CpuSelection::automatic).processors, (List{4, 3, 5, 0, 1, 6}));
}

TEST(CpuTopology, ThreeCapacityLevelsMakeOnlyTheFastestPerformanceCores) {
  TempTree t;
  // The highest capacity, 1024, alone marks a performance core; 600 and 200 both land among the
  // efficiency cores, which keep their numeric order.
  write_cores(t, {{{0}, 600}, {{1}, 1024}, {{2}, 200}, {{3}, 1024}});
  CpuTopology topo = read(t, false, CpuSelection::automatic);
  EXPECT_TRUE(topo.hybrid);
  EXPECT_EQ(topo.p_cores, 2);
  EXPECT_EQ(topo.e_cores, 2);
  EXPECT_EQ(topo.processors, (List{1, 3, 0, 2}));
}

TEST(CpuTopology, ProcessorClassesComeFromTheClassifierWithoutCapacityFiles) {
  TempTree t;
  write_cores(t, {{{0}, 0}, {{1}, 0}, {{2, 3}, 0}});
  // The classifier has to be asked once with the whole processor list, not once per core.
  std::atomic<int> calls{0};
  CoreClassifier classify = [&](const List& cpus) {
    ++calls;
    std::vector<int> c;
    // The higher class is the faster one, so core {2, 3} comes before 0 and 1 in the result.
    for (int32_t p : cpus) c.push_back(p >= 2 ? 1 : 0);
    return c;
  };
  CpuTopology topo = read(t, false, CpuSelection::automatic, classify);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(topo.hybrid);
  EXPECT_EQ(topo.processors, (List{2, 3, 0, 1}));

  // A classifier that cannot tell leaves every core in one class.
  CoreClassifier unknown = [](const List&) { return std::vector<int>{}; };
  CpuTopology plain = read(t, false, CpuSelection::automatic, unknown);
  EXPECT_FALSE(plain.hybrid);
  // With a single class the list goes back to one thread per core, so processor 3 drops out as the
  // sibling of 2.
  EXPECT_EQ(plain.processors, (List{0, 1, 2}));
}

TEST(CpuTopology, NoCoreInformationFallsBackToTheOnlineList) {
  TempTree t;
  // The gap from 40 to 63 must survive: the two ranges hold 40 processors each, 80 in all, and
  // each counts as its own core.
  t.write("online", "0-39,64-103\n");
  CpuTopology topo = read(t, false, CpuSelection::automatic);
  List want = concat(range(0, 40), range(64, 40));
  EXPECT_EQ(topo.processors, want);
  EXPECT_EQ(topo.p_cores, 80);
  EXPECT_EQ(topo.p_core_threads, 80);
  EXPECT_FALSE(topo.hybrid);

  CpuTopology reserved = read(t, true, CpuSelection::automatic);
  EXPECT_EQ(reserved.reserved, 0);
  // In this fallback the reserved processor is taken off the count as well, 80 - 1 = 79, whereas
  // with topology files p_cores includes the reserved core.
  EXPECT_EQ(reserved.p_cores, 79);
}

TEST(CpuTopology, UnreadableOrMalformedOnlineListFallsBackToTheThreadCount) {
  for (const char* online : {"", "0-x\n", "5-2\n"}) {
    TempTree t;
    // The empty string stands for a missing file. The other two texts exist but don't parse: one
    // range has no numeric end and the other runs backwards.
    if (*online) t.write("online", online);
    CpuTopology topo = read(t, true, CpuSelection::automatic);
    EXPECT_EQ(topo.reserved, 0) << online;
    // The thread count of 4 yields processors 0 to 3, and 0 is then reserved.
    EXPECT_EQ(topo.processors, (List{1, 2, 3})) << online;
    EXPECT_EQ(topo.p_cores, 3);
  }
}

TEST(CpuTopology, ProcessorWithoutTopologyFilesIsACoreOfItsOwn) {
  TempTree t;
  write_cores(t, {{{0, 1}, 0}, {{2, 3}, 0}});
  // This replaces the online list that write_cores wrote, which ended at 3.
  t.write("online", "0-4\n");  // processor 4 has no topology folder
  CpuTopology topo = read(t, false, CpuSelection::automatic);
  EXPECT_EQ(topo.p_cores, 3);
  EXPECT_EQ(topo.p_core_threads, 5);
  EXPECT_EQ(topo.processors, (List{0, 2, 4}));
}

TEST(CpuTopology, AnAffinityMaskKeepsOnlyItsProcessors) {
  TempTree t;
  std::vector<FakeCore> cores;
  for (int c = 0; c < 4; ++c) cores.push_back({{2 * c, 2 * c + 1}, 1024});
  for (int c = 0; c < 4; ++c) cores.push_back({{8 + c}, 420});
  write_cores(t, cores);
  // In the first row the mask leaves cores {3}, {4, 5} and {9}. The order is first threads 3 and
  // 4, sibling 5, then 9; reserving 3 leaves 4, 5, 9. In the third row the one processor left is
  // the reserved one, so the pool list is empty.
  struct Case {
    List mask;
    bool hybrid;
    int32_t p_cores, p_core_threads, e_cores, reserved;
    List want;  // automatic selection
  } cases[] = {
      // Half of core 1, all of core 2, one E-core: the lone sibling is a core of its own.
      {{3, 4, 5, 9}, true, 2, 3, 1, 3, {4, 5, 9}},
      // Only E-cores: one class left, so not hybrid.
      {{8, 10, 11}, false, 3, 3, 0, 8, {10, 11}},
      // A mask beyond the online processors (and duplicates) keeps the ones that are online.
      {{1, 1, 40, 41}, false, 1, 1, 0, 1, {}},
      // None of the mask online: the whole online list, as without a mask.
      {{40, 41}, true, 4, 8, 4, 0, {2, 4, 6, 1, 3, 5, 7, 8, 9, 10, 11}},
      // No mask: the whole online list.
      {{}, true, 4, 8, 4, 0, {2, 4, 6, 1, 3, 5, 7, 8, 9, 10, 11}},
  };
  for (const Case& c : cases) {
    CpuTopology topo = cpu_topology_at(t.path(), true, CpuSelection::automatic, {}, 4, c.mask);
    SCOPED_TRACE(::testing::PrintToString(c.mask));
    EXPECT_EQ(topo.hybrid, c.hybrid);
    EXPECT_EQ(topo.p_cores, c.p_cores);
    EXPECT_EQ(topo.p_core_threads, c.p_core_threads);
    EXPECT_EQ(topo.e_cores, c.e_cores);
    EXPECT_EQ(topo.reserved, c.reserved);
    EXPECT_EQ(topo.processors, c.want);
  }
  // Without an online list the mask itself is the processor list, before the thread count.
  TempTree bare;
  bare.write("cpu0/topology/core_cpus_list", "0\n");
  // Processors 5 and 7 have no topology folder here, so each is a core of its own; the fallback
  // count of 4 isn't used.
  CpuTopology plain = cpu_topology_at(bare.path(), true, CpuSelection::automatic, {}, 4, {5, 7});
  EXPECT_EQ(plain.reserved, 5);
  EXPECT_EQ(plain.processors, (List{7}));
  EXPECT_EQ(cpu_topology_at(bare.path(), false, CpuSelection::automatic, {}, 3, {}).processors, (List{0, 1, 2}));
}

// The pool's processors and the thread counts that size worker pools keep to the affinity mask
// (a user's taskset or a cgroup's cpuset), read where they are asked.
TEST(CpuTopology, ThisMachineKeepsToTheCallersAffinityMask) {
  cpu_set_t full;
  CPU_ZERO(&full);
  // Process id 0 means the calling thread, whose mask the functions under test are expected to
  // follow.
  ASSERT_EQ(sched_getaffinity(0, sizeof full, &full), 0);
  List mine;
  // Counting upward makes the list ascending, which is the order process_processors has to return.
  for (int32_t p = 0; p < CPU_SETSIZE; ++p)
    if (CPU_ISSET(p, &full)) mine.push_back(p);
  ASSERT_FALSE(mine.empty());
  EXPECT_EQ(process_processors(), mine);
  EXPECT_EQ(usable_processor_count(), mine.size());
  // One processor of the mask, on a thread of its own so that the test's own mask stays.
  const int32_t chosen = mine.back();
  List seen, processors;
  unsigned count = 0;
  std::thread probe([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(chosen, &one);
    // If the system refuses the mask, the results keep their empty starting values and the checks
    // after the join fail.
    if (sched_setaffinity(0, sizeof one, &one) != 0) return;
    seen = process_processors();
    count = usable_processor_count();
    processors = cpu_topology(false, CpuSelection::every_core).processors;
  });
  // The join has to come before the results are read; it makes the probe thread's writes visible
  // here.
  probe.join();
  EXPECT_EQ(seen, (List{chosen}));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(processors, (List{chosen}));
}

TEST(CpuTopology, ParsesKernelCpuLists) {
  // A lone newline is a valid empty list, while an empty item between commas, an open range or
  // trailing text makes the whole list invalid.
  struct Case {
    const char* text;
    bool ok;
    List want;
  } cases[] = {
      {"0-3,8,10-11\n", true, {0, 1, 2, 3, 8, 10, 11}},
      {"\n", true, {}},
      {"7", true, {7}},
      {"1,,2", false, {}},
      {"-1", false, {}},
      {"3-", false, {}},
      {"0-1 junk", false, {}},
  };
  for (const Case& c : cases) {
    List out;
    EXPECT_EQ(parse_cpu_list(c.text, out), c.ok) << c.text;
    // The output is compared after a success only, so nothing is promised about its content after
    // a failure.
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.text;
    }
  }
}

TEST(CpuCacheTopology, OneGroupPerL3CacheIgnoringOtherLevelsAndInstructionCaches) {
  TempTree t;
  t.write("online", "0-7\n");
  for (int cpu = 0; cpu < 8; ++cpu) {
    std::string c = "cpu" + std::to_string(cpu) + "/cache/";
    t.write(c + "index0/level", "1\n");
    t.write(c + "index0/type", "Data\n");
    t.write(c + "index0/shared_cpu_list", std::to_string(cpu) + "\n");
    // This level 3 instruction cache spans all eight processors. If its type were ignored, a group
    // of eight would show up beside the two groups of four.
    t.write(c + "index1/level", "3\n");
    t.write(c + "index1/type", "Instruction\n");
    t.write(c + "index1/shared_cpu_list", "0-7\n");
    t.write(c + "index2/level", "3\n");
    t.write(c + "index2/type", "Unified\n");
    t.write(c + "index2/shared_cpu_list", cpu < 4 ? "0-3\n" : "4-7\n");
  }
  EXPECT_EQ(cpu_cache_topology_at(t.path()), (CpuGroups{{0, 1, 2, 3}, {4, 5, 6, 7}}));

  TempTree empty;
  // Processors without cache folders give no groups at all, not one group holding everything.
  empty.write("online", "0-3\n");
  EXPECT_TRUE(cpu_cache_topology_at(empty.path()).empty());
}

TEST(CpuTopology, ThisMachineListsItsProcessors) {
  CpuTopology topo = cpu_topology(true, CpuSelection::every_core);
  EXPECT_GE(topo.p_cores, 1);
  EXPECT_GE(topo.reserved, 0);
  int32_t cpu = current_cpu();
  EXPECT_GE(cpu, 0);
}

TEST(CpuTopology, HybridLeafGivesOneClassPerProcessorOrNone) {
  List cpus = cpu_topology(false, CpuSelection::every_core).processors;
  std::vector<int> classes = cpuid_core_classes(cpus);
  // An empty result means that the processor doesn't tell its core types. Otherwise the classes
  // line up with the input by position, so the sizes must match.
  EXPECT_TRUE(classes.empty() || classes.size() == cpus.size());
  for (int c : classes) EXPECT_TRUE(c == 0 || c == 1);
}

TEST(CpuAffinity, RefusesBadListsAndPinsAGoodOne) {
  std::atomic<bool> stop{false};
  // The worker spins until told to stop, which keeps a live thread behind the handle for the pin
  // calls and the affinity query.
  std::thread worker([&] {
    while (!stop.load()) std::this_thread::yield();
  });
  EXPECT_FALSE(CpuAffinity::pin(worker, {}));
  // 3 and 70 fall in different blocks of 64 (3/64 = 0, 70/64 = 1), and this list is expected to be
  // refused on any machine. 64 and 65 share a block, so their refusal is checked just where at
  // most 64 processors are configured.
  EXPECT_FALSE(CpuAffinity::pin(worker, {3, 70}));
  EXPECT_FALSE(CpuAffinity::pin(worker, {-1}));
  EXPECT_FALSE(CpuAffinity::pin(worker, {64 * 64, 64 * 64 + 1}));
  if (sysconf(_SC_NPROCESSORS_CONF) <= 64) {
    EXPECT_FALSE(CpuAffinity::pin(worker, {64, 65}));
  }
  // Taking the target from the topology gives a processor that this thread may use, which a fixed
  // number could not ensure.
  std::vector<int32_t> any = cpu_topology(false, CpuSelection::every_core).processors;
  ASSERT_FALSE(any.empty());
  EXPECT_TRUE(CpuAffinity::pin(worker, {any.back()}));
  cpu_set_t set;
  CPU_ZERO(&set);
  // The mask is read back from the system, so the check doesn't rest on the return value of pin
  // alone.
  ASSERT_EQ(pthread_getaffinity_np(worker.native_handle(), sizeof(set), &set), 0);
  EXPECT_EQ(CPU_COUNT(&set), 1);
  EXPECT_TRUE(CPU_ISSET(any.back(), &set));
  // The flag must be set before the join, or the join would wait forever on the spinning worker.
  stop = true;
  worker.join();
  // A default-constructed std::thread has no running thread behind it, so pin must refuse it even
  // with a good list.
  std::thread idle;
  EXPECT_FALSE(CpuAffinity::pin(idle, {0}));
}

}  // namespace
}  // namespace trevik::platform
