/*
 * Reads JSON text into a tree of JsonNode values, writes such a tree back as compact text, and
 * follows "$ref" pointers inside it. Parsing is a recursive descent over one cursor that stops at
 * the first error. Numbers stay as their source text in the tree and get a canonical spelling when
 * written. Members keep their source order, and lookup is a linear search that takes the first
 * match. Reference handling works on the finished tree and returns pointers into it, so those last
 * only as long as the tree is left unchanged.
 */
#include "program/grammar/json_node.h"
#include "program/grammar/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace trevik::program::grammar {

namespace {

// Holds pointers into the caller's text, which must outlive the reader. Each read_ method starts
// with the cursor on the first character of its construct and leaves it just after the last one.
class JsonNodeReader {
 public:
  explicit JsonNodeReader(std::string_view text)
      : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}

  // Accepts exactly one value with optional white space around it. On failure the node may already
  // hold part of the tree, so the result counts only when this returns true.
  bool read_document(JsonNode& node, std::string& error) {
    skip_space();
    if (!read_value(node, 0)) {
      error = "json: " + error_;
      return false;
    }
    skip_space();
    if (cur_ != end_) {
      error = "json: trailing data";
      return false;
    }
    return true;
  }

 private:
  bool fail(const char* message) {
    error_ = std::string(message) + " at byte " + std::to_string(cur_ - begin_);
    return false;
  }

  void skip_space() {
    while (cur_ != end_ && (*cur_ == ' ' || *cur_ == '\t' || *cur_ == '\n' || *cur_ == '\r')) ++cur_;
  }

  bool remaining_is(std::string_view word) const {
    return static_cast<std::size_t>(end_ - cur_) >= word.size() &&
           std::memcmp(cur_, word.data(), word.size()) == 0;
  }

