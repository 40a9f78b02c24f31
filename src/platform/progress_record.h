// The process-wide progress record: what the engine is doing right now. The
// serve loop, the prompt paths and the verify engine write it; the stall
// watchdog and the crash handler read it without a lock, possibly while other
// threads write it, and accept a stale value. Every field is atomic, so a
// reader never sees a torn value; a stage name read while it changes may
// belong to the stage before or after, which is accepted.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace trevik::platform {

struct ProgressRecord {
  // Moves at every step of progress; only its changes matter.
  std::atomic<uint64_t> progress{0};
  // 1 while a request, a batch window or idle work is in progress.
  std::atomic<unsigned char> busy{0};
  // Name of the current stage (NUL-terminated, static storage); may be null.
  std::atomic<const char*> stage_name{"idle"};
  // Stage number (a layer, a token position); negative when unset (-1 as written).
  std::atomic<int64_t> stage{-1};
  // First token of the prompt chunk being read; negative when unset (-1 as written).
  std::atomic<int64_t> chunk{-1};
  // Steady-clock milliseconds when the stage was published.
  std::atomic<int64_t> stage_start{0};
  // Layers whose expert work a decode or verify window finished.
  std::atomic<uint64_t> layers_served{0};
};

// The one record of the process.
ProgressRecord& progress_record();

// Steady-clock milliseconds, the clock of `stage_start`.
int64_t steady_ms();

// Publishes a stage: counts one step of progress, sets the name, clears both
// numbers, stamps the start and raises `busy`. Returns the previous `busy`
// value for `stage_end`.
unsigned char stage_begin(const char* name);
// Puts `busy` back to the value `stage_begin` returned; when that is 0 the
// record returns to "idle".
void stage_end(unsigned char previous_busy);
// Renames the current stage and sets its numbers; neither progress nor busy changes.
void watchdog_stage(const char* name, int64_t number, int64_t chunk);
// One step of progress.
inline void progress_step() {
  progress_record().progress.fetch_add(1, std::memory_order_relaxed);
}
// "<name> <number>" and, with a chunk of 0 or more, " of the prompt chunk from token <chunk>".
std::string stage_text();

// Scope guard of a published stage: ends it also when an exception passes.
class StageScope {
 public:
  explicit StageScope(const char* name) : previous_(stage_begin(name)) {}
  ~StageScope() { stage_end(previous_); }
  StageScope(const StageScope&) = delete;
  StageScope& operator=(const StageScope&) = delete;

 private:
  unsigned char previous_;
};

}  // namespace trevik::platform
