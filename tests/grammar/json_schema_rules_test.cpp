// Strings, patterns, integer ranges, repetitions and tool-parameter rules.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "program/grammar/grammar_parser.h"
#include "program/grammar/json_node.h"
#include "program/grammar/json_schema.h"

namespace trevik::program::grammar {
namespace {

// Splits converter output into a map from rule name to body. Each line must hold the separator and
// end in a newline; without the last newline the position would wrap to 0 and the loop would start
// over. If a name occurs twice, the later body is kept.
std::map<std::string, std::string> rules_of(const std::string& grammar) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < grammar.size()) {
    const size_t eol = grammar.find('\n', pos);
    const std::string line = grammar.substr(pos, eol - pos);
    const size_t sep = line.find(" ::= ");
    // The separator is five characters long. Its first occurrence is used, so a body may contain
    // the same sequence.
    out[line.substr(0, sep)] = line.substr(sep + 5);
    pos = eol + 1;
  }
  return out;
}

SchemaDocument read(const std::string& text) {
  JsonNode node;
  std::string error;
  EXPECT_TRUE(parse_json_node(text, node, error)) << error;
  return read_schema(node);
}

// Converts {"type":"string","pattern":P} under `name`.
std::map<std::string, std::string> pattern_rules(const std::string& pattern, const std::string& name,
                                                 std::vector<std::string>* errors = nullptr) {
  JsonNode schema;
  std::string error;
  EXPECT_TRUE(parse_json_node(R"({"type":"string"})", schema, error));
  // The pattern is put into the node directly and not pasted into JSON text. It needs no JSON
  // escaping this way, and the tests can pass bytes that are not valid UTF-8.
  JsonNode p;
  p.kind = JsonKind::string;
  p.text = pattern;
  schema.set_member("pattern", p);
  const SchemaDocument d = read_schema(schema);
  SchemaConverter conv;
  const std::string ref = conv.add_rule_for(name, *d.root);
  if (errors != nullptr) *errors = conv.errors();
  if (conv.errors().empty()) {
    // The text parses as a grammar whose start rule is the pattern's rule.
    // Counts above 2000 pass the translation and are refused by the parser.
    std::string parse_error;
    // The converter may return another name than the one asked for, so root is linked to the
    // returned reference.
    const bool parsed = parse_grammar(conv.format_rules() + "root ::= " + ref + "\n", parse_error) != nullptr;
    if (pattern == "^a{3000}$") {
      EXPECT_EQ(parse_error, "grammar: repetition is too large");
    } else {
      EXPECT_TRUE(parsed) << pattern << parse_error;
    }
  }
  // The rules are returned even when errors were recorded, so that callers can check that no
  // helper rules were left behind.
  return rules_of(conv.format_rules());
}

// One pattern with the rules it must produce. Only the listed rules are compared; others in the
// output are ignored.
struct PatternCase {
  const char* pattern;
  const char* name;
  std::vector<std::pair<std::string, std::string>> rules;
};

