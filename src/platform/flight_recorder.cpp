/*
 * Keeps the last seconds of timing events in memory and writes them out as a trace JSON file on
 * request. Each recording thread has a lane number and puts its events into that lane's ring
 * through trace_emit, directly or from a TraceSpan that ends. The recorder's thread empties the
 * rings into one circular window about every 20 ms, and turns that window into a dump file when
 * request_dump asks; fetch_result hands over the outcome. Recording works only between start and
 * stop, and dump_now writes the remaining window itself once the thread has stopped.
 */
#include "platform/flight_recorder.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <new>
#include <system_error>

#include "platform/log.h"

namespace trevik::platform {

namespace {

namespace fs = std::filesystem;

constexpr size_t kDrainBlock = 4096;
constexpr size_t kResultsKept = 8;
constexpr size_t kWindowMin = 65536;
constexpr size_t kWindowMax = 2097152;
constexpr const char* kDumpPrefix = "trevik-trace-";
constexpr const char* kDumpSuffix = ".json";

// One lane's ring: one producer (the lane's thread) writes `head`, one
// consumer (the recorder) writes `tail`.
struct alignas(64) TraceRing {
  TraceEvent* buffer = nullptr;
  // head and tail only grow and the mask turns them into buffer positions, which needs a capacity
  // that is a power of two. Their difference is the number of events waiting.
  uint64_t mask = kTraceRingCapacity - 1;
  alignas(64) std::atomic<uint64_t> head{0};
  alignas(64) std::atomic<uint64_t> tail{0};
  alignas(64) std::atomic<uint64_t> dropped{0};

