/*
 * Keeps one static record of atomics, which the stage functions write field by field and
 * stage_text turns into a line of text. stage_begin hands its caller the earlier busy value, and
 * passing that back to the matching stage_end is what lets stages nest.
 */
#include "platform/progress_record.h"

#include <chrono>

namespace trevik::platform {

namespace {
ProgressRecord g_progress;
}  // namespace

ProgressRecord& progress_record() {
  return g_progress;
}

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

unsigned char stage_begin(const char* name) {
  ProgressRecord& p = g_progress;
  const unsigned char previous = p.busy.load();
  p.progress.fetch_add(1);
  p.stage_name.store(name);
  p.stage.store(-1);
  p.chunk.store(-1);
  p.stage_start.store(steady_ms());
  // Raised last, so a reader that sees busy go from 0 to 1 also sees the new name and start time.
  p.busy.exchange(1);
  return previous;
}

void stage_end(unsigned char previous_busy) {
  ProgressRecord& p = g_progress;
  p.busy.exchange(previous_busy);
  // A nested stage gets 1 back and leaves name and start as they are; only the outermost end
  // writes "idle".
  if (previous_busy != 0) return;
  p.stage_name.store("idle");
  p.stage.store(-1);
  p.chunk.store(-1);
  p.stage_start.store(steady_ms());
}

void watchdog_stage(const char* name, int64_t number, int64_t chunk) {
  ProgressRecord& p = g_progress;
  p.stage_name.store(name);
  p.stage.store(number);
  p.chunk.store(chunk);
  p.stage_start.store(steady_ms());
}

std::string stage_text() {
  const ProgressRecord& p = g_progress;
  const char* name = p.stage_name.load();
  std::string text = name != nullptr ? name : "unknown";
  text += ' ';
  text += std::to_string(p.stage.load());
  const int64_t chunk = p.chunk.load();
  if (chunk >= 0) text += " of the prompt chunk from token " + std::to_string(chunk);
  return text;
}

}  // namespace trevik::platform
