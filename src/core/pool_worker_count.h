// The CPU expert pool's worker count. The pool itself belongs with the
// expert tiers; this is the sizing rule the automatic host settings share
// with it.
#pragma once

#include <cstdint>

#include "platform/cpu_topology.h"

namespace trevik::core {

// `worker_processors` is the length of the processor list of the topology
// with the first processor reserved and one processor per core. On a hybrid
// CPU outside the every-core mode the pool takes the P-cores less one (at
// least one) plus, in the automatic mode, half the E-cores; otherwise every
// worker processor. A quota above 0 caps the count at its whole CPUs less
// one. Never below 1.
int32_t pool_worker_count(int32_t worker_processors, int32_t p_cores, int32_t e_cores, bool hybrid,
                          double cpu_quota, platform::CpuSelection mode);

}  // namespace trevik::core
