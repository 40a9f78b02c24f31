/*
 * Sizes the pool from the processor list or, on a hybrid CPU, the core counts; a quota can then
 * only lower it: 8 P-cores and 16 E-cores give 7 + 8 = 15, and a quota of 6.5 makes it 5.
 */
#include "core/pool_worker_count.h"

#include <algorithm>
#include <cmath>

namespace trevik::core {

int32_t pool_worker_count(int32_t worker_processors, int32_t p_cores, int32_t e_cores, bool hybrid,
                          double cpu_quota, platform::CpuSelection mode) {
  int64_t count = worker_processors;
  if (hybrid && mode != platform::CpuSelection::every_core) {
    count = std::max<int64_t>(int64_t{p_cores} - 1, 1);
    if (mode == platform::CpuSelection::automatic) count += e_cores / 2;
  }
  if (cpu_quota > 0) {
    // The 1e9 bound keeps the cast in range.
    double whole = std::floor(std::min(cpu_quota, 1e9));
    int64_t cap = std::max<int64_t>(static_cast<int64_t>(whole) - 1, 1);
    count = std::min(count, cap);
  }
  return static_cast<int32_t>(std::max<int64_t>(count, 1));
}

}  // namespace trevik::core
