/*
 * Turns probe request lines into checked settings, plans the slot copies that restore an expert
 * placement, and reorders a ranked profile by a ratio. The functions keep no state between calls
 * and hand results back through references, a callback or the return value. Both line readers go
 * left to right and stop at the first bad word, so settings accepted before it have already
 * reached the caller.
 */
#include "models/qwen4exp/serve/probe_adapt.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace trevik::models::qwen4exp::serve {

namespace {

// A whole decimal number (no trailing text).
bool read_number(const std::string& text, double& out) {
  // strtod converts nothing from empty text and leaves end at the start, which the final test
  // would take as success. Words such as nan and inf do pass, so callers must check the range.
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && errno != ERANGE;
}

bool read_integer(const std::string& text, int32_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (end != text.c_str() + text.size() || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

bool read_probe_adapt(const std::string& line, ProbeAdaptSettings& s, std::string& error) {
  // The first 11 characters, the length of PROBE adapt, are skipped unchecked; with nothing after
  // them, only the range check of the caller's values runs.
  std::istringstream words(line.size() > 11 ? line.substr(11) : std::string());
  for (std::string w; words >> w;) {
    const size_t eq = w.find('=');
    const std::string key = eq == std::string::npos ? w : w.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : w.substr(eq + 1);
    bool ok = eq != std::string::npos && !value.empty();
    if (ok && key == "every") {
      ok = read_integer(value, s.every);
    } else if (ok && key == "swaps") {
      ok = read_integer(value, s.swaps);
    } else if (ok && key == "decay") {
      double d = 0.0;
      ok = read_number(value, d);
      if (ok) s.decay = static_cast<float>(d);
    } else if (ok && key == "profile") {
      s.profile = value;
    } else {
      ok = false;
    }
    if (!ok) {
      error = "PROBE adapt: bad setting " + w;
      return false;
    }
  }
  // The decay test is a negation so that NaN fails too. It sees the value after narrowing to
  // float, so 0.99999999999 has become 1 and is refused.
  if (s.every < 1 || s.swaps < 1 || !(s.decay > 0.0f && s.decay < 1.0f)) {
    error = "PROBE adapt: every and swaps must be at least 1, decay between 0 and 1";
    return false;
  }
  return true;
}

std::string read_probe_set(const std::string& line, const std::function<void(double share)>& set_share) {
  std::istringstream words(line.size() > 10 ? line.substr(10) : std::string());
  for (std::string w; words >> w;) {
    const size_t eq = w.find('=');
    double share = -1.0;
    if (eq == std::string::npos || w.substr(0, eq) != "share" || !read_number(w.substr(eq + 1), share) ||
        !(share >= 0.0 && share <= 1.0))
      return "PROBE: bad setting " + w;
    set_share(share);
  }
  return {};
}

void restore_assignments(const std::vector<std::pair<int32_t, int32_t>>& wanted, const std::vector<int32_t>& table,
                         const std::vector<int32_t>& occupants, std::vector<uint64_t>& out,
                         const std::function<bool(int32_t slot, int32_t expert)>& fits) {
  const auto inside_slots = [&](int32_t s) { return s >= 0 && static_cast<size_t>(s) < occupants.size(); };
  const auto inside_table = [&](int32_t e) { return e >= 0 && static_cast<size_t>(e) < table.size(); };
  std::vector<uint8_t> is_wanted(table.size(), 0);
  for (const auto& [slot, expert] : wanted)
    if (inside_slots(slot) && inside_table(expert)) is_wanted[static_cast<size_t>(expert)] = 1;
  std::vector<uint8_t> free(occupants.size(), 0);
  for (size_t s = 0; s < occupants.size(); ++s) {
    const int32_t o = occupants[s];
    free[s] = o < 0 || !inside_table(o) || is_wanted[static_cast<size_t>(o)] == 0;
  }
  const auto word = [](int32_t slot, int32_t expert) {
    return static_cast<uint64_t>(static_cast<uint32_t>(slot)) | (static_cast<uint64_t>(static_cast<uint32_t>(expert)) << 32);
  };
  // Experts that miss their own slot wait until the whole list has been seen, otherwise one could
  // take a slot a later pair names. With wanted (0,5), (1,7) and occupants {7, 3}, expert 7 stays
  // in slot 0, and 5 then goes to slot 1 if it fits.
  std::vector<int32_t> homeless;
  for (const auto& [slot, expert] : wanted) {
    if (!inside_table(expert) || table[static_cast<size_t>(expert)] >= 0) continue;
    if (inside_slots(slot) && free[static_cast<size_t>(slot)]) {
      out.push_back(word(slot, expert));
      free[static_cast<size_t>(slot)] = 0;
    } else {
      homeless.push_back(expert);
    }
  }
  for (const int32_t expert : homeless)
    for (size_t s = 0; s < free.size(); ++s)
      if (free[s] && fits(static_cast<int32_t>(s), expert)) {
        out.push_back(word(static_cast<int32_t>(s), expert));
        free[s] = 0;
        break;
      }
}

bool slot_fits(const std::vector<uint64_t>& offsets, int64_t slot, uint64_t bytes) {
  if (offsets.empty()) return true;
  // Offsets carry an end entry after the last slot: with {0, 100, 250} slot 1 holds 150 bytes and
  // slot 2 is refused.
  if (slot < 0 || static_cast<size_t>(slot) + 1 >= offsets.size()) return false;
  return offsets[static_cast<size_t>(slot) + 1] - offsets[static_cast<size_t>(slot)] >= bytes;
}

int64_t split_by_ratio(std::vector<core::ExpertPair>& pairs, double ratio, int64_t& head, int64_t& rank) {
  const auto count = static_cast<int64_t>(pairs.size());
  const int64_t n = std::min(count, kRatioHead);
  head = rank = n;
  if (n == 0) return 0;
  std::vector<core::ExpertPair> staying, moved;
  for (int64_t i = 0; i < n; ++i) {
    // At ratio 0.25 pair 3 moves, because 4 x 0.25 truncates to 1 and 3 x 0.25 to 0; so does each
    // fourth pair after it.
    const double c = std::trunc(static_cast<double>(i + 1) * ratio);
    const double d = std::trunc(static_cast<double>(i) * ratio);
    (c > d ? moved : staying).push_back(pairs[static_cast<size_t>(i)]);
  }
  // As many pairs from behind the head as were moved out close the gap, fewer when the list ends
  // first. With 12000 pairs and ratio 0.25, 2175 leave the head, pairs 8700 to 10874 step forward,
  // the moved ones fill positions 8700 to 10874, and pairs from b = 10875 on keep their places.
  const int64_t b = std::min(static_cast<int64_t>(moved.size()) + n, count);
  rank = b;
  std::vector<core::ExpertPair> out = std::move(staying);
  out.reserve(pairs.size());
  out.insert(out.end(), pairs.begin() + n, pairs.begin() + b);
  out.insert(out.end(), moved.begin(), moved.end());
  out.insert(out.end(), pairs.begin() + b, pairs.end());
  pairs = std::move(out);
  return static_cast<int64_t>(moved.size());
}

}  // namespace trevik::models::qwen4exp::serve
