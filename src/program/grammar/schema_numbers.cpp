// Grammar text for counted repetitions and bounded integers. Integer ranges
// are built on the decimal digit strings of the bounds, so any 64-bit bound
// works without enumerating numbers.
#include <string>

#include "program/grammar/json_schema.h"

// GCC 12 at -O3 reports a false -Wrestrict inside std::string's
// operator+(const char*, std::string&&) (GCC bug 105329).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace trevik::program::grammar {

namespace {

// Builds grammar text for repeated items and for integers limited on one or both sides.
// build_min_max_int picks a case by the signs of the bounds, works on magnitudes behind a minus
// sign, and appends alternatives made by range_digits and at_least. range_digits splits a range by
// digit count and hands the parts to uniform_range, which recurses digit by digit.
// build_repetition stands apart and returns its text instead of appending it.
constexpr int32_t kUnbounded = 2147483647;

void more_digits(std::string& out, int32_t m, int32_t n) {
  out += "[0-9]";
  if (m == 1 && n == 1) return;
  out += "{" + std::to_string(m);
  if (n != m) {
    out += ",";
    if (n != kUnbounded) out += std::to_string(n);
  }
  out += "}";
}

void digit_range(std::string& out, char a, char b) {
  out += '[';
  out += a;
  if (a != b) {
    out += '-';
    out += b;
  }
  out += ']';
}

// Both strings must have the same length, with from not above to. The shared prefix becomes a
// literal, then the first differing digit splits the rest into up to three parts. For 123 to 456
// these are [1] with 23 to 99, [2-3] with two free digits, and [4] with 00 to 56.
void uniform_range(std::string& out, const std::string& from, const std::string& to) {
  size_t i = 0;
  while (i < from.size() && from[i] == to[i]) ++i;
  if (i > 0) out += "\"" + from.substr(0, i) + "\"";
  if (i >= from.size()) return;
  if (i > 0) out += " ";
  const auto sub_len = static_cast<int32_t>(from.size() - i - 1);
  if (sub_len == 0) {
    digit_range(out, from[i], to[i]);
    return;
  }
  const std::string from_sub = from.substr(i + 1);
  const std::string to_sub = to.substr(i + 1);
  const std::string zeros(static_cast<size_t>(sub_len), '0');
  const std::string nines(static_cast<size_t>(sub_len), '9');
  bool finished = false;
  out += "(";
  if (from_sub == zeros) {
    digit_range(out, from[i], static_cast<char>(to[i] - 1));
    out += " ";
    more_digits(out, sub_len, sub_len);
  } else {
    out += "[";
    out += from[i];
    out += "] (";
    uniform_range(out, from_sub, nines);
    out += ")";
    if (from[i] < to[i] - 1) {
      out += " | ";
      char hi;
      if (to_sub == nines) {
        // An upper bound ending in nines lets its leading digit join the free middle part, so 123
        // to 499 gives [2-4] there and no last branch.
        hi = to[i];
        finished = true;
      } else {
        hi = static_cast<char>(to[i] - 1);
      }
      digit_range(out, static_cast<char>(from[i] + 1), hi);
      out += " ";
      more_digits(out, sub_len, sub_len);
    }
  }
  if (!finished) {
    out += " | ";
    digit_range(out, to[i], to[i]);
    out += " ";
    uniform_range(out, zeros, to_sub);
  }
  out += ")";
}

void range_digits(std::string& out, uint64_t min, uint64_t max) {
  std::string min_s = std::to_string(min);
  const std::string max_s = std::to_string(max);
  for (size_t d = min_s.size(); d < max_s.size(); ++d) {
    uniform_range(out, min_s, std::string(d, '9'));
    // The next part starts at the smallest number with one more digit. For 5 to 120 the parts are
    // 5 to 9, 10 to 99 and 100 to 120, so no part admits a leading zero.
    min_s = "1" + std::string(d, '0');
    out += " | ";
  }
  uniform_range(out, min_s, max_s);
}

// Matches numbers of at least s, up to the given count of digits, which must exceed the length of
// s. For 25 and 16 digits the parts are [1] with 2 to 15 more digits, [2] followed by the same
// test for 5, and [3-9] with 1 to 15 more. With top set, the first digit starts at 1 instead of 0.
void at_least(std::string& out, const std::string& s, int32_t digits, bool top) {
  const int32_t less = digits - 1 < 1 ? 1 : digits - 1;
  if (s.find_first_not_of('0') == std::string::npos) {
    if (top) {
      out += "[0] | [1-9] ";
      more_digits(out, 0, less);
    } else {
      more_digits(out, static_cast<int32_t>(s.size()), digits);
    }
    return;
  }
  const char c = s[0];
  const char start = top ? '1' : '0';
  const auto len = static_cast<int32_t>(s.size());
  if (len == 1) {
    if (c > start) {
      digit_range(out, start, static_cast<char>(c - 1));
      out += " ";
      more_digits(out, 1, less);
      out += " | ";
    }
    digit_range(out, c, '9');
    out += " ";
    more_digits(out, 0, less);
    return;
  }
  if (c > start) {
    digit_range(out, start, static_cast<char>(c - 1));
    out += " ";
    more_digits(out, len, less);
    out += " | ";
  }
  digit_range(out, c, c);
  out += " (";
  at_least(out, s.substr(1), less, false);
  out += ")";
  if (c != '9') {
    out += " | ";
    digit_range(out, static_cast<char>(c + 1), '9');
    out += " ";
    more_digits(out, len - 1, less);
  }
}

// Negating after the cast to unsigned also handles the smallest int64_t, whose magnitude
// 9223372036854775808 does not fit int64_t.
uint64_t magnitude(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

// Leaves room for at least one digit more than the bound has, so that longer numbers stay possible
// and the counts in at_least never run backwards: a 16-digit bound with an allowance of 16 gets
// 17.
int32_t allowance_for(const std::string& s, int32_t digits) {
  return static_cast<int32_t>(s.size()) >= digits ? static_cast<int32_t>(s.size()) + 1 : digits;
}

}  // namespace

// The item must be a single unit, since the suffix binds to what directly precedes it. With a
// separator, 2 to 5 items become one item followed by the group of separator and item, repeated 1
// to 4 times.
std::string build_repetition(const std::string& item, int32_t min, int32_t max, const std::string& separator) {
  if (min < 0 || max < 0 || max < min) throw std::runtime_error("invalid repetition bounds");
  if (max == 0) return "";
  if (min == 0 && max == 1) return item + "?";
  if (!separator.empty()) {
    const std::string group = "(" + separator + " " + item + ")";
    const int32_t min2 = min == 0 ? 0 : min - 1;
    // The unbounded mark has to survive the subtraction, or an open upper limit would turn into a
    // huge finite count.
    const int32_t max2 = max == kUnbounded ? kUnbounded : max - 1;
    const std::string t = item + " " + build_repetition(group, min2, max2, "");
    return min > 0 ? t : "(" + t + ")?";
  }
  if (max == kUnbounded) {
    if (min == 1) return item + "+";
    if (min == 0) return item + "*";
    return item + "{" + std::to_string(min) + ",}";
  }
  return item + "{" + std::to_string(min) + "," + std::to_string(max) + "}";
}

void build_min_max_int(bool has_min, int64_t min, bool has_max, int64_t max, std::string& out, int32_t digits) {
  if (has_min && has_max) {
    if (min > max) throw std::runtime_error("minimum exceeds maximum");
    if (min >= 0) {
      range_digits(out, static_cast<uint64_t>(min), static_cast<uint64_t>(max));
    } else if (max >= 0) {
      out += "\"-\" (";
      range_digits(out, 0, magnitude(min));
      out += ") | ";
      range_digits(out, 0, static_cast<uint64_t>(max));
    } else {
      out += "\"-\" (";
      range_digits(out, magnitude(max), magnitude(min));
      out += ")";
    }
    return;
  }
  if (has_min) {
    if (min >= 0) {
      const std::string s = std::to_string(min);
      at_least(out, s, allowance_for(s, digits), true);
    } else {
      out += "\"-\" (";
      range_digits(out, 0, magnitude(min));
      out += ") | [0] | [1-9] [0-9]{0";
      if (digits - 1 != 0) out += "," + std::to_string(digits - 1);
      out += "}";
    }
    return;
  }
  if (has_max) {
    if (max >= 0) {
      const int32_t less = digits - 1 < 1 ? 1 : digits - 1;
      out += "\"-\" [1-9] [0-9]{0," + std::to_string(less) + "} | ";
      range_digits(out, 0, static_cast<uint64_t>(max));
    } else {
      const std::string s = std::to_string(magnitude(max));
      out += "\"-\" (";
      at_least(out, s, allowance_for(s, digits), false);
      out += ")";
    }
    return;
  }
  throw std::runtime_error("At least one of min_value or max_value must be set");
}

}  // namespace trevik::program::grammar
