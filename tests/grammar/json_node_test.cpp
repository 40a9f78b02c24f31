/*
 * Checks the JSON reader, the compact writer and the reference lookups through two helpers, one
 * returning the failure message of a text and the other its parsed node. The reader tests compare
 * exact messages and decoded text, and the writer tests compare what a node turns back into. The
 * reference tests look up JSON pointers inside parsed trees, then rewrite a tree in which some
 * pointers lead nowhere. Each test builds its own nodes, so their order does not matter.
 */
#include "program/grammar/json_node.h"

#include <gtest/gtest.h>

#include <string>

namespace trevik::program::grammar {
namespace {

// A text that parses gives "(ok)", which cannot be mistaken for the messages expected here, as
// those start with "json: ".
std::string read_error(const std::string& text) {
  JsonNode node;
  std::string error;
  if (parse_json_node(text, node, error)) return "(ok)";
  return error;
}

// A failed parse is recorded but does not stop the test, so the caller still receives whatever the
// reader left in the node.
JsonNode read_ok(const std::string& text) {
  JsonNode node;
  std::string error;
  EXPECT_TRUE(parse_json_node(text, node, error)) << text << ": " << error;
  return node;
}

struct NodeErrorCase {
  std::string text;
  std::string error;
};

TEST(JsonNodeReader, ErrorTable) {
  const NodeErrorCase cases[] = {
      {"", "json: unexpected end at byte 0"},
      {"   ", "json: unexpected end at byte 3"},
      {"[1,]", "json: unexpected character at byte 3"},
      {"{\"a\":1,}", "json: expected a key at byte 7"},
      {"01", "json: trailing data"},
      {"-x", "json: bad number at byte 1"},
      {"1.", "json: bad number at byte 2"},
      {"1e+", "json: bad number at byte 3"},
      {"{\"a\" 1}", "json: expected ':' at byte 5"},
      {"{\"a\":1 \"b\"}", "json: expected ',' or '}' at byte 7"},
      {"[1 2]", "json: expected ',' or ']' at byte 3"},
      {"{", "json: expected a key at byte 1"},
      {"[", "json: unexpected end at byte 1"},
      {"\"abc", "json: unterminated string at byte 4"},
      {"\"ab\\", "json: unterminated string at byte 4"},
      {"\"\\q\"", "json: bad escape at byte 2"},
      {"\"\\u12g4\"", "json: bad \\u escape at byte 5"},
      {"\"\\u12", "json: bad \\u escape at byte 3"},
      {"\"\\ud800\\u12x4\"", "json: bad \\u escape at byte 11"},
      {"tru", "json: unexpected character at byte 0"},
      {"nul", "json: unexpected character at byte 0"},
      {"truex", "json: trailing data"},
      {"1 2", "json: trailing data"},
      {"@", "json: unexpected character at byte 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

// Both entries stay in the member list and in the written text, while lookup by key stops at the
// first. A missing key, or a node that is no object, gives null.
TEST(JsonNodeReader, DuplicateKeysKeepOrderAndFirstWins) {
  JsonNode n = read_ok("{\"a\":1,\"a\":2}");
  ASSERT_EQ(n.members.size(), 2u);
  ASSERT_NE(n.member("a"), nullptr);
  EXPECT_EQ(n.member("a")->text, "1");
  EXPECT_EQ(n.to_text(), "{\"a\":1,\"a\":2}");
  EXPECT_EQ(n.member("b"), nullptr);
  EXPECT_EQ(read_ok("[1]").member("a"), nullptr);
}

TEST(JsonNodeReader, StringsAndEscapes) {
  // Raw control bytes are kept and written back escaped.
  JsonNode n = read_ok("\"a\tb\nc\"");
  EXPECT_EQ(n.text, "a\tb\nc");
  EXPECT_EQ(n.to_text(), "\"a\\tb\\nc\"");
  // The slash is written bare although the reader also accepts it escaped.
  EXPECT_EQ(json_quote(std::string("\x01/", 2)), "\"\\u0001/\"");
  // Byte 0x7f is not escaped, unlike the control bytes below 0x20.
  EXPECT_EQ(json_quote("\b\f\r\"\\\x7f"), "\"\\b\\f\\r\\\"\\\\\x7f\"");
  // Surrogate pair joins into one 4-byte character.
  EXPECT_EQ(read_ok("\"\\ud83d\\ude00\"").text, "\xF0\x9F\x98\x80");
  // Lone high surrogate: its 3-byte form, then what follows is read normally.
  EXPECT_EQ(read_ok("\"\\ud800\\u0041\"").text, "\xED\xA0\x80" "A");
  // The literal needs no split here because x is not a hex digit; the A in the case above would
  // have been read as part of \x80.
  EXPECT_EQ(read_ok("\"\\ud800x\"").text, "\xED\xA0\x80x");
  // The expected value is built by length, since a "\0" literal would compare as an empty string.
  EXPECT_EQ(read_ok("\"\\u0000\"").text, std::string(1, '\0'));
  EXPECT_EQ(read_ok("\"\\u00e9\\u20AC\"").text, "\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(read_ok("\"\\/\\b\"").text, "/\b");
  EXPECT_EQ(read_ok("\"\\u0020\"").text, " ");
}

TEST(JsonNodeReader, NestingLimit) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // 201 arrays: the innermost has depth 200.
  EXPECT_EQ(read_error(nested(201)), "(ok)");
  // The bracket at byte 201 is the 202nd and would have depth 201.
  EXPECT_EQ(read_error(nested(202)), "json: nesting too deep at byte 201");
  std::string objects;
  for (int i = 0; i < 250; ++i) objects += "{\"a\":";
  objects += "1" + std::string(250, '}');
  // Only the start of the message is compared, so the test does not fix which byte inside the
  // repeated five-byte prefix is reported.
  EXPECT_EQ(read_error(objects).rfind("json: nesting too deep at byte ", 0), 0u);
  // A very deep hostile text fails cleanly instead of exhausting the stack.
  EXPECT_EQ(read_error(std::string(1000000, '[')), "json: nesting too deep at byte 201");
}

struct NumberCase {
  std::string in;
  std::string out;
};

// Integers that fit 64 bits, signed or unsigned, keep their digits; larger ones turn into doubles.
// A fraction or exponent makes a double, written in its shortest form with at least one decimal.
// Exponent form starts at 1e15 and below 0.0001, so 1e14 becomes 100000000000000.0. A value too
// large for a double keeps its source text, and one too small becomes 0.0.
TEST(JsonNodeNumbers, CanonicalTable) {
  const NumberCase cases[] = {
      {"7", "7"},
      {"-0", "0"},
      {"5.0", "5.0"},
      {"5.00", "5.0"},
      {"1e2", "100.0"},
      {"1.50", "1.5"},
      {"0.00012", "0.00012"},
      {"0.00001", "1e-05"},
      {"1e15", "1e+15"},
      {"123456789012345.6", "123456789012345.6"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"0.0", "0.0"},
      {"-0.0", "-0.0"},
      {"1e400", "1e400"},
      {"-1e400", "-1e400"},
      {"1e-400", "0.0"},
      {"0.1", "0.1"},
      {"-2.5E-7", "-2.5e-07"},
      {"1.25e-5", "1.25e-05"},
      {"1e100", "1e+100"},
      {"100000000000000", "100000000000000"},
      {"1e14", "100000000000000.0"},
      {"1234.5e3", "1234500.0"},
      {"0.001", "0.001"},
      {"0.0001", "0.0001"},
  };
  for (const auto& c : cases) {
    const JsonNode n = read_ok(c.in);
    ASSERT_EQ(n.kind, JsonKind::number) << c.in;
    EXPECT_EQ(n.text, c.in);
    EXPECT_EQ(n.number_text(), c.out) << c.in;
    // Written once, a number reads back and writes unchanged.
    EXPECT_EQ(read_ok(c.out).number_text(), c.out) << c.in;
  }
}

TEST(JsonNodeWriter, CompactRoundTrip) {
  const std::string text = " { \"k\" : [ true , false , null , \"s\" , -1.0 , { } , [ ] ] } ";
  EXPECT_EQ(read_ok(text).to_text(), "{\"k\":[true,false,null,\"s\",-1.0,{},[]]}");
}

// The spelling decides, not the value: 1.0 is not integral. An empty enum list counts as a string
// enum because no entry contradicts it.
TEST(JsonNodeLookups, IntegralAndStringEnum) {
  EXPECT_TRUE(read_ok("12").is_integral());
  EXPECT_FALSE(read_ok("1.0").is_integral());
  EXPECT_FALSE(read_ok("1e3").is_integral());
  EXPECT_FALSE(read_ok("\"1\"").is_integral());
  EXPECT_TRUE(read_ok("{\"enum\":[]}").is_string_enum());
  EXPECT_TRUE(read_ok("{\"enum\":[\"a\",\"b\"]}").is_string_enum());
  EXPECT_FALSE(read_ok("{\"enum\":[\"a\",1]}").is_string_enum());
  EXPECT_FALSE(read_ok("{\"enum\":\"a\"}").is_string_enum());
  EXPECT_FALSE(read_ok("[\"enum\"]").is_string_enum());
}

// The later duplicate of "a" stays in place, yet lookups see the new value because the first entry
// wins.
TEST(JsonNodeLookups, SetMemberReplacesFirstOrAppends) {
  JsonNode n = read_ok("{\"a\":1,\"b\":2,\"a\":3}");
  n.set_member("a", read_ok("\"x\""));
  n.set_member("c", read_ok("null"));
  EXPECT_EQ(n.to_text(), "{\"a\":\"x\",\"b\":2,\"a\":3,\"c\":null}");
}

TEST(JsonRefs, ResolveAndDrop) {
  const JsonNode root = read_ok(
      "{\"definitions\":{\"a/b\":{\"type\":\"string\"},\"t~\":{\"$ref\":\"#/definitions/a~1b\"}},"
      "\"list\":[{\"x\":1},{\"x\":2}]}");
  auto ref = [&](const std::string& r) { return read_ok("{\"$ref\":\"" + r + "\"}"); };
  // In a pointer ~0 means ~ and ~1 means /. This finds the key "t~", whose own reference leads on
  // to "a/b", so the lookup must follow the chain to its end.
  const JsonNode a = ref("#/definitions/t~0");
  ASSERT_NE(resolve_ref(&root, &a), nullptr);
  EXPECT_EQ(resolve_ref(&root, &a)->to_text(), "{\"type\":\"string\"}");
  const JsonNode b = ref("#/list/1");
  ASSERT_NE(resolve_ref(&root, &b), nullptr);
  EXPECT_EQ(resolve_ref(&root, &b)->to_text(), "{\"x\":2}");
  // In turn: an index with a leading zero, an index past the end, an invalid ~ escape, a missing
  // key, a pointer into another document, and a bare # without a path.
  for (const char* bad : {"#/list/01", "#/list/2", "#/definitions/t~2", "#/definitions/missing", "other#/x", "#"}) {
    const JsonNode n = ref(bad);
    EXPECT_EQ(resolve_ref(&root, &n), nullptr) << bad;
  }
  EXPECT_EQ(resolve_ref(nullptr, &a), nullptr);
  const JsonNode not_string = read_ok("{\"$ref\":5}");
  EXPECT_EQ(resolve_ref(&root, &not_string), &not_string);
  // A reference cycle stops after 32 steps.
  const JsonNode cycle = read_ok("{\"d\":{\"$ref\":\"#/d\"}}");
  EXPECT_EQ(resolve_ref(&cycle, cycle.member("d")), nullptr);

  JsonNode doc = read_ok(
      "{\"p\":{\"$ref\":\"#/definitions/missing\"},\"q\":{\"$ref\":5,\"r\":{\"$ref\":\"#/nope\"}},"
      "\"s\":{\"$ref\":\"#/definitions/x\"},\"definitions\":{\"x\":{}},\"l\":[{\"$ref\":\"#/zz\"}]}");
  // The document is both the tree being rewritten and the root in which its pointers are looked
  // up. A dead reference becomes true, the schema that accepts anything; a live one stays a
  // reference, and a $ref that is not a string is left alone while its siblings are still visited.
  JsonNode::drop_unresolved_refs(doc, doc);
  EXPECT_EQ(doc.to_text(),
            "{\"p\":true,\"q\":{\"$ref\":5,\"r\":true},\"s\":{\"$ref\":\"#/definitions/x\"},"
            "\"definitions\":{\"x\":{}},\"l\":[true]}");
}

}  // namespace
}  // namespace trevik::program::grammar
