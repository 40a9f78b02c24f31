// The JSON string decoder shared by the pack meta reader, the JSON reader,
// the tokenizer tables and the vocabulary loader.
#include <gtest/gtest.h>

#include <string>

#include "platform/text.h"

namespace trevik::platform {
namespace {

struct Case {
  const char* body;  // after the opening quote
  bool lenient;
  JsonStringStatus status;
  const char* text;  // decoded (when ok)
  int rest;          // ok: bytes left after the closing quote; error: where the cursor stops
};

class JsonString : public ::testing::TestWithParam<Case> {};

TEST_P(JsonString, DecodesOrRefuses) {
  const Case& c = GetParam();
  const std::string body = c.body;
  const char* p = body.data();
  std::string out;
  ASSERT_EQ(decode_json_string(p, body.data() + body.size(), out, c.lenient), c.status) << c.body;
  if (c.status != JsonStringStatus::ok) {
    // An error leaves the cursor on the offending character.
    EXPECT_EQ(p - body.data(), c.rest) << c.body;
    return;
  }
  EXPECT_EQ(out, c.text);
  EXPECT_EQ(body.data() + body.size() - p, c.rest);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonString,
    ::testing::Values(Case{"abc\",1", false, JsonStringStatus::ok, "abc", 2},
                      Case{"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", false, JsonStringStatus::ok, "\"\\/\b\f\n\r\t", 0},
                      Case{"\\u00e9\\u20AC\"", false, JsonStringStatus::ok, "\xC3\xA9\xE2\x82\xAC", 0},
                      // A surrogate pair makes one code point (U+1F600).
                      Case{"\\ud83d\\ude00\"", false, JsonStringStatus::ok, "\xF0\x9F\x98\x80", 0},
                      // A high surrogate before a non-surrogate escape: each stands alone.
                      Case{"\\ud83d\\u0041\"", false, JsonStringStatus::ok, "\xED\xA0\xBD" "A", 0},
                      Case{"\\ud83d\\u0041\"", true, JsonStringStatus::ok, "\xED\xA0\xBD" "A", 0},
                      Case{"\\ud83d\\uzz00\"", false, JsonStringStatus::bad_unicode_escape, "", 8},
                      Case{"\\u12\"", false, JsonStringStatus::bad_unicode_escape, "", 2},
                      Case{"\\q\"", false, JsonStringStatus::bad_escape, "", 1},
                      Case{"\\q\"", true, JsonStringStatus::ok, "q", 0},
                      Case{"abc", false, JsonStringStatus::unterminated, "", 3},
                      Case{"abc\\", false, JsonStringStatus::unterminated, "", 4}));

}  // namespace
}  // namespace trevik::platform
