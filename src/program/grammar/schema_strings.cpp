// String rules: literals, formats, patterns and "any string but these".
//
// Every rule here matches the JSON text of a string as written in the reply,
// quotes included. Characters that JSON does not allow raw inside a string
// (the quote, the backslash, control characters; DEL is kept escaped like the
// primitive "char" does) are matched only in their escaped forms, so every
// text these rules admit is valid JSON.
#include <map>

#include "program/grammar/schema_converter_impl.h"
#include "program/grammar/utf8.h"

// GCC 12 at -O3 reports a false -Wrestrict inside std::string's
// operator+(const char*, std::string&&) (GCC bug 105329).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace trevik::program::grammar {

namespace {

// Turns string constraints into grammar text that works on the written JSON form. pattern_to_rule
// runs a PatternReader over an anchored regular expression; its recursive sequence collects items,
// repetition rewrites the last one, and join_items makes the final text. Sets pass through
// json_safe_set, which replaces characters JSON must escape by their escaped spelling. not_strings
// puts the excluded names into a trie, and walk turns that into alternatives that leave the trie
// or go past a name's end. The rest supplies literals and a table of date and time formats.
constexpr int kMaxPatternDepth = 100;
// not_strings nests once per code point of the longest name.
constexpr size_t kMaxExcludedNameLength = 1000;

const char kHex[] = "0123456789abcdef";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The digits must have passed is_hex. Setting bit 0x20 folds upper case to lower, so F becomes f
// and gives 15; eight digits just fill the 32 bits.
uint32_t hex_value(const std::string& s, size_t from, size_t count) {
  uint32_t v = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = s[from + i];
    v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// A character that JSON text must escape inside a string (DEL included).
bool json_special(uint32_t cp) {
  return cp < 0x20 || cp == '"' || cp == '\\' || cp == 0x7F;
}

// The grammar-literal text (without the enclosing quotes) of the JSON escape
// of a special character.
std::string json_escape_literal(uint32_t cp) {
  switch (cp) {
    case '"':
      // Escaped twice, for C++ and for the grammar: the returned text is three backslashes and a
      // quote, which the grammar reads as a backslash followed by a quote.
      return "\\\\\\\"";
    case '\\':
      return "\\\\\\\\";
    case 0x08:
      return "\\\\b";
    case 0x0C:
      return "\\\\f";
    case 0x0A:
      return "\\\\n";
    case 0x0D:
      return "\\\\r";
    case 0x09:
      return "\\\\t";
    default:
      return std::string("\\\\u00") + kHex[(cp >> 4) & 0xF] + kHex[cp & 0xF];
  }
}

// Grammar text matching the JSON escapes of the special characters that
// `wanted` selects: a backslash, then the short escape letter or u and four
// hex digits (letters in either case). Empty when none is wanted.
template <typename Wanted>
std::string json_escape_group(Wanted wanted) {
  std::string short_set;
  const std::pair<uint32_t, char> shorts[] = {{'"', '"'},  {'\\', '\\'}, {0x08, 'b'}, {0x0C, 'f'},
                                              {0x0A, 'n'}, {0x0D, 'r'},  {0x09, 't'}};
  for (const auto& [cp, letter] : shorts) {
    if (!wanted(cp)) continue;
    if (letter == '"') {
      short_set += "\\\"";
    } else if (letter == '\\') {
      short_set += "\\\\";
    } else {
      short_set += letter;
    }
  }
  std::vector<std::string> u_alts;
  // Covers 0x00 to 0x1F and 0x7F by their first hex digit. Characters with a short escape are
  // skipped below, so a newline is accepted in the short form only and not as u000a.
  for (uint32_t high : {0u, 1u, 7u}) {
    std::string digits;
    for (uint32_t low = 0; low < 16; ++low) {
      const uint32_t cp = high * 16 + low;
      if (high == 7 && low != 15) continue;
      const bool has_short = cp == 0x08 || cp == 0x0C || cp == 0x0A || cp == 0x0D || cp == 0x09;
      if (has_short || !wanted(cp)) continue;
      digits += kHex[low];
      if (low >= 10) digits += static_cast<char>(kHex[low] - 'a' + 'A');
    }
    if (!digits.empty()) u_alts.push_back("\"" + std::string(1, kHex[high]) + "\" [" + digits + "]");
  }
  // When all but newline and carriage return are wanted, the result is a backslash followed either
  // by a quote, a backslash, b, f or t, or by u00 and one of the rows 0, 1 and 7, where row 0
  // lists 0 to 7, b, e and f.
  std::vector<std::string> alts;
  if (!short_set.empty()) alts.push_back("[" + short_set + "]");
  if (!u_alts.empty()) {
    std::string u = "\"u00\" ";
    if (u_alts.size() == 1) {
      u += u_alts[0];
    } else {
      u += "(";
      for (size_t i = 0; i < u_alts.size(); ++i) u += (i ? " | " : "") + u_alts[i];
      u += ")";
    }
    alts.push_back(u);
  }
  if (alts.empty()) return "";
  if (alts.size() == 1) return "[\\\\] " + alts[0];
  return "[\\\\] (" + alts[0] + " | " + alts[1] + ")";
}

// A code point as a member of a grammar character set.
std::string set_member(uint32_t cp) {
  if (cp < 0x80) {
    const char c = static_cast<char>(cp);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return std::string(1, c);
    // Punctuation is written in hex so that a hyphen, a bracket or a caret cannot act as set
    // syntax.
    return std::string("\\x") + kHex[cp >> 4] + kHex[cp & 0xF];
  }
  std::string out;
  append_utf8(out, cp);
  return out;
}

bool is_regex_special(char c) {
  switch (c) {
    case '$':
    case '(':
    case ')':
    case '*':
    case '+':
    case '.':
    case '?':
    case '[':
    case ']':
    case '^':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}

// Length of an escape that can be copied into the grammar unchanged, or 0 when it is incomplete or
// unknown. After a backslash, x41 gives 4, while d, or x4 at the end of the text, gives 0.
// escape_value relies on a nonzero result.
size_t escape_length(const std::string& text, size_t i) {
  if (i + 1 >= text.size() || text[i] != '\\') return 0;
  const char c = text[i + 1];
  switch (c) {
    case '"':
    case '-':
    case '[':
    case '\\':
    case ']':
    case 'n':
    case 'r':
    case 't':
      return 2;
    default:
      break;
  }
  size_t digits = c == 'x' ? 2 : c == 'u' ? 4 : c == 'U' ? 8 : 0;
  if (digits == 0 || i + 2 + digits > text.size()) return 0;
  for (size_t k = 0; k < digits; ++k) {
    if (!is_hex(text[i + 2 + k])) return 0;
  }
  return 2 + digits;
}

// The code point of an escape that escape_length accepted.
uint32_t escape_value(const std::string& text, size_t i, size_t n) {
  const char c = text[i + 1];
  switch (c) {
    case 'n':
      return 0x0A;
    case 'r':
      return 0x0D;
    case 't':
      return 0x09;
    case 'x':
    case 'u':
    case 'U':
      return hex_value(text, i + 2, n - 2);
    default:
      return static_cast<unsigned char>(c);
  }
}

// Decodes one UTF-8 character of a pattern; 0 length when malformed.
size_t pattern_utf8(const std::string& s, size_t i, uint32_t* cp) {
  const auto lead = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t v;
  uint32_t min;
  if (lead < 0x80) {
    *cp = lead;
    return 1;
  } else if (lead >= 0xC0 && lead <= 0xDF) {
    len = 2, v = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, v = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF7) {
    len = 4, v = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < 0x80 || b > 0xBF) return 0;
    v = (v << 6) | (b & 0x3F);
  }
  // The minimum per length rejects overlong forms: the bytes C0 80 decode to 0, below 0x80.
  // Surrogates and values past 0x10FFFF fail too, and cp then keeps its old value.
  if (v < min || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return 0;
  *cp = v;
  return len;
}

// One piece of a sequence. With literal set, text is the inside of a quoted literal without its
// quotes, so neighbours can still be merged; otherwise it is finished grammar text, including the
// bare bar between alternatives.
struct PatternItem {
  std::string text;
  bool literal;
};

std::string rule_text(const PatternItem& item) {
  return item.literal ? "\"" + item.text + "\"" : item.text;
}

// Merging waits until the sequence is complete, because a repetition binds to the last character
// alone. Thus ab* keeps a and the repeated b apart, while abc becomes one literal.
PatternItem join_items(const std::vector<PatternItem>& items) {
  std::vector<PatternItem> merged;
  for (const PatternItem& it : items) {
    if (it.literal && !merged.empty() && merged.back().literal) {
      merged.back().text += it.text;
    } else {
      merged.push_back(it);
    }
  }
  std::string out;
  for (size_t i = 0; i < merged.size(); ++i) {
    if (i > 0) out += " ";
    out += rule_text(merged[i]);
  }
  return {out, false};
}

// The grammar text of one set written in the pattern (validated already),
// made safe for JSON strings.
std::string json_safe_set(const std::string& set_text) {
  // Parse the members into ranges, as the grammar reads them.
  size_t i = 1;
  const bool negated = set_text.size() > 1 && set_text[1] == '^';
  if (negated) ++i;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  const size_t close = set_text.size() - 1;
  auto read_char = [&](size_t& p) -> uint32_t {
    if (set_text[p] == '\\') {
      const size_t n = escape_length(set_text, p);
      const uint32_t v = escape_value(set_text, p, n);
      p += n;
      return v;
    }
    uint32_t cp = 0;
    size_t n = pattern_utf8(set_text, p, &cp);
    if (n == 0) {
      cp = static_cast<unsigned char>(set_text[p]);
      n = 1;
    }
    p += n;
    return cp;
  };
  while (i < close) {
    const uint32_t lo = read_char(i);
    uint32_t hi = lo;
    // A hyphen makes a range only when another member follows it; in [a-] it is a member itself.
    if (i + 1 < close && set_text[i] == '-') {
      ++i;
      hi = read_char(i);
    }
    ranges.emplace_back(lo, hi);
  }
  auto member = [&](uint32_t cp) {
    for (const auto& [lo, hi] : ranges) {
      if (lo <= cp && cp <= hi) return true;
    }
    return false;
  };
  if (negated) {
    // The special characters join the excluded ones, since none may appear raw. Those the set did
    // not name are then admitted through their escapes, so [^a] still accepts a newline written as
    // an escape. The text taken from the third character on includes the closing bracket.
    const std::string raw = "[^\"\\\\\\x7F\\x00-\\x1F" + set_text.substr(2);
    const std::string esc = json_escape_group([&](uint32_t cp) { return !member(cp); });
    return esc.empty() ? raw : "(" + raw + " | " + esc + ")";
  }
  bool any_special = false;
  for (uint32_t cp = 0; cp < 0x80; ++cp) {
    if (json_special(cp) && member(cp)) any_special = true;
  }
  if (!any_special) return set_text;
  std::string raw;
  // Cuts each range around its special characters. The range 0x20 to 0x23 contains the quote,
  // 0x22, so raw receives 0x20 to 0x21 and then 0x23, and the quote comes back through the escape
  // group.
  for (const auto& [lo, hi] : ranges) {
    uint32_t a = lo;
    while (a <= hi) {
      if (json_special(a)) {
        ++a;
        continue;
      }
      // Only code points below 0x80 are special: past them the run reaches the range's end.
      uint32_t b = a >= 0x80 ? hi : a;
      while (b < hi && b < 0x7F && !json_special(b + 1)) ++b;
      raw += set_member(a);
      if (b > a) raw += "-" + set_member(b);
      if (b == hi) break;
      a = b + 1;
    }
  }
  const std::string esc = json_escape_group(member);
  // Happens when the members are all special, as in a set holding just a newline; an empty bracket
  // pair must not be written.
  if (raw.empty()) return "(" + esc + ")";
  return "([" + raw + "] | " + esc + ")";
}

// Reads one pattern with a single cursor shared by all nested sequence calls. end lies before the
// closing anchor, and depth counts the groups still open. repeats maps item text to the helper
// rule made for it, so equal items repeated in one pattern share a rule. The converter and the
// pattern are held by reference and must outlive the reader.
struct PatternReader {
  SchemaConverter::Impl& impl;
  const std::string& s;
  std::string rule_name;
  size_t pos;
  size_t end;
  int depth = 0;
  std::map<std::string, std::string> repeats;

  // Collects items until the matching closing parenthesis or the end of the pattern; an opening
  // parenthesis starts a nested call. A group left open returns normally with depth above zero,
  // and pattern_to_rule rejects it afterwards.
  PatternItem sequence() {
    std::vector<PatternItem> items;
    bool just_repeated = false;
    auto check_repeatable = [&]() {
      // A bare bar is not repeatable, but an escaped one is, being literal. just_repeated rejects
      // a second operator, as in a**.
      if (items.empty() || (!items.back().literal && items.back().text == "|") || just_repeated) {
        throw invalid_pattern("nothing to repeat");
      }
    };
    while (pos < end) {
      const char c = s[pos];
      if (c == '^' || c == '$') throw unsupported_pattern("anchor inside the pattern");
      if (c == '(') {
        ++pos;
        if (pos < end && s[pos] == '?') {
          if (pos + 1 < end && s[pos + 1] == ':') {
            pos += 2;
          } else {
            throw unsupported_pattern("unsupported group syntax");
          }
        }
        if (++depth > kMaxPatternDepth) throw unsupported_pattern("pattern nesting too deep");
        const PatternItem inner = sequence();
        items.push_back({"(" + inner.text + ")", false});
        just_repeated = false;
      } else if (c == ')') {
        ++pos;
        if (depth == 0) throw invalid_pattern("unbalanced parentheses");
        --depth;
        return join_items(items);
      } else if (c == '*' || c == '+' || c == '?') {
        check_repeatable();
        items.back() = {rule_text(items.back()) + c, false};
        ++pos;
        // The lazy mark is dropped: it affects which match is preferred, not which whole texts
        // match.
        if (pos < end && s[pos] == '?') ++pos;
        just_repeated = true;
      } else if (c == '{') {
        repetition(items, just_repeated);
        just_repeated = true;
      } else if (c == '.') {
        // Raw line breaks are excluded with the other control characters; the predicate also
        // leaves out their escapes, as a dot does not match a line break.
        const std::string any = json_escape_group([](uint32_t cp) { return cp != 0x0A && cp != 0x0D; });
        items.push_back({impl.add_rule("dot", "[^\"\\\\\\x7F\\x00-\\x1F] | " + any), false});
        ++pos;
        just_repeated = false;
      } else if (c == '[') {
        const size_t start = pos;
        std::string set = "[";
        ++pos;
        for (;;) {
          if (pos >= end) throw invalid_pattern("unterminated character class");
          if (s[pos] == ']') {
            // "[]" matches nothing; the grammar has no such item, so treat it like other unsupported forms.
            if (set == "[") throw unsupported_pattern("empty character class");
            break;
          }
          if (s[pos] == '\\') {
            const size_t n = escape_length(s.substr(0, end), pos);
            if (n == 0) {
              throw unsupported_pattern("unsupported escape in character class: " +
                                        s.substr(pos, pos + 1 < end ? 2 : 1));
            }
            if (escape_value(s, pos, n) > 0x10FFFF) {
              throw invalid_pattern("code point past U+10FFFF: " + s.substr(pos, n));
            }
            set += s.substr(pos, n);
            pos += n;
          } else {
            set += escape_controls(std::string_view(&s[pos], 1));
            ++pos;
          }
        }
        set += "]";
        ++pos;
        (void)start;
        items.push_back({json_safe_set(set), false});
        just_repeated = false;
      } else if (c == '|') {
        items.push_back({"|", false});
        ++pos;
        just_repeated = false;
      } else if (c == '\\') {
        // Also catches a pattern whose final dollar sign is escaped, because that sign has been
        // cut off as the anchor.
        if (pos + 1 >= end) throw invalid_pattern("trailing backslash");
        const char b = s[pos + 1];
        if (is_regex_special(b)) {
          items.push_back({std::string(1, b), true});
          pos += 2;
        } else {
          const std::string body = s.substr(0, end);
          const size_t n = escape_length(body, pos);
          if (n == 0) throw unsupported_pattern("unsupported escape: " + s.substr(pos, 2));
          const uint32_t v = escape_value(body, pos, n);
          if (v > 0x10FFFF) throw invalid_pattern("code point past U+10FFFF: " + s.substr(pos, n));
          // A newline escape in the pattern has to match a backslash and an n in the reply,
          // because the raw character is not allowed there.
          if (json_special(v)) {
            items.push_back({json_escape_literal(v), true});
          } else {
            items.push_back({s.substr(pos, n), true});
          }
          pos += n;
        }
        just_repeated = false;
      } else if (c == ']' || c == '}') {
        throw unsupported_pattern(std::string("unsupported character: ") + c);
      } else {
        uint32_t cp = 0;
        const size_t n = pattern_utf8(s.substr(0, end), pos, &cp);
        if (n == 0) throw invalid_pattern("invalid UTF-8 in pattern");
        if (json_special(cp)) {
          items.push_back({json_escape_literal(cp), true});
        } else {
          items.push_back({s.substr(pos, n), true});
        }
        pos += n;
        just_repeated = false;
      }
    }
    return join_items(items);
  }

  // Handles counts in curly brackets, with pos at the opening one. {3} sets both limits to 3,
  // {2,5} sets them separately, and {3,} leaves the upper one at the value build_repetition takes
  // as unbounded. {,5} is refused because the first count is required.
  void repetition(std::vector<PatternItem>& items, bool just_repeated) {
    const size_t close = s.find('}', pos);
    if (close == std::string::npos || close >= end) throw unsupported_pattern("unterminated curly brackets");
    const std::string inside = s.substr(pos + 1, close - pos - 1);
    pos = close + 1;
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      const size_t comma = inside.find(',', start);
      parts.push_back(inside.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    auto number = [](const std::string& t, bool allow_empty, int64_t* out) {
      if (t.empty()) return allow_empty;
      // Ten digits cannot overflow 64 bits, and the check against 2147483647 makes the later casts
      // to int32_t exact.
      if (t.size() > 10) return false;
      int64_t v = 0;
      for (char ch : t) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + (ch - '0');
      }
      if (v > 2147483647) return false;
      *out = v;
      return true;
    };
    int64_t min = 0;
    int64_t max = 2147483647;
    if (parts.size() > 2) {
      // Every count is checked before the number of counts.
      for (const std::string& p : parts) {
        int64_t v;
        if (!number(p, false, &v)) throw unsupported_pattern("invalid number in curly brackets");
      }
      throw unsupported_pattern("wrong number of values in curly brackets");
    }
    if (!number(parts[0], false, &min)) throw unsupported_pattern("invalid number in curly brackets");
    if (parts.size() == 1) {
      max = min;
    } else if (!parts[1].empty()) {
      if (!number(parts[1], false, &max)) throw unsupported_pattern("invalid number in curly brackets");
      if (max < min) throw invalid_pattern("repetition minimum exceeds maximum");
    }
    if (items.empty() || (!items.back().literal && items.back().text == "|") || just_repeated) {
      throw invalid_pattern("nothing to repeat");
    }
    std::string unit;
    if (items.back().literal) {
      unit = "\"" + items.back().text + "\"";
    } else {
      // Non-literal text gets a rule of its own, so the count applies to a single name. For a
      // rule_name of r the names asked for are r-1, r-2 and so on.
      auto it = repeats.find(items.back().text);
      if (it == repeats.end()) {
        const std::string name =
            impl.add_rule(rule_name + "-" + std::to_string(repeats.size() + 1), items.back().text);
        it = repeats.emplace(items.back().text, name).first;
      }
      unit = it->second;
    }
    items.back() = {build_repetition(unit, static_cast<int32_t>(min), static_cast<int32_t>(max), ""), false};
    if (pos < end && s[pos] == '?') ++pos;
  }
};

// Prefix tree of the excluded names, by code point. Children are indices, not pointers, since
// nodes move when the vector grows. Node 0 is the root and stands for the empty name; end stays -1
// unless a name stops there.
struct StringTrie {
  struct Node {
    std::map<uint32_t, size_t> children;
    int32_t end = -1;
  };
  std::vector<Node> nodes{Node{}};
};

std::string trie_member(uint32_t c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '-':
      return "\\-";
    case '[':
      return "\\[";
    case '\\':
      return "\\\\";
    case ']':
      return "\\]";
    case '^':
      return "\\x5e";
    default: {
      std::string out;
      append_utf8(out, c);
      return escape_controls(out);
    }
  }
}

enum class WalkMode { normal, escaped, hex };

// Returns alternatives for nonempty texts that continue from this node without finishing as an
// excluded name. Child nodes are followed, and further alternatives leave the trie, after which
// c_rule may repeat freely. For the name ab the results are a alone, ab with at least one more
// character, a then something else, or a different first character. mode tells whether the next
// character is plain, follows a backslash, or is one of the hex_left digits of a u escape.
std::string walk(const StringTrie& trie, size_t index, WalkMode mode, int hex_left,
                 const std::string& c_rule) {
  const StringTrie::Node& node = trie.nodes[index];
  std::vector<std::string> alts;
  for (const auto& [c, k] : node.children) {
    const StringTrie::Node& child = trie.nodes[k];
    std::string a = "[" + trie_member(c) + "]";
    if (mode == WalkMode::escaped && c == 'u') {
      a += " (" + walk(trie, k, WalkMode::hex, 4, c_rule) + ")";
    } else if (mode == WalkMode::normal && c == '\\') {
      a += " (" + walk(trie, k, WalkMode::escaped, 0, c_rule) + ")";
    } else if (mode == WalkMode::hex && hex_left >= 2) {
      a += " (" + walk(trie, k, WalkMode::hex, hex_left - 1, c_rule) + ")";
    } else if (!child.children.empty()) {
      a += " (" + walk(trie, k, WalkMode::normal, 0, c_rule) + ")";
      // The text may stop at this child if no name ends there. Children inside an unfinished
      // escape get no such option, as half an escape is not valid JSON.
      if (child.end == -1) a += "?";
    } else {
      a += " " + c_rule + "+";
    }
    alts.push_back(a);
  }
  std::string out;
  for (size_t i = 0; i < alts.size(); ++i) out += (i ? " | " : "") + alts[i];
  auto more = [&](const std::string& alt) { out += (out.empty() ? "" : " | ") + alt; };
  if (mode == WalkMode::normal) {
    std::string l;
    bool has_backslash = false;
    for (const auto& [c, k] : node.children) {
      (void)k;
      // A backslash child already leads to the escaped mode, which lists the remaining escapes.
      // Offering all escapes here as well would let an excluded name through.
      if (c == '\\') has_backslash = true;
      if (c == '\\' || c < 0x20 || c == '"' || c == 0x7F) continue;
      l += trie_member(c);
    }
    if (has_backslash) {
      more("[^\"\\\\\\x7F\\x00-\\x1F" + l + "] " + c_rule + "*");
    } else {
      more("([^\"\\\\\\x7F\\x00-\\x1F" + l + "] | [\\\\] ([\"\\\\bfnrt] | \"u\" [0-9a-fA-F]{4})) " + c_rule +
           "*");
    }
  } else if (mode == WalkMode::escaped) {
    std::string m;
    for (char c : std::string("\"\\bfnrt")) {
      if (node.children.count(static_cast<unsigned char>(c)) == 0)
        m += trie_member(static_cast<unsigned char>(c));
    }
    if (!m.empty()) more("[" + m + "] " + c_rule + "*");
    if (node.children.count('u') == 0) more("\"u\" [0-9a-fA-F]{4} " + c_rule + "*");
  } else {
    std::string h;
    for (char c : std::string("0123456789abcdefABCDEF")) {
      if (node.children.count(static_cast<unsigned char>(c)) == 0) h += c;
    }
    if (!h.empty()) {
      std::string a = "[" + h + "]";
      if (hex_left >= 2) a += " [0-9a-fA-F]{" + std::to_string(hex_left - 1) + "}";
      a += " " + c_rule + "*";
      more(a);
    }
  }
  return out;
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string grammar_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += escape_controls(std::string_view(&c, 1));
        break;
    }
  }
  return out + "\"";
}

