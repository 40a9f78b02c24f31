/*
 * Measures the host's free RAM and turns it into a verdict and its text. ram_admission gathers the
 * measure and the guard's state and hands them to ram_guard_check, which works on its arguments
 * alone.
 */
#include "core/ram_admission.h"

#include "core/ram_guard.h"

namespace trevik::core {

namespace {

unsigned long long mib(unsigned __int128 bytes) {
  return static_cast<unsigned long long>(bytes >> 20);
}

}  // namespace

std::optional<uint64_t> host_free_ram_at(const MemoryPaths& paths) {
  MemoryFigures figures;
  if (read_cgroup_memory(figures, paths.meminfo, paths.membership, paths.root)) return figures.free;
  // A 0 from this measure means no measure, while a 0 read from the control-group figures above is
  // returned as a real value.
  const uint64_t free = ram_free_at(paths);
  if (free != 0) return free;
  return std::nullopt;
}

std::optional<uint64_t> host_free_ram() {
  return host_free_ram_at(platform::host_cgroup_paths());
}

RamVerdict ram_guard_check(bool guard_fine, uint64_t guard_floor, std::optional<uint64_t> free, uint64_t need,
                           uint64_t floor) {
  RamVerdict v;
  v.need_bytes = need;
  v.floor_bytes = floor;
  v.guard_floor_bytes = guard_floor;
  // A missing measure is reported ahead of a low guard.
  if (!free) {
    v.free_bytes = 0;
    v.state = kRamUnmeasured;
    return v;
  }
  v.free_bytes = *free;
  if (!guard_fine) {
    v.state = kRamGuardLow;
  } else if (*free >= floor && *free - floor >= need) {
    v.state = kRamAdmitted;
  } else {
    v.state = kRamBelowNeed;
  }
  return v;
}

std::string ram_guard_message(const RamVerdict& v) {
  switch (v.state) {
    case kRamAdmitted:
      return "admitted";
    case kRamUnmeasured:
      return "host RAM telemetry unavailable";
    case kRamGuardLow:
      return "host free " + std::to_string(mib(v.free_bytes)) + " MiB is below the RAM guard's " +
             std::to_string(mib(v.guard_floor_bytes)) + " MiB floor";
    default: {
      // Summed in 128 bits because need plus floor can exceed 64.
      const unsigned __int128 total = static_cast<unsigned __int128>(v.need_bytes) + v.floor_bytes;
      return "host free " + std::to_string(mib(v.free_bytes)) + " MiB < required " +
             std::to_string(mib(total)) + " MiB (need " + std::to_string(mib(v.need_bytes)) +
             " MiB + floor " + std::to_string(mib(v.floor_bytes)) + " MiB)";
    }
  }
}

RamVerdict ram_admission(uint64_t need, uint64_t floor) {
  uint64_t guard_free = 0, guard_floor = 0;
  const int state = ram_guard_state(&guard_free, &guard_floor, nullptr);
  return ram_guard_check(state == kRamOk, guard_floor, host_free_ram(), need, floor);
}

}  // namespace trevik::core