  TraceRing() : buffer(new TraceEvent[kTraceRingCapacity]) {}
  ~TraceRing() { delete[] buffer; }
  TraceRing(const TraceRing&) = delete;
  TraceRing& operator=(const TraceRing&) = delete;
};

std::atomic<TraceRing*> g_rings[kTraceLanes] = {};
std::atomic<uint8_t> g_recording{0};
// A lane must belong to one thread at a time, because its ring allows a single producer.
thread_local uint8_t t_lane = kNoTraceLane;

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

const char* trace_kind_name(uint8_t kind) {
  static const char* const kNames[] = {"decode_window", "batch_window", "prefill_chunk", "emit",
                                       "gap_over_bar",  "gpu_wait",     "cpu_offload",   "launch"};
  return kind < 8 ? kNames[kind] : "other";
}

uint8_t trace_lane() { return t_lane; }
void set_trace_lane(uint8_t lane) { t_lane = lane; }

bool trace_recording() { return g_recording.load(std::memory_order_acquire) != 0; }

int64_t trace_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void trace_emit(bool instant, int64_t start_ns, int64_t end_ns, uint8_t kind, int64_t payload, int32_t slot) {
  if (g_recording.load(std::memory_order_acquire) == 0) return;
  const uint8_t lane = t_lane;
  if (lane >= kTraceLanes) return;
  TraceRing* ring = g_rings[lane].load(std::memory_order_acquire);
  if (ring == nullptr) return;
  const uint64_t head = ring->head.load(std::memory_order_relaxed);
  // Acquire pairs with the drain's release of tail, so a slot is reused only after its old event
  // was copied out.
  const uint64_t tail = ring->tail.load(std::memory_order_acquire);
  // A full ring drops the new event and counts it, so the calling thread never waits for the
  // recorder.
  if (head - tail >= kTraceRingCapacity) {
    ring->dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  TraceEvent& e = ring->buffer[head & ring->mask];
  e.start_ns = start_ns;
  e.end_ns = end_ns;
  e.payload = payload;
  e.kind = kind;
  e.instant = instant ? 1 : 0;
  e.lane = lane;
  e.slot = slot;
  // The release store publishes the filled event: a consumer that sees the new head also sees
  // every field written above.
  ring->head.store(head + 1, std::memory_order_release);
}

// Whether to record is settled at the start, so a span begun while recording is off never reaches
// the rings. elapsed_ms may be null; otherwise its target must outlive the span, which writes to
// it at its end.
TraceSpan::TraceSpan(TraceKind kind, double* elapsed_ms, int64_t payload, int32_t slot)
    : start_ns_(trace_now_ns()),
      kind_(static_cast<uint8_t>(kind)),
      elapsed_ms_(elapsed_ms),
      payload_(payload),
      slot_(slot),
      record_(trace_recording() ? 1 : 0) {}

TraceSpan::~TraceSpan() {
  if (elapsed_ms_ == nullptr && record_ == 0) return;
  const int64_t end = trace_now_ns();
  if (elapsed_ms_ != nullptr) *elapsed_ms_ = static_cast<double>(end - start_ns_) / 1e6;
  if (record_ != 0) trace_emit(false, start_ns_, end, kind_, payload_, slot_);
}

// The result goes unescaped into a file name and into JSON, which is why other characters are
// dropped: "gpu wait/2" gives gpuwait2. Null or nothing usable gives dump.
std::string trace_reason(const char* text) {
  std::string out;
  if (text != nullptr) {
    for (const char* p = text; *p != 0 && out.size() < 32; ++p) {
      const char c = *p;
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
        out += c;
    }
  }
  return out.empty() ? "dump" : out;
}

std::string trace_usec_text(int64_t ns) {
  const bool negative = ns < 0;
  // Negating as unsigned also holds for the lowest int64_t, whose positive value does not fit the
  // signed type. With 1234567 the text is 1234.567, and with -1500 it is -1.500.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  return format_string("%s%llu.%03llu", negative ? "-" : "", static_cast<unsigned long long>(magnitude / 1000),
                       static_cast<unsigned long long>(magnitude % 1000));
}

std::string trace_file_reason(const std::string& name) {
  const size_t prefix = std::char_traits<char>::length(kDumpPrefix);
  if (name.compare(0, prefix, kDumpPrefix) != 0 || !ends_with(name, kDumpSuffix)) return {};
  size_t at = prefix;
  // Steps over the time, process and sequence fields, so the reason may hold dashes itself:
  // trevik-trace-0000000005000-42-7-slow-gpu.json gives slow-gpu.
  for (int i = 0; i < 3; ++i) {
    const size_t dash = name.find('-', at);
    if (dash == std::string::npos) return {};
    at = dash + 1;
  }
  const size_t end = name.size() - std::char_traits<char>::length(kDumpSuffix);
  return at <= end ? name.substr(at, end - at) : std::string();
}

std::string trace_json(const std::vector<TraceEvent>& events, int64_t pid, const std::string& reason,
                       double window_s, uint64_t dropped) {
  const long long p = static_cast<long long>(pid);
  std::string out = "{\"traceEvents\":[";
  out += format_string("{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":%lld,\"tid\":0,\"args\":{\"name\":\"trevik\"}}",
                       p);
  bool lanes[kTraceLanes] = {};
  for (const TraceEvent& e : events) {
    if (e.lane < kTraceLanes) lanes[e.lane] = true;
  }
  for (int lane = 0; lane < kTraceLanes; ++lane) {
    if (!lanes[lane]) continue;
    const std::string name = lane == 0 ? std::string("command") : format_string("lane %d", lane);
    out += format_string(",{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":%lld,\"tid\":%d,\"args\":{\"name\":\"%s\"}}",
                         p, lane, name.c_str());
  }
  for (const TraceEvent& e : events) {
    out += ",{\"name\":\"";
    out += trace_kind_name(e.kind);
    // Instants carry no duration; the others are complete events with a start and a length, both
    // in microseconds as the trace event format wants.
    out += e.instant == 1 ? "\",\"ph\":\"i\",\"s\":\"t\"" : "\",\"ph\":\"X\"";
    out += format_string(",\"pid\":%lld,\"tid\":%d,\"ts\":", p, static_cast<int>(e.lane));
    out += trace_usec_text(e.start_ns);
    if (e.instant != 1) {
      out += ",\"dur\":";
      out += trace_usec_text(std::max<int64_t>(0, e.end_ns - e.start_ns));
    }
    out += format_string(",\"args\":{\"slot\":%d,\"payload\":%lld}}", static_cast<int>(e.slot),
                         static_cast<long long>(e.payload));
  }
  out += format_string("],\"otherData\":{\"reason\":\"%s\",\"window_s\":%.3f,\"dropped\":%llu,\"events\":%llu}}",
                       reason.c_str(), window_s, static_cast<unsigned long long>(dropped),
                       static_cast<unsigned long long>(events.size()));
  return out;
}

void trace_retention(const std::string& dir, const std::string& keep) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, std::char_traits<char>::length(kDumpPrefix), kDumpPrefix) == 0 &&
        ends_with(name, kDumpSuffix))
      names.push_back(name);
  }
  if (ec) return;
  // The zero-padded time in front makes name order the order of age, so the oldest files go first.
  std::sort(names.begin(), names.end());
  int64_t errors = 0;
  int64_t others = 0;
  for (const std::string& name : names) (trace_file_reason(name) == "error" ? errors : others) += 1;
  // Error dumps are counted apart so that ordinary dumps cannot push them out. With 5 error dumps
  // and 22 others, the two oldest of each kind are removed.
  int64_t error_surplus = std::max<int64_t>(0, errors - 3);
  int64_t other_surplus = std::max<int64_t>(0, others - 20);
  for (const std::string& name : names) {
    if (error_surplus == 0 && other_surplus == 0) break;
    int64_t& surplus = trace_file_reason(name) == "error" ? error_surplus : other_surplus;
    if (surplus == 0 || name == keep) continue;
    if (!fs::remove(fs::path(dir) / name, ec) || ec) return;
    --surplus;
  }
}

