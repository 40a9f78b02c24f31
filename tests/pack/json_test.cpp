/*
 * Checks the JSON reader from both sides: texts it must refuse, with the exact message and byte
 * position, and texts it must accept, with the value that comes out. Refusals and number forms run
 * as tables, where a struct holds one case and a parameterised fixture feeds it to a shared test
 * body. Further tests cover conversions that fall back on wrong kinds, and the functions that read
 * a named array straight from the text, past the sixty-four elements a parsed value keeps.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>

#include "pack/json.h"
#include "test_util.h"

namespace trevik::pack {
namespace {

struct JsonErrorCase {
  std::string text;
  std::string message;
};

class JsonErrors : public ::testing::TestWithParam<JsonErrorCase> {};

TEST_P(JsonErrors, ReportsMessageAndPosition) {
  JsonValue v;
  std::string error;
  EXPECT_FALSE(parse_json(GetParam().text.data(), GetParam().text.size(), v, error));
  EXPECT_EQ(error, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonErrors,
    ::testing::Values(JsonErrorCase{"", "json: unexpected end at byte 0"}, JsonErrorCase{"   ", "json: unexpected end at byte 3"},
                      JsonErrorCase{"\xEF\xBB\xBF{}", "json: unexpected character at byte 0"},
                      JsonErrorCase{"{", "json: expected a key at byte 1"}, JsonErrorCase{"[", "json: unexpected end at byte 1"},
                      JsonErrorCase{"{\"a\" 1}", "json: expected ':' at byte 5"},
                      JsonErrorCase{"{} x", "json: trailing data at byte 3"},
                      JsonErrorCase{"{\"a\":1,}", "json: expected a key at byte 7"},
                      JsonErrorCase{"{\"a\":1 2}", "json: expected ',' or '}' at byte 7"},
                      JsonErrorCase{"[1 2]", "json: expected ',' or ']' at byte 3"}, JsonErrorCase{"-", "json: bad number at byte 1"},
                      JsonErrorCase{"-.5", "json: bad number at byte 1"}, JsonErrorCase{".5", "json: unexpected character at byte 0"},
                      JsonErrorCase{"+1", "json: unexpected character at byte 0"},
                      JsonErrorCase{"\"abc", "json: unterminated string at byte 4"},
                      JsonErrorCase{"\"\\x\"", "json: bad escape at byte 2"},
                      JsonErrorCase{"\"\\u12G4\"", "json: bad \\u escape at byte 5"},
                      JsonErrorCase{"\"\\u12", "json: bad \\u escape at byte 3"}, JsonErrorCase{"tru", "json: unexpected character at byte 0"}));

// Uses EXPECT because the ASSERT macros return without a value and do not compile here. After a
// failed parse the caller still gets v, and its own checks run on it.
JsonValue parse_ok(const std::string& text) {
  JsonValue v;
  std::string error;
  EXPECT_TRUE(parse_json(text.data(), text.size(), v, error)) << text << ": " << error;
  return v;
}

// The limit is 65 open brackets. The 66th stands at byte 65, counted from 0, and that is the
// position in the message.
TEST(Json, NestingLimit) {
  std::string ok = std::string(65, '[') + std::string(65, ']');
  parse_ok(ok);
  std::string deep = std::string(66, '[') + std::string(66, ']');
  JsonValue v;
  std::string error;
  EXPECT_FALSE(parse_json(deep.data(), deep.size(), v, error));
  EXPECT_EQ(error, "json: nesting too deep at byte 65");
}

// A parsed array keeps its first 64 elements but goes on counting, so elements.size() is 64 here
// and element_count 100. json_int_array returns the kept ones, the numbers 0 to 63.
TEST(Json, LongArrayKeepsSixtyFourAndCountsAll) {
  std::string text = "[";
  for (int i = 0; i < 100; ++i) text += testing::numbered(i ? "," : "", i);
  text += "]";
  JsonValue v = parse_ok(text);
  EXPECT_EQ(v.elements.size(), 64u);
  EXPECT_EQ(v.element_count, 100u);
  std::vector<int> ints = json_int_array(&v);
  ASSERT_EQ(ints.size(), 64u);
  EXPECT_EQ(ints[63], 63);
}

struct NumberCase {
  std::string text;
  uint32_t kind;
  bool negative;
  uint64_t magnitude;
  double number;
};

class JsonNumbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(JsonNumbers, Parse) {
  const NumberCase& c = GetParam();
  JsonValue v = parse_ok(c.text);
  EXPECT_EQ(v.kind, c.kind) << c.text;
  // An Int is held as sign and magnitude, a Double in number. The case fills the other fields with
  // placeholders, so they are not compared.
  if (c.kind == JsonValue::Int) {
    EXPECT_EQ(v.magnitude, c.magnitude) << c.text;
    EXPECT_EQ(v.negative != 0, c.negative) << c.text;
  } else {
    EXPECT_DOUBLE_EQ(v.number, c.number) << c.text;
  }
}

// Integers stay exact up to 2^64-1 without a sign and down to -2^63 with one; a step further
// either way the kind becomes Double. Minus zero loses its sign, an exponent without digits counts
// as absent (1e is 1.0), and overflow gives an infinity, underflow zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonNumbers,
    ::testing::Values(NumberCase{"18446744073709551615", JsonValue::Int, false, 18446744073709551615ull, 0},
                      NumberCase{"18446744073709551616", JsonValue::Double, false, 0, 18446744073709551616.0},
                      NumberCase{"-9223372036854775808", JsonValue::Int, true, 9223372036854775808ull, 0},
                      NumberCase{"-9223372036854775809", JsonValue::Double, false, 0, -9223372036854775809.0},
                      NumberCase{"-0", JsonValue::Int, false, 0, 0}, NumberCase{"007", JsonValue::Int, false, 7, 0},
                      NumberCase{"1.", JsonValue::Double, false, 0, 1.0}, NumberCase{"1e", JsonValue::Double, false, 0, 1.0},
                      NumberCase{"2.5e3", JsonValue::Double, false, 0, 2500.0},
                      NumberCase{"1e999", JsonValue::Double, false, 0, HUGE_VAL},
                      NumberCase{"-1e999", JsonValue::Double, false, 0, -HUGE_VAL},
                      NumberCase{"1e-999", JsonValue::Double, false, 0, 0.0}));

// as_int cuts a fraction towards zero (-2.9 gives -2) and gives 0 for a string even if it holds
// digits.
TEST(Json, IntegerConversions) {
  EXPECT_EQ(parse_ok("-9223372036854775808").as_int(), INT64_MIN);
  EXPECT_EQ(parse_ok("18446744073709551615").as_int(), -1);  // wraps
  EXPECT_EQ(parse_ok("-2.9").as_int(), -2);
  EXPECT_EQ(parse_ok("\"5\"").as_int(), 0);
  EXPECT_DOUBLE_EQ(parse_ok("-3").as_double(), -3.0);
}

// A repeated key resolves to its last value. The pair D83D DE00 joins to 0x10000 + 0x3D * 0x400 +
// 0x200 = U+1F600, four bytes in UTF-8, while a lone half is written as three bytes. The value of
// t holds a raw tab, which is accepted unescaped.
TEST(Json, StringsAndKeys) {
  JsonValue v = parse_ok("{\"a\":1,\"a\":2,\"s\":\"\\uD83D\\uDE00\",\"h\":\"\\uD83D\",\"t\":\"a\tb\",\"e\":\"\\n\\/\"}");
  EXPECT_EQ(v.member("a")->as_int(), 2);
  EXPECT_EQ(v.member("s")->text, "\xF0\x9F\x98\x80");
  EXPECT_EQ(v.member("h")->text, "\xED\xA0\xBD");
  EXPECT_EQ(v.member("t")->text, "a\tb");
  EXPECT_EQ(v.member("e")->text, "\n/");
  EXPECT_EQ(v.member("missing"), nullptr);
  EXPECT_EQ(parse_ok("[1]").member("a"), nullptr);
  // A high surrogate followed by an escape that is not a low one: both written alone.
  EXPECT_EQ(parse_ok("\"\\uD83D\\u0041\"").text, "\xED\xA0\xBD" "A");
}

TEST(Json, NumbersIgnoreTheLocale) {
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  // Copied at once, because a later setlocale call may overwrite the string that the query
  // returned.
  std::string saved = old ? old : "C";
  // A locale with a decimal comma, when the machine has one.
  bool switched = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  JsonValue v = parse_ok("2.5");
  EXPECT_DOUBLE_EQ(v.number, 2.5);
  // Restored before the skip, since GTEST_SKIP returns from the test and the locale belongs to the
  // whole process.
  std::setlocale(LC_NUMERIC, saved.c_str());
  if (!switched) GTEST_SKIP() << "no de_DE locale on this machine";
}

// As a boolean, a number is true unless it is zero, and a string is false. json_int_or cuts 7.9 to
// 7, caps 1e20 at INT32_MAX, and takes the default for a string or an absent member.
TEST(Json, HelperArraysAndIntOr) {
  JsonValue v = parse_ok("{\"b\":[0,2.5,true,\"x\"],\"n\":7.9,\"s\":\"3\",\"big\":1e20}");
  std::vector<bool> b = json_bool_array(v.member("b"));
  EXPECT_EQ(b, (std::vector<bool>{false, true, true, false}));
  EXPECT_EQ(json_int_or(v, "n", 1), 7);
  EXPECT_EQ(json_int_or(v, "s", 1), 1);
  EXPECT_EQ(json_int_or(v, "none", 4), 4);
  EXPECT_EQ(json_int_or(v, "big", 0), INT32_MAX);
  EXPECT_TRUE(json_int_array(nullptr).empty());
  EXPECT_TRUE(json_bool_array(v.member("n")).empty());
}

TEST(JsonText, ReadsLongArrays) {
  std::string text = "{\"ids\": [";
  for (int i = 0; i < 1000; ++i) text += (i ? (i % 10 ? ", " : ",\n") : "") + std::to_string(i - 500);
  text += "]}";
  std::vector<int> out;
  ASSERT_TRUE(json_text_int_array(text, "ids", out));
  ASSERT_EQ(out.size(), 1000u);
  EXPECT_EQ(out.front(), -500);
  EXPECT_EQ(out.back(), 499);
}

struct TextCase {
  std::string text;
  bool ok;
  std::vector<int> values;
};

class JsonTextArrays : public ::testing::TestWithParam<TextCase> {};

TEST_P(JsonTextArrays, Read) {
  // The 99 must be gone after a successful read: the result replaces the contents instead of being
  // appended. After a failed one the contents are not checked.
  std::vector<int> out{99};
  EXPECT_EQ(json_text_int_array(GetParam().text, "ids", out), GetParam().ok) << GetParam().text;
  if (GetParam().ok) {
    EXPECT_EQ(out, GetParam().values);
  }
}

// An empty array and one with a non-number both count as failure. The key is found inside a nested
// object too, but its own value must be the array: with ids set to 7 the search must not run on to
// the [1] of more.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonTextArrays,
    ::testing::Values(TextCase{"{\"ids\":[]}", false, {}}, TextCase{"{\"ids\":[1,\"a\"]}", false, {}},
                      TextCase{"{\"other\":1}", false, {}},
                      // The key must stand as a member name, not inside a string value.
                      TextCase{"{\"note\":\"see \\\"ids\\\": [5]\",\"ids\":[1,2]}", true, {1, 2}},
                      TextCase{"{\"note\":\"ids\",\"ids\":[3]}", true, {3}},
                      TextCase{"{\"x\":{\"ids\" : [4, 5]}}", true, {4, 5}},
                      TextCase{"{\"ids\":7,\"more\":[1]}", false, {}}));

TEST(Json, NumbersAndGcd) {
  JsonValue v;
  std::string error;
  const std::string text = "{\"i\":-7,\"d\":2.5,\"s\":\"3\",\"b\":true,\"a\":[1,-2.5,\"x\",null,9007199254740993]}";
  ASSERT_TRUE(parse_json(text.data(), text.size(), v, error)) << error;
  EXPECT_EQ(json_number(v.member("i"), 1.0), -7.0);
  EXPECT_EQ(json_number(v.member("d"), 1.0), 2.5);
  EXPECT_EQ(json_number(v.member("s"), 1.5), 1.5);  // a string is not a number
  EXPECT_EQ(json_number(v.member("b"), 1.5), 1.5);
  EXPECT_EQ(json_number(nullptr, -4.0), -4.0);
  // Elements that are not numbers become 0.0 and keep their place. 9007199254740993 is 2^53 + 1,
  // which a double cannot hold, so it rounds to 2^53.
  EXPECT_EQ(json_number_array(v.member("a")), (std::vector<double>{1.0, -2.5, 0.0, 0.0, 9007199254740992.0}));
  EXPECT_TRUE(json_number_array(v.member("i")).empty());
  EXPECT_TRUE(json_number_array(nullptr).empty());
  EXPECT_EQ(gcd_u64(0, 0), 0u);
  EXPECT_EQ(gcd_u64(0, 12), 12u);
  EXPECT_EQ(gcd_u64(12, 0), 12u);
  EXPECT_EQ(gcd_u64(144, 210), 6u);
  EXPECT_EQ(gcd_u64(18446744073709551615ull, 5), 5u);
}

// Values beyond 32 bits survive, but a fraction becomes 0 here instead of being cut as in as_int.
// The output is replaced, so the 9 vanishes and a non-array argument leaves it empty.
TEST(Json, Int64ArraysAndNumberListsInText) {
  JsonValue v;
  std::string error;
  const std::string text = "{\"a\":[5000000000,-3,2.5,\"x\"],\"i\":4}";
  ASSERT_TRUE(parse_json(text.data(), text.size(), v, error)) << error;
  std::vector<int64_t> ints = {9};
  json_int64_array(v.member("a"), ints);
  EXPECT_EQ(ints, (std::vector<int64_t>{5000000000, -3, 0, 0}));
  json_int64_array(v.member("i"), ints);
  EXPECT_TRUE(ints.empty());
  // Number lists of any length straight from the text.
  std::string list = "{\"g\":{\"clamp\": [";
  for (int k = 0; k < 100; ++k) list += (k ? ", " : "") + std::to_string(k) + ".5";
  list += ",-1e-3\n]}}";
  std::vector<double> out;
  ASSERT_TRUE(json_text_number_array(list, "clamp", out));
  ASSERT_EQ(out.size(), 101u);
  EXPECT_EQ(out[99], 99.5);
  EXPECT_EQ(out[100], -0.001);
  EXPECT_FALSE(json_text_number_array(list, "missing", out));
  EXPECT_FALSE(json_text_number_array("{\"clamp\":[]}", "clamp", out));
  EXPECT_FALSE(json_text_number_array("{\"clamp\":[1,\"x\"]}", "clamp", out));
  EXPECT_FALSE(json_text_number_array("{\"clamp\":[+1]}", "clamp", out));
}

}  // namespace
}  // namespace trevik::pack
