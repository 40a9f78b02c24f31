/*
 * Checks how automatic host settings are derived from memory, core and quota figures, and the
 * small cell and slot calculations next to them. Most auto_settings tests start from base_facts,
 * change one or two figures and compare the result, so each expected number can be worked out from
 * that one set of facts. A setting the user fixed replaces the derived one and drops out of the
 * line that auto_flags_line prints. The remaining tests call the affinity conversions, the bounded
 * search, the cache fit and the rounding helpers directly with literal numbers.
 */
#include "model/host_settings.h"

#include <gtest/gtest.h>

namespace trevik::model {
namespace {

// Unsigned 64-bit, since products such as 128 * kGiB do not fit in 32 bits.
constexpr uint64_t kGiB = 1ull << 30;

// A serving host with 100 GiB available and 8 GiB reserve, peer-exclusive
// possible, a hybrid CPU of 8 P-cores and 16 E-cores.
HostFacts base_facts() {
  // The room for resident memory is available minus reserve: 100 - 8 = 92 GiB. The plain need of
  // 120 GiB misses it and the peer need of 80 GiB fits, so the unchanged facts turn peer-exclusive
  // on. Changing a figure here shifts the expected values of the tests below.
  HostFacts f;
  f.total_ram = 128 * kGiB;
  f.available_ram = 100 * kGiB;
  f.reserve = 8 * kGiB;
  f.peer_exclusive_possible = true;
  f.serving = true;
  f.worker_processors = 23;
  f.p_cores = 8;
  f.e_cores = 16;
  f.hybrid = true;
  f.resident_need = 120 * kGiB;
  f.resident_need_peer = 80 * kGiB;
  f.headroom = 2 * kGiB;
  f.headroom_peer = 3 * kGiB;
  f.cost_model = {2 * kGiB, kGiB};
  return f;
}

// Both needs are compared with the 92 GiB of room, and a need of exactly 92 counts as fitting.
// That is why the same figure gives true for the peer need and false for the plain one. With 7 GiB
// available and 8 reserved there is no room, even for a need of 0. A fixed value wins over all
// these conditions, serving included.
TEST(AutoSettings, PeerExclusiveOnlyWhenThePlainCopyMissesAndThePeerCopyFits) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; each one edits its
    // own copy of the base facts.
    void (*change)(HostFacts&);
    bool want;
  } cases[] = {
      {"plain misses, peer fits", [](HostFacts&) {}, true},
      {"peer need 95 GiB misses too", [](HostFacts& f) { f.resident_need_peer = 95 * kGiB; }, false},
      {"peer need exactly the room", [](HostFacts& f) { f.resident_need_peer = 92 * kGiB; }, true},
      {"plain need exactly the room", [](HostFacts& f) { f.resident_need = 92 * kGiB; }, false},
      {"not serving", [](HostFacts& f) { f.serving = false; }, false},
      {"not possible", [](HostFacts& f) { f.peer_exclusive_possible = false; }, false},
      {"available below reserve", [](HostFacts& f) { f.available_ram = 7 * kGiB; f.resident_need_peer = 0; }, false},
      {"fixed off", [](HostFacts& f) { f.fixed_peer_exclusive = true; }, false},
      {"fixed on", [](HostFacts& f) { f.fixed_peer_exclusive = true; f.peer_exclusive_value = true; f.serving = false; }, true},
  };
  for (const Case& c : cases) {
    HostFacts f = base_facts();
    c.change(f);
    AutoSettings s = auto_settings(f);
    EXPECT_EQ(s.peer_exclusive, c.want) << c.what;
    EXPECT_EQ(s.fixed_peer_exclusive, f.fixed_peer_exclusive) << c.what;
  }
}

