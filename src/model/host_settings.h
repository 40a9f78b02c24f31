// The host settings the engine settles at start-up when the user leaves them
// open: peer-exclusive experts, the resident expert budget, where the CPU
// expert pool runs and how many workers it starts. Also the small sizing
// searches the elastic KV cache and the expert cache use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/resident_ram_fit.h"
#include "platform/cpu_topology.h"

namespace trevik::model {

// Pool affinity comes in three numberings; each has its own type so they
// cannot be mixed up.
//
// As the host settings keep it:
enum class SettingsAffinity : int32_t { all = 0, automatic = 1, p_cores = 2 };
// As the --pool-affinity flag stores it in the options:
enum class OptionAffinity : int32_t { automatic = 0, p_cores = 1, all = 2 };
// As the topology and the expert pool select processors: platform::CpuSelection.

platform::CpuSelection cpu_selection(SettingsAffinity affinity);
SettingsAffinity settings_affinity(OptionAffinity affinity);
OptionAffinity option_affinity(SettingsAffinity affinity);

// What the caller knows about the host and what the user fixed.
struct HostFacts {
  uint64_t total_ram = 0;  // carried for the caller
  uint64_t available_ram = 0;
  bool peer_exclusive_possible = false;
  bool serving = false;
  int32_t worker_processors = 0;  // topology with the first reserved, one per core
  int32_t p_cores = 0;
  int32_t e_cores = 0;
  bool hybrid = false;
  double cpu_quota = 0;  // CPUs, 0 none
  uint64_t resident_need = 0;
  uint64_t resident_need_peer = 0;  // with peer-exclusive
  uint64_t headroom = 0;
  uint64_t headroom_peer = 0;
  uint64_t reserve = 0;
  core::FileCacheModel cost_model;
  bool fixed_peer_exclusive = false;
  bool fixed_resident_budget = false;
  bool fixed_pool_affinity = false;
  bool fixed_pool_workers = false;
  bool peer_exclusive_value = false;
  double resident_budget_gib = 0;
  SettingsAffinity pool_affinity_value = SettingsAffinity::automatic;
  int32_t pool_workers_value = 0;
};

struct AutoSettings {
  bool peer_exclusive = false;
  double resident_gib = 0;
  uint64_t resident_bytes = 0;
  SettingsAffinity pool_affinity = SettingsAffinity::all;
  int32_t pool_workers = 1;
  bool fixed_peer_exclusive = false;
  bool fixed_resident_budget = false;
  bool fixed_pool_affinity = false;
  bool fixed_pool_workers = false;
};

// Chooses every setting the caller did not fix.
AutoSettings auto_settings(const HostFacts& facts);

// "auto flags: ..." with the chosen settings; empty when all were fixed.
std::string auto_flags_line(const AutoSettings& settings);

// The largest count of units that can be taken from `total` while `value` of
// what remains stays at or above `floor` (`value` falling as its argument
// falls). 0 when the unit or the total is below 1.
int64_t max_count_above_floor(int64_t total, int64_t unit, int64_t floor,
                              const std::function<int64_t(int64_t)>& value);

// Grants KV cells to sessions in order: each gets its kept cells whatever
// they cost (a negative kept count takes its whole wish for free), then
// blocks of 256 cells above that as far as the budget the earlier sessions
// left allows. Returns the cells granted; `budget_left` (optional) receives
// what remains of the budget, which may be negative.
int64_t elastic_kv_fit(const std::vector<int64_t>& kept, const std::vector<int64_t>& wanted, int64_t budget,
                       const std::function<int64_t(size_t session, int64_t cells)>& cost,
                       int64_t* budget_left = nullptr);

// amount + the non-negative additions, rounded up to a multiple of `step`;
// 0 when the amount or the step is not positive.
int64_t round_up_cells(int64_t amount, int64_t add_a, int64_t add_b, int64_t step);

// One past the highest id in 0 to bound - 1 whose entry is not masked (the
// mask is indexed by entry; entries past its end are unmasked). 0 with an
// empty mask.
int32_t highest_unmasked_slot(const std::vector<int32_t>& ids, const std::vector<uint8_t>& mask, int32_t bound);

}  // namespace trevik::model
