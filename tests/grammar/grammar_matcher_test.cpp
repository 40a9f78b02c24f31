#include "program/grammar/grammar_matcher.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "grammar_test_util.h"
#include "program/grammar/grammar_request.h"

namespace trevik::program::grammar {
namespace {

using testing::must_parse;
using testing::small_vocab;

const char* kJsonGrammar = R"(root ::= value
value ::= object | array | string | number | "true" | "false" | "null"
object ::= "{" ws ( member ( "," ws member )* )? "}" ws
member ::= string ":" ws value
array ::= "[" ws ( value ( "," ws value )* )? "]" ws
string ::= "\"" ( [^"\\\x7F\x00-\x1F] | "\\" ["\\/bfnrt] )* "\"" ws
number ::= "-"? ( "0" | [1-9] [0-9]* ) ( "." [0-9]+ )? ( [eE] [-+]? [0-9]+ )? ws
ws ::= [ \t\n]{0,4}
)";

// The mask of the state must equal, token by token, whether the token's text
// is accepted from it (special ids: whether the grammar may end here).
void expect_mask_matches_brute_force(GrammarState& st, const Vocab& vocab, const std::string& where) {
  std::vector<std::uint8_t> fresh, cached;
  st.fill_mask_into(vocab, fresh, false);
  st.fill_mask_into(vocab, cached, true);
  ASSERT_EQ(fresh, cached) << where;
  ASSERT_EQ(fresh.size(), vocab.size());
  for (std::size_t t = 0; t < vocab.size(); ++t) {
    const auto id = static_cast<std::int32_t>(t);
    bool expect = false;
    if (vocab.is_special(id)) {
      expect = st.can_end();
    } else if (vocab.text(t).empty()) {
      expect = false;
    } else {
      expect = st.accepts_bytes(vocab.text(t), id);
    }
    EXPECT_EQ(fresh[t] != 0, expect) << where << " token " << t << " '" << vocab.text(t) << "'";
  }
}

// Random walks through the grammar over allowed tokens, checking every mask.
// Half the picks favour tokens with quotes, backslashes, digits or bytes
// above 0x7F, so walks leave string bodies, escape and split characters.
void walk_and_check(const std::string& grammar_text, int steps, unsigned seeds,
                    std::shared_ptr<const Vocab> vocab = small_vocab()) {
  auto g = must_parse(grammar_text);
  ASSERT_TRUE(g);
  for (unsigned seed = 1; seed <= seeds; ++seed) {
    GrammarState st(g, GrammarTriggers{});
    std::mt19937 rng(seed);
    std::string produced;
    for (int i = 0; i < steps; ++i) {
      expect_mask_matches_brute_force(st, *vocab, grammar_text.substr(0, 40) + " after '" + produced + "'");
      if (::testing::Test::HasFailure()) return;
      std::vector<std::uint8_t> mask;
      st.fill_mask_into(*vocab, mask, true);
      std::vector<std::int32_t> allowed;
      for (std::size_t t = 0; t < mask.size(); ++t) {
        if (mask[t] && !vocab->is_special(static_cast<std::int32_t>(t))) allowed.push_back(static_cast<std::int32_t>(t));
      }
      if (allowed.empty()) {
        // Complete: start over.
        st.reset();
        produced += " | ";
        continue;
      }
      std::vector<std::int32_t> marked;
      for (const auto t : allowed) {
        for (const char ch : vocab->text(static_cast<std::size_t>(t))) {
          const auto b = static_cast<unsigned char>(ch);
          if (b == '"' || b == '\\' || (b >= '0' && b <= '9') || b >= 0x80) {
            marked.push_back(t);
            break;
          }
        }
      }
      const auto& from = (!marked.empty() && rng() % 2 == 0) ? marked : allowed;
      const std::int32_t pick = from[rng() % from.size()];
      ASSERT_TRUE(st.accept_bytes(vocab->text(static_cast<std::size_t>(pick)), pick));
      produced += vocab->text(static_cast<std::size_t>(pick));
    }
  }
}

TEST(GrammarMatcherMask, EqualsBruteForce) {
  const std::string grammars[] = {
      kJsonGrammar,
      "root ::= \"a\"{0,2000} \"b\"",
      "root ::= \"x\"{3,5} \"y\" [ab]{2,}",
      "root ::= (\"a\" | \"b\"){1000}{2}",
      "root ::= <[9]> \"a\" !<[10]> | \"b\" <[6]> \"x\" | <[4]> <[4]>",
      "root ::= [\\u00e9\\u20ac\\U0001F600]+ \".\" | [^a-z]{2} \"x\"",
      "root ::= \"\\u00e9\" \"\\u20ac\" | \"a\" [^\\u00e9] \"b\"",
      "root ::= [^a]* \"b\"",
      "root ::= \"[\" root \"]\" | \"x\"",
      "root ::= . . \"a\"?",
      "root ::= \"\" | \"ab\" root",
      "root ::= [\\x00-\\U0010FFFF]{1,3}",
      "root ::= [^\\u0080-\\U0010FFFF]+ \"e\"",
  };
  for (const auto& g : grammars) walk_and_check(g, 30, 4);
}

TEST(GrammarMatcherMask, ConvertedJsonSchemaEqualsBruteForce) {
  std::string error;
  const std::string text = schema_text_to_grammar(
      "{\"type\":\"object\",\"properties\":{\"a\":{\"type\":\"string\"},\"b\":{\"type\":\"array\","
      "\"items\":{\"type\":\"number\"}},\"e\":{\"enum\":[\"x\",1,null,true]}},\"required\":[\"a\"]}",
      error);
  ASSERT_FALSE(text.empty()) << error;
  walk_and_check(text, 40, 6);
}

// Every single byte, and one to three pieces joined: escapes and \u
// sequences, quotes that close a string and open the next, digits, control
// bytes, whole and split non-ASCII characters, invalid UTF-8; id 0 is the
// end of turn and the last text repeats an earlier one.
std::shared_ptr<const Vocab> string_vocab() {
  std::vector<std::string> texts = {""};
  for (int b = 1; b < 256; ++b) texts.push_back(std::string(1, static_cast<char>(b)));
  const std::vector<std::string> pieces = {
      "a", "Zq", " ", "\"", "\\", "\\n", "\\\"", "\\u", "00e9", "4F", "g", "7", "12", "0", ", ", "\": \"",
      "\", \"", "\x01", "\t", "\x7F", "\xC3\xA9", "\xC3", "\xA9", "\xE4\xB8\xAD", "\xE4\xB8", "\xAD",
      "\xF0\x9F\x98\x80", "\xF0\x9F", "\xFF", "\xC0\x80", "\xED\xA0\x80", "\xE2\x82\xAC", "}", "]", "-", ".", "e"};
  std::mt19937 rng(11);
  for (int i = 0; i < 1200; ++i) {
    std::string t;
    const unsigned n = 1 + rng() % 3;
    for (unsigned k = 0; k < n; ++k) t += pieces[rng() % pieces.size()];
    texts.push_back(t);
  }
  texts.push_back(texts[300]);
  return std::make_shared<const Vocab>(std::move(texts), std::vector<std::int32_t>{0});
}

// States inside strings and digit runs take most of the vocabulary from
// per-vocabulary rows; their masks must still equal the token-by-token check.
TEST(GrammarMatcherMask, StringBodiesAndDigitRunsEqualBruteForce) {
  const std::string number = R"(number ::= "-"? ( "0" | [1-9] [0-9]{0,15} ) ( "." [0-9]{1,16} )? ws
ws ::= [ \t\n]{0,4}
)";
  std::string error;
  const std::string converted = schema_text_to_grammar(
      "{\"type\":\"object\",\"properties\":{\"s\":{\"type\":\"string\"},\"n\":{\"type\":\"array\","
      "\"items\":{\"type\":\"integer\"}}},\"required\":[\"s\",\"n\"]}",
      error);
  ASSERT_FALSE(converted.empty()) << error;
  const std::string grammars[] = {
      // Escapes and \u sequences.
      R"(root ::= "[" ws ( item ( "," ws item )* )? "]"
item ::= string | number
string ::= "\"" ( [^"\\\x7F\x00-\x1F] | "\\" ( ["\\/bfnrt] | "u" [0-9a-fA-F]{4} ) )* "\"" ws
)" + number,
      // One string after another.
      R"(root ::= ( "\"" [^"\\]* "\"" ","? " "? )+)",
      // String bodies over several non-ASCII classes, all of them looping.
      R"(root ::= "\"" ( [a-z \u00e9] | [\u4e00-\u9fff] | [^"\\\x00-\x7F\u00e9\u4e00-\u9fff] )* "\"")",
      // A body that refuses some non-ASCII characters.
      R"(root ::= "\"" [^"\u00e9\u4e00-\u9fff]* "\"" | "'" [^'\x00-\x1F]{0,40} "'")",
      // Digit runs, bounded and not.
      R"(root ::= [0-9]{0,5} ( "." [0-9]+ )? "e" | [1-9] [0-9]{2,7} "x" | "0x" [0-9a-fA-F]+ ";")",
      converted,
  };
  const auto vocab = string_vocab();
  for (const auto& g : grammars) walk_and_check(g, 30, 3, vocab);
}

TEST(GrammarMatcherMask, SplitCharacterBypassesCache) {
  auto vocab = small_vocab();
  GrammarState st(must_parse("root ::= [\\u00e9\\u00fc]+"), GrammarTriggers{});
  ASSERT_TRUE(st.accept_bytes("\xC3", 35));
  std::vector<std::uint8_t> out;
  const std::uint8_t* row = st.fill_mask(*vocab, out, true);
  EXPECT_EQ(row, out.data());
  EXPECT_EQ(out[36], 1);  // the continuation completes é
  EXPECT_EQ(out[1], 0);   // no end-of-turn inside a character
}

TEST(GrammarMatcherMask, SplitCharactersAcrossTokens) {
  auto vocab = small_vocab();
  auto g = must_parse("root ::= \"\\u20ac\" \"a\"");
  GrammarState st(g, GrammarTriggers{});
  const std::int32_t e2 = 40, x82 = 41, e282 = 38, ac = 39;
  ASSERT_EQ(vocab->text(static_cast<std::size_t>(e282)), "\xE2\x82");
  // First byte alone, then the rest.
  GrammarState a = st;
  ASSERT_TRUE(a.accept_bytes(vocab->text(static_cast<std::size_t>(e2)), e2));
  EXPECT_TRUE(a.split_char());
  EXPECT_FALSE(a.can_end());
  EXPECT_EQ(a.forced_text(16), "");
  expect_mask_matches_brute_force(a, *vocab, "after E2");
  ASSERT_EQ(vocab->text(static_cast<std::size_t>(x82)), "\x82\xAC");
  ASSERT_TRUE(a.accept_bytes(vocab->text(static_cast<std::size_t>(x82)), x82));
  EXPECT_FALSE(a.split_char());
  EXPECT_EQ(a.forced_text(16), "a");
  // Two bytes, then one.
  GrammarState b = st;
  ASSERT_TRUE(b.accept_bytes("\xE2\x82", e282));
  EXPECT_FALSE(b.accepts_bytes("\xA9", 36));
  ASSERT_TRUE(b.accept_bytes("\xAC", ac));
  ASSERT_TRUE(b.accept_bytes("a", 2));
  EXPECT_TRUE(b.can_end());
  // A lead byte that cannot begin the wanted character is refused.
  EXPECT_FALSE(st.accepts_bytes("\xC3", 35));
  EXPECT_FALSE(st.accepts_bytes("\xF0\x9F", 43));
  // Invalid forms are refused even by a grammar of any character.
  GrammarState any(must_parse("root ::= .*"), GrammarTriggers{});
  for (const char* bad : {"\xFF", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xA9"}) {
    EXPECT_FALSE(any.accepts_bytes(bad, -1)) << bad;
  }
  EXPECT_TRUE(any.accepts_bytes("\xF4\x8F\xBF\xBF", -1));
}

TEST(GrammarMatcher, EmptyRootAllowsEndAtOnce) {
  auto vocab = small_vocab();
  GrammarState st(must_parse("root ::= \"a\" | \"\""), GrammarTriggers{});
  EXPECT_TRUE(st.can_end());
  std::vector<std::uint8_t> mask;
  st.fill_mask_into(*vocab, mask, false);
  EXPECT_EQ(mask[1], 1);
  EXPECT_EQ(mask[2], 1);
  EXPECT_EQ(mask[3], 0);
  ASSERT_TRUE(st.accept_bytes("a", 2));
  // Complete without triggers: nothing but the end ids.
  st.fill_mask_into(*vocab, mask, false);
  EXPECT_EQ(mask[1], 1);
  EXPECT_EQ(std::count(mask.begin(), mask.end(), 1), 2);
  EXPECT_FALSE(st.accepts_bytes("a", 2));
  // A token with empty text leaves the state as it is.
  const auto before = st.state();
  EXPECT_TRUE(st.accept_bytes("", 0));
  EXPECT_EQ(st.state(), before);
}

TEST(GrammarMatcher, TokenItems) {
  auto vocab = small_vocab();
  // <[2]> matches token 2 whatever its text; the same text under another id
  // must go through the character items.
  GrammarState st(must_parse("root ::= <[2]> \"b\" | \"x\""), GrammarTriggers{});
  EXPECT_TRUE(st.accepts_bytes("a", 2));
  ASSERT_EQ(vocab->text(51), "a");
  EXPECT_FALSE(st.accepts_bytes("a", 51));
  EXPECT_FALSE(st.accepts_bytes("a", -1));
  GrammarState both(must_parse("root ::= <[2]> \"!\" | \"a\" \"?\""), GrammarTriggers{});
  ASSERT_TRUE(both.accept_bytes("a", 2));
  EXPECT_TRUE(both.accepts_bytes("!", -1));
  EXPECT_TRUE(both.accepts_bytes("?", -1));

  GrammarState neg(must_parse("root ::= !<[3]>"), GrammarTriggers{});
  std::vector<std::uint8_t> mask;
  neg.fill_mask_into(*vocab, mask, false);
  EXPECT_EQ(mask[3], 0);
  EXPECT_EQ(mask[0], 0);  // empty text never
  EXPECT_EQ(mask[2], 1);
  ASSERT_EQ(vocab->text(45), "\xFF");
  EXPECT_EQ(mask[45], 1);  // any token, even an invalid byte

  GrammarState forced(must_parse("root ::= <[7]> \"a\""), GrammarTriggers{});
  std::int32_t id = -1;
  ASSERT_TRUE(forced.forced_token(id));
  EXPECT_EQ(id, 7);
  GrammarState two(must_parse("root ::= <[7]> | <[8]>"), GrammarTriggers{});
  EXPECT_FALSE(two.forced_token(id));
}

TEST(GrammarMatcher, ForcedText) {
  GrammarState st(must_parse("root ::= \"ab\" [c] [d-d] \"\\u00e9\" ( \"x\" | \"y\" )"), GrammarTriggers{});
  EXPECT_EQ(st.forced_text(100), "abcd\xC3\xA9");
  EXPECT_EQ(st.forced_text(3), "abc");
  EXPECT_EQ(st.forced_text(5), "abcd");  // é would pass the budget
  EXPECT_EQ(st.forced_text(0), "");
  GrammarState alt(must_parse("root ::= \"ab\" | \"ac\""), GrammarTriggers{});
  EXPECT_EQ(alt.forced_text(10), "a");
  GrammarState end(must_parse("root ::= \"a\" \"b\"?"), GrammarTriggers{});
  EXPECT_EQ(end.forced_text(10), "a");
}

TEST(GrammarMatcher, LiveStacks) {
  GrammarState st(must_parse("root ::= x \"b\"\nx ::= \"a\" | \"c\""), GrammarTriggers{});
  const auto stacks = st.live_stacks();
  ASSERT_EQ(stacks.size(), 2u);
  for (const auto& s : stacks) {
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0], (GrammarElement{ElementKind::char_, 'b'}));
    EXPECT_EQ(s[1].kind, ElementKind::char_);
  }
  EXPECT_TRUE(GrammarState().live_stacks().empty());
}