  bool read_value(JsonNode& node, int depth) {
    // Limits the recursion through objects and arrays, so deeply nested input gives an error
    // instead of exhausting the stack. The outermost value has depth 0.
    if (depth > kJsonMaxDepth) return fail("nesting too deep");
    if (cur_ == end_) return fail("unexpected end");
    const char c = *cur_;
    if (c == '{') return read_object(node, depth);
    if (c == '[') return read_array(node, depth);
    if (c == '"') {
      node.kind = JsonKind::string;
      return read_string(node.text);
    }
    // Only the prefix is compared. In "truex" the leftover "x" is refused by whoever reads on, as
    // trailing data or as a missing separator.
    if (remaining_is("true")) {
      node.kind = JsonKind::boolean;
      node.flag = true;
      cur_ += 4;
      return true;
    }
    if (remaining_is("false")) {
      node.kind = JsonKind::boolean;
      node.flag = false;
      cur_ += 5;
      return true;
    }
    if (remaining_is("null")) {
      node.kind = JsonKind::null;
      cur_ += 4;
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return read_number(node);
    return fail("unexpected character");
  }

  bool read_object(JsonNode& node, int depth) {
    node.kind = JsonKind::object;
    ++cur_;
    skip_space();
    if (cur_ != end_ && *cur_ == '}') {
      ++cur_;
      return true;
    }
    for (;;) {
      // After a comma the loop needs another key, so a trailing comma as in {"a":1,} fails here.
      skip_space();
      if (cur_ == end_ || *cur_ != '"') return fail("expected a key");
      JsonMember member;
      if (!read_string(member.key)) return false;
      skip_space();
      if (cur_ == end_ || *cur_ != ':') return fail("expected ':'");
      ++cur_;
      skip_space();
      if (!read_value(member.value, depth + 1)) return false;
      // Duplicate keys are all kept, in order; member() later finds the first of them.
      node.members.push_back(std::move(member));
      skip_space();
      if (cur_ != end_ && *cur_ == ',') {
        ++cur_;
        continue;
      }
      if (cur_ != end_ && *cur_ == '}') {
        ++cur_;
        return true;
      }
      return fail("expected ',' or '}'");
    }
  }

  bool read_array(JsonNode& node, int depth) {
    node.kind = JsonKind::array;
    ++cur_;
    skip_space();
    if (cur_ != end_ && *cur_ == ']') {
      ++cur_;
      return true;
    }
    for (;;) {
      skip_space();
      // The element is built in place and filled through back(). Nested reads grow only the
      // element's own vectors, so the reference stays valid.
      node.items.emplace_back();
      if (!read_value(node.items.back(), depth + 1)) return false;
      skip_space();
      if (cur_ != end_ && *cur_ == ',') {
        ++cur_;
        continue;
      }
      if (cur_ != end_ && *cur_ == ']') {
        ++cur_;
        return true;
      }
      return fail("expected ',' or ']'");
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool read_number(JsonNode& node) {
    const char* start = cur_;
    if (*cur_ == '-') ++cur_;
    if (cur_ == end_ || !is_digit(*cur_)) return fail("bad number");
    // A leading zero ends the integer part. For "01" the number is "0", and the "1" left behind
    // makes the enclosing read fail.
    if (*cur_ == '0') {
      ++cur_;
    } else {
      while (cur_ != end_ && is_digit(*cur_)) ++cur_;
    }
    if (cur_ != end_ && *cur_ == '.') {
      ++cur_;
      if (cur_ == end_ || !is_digit(*cur_)) return fail("bad number");
      while (cur_ != end_ && is_digit(*cur_)) ++cur_;
    }
    if (cur_ != end_ && (*cur_ == 'e' || *cur_ == 'E')) {
      ++cur_;
      if (cur_ != end_ && (*cur_ == '+' || *cur_ == '-')) ++cur_;
      if (cur_ == end_ || !is_digit(*cur_)) return fail("bad number");
      while (cur_ != end_ && is_digit(*cur_)) ++cur_;
    }
    node.kind = JsonKind::number;
    // Keeping the spelling avoids any loss of precision here; conversion is left to number_text.
    node.text.assign(start, cur_);
    return true;
  }

  bool read_string(std::string& out) {
    ++cur_;  // opening quote
    switch (decode_json_string(cur_, end_, out)) {
      case JsonStringStatus::ok: return true;
      case JsonStringStatus::unterminated: return fail("unterminated string");
      case JsonStringStatus::bad_unicode_escape: return fail("bad \\u escape");
      case JsonStringStatus::bad_escape: break;
    }
    return fail("bad escape");
  }

  const char* begin_;
  const char* cur_;
  const char* end_;
  std::string error_;
};

// Appends to out without any white space. The recursion is as deep as the tree.
void write_text(const JsonNode& node, std::string& out) {
  switch (node.kind) {
    case JsonKind::boolean:
      out += node.flag ? "true" : "false";
      return;
    case JsonKind::string:
      out += json_quote(node.text);
      return;
    case JsonKind::number:
      out += node.number_text();
      return;
    case JsonKind::array: {
      out.push_back('[');
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        if (i) out.push_back(',');
        write_text(node.items[i], out);
      }
      out.push_back(']');
      return;
    }
    case JsonKind::object: {
      out.push_back('{');
      for (std::size_t i = 0; i < node.members.size(); ++i) {
        if (i) out.push_back(',');
        out += json_quote(node.members[i].key);
        out.push_back(':');
        write_text(node.members[i].value, out);
      }
      out.push_back('}');
      return;
    }
    default:
      out += "null";
      return;
  }
}

// Succeeds only if the entire string is consumed and the value fits T, so an integer out of range
// is reported as false rather than cut off.
template <typename T>
bool parse_whole(const std::string& s, T& value) {
  const char* b = s.data();
  const char* e = b + s.size();
  auto [ptr, ec] = std::from_chars(b, e, value);
  return ec == std::errc() && ptr == e;
}

// Shortest "%.*e" form of a positive finite value that reads back exactly.
std::string shortest_exponent_form(double a) {
  char buf[64];
  // Precision p gives p + 1 significant digits. Seventeen digits are enough to identify any
  // double, so the search can end at 16. For 0.1 the first try, "1e-01", already reads back equal.
  for (int p = 0; p <= 16; ++p) {
    std::snprintf(buf, sizeof buf, "%.*e", p, a);
    double back = 0;
    std::from_chars(buf, buf + std::strlen(buf), back);
    if (back == a) return buf;
  }
  std::snprintf(buf, sizeof buf, "%.*e", 16, a);
  return buf;
}

}  // namespace

bool parse_json_node(std::string_view text, JsonNode& node, std::string& error) {
  JsonNodeReader reader(text);
  return reader.read_document(node, error);
}

std::string json_quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0D: out += "\\r"; break;
      case 0x09: out += "\\t"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string JsonNode::to_text() const {
  std::string out;
  write_text(*this, out);
  return out;
}

// Integers in range are rewritten as plain integers, so "-0" becomes "0". Everything else goes
// through a double and comes out in its shortest round-trip form, with ".0" added where a fixed
// form would have no fraction.
std::string JsonNode::number_text() const {
  const std::string& t = text;
  if (t.find_first_of(".eE") == std::string::npos) {
    // Up to 18 characters always fit a signed 64-bit integer. Longer non-negative values use the
    // unsigned type, which reaches 18446744073709551615; one more falls through to the double path
    // and gives 1.8446744073709552e+19.
    if (t.size() < 19 || t[0] == '-') {
      std::int64_t v = 0;
      if (parse_whole(t, v)) return std::to_string(v);
    } else {
      std::uint64_t v = 0;
      if (parse_whole(t, v)) return std::to_string(v);
    }
  }
  if (t.empty()) return "0";
  double d = 0;
  const auto res = std::from_chars(t.data(), t.data() + t.size(), d);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large in magnitude: infinite; too small: a zero of the same sign.
    const auto e = t.find_first_of("eE");
    const bool tiny = e != std::string::npos && t.find('-', e) != std::string::npos;
    d = tiny ? 0.0 : HUGE_VAL;
    if (t[0] == '-') d = -d;
  }
  // An overflowing literal such as 1e400 has no finite double, so its source text is returned as
  // it stands.
  if (!std::isfinite(d)) return t;
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";

