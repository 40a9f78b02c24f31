/*
 * Feeds grammar texts to the parser and checks either the compiled tables or the exact error
 * message. A successful parse gives one flat element array, an offset per rule into it, a
 * name-to-id map, and a split of the code points into classes. Two helpers wrap the parse, one for
 * texts that may fail and one for texts that must pass, and a third cuts a single rule out of the
 * flat array. The later tests cover expansion limits, token lookup through a callback, and very
 * large inputs.
 */
#include "program/grammar/grammar_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trevik::program::grammar {
namespace {

using K = ElementKind;

// Folds success into the string "(ok)", so accepted and rejected texts can be compared in the same
// way. A rejected text must also leave a message behind, or the check here fails.
std::string parse_error(const std::string& text) {
  std::string error;
  auto g = parse_grammar(text, error);
  if (g) return "(ok)";
  EXPECT_FALSE(error.empty());
  return error;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so need a void function.
// After a failed parse the null pointer still goes back to the caller.
std::shared_ptr<const Grammar> parse_ok(const std::string& text) {
  std::string error;
  auto g = parse_grammar(text, error);
  EXPECT_TRUE(g) << text << ": " << error;
  EXPECT_TRUE(error.empty());
  return g;
}

// Copies from the rule's offset up to and including its end element. Alternatives sit inside the
// rule, separated by alt, so alt doesn't stop the copy. The loop has no other bound and relies on
// each rule being closed by end. An unknown name throws from at().
std::vector<GrammarElement> rule_of(const Grammar& g, const std::string& name) {
  const std::uint32_t id = g.rule_ids.at(name);
  std::vector<GrammarElement> out;
  for (std::size_t i = g.rule_offsets[id];; ++i) {
    out.push_back(g.elements[i]);
    if (g.elements[i].kind == K::end) break;
  }
  return out;
}

GrammarElement E(K k, std::uint32_t v = 0) { return {k, v}; }

TEST(GrammarParser, WorkedExample) {
  auto g = parse_ok("root ::= \"a\" [0-9]{1,3} (\"x\" | y)*\ny ::= \"y\"");
  ASSERT_TRUE(g);
  // Generated rules take the root's name plus their own id, from the same counter as written
  // rules. That's why y, first met inside the group, gets 4 and the star's rule becomes root_5.
  const std::map<std::string, std::uint32_t> names = {{"root", 0}, {"root_1", 1}, {"root_2", 2},
                                                      {"root_3", 3}, {"y", 4},      {"root_5", 5}};
  EXPECT_EQ(g->rule_ids, names);
  EXPECT_EQ(g->root, 0u);
  // Listed in id order. {1,3} becomes one inline copy plus a reference to rule 2, which is a digit
  // then rule 1, or nothing; rule 1 is a digit or nothing. That gives 1 + 1 + 1 = 3 digits at
  // most. The star is rule 5: the group, then itself, or nothing.
  const std::vector<std::vector<GrammarElement>> rules = {
      {E(K::char_, 'a'), E(K::char_, '0'), E(K::range_upper, '9'), E(K::rule_ref, 2), E(K::rule_ref, 5),
       E(K::end)},
      {E(K::char_, '0'), E(K::range_upper, '9'), E(K::alt), E(K::end)},
      {E(K::char_, '0'), E(K::range_upper, '9'), E(K::rule_ref, 1), E(K::alt), E(K::end)},
      {E(K::char_, 'x'), E(K::alt), E(K::rule_ref, 4), E(K::end)},
      {E(K::char_, 'y'), E(K::end)},
      {E(K::rule_ref, 3), E(K::rule_ref, 5), E(K::alt), E(K::end)},
  };
  std::vector<GrammarElement> all;
  std::vector<std::uint32_t> offsets;
  // Rebuilds the flat layout by noting the running size before each append. Rule lengths 6, 4, 5,
  // 4, 2, 4 give offsets 0, 6, 10, 15, 19, 21.
  for (const auto& r : rules) {
    offsets.push_back(static_cast<std::uint32_t>(all.size()));
    all.insert(all.end(), r.begin(), r.end());
  }
  EXPECT_EQ(g->elements, all);
  EXPECT_EQ(g->rule_offsets, offsets);
  // A class begins at each member's first code point and again just past its last: '0' is 48 and
  // '9' is 57, so 48 and 58 both appear. '{' is 123, which falls in the class from 122 to 127,
  // index 7. Everything from 128 up shares class 8, as no member is that high.
  const std::vector<std::uint32_t> starts = {0, 48, 58, 97, 98, 120, 121, 122, 128};
  EXPECT_EQ(g->class_starts, starts);
  EXPECT_EQ(g->class_count, 9);
  EXPECT_EQ(g->first_high_class, 8);
  EXPECT_TRUE(g->high_class_starts.empty());
  EXPECT_EQ(g->class_of('5'), 1);
  EXPECT_EQ(g->class_of('a'), 3);
  EXPECT_EQ(g->class_of('{'), 7);
  EXPECT_EQ(g->class_of(0x10FFFF), 8);
}

struct ErrorCase {
  std::string text;
  std::string error;
};

TEST(GrammarParser, ErrorTable) {
  // The first row passes its length, 13, because a plain literal would end at the embedded NUL.
  // Most messages quote the text left at the point of failure, and the row starting with ']' and a
  // long literal shows that quote cut to 24 characters. For a repetition without an item, the
  // quote starts after the operator and any blanks.
  const ErrorCase cases[] = {
      {std::string("root ::= \"a\0\"", 13), "grammar: the grammar text contains a raw NUL byte"},
      {"root = \"a\"", "grammar: expecting ::= at '= \"a\"'"},
      {"root ::= \"a\"\n| \"b\"", "grammar: expecting name at '| \"b\"'"},
      {"root ::= \"a\" )", "grammar: expecting newline or end at ')'"},
      {"root ::= \"abc", "grammar: unexpected end of input"},
      {"root ::= [abc", "grammar: unexpected end of input"},
      {"root ::= [a-", "grammar: unexpected end of input"},
      {"root ::= \"\\q\"", "grammar: unknown escape at '\\q\"'"},
      {"root ::= \"\xC0\x80\"", "grammar: invalid UTF-8 at '\xC0\x80\"'"},
      {"root ::= \"\xED\xA0\x80\"", "grammar: invalid UTF-8 at '\xED\xA0\x80\"'"},
      {"root ::= \"\xF4\x90\x80\x80\"", "grammar: invalid UTF-8 at '\xF4\x90\x80\x80\"'"},
      {"root ::= \"\xE2\x82\"", "grammar: invalid UTF-8 at '\xE2\x82\"'"},
      {"root ::= \"\\x4\"", "grammar: expecting hex digits at '4\"'"},
      {"root ::= \"\\u12G4\"", "grammar: expecting hex digits at '12G4\"'"},
      {"root ::= (\"a\"", "grammar: expecting ')' at ''"},
      {"root ::= \"a\"{x}", "grammar: expecting an integer at 'x}'"},
      {"root ::= \"a\"{,2}", "grammar: expecting an integer at ',2}'"},
      {"root ::= \"a\"{2;", "grammar: expecting ',' at ';'"},
      {"root ::= \"a\"{2,3", "grammar: expecting '}' at ''"},
      {"root ::= \"a\"{99999999999999}", "grammar: integer too large at '99}'"},
      {"root ::= \"x\"{3,2}", "grammar: repetition minimum exceeds maximum"},
      {"root ::= \"x\"{2001}", "grammar: repetition is too large"},
      {"root ::= \"x\"{0}*", "grammar: expecting an item before a repetition at ''"},
      {"root ::= *", "grammar: expecting an item before a repetition at ''"},
      {"root ::= \"\"?", "grammar: expecting an item before a repetition at ''"},
      {"root ::= []+ \"a\"", "grammar: expecting an item before a repetition at '\"a\"'"},
      {"root ::= !5", "grammar: expecting '<' at '5'"},
      {"root ::= <[x]>", "grammar: expecting integer at 'x]>'"},
      {"root ::= <[4294967296]>", "grammar: token id is too big at '4294967296]>'"},
      {"root ::= <[5>", "grammar: expecting ']' at '>'"},
      {"root ::= <[5]", "grammar: expecting '>' at ''"},
      {"root ::= <eos>", "grammar: no vocabulary to look up the token at '<eos>'"},
      {"", "grammar: no root rule"},
      {"  \n# only a comment\n\n", "grammar: no root rule"},
      {"root ::= a b\nb ::= \"b\"", "grammar: undefined rule"},
      {"root ::= a", "grammar: undefined rule identifier 'a'"},
      {"root ::= root \"a\"", "grammar: left recursion in rule 'root'"},
      {"root ::= e root \"a\"\ne ::= \"\" | \"b\"", "grammar: left recursion in rule 'root'"},
      {"root ::= x\nx ::= y \"a\"\ny ::= x | \"b\"", "grammar: left recursion in rule 'x'"},
      {"root ::= a_b", "grammar: expecting newline or end at '_b'"},
      {"\xEF\xBB\xBFroot ::= \"a\"", "grammar: expecting name at '\xEF\xBB\xBFroot ::= \"a\"'"},
      {"root ::= \"0123456789012345678901234567890\" ]", "grammar: expecting newline or end at ']'"},
      {"root ::= ] \"0123456789012345678901234567890\"",
       "grammar: expecting newline or end at '] \"012345678901234567890'"},
      {"root\n::= \"a\"", "grammar: expecting ::= at '\n::= \"a\"'"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(GrammarParser, AcceptedTexts) {
  // A newline may follow '|' or appear inside parentheses, while the error table refuses one
  // before a top-level '|'. Escapes may name a surrogate, a value above 0x10FFFF or zero, though
  // the same values as raw bytes are refused there. Stacked repetitions multiply: {1000}{2} makes
  // 2000 copies, which still fits.
  const char* texts[] = {
      "root ::= \"a\" |\n \"b\"",
      "root ::= (\"a\"\n | \"b\")",
      "root ::= \"a\"\r\nx ::= \"b\"",
      "root ::= \"a\"\rx ::= \"b\"",
      "root ::= \"a\" # comment\n",
      "root ::= \"x\"{1000}{2}",
      "root ::= \"x\" { 2 , 3 } \"y\"",
      "root ::= e root\ne ::= \"\" | \"b\"",
      "root ::= (\"a\"?)*",
      "root ::= \"\\x00\"",
      "root ::= [^a-z0-9]",
      "root ::= -1a\n-1a ::= \"q\"",
      "root ::= \"\\U0010FFFF\\ud800\\U00110000\"",
  };
  for (const char* t : texts) EXPECT_EQ(parse_error(t), "(ok)") << t;
}

TEST(GrammarParser, RepetitionCostBound) {
  EXPECT_EQ(parse_error("root ::= \"x\"{1000}{3}"), "grammar: repetition is too large");
  // The group generated 101 rules (its own and 100 optional copies).
  EXPECT_EQ(parse_error("root ::= (\"x\"{0,100}){100}"), "grammar: repetition is too large");
  // With 101 rules per copy, 19 copies cost 1919, within the limit of 2000, while 100 copies cost
  // 10100.
  EXPECT_EQ(parse_error("root ::= (\"x\"{0,100}){19}"), "(ok)");
  // A maximum above 2000 means no maximum: one recursive rule.
  auto g = parse_ok("root ::= \"x\"{2,5000}");
  auto h = parse_ok("root ::= \"x\"{2,}");
  EXPECT_EQ(g->elements, h->elements);
  EXPECT_EQ(g->rule_count(), 2u);
}

TEST(GrammarParser, RuleShapes) {
  auto g = parse_ok("root ::= \"\"\nx ::= \"a\"\nroot ::=");
  EXPECT_EQ(rule_of(*g, "root"), (std::vector<GrammarElement>{E(K::end)}));
  // A repeated name replaces the earlier body instead of adding an alternative to it.
  auto twice = parse_ok("root ::= \"a\"\nroot ::= \"b\"");
  EXPECT_EQ(rule_of(*twice, "root"), (std::vector<GrammarElement>{E(K::char_, 'b'), E(K::end)}));

  // In a set, the first member is char_ or char_not, later ones are char_alt, and range_upper
  // follows the lower bound it closes. A fresh char_ therefore starts the next set. A trailing '-'
  // is a literal, and the reversed range z-a is kept as written.
  auto set = parse_ok("root ::= [^a-z0-9] [a-] [z-a] <[5]> !<[7]> . [\\]\\-]");
  EXPECT_EQ(rule_of(*set, "root"),
            (std::vector<GrammarElement>{E(K::char_not, 'a'), E(K::range_upper, 'z'), E(K::char_alt, '0'),
                                         E(K::range_upper, '9'), E(K::char_, 'a'), E(K::char_alt, '-'),
                                         E(K::char_, 'z'), E(K::range_upper, 'a'), E(K::token, 5),
                                         E(K::token_not, 7), E(K::any_char), E(K::char_, ']'),
                                         E(K::char_alt, '-'), E(K::end)}));

  // A literal yields one element per code point, not per byte: the raw bytes E2 82 AC become the
  // single value 0x20AC.
  auto esc = parse_ok("root ::= \"\\x00\\n\\t\\u00e9\xE2\x82\xAC\\U0001F600\"");
  EXPECT_EQ(rule_of(*esc, "root"),
            (std::vector<GrammarElement>{E(K::char_, 0), E(K::char_, 10), E(K::char_, 9), E(K::char_, 0xE9),
                                         E(K::char_, 0x20AC), E(K::char_, 0x1F600), E(K::end)}));

  auto zero = parse_ok("root ::= \"x\"{0} \"y\"");
  EXPECT_EQ(rule_of(*zero, "root"), (std::vector<GrammarElement>{E(K::char_, 'y'), E(K::end)}));

  // Non-ASCII members split the high code points into classes.
  auto hi = parse_ok("root ::= [\\u00e0-\\u00ff] \"\\U0010FFFF\"");
  // The range adds 0xE0 and 0x100, one past its end, and the literal adds 0x10FFFF. Code points
  // from 0x80 to 0xDF stay in first_high_class, and each start opens the next class, so three
  // starts make four high classes.
  EXPECT_EQ(hi->high_class_starts, (std::vector<std::uint32_t>{0xE0, 0x100, 0x10FFFF}));
  EXPECT_EQ(hi->class_of(0xDF), hi->first_high_class);
  EXPECT_EQ(hi->class_of(0xE0), hi->first_high_class + 1);
  EXPECT_EQ(hi->class_of(0xFF), hi->first_high_class + 1);
  EXPECT_EQ(hi->class_of(0x100), hi->first_high_class + 2);
  EXPECT_EQ(hi->class_of(0x10FFFF), hi->first_high_class + 3);
  EXPECT_EQ(hi->class_count, hi->first_high_class + 4);

  // The root keeps the id it got when first met.
  auto late = parse_ok("a ::= \"a\"\nroot ::= a");
  EXPECT_EQ(late->root, 1u);
}

TEST(GrammarParser, TokenLookupOption) {
  GrammarParserOptions options;
  // The callback gets the token text with its angle brackets. Returning false makes the parse fail
  // with the invalid token message.
  options.token_lookup = [](std::string_view text, std::uint32_t& id) {
    if (text != "<eos>") return false;
    id = 42;
    return true;
  };
  std::string error;
  auto g = build_grammar("root ::= <eos>", error, options);
  ASSERT_TRUE(g) << error;
  EXPECT_EQ(rule_of(*g, "root"), (std::vector<GrammarElement>{E(K::token, 42), E(K::end)}));
  EXPECT_FALSE(build_grammar("root ::= <bos>", error, options));
  EXPECT_EQ(error, "grammar: invalid token '<bos>'");
  // The missing '>' is what gets reported, even though the lookup wouldn't know this token either.
  EXPECT_FALSE(build_grammar("root ::= <bos", error, options));
  EXPECT_EQ(error, "grammar: expecting '>' at ''");
}

TEST(GrammarParser, HostileSizesFailCleanly) {
  // Deep group nesting: refused before the stack can run out.
  const std::string deep = "root ::= " + std::string(100000, '(') + "\"a\"" + std::string(100000, ')');
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves out
  // the rest of the quoted text.
  EXPECT_EQ(parse_error(deep).rfind("grammar: groups nested deeper than 256 at '(((", 0), 0u);
  const std::string ok_depth = "root ::= " + std::string(200, '(') + "\"a\"" + std::string(200, ')');
  EXPECT_EQ(parse_error(ok_depth), "(ok)");
  // Many large repetitions: the element bound stops the build.
  std::string big = "root ::=";
  // 2000 copies pass the repetition limit each time, but 3000 such items need 6,000,000 elements,
  // above the 4194304 bound.
  for (int i = 0; i < 3000; ++i) big += " \"x\"{2000}";
  EXPECT_EQ(parse_error(big), "grammar: the grammar is too large (more than 4194304 elements)");
  // A long chain of references resolves without recursion.
  std::string chain = "root ::= r0\n";
  for (int i = 0; i < 50000; ++i) {
    chain.append("r").append(std::to_string(i)).append(" ::= r").append(std::to_string(i + 1)).append("\n");
  }
  // The loop's last rule, r49999, refers to r50000, so without this definition the parse would
  // fail on an undefined rule.
  chain += "r50000 ::= \"a\"\n";
  EXPECT_EQ(parse_error(chain), "(ok)");
}

}  // namespace
}  // namespace trevik::program::grammar