TEST(GrammarMatcher, RefusalLeavesStateUnchanged) {
  GrammarState st(must_parse("root ::= \"abc\""), GrammarTriggers{});
  ASSERT_TRUE(st.accept_bytes("a", -1));
  const auto s = st.state();
  EXPECT_FALSE(st.accept_bytes("bx", -1));
  EXPECT_EQ(st.state(), s);
  EXPECT_TRUE(st.accept_bytes("bc", -1));
  EXPECT_TRUE(st.can_end());
}

TEST(GrammarMatcher, MaskCacheEvictsLeastRecentlyUsed) {
  auto vocab = small_vocab();
  GrammarState st(must_parse("root ::= \"a\"{40} \"b\""), GrammarTriggers{});
  std::vector<std::uint8_t> out;
  std::vector<const std::uint8_t*> rows;
  std::vector<GrammarState> states;
  for (int i = 0; i < 33; ++i) {
    states.push_back(st);
    ASSERT_TRUE(st.accept_bytes("a", 2));
  }
  for (int i = 0; i < 32; ++i) rows.push_back(states[static_cast<std::size_t>(i)].fill_mask(*vocab, out, true));
  // A hit refreshes the first row; the 33rd state then takes the second's row.
  EXPECT_EQ(states[0].fill_mask(*vocab, out, true), rows[0]);
  EXPECT_EQ(states[32].fill_mask(*vocab, out, true), rows[1]);
  EXPECT_EQ(states[0].fill_mask(*vocab, out, true), rows[0]);
  // Without the cache the row is in out.
  const std::uint8_t* row = states[5].fill_mask(*vocab, out, false);
  EXPECT_EQ(row, out.data());
}

