/*
 * Turns the affinity mode into a processor selection and passes it, with the core counts and the
 * CPU quota, to pool_worker_count, unless a positive requested count settles the matter first.
 */
#include "core/expert_pool_workers.h"

#include "core/pool_worker_count.h"
#include "platform/cpu_quota.h"

namespace trevik::core {

platform::CpuSelection pool_affinity_selection(bool mode_given, int32_t mode) {
  if (!mode_given || mode <= 0) return platform::CpuSelection::automatic;
  if (mode == 1) return platform::CpuSelection::p_cores_only;
  return platform::CpuSelection::every_core;
}

int32_t expert_pool_workers_for(int32_t requested, bool mode_given, int32_t mode,
                                const platform::CpuTopology& every_core, double cpu_quota) {
  if (requested > 0) return requested;
  return pool_worker_count(static_cast<int32_t>(every_core.processors.size()), every_core.p_cores,
                           every_core.e_cores, every_core.hybrid, cpu_quota,
                           pool_affinity_selection(mode_given, mode));
}

int32_t expert_pool_workers(int32_t requested, bool mode_given, int32_t mode) {
  // Tested here as well as in expert_pool_workers_for, so that a fixed request returns before the
  // host's topology and quota are read.
  if (requested > 0) return requested;
  return expert_pool_workers_for(requested, mode_given, mode,
                                 platform::cpu_topology(true, platform::CpuSelection::every_core),
                                 platform::host_cpu_quota());
}

}  // namespace trevik::core
