// The serve runtime's use of the flight recorder: starting it from the trace
// settings, the fatal hook's dump and the error dump after a failed step.
#include <chrono>
#include <string>
#include <thread>

#include "platform/fatal.h"
#include "platform/flight_recorder.h"
#include "platform/log.h"
#include "platform/trace_settings.h"
#include "program/serve/runtime.h"

namespace trevik::program::serve {

namespace {
constexpr const char* kTraceTag = "trevik trace";
constexpr int kHookSteps = 100;  // 100 x 20 ms shared by the request and the wait
}  // namespace

void Runtime::start_tracing() {
  platform::set_trace_lane(0);
  const platform::TraceSettings& trace = platform::trace_settings();
  if (trace.trace_ring_seconds > 0.0) {
    std::string reason;
    const std::string dir = trace.trace_dir.empty() ? std::string("trevik-traces") : trace.trace_dir;
    if (!platform::FlightRecorder::instance().start(trace.trace_ring_seconds, dir, reason))
      platform::log_warning(kServeTag, "--trace-ring ignored: %s", reason.c_str());
  } else if (trace.trace_gap_ms > 0.0) {
    platform::log_warning(
        kServeTag, "--trace-gap-ms without --trace-ring: the gap trigger needs --trace-ring and stays off");
  }
  // Installed even when the recorder did not start; fatal_hook_dump then returns at its running()
  // check.
  platform::fatal_hook_install(fatal_hook_dump);
}

void error_dump() {
  platform::FlightRecorder& recorder = platform::FlightRecorder::instance();
  // running() is tested first, so the once-only right to dump is not used up while the recorder is
  // off.
  if (!recorder.running() || !platform::fatal_once_take()) return;
  // The recorder is stopped before the dump is written, and this thread writes it directly,
  // without a serial to poll as in fatal_hook_dump.
  recorder.stop();
  std::string path, failure;
  if (recorder.dump_now("error", path, failure)) {
    platform::log_warning(kTraceTag, "error dump %s", path.c_str());
  } else {
    platform::log_warning(kTraceTag, "error dump failed: %s", failure.c_str());
  }
}

// Asks for a dump and waits for its result on the failing thread, for a bounded time. Retried
// requests and the wait draw on the same steps: if the request takes 30 of them, 70 remain for the
// result.
void fatal_hook_dump(const char* reason) {
  platform::FlightRecorder& recorder = platform::FlightRecorder::instance();
  if (!recorder.running()) return;
  // A null reason becomes an empty name, as a std::string must not be built from a null pointer.
  const std::string name = reason != nullptr ? reason : "";
  int steps = kHookSteps;
  uint64_t serial = recorder.request_dump(reason);
  while (serial == 0) {
    if (!recorder.running() || steps == 0) {
      platform::log_error(kServeTag, "no %s dump: the recorder refused one", name.c_str());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --steps;
    serial = recorder.request_dump(reason);
  }
  std::string path, failure;
  for (;;) {
    const int r = recorder.fetch_result(serial, path, failure);
    if (r == 1) {
      if (failure.empty()) {
        platform::log_error(kServeTag, "%s dump %s", name.c_str(), path.c_str());
      } else {
        platform::log_error(kServeTag, "%s dump failed: %s", name.c_str(), failure.c_str());
      }
      return;
    }
    if (r == 2) {
      platform::log_error(kServeTag, "no %s dump: its result is gone", name.c_str());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The result is fetched once even when the request loop left no steps. The count can then drop
    // below zero here, so the test is `<=` and not `==`.
    if (--steps <= 0) {
      platform::log_error(kServeTag, "no %s dump: still being written after 2 s", name.c_str());
      return;
    }
  }
}

}  // namespace trevik::program::serve