// A vocabulary of many digit runs beside every single byte: a number's first states walk far more
// of the trie than their masks take to copy.
std::shared_ptr<const Vocab> digit_vocab() {
  std::vector<std::string> texts = {""};
  for (int b = 1; b < 128; ++b) texts.push_back(std::string(1, static_cast<char>(b)));
  std::mt19937 rng(5);
  for (int i = 0; i < 4000; ++i) {
    std::string t;
    const unsigned n = 1 + rng() % 5;
    for (unsigned k = 0; k < n; ++k) t.push_back(static_cast<char>('0' + rng() % 10));
    if (rng() % 4 == 0) t += rng() % 2 ? "," : ", ";
    texts.push_back(t);
  }
  return std::make_shared<const Vocab>(std::move(texts), std::vector<std::int32_t>{0});
}

// The masks and acceptance of one reply over a vocabulary's tokens, by greedy longest match.
std::vector<std::vector<std::uint8_t>> reply_masks(GrammarState& st, const Vocab& vocab, const std::string& reply) {
  std::vector<std::vector<std::uint8_t>> masks;
  for (std::size_t at = 0; at < reply.size();) {
    std::vector<std::uint8_t> m;
    st.fill_mask_into(vocab, m, false);
    masks.push_back(m);
    std::size_t len = 0;
    const std::int32_t t = vocab.match_prefix(std::string_view(reply).substr(at), len);
    EXPECT_GE(t, 0);
    if (t < 0 || !st.accept_bytes(vocab.text(static_cast<std::size_t>(t)), t)) {
      ADD_FAILURE() << "refused at " << at;
      break;
    }
    at += len;
  }
  return masks;
}

