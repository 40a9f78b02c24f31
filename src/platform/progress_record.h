// The process-wide progress record: what the engine is doing right now. The
// serve loop writes it; the crash handler reads it with plain loads and no lock,
// possibly while other threads write it, and accepts a stale value.
#pragma once

#include <atomic>
#include <cstdint>

namespace trevik::platform {

struct ProgressRecord {
  // Name of the current stage (NUL-terminated, static storage); may be null.
  std::atomic<const char*> stage_name{"idle"};
  // Stage number; negative when unset (-1 as written).
  std::atomic<int64_t> stage{-1};
  // Chunk number inside the stage; negative when unset (-1 as written).
  std::atomic<int64_t> chunk{-1};
  // Raised while GPU work of the current stage is in flight.
  volatile unsigned char busy = 0;
};

// The one record of the process.
ProgressRecord& progress_record();

}  // namespace trevik::platform