FlightRecorder& FlightRecorder::instance() {
  // Never destroyed: threads may still ask it at exit.
  static FlightRecorder* recorder = new FlightRecorder();
  return *recorder;
}

bool FlightRecorder::start(double seconds, const std::string& dir, std::string& error) {
  error.clear();
  if (!(seconds > 0.0) || !std::isfinite(seconds)) {
    error = "the window needs SECONDS > 0";
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) {
    error = "the recorder is already running";
    return false;
  }
  dir_ = dir;
  window_s_ = seconds;
  // Room for 8192 events a second, counted for at most 60 seconds and never below 65536: 10
  // seconds give 81920, and 2 seconds give the minimum. Capping first also keeps the conversion to
  // size_t in range for huge values.
  const double wanted = std::min(60.0, seconds) * 8192.0;
  const size_t capacity = std::clamp(static_cast<size_t>(wanted), kWindowMin, kWindowMax);
  window_.assign(capacity, TraceEvent{});
  write_index_ = 0;
  count_ = 0;
  scratch_.assign(kDrainBlock, TraceEvent{});
  stopping_ = false;
  pending_ = false;
  pending_reason_.clear();
  pending_serial_ = 0;
  results_.clear();
  dropped_total_ = 0;
  // The rings are in place before the flag goes up, so a thread that sees recording on finds its
  // ring.
  for (std::atomic<TraceRing*>& slot : g_rings) delete slot.exchange(new TraceRing(), std::memory_order_acq_rel);
  g_recording.store(1, std::memory_order_release);
  running_ = true;
  thread_ = std::thread([this] { thread_main(); });
  return true;
}

void FlightRecorder::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined without the lock, because the thread takes mutex_ on its way out, also to finish a dump
  // already asked for.
  thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
  g_recording.store(0, std::memory_order_release);
  for (std::atomic<TraceRing*>& slot : g_rings) delete slot.exchange(nullptr, std::memory_order_acq_rel);
}

bool FlightRecorder::running() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

uint64_t FlightRecorder::request_dump(const char* reason) {
  uint64_t serial = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_ || stopping_ || pending_) return 0;
    pending_ = true;
    pending_reason_ = trace_reason(reason);
    serial = ++serial_counter_;
    pending_serial_ = serial;
  }
  wake_.notify_all();
  return serial;
}

// Gives 1 with the outcome, 0 while the dump is still to come and 2 for a serial it does not know.
// Fetching removes the entry, so a second call for the same serial gives 2, as does one whose
// outcome was pushed out by newer ones.
int FlightRecorder::fetch_result(uint64_t serial, std::string& path, std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  path.clear();
  error.clear();
  for (auto it = results_.begin(); it != results_.end(); ++it) {
    if (it->serial != serial) continue;
    path = it->path;
    error = it->error;
    results_.erase(it);
    return 1;
  }
  return pending_ && pending_serial_ == serial ? 0 : 2;
}

bool FlightRecorder::dump_now(const char* reason, std::string& path, std::string& error) {
  path.clear();
  error.clear();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // drain and write_dump use the window without holding mutex_, so they must stay on one thread
    // at a time: the recorder's while it runs, the caller's after stop.
    if (running_) {
      error = "stop the recorder thread first";
      return false;
    }
  }
  drain();
  write_dump(trace_reason(reason), path, error);
  return error.empty();
}

size_t FlightRecorder::window_capacity() {
  std::lock_guard<std::mutex> lock(mutex_);
  return window_.size();
}

uint64_t FlightRecorder::dropped() {
  bool any = false;
  const uint64_t sum = rings_dropped(any);
  std::lock_guard<std::mutex> lock(mutex_);
  return any ? sum : dropped_total_;
}

uint64_t FlightRecorder::rings_dropped(bool& any) {
  uint64_t sum = 0;
  any = false;
  for (std::atomic<TraceRing*>& slot : g_rings) {
    TraceRing* ring = slot.load(std::memory_order_acquire);
    if (ring == nullptr) continue;
    any = true;
    sum += ring->dropped.load(std::memory_order_relaxed);
  }
  return sum;
}

