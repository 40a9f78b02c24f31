// The process-wide diagnostic and trace settings, filled while the command
// line is parsed (on the main thread) and only read afterwards; no lock.
#pragma once

#include <map>
#include <string>

namespace trevik::platform {

struct TraceSettings {
  bool profile = false;               // --profile
  bool wait_stats = false;            // --wait-stats
  bool decode_timing = false;         // --decode-timing
  bool gap_warnings = false;          // --gap-warnings
  double gap_threshold_ms = 50.0;     // --gap-warnings N
  bool gap_all = false;               // --gap-warnings all
  double trace_ring_seconds = 0.0;    // --trace-ring; above 0 starts the flight recorder
  std::string trace_dir;              // --trace-dir; empty: the default folder
  double trace_gap_ms = 0.0;          // --trace-gap-ms; 0: off
  std::string draft_log;              // --draft-log; empty: off
  bool force_zero_doorbell = false;   // --force-zero-doorbell
  bool main_card_bits = false;        // --diag-main-card-bits
  std::map<std::string, double> exp;  // --exp NAME=VALUE,...  (names compared byte-wise)
};

// The process-wide record, created on first use.
TraceSettings& trace_settings();

// Fills `out` from an --exp value: comma-separated NAME=VALUE items, the value
// read with atof (non-numeric text gives 0), a later item of the same name
// overwriting an earlier one, a trailing comma accepted. An empty item, an item
// without "=" or with an empty name logs "--exp needs NAME=VALUE" (tag
// "trevik generate") and returns false; the caller refuses the flag with exit
// code 2.
bool parse_exp_settings(const std::string& value, std::map<std::string, double>& out);

// The experiment setting of that name from the process-wide record, or `fallback` when the
// record holds none.
double exp_setting(const std::string& name, double fallback);

}  // namespace trevik::platform