TEST(AutoSettings, ResidentBudgetFollowsTheChosenNeedAndTheFileCache) {
  HostFacts f = base_facts();
  AutoSettings s = auto_settings(f);
  ASSERT_TRUE(s.peer_exclusive);
  // Peer need 80 GiB fits 92 GiB of room without a file-cache allowance: need + headroom.
  EXPECT_EQ(s.resident_bytes, 83 * kGiB);
  // 80 GiB of peer need plus 3 GiB of peer headroom is 83 GiB, below the 92 GiB of room.
  EXPECT_DOUBLE_EQ(s.resident_gib, 83.0);

  // Plain copy of 120 GiB: the file cache takes 4 GiB of the 92 GiB room.
  f.fixed_peer_exclusive = true;
  s = auto_settings(f);
  // Fixing peer-exclusive at off selects the plain need. 120 + 2 GiB exceeds the room, so the
  // budget is what remains beside the file cache: 92 - 4 = 88 GiB.
  EXPECT_EQ(s.resident_bytes, 88 * kGiB);

  // Less room than reserve: nothing.
  f.available_ram = 6 * kGiB;
  s = auto_settings(f);
  EXPECT_FALSE(s.peer_exclusive);
  // 6 GiB available is under the reserve of 8, and the result has to be 0 and not a wrapped
  // unsigned difference. The zero is still an automatic choice, so the fixed mark stays false.
  EXPECT_EQ(s.resident_bytes, 0u);
  EXPECT_EQ(s.resident_gib, 0.0);
  EXPECT_FALSE(s.fixed_resident_budget);
}

TEST(AutoSettings, FixedResidentBudgetIsTakenInGibibytes) {
  HostFacts f = base_facts();
  f.fixed_resident_budget = true;
  f.resident_budget_gib = 1.5;
  AutoSettings s = auto_settings(f);
  // 1.5 * 1073741824 = 1610612736. The fixed amount replaces the 83 GiB the same facts would give.
  EXPECT_EQ(s.resident_bytes, 1610612736u);
  EXPECT_DOUBLE_EQ(s.resident_gib, 1.5);
  EXPECT_TRUE(s.fixed_resident_budget);
}

// Without a quota, all gives the full 23 worker processors, p_cores gives 7 of the 8 P-cores and
// automatic gives 15. A quota of 6.5 processors brings each tested affinity down to 5; a quota of
// 0 means no limit.
TEST(AutoSettings, PoolWorkersFromAffinityAndQuota) {
  struct Case {
    bool fix_affinity;
    SettingsAffinity affinity;
    double quota;
    int32_t want;
  } cases[] = {
      {false, SettingsAffinity::all, 0, 15},  // not fixed: auto
      {true, SettingsAffinity::automatic, 0, 15},
      {true, SettingsAffinity::p_cores, 0, 7},
      {true, SettingsAffinity::all, 0, 23},
      {false, SettingsAffinity::all, 6.5, 5},
      {true, SettingsAffinity::p_cores, 6.5, 5},
      {true, SettingsAffinity::all, 6.5, 5},
  };
  for (const Case& c : cases) {
    HostFacts f = base_facts();
    f.fixed_pool_affinity = c.fix_affinity;
    f.pool_affinity_value = c.affinity;
    f.cpu_quota = c.quota;
    AutoSettings s = auto_settings(f);
    EXPECT_EQ(s.pool_workers, c.want) << static_cast<int>(c.affinity) << " " << c.quota;
    // The affinity value counts only when its fixed mark is set: the first row carries all but is
    // settled as automatic.
    EXPECT_EQ(s.pool_affinity, c.fix_affinity ? c.affinity : SettingsAffinity::automatic);
    EXPECT_FALSE(s.fixed_pool_workers);
  }
}

