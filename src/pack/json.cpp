/*
 * Parses JSON text by recursive descent into JsonValue trees and reads numbers and arrays back out
 * of them. parse_json drives a Parser whose position only moves forward, and the first failure is
 * kept as a message with its byte position. A tree holds no more than the first 64 elements of an
 * array, so the two json_text_ functions go back to the raw text for longer lists. The tree
 * helpers don't fail: a missing member or a wrong kind gives a fallback, a zero or an empty list.
 */
#include "pack/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/text.h"

namespace trevik::pack {

namespace {

// The outermost value has depth 0, so a value at depth 64 still parses and one at depth 65 fails.
// This bounds the recursion of parse_value, and so the stack that hostile or broken input can use.
constexpr int kMaxDepth = 64;

// A cursor over n bytes at p, which need not end in a zero byte: reads are checked against n. The
// parse methods return false once an error is recorded, and callers pass that straight up.
struct Parser {
  const char* p;
  size_t n;
  size_t pos = 0;
  std::string error;

  // Keeps only the first message, since that one names the real place of the error. It returns
  // false so that a caller can record and leave in one statement.
  bool fail(const char* message) {
    if (error.empty()) error = std::string(message) + " at byte " + std::to_string(pos);
    return false;
  }

  void skip_ws() {
    while (pos < n && (p[pos] == ' ' || p[pos] == '\t' || p[pos] == '\n' || p[pos] == '\r')) ++pos;
  }

  // pos at the opening quote.
  bool parse_string(std::string& out) {
    out.clear();
    const char* cur = p + pos + 1;
    const platform::JsonStringStatus status = platform::decode_json_string(cur, p + n, out);
    // Set before the status is looked at, so that an error message gives the place where decoding
    // stopped and not the opening quote.
    pos = static_cast<size_t>(cur - p);
    switch (status) {
      case platform::JsonStringStatus::ok: return true;
      case platform::JsonStringStatus::unterminated: return fail("unterminated string");
      case platform::JsonStringStatus::bad_unicode_escape: return fail("bad \\u escape");
      case platform::JsonStringStatus::bad_escape: break;
    }
    return fail("bad escape");
  }

  // Converts number text the way strtod does, independent of the locale.
  static double text_to_double(const char* first, const char* last) {
    // from_chars leaves v unchanged when the result is out of range, so that case has to be told
    // apart below instead of being returned as 0.
    double v = 0.0;
    auto r = std::from_chars(first, last, v, std::chars_format::general);
    if (r.ec != std::errc::result_out_of_range) return v;
    // Out of range: decide between overflow and underflow from the decimal exponent.
    bool neg = first < last && *first == '-';
    const char* q = first + (neg ? 1 : 0);
    // int_digits counts integer digits from the first non-zero one, and lead_frac_zeros counts
    // zeros after the point before any non-zero digit. Together they place the leading digit,
    // whatever the exponent says.
    int64_t int_digits = 0, lead_frac_zeros = 0;
    bool seen_nonzero = false;
    while (q < last && *q >= '0' && *q <= '9') {
      if (*q != '0') seen_nonzero = true;
      if (seen_nonzero) ++int_digits;
      ++q;
    }
    if (q < last && *q == '.') {
      ++q;
      while (q < last && *q >= '0' && *q <= '9') {
        if (!seen_nonzero) {
          if (*q == '0') ++lead_frac_zeros; else seen_nonzero = true;
        }
        ++q;
      }
    }
    int64_t exp = 0;
    if (q < last && (*q == 'e' || *q == 'E')) {
      ++q;
      bool eneg = false;
      if (q < last && (*q == '+' || *q == '-')) eneg = *q++ == '-';
      while (q < last && *q >= '0' && *q <= '9') {
        // Digits stop being added once exp reaches 100000000, so a very long exponent can't
        // overflow it. The result stays below 1000000000, which is far beyond the range of a
        // double anyway.
        if (exp < 100000000) exp = exp * 10 + (*q - '0');
        ++q;
      }
      if (eneg) exp = -exp;
    }
    // The sign of the combined exponent decides. "1e400" has one integer digit, giving 1 + 400 =
    // 401 and infinity; "-0.001e-400" has two leading zeros, giving -400 - 2 = -402 and -0.0.
    int64_t effective = int_digits > 0 ? int_digits + exp : exp - lead_frac_zeros;
    double mag = effective > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return neg ? -mag : mag;
  }