// A set or a dot under a counted repetition moves into a helper rule named after the parent, as
// [A-Z]{2} under id gives id-1{2,2}. An equal set reuses its helper, so [ab]{2}[ab]{3} needs only
// p-1. Literals stay inline, and so do sets under a plus.
TEST(JsonSchemaPatterns, TranslateIntoGrammarRules) {
  // The dot matches neither line feed nor carriage return, so n and r are absent from its short
  // escapes. The u00 forms cover only control characters without a short escape: 8, 9, a, c and d
  // are left out after "0" because JSON writes them as \b, \t, \n, \f and \r.
  const std::string dot =
      R"([^"\\\x7F\x00-\x1F] | [\\] ([\"\\bft] | "u00" ("0" [01234567bBeEfF] | "1" [0123456789aAbBcCdDeEfF] | "7" [fF])))";
  const PatternCase cases[] = {
      {"^abc$", "code", {{"code", R"("\"" ("abc") "\"")"}}},
      {"^[A-Z]{2}-[0-9]+$", "id", {{"id", R"("\"" (id-1{2,2} "-" [0-9]+) "\"")"}, {"id-1", "[A-Z]"}}},
      {"^(a|bc)?$", "p", {{"p", R"("\"" (("a" | "bc")?) "\"")"}}},
      {"^ab*$", "p", {{"p", R"("\"" ("a" "b"*) "\"")"}}},
      {"^a*?$", "p", {{"p", R"("\"" ("a"*) "\"")"}}},
      {"^.{1,3}$", "s", {{"s", R"("\"" (s-1{1,3}) "\"")"}, {"s-1", "dot"}, {"dot", dot}}},
      {"^x{2}y{2}$", "p", {{"p", R"("\"" ("x"{2,2} "y"{2,2}) "\"")"}}},
      {R"(^\.$)", "p", {{"p", R"("\"" (".") "\"")"}}},
      {"^[.]$", "p", {{"p", R"("\"" ([.]) "\"")"}}},
      {R"(^\-$)", "p", {{"p", R"("\"" ("\-") "\"")"}}},
      {"^$", "p", {{"p", R"("\"" () "\"")"}}},
      {"^a{3000}$", "p", {{"p", R"("\"" ("a"{3000,3000}) "\"")"}}},
      {"^(?:ab)+$", "p", {{"p", R"("\"" (("ab")+) "\"")"}}},
      {"^[ab]{2}[ab]{3}[c]{1}$",
       "p",
       {{"p", R"("\"" (p-1{2,2} p-1{3,3} p-2{1,1}) "\"")"}, {"p-1", "[ab]"}, {"p-2", "[c]"}}},
      {"^é+ü$", "p", {{"p", R"("\"" ("é"+ "ü") "\"")"}}},
      // Characters JSON escapes are matched in their escaped forms only.
      {R"(^a"b$)", "p", {{"p", R"("\"" ("a\\\"b") "\"")"}}},
      {R"(^a\\b$)", "p", {{"p", R"("\"" ("a\\\\b") "\"")"}}},
      {R"(^\n\t\x01$)", "p", {{"p", R"("\"" ("\\n\\t\\u0001") "\"")"}}},
      {"^[^a]$",
       "p",
       {{"p",
         R"("\"" (([^"\\\x7F\x00-\x1Fa] | [\\] ([\"\\bfnrt] | "u00" ("0" [01234567bBeEfF] | "1" [0123456789aAbBcCdDeEfF] | "7" [fF])))) "\"")"}}},
      {R"(^["a-c]$)", "p", {{"p", R"("\"" (([a-c] | [\\] [\"])) "\"")"}}},
      {R"(^[\x00-\x1F]$)",
       "p",
       {{"p",
         R"("\"" (([\\] ([bfnrt] | "u00" ("0" [01234567bBeEfF] | "1" [0123456789aAbBcCdDeEfF])))) "\"")"}}},
  };
  for (const PatternCase& c : cases) {
    std::vector<std::string> errors;
    const auto rules = pattern_rules(c.pattern, c.name, &errors);
    EXPECT_TRUE(errors.empty()) << c.pattern;
    for (const auto& [name, body] : c.rules) {
      auto it = rules.find(name);
      // This has to be fatal, since the next check reads through the iterator.
      ASSERT_NE(it, rules.end()) << c.pattern << ": no rule " << name;
      EXPECT_EQ(it->second, body) << c.pattern << " rule " << name;
    }
  }
}

// A pattern outside the supported syntax widens to any string and records no error. This includes
// abc, which lacks the anchors, and a count one above the 32-bit maximum.
TEST(JsonSchemaPatterns, UnsupportedPatternsAcceptAnyStringAndLeaveNoRule) {
  for (const char* pattern : {R"(^\d+$)", "abc", "^a{,3}$", "^(?=a)b$", "^a^b$", "^a]$", "^a}$", "^a{2$",
                              "^a{1,2,3}$", "^a{x}$", "^[\\w]$", "^a[]+b$", "^[]$", "^a{2147483648}$", "^(.)+.{2}\\d$"}) {
    std::vector<std::string> errors;
    const auto rules = pattern_rules(pattern, "s", &errors);
    EXPECT_TRUE(errors.empty()) << pattern;
    EXPECT_EQ(rules.count("s"), 1u) << pattern;
    EXPECT_EQ(rules.at("s"), "string") << pattern;
    // The last pattern has a dot and a counted dot before the unsupported \d. Helper rules made on
    // the way there must be gone again once the translation gives up.
    EXPECT_EQ(rules.count("dot"), 0u) << pattern;
    EXPECT_EQ(rules.count("s-1"), 0u) << pattern;
  }
}

// Malformed patterns are errors, unlike the merely unsupported ones above. In ^a\$ the last
// character is taken as the end anchor, which leaves a lone backslash. The UTF-8 rows cover a
// cut-off sequence, an encoded surrogate and an overlong form.
TEST(JsonSchemaPatterns, InvalidPatternsRecordTheirMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {"^a{2,1}$", "repetition minimum exceeds maximum"},
      {"^(.)+.{2,1}$", "repetition minimum exceeds maximum"},
      {"^*a$", "nothing to repeat"},
      {"^a**$", "nothing to repeat"},
      {"^a|*$", "nothing to repeat"},
      {"^(a$", "unbalanced parentheses"},
      {"^a)$", "unbalanced parentheses"},
      {"^[ab$", "unterminated character class"},
      {R"(^a\$)", "trailing backslash"},
      {"^a\xC3$", "invalid UTF-8 in pattern"},
      {"^\xED\xA0\x80$", "invalid UTF-8 in pattern"},
      {"^\xC0\xAF$", "invalid UTF-8 in pattern"},
      {R"(^[\x00-\UFFFFFFFF]$)", R"(code point past U+10FFFF: \UFFFFFFFF)"},
      {R"(^a\U00110000$)", R"(code point past U+10FFFF: \U00110000)"},
  };
  for (const auto& [pattern, message] : cases) {
    std::vector<std::string> errors;
    const auto rules = pattern_rules(pattern, "s", &errors);
    // Exactly one message is expected, and the fatal check protects the access to the first
    // element below.
    ASSERT_EQ(errors.size(), 1u) << pattern;
    EXPECT_EQ(errors[0], std::string("Invalid pattern ") + pattern + ": " + message);
    EXPECT_EQ(rules.count("dot"), 0u);
  }
}

TEST(JsonSchemaPatterns, WideSetsConvertByTheirEnds) {
  // The whole code space in one set: converted from its ends, not point by point.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> errors;
  const auto rules = pattern_rules(R"(^[\x00-\U0010FFFF]$)", "s", &errors);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(errors.empty());
  EXPECT_LT(ms, 500.0);  // a guard against walking the range, not a speed goal
  // Everything from U+0080 on stays one range, written by its two ends.
  ASSERT_EQ(rules.count("s"), 1u);
  // The range before U+0080 starts at 5d, just after the backslash, and stops at 7e, just before
  // DEL, because those two characters cannot appear in raw form. The bytes that follow are U+0080
  // and U+10FFFF in UTF-8.
  EXPECT_NE(rules.at("s").find("\\x5d-\\x7e\xC2\x80-\xF4\x8F\xBF\xBF]"), std::string::npos) << rules.at("s");
}

// Grammar literals escape control characters, quotes and backslashes and pass other UTF-8 through
// unchanged. Newline and carriage return have short forms, while a tab is written as \x09.
TEST(JsonSchemaStrings, LiteralsAndNotStrings) {
  EXPECT_EQ(grammar_literal("\t\n\""), R"("\x09\n\"")");
  EXPECT_EQ(grammar_literal(""), R"("")");
  EXPECT_EQ(grammar_literal("a\\b\x7F\r\xC3\xA9"), "\"a\\\\b\\x7f\\r\xC3\xA9\"");
  // The length is given explicitly because the text starts with a zero byte, which would otherwise
  // end it at once.
  EXPECT_EQ(escape_controls(std::string("\x00\x1f a", 4)), R"(\x00\x1f a)");

  // Returns the rule for keys that are not declared. It works like a tree over the declared names:
  // each step either follows a name or leaves it with a different character, after which anything
  // may follow.
  auto additional_k = [](const std::string& props) {
    const SchemaDocument d =
        read(R"({"properties":)" + props + R"(,"additionalProperties":{"type":"null"}})");
    SchemaConverter conv;
    conv.add_rule_for("", *d.root);
    return rules_of(conv.format_rules()).at("additional-k");
  };
  // With both "" and a declared, the group has no question mark, so the empty key is refused, and
  // a must be followed by at least one more character.
  EXPECT_EQ(
      additional_k(R"({"":{},"a":{}})"),
      R"(["] ( [a] char+ | ([^"\\\x7F\x00-\x1Fa] | [\\] (["\\bfnrt] | "u" [0-9a-fA-F]{4})) char* ) ["])");
  EXPECT_EQ(additional_k(R"({"":{}})"), R"(["] char+ ["])");
  // The names are compared in their JSON form, so a"b is followed as a, backslash, quote, b. After
  // the backslash the other escapes have branches of their own.
  EXPECT_EQ(
      additional_k(R"({"a\"b":{}})"),
      R"(["] ( [a] ([\\] ([\"] ([b] char+ | ([^"\\\x7F\x00-\x1Fb] | [\\] (["\\bfnrt] | "u" [0-9a-fA-F]{4})) char*)? | [\\bfnrt] char* | "u" [0-9a-fA-F]{4} char*) | [^"\\\x7F\x00-\x1F] char*)? | ([^"\\\x7F\x00-\x1Fa] | [\\] (["\\bfnrt] | "u" [0-9a-fA-F]{4})) char* )? ["])");
  // The names share their first letter and therefore one branch. After a something must follow,
  // which excludes a itself, and after b at least one more character, which excludes ab. The empty
  // key is not declared, so the outer group is optional.
  EXPECT_EQ(
      additional_k(R"({"ab":{},"a":{}})"),
      R"(["] ( [a] ([b] char+ | ([^"\\\x7F\x00-\x1Fb] | [\\] (["\\bfnrt] | "u" [0-9a-fA-F]{4})) char*) | ([^"\\\x7F\x00-\x1Fa] | [\\] (["\\bfnrt] | "u" [0-9a-fA-F]{4})) char* )? ["])");
}

// Each character of an excluded name adds a nested group, so a name of 5000 characters would give
// an extremely deep rule. The converter records an error for it and does not throw.
TEST(JsonSchemaStrings, VeryLongExcludedNamesAreRefused) {
  const std::string name(5000, 'x');
  const SchemaDocument d = read(R"({"properties":{")" + name + R"(":{}},"additionalProperties":true})");
  SchemaConverter conv;
  conv.add_rule_for("", *d.root);
  ASSERT_EQ(conv.errors().size(), 1u);
  EXPECT_EQ(conv.errors()[0], "Property name too long to exclude from additional properties");
}

// The largest 32-bit value stands for no upper limit. With a separator the first item is written
// out and both counts drop by one: 2 to 5 items become one item and then 1 to 4 pairs of separator
// and item. A minimum of 0 makes the whole group optional, and 0 to 0 gives an empty text.
TEST(JsonSchemaNumbers, BuildRepetition) {
  const std::string sep = R"("," space)";
  struct Case {
    int32_t min, max;
    const char* with_sep;
    const char* without;
  } cases[] = {
      {0, 2147483647, R"((item ("," space item)*)?)", "char*"},
      {1, 2147483647, R"(item ("," space item)*)", "char+"},
      {2, 2147483647, R"(item ("," space item)+)", "char{2,}"},
      {0, 1, "item?", "char?"},
      {1, 1, "item ", "char{1,1}"},
      {0, 3, R"((item ("," space item){0,2})?)", "char{0,3}"},
      {2, 5, R"(item ("," space item){1,4})", "char{2,5}"},
      {0, 0, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_repetition("item", c.min, c.max, sep), c.with_sep) << c.min << "," << c.max;
    EXPECT_EQ(build_repetition("char", c.min, c.max, ""), c.without) << c.min << "," << c.max;
  }
  EXPECT_EQ(build_repetition("item", 3, 3, ""), "item{3,3}");
  // The three rows cover a negative minimum, a negative maximum and a minimum above the maximum.
  for (auto [min, max] : {std::pair{-1, 2}, {0, -1}, {3, 2}}) {
    try {
      build_repetition("x", min, max, "");
      // Reached only when the call did not throw; without this line a missing error would pass
      // unnoticed.
      ADD_FAILURE() << "no error for " << min << "," << max;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "invalid repetition bounds");
    }
  }
}

// Ranges are split by number of digits. From 5 to 123 this gives 5-9, then 10-99, then a 1
// followed by 00-23. Negative ranges are written as a minus sign and the range of magnitudes with
// its ends swapped, so -20 to -7 becomes 7 to 20.
TEST(JsonSchemaNumbers, IntegerRanges) {
  struct Case {
    bool has_min;
    int64_t min;
    bool has_max;
    int64_t max;
    const char* text;
  } cases[] = {
      {true, 5, true, 123, R"([5-9] | ([1-8] [0-9] | [9] [0-9]) | "1" ([0-1] [0-9] | [2] [0-3]))"},
      {true, 0, false, 0, "[0] | [1-9] [0-9]{0,15}"},
      {true, 7, false, 0, "[1-6] [0-9]{1,15} | [7-9] [0-9]{0,15}"},
      {true, 42, false, 0,
       "[1-3] [0-9]{2,15} | [4] ([0-1] [0-9]{1,14} | [2-9] [0-9]{0,14}) | [5-9] [0-9]{1,15}"},
      {true, -12, false, 0, R"("-" ([0-9] | "1" [0-2]) | [0] | [1-9] [0-9]{0,15})"},
      {false, 0, true, 30, R"("-" [1-9] [0-9]{0,15} | [0-9] | ([1-2] [0-9] | [3] "0"))"},
      {false, 0, true, -5, R"("-" ([0-4] [0-9]{1,15} | [5-9] [0-9]{0,15}))"},
      {true, -20, true, -7, R"("-" ([7-9] | ([1] [0-9] | [2] "0")))"},
      {true, -3, true, 15, R"("-" ([0-3]) | [0-9] | "1" [0-5])"},
      {true, 100, true, 999, R"(([1-8] [0-9]{2} | [9] ([0-8] [0-9] | [9] [0-9])))"},
      {true, 0, true, 0, R"("0")"},
      {true, 7, true, 7, R"("7")"},
  };
  for (const Case& c : cases) {
    std::string out;
    // The last argument limits the digits on an open side. A minimum of 7 allows [1-6] only with 1
    // to 15 more digits, since a single digit below 7 is too small, while [7-9] may stand alone.
    build_min_max_int(c.has_min, c.min, c.has_max, c.max, out, 16);
    EXPECT_EQ(out, c.text) << c.min << " " << c.max;
  }
  // Extreme bounds work on digit strings and stay small.
  std::string out;
  build_min_max_int(true, INT64_MIN, true, INT64_MAX, out, 16);
  EXPECT_LT(out.size(), 20000u);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(out.rfind("\"-\" (", 0), 0u);
  std::string big;
  // The bound already has more digits than the limit of 16, so the limit has to give way. A first
  // digit of 2 or more beats the leading 1 of the bound, and 18 further digits are then enough.
  build_min_max_int(true, 1234567890123456789, false, 0, big, 16);
  // A bound of 19 digits allows one digit more than itself.
  EXPECT_EQ(big.substr(big.size() - 18), "[2-9] [0-9]{18,19}") << big;
  for (auto [hmin, hmax, lo, hi, message] :
       {std::tuple{true, true, int64_t{5}, int64_t{4}, "minimum exceeds maximum"},
        std::tuple{false, false, int64_t{0}, int64_t{0},
                   "At least one of min_value or max_value must be set"}}) {
    std::string text;
    try {
      build_min_max_int(hmin, lo, hmax, hi, text, 16);
      ADD_FAILURE() << message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), message);
      // The bounds must be checked before anything is written, so that a failed call leaves the
      // output text empty.
      EXPECT_TRUE(text.empty());
    }
  }
}

// The rule param-str-N means that the last N characters match the first N of the marker. For </p>
// the characters <, / and p lead to the states 1, 2 and 3. Any other allowed character goes back
// to state 0, and so does an escape, because it breaks up the raw marker.
TEST(JsonSchemaParams, StringAutomatonForAnEndMarker) {
  SchemaConverter conv;
  conv.reset("</p>");
  const SchemaDocument d = read(R"({"type":"string"})");
  // An unconstrained string uses the shared rule, so no rule named v is made and the caller must
  // use the returned name.
  EXPECT_EQ(conv.add_rule_for("v", *d.root), "param-string");
  const auto r = rules_of(conv.format_rules());
  EXPECT_EQ(r.at("param-str-0"),
            R"("<" param-str-1 | [^"\\\x7F\x00-\x1F\x3c] param-str-0 | [\\] param-str-esc param-str-0 | "")");
  EXPECT_EQ(
      r.at("param-str-1"),
      R"("<" param-str-1 | "/" param-str-2 | [^"\\\x7F\x00-\x1F\x3c\x2f] param-str-0 | [\\] param-str-esc param-str-0 | "")");
  EXPECT_EQ(
      r.at("param-str-2"),
      R"("<" param-str-1 | "p" param-str-3 | [^"\\\x7F\x00-\x1F\x3c\x70] param-str-0 | [\\] param-str-esc param-str-0 | "")");
  // In the last state > would complete the marker. It is excluded from the set and has no branch
  // of its own, so it cannot be produced here.
  EXPECT_EQ(
      r.at("param-str-3"),
      R"("<" param-str-1 | [^"\\\x7F\x00-\x1F\x3c\x3e] param-str-0 | [\\] param-str-esc param-str-0 | "")");
  EXPECT_EQ(r.at("param-string"), R"("\"" param-str-0 "\"")");
  // The variant for a minimum length of 1 repeats the branches of state 0 without the empty one,
  // so the string cannot end at once.
  EXPECT_EQ(
      r.at("param-string-1"),
      R"("\"" ("<" param-str-1 | [^"\\\x7F\x00-\x1F\x3c] param-str-0 | [\\] param-str-esc param-str-0) "\"")");
  EXPECT_EQ(r.at("param-str-esc"), R"(["\\bfnrt] | "u" [0-9a-fA-F]{4})");
  EXPECT_EQ(conv.add_rule_for("w", *read(R"({"type":"string","minLength":1})").root), "param-string-1");
  // The name root is kept even though the shared rule would do, because the grammar needs a start
  // rule. Its body just points to the shared one.
  EXPECT_EQ(conv.add_rule_for("root", *d.root), "root");
  EXPECT_EQ(rules_of(conv.format_rules()).at("root"), "param-string");
}

// A marker of one character needs a single state that leaves this character out.
TEST(JsonSchemaParams, RepeatedAndNonAsciiMarkers) {
  SchemaConverter one;
  one.reset("|");
  one.add_rule_for("x", *read(R"({"type":"string"})").root);
  auto r = rules_of(one.format_rules());
  EXPECT_EQ(r.at("param-str-0"),
            R"([^"\\\x7F\x00-\x1F\x7c] param-str-0 | [\\] param-str-esc param-str-0 | "")");
  EXPECT_EQ(r.count("param-str-1"), 0u);

  SchemaConverter aab;
  aab.reset("aab");
  aab.add_rule_for("x", *read(R"({"type":"string"})").root);
  r = rules_of(aab.format_rules());
  // After aa another a keeps state 2, since the last two characters are still aa. Going back to
  // state 0 or 1 would forget this and let aaab through, which contains the marker.
  EXPECT_EQ(
      r.at("param-str-2"),
      R"("a" param-str-2 | [^"\\\x7F\x00-\x1F\x61\x62] param-str-0 | [\\] param-str-esc param-str-0 | "")");

  SchemaConverter uni;
  // These two bytes form one code point, and the automaton counts code points, so one state is
  // enough.
  uni.reset("\xC2\xBB");
  uni.add_rule_for("x", *read(R"({"type":"string"})").root);
  r = rules_of(uni.format_rules());
  EXPECT_EQ(r.at("param-str-0"),
            "[^\"\\\\\\x7F\\x00-\\x1F\xC2\xBB] param-str-0 | [\\\\] param-str-esc param-str-0 | \"\"");

  // Markers with forbidden characters or bad UTF-8 leave parameter mode off.
  for (const char* bad : {"a\"b", "a\\b", "\x01", "a\x7F", "\xC3", "\xC0\xAF"}) {
    SchemaConverter c;
    c.reset(bad);
    EXPECT_EQ(c.add_rule_for("x", *read(R"({"type":"string"})").root), "string") << bad;
  }
}

// In parameter mode the shared rules for strings, arrays, objects and values get versions with the
// param- prefix, so the marker is kept out of nested strings and object keys as well. Numbers,
// booleans and null go on using their ordinary rules.
TEST(JsonSchemaParams, CompositeRulesAndReservedNames) {
  SchemaConverter conv;
  conv.reset("</parameter>");
  EXPECT_EQ(conv.add_rule_for("x", *read("{}").root), "x");
  auto r = rules_of(conv.format_rules());
  EXPECT_EQ(r.at("x"), "param-value");
  EXPECT_EQ(r.at("param-value"), "param-object | param-array | param-string | number | boolean | null");
  EXPECT_EQ(
      r.at("param-object"),
      R"("{" space ( param-string ":" space param-value ("," space param-string ":" space param-value)* )? space "}")");
  EXPECT_EQ(r.at("param-array"), R"("[" space ( param-value ("," space param-value)* )? space "]")");
  // The marker has 12 characters, which gives the states 0 to 11 and no state 12.
  EXPECT_EQ(r.count("param-str-11"), 1u);
  EXPECT_EQ(r.count("param-str-12"), 0u);
  EXPECT_EQ(r.count("value"), 0u);
  EXPECT_EQ(
      r.at("param-str-11"),
      R"("<" param-str-1 | [^"\\\x7F\x00-\x1F\x3c\x3e] param-str-0 | [\\] param-str-esc param-str-0 | "")");
  const std::string before = conv.format_rules();
  // A plain array returns the shared rule directly, while a plain object gets a rule of its own
  // that only points to the shared one.
  EXPECT_EQ(conv.add_rule_for("y", *read(R"({"type":"array"})").root), "param-array");
  EXPECT_EQ(conv.add_rule_for("z", *read(R"({"type":"object"})").root), "z");
  EXPECT_EQ(rules_of(conv.format_rules()).at("z"), "param-object");
  // A requested name that is reserved gets a dash at the end. Otherwise the enum rule would take
  // the place of the shared rule that other rules refer to.
  EXPECT_EQ(conv.add_rule_for("param-object", *read(R"({"enum":[1]})").root), "param-object-");
  EXPECT_EQ(conv.add_rule_for("param-str-x", *read(R"({"enum":[1]})").root), "param-str-x-");

  for (const char* name :
       {"root", "string", "param-value", "param-str-7", "date-time-string", "integral-part"}) {
    EXPECT_TRUE(is_reserved_rule_name(name)) << name;
  }
  // Reservation goes by exact names and by the prefix with its final dash. So param-str-7 above is
  // reserved, but param-str and param-strings are free to use.
  for (const char* name : {"param-strings", "", "roots", "param-str"})
    EXPECT_FALSE(is_reserved_rule_name(name)) << name;
}

}  // namespace
}  // namespace trevik::program::grammar
