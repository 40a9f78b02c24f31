// The flight recorder: the last seconds of the engine's timing events, kept in
// memory and written on request as a Chrome trace-event JSON file.
//
// Every recording thread owns one lock-free ring (one per lane); only a thread
// that was given a lane records. A recorder thread moves the rings' events into
// one window ring every 20 ms and writes the dumps that were asked for. After
// the recorder thread was stopped, `dump_now` writes the recorded window on the
// calling thread (the error dump).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trevik::platform {

enum class TraceKind : uint8_t {
  decode_window = 0,
  batch_window = 1,
  prefill_chunk = 2,
  emit = 3,
  gap_over_bar = 4,
  gpu_wait = 5,
  cpu_offload = 6,
  launch = 7,
};

// The event name of a kind in the trace file ("other" for unknown values).
const char* trace_kind_name(uint8_t kind);

struct TraceEvent {
  int64_t start_ns = 0;
  int64_t end_ns = 0;  // the start again for an instant
  int64_t payload = 0;
  uint8_t kind = 0;
  uint8_t instant = 0;  // 1: an instant event; else a complete event
  uint8_t lane = 0;
  int32_t slot = -1;
};

inline constexpr int kTraceLanes = 16;
inline constexpr uint64_t kTraceRingCapacity = 16384;
inline constexpr uint8_t kNoTraceLane = 255;

// The calling thread's lane; kNoTraceLane (or any value of 16 or more) records nothing.
uint8_t trace_lane();
void set_trace_lane(uint8_t lane);

// Whether the thread rings exist (the recorder runs).
bool trace_recording();

// Records one event for the calling thread. Never blocks: a full ring loses the
// event and counts it as dropped.
void trace_emit(bool instant, int64_t start_ns, int64_t end_ns, uint8_t kind, int64_t payload, int32_t slot);

// Steady-clock nanoseconds, the clock of every trace time.
int64_t trace_now_ns();

// A timed section: on scope end stores its milliseconds (when asked) and, when
// recording was on at its start, records a complete event.
class TraceSpan {
 public:
  TraceSpan(TraceKind kind, double* elapsed_ms, int64_t payload = 0, int32_t slot = -1);
  ~TraceSpan();
  TraceSpan(const TraceSpan&) = delete;
  TraceSpan& operator=(const TraceSpan&) = delete;

 private:
  int64_t start_ns_;
  uint8_t kind_;
  double* elapsed_ms_;
  int64_t payload_;
  int32_t slot_;
  uint8_t record_;
};

// The characters A-Z, a-z, 0-9, "-" and "_" of the text, at most 32 of them;
// "dump" for a null text or an empty result.
std::string trace_reason(const char* text);
// Nanoseconds as microseconds with three decimals: 1234567 -> "1234.567".
std::string trace_usec_text(int64_t ns);
// The reason part of a dump file name ("" when the name has too few parts).
std::string trace_file_reason(const std::string& name);
// The dump's JSON text over the selected events (already in their order).
std::string trace_json(const std::vector<TraceEvent>& events, int64_t pid, const std::string& reason,
                       double window_s, uint64_t dropped);
// Deletes the oldest dumps of the folder beyond 3 "error" and 20 other dumps;
// `keep` (a file name) is never removed.
void trace_retention(const std::string& dir, const std::string& keep);

struct DumpResult {
  uint64_t serial = 0;
  std::string path;
  std::string error;
};

class FlightRecorder {
 public:
  static FlightRecorder& instance();

  // Starts recording with a window of that many seconds; dumps go to `dir`.
  bool start(double seconds, const std::string& dir, std::string& error);
  // Stops the recorder thread (it drains once more and writes a pending dump)
  // and frees the thread rings; the window stays for `dump_now`.
  void stop();
  bool running();
  // A serial (above 0) for the dump, or 0 when refused.
  uint64_t request_dump(const char* reason);
  // 1 finished (path or error set), 0 still being written, 2 gone.
  int fetch_result(uint64_t serial, std::string& path, std::string& error);
  // Drains and writes a dump on the calling thread; only after `stop`.
  bool dump_now(const char* reason, std::string& path, std::string& error);

  // The window ring's capacity in events (0 before the first start).
  size_t window_capacity();
  // The events dropped by full thread rings since they were made.
  uint64_t dropped();
  // Tests: while held the recorder thread skips its periodic drains (a dump still drains).
  void hold_drains(bool held) { drains_held_.store(held); }

 private:
  FlightRecorder() = default;
  void thread_main();
  void drain();
  void write_dump(const std::string& reason, std::string& path, std::string& error);
  uint64_t rings_dropped(bool& any);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  bool running_ = false;
  bool stopping_ = false;
  bool pending_ = false;
  std::string pending_reason_;
  uint64_t pending_serial_ = 0;
  uint64_t serial_counter_ = 0;
  std::vector<DumpResult> results_;
  std::string dir_;
  double window_s_ = 0.0;
  // The window ring: touched by the recorder thread while it runs, else by the
  // thread in `dump_now`.
  std::vector<TraceEvent> window_;
  size_t write_index_ = 0;
  size_t count_ = 0;
  std::vector<TraceEvent> scratch_;
  uint64_t dropped_total_ = 0;
  std::atomic<uint64_t> dump_sequence_{0};
  std::atomic<bool> drains_held_{false};
};

}  // namespace trevik::platform
