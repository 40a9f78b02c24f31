// How many workers the CPU expert pool starts on this host.
#pragma once

#include <cstdint>

#include "platform/cpu_topology.h"

namespace trevik::core {

// The processors the pool's workers take for a `--pool-affinity` value: not
// given and 0 automatic, 1 P-cores only, 2 and more every core.
platform::CpuSelection pool_affinity_selection(bool mode_given, int32_t mode);

// A requested count above 0 stands. Otherwise one worker per core less the
// core the host loop keeps (`every_core`, read with that core held back),
// narrowed on a hybrid CPU by the affinity and capped by the control group's
// CPU quota (see pool_worker_count).
int32_t expert_pool_workers_for(int32_t requested, bool mode_given, int32_t mode,
                                const platform::CpuTopology& every_core, double cpu_quota);
// The same over this host's processors and quota.
int32_t expert_pool_workers(int32_t requested, bool mode_given, int32_t mode);

}  // namespace trevik::core
