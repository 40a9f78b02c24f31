// The host's RAM figures as the core names them. The figures are read in the platform layer
// (platform/memory_figures.h), which the GPU device layer reads too.
#pragma once

#include "platform/memory_figures.h"

namespace trevik::core {
using platform::AdapterLuid;
using platform::dxgi_budget;
using platform::Meminfo;
using platform::meminfo_available;
using platform::meminfo_total;
using platform::MemoryFigures;
using platform::MemoryPaths;
using platform::MemoryStat;
using platform::node_allowance;
using platform::NodeAllowance;
using platform::parse_meminfo;
using platform::parse_memory_stat_v2;
using platform::ram_free;
using platform::ram_free_at;
using platform::ram_free_for;
using platform::ram_free_for_at;
using platform::ram_free_other;
using platform::ram_free_other_at;
using platform::ram_guard_bytes;
using platform::ram_total;
using platform::read_cgroup_memory;
using platform::read_memory_stat_v1;
using platform::read_memory_stat_v2;
using platform::reclaim_level_free;
using platform::set_ram_guard;
using platform::system_ram_available;
}  // namespace trevik::core