// A matcher of a grammar equal to one whose matchers have all ended starts from that automaton
// (its states and its stored masks), and its masks are those a fresh automaton gives, token by
// token; other limits start afresh.
TEST(GrammarMatcher, AnEqualGrammarStartsFromTheEndedAutomaton) {
  const std::string text = R"(root ::= "[" ws ( number ( "," ws number )* )? "]"
number ::= "-"? ( "0" | [1-9] [0-9]* ) ( "." [0-9]+ )?
ws ::= " "?
shelf-test-only ::= "q"
)";
  const auto vocab = digit_vocab();
  const std::string reply = "[12, 3045, 6, 789, 10, 0, 55]";
  std::size_t grown = 0;
  std::vector<std::vector<std::uint8_t>> first;
  {
    GrammarState a(must_parse(text), GrammarTriggers{});
    const std::size_t fresh = a.automaton_states();
    first = reply_masks(a, *vocab, reply);
    grown = a.automaton_states();
    ASSERT_GT(grown, fresh);
  }
  GrammarState b(must_parse(text), GrammarTriggers{});  // parsed again: another object, equal
  EXPECT_EQ(grown, b.automaton_states());
  GrammarState b_copy = b;
  EXPECT_EQ(first, reply_masks(b, *vocab, reply));
  // Each mask of the second reply, stored or walked, is what the token-by-token check gives.
  for (std::size_t at = 0; at < reply.size();) {
    expect_mask_matches_brute_force(b_copy, *vocab, "at " + std::to_string(at));
    std::size_t len = 0;
    const std::int32_t t = vocab->match_prefix(std::string_view(reply).substr(at), len);
    ASSERT_TRUE(b_copy.accept_bytes(vocab->text(static_cast<std::size_t>(t)), t));
    at += len;
  }
  GrammarLimits other;
  other.max_work += 1;
  GrammarState c(must_parse(text), GrammarTriggers{}, other);
  EXPECT_LT(c.automaton_states(), grown);
  EXPECT_EQ(first, reply_masks(c, *vocab, reply));
}

