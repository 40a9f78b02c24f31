// Memory stall figures of the host: the share of recent time in which some, or all,
// non-idle tasks waited on memory. Linux reports them in /proc/pressure/memory.
#pragma once

#include <string>

namespace trevik::platform {

struct MemoryStall {
  bool valid = false;  // false where the host reports none
  double some = 0;     // percent of the last 10 s some tasks stalled on memory
  double full = 0;     // percent of the last 10 s all non-idle tasks stalled
};

// Reads the figures from `path` (the kernel's pressure file by default). Both lines
// ("some avg10=... " and "full avg10=...") must be present and readable, else the result
// is not valid.
MemoryStall read_memory_stall(const std::string& path = "/proc/pressure/memory");

}  // namespace trevik::platform
