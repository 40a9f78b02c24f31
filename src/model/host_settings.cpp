/*
 * Turns facts about the host into start-up settings, keeping what the user fixed and computing the
 * rest. The choices build on each other: peer-exclusive mode decides which memory need applies to
 * the resident budget, and the pool affinity feeds the worker count. Flags in the result mark the
 * fixed settings, and the summary line uses them to list only the chosen ones. The sizing
 * functions after that are independent of these settings; their searches rely on a cost or value
 * that changes in one direction only.
 */
#include "model/host_settings.h"

#include <algorithm>
#include <cstdio>

#include "core/pool_worker_count.h"

namespace trevik::model {

// The enums number their members differently, so they are mapped by name: a plain cast of the
// option value 0, automatic, would become the settings value all. In the three mappings a value
// outside the enum ends as automatic.
platform::CpuSelection cpu_selection(SettingsAffinity affinity) {
  switch (affinity) {
    case SettingsAffinity::all:
      return platform::CpuSelection::every_core;
    case SettingsAffinity::p_cores:
      return platform::CpuSelection::p_cores_only;
    case SettingsAffinity::automatic:
      break;
  }
  return platform::CpuSelection::automatic;
}

SettingsAffinity settings_affinity(OptionAffinity affinity) {
  switch (affinity) {
    case OptionAffinity::all:
      return SettingsAffinity::all;
    case OptionAffinity::p_cores:
      return SettingsAffinity::p_cores;
    case OptionAffinity::automatic:
      break;
  }
  return SettingsAffinity::automatic;
}

OptionAffinity option_affinity(SettingsAffinity affinity) {
  switch (affinity) {
    case SettingsAffinity::all:
      return OptionAffinity::all;
    case SettingsAffinity::p_cores:
      return OptionAffinity::p_cores;
    case SettingsAffinity::automatic:
      break;
  }
  return OptionAffinity::automatic;
}

AutoSettings auto_settings(const HostFacts& f) {
  AutoSettings s;
  // The amounts are unsigned, so a reserve larger than the available memory has to give 0 here
  // instead of wrapping to a huge room.
  const uint64_t room = f.available_ram >= f.reserve ? f.available_ram - f.reserve : 0;

  if (f.fixed_peer_exclusive) {
    s.peer_exclusive = f.peer_exclusive_value;
    s.fixed_peer_exclusive = true;
  } else {
    // Only when the plain resident copy does not fit and the peer-exclusive one does.
    s.peer_exclusive = f.peer_exclusive_possible && f.serving && f.available_ram >= f.reserve &&
                       room < f.resident_need && room >= f.resident_need_peer;
  }

  if (f.fixed_resident_budget) {
    s.resident_gib = f.resident_budget_gib;
    double bytes = f.resident_budget_gib * static_cast<double>(1ull << 30);
    // A fixed budget is taken without checking it against the available memory. Zero or less
    // becomes 0 bytes, because converting a negative double to an unsigned integer is undefined.
    s.resident_bytes = bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
    s.fixed_resident_budget = true;
  } else {
    // Depends on peer_exclusive, so that setting must be settled first.
    uint64_t need = s.peer_exclusive ? f.resident_need_peer : f.resident_need;
    uint64_t headroom = s.peer_exclusive ? f.headroom_peer : f.headroom;
    uint64_t overhead = core::resident_ram_fit(f.available_ram, f.reserve, false, need, f.cost_model);
    // Compared before subtracting, again to avoid wrapping. With 64 GiB available, 8 reserved and
    // an overhead of 6, usable is 50; a need of 40 plus headroom of 4 then gives 44, and a need of
    // 48 plus 4 is cut to 50.
    uint64_t usable = f.available_ram > f.reserve + overhead ? f.available_ram - f.reserve - overhead : 0;
    s.resident_bytes = std::min(need + headroom, usable);
    s.resident_gib = static_cast<double>(s.resident_bytes) / static_cast<double>(1ull << 30);
  }

  if (f.fixed_pool_affinity) {
    s.pool_affinity = f.pool_affinity_value;
    s.fixed_pool_affinity = true;
  } else {
    s.pool_affinity = SettingsAffinity::automatic;
  }

  // A fixed count of 0 or less is treated as not fixed: the count is computed, the result's flag
  // stays false, and the summary line lists it.
  if (f.fixed_pool_workers && f.pool_workers_value > 0) {
    s.pool_workers = f.pool_workers_value;
    s.fixed_pool_workers = true;
  } else {
    s.pool_workers = core::pool_worker_count(f.worker_processors, f.p_cores, f.e_cores, f.hybrid, f.cpu_quota,
                                             cpu_selection(s.pool_affinity));
  }
  return s;
}

std::string auto_flags_line(const AutoSettings& s) {
  std::string line;
  auto item = [&](const std::string& text) {
    // The prefix is added with the first item only, so a line with nothing to report stays empty.
    line += line.empty() ? "auto flags: " : ", ";
    line += text;
  };
  char buf[64];
  if (!s.fixed_peer_exclusive) item(std::string("peer-exclusive ") + (s.peer_exclusive ? "on" : "off"));
  if (!s.fixed_resident_budget) {
    std::snprintf(buf, sizeof(buf), "resident %.1f GB", s.resident_gib);
    item(buf);
  }
  if (!s.fixed_pool_affinity) {
    const char* name = s.pool_affinity == SettingsAffinity::all        ? "all"
                       : s.pool_affinity == SettingsAffinity::automatic ? "auto"
                                                                        : "p-cores";
    item(std::string("pool-affinity ") + name);
  }
  if (!s.fixed_pool_workers) {
    std::snprintf(buf, sizeof(buf), "pool-workers %d", s.pool_workers);
    item(buf);
  }
  return line;
}

// Binary search for the last count that passes. With total 100, unit 10, floor 35 and value
// returning its argument, it tries 5, 8, 6 and 7 and returns 6, which leaves 40. The count 0 is
// never tested, so a 0 result does not show that the whole total meets the floor.
int64_t max_count_above_floor(int64_t total, int64_t unit, int64_t floor,
                              const std::function<int64_t(int64_t)>& value) {
  if (unit < 1 || total < 1) return 0;
  int64_t lo = 0, hi = total / unit;
  while (lo < hi) {
    // Rounds up so that lo = mid always advances; rounding down with lo 3 and hi 4 would try 3
    // again without end.
    int64_t mid = lo + (hi - lo + 1) / 2;
    if (value(total - unit * mid) < floor) {
      hi = mid - 1;
    } else {
      lo = mid;
    }
  }
  return lo;
}

// The search needs a cost that does not fall as cells grow. With kept 100, wanted 700, budget 600
// and a cost of 1 per cell, 512 cells fit and 700 do not, so 512 are granted and 88 is left for
// the next session. Entries past the shorter list are ignored.
int64_t elastic_kv_fit(const std::vector<int64_t>& kept, const std::vector<int64_t>& wanted, int64_t budget,
                       const std::function<int64_t(size_t, int64_t)>& cost, int64_t* budget_left) {
  constexpr int64_t kBlock = 256;
  int64_t sum = 0;
  size_t n = std::min(kept.size(), wanted.size());
  for (size_t i = 0; i < n; ++i) {
    if (kept[i] < 0) {
      sum += wanted[i];
      continue;
    }
    int64_t grant = std::min(wanted[i], kept[i]);
    // Starts at the first block boundary above the kept cells and ends at the block count that
    // covers the whole wish; the last block is clipped to the wish, so a grant never exceeds it.
    int64_t lo = grant / kBlock + 1, hi = (wanted[i] + kBlock - 1) / kBlock;
    while (lo <= hi) {
      int64_t mid = lo + (hi - lo) / 2;
      int64_t cells = std::min(wanted[i], mid * kBlock);
      if (cost(i, cells) <= budget) {
        grant = cells;
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
    // Charges the cost of the entire grant, kept cells included. This can take the budget below
    // zero, since kept cells are granted without a test against it.
    budget -= cost(i, grant);
    sum += grant;
  }
  if (budget_left) *budget_left = budget;
  return sum;
}

int64_t round_up_cells(int64_t amount, int64_t add_a, int64_t add_b, int64_t step) {
  if (amount <= 0 || step <= 0) return 0;
  // Negative additions count as 0 rather than shrinking the amount: 1001 + 24 with an addition of
  // -5 and step 256 sums to 1025 and rounds up to 1280.
  int64_t sum = amount + std::max<int64_t>(add_a, 0) + std::max<int64_t>(add_b, 0);
  return (sum + step - 1) / step * step;
}

int32_t highest_unmasked_slot(const std::vector<int32_t>& ids, const std::vector<uint8_t>& mask, int32_t bound) {
  if (mask.empty()) return 0;
  int32_t result = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    int32_t id = ids[i];
    bool unmasked = i >= mask.size() || mask[i] == 0;
    // With ids 3, 7, 5, mask 0, 1 and bound 8, the 7 is masked and the 5 lies past the mask's end,
    // so the result is 6. Because id is below bound, id + 1 cannot overflow.
    if (id >= 0 && id < bound && unmasked) result = std::max(result, id + 1);
  }
  return result;
}

}  // namespace trevik::model