// An automaton that met one of its bounds is not kept: the next request of the grammar meets
// the bound again where the first did.
TEST(GrammarMatcher, AnAutomatonThatMetABoundIsNotKept) {
  const std::string text = "root ::= \"[\" root \"]\" | \"x\"\nkept-test-only ::= \"q\"";
  GrammarLimits limits;
  limits.max_stacks = 64;
  std::size_t start_states = 0;
  for (int request = 0; request < 2; ++request) {
    GrammarState st(must_parse(text), GrammarTriggers{}, limits);
    if (request == 0) start_states = st.automaton_states();
    EXPECT_EQ(start_states, st.automaton_states()) << "request " << request;
    int taken = 0;
    try {
      for (; taken < 100; ++taken) ASSERT_TRUE(st.accept_bytes("[", -1));
    } catch (const GrammarLimitError&) {
    }
    EXPECT_LT(taken, 100) << "request " << request;
  }
}

TEST(GrammarMatcher, BoundsFailWithGrammarMessage) {
  GrammarLimits limits;
  limits.max_stacks = 64;
  GrammarState st(must_parse("root ::= \"[\" root \"]\" | \"x\""), GrammarTriggers{}, limits);
  bool thrown = false;
  try {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(st.accept_bytes("[", -1));
  } catch (const GrammarLimitError& e) {
    thrown = true;
    EXPECT_EQ(std::string(e.what()), "grammar: the grammar needs more than 64 matcher stacks for this reply");
  }
  EXPECT_TRUE(thrown);
  // The refused step changed nothing; the matcher still works below the bound.
  EXPECT_TRUE(st.accept_bytes("x", -1));
  EXPECT_TRUE(st.accept_bytes("]", -1));

  GrammarLimits few_states;
  few_states.max_states = 4;
  EXPECT_THROW(
      {
        GrammarState s2(must_parse("root ::= \"a\"{10}"), GrammarTriggers{}, few_states);
        for (int i = 0; i < 10; ++i) s2.accept_bytes("a", -1);
      },
      GrammarLimitError);
}

// Every string over the alphabet of at most max_len characters, the empty one first.
std::vector<std::string> all_strings(const std::string& alphabet, std::size_t max_len) {
  std::vector<std::string> out = {""};
  for (std::size_t begin = 0, len = 1; len <= max_len; ++len) {
    const std::size_t end = out.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (const char c : alphabet) out.push_back(out[i] + c);
    }
    begin = end;
  }
  return out;
}

// Whether the grammar takes the text, may end after it, and how many stacks are then live.
struct Walk {
  bool taken = false;
  bool can_end = false;
  std::size_t stacks = 0;
};
Walk walk(const std::shared_ptr<const Grammar>& g, const std::string& text) {
  GrammarState st(g, GrammarTriggers{});
  Walk w;
  w.taken = st.accept_bytes(text, -1);
  if (w.taken) {
    w.can_end = st.can_end();
    w.stacks = st.live_stacks().size();
  }
  return w;
}