  const std::string form = shortest_exponent_form(std::fabs(d));
  const auto epos = form.find('e');
  std::string digits;
  for (std::size_t i = 0; i < epos; ++i) {
    if (form[i] != '.') digits.push_back(form[i]);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int exponent = std::atoi(form.c_str() + epos + 1);
  const int n = static_cast<int>(digits.size());
  // p is where the decimal point falls relative to digits, and z is how many zeros must be added
  // to reach it. For 1200.0 the form is "1.2e+03": digits "12", n 2, p 4, z 2, which gives
  // "1200.0". For 12.5 p is 2 and z is -1, so the point goes inside the digits.
  const int p = exponent + 1;
  const int z = p - n;
  std::string out = d < 0 ? "-" : "";
  if (z >= 0 && p <= 15) {
    out += digits;
    out.append(static_cast<std::size_t>(z), '0');
    out += ".0";
  } else if (p >= 1 && p <= 15) {
    out += digits.substr(0, static_cast<std::size_t>(p));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(p));
  } else if (p >= -3 && p <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-p), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int a = exponent < 0 ? -exponent : exponent;
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
  }
  return out;
}

// Returns null both for a missing key and for a node that is not an object, so callers can chain
// lookups without checking the kind first. The pointer goes stale once members grows.
const JsonNode* JsonNode::member(std::string_view key) const {
  if (kind != JsonKind::object) return nullptr;
  for (const auto& m : members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

JsonNode* JsonNode::member(std::string_view key) {
  return const_cast<JsonNode*>(static_cast<const JsonNode*>(this)->member(key));
}

// An existing key keeps its position and only its value changes; a new key goes to the end. The
// node's kind is not touched, and member() finds nothing unless it is object.
void JsonNode::set_member(std::string key, JsonNode value) {
  for (auto& m : members) {
    if (m.key == key) {
      m.value = std::move(value);
      return;
    }
  }
  members.push_back(JsonMember{std::move(key), std::move(value)});
}

// Judged by spelling, not by value: "10" is integral, while "10.0" and "1e1" are not.
bool JsonNode::is_integral() const {
  return kind == JsonKind::number && text.find_first_of(".eE") == std::string::npos;
}

bool JsonNode::is_string_enum() const {
  const JsonNode* e = member("enum");
  if (e == nullptr || e->kind != JsonKind::array) return false;
  for (const auto& item : e->items) {
    if (item.kind != JsonKind::string) return false;
  }
  return true;
}

namespace {

// One JSON Pointer token, "~0" -> "~", "~1" -> "/"; false on a bad "~".
bool unescape_pointer_token(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '~') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 1 >= in.size()) return false;
    if (in[i + 1] == '0') {
      out.push_back('~');
    } else if (in[i + 1] == '1') {
      out.push_back('/');
    } else {
      return false;
    }
    ++i;
  }
  return true;
}

