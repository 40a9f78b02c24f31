// Whether the host has the RAM for more work: before the serve runtime keeps
// or restores a conversation in RAM or lets a request run, and before a model
// fills its expert cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/memory_figures.h"

namespace trevik::core {

enum RamVerdictState : int32_t {
  kRamAdmitted = 0,
  kRamUnmeasured = 1,  // the host's free RAM cannot be measured
  kRamGuardLow = 2,    // the RAM guard reports low memory
  kRamBelowNeed = 3,   // the free RAM is below the need plus the floor
};

struct RamVerdict {
  int32_t state = kRamAdmitted;
  uint64_t free_bytes = 0;  // the measured free RAM, 0 without a measure
  uint64_t need_bytes = 0;
  uint64_t floor_bytes = 0;        // the bytes that must stay free beside the need
  uint64_t guard_floor_bytes = 0;  // the RAM guard's floor as the caller read it
};

// The host's free RAM: the available figure of the RAM figures (control-group
// limits included), else the free-RAM measure when it is not 0; no value when
// neither can be read.
std::optional<uint64_t> host_free_ram();
std::optional<uint64_t> host_free_ram_at(const MemoryPaths& paths);

// The verdict on `need` bytes with `floor` bytes left free, from the guard's
// state (true: fine) and floor and the free-RAM measure.
RamVerdict ram_guard_check(bool guard_fine, uint64_t guard_floor, std::optional<uint64_t> free, uint64_t need,
                           uint64_t floor);

// The verdict in words, with the figures in whole MiB.
std::string ram_guard_message(const RamVerdict& verdict);

// The verdict on this host now: the measure, and the process-wide RAM guard's
// state and floor.
RamVerdict ram_admission(uint64_t need, uint64_t floor);

}  // namespace trevik::core
