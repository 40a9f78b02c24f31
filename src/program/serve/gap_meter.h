// The gap meter: the time between two windows of one slot reaching the client.
// Every decode window (solo or batch) is handed over as a WindowTiming; a gap over
// the bar is attributed to the largest part of the window's time, counted, and
// reported as a rate-limited warning line, in the slot's summary at the end of
// its request and in the XGAP status line. The meter is a plain record used on
// the main thread only; it does no I/O of its own (warning lines are queued).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace trevik::program::serve {

enum class GapCause : uint8_t {
  window_gpu = 0,
  cpu_offload = 1,
  kv = 2,
  emit = 3,
  idle = 4,
  command = 5,
  other = 6,
};
inline constexpr int kGapCauses = 7;
inline constexpr int kGapSlots = 64;

// "window_gpu" ... "other", "reserved" above 6.
const char* gap_cause_name(uint8_t cause);

// One window as the code that ran it measured it (milliseconds as doubles),
// handed to the gap meter.
struct WindowTiming {
  int32_t slot = 0;
  const char* site = nullptr;  // "decode_window" or "batch_window"
  int64_t t_ns = 0;            // when the window's tokens went out (steady clock)
  double gap_ms = -1.0;        // since the slot's previous window went out; -1: none
  double window_ms = 0.0;
  double round_ms = 0.0;      // batch: the rest of the round beyond this slot's window
  double round_cpu_ms = 0.0;  // batch: CPU offload of the round outside this window
  double emit_ms = 0.0;
  double kv_ms = 0.0;
  double idle_ms = 0.0;
  double command_ms = 0.0;
  bool has_detail = false;  // the six host-wait figures are present
  double gpu_wait_ms = 0.0;
  double cpu_offload_ms = 0.0;
  double host_ms = 0.0;
  double launch_ms = 0.0;
  double side_gpu_wait_ms = 0.0;
  double side_cpu_ms = 0.0;
  bool skip = false;  // not measured
};

struct SlotGapStats {
  std::array<uint64_t, kGapCauses> counts{};
  double gap_max_ms = 0.0;
};

struct GapSample {
  int32_t slot = 0;
  int64_t t_ms = 0;
  double gap_ms = 0.0;
  uint8_t cause = 6;
  char site[32] = {};
};

class GapMeter {
 public:
  GapMeter();

  // True when the window was measured and its gap is over the bar.
  bool add_window(const WindowTiming& w);
  // Queues one warning line for an over-bar window (rate-limited).
  void warn(const WindowTiming& w, uint8_t cause);
  // The slot's summary line (empty when there is nothing to say); always
  // clears the slot's statistics.
  std::string take_summary(int32_t slot);
  // The cause an over-bar window is attributed to (pure).
  static uint8_t attribute(const WindowTiming& w);

  uint8_t enabled = 0;
  double bar_ms = 50.0;
  uint8_t all = 0;
  double gap_max_ms = 0.0;
  std::array<uint64_t, kGapCauses> counts{};
  std::array<double, kGapSlots> last_gap_ms{};
  std::array<SlotGapStats, kGapSlots> slot_stats{};
  std::array<int64_t, kGapSlots * kGapCauses> last_warn_ms{};
  std::array<uint64_t, kGapSlots * kGapCauses> key_suppressed{};
  int64_t lines_this_hour = 0;
  uint8_t capped = 0;
  int64_t hour_start_ms = -1;
  uint64_t hour_suppressed = 0;
  std::array<GapSample, 8> samples{};
  int32_t sample_count = 0;
  int32_t sample_next = 0;
  uint64_t windows = 0;
  uint64_t windows_at_xgap = 0;
  uint8_t xgap_force = 1;
  int64_t last_xgap_ns = 0;
  std::vector<std::string> pending_lines;
};

// A meter with the --gap-warnings settings of the process.
GapMeter gap_meter_from_settings();

// The XGAP status line with its line end.
std::string xgap_line(const GapMeter& meter, int64_t now_ns, int64_t start_ns, double decode_busy_s,
                      int64_t decode_tokens);

// Whether an XGAP line is due at `now_ns` (status lines on); when it is, marks it printed.
bool xgap_due(GapMeter& meter, int64_t now_ns);

}  // namespace trevik::program::serve