std::string json_value_literal(const JsonNode& value) {
  return grammar_literal(value.to_text());
}

// An entry pairs rule text with the names of the entries it refers to, as date-time does with date
// and time. The string variants add the JSON quotes.
const std::map<std::string, BuiltinRule>& string_format_rules() {
  static const std::map<std::string, BuiltinRule> table = {
      {"date", {R"([0-9]{4} "-" ( "0" [1-9] | "1" [0-2] ) "-" ( "0" [1-9] | [1-2] [0-9] | "3" [0-1] ))", {}}},
      {"time",
       {R"(([01] [0-9] | "2" [0-3]) ":" [0-5] [0-9] ":" [0-5] [0-9] ( "." [0-9]{3} )? ( "Z" | ( "+" | "-" ) ( [01] [0-9] | "2" [0-3] ) ":" [0-5] [0-9] ))",
        {}}},
      {"date-time", {R"(date "T" time)", {"date", "time"}}},
      {"date-string", {R"("\"" date "\"")", {"date"}}},
      {"time-string", {R"("\"" time "\"")", {"time"}}},
      {"date-time-string", {R"("\"" date-time "\"")", {"date-time"}}},
  };
  return table;
}

std::string SchemaConverter::Impl::pattern_to_rule(const std::string& pattern, const std::string& rule_name) {
  if (pattern.size() < 2 || pattern.front() != '^' || pattern.back() != '$') {
    throw unsupported_pattern("not anchored with '^' and '$'");
  }
  PatternReader reader{*this, pattern, rule_name, 1, pattern.size() - 1, 0, {}};
  const PatternItem item = reader.sequence();
  if (reader.depth != 0) throw invalid_pattern("unbalanced parentheses");
  // The parentheses hold all top-level alternatives between the two quotes.
  return add_rule(rule_name, "\"\\\"\" (" + item.text + ") \"\\\"\"");
}

// Returns rule text for a quoted string other than the given names as json_quote writes them, and
// requests the char rule on the way. A name that is too long records an error and gives an empty
// text, so callers have to look at errors as well.
std::string SchemaConverter::Impl::not_strings(const std::vector<std::string>& names) {
  StringTrie trie;
  int32_t ended = 0;
  for (const std::string& name : names) {
    const std::string quoted = json_quote(name);
    const std::string escaped = quoted.substr(1, quoted.size() - 2);
    std::vector<uint32_t> cps;
    size_t i = 0;
    while (i < escaped.size()) {
      uint32_t cp = 0;
      const size_t n = pattern_utf8(escaped, i, &cp);
      if (n == 0) break;
      cps.push_back(cp);
      i += n;
    }
    if (cps.size() > kMaxExcludedNameLength) {
      errors.push_back("Property name too long to exclude from additional properties");
      return "";
    }
    size_t node = 0;
    for (uint32_t cp : cps) {
      auto it = trie.nodes[node].children.find(cp);
      if (it != trie.nodes[node].children.end()) {
        node = it->second;
      } else {
        // The node is looked up again by index after the push, since growing the vector can
        // invalidate references into it.
        trie.nodes.push_back({});
        trie.nodes[node].children[cp] = trie.nodes.size() - 1;
        node = trie.nodes.size() - 1;
      }
    }
    if (trie.nodes[node].end == -1) trie.nodes[node].end = ended;
    ++ended;
  }
  const std::string c = primitive_rule("char");
  const StringTrie::Node& root = trie.nodes[0];
  if (!root.children.empty()) {
    // The question mark admits the empty string unless the empty name is excluded; walk itself
    // covers nonempty texts only.
    return "[\"] ( " + walk(trie, 0, WalkMode::normal, 0, c) + " )" + (root.end == -1 ? "?" : "") + " [\"]";
  }
  return "[\"] " + c + (root.end == -1 ? "*" : "+") + " [\"]";
}

}  // namespace trevik::program::grammar