void FlightRecorder::thread_main() {
  for (;;) {
    bool stopping = false;
    bool take = false;
    std::string reason;
    uint64_t serial = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Read before the drain, so the pass that sees the stop still drains once more and serves a
      // waiting dump before it returns.
      stopping = stopping_;
      if (!pending_) {
        if (!stopping) {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
          wake_.wait_until(lock, deadline, [this] { return pending_ || stopping_; });
        }
      } else {
        take = true;
        reason = pending_reason_;
        serial = pending_serial_;
      }
    }
    // A dump drains even while drains_held_ is set, so that it holds the newest events.
    if (take || !drains_held_.load()) drain();
    if (take) {
      DumpResult result;
      result.serial = serial;
      write_dump(reason, result.path, result.error);
      std::lock_guard<std::mutex> lock(mutex_);
      // The outcome is stored and pending_ cleared under one lock, so a fetch_result call in
      // between cannot miss the serial.
      results_.push_back(std::move(result));
      while (results_.size() > kResultsKept) results_.erase(results_.begin());
      pending_ = false;
      pending_serial_ = 0;
    }
    if (stopping) return;
  }
}

void FlightRecorder::drain() {
  if (window_.empty()) return;
  uint64_t sum = 0;
  bool any = false;
  for (std::atomic<TraceRing*>& slot : g_rings) {
    TraceRing* ring = slot.load(std::memory_order_acquire);
    if (ring == nullptr) continue;
    any = true;
    sum += ring->dropped.load(std::memory_order_relaxed);
    for (;;) {
      const uint64_t head = ring->head.load(std::memory_order_acquire);
      const uint64_t tail = ring->tail.load(std::memory_order_relaxed);
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kDrainBlock, head - tail));
      for (size_t k = 0; k < n; ++k) scratch_[k] = ring->buffer[(tail + k) & ring->mask];
      // Hands the slots back before the copy into the window, so the producer gets room sooner.
      ring->tail.store(tail + n, std::memory_order_release);
      for (size_t k = 0; k < n; ++k) {
        window_[write_index_] = scratch_[k];
        // Once full, the window overwrites its oldest event. At a capacity of 65536, storing 65540
        // events leaves write_index_ at 4 and count_ at 65536.
        write_index_ = (write_index_ + 1) % window_.size();
        if (count_ < window_.size()) ++count_;
      }
      if (n < kDrainBlock) break;
    }
  }
  if (any) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The counters run on for a ring's whole life, so the sum replaces the old total and is not
    // added to it.
    dropped_total_ = sum;
  }
}

void FlightRecorder::write_dump(const std::string& reason, std::string& path, std::string& error) {
  path.clear();
  error.clear();
  std::string dir;
  double window_s = 0.0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dir = dir_;
    window_s = window_s_;
  }
  // Steady-clock time, as from trace_now_ns in the spans. A span that began before the cutoff is
  // left out even if it ended inside the window.
  const int64_t cutoff = std::max<int64_t>(0, trace_now_ns() - static_cast<int64_t>(window_s * 1e9));
  std::vector<TraceEvent> selected;
  // A full window starts at write_index_, the oldest entry; one not yet full starts at 0.
  const size_t first = count_ == window_.size() ? write_index_ : 0;
  for (size_t k = 0; k < count_; ++k) {
    const TraceEvent& e = window_[(first + k) % window_.size()];
    if (e.start_ns >= cutoff) selected.push_back(e);
  }
  // The window holds one lane's events after another's, so it is not in time order; equal starts
  // keep their window order.
  std::stable_sort(selected.begin(), selected.end(),
                   [](const TraceEvent& a, const TraceEvent& b) { return a.start_ns < b.start_ns; });
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    error = "cannot create " + dir + ": " + ec.message();
    return;
  }
  bool any = false;
  uint64_t dropped = rings_dropped(any);
  if (!any) {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped = dropped_total_;
  }
  const int64_t pid = static_cast<int64_t>(::getpid());
  const std::string text = trace_json(selected, pid, reason, window_s, dropped);
  const uint64_t sequence = dump_sequence_.fetch_add(1) + 1;
  const std::string name = format_string("%s%013llu-%lld-%llu-%s%s", kDumpPrefix,
                                         static_cast<unsigned long long>(wall_ms()), static_cast<long long>(pid),
                                         static_cast<unsigned long long>(sequence), reason.c_str(), kDumpSuffix);
  path = dir + "/" + name;
  // Written under a name without the .json ending and then renamed, so a half-written dump is not
  // taken for a finished one or counted by trace_retention.
  const std::string temporary = path + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) {
    error = "cannot open " + temporary + " for writing";
    return;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    error = "writing " + temporary + " failed";
    fs::remove(temporary, ec);
    return;
  }
  fs::rename(temporary, path, ec);
  if (ec) {
    error = "cannot move the dump into place: " + ec.message();
    std::error_code ignored;
    fs::remove(temporary, ignored);
    path.clear();
    return;
  }
  trace_retention(dir, name);
}

}  // namespace trevik::platform