  // Called with pos on a '-' or a digit. Text without a fraction or exponent becomes an Int with a
  // separate sign and magnitude; everything else, and an integer too large for that, becomes a
  // Double from the same text.
  bool parse_number(JsonValue& v) {
    size_t start = pos;
    bool neg = false;
    if (p[pos] == '-') {
      neg = true;
      ++pos;
    }
    size_t digits_start = pos;
    while (pos < n && p[pos] >= '0' && p[pos] <= '9') ++pos;
    if (pos == digits_start) return fail("bad number");
    size_t digits_end = pos;
    bool is_double = false;
    if (pos < n && p[pos] == '.') {
      is_double = true;
      ++pos;
      while (pos < n && p[pos] >= '0' && p[pos] <= '9') ++pos;
    }
    if (pos < n && (p[pos] == 'e' || p[pos] == 'E')) {
      is_double = true;
      ++pos;
      if (pos < n && (p[pos] == '+' || p[pos] == '-')) ++pos;
      while (pos < n && p[pos] >= '0' && p[pos] <= '9') ++pos;
    }
    if (!is_double) {
      // A negative number may reach 2^63, the magnitude of the smallest int64_t, while a positive
      // one may use all 64 bits.
      const uint64_t limit = neg ? (uint64_t{1} << 63) : std::numeric_limits<uint64_t>::max();
      uint64_t mag = 0;
      bool overflow = false;
      for (size_t i = digits_start; i < digits_end; ++i) {
        uint64_t d = static_cast<uint64_t>(p[i] - '0');
        // Tests before multiplying, so mag * 10 + d can't wrap. With the limit
        // 18446744073709551615 and mag 1844674407370955161, a next digit of 5 still fits, but 6
        // lowers the quotient to 1844674407370955160 and counts as overflow.
        if (mag > (limit - d) / 10) {
          overflow = true;
          break;
        }
        mag = mag * 10 + d;
      }
      if (!overflow) {
        v.kind = JsonValue::Int;
        v.magnitude = mag;
        // "-0" is stored as plain 0 without a sign, so the negative flag always comes with a
        // non-zero magnitude.
        v.negative = (neg && mag != 0) ? 1 : 0;
        return true;
      }
    }
    v.kind = JsonValue::Double;
    v.number = text_to_double(p + start, p + pos);
    return true;
  }