// A repetition of a repetition whose bounds are 0 or 1 below and 1 or none above is the same
// language as one repetition with the products of the bounds; the matcher must also keep no more
// live stacks than for that one repetition (one loop per level multiplied them). Other
// repetitions nest as written.
TEST(GrammarMatcher, NestedRepetitionsAreOneRepetition) {
  struct Case {
    const char* nested;
    const char* plain;
    bool folds = true;
  };
  const Case cases[] = {
      {"root ::= \"a\"++ \"b\"", "root ::= \"a\"+ \"b\""},
      {"root ::= \"a\"*+ \"b\"", "root ::= \"a\"* \"b\""},
      {"root ::= \"a\"+* \"b\"", "root ::= \"a\"* \"b\""},
      {"root ::= \"a\"?? \"b\"", "root ::= \"a\"? \"b\""},
      {"root ::= \"a\"?+ \"b\"", "root ::= \"a\"* \"b\""},
      {"root ::= \"a\"+? \"b\"", "root ::= \"a\"* \"b\""},
      {"root ::= \"a\"{0,1}{1,} \"b\"", "root ::= \"a\"* \"b\""},
      {"root ::= (\"a\"?)+ \"b\"", "root ::= \"a\"* \"b\""},
      {"root ::= ((\"a\"+)?)+ \"b\"", "root ::= \"a\"* \"b\""},
      {"root ::= ( \"ab\"+ )+", "root ::= \"ab\"+"},
      {"root ::= [ab]+++++++++++ \"b\"", "root ::= [ab]+ \"b\""},
      {"root ::= x++\nx ::= \"a\" | \"ba\"", "root ::= x+\nx ::= \"a\" | \"ba\""},
      // Not simple: these keep their nesting, and their languages stay what they were.
      {"root ::= \"a\"{2}+", "root ::= (\"aa\")+", false},
      {"root ::= (\"a\"{2})?", "root ::= \"aa\"?", false},
      {"root ::= (\"a\"? \"b\")+", "root ::= (\"b\" | \"ab\")+", false},
      {"root ::= (\"a\"+ | \"b\")+", "root ::= [ab]+", false},
  };
  const auto texts = all_strings("ab", 6);
  for (const auto& c : cases) {
    const auto nested = must_parse(c.nested);
    const auto plain = must_parse(c.plain);
    ASSERT_TRUE(nested && plain);
    for (const auto& text : texts) {
      const Walk n = walk(nested, text);
      const Walk p = walk(plain, text);
      ASSERT_EQ(n.taken, p.taken) << c.nested << " on \"" << text << "\"";
      ASSERT_EQ(n.can_end, p.can_end) << c.nested << " on \"" << text << "\"";
      if (c.folds) {
        ASSERT_EQ(n.stacks, p.stacks) << c.nested << " on \"" << text << "\"";
      }
    }
  }
}

// The grammar a fuzzer found, sixteen pluses deep, and the served request's shape: one step of
// each keeps as few stacks as the plain repetition does (each + used to add a loop whose return
// points multiplied the live stacks, so a step took seconds).
TEST(GrammarMatcher, SixteenNestedPlusesKeepThePlainFormsStacks) {
  const auto nested = must_parse("root ::= [^\"\\\\1F]++++++++++++++++<[1]> *");
  const auto plain = must_parse("root ::= [^\"\\\\1F]+<[1]> *");
  const auto served = must_parse("root::=([^\\\"]?)+++++++++++++");
  const auto served_plain = must_parse("root::=[^\\\"]*");
  for (const std::string text : {"x", "xyz", "x y z", "abcdefgh"}) {
    const Walk n = walk(nested, text);
    const Walk p = walk(plain, text);
    ASSERT_TRUE(n.taken && p.taken) << text;
    EXPECT_EQ(n.stacks, p.stacks) << text;
    const Walk s = walk(served, text);
    const Walk sp = walk(served_plain, text);
    ASSERT_TRUE(s.taken && sp.taken) << text;
    EXPECT_TRUE(s.can_end) << text;
    EXPECT_EQ(s.stacks, sp.stacks) << text;
  }
  EXPECT_FALSE(walk(served, "a\"").taken);
}

// Repetitions nested n deep, each level two items: the live stacks multiply with every level.
std::string nested_pairs(int levels, const char* inner) {
  std::string g = "root ::= ";
  for (int i = 0; i < levels; ++i) g += "(";
  g += inner;
  for (int i = 0; i < levels; ++i) g += " \"a\"?)+";
  return g;
}