// An array index must be plain decimal without leading zeros, so "0" is accepted and "01" is not.
// Checking the range before each multiplication also keeps a very long run of digits from
// overflowing index.
const JsonNode* select_token(const JsonNode* at, const std::string& token) {
  if (at->kind == JsonKind::object) return at->member(token);
  if (at->kind != JsonKind::array) return nullptr;
  if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
  std::size_t index = 0;
  for (const char c : token) {
    if (c < '0' || c > '9') return nullptr;
    if (index > at->items.size()) return nullptr;  // already out of range
    index = index * 10 + static_cast<std::size_t>(c - '0');
  }
  return index < at->items.size() ? &at->items[index] : nullptr;
}

}  // namespace

// Follows a chain of references until it reaches a node without a string "$ref", and returns that
// node. Other members beside a "$ref" are ignored. Only pointers into the same document, starting
// with "#/", are accepted.
const JsonNode* resolve_ref(const JsonNode* root, const JsonNode* s) {
  if (s == nullptr) return nullptr;
  for (int step = 0;; ++step) {
    const JsonNode* ref = s->member("$ref");
    if (ref == nullptr || ref->kind != JsonKind::string) return s;
    // Up to 32 references are followed. A cycle, such as a node that refers to itself, never
    // reaches a plain node and ends here with null.
    if (step == 32) return nullptr;
    const std::string& r = ref->text;
    if (root == nullptr || r.size() < 2 || r[0] != '#' || r[1] != '/') return nullptr;
    const JsonNode* at = root;
    std::string token;
    std::size_t pos = 2;
    for (;;) {
      const std::size_t slash = r.find('/', pos);
      const std::string_view raw(r.data() + pos, (slash == std::string::npos ? r.size() : slash) - pos);
      // Unescaping comes after the split at '/', so "a~1b" names the single key "a/b" instead of
      // two levels.
      if (!unescape_pointer_token(raw, token)) return nullptr;
      at = select_token(at, token);
      if (at == nullptr) return nullptr;
      if (slash == std::string::npos) break;
      pos = slash + 1;
    }
    s = at;
  }
}

// Replaces each object whose reference cannot be resolved with the boolean true, which as a JSON
// Schema accepts any value. If node lies inside root, later references are resolved against the
// tree as already changed.
void JsonNode::drop_unresolved_refs(JsonNode& node, const JsonNode& root) {
  if (node.kind == JsonKind::object) {
    const JsonNode* ref = node.member("$ref");
    if (ref != nullptr && ref->kind == JsonKind::string && resolve_ref(&root, &node) == nullptr) {
      // Assigning a fresh node destroys the old members, so ref dangles from here on and must not
      // be read again.
      node = JsonNode{};
      node.kind = JsonKind::boolean;
      node.flag = true;
      return;
    }
    for (auto& m : node.members) drop_unresolved_refs(m.value, root);
  } else if (node.kind == JsonKind::array) {
    for (auto& item : node.items) drop_unresolved_refs(item, root);
  }
}

}  // namespace trevik::program::grammar
