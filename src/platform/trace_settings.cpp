/*
 * Holds the shared settings in a function-local static and turns NAME=VALUE lists into a map.
 * exp_setting looks only in the shared record, so parsed values reach it only through that
 * record's `exp`.
 */
#include "platform/trace_settings.h"

#include <cstdlib>

#include "platform/log.h"

namespace trevik::platform {

TraceSettings& trace_settings() {
  static TraceSettings settings;
  return settings;
}

bool parse_exp_settings(const std::string& value, std::map<std::string, double>& out) {
  size_t start = 0;
  while (start < value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    const std::string item = value.substr(start, comma - start);
    const size_t eq = item.find('=');
    if (item.empty() || eq == std::string::npos || eq == 0) {
      log_error("trevik generate", "--exp needs NAME=VALUE");
      return false;
    }
    // The name ends at the first "=", so "a=b=3" stores 0 under "a". Items stored before a bad one
    // stay in `out`.
    out[item.substr(0, eq)] = std::atof(item.c_str() + eq + 1);
    start = comma + 1;
  }
  return true;
}

double exp_setting(const std::string& name, double fallback) {
  const std::map<std::string, double>& exp = trace_settings().exp;
  const auto it = exp.find(name);
  return it == exp.end() ? fallback : it->second;
}

}  // namespace trevik::platform
