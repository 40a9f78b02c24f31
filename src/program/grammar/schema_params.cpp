// Tool-parameter rules: JSON values whose written text never contains the
// parameter's end marker. Strings go through a small automaton over the
// marker's code points (state i: the last i characters written are the
// marker's first i); objects, arrays and values are built from such strings.
#include <algorithm>
#include <unordered_set>

#include "program/grammar/schema_converter_impl.h"
#include "program/grammar/utf8.h"

// GCC 12 at -O3 reports a false -Wrestrict inside std::string's
// operator+(const char*, std::string&&) (GCC bug 105329).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace trevik::program::grammar {

namespace {


// Builds the grammar rules for parameter values and reserves the names these rules use.
// param_string_rule turns the marker in value_terminator into one rule per state, plus string
// rules with and without the empty string. param_rule_for puts object, array and value rules on
// top of them. Both write rule names straight into the rule text, reuse what the rules table
// already holds, and rebuild when it no longer does. The name set is filled once, on the first
// call.
const std::unordered_set<std::string>& reserved_names() {
  static const std::unordered_set<std::string> names = [] {
    std::unordered_set<std::string> s{"root",        "param-string", "param-string-1", "param-object",
                                      "param-array", "param-value",  "param-str-esc"};
    for (const auto& [name, rule] : primitive_rules()) s.insert(name);
    for (const auto& [name, rule] : string_format_rules()) s.insert(name);
    return s;
  }();
  return names;
}

}  // namespace

bool is_reserved_rule_name(std::string_view name) {
  if (reserved_names().count(std::string(name)) > 0) return true;
  // State rules are numbered up to the marker's length, so the whole prefix is reserved instead of
  // a list.
  return name.size() >= 10 && name.substr(0, 10) == "param-str-";
}

std::string SchemaConverter::Impl::param_string_rule(bool non_empty) {
  if (!param_string_name.empty() && rules.count(param_string_name) > 0) {
    return non_empty ? param_string1_name : param_string_name;
  }
  const std::vector<uint32_t>& t = value_terminator;
  const size_t f = t.size();
  std::vector<uint32_t> distinct;
  for (uint32_t c : t) {
    if (std::find(distinct.begin(), distinct.end(), c) == distinct.end()) distinct.push_back(c);
  }
  const std::string esc = add_rule("param-str-esc", R"(["\\bfnrt] | "u" [0-9a-fA-F]{4})");
  std::string first_step;
  for (size_t i = 0; i < f; ++i) {
    std::vector<std::string> alts;
    std::string excluded;
    for (uint32_t c : distinct) {
      // S = first i code points of the marker, then c.
      std::vector<uint32_t> seq(t.begin(), t.begin() + static_cast<ptrdiff_t>(i));
      seq.push_back(c);
      size_t k = std::min(f, i + 1);
      // Finds the longest start of the marker that ends the text written so far. For the marker
      // aab in state 2, an a gives aaa, whose last two characters keep state 2, while a b
      // completes the marker. With k at 0 the character needs no entry and falls to the default
      // set.
      for (; k >= 1; --k) {
        if (std::equal(t.begin(), t.begin() + static_cast<ptrdiff_t>(k), seq.end() - static_cast<ptrdiff_t>(k))) break;
      }
      if (k == 0) continue;
      if (c < 128) {
        static const char hex[] = "0123456789abcdef";
        excluded += std::string("\\x") + hex[c >> 4] + hex[c & 0xF];
      } else {
        append_utf8(excluded, c);
      }
      // A character that completes the marker is excluded from the default set and gets no
      // alternative, which is what makes it impossible at this point.
      if (k < f) {
        std::string lit = "\"";
        append_utf8(lit, c);
        alts.push_back(lit + "\" param-str-" + std::to_string(k));
      }
    }
    alts.push_back("[^\"\\\\\\x7F\\x00-\\x1F" + excluded + "] param-str-0");
    alts.push_back("[\\\\] " + esc + " param-str-0");
    std::string body;
    for (size_t a = 0; a < alts.size(); ++a) body += (a ? " | " : "") + alts[a];
    // Taken before the empty alternative is added, so param-string-1 demands at least one
    // character; in the state rules that alternative lets the string end.
    if (i == 0) first_step = body;
    body += " | \"\"";
    add_rule("param-str-" + std::to_string(i), body);
  }
  param_string_name = add_rule("param-string", "\"\\\"\" param-str-0 \"\\\"\"");
  param_string1_name = add_rule("param-string-1", "\"\\\"\" (" + first_step + ") \"\\\"\"");
  return non_empty ? param_string1_name : param_string_name;
}

std::string SchemaConverter::Impl::param_rule_for(const std::string& primitive) {
  if (primitive == "string") return param_string_rule(false);
  if (param_value_name.empty() || rules.count(param_value_name) == 0) {
    const std::string s = param_string_rule(false);
    const std::string n = add_primitive("number", primitive_rules().at("number"));
    const std::string b = add_primitive("boolean", primitive_rules().at("boolean"));
    const std::string u = add_primitive("null", primitive_rules().at("null"));
    // The three rules refer to one another by name, which lets values nest and needs add_rule to
    // keep the names as given.
    param_object_name = "param-object";
    param_array_name = "param-array";
    param_value_name = "param-value";
    add_rule("param-object", "\"{\" space ( " + s + " \":\" space param-value (\",\" space " + s +
                                 " \":\" space param-value)* )? space \"}\"");
    add_rule("param-array", "\"[\" space ( param-value (\",\" space param-value)* )? space \"]\"");
    add_rule("param-value", "param-object | param-array | " + s + " | " + n + " | " + b + " | " + u);
  }
  if (primitive == "object") return param_object_name;
  if (primitive == "array") return param_array_name;
  return param_value_name;
}

}  // namespace trevik::program::grammar