// No grammar holds its caller for long: one call that would build too much fails with the
// grammar's own error and changes nothing; a shallower grammar of the same shape still runs.
TEST(GrammarMatcher, MultiplyingStacksFailWithGrammarMessage) {
  const std::string message = "grammar: the grammar needs more than 262144 matcher steps for one token";
  GrammarState shallow(must_parse(nested_pairs(6, "\"a\"")), GrammarTriggers{});
  EXPECT_TRUE(shallow.accept_bytes("aaaaaaaa", -1));

  GrammarState deep(must_parse(nested_pairs(12, "\"a\"")), GrammarTriggers{});
  const auto before = deep.state();
  try {
    deep.accept_bytes("aaaaaaaa", -1);
    ADD_FAILURE() << "twelve levels took eight bytes";
  } catch (const GrammarLimitError& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
  EXPECT_EQ(deep.state(), before);
  EXPECT_FALSE(deep.accept_bytes("b", -1));
}

// The bound grows with the grammar: a start state over 100,000 alternatives visits each of them.
// A request's set-up visits the states near the start and builds their loops' vocabulary rows;
// the masks after it are those of the token-by-token check, and a grammar whose stacks multiply
// is set up within its work bound without an error (its tokens meet the bound later).
TEST(GrammarMatcher, PrepareVisitsTheStatesNearTheStart) {
  const auto vocab = string_vocab();
  const std::string text = std::string(kJsonGrammar) + "prepare-test-only ::= \"q\"\n";
  GrammarState st(must_parse(text), GrammarTriggers{});
  const std::size_t before = st.automaton_states();
  EXPECT_GT(st.prepare(*vocab), 8u);
  EXPECT_GT(st.automaton_states(), before);
  for (const char* piece : {"", "{", "\"", "ab"}) {
    if (*piece != 0) {
      ASSERT_TRUE(st.accept_bytes(piece, -1)) << piece;
    }
    expect_mask_matches_brute_force(st, *vocab, std::string("after '") + piece + "'");
  }
  GrammarState heavy(must_parse(nested_pairs(12, "\"a\"")), GrammarTriggers{});
  EXPECT_NO_THROW(heavy.prepare(*vocab));
}

TEST(GrammarMatcher, LargeGrammarsRaiseTheWorkBound) {
  std::string g = "root ::= \"k0\"";
  for (int i = 1; i < 100000; ++i) g += " | \"k" + std::to_string(i) + "\"";
  GrammarState st(must_parse(g), GrammarTriggers{});
  EXPECT_TRUE(st.accept_bytes("k99999", -1));
  EXPECT_TRUE(st.can_end());
}

// ---------------------------------------------------------------------------
// Triggers.

GrammarTriggers words(std::vector<std::string> w) {
  GrammarTriggers t;
  t.words = std::move(w);
  return t;
}

TEST(GrammarTriggers, WordSplitAcrossTokens) {
  auto g = must_parse("root ::= \"<call>\" [a-z]+ \"</call>\"");
  GrammarState st(g, words({"<call>"}));
  EXPECT_FALSE(st.active());
  EXPECT_TRUE(st.can_end());
  ASSERT_TRUE(st.accept_bytes("free text ", -1));
  ASSERT_TRUE(st.accept_bytes("hi <ca", 100));
  EXPECT_FALSE(st.active());
  // Bytes before the word in the same token stay free text.
  ASSERT_TRUE(st.accept_bytes("ll>ab", 101));
  EXPECT_TRUE(st.active());
  EXPECT_FALSE(st.can_end());
  EXPECT_FALSE(st.accepts_bytes("9", -1));
  ASSERT_TRUE(st.accept_bytes("c</call>", -1));
  // Complete: waits again, and a second trigger starts from the root anew.
  EXPECT_FALSE(st.active());
  EXPECT_TRUE(st.pending().empty());
  ASSERT_TRUE(st.accept_bytes(" more <call>", -1));
  EXPECT_TRUE(st.active());
  ASSERT_TRUE(st.accept_bytes("z</call>", -1));
  EXPECT_FALSE(st.active());
}

TEST(GrammarTriggers, TriggerTextRefusedByGrammar) {
  auto vocab = small_vocab();
  // The trigger word is "ab" but the grammar wants "abx": a token that
  // completes "ab" followed by something else is refused.
  GrammarState st(must_parse("root ::= \"abx\""), words({"ab"}));
  ASSERT_TRUE(st.accept_bytes("a", 2));
  EXPECT_FALSE(st.accepts_bytes("ba", 7));
  EXPECT_TRUE(st.accepts_bytes("b", 3));
  std::vector<std::uint8_t> mask;
  st.fill_mask_into(*vocab, mask, false);
  EXPECT_EQ(mask[7], 0);   // "ba" completes the word, then "a" is refused
  EXPECT_EQ(mask[3], 1);   // "b"
  EXPECT_EQ(mask[6], 1);   // "ab": the word again from its own "a"... "aab" -> fires at 1, feeds "ab"
  EXPECT_EQ(mask[4], 1);   // "x": no trigger, free text
  const std::string before = st.pending();
  EXPECT_FALSE(st.accept_bytes("ba", 7));
  EXPECT_EQ(st.pending(), before);
  // The mask while waiting equals the brute force over the vocabulary.
  for (std::size_t t = 0; t < vocab->size(); ++t) {
    if (vocab->text(t).empty()) continue;
    EXPECT_EQ(mask[t] != 0, st.accepts_bytes(vocab->text(t), static_cast<std::int32_t>(t))) << t;
  }
}

TEST(GrammarTriggers, PatternMaskEqualsBruteForce) {
  auto vocab = small_vocab();
  GrammarTriggers t;
  t.patterns = {"a(b)[xy]"};
  GrammarState st(must_parse("root ::= \"bx\" \"}\""), t);
  ASSERT_TRUE(st.accept_bytes("{", 9));
  ASSERT_TRUE(st.accept_bytes("a", 2));
  std::vector<std::uint8_t> mask;
  for (int round = 0; round < 2; ++round) {
    st.fill_mask_into(*vocab, mask, false);
    for (std::size_t i = 0; i < vocab->size(); ++i) {
      if (vocab->text(i).empty()) continue;
      EXPECT_EQ(mask[i] != 0, st.accepts_bytes(vocab->text(i), static_cast<std::int32_t>(i))) << i;
    }
    ASSERT_TRUE(st.accept_bytes("b", 3));  // now "ab" is pending: "x" fires, "y" is refused
  }
  EXPECT_EQ(mask[4], 1);
  EXPECT_EQ(mask[5], 0);
}

TEST(GrammarTriggers, TokenTrigger) {
  auto vocab = small_vocab();
  GrammarTriggers t;
  t.tokens = {9, 10};  // "{" and "}"
  GrammarState st(must_parse("root ::= \"{\" \"a\"+ \"}\""), t);
  std::vector<std::uint8_t> mask;
  st.fill_mask_into(*vocab, mask, false);
  EXPECT_EQ(mask[9], 1);
  EXPECT_EQ(mask[10], 0);  // the grammar refuses "}" as a start
  EXPECT_FALSE(st.accepts_bytes("}", 10));
  // The same text under another id is just free text.
  ASSERT_TRUE(st.accept_bytes("{", -1));
  EXPECT_FALSE(st.active());
  ASSERT_TRUE(st.accept_bytes("{", 9));
  EXPECT_TRUE(st.active());
  ASSERT_TRUE(st.accept_bytes("aa}", -1));
  EXPECT_FALSE(st.active());
}

TEST(GrammarTriggers, PatternWithCaptureGroup) {
  GrammarTriggers t;
  t.patterns = {"call:([a-z])"};
  GrammarState st(must_parse("root ::= [a-z]+ \";\""), t);
  ASSERT_TRUE(st.accept_bytes("say call", 1));
  EXPECT_FALSE(st.active());
  ASSERT_TRUE(st.accept_bytes(":ab", 2));
  EXPECT_TRUE(st.active());
  // The grammar started at the group: "ab" was fed, so ";" ends it.
  ASSERT_TRUE(st.accept_bytes(";", 3));
  EXPECT_FALSE(st.active());
}

TEST(GrammarTriggers, AnchoredPatternIsUnboundedAndMatchesWhole) {
  GrammarTriggers t;
  t.patterns = {"^[^<]*(<go>)[\\s\\S]*$"};
  GrammarState st(must_parse("root ::= \"<go>\" \"!\""), t);
  const std::string filler(2000, 'z');
  ASSERT_TRUE(st.accept_bytes(filler, 5));
  EXPECT_EQ(st.pending().size(), filler.size());  // never trimmed
  ASSERT_TRUE(st.accept_bytes("<go>", 6));
  EXPECT_TRUE(st.active());
  ASSERT_TRUE(st.accept_bytes("!", 7));
}

TEST(GrammarTriggers, PendingTrimmedToLongestWord) {
  GrammarState st(must_parse("root ::= \"abc\""), words({"abc", "q"}));
  ASSERT_TRUE(st.accept_bytes("xxxxxxxxxxxxab", -1));
  EXPECT_EQ(st.pending(), "ab");
  ASSERT_TRUE(st.accept_bytes("c", -1));
  EXPECT_FALSE(st.active());  // fired and completed at once
  EXPECT_TRUE(st.pending().empty());
  // Bounded patterns keep about twice the longest match plus 256 bytes.
  GrammarTriggers t;
  t.patterns = {"go[0-9]{2}"};
  GrammarState p(must_parse("root ::= \"go\" [0-9]{2}"), t);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(p.accept_bytes("zzzzzzzzzz", i));
  EXPECT_LE(p.pending().size(), 2u * 3 + 256 + 10);
  ASSERT_TRUE(p.accept_bytes("g", 1000));
  ASSERT_TRUE(p.accept_bytes("o1", 1001));
  EXPECT_FALSE(p.active());
  ASSERT_TRUE(p.accept_bytes("2", 1002));
  EXPECT_FALSE(p.active());  // fired over the spans and completed
}

TEST(GrammarTriggers, BadPatternThrows) {
  GrammarTriggers t;
  t.patterns = {"a("};
  try {
    GrammarState st(must_parse("root ::= \"a\""), t);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).rfind("trigger pattern 'a(': ", 0), 0u) << e.what();
  }
  std::string error;
  EXPECT_FALSE(t.check_patterns(error));
  EXPECT_EQ(error.rfind("grammar: trigger pattern 'a(': ", 0), 0u);
}

TEST(GrammarTriggers, PatternMaxLengthTable) {
  struct Case {
    const char* pattern;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {"abc", 3},
      {"a|bcd|ef", 3},
      {"[abc]x", 2},
      {"\\x41\\u0042\\d", 3},
      {"(ab|c)d", 3},
      {"(?:ab){3}", 6},
      {"a{2,5}b?", 6},
      {"a??b{3}?", 4},
      {"<\\|message_model\\|>[^<]", 18},
      {"", 0},
      {"a*", 0},
      {"a+", 0},
      {"a{2,}", 0},
      {"a{5,2}", 0},
      {"a?*", 0},
      {"^abc$", 0},
      {"\\1", 0},
      {"\\b", 0},
      {"[[:alpha:]]", 0},
      {"a{4097}", 0},
      {"(a{100}){50}", 0},
      {"(abc", 0},
      {"abc)", 0},
      {"\\cA\\0", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(pattern_max_length(c.pattern).bytes, c.bytes) << c.pattern;
}

}  // namespace
}  // namespace trevik::program::grammar