TEST(AutoSettings, ZeroFixedWorkerCountIsIgnored) {
  HostFacts f = base_facts();
  f.fixed_pool_workers = true;
  f.pool_workers_value = 0;
  // With the other three settings fixed, the worker count is the only one that can still appear in
  // the flags line.
  f.fixed_peer_exclusive = f.fixed_resident_budget = f.fixed_pool_affinity = true;
  f.pool_affinity_value = SettingsAffinity::all;
  AutoSettings s = auto_settings(f);
  // A fixed count of 0 is dropped together with its mark, so the count is derived again and listed
  // as automatic.
  EXPECT_FALSE(s.fixed_pool_workers);
  EXPECT_EQ(s.pool_workers, 23);
  EXPECT_EQ(auto_flags_line(s), "auto flags: pool-workers 23");
  f.pool_affinity_value = SettingsAffinity::automatic;
  EXPECT_EQ(auto_flags_line(auto_settings(f)), "auto flags: pool-workers 15");

  f.pool_workers_value = 4;
  s = auto_settings(f);
  EXPECT_TRUE(s.fixed_pool_workers);
  EXPECT_EQ(s.pool_workers, 4);
  // With no automatic setting left the line is an empty string, without the "auto flags:" prefix.
  EXPECT_EQ(auto_flags_line(s), "");
}

TEST(AutoFlagsLine, ListsTheChosenSettingsInOrder) {
  AutoSettings s;
  s.peer_exclusive = false;
  // Chosen to show the rounding to one decimal: 212.44 prints as 212.4.
  s.resident_gib = 212.44;
  s.pool_affinity = SettingsAffinity::automatic;
  s.pool_workers = 23;
  EXPECT_EQ(auto_flags_line(s), "auto flags: peer-exclusive off, resident 212.4 GB, pool-affinity auto, pool-workers 23");
  s.peer_exclusive = true;
  s.fixed_resident_budget = true;
  s.pool_affinity = SettingsAffinity::p_cores;
  EXPECT_EQ(auto_flags_line(s), "auto flags: peer-exclusive on, pool-affinity p-cores, pool-workers 23");
  s.fixed_peer_exclusive = true;
  s.pool_affinity = SettingsAffinity::all;
  s.fixed_pool_workers = true;
  EXPECT_EQ(auto_flags_line(s), "auto flags: pool-affinity all");
}

TEST(AffinityNumberings, ConvertBetweenTheThreeTypes) {
  EXPECT_EQ(cpu_selection(SettingsAffinity::all), platform::CpuSelection::every_core);
  EXPECT_EQ(cpu_selection(SettingsAffinity::p_cores), platform::CpuSelection::p_cores_only);
  EXPECT_EQ(cpu_selection(SettingsAffinity::automatic), platform::CpuSelection::automatic);
  // Each value goes to the settings type and back, which catches a conversion that swaps two names
  // in one direction only.
  for (OptionAffinity o : {OptionAffinity::automatic, OptionAffinity::p_cores, OptionAffinity::all}) {
    EXPECT_EQ(option_affinity(settings_affinity(o)), o);
  }
  // These pin the numbers of SettingsAffinity at 0, 1 and 2, so a reordering of the enum shows up
  // here.
  EXPECT_EQ(static_cast<int>(settings_affinity(OptionAffinity::all)), 0);
  EXPECT_EQ(static_cast<int>(settings_affinity(OptionAffinity::automatic)), 1);
  EXPECT_EQ(static_cast<int>(settings_affinity(OptionAffinity::p_cores)), 2);
}

// The count is of chunks of 3 taken from a total of 10, and the callback gets what is left. At
// most 3 chunks fit. The search tries 2 chunks (4 left), then 3 (1 left), and accepts 3. Counts it
// skips are judged from their neighbours, so the value must not rise as more is taken.
TEST(MaxCountAboveFloor, SearchesWithTheExpectedProbes) {
  std::vector<int64_t> probes;
  auto all_good = [&](int64_t amount) {
    probes.push_back(amount);
    return amount;
  };
  EXPECT_EQ(max_count_above_floor(10, 3, 0, all_good), 3);
  EXPECT_EQ(probes, (std::vector<int64_t>{4, 1}));

  probes.clear();
  // The value at 4 is below the floor of 5; 7 is not.
  EXPECT_EQ(max_count_above_floor(10, 3, 5, all_good), 1);
  EXPECT_EQ(probes, (std::vector<int64_t>{4, 7}));

  probes.clear();
  EXPECT_EQ(max_count_above_floor(10, 0, 0, all_good), 0);
  // A chunk size of 0 or a total of 0 returns 0 before the callback is used.
  EXPECT_EQ(max_count_above_floor(0, 3, 0, all_good), 0);
  EXPECT_TRUE(probes.empty());
  // Already below the floor with nothing taken: 0, without evaluating the whole total.
  EXPECT_EQ(max_count_above_floor(10, 3, 100, all_good), 0);
  EXPECT_EQ(std::count(probes.begin(), probes.end(), 10), 0);
  // An empty std::function throws when called, so this also shows that these arguments do reach
  // the callback.
  EXPECT_THROW(max_count_above_floor(10, 3, 0, {}), std::bad_function_call);
}

