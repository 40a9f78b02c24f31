// Status lines for a monitoring client (after STATS): XGAP, XSLOT, XMAP and
// "INFO cards="; the TRACE replies and the reports of gap dumps.
#include "program/serve/status_lines.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/flight_recorder.h"
#include "platform/gpu/device_query.h"
#include "platform/log.h"
#include "platform/trace_settings.h"
#include "program/serve/runtime.h"
#include "program/serve/session_runtime.h"

namespace trevik::program::serve {

namespace {

constexpr const char* kTraceTag = "trevik trace";
constexpr int64_t kStatusThrottleNs = 500000000;  // 0.5 s between unforced status blocks
constexpr int kTraceWaits = 500;                  // 500 x 20 ms

bool card_label(int device, std::string& text) { return core::device_label(device, text); }

}  // namespace

// Position k counts as proposed in each window that offered more than k drafts, and as accepted in
// each that accepted more than k. With offered 3 and accepted 2, proposed[0..2] and accepted[0..1]
// each grow by one, so accepted[k]/proposed[k] is the acceptance rate at depth k.
void note_slot_window(SlotUsage& usage, int64_t tokens, int64_t offered, int64_t accepted) {
  usage.windows += 1;
  usage.tokens += tokens;
  // The clamps keep the indexes below within 16 entries and keep accepted from passing proposed at
  // any position; a negative count becomes 0.
  const int64_t n = std::clamp<int64_t>(offered, 0, 16);
  const int64_t a = std::clamp<int64_t>(accepted, 0, n);
  for (int64_t k = 0; k < n; ++k) usage.proposed[static_cast<size_t>(k)] += 1;
  for (int64_t k = 0; k < a; ++k) usage.accepted[static_cast<size_t>(k)] += 1;
  // This only grows, so a later window with fewer drafts does not shorten the list that xslot_line
  // prints.
  usage.positions = std::max(usage.positions, static_cast<int32_t>(n));
  usage.changed = true;
}

std::string xslot_line(int32_t slot, const SlotUsage& usage) {
  std::string out = platform::format_string(
      "XSLOT %d %lld %lld %llu %llu %llu %llu ", slot, static_cast<long long>(usage.windows),
      static_cast<long long>(usage.tokens), static_cast<unsigned long long>(usage.tier[0]),
      static_cast<unsigned long long>(usage.tier[1]), static_cast<unsigned long long>(usage.tier[2]),
      static_cast<unsigned long long>(usage.tier[3]));
  if (usage.positions <= 0) {
    // The dash keeps the last field present for a slot that has offered no drafts, so a client
    // splitting on blanks finds the same number of fields.
    out += '-';
  } else {
    for (int32_t k = 0; k < std::min(usage.positions, 16); ++k) {
      if (k > 0) out += ',';
      out += platform::format_string("%lld/%lld", static_cast<long long>(usage.accepted[static_cast<size_t>(k)]),
                                     static_cast<long long>(usage.proposed[static_cast<size_t>(k)]));
    }
  }
  out += '\n';
  return out;
}

std::string xmap_line(int64_t entries, const std::vector<uint8_t>& homes, const std::vector<uint64_t>& lookups) {
  std::string out = platform::format_string("XMAP %lld ", static_cast<long long>(entries));
  // A code above 9 is shown as 9, which keeps one character per home so that the place in the
  // string is the index.
  for (const uint8_t code : homes) out += static_cast<char>(code > 9 ? '9' : '0' + code);
  out += ' ';
  for (size_t i = 0; i < lookups.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(lookups[i]);
  }
  out += '\n';
  return out;
}

std::string cards_text(const std::vector<CardRow>& rows, bool (*label)(int device, std::string& text)) {
  std::string out;
  for (const CardRow& row : rows) {
    std::string bus;
    // A card without a label is left out whole. The separator is written only in front of a later
    // card, so a skipped one leaves no stray ";".
    if (!label(row.device, bus)) continue;
    if (!out.empty()) out += ';';
    const std::string rate = row.rate > 0.0 ? platform::format_string("%.1f", row.rate) : std::string("-");
    // Sizes are whole MiB with the fraction dropped: 3670016 bytes (3.5 MiB) print as 3. Zero is a
    // known size and prints as 0, not as "-".
    const std::string kv = row.kv_bytes >= 0 ? std::to_string(row.kv_bytes / 1048576) : std::string("-");
    out += platform::format_string("%s/%lld/%s/%llu/%s", bus.c_str(), static_cast<long long>(row.expert_slots),
                                   rate.c_str(), static_cast<unsigned long long>(row.expert_bytes / 1048576),
                                   kv.c_str());
  }
  return out;
}

std::string trace_reply(int32_t state, int result, const std::string& path, const std::string& error,
                        bool waited) {
  if (state == 2) return "TRACE ERR a dump is being written";
  if (state == 3) return "TRACE ERR the flight recorder is off (--trace-ring)";
  // State 0 (nothing requested) ends here too, and the empty text makes trace_poll leave its state
  // alone.
  if (state != 1) return {};
  if (result == 1) return error.empty() ? "TRACE path=" + path : "TRACE ERR " + error;
  if (result == 2) return "TRACE ERR the dump's result is gone";
  return waited ? "TRACE ERR the dump did not finish" : std::string();
}

// Runs on the stdin reader thread and only records the outcome; the reply is written later by
// trace_poll.
void Runtime::request_trace() {
  platform::FlightRecorder& recorder = platform::FlightRecorder::instance();
  if (!recorder.running()) {
    trace_state.store(3);
    return;
  }
  const uint64_t serial = recorder.request_dump("command");
  if (serial == 0) {
    trace_state.store(2);
    return;
  }
  // The serial is stored before the state, so a poll that sees state 1 also finds the serial that
  // belongs to it.
  trace_serial.store(static_cast<int64_t>(serial));
  trace_state.store(1);
}

// Handles two independent dumps: the one started by gap_trigger, reported as a log warning, and
// the one asked for by TRACE, answered on the protocol. Only the second is ever waited for.
void Runtime::trace_poll(bool wait) {
  platform::FlightRecorder& recorder = platform::FlightRecorder::instance();
  std::string path, failure;
  const uint64_t gap_serial = gap_dump_serial.load();
  if (gap_serial != 0) {
    const int r = recorder.fetch_result(gap_serial, path, failure);
    // Any other result means the dump is not finished; the serial then stays set and the next poll
    // asks again.
    if (r == 1 || r == 2) {
      gap_dump_serial.store(0);
      if (r == 2) {
        platform::log_warning(kTraceTag, "dump failed: the result is gone");
      } else if (failure.empty()) {
        platform::log_warning(kTraceTag, "dump %s", path.c_str());
      } else {
        platform::log_warning(kTraceTag, "dump failed: %s", failure.c_str());
      }
    }
  }
  const int32_t state = trace_state.load();
  int result = 0;
  bool waited = false;
  if (state == 1) {
    const uint64_t serial = static_cast<uint64_t>(trace_serial.load());
    result = recorder.fetch_result(serial, path, failure);
    // The first fetch is made before any sleep, so a finished dump is answered without delay.
    // Without `wait` the loop body never runs and an unfinished dump gives an empty reply.
    for (int i = 0; result == 0 && wait && i < kTraceWaits; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      result = recorder.fetch_result(serial, path, failure);
    }
    waited = wait;
  }
  const std::string reply = trace_reply(state, result, path, failure, waited);
  if (reply.empty()) return;
  // The state is cleared last because the reader thread accepts a new TRACE as soon as it reads 0.
  // In the other order this store could wipe out the serial of that new request.
  trace_serial.store(0);
  trace_state.store(0);
  platform::protocol_write(reply + "\n");
}

void Runtime::write_gap_lines() {
  for (const std::string& text : gap_meter.pending_lines) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
  gap_meter.pending_lines.clear();
}

void Runtime::write_gap_summary(int32_t slot) {
  const std::string text = gap_meter.take_summary(slot);
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Finished dumps and pending gap lines are handled even with the status lines switched off; only
// the XGAP line depends on status_on and on xgap_due.
void Runtime::print_gap_status() {
  trace_poll(false);
  write_gap_lines();
  if (!status_on) return;
  const int64_t now = now_ns();
  if (!xgap_due(gap_meter, now)) return;
  // Solo windows and batch windows keep their own decode totals.
  platform::protocol_write(
      xgap_line(gap_meter, now, started_ns, decode_busy_s + batch.decode_busy_s, decode_tokens + batch.tokens));
}

// Reports the slots that had a window since the last call. Taking the text clears their flags, so
// the caller has to write it or that report is lost until the slot changes again.
std::string Runtime::xslot_lines() {
  std::string out;
  for (size_t slot = 0; slot < slot_usage.size(); ++slot) {
    SlotUsage& usage = slot_usage[slot];
    if (!usage.changed) continue;
    usage.changed = false;
    out += xslot_line(static_cast<int32_t>(slot), usage);
  }
  return out;
}

// `force` overrides the 0.5 s throttle and nothing else: status_on still decides, and the XGAP
// line inside print_gap_status keeps its own timing.
void Runtime::print_cards_info(bool force) {
  print_gap_status();
  if (!status_on) return;
  const int64_t now = now_ns();
  if (!force && now - last_status_ns < kStatusThrottleNs) return;
  // A forced block moves the stamp as well, so the next unforced one comes at least 0.5 s after
  // it.
  last_status_ns = now;
  std::string text = xslot_lines();
  int64_t entries = 0;
  std::vector<uint8_t> homes;
  std::vector<uint64_t> lookups;
  if (tier_counts(entries, homes, lookups)) text += xmap_line(entries, homes, lookups);
  const std::string cards = cards_text(tier_lists(), card_label);
  // The cards text is sent only when it differs from the last one sent. A moved rate or KV size is
  // enough to send the whole list again.
  if (!cards.empty() && cards != last_cards_text) {
    last_cards_text = cards;
    text += "INFO cards=" + cards + "\n";
  }
  if (!text.empty()) platform::protocol_write(text);
}

void SessionRuntime::gap_add_window(const WindowTiming& timing) { gap_window(timing); }

void SessionRuntime::gap_slot_end(int32_t slot) {
  write_gap_lines();
  write_gap_summary(slot);
}

void Runtime::gap_window(const WindowTiming& window) {
  // add_window stands first in the condition because the meter must take in each window, whether
  // or not a trace is being recorded.
  if (gap_meter.add_window(window) && platform::trace_recording()) {
    const int64_t t = platform::trace_now_ns();
    // The same time serves as start and end, which marks a point and not a span; the cast drops
    // the fraction of the gap's milliseconds.
    platform::trace_emit(true, t, t, static_cast<uint8_t>(platform::TraceKind::gap_over_bar),
                         static_cast<int64_t>(window.gap_ms), -1);
  }
  gap_trigger(window, now_ns() / 1000000);
}

void Runtime::gap_trigger(const WindowTiming& window, int64_t now_ms) {
  const double threshold = platform::trace_settings().trace_gap_ms;
  // Written as a negated comparison so that a NaN threshold also counts as switched off.
  if (!(threshold > 0.0) || window.skip || window.gap_ms < threshold) return;
  platform::FlightRecorder& recorder = platform::FlightRecorder::instance();
  // One dump is tracked at a time: a TRACE not yet answered or a gap dump not yet reported holds
  // the trigger back.
  if (!recorder.running() || trace_state.load() != 0 || gap_dump_serial.load() != 0) return;
  int64_t last = last_gap_dump_ms.load();
  // Gap dumps are a minute apart: after one at 100000 ms, 159999 is refused and 160000 passes.
  // INT64_MIN is tested first because subtracting it would overflow.
  if (last != INT64_MIN && now_ms - last <= 59999) return;
  // Of several threads that read the same `last`, one wins the exchange and goes on. The minute is
  // claimed before the request, so a refused request uses it up too.
  if (!last_gap_dump_ms.compare_exchange_strong(last, now_ms)) return;
  const uint64_t serial = recorder.request_dump("gap");
  if (serial != 0) gap_dump_serial.store(serial);
}

}  // namespace trevik::program::serve