  // Reads one value from pos and leaves pos just behind it. `v` must be a fresh JsonValue, because
  // only the fields of the kind found are written.
  bool parse_value(JsonValue& v, int depth) {
    skip_ws();
    if (pos >= n) return fail("unexpected end");
    if (depth > kMaxDepth) return fail("nesting too deep");
    char c = p[pos];
    if (c == '{') {
      v.kind = JsonValue::Object;
      ++pos;
      skip_ws();
      // The empty object is settled here, so the loop can demand a key each time round. A comma
      // before the closing brace, as in {"a":1,}, therefore fails with "expected a key".
      if (pos < n && p[pos] == '}') {
        ++pos;
        return true;
      }
      while (true) {
        skip_ws();
        if (pos >= n || p[pos] != '"') return fail("expected a key");
        std::string key;
        if (!parse_string(key)) return false;
        skip_ws();
        if (pos >= n || p[pos] != ':') return fail("expected ':'");
        ++pos;
        JsonValue member;
        if (!parse_value(member, depth + 1)) return false;
        // A key that occurs twice keeps its last value.
        v.members[key] = std::move(member);
        skip_ws();
        if (pos < n && p[pos] == ',') {
          ++pos;
          continue;
        }
        if (pos < n && p[pos] == '}') {
          ++pos;
          return true;
        }
        return fail("expected ',' or '}'");
      }
    }
    if (c == '[') {
      v.kind = JsonValue::Array;
      ++pos;
      skip_ws();
      if (pos < n && p[pos] == ']') {
        ++pos;
        return true;
      }
      while (true) {
        JsonValue element;
        if (!parse_value(element, depth + 1)) return false;
        // Elements past the limit are still parsed, so errors in them are found and pos moves on,
        // but they are dropped. element_count goes on counting: an array of 100 stores 64 and
        // reports 100.
        if (v.elements.size() < JsonValue::kMaxStoredElements) v.elements.push_back(std::move(element));
        ++v.element_count;
        skip_ws();
        if (pos < n && p[pos] == ',') {
          ++pos;
          continue;
        }
        if (pos < n && p[pos] == ']') {
          ++pos;
          return true;
        }
        return fail("expected ',' or ']'");
      }
    }
    if (c == '"') {
      v.kind = JsonValue::String;
      return parse_string(v.text);
    }
    // The length test comes first because memcmp would otherwise read past the end. Only the
    // prefix is matched here; in "truex" the caller then meets the x and reports it.
    if (n - pos >= 4 && std::memcmp(p + pos, "true", 4) == 0) {
      v.kind = JsonValue::Bool;
      v.boolean = 1;
      pos += 4;
      return true;
    }
    if (n - pos >= 4 && std::memcmp(p + pos, "null", 4) == 0) {
      v.kind = JsonValue::Null;
      pos += 4;
      return true;
    }
    if (n - pos >= 5 && std::memcmp(p + pos, "false", 5) == 0) {
      v.kind = JsonValue::Bool;
      v.boolean = 0;
      pos += 5;
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return parse_number(v);
    return fail("unexpected character");
  }
};

}  // namespace

// Returns null for a value that isn't an object as well as for a missing key. The pointer refers
// into this value's map and lasts only as long as that entry does.
const JsonValue* JsonValue::member(const std::string& key) const {
  if (kind != Object) return nullptr;
  auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

int64_t JsonValue::as_int() const {
  if (kind == Double) {
    // Truncation toward zero; values outside the 64-bit range saturate.
    if (std::isnan(number)) return 0;
    // The constant rounds to 2^63 as a double, so the comparison also catches 2^63 itself, which
    // an int64_t can't hold and whose cast would be undefined.
    if (number >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (number <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(number);
  }
  if (kind == Int) {
    // Two's complement negation done on the unsigned value, so the magnitude 2^63 turns into the
    // smallest int64_t without signed overflow.
    uint64_t m = negative ? (~magnitude + 1) : magnitude;
    return static_cast<int64_t>(m);
  }
  return 0;
}

// Integers above 2^53 may be rounded here; callers that need each bit use as_int.
double JsonValue::as_double() const {
  if (kind == Double) return number;
  if (kind == Int) {
    double d = static_cast<double>(magnitude);
    return negative ? -d : d;
  }
  return 0.0;
}

// The old content of `value` is dropped first. After a failure it may hold the part of the tree
// parsed so far, so use it only when the result is true; `error` is written only on failure.
bool parse_json(const char* data, size_t length, JsonValue& value, std::string& error) {
  value = JsonValue{};
  Parser parser{data, length, 0, std::string()};
  if (!parser.parse_value(value, 0)) {
    error = "json: " + parser.error;
    return false;
  }
  // White space may follow the value, but any other byte makes the whole text invalid.
  parser.skip_ws();
  if (parser.pos < length) {
    error = "json: trailing data at byte " + std::to_string(parser.pos);
    return false;
  }
  return true;
}

const JsonValue* json_member(const JsonValue& value, const char* key) {
  return value.member(std::string(key));
}

namespace {

// A double truncated toward zero into an int, without undefined behaviour for
// values the int cannot hold (they saturate; NaN gives 0).
int double_to_int(double d) {
  // NaN needs its own test, as both range comparisons are false for it and the cast would be
  // undefined.
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return std::numeric_limits<int>::max();
  if (d <= -2147483648.0) return std::numeric_limits<int>::min();
  return static_cast<int>(d);
}

}  // namespace

// The fallback covers a missing key, a member that isn't a number and an `object` that isn't an
// object. A fraction is cut, so 2.9 gives 2.
int json_int_or(const JsonValue& object, const char* key, int fallback) {
  const JsonValue* v = json_member(object, key);
  if (v != nullptr && v->is_number()) return double_to_int(v->as_double());
  return fallback;
}

// An element that isn't a number becomes 0 and is not skipped, so indexes still match the JSON
// array. No more than the 64 stored elements can come back.
std::vector<int> json_int_array(const JsonValue* value) {
  std::vector<int> out;
  if (value == nullptr || !value->is_array()) return out;
  out.reserve(value->elements.size());
  for (const JsonValue& e : value->elements) out.push_back(double_to_int(e.as_double()));
  return out;
}

// Accepts true and false as well as numbers, where 0 is false and other values are true. Strings,
// nulls and nested values count as false and keep their place.
std::vector<bool> json_bool_array(const JsonValue* value) {
  std::vector<bool> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const JsonValue& e : value->elements) {
    if (e.is_number()) {
      double d = e.as_double();
      out.push_back(d != 0.0);  // NaN compares unequal, so it counts as true
    } else {
      out.push_back(e.kind == JsonValue::Bool && e.boolean != 0);
    }
  }
  return out;
}

double json_number(const JsonValue* value, double fallback) {
  if (value == nullptr || !value->is_number()) return fallback;
  return value->as_double();
}

std::vector<double> json_number_array(const JsonValue* value) {
  std::vector<double> out;
  if (value == nullptr || !value->is_array()) return out;
  out.reserve(value->elements.size());
  for (const JsonValue& e : value->elements) out.push_back(e.as_double());
  return out;
}

void json_int64_array(const JsonValue* value, std::vector<int64_t>& out) {
  out.clear();
  if (value == nullptr || !value->is_array()) return;
  out.reserve(value->elements.size());
  // Only integers written without fraction or exponent pass, so 3.0 gives 0. Taking as_int avoids
  // the rounding that a detour through double brings above 2^53.
  for (const JsonValue& e : value->elements) out.push_back(e.is_int() ? e.as_int() : 0);
}

// Euclid's method: 12 and 18 go through (18, 12), (12, 6) and (6, 0) to give 6. A smaller first
// argument merely costs one extra round.
uint64_t gcd_u64(uint64_t a, uint64_t b) {
  while (b != 0) {
    const uint64_t r = a % b;
    a = b;
    b = r;
  }
  return a;
}

namespace {

// Finds the first '[' that opens the value of a member named `key`. The text is
// scanned as JSON tokens, so the key must stand as a member name (a string
// followed by ':'), not inside another string.
size_t find_member_array(const std::string& text, const std::string& key) {
  // Nesting is not tracked, so a member at any depth can match, and the first one in the text
  // wins.
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    size_t start = i + 1;
    size_t j = start;
    bool escaped = false;
    while (j < n && text[j] != '"') {
      // Steps over the escaped character too, so that \" doesn't end the string. A key written
      // with escapes is never matched, because the comparison uses the raw text.
      if (text[j] == '\\') {
        escaped = true;
        ++j;
      }
      ++j;
    }
    if (j >= n) return std::string::npos;
    bool equal = !escaped && j - start == key.size() && text.compare(start, key.size(), key) == 0;
    i = j + 1;
    size_t k = i;
    while (k < n && (text[k] == ' ' || text[k] == '\t' || text[k] == '\n' || text[k] == '\r')) ++k;
    if (k < n && text[k] == ':') {
      if (equal) {
        ++k;
        while (k < n && (text[k] == ' ' || text[k] == '\t' || text[k] == '\n' || text[k] == '\r')) ++k;
        // The first member with this name decides: if its value isn't an array, the search ends
        // without looking for a later one.
        return (k < n && text[k] == '[') ? k : std::string::npos;
      }
      i = k + 1;
    }
  }
  return std::string::npos;
}

bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// Leaves `out` alone when the array isn't found, but clears it before reading. An element without
// digits returns false with the earlier values still in `out`; an empty list also returns false.
bool json_text_int_array(const std::string& text, const std::string& key, std::vector<int>& out) {
  size_t i = find_member_array(text, key);
  if (i == std::string::npos) return false;
  out.clear();
  ++i;
  const size_t n = text.size();
  while (true) {
    while (i < n && (text[i] == '\n' || text[i] == ' ' || text[i] == ',')) ++i;
    if (i >= n || text[i] == ']') break;
    // A base-10 integer as strtoll reads it, without the locale: leading
    // white space, an optional sign, digits; out-of-range values saturate.
    size_t k = i;
    while (k < n && is_c_space(text[k])) ++k;
    bool neg = false;
    if (k < n && (text[k] == '+' || text[k] == '-')) neg = text[k++] == '-';
    size_t digits = k;
    uint64_t mag = 0;
    bool over = false;
    while (k < n && text[k] >= '0' && text[k] <= '9') {
      if (!over) {
        // 2^63 / 10 is 922337203685477580, so the product plus a digit still fits in 64 unsigned
        // bits, and the second test then catches what passes 2^63. Once over, digits are only
        // skipped.
        if (mag > (uint64_t{1} << 63) / 10) {
          over = true;
        } else {
          mag = mag * 10 + static_cast<uint64_t>(text[k] - '0');
          if (mag > (uint64_t{1} << 63)) over = true;
        }
      }
      ++k;
    }
    if (k == digits) return false;
    int64_t value;
    if (neg) {
      // A magnitude of exactly 2^63 is handled with the overflow, since it can't be negated as an
      // int64_t.
      value = (over || mag >= (uint64_t{1} << 63)) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
    } else {
      value = (over || mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                  ? std::numeric_limits<int64_t>::max()
                  : static_cast<int64_t>(mag);
    }
    out.push_back(static_cast<int>(value));
    i = k;
  }
  return !out.empty();
}

bool json_text_number_array(const std::string& text, const std::string& key, std::vector<double>& out) {
  size_t i = find_member_array(text, key);
  if (i == std::string::npos) return false;
  out.clear();
  ++i;
  const size_t n = text.size();
  while (true) {
    while (i < n && (text[i] == '\n' || text[i] == '\r' || text[i] == '\t' || text[i] == ' ' || text[i] == ',')) ++i;
    if (i >= n || text[i] == ']') break;
    double value = 0;
    const char* first = text.data() + i;
    const char* last = text.data() + n;
    if (*first == '+') return false;
    const std::from_chars_result r = std::from_chars(first, last, value);
    // A number outside the range of a double fails the whole read here, whereas parse_json turns
    // "1e400" into infinity.
    if (r.ec != std::errc() || r.ptr == first) return false;
    out.push_back(value);
    // from_chars stops at the first character that can't belong to the number, so the loop goes on
    // from there.
    i = static_cast<size_t>(r.ptr - text.data());
  }
  return !out.empty();
}

}  // namespace trevik::pack
