/*
 * Attributes long gaps between a slot's windows to a cause and turns them into counters,
 * rate-limited warning lines and status text. add_window is the way in: it files the gap, picks a
 * cause through attribute, updates the totals, recent samples and slot statistics, and then may
 * call warn. Finished warning lines collect in pending_lines instead of being written.
 * take_summary consumes one slot's statistics, while xgap_line only reads the meter.
 */
#include "program/serve/gap_meter.h"

#include <algorithm>
#include <cstring>

#include "platform/log.h"
#include "platform/trace_settings.h"

namespace trevik::program::serve {

namespace {

constexpr const char* kGapTag = "trevik gap";
constexpr int64_t kHourMs = 3600000;
constexpr int64_t kLinesPerHour = 1000;

// A warning line as the logging functions would write it.
std::string format_report(const std::string& text) {
  return platform::log_prefix(platform::kLogWarning, kGapTag, text) + "\n";
}

}  // namespace

const char* gap_cause_name(uint8_t cause) {
  // The order must follow GapCause, whose numeric value is the index here.
  static const char* const kNames[kGapCauses] = {"window_gpu", "cpu_offload", "kv",   "emit",
                                                 "idle",       "command",     "other"};
  return cause < kGapCauses ? kNames[cause] : "reserved";
}

GapMeter::GapMeter() {
  // Zero would pass for a real reading, so -1 marks a slot with no measured gap and a key that has
  // never warned.
  last_gap_ms.fill(-1.0);
  last_warn_ms.fill(-1);
}

uint8_t GapMeter::attribute(const WindowTiming& w) {
  // Each CPU figure is clamped between zero and the span it belongs to, so it cannot push the GPU
  // share below zero. With window 60, round 20, round CPU 5 and offload 40, the CPU share is 45
  // and the GPU share 35. Without detail, both spans count as GPU in full.
  double cpu = 0.0;
  if (w.has_detail)
    cpu = std::min(w.round_ms, std::max(w.round_cpu_ms, 0.0)) + std::min(w.window_ms, std::max(w.cpu_offload_ms, 0.0));
  const double parts[kGapCauses - 1] = {w.window_ms + w.round_ms - cpu, cpu, w.kv_ms, w.emit_ms, w.idle_ms,
                                        w.command_ms};
  double explained = 0.0;
  for (const double p : parts) explained += p;
  const double other = w.gap_ms - explained;
  // Ties go to the lower index, since a later part must be strictly larger to win. In the example
  // above, a gap of 120 with 10 idle leaves 30 unexplained, which is less than 45, so the cause
  // stays 1.
  uint8_t cause = parts[1] > parts[0] ? 1 : 0;
  for (uint8_t c = 2; c < kGapCauses - 1; ++c) {
    if (parts[c] > parts[cause]) cause = c;
  }
  if (other > 0.0 && other > parts[cause]) cause = 6;
  return cause;
}

bool GapMeter::add_window(const WindowTiming& w) {
  if (w.skip || w.gap_ms < 0.0 || w.slot < 0 || w.slot >= kGapSlots) return false;
  const size_t slot = static_cast<size_t>(w.slot);
  // Recorded before the bar is tested, so the status line shows short gaps too and xgap_due sees
  // that windows have arrived.
  last_gap_ms[slot] = w.gap_ms;
  ++windows;
  if (!(w.gap_ms > bar_ms)) return false;
  const uint8_t cause = attribute(w);
  ++counts[cause];
  gap_max_ms = std::max(gap_max_ms, w.gap_ms);
  GapSample sample;
  sample.slot = w.slot;
  sample.t_ms = static_cast<int64_t>(static_cast<double>(w.t_ns) / 1e6);
  sample.gap_ms = w.gap_ms;
  sample.cause = cause;
  // The array starts zeroed and at most 31 characters are copied, so the text stays terminated.
  if (w.site != nullptr) std::strncpy(sample.site, w.site, sizeof sample.site - 1);
  // Once the array is full, sample_next is both the place to write and the oldest sample.
  if (sample_count < static_cast<int32_t>(samples.size())) {
    samples[static_cast<size_t>(sample_count++)] = sample;
  } else {
    samples[static_cast<size_t>(sample_next)] = sample;
    sample_next = (sample_next + 1) % static_cast<int32_t>(samples.size());
  }
  SlotGapStats& stats = slot_stats[slot];
  ++stats.counts[cause];
  stats.gap_max_ms = std::max(stats.gap_max_ms, w.gap_ms);
  // Gaps attributed to kv are counted and sampled but get no warning line. The counting above runs
  // even with warnings off.
  if (enabled != 0 && cause != static_cast<uint8_t>(GapCause::kv)) warn(w, cause);
  return true;
}

void GapMeter::warn(const WindowTiming& w, uint8_t cause) {
  const int64_t t = static_cast<int64_t>(static_cast<double>(w.t_ns) / 1e6);
  // The hour rolls over only when a warning arrives, and the new one starts at that warning's
  // time.
  if (hour_start_ms == -1) {
    hour_start_ms = t;
  } else if (t - hour_start_ms >= kHourMs) {
    if (capped != 0)
      pending_lines.push_back(format_report(platform::format_string(
          "gap warnings: %lld lines suppressed in the last hour", static_cast<long long>(hour_suppressed))));
    lines_this_hour = 0;
    capped = 0;
    hour_suppressed = 0;
    hour_start_ms = t;
  }
  if (capped != 0) {
    ++hour_suppressed;
    return;
  }
  // One key per slot and cause: slot 3 with cause 4 gives 3 * 7 + 4 = 25.
  const size_t key = static_cast<size_t>(w.slot) * kGapCauses + cause;
  // For one key at 5000, 5400, 5900 and 6000 ms, the middle two are dropped and the last is
  // written with suppressed=2. A nonzero all lifts this limit but not the hourly cap.
  if (all == 0 && last_warn_ms[key] != -1 && t - last_warn_ms[key] < 1000) {
    ++key_suppressed[key];
    return;
  }
  if (lines_this_hour >= kLinesPerHour) {
    capped = 1;
    pending_lines.push_back(format_report("gap warnings capped for this hour"));
    return;
  }
  const uint64_t suppressed = key_suppressed[key];
  key_suppressed[key] = 0;
  last_warn_ms[key] = t;
  ++lines_this_hour;
  const char* site = w.site != nullptr ? w.site : "";
  std::string text = platform::format_string(
      "slot=%d cause=%s gap_ms=%.1f bar_ms=%g site=%s window_ms=%.1f round_ms=%.1f emit_ms=%.1f kv_ms=%.1f "
      "idle_ms=%.1f command_ms=%.1f",
      w.slot, gap_cause_name(cause), w.gap_ms, bar_ms, site, w.window_ms, w.round_ms, w.emit_ms, w.kv_ms,
      w.idle_ms, w.command_ms);
  if (w.has_detail) {
    text += platform::format_string(
        " gpu_wait_ms=%.1f cpu_offload_ms=%.1f host_ms=%.1f launch_ms=%.1f side_gpu_wait_ms=%.1f side_cpu_ms=%.1f",
        w.gpu_wait_ms, w.cpu_offload_ms, w.host_ms, w.launch_ms, w.side_gpu_wait_ms, w.side_cpu_ms);
  }
  text += platform::format_string(" t=%lld suppressed=%lld", static_cast<long long>(t),
                                  static_cast<long long>(suppressed));
  pending_lines.push_back(format_report(text));
}

std::string GapMeter::take_summary(int32_t slot) {
  if (slot < 0 || slot >= kGapSlots) return {};
  const SlotGapStats stats = slot_stats[static_cast<size_t>(slot)];
  // Cleared before the early return, so the slot's next request starts from zero even with
  // warnings off.
  slot_stats[static_cast<size_t>(slot)] = SlotGapStats{};
  uint64_t over_bar = 0;
  for (const uint64_t c : stats.counts) over_bar += c;
  if (enabled == 0 || over_bar == 0) return {};
  auto n = [&](int c) { return static_cast<long long>(stats.counts[static_cast<size_t>(c)]); };
  return format_report(platform::format_string(
      "summary slot=%d over_bar=%lld gap_max_ms=%.1f window_gpu=%lld cpu_offload=%lld kv=%lld emit=%lld "
      "idle=%lld command=%lld other=%lld",
      slot, static_cast<long long>(over_bar), stats.gap_max_ms, n(0), n(1), n(2), n(3), n(4), n(5), n(6)));
}

GapMeter gap_meter_from_settings() {
  const platform::TraceSettings& settings = platform::trace_settings();
  GapMeter meter;
  meter.enabled = settings.gap_warnings ? 1 : 0;
  meter.bar_ms = settings.gap_threshold_ms;
  meter.all = settings.gap_all ? 1 : 0;
  return meter;
}

std::string xgap_line(const GapMeter& meter, int64_t now_ns, int64_t start_ns, double decode_busy_s,
                      int64_t decode_tokens) {
  std::string out = platform::format_string(
      "XGAP v=1 enabled=%d bar_ms=%g now_ms=%lld start_ms=%lld counts=", meter.enabled != 0 ? 1 : 0, meter.bar_ms,
      static_cast<long long>(static_cast<double>(now_ns) / 1e6),
      static_cast<long long>(static_cast<double>(start_ns) / 1e6));
  for (int c = 0; c < kGapCauses; ++c) {
    if (c > 0) out += ',';
    out += platform::format_string("%s:%llu", gap_cause_name(static_cast<uint8_t>(c)),
                                   static_cast<unsigned long long>(meter.counts[static_cast<size_t>(c)]));
  }
  out += platform::format_string(" gap_max_ms=%.1f decode_busy_s=%.3f decode_tokens=%lld last=", meter.gap_max_ms,
                                 decode_busy_s, static_cast<long long>(decode_tokens));
  if (meter.sample_count == 0) {
    out += '-';
  } else {
    const int32_t n = meter.sample_count;
    // Samples are printed oldest first. In a full array with sample_next at 3, the walk goes 3 to
    // 7, then 0 to 2.
    const int32_t first = n == static_cast<int32_t>(meter.samples.size()) ? meter.sample_next : 0;
    for (int32_t k = 0; k < n; ++k) {
      const GapSample& s = meter.samples[static_cast<size_t>((first + k) % n)];
      if (k > 0) out += ';';
      out += platform::format_string("%d:%lld:%.1f:%s:%s", s.slot, static_cast<long long>(s.t_ms), s.gap_ms,
                                     gap_cause_name(s.cause), s.site);
    }
  }
  out += " slots=";
  bool any = false;
  for (int slot = 0; slot < kGapSlots; ++slot) {
    const double gap = meter.last_gap_ms[static_cast<size_t>(slot)];
    if (gap < 0.0) continue;
    if (any) out += ',';
    any = true;
    out += platform::format_string("%d:%.1f", slot, gap);
  }
  if (!any) out += '-';
  out += '\n';
  return out;
}

bool xgap_due(GapMeter& meter, int64_t now_ns) {
  if (meter.xgap_force == 0) {
    // Both times are cut to whole milliseconds before subtracting, so calls 999.2 ms apart can
    // count as 1000. A fresh meter skips this test because xgap_force starts at 1.
    const int64_t now_ms = now_ns / 1000000;
    const int64_t last_ms = meter.last_xgap_ns / 1000000;
    if (now_ms - last_ms < 1000 || meter.windows == meter.windows_at_xgap) return false;
  }
  meter.windows_at_xgap = meter.windows;
  meter.xgap_force = 0;
  meter.last_xgap_ns = now_ns;
  return true;
}

}  // namespace trevik::program::serve