TEST(ElasticKvFit, GrantsBlocksWithinTheBudget) {
  // One unit of budget per cell, so cells and budget can be compared directly in the checks below.
  auto per_cell = [](size_t, int64_t cells) { return cells; };
  int64_t left = 0;
  // Grants go in whole blocks: a budget of 600 gives 512 of the 1000 wished cells and leaves 88.
  // When the budget covers the wish, the wish itself is granted, even if it is no whole number of
  // blocks.
  EXPECT_EQ(elastic_kv_fit({0}, {1000}, 600, per_cell, &left), 512);
  EXPECT_EQ(left, 88);
  EXPECT_EQ(elastic_kv_fit({0}, {1000}, 10000, per_cell), 1000);
  EXPECT_EQ(elastic_kv_fit({700}, {1000}, 0, per_cell, &left), 700);
  // The 700 cells already kept stay granted and are charged although the budget is 0, so the
  // remainder can be negative.
  EXPECT_EQ(left, -700);
  // Later sessions get what the earlier ones left; a negative kept count is free.
  EXPECT_EQ(elastic_kv_fit({0, -1, 0}, {600, 5000, 600}, 700, per_cell, &left), 600 + 5000 + 0);
  EXPECT_EQ(left, 100);
  // The lists are taken while both last.
  EXPECT_EQ(elastic_kv_fit({0, 0}, {256}, 1000, per_cell), 256);
  // Kept cells above the wish grant only the wish.
  EXPECT_EQ(elastic_kv_fit({900}, {300}, 1000, per_cell), 300);
}

// The three counts are added and rounded up to a multiple of the last argument: 1025 becomes 3 *
// 512 = 1536, and 7 + 3 + 2 with a step of 1 stays 12. A first count of 0 gives 0 even when the
// other two are 5, and a step of 0 gives 0 too.
TEST(RoundUpCells, Table) {
  EXPECT_EQ(round_up_cells(1000, -5, 24, 512), 1024);
  EXPECT_EQ(round_up_cells(0, 5, 5, 512), 0);
  EXPECT_EQ(round_up_cells(10, 0, 0, 0), 0);
  EXPECT_EQ(round_up_cells(1024, 0, 0, 512), 1024);
  EXPECT_EQ(round_up_cells(1025, 0, 0, 512), 1536);
  EXPECT_EQ(round_up_cells(7, 3, 2, 1), 12);
}

// The result is one more than the highest slot whose mask entry is 0, so it can serve as a count,
// and 0 means none. In the first row 7 is masked and 5 remains, giving 6. Slots without a mask
// entry, negative slots and slots at or above the bound are passed over: in the last row 9 has no
// mask entry and 1 is masked.
TEST(HighestUnmaskedSlot, Table) {
  EXPECT_EQ(highest_unmasked_slot({5, 7, 2}, {0, 1}, 8), 6);
  EXPECT_EQ(highest_unmasked_slot({5, 7, 2}, {}, 8), 0);
  EXPECT_EQ(highest_unmasked_slot({5, 7, 2}, {0, 0}, 8), 8);
  EXPECT_EQ(highest_unmasked_slot({5, 7, 2}, {0, 0}, 7), 6);  // 7 is out of bounds
  EXPECT_EQ(highest_unmasked_slot({-1, 3}, {0, 1}, 8), 0);
  EXPECT_EQ(highest_unmasked_slot({1, 9}, {1}, 8), 0);
}

}  // namespace
}  // namespace trevik::model
