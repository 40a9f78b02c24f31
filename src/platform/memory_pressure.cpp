/*
 * Scans the pressure file line by line for the "some" and "full" averages and reports them only as
 * a pair.
 */
#include "platform/memory_pressure.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace trevik::platform {

namespace {

// The avg10 figure of a line that starts with `kind`; false when the line is not that.
bool avg10_of(const char* line, const char* kind, double* out) {
  const size_t n = std::strlen(kind);
  if (std::strncmp(line, kind, n) != 0 || line[n] != ' ') return false;
  const char* at = std::strstr(line + n, " avg10=");
  if (at == nullptr) return false;
  // Skips the seven characters of " avg10=" to reach the number.
  at += 7;
  char* end = nullptr;
  const double v = std::strtod(at, &end);
  if (end == at || v < 0 || v > 100) return false;
  *out = v;
  return true;
}

}  // namespace

MemoryStall read_memory_stall(const std::string& path) {
  MemoryStall stall;
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return stall;
  bool some = false, full = false;
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // Once a kind is found, the short circuit keeps later lines from overwriting its figure.
    some = some || avg10_of(line, "some", &stall.some);
    full = full || avg10_of(line, "full", &stall.full);
  }
  std::fclose(f);
  stall.valid = some && full;
  // A figure found without its partner is cleared, so an invalid result holds zeros.
  if (!stall.valid) stall.some = stall.full = 0;
  return stall;
}

}  // namespace trevik::platform
