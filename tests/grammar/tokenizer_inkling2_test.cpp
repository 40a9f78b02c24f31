// The inkling2 pre-tokenizer: its pieces, its letter-case table, and two properties over
// random text (the pieces tile the text; a bad byte splits as U+FFFD does).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "program/grammar/tokenizer.h"
#include "program/grammar/unicode_case.h"

namespace trevik::program::grammar {
namespace {

using Pieces = std::vector<std::string>;

Pieces pieces(const std::string& text) {
  std::vector<uint64_t> ends = {7, 7};  // the split empties the list first
  pretokenize_inkling2(text.data(), text.size(), ends);
  Pieces out;
  uint64_t start = 0;
  for (uint64_t e : ends) {
    out.push_back(text.substr(start, e - start));
    start = e;
  }
  return out;
}

TEST(Inkling2Pieces, Table) {
  const std::pair<std::string, Pieces> cases[] = {
      {"Hello world", {"Hello", " world"}},
      {"don't", {"don't"}},
      {"12345", {"123", "45"}},
      {"a  b", {"a", " ", " b"}},
      {"x\n\ny", {"x", "\n\n", "y"}},
      {"XMLParser", {"XMLParser"}},
      {"HelloWorld", {"Hello", "World"}},
      {"camelCaseWord", {"camel", "Case", "Word"}},
      {"ABC", {"ABC"}},
      {"ABC def", {"ABC", " def"}},
      {"I'M", {"I'M"}},
      {"they'RE here", {"they'RE", " here"}},
      {"x'y", {"x", "'y"}},
      {"it's'", {"it's", "'"}},
      {"(hello)", {"(hello", ")"}},
      {" !!/\n", {" !!/\n"}},
      {"a/b", {"a", "/b"}},
      {"end.\r\n", {"end", ".\r\n"}},
      {"x ", {"x", " "}},
      {"x   y", {"x", "  ", " y"}},
      {"a \n b", {"a", " \n", " b"}},
      {"\t\tword", {"\t", "\tword"}},
      {"Stra\xC3\x9F" "e", {"Stra\xC3\x9F" "e"}},                       // ß is lowercase
      {"\xCE\x91\xCE\xB2\xCE\x93\xCE\xB4", {"\xCE\x91\xCE\xB2", "\xCE\x93\xCE\xB4"}},  // Αβ Γδ
      {"\xC7\x85x", {"\xC7\x85x"}},                                    // titlecase ǅ leads a word
      {"e\xCC\x81t\xCC\x81", {"e\xCC\x81t\xCC\x81"}},                  // marks sit on either side
      {"\xCC\x81", {"\xCC\x81"}},                                      // a lone mark is a word
      {"\xE6\x97\xA5\xE6\x9C\xACGo", {"\xE6\x97\xA5\xE6\x9C\xACGo"}},  // uncased letters, then Go
      {"\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6", {"\xD9\xA3\xD9\xA4\xD9\xA5", "\xD9\xA6"}},  // Arabic digits
      {"x\xFF" "y", {"x", "\xFF" "y"}},                                 // U+FFFD opens a word
      {"\xFF\xFE", {"\xFF\xFE"}},
      {"", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(pieces(text), want) << text;
}

TEST(Inkling2Pieces, LetterCase) {
  EXPECT_EQ(unicode_case('A'), 1);
  EXPECT_EQ(unicode_case('z'), 2);
  EXPECT_EQ(unicode_case('0'), 0);
  EXPECT_EQ(unicode_case(0x01C5), 1);   // Lt
  EXPECT_EQ(unicode_case(0x00DF), 2);   // ß
  EXPECT_EQ(unicode_case(0x0394), 1);   // Δ
  EXPECT_EQ(unicode_case(0x03B4), 2);   // δ
  EXPECT_EQ(unicode_case(0x65E5), 0);   // 日: Lo
  EXPECT_EQ(unicode_case(0x1E921), 1);  // Adlam capital
  EXPECT_EQ(unicode_case(0x1E943), 2);  // Adlam small
  EXPECT_EQ(unicode_case(0x10FFFF), 0);
  EXPECT_EQ(unicode_case(0x110000), 0);
  EXPECT_EQ(unicode_case(-1), 0);
  for (unsigned i = 1; i < unicode_case_run_count; ++i)
    ASSERT_LT(unicode_case_runs[i - 1].start, unicode_case_runs[i].start) << i;
}

// Random texts of single code points, some of them bad UTF-8. The pieces are non-empty and
// tile the text, and the text splits where its twin with every bad byte written as U+FFFD does.
TEST(Inkling2Pieces, TileAndReplacement) {
  struct Part {
    const char* text;
    int bad;  // how many U+FFFD the part decodes to
  };
  const Part parts[] = {{"a", 0}, {"Z", 0}, {"7", 0}, {" ", 0}, {"\n", 0}, {"\r", 0}, {"\t", 0}, {"!", 0},
                        {"'", 0}, {"s", 0}, {"/", 0}, {"\xE6\x97\xA5", 0}, {"\xCC\x81", 0}, {"\xC3\x89", 0},
                        {"\xC3\xA9", 0}, {"\xE2\x82\xAC", 0}, {"\xF0\x9F\x98\x80", 0}, {"\xE3\x80\x80", 0},
                        {"\xFF", 1}, {"\xC0\xAF", 2}, {"\xE0\x80\x80", 3}, {"\xF0\x9F\x98", 3}};
  const std::string fffd = "\xEF\xBF\xBD";
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    std::string text, twin;
    std::vector<uint64_t> text_at = {0}, twin_at = {0};  // byte offsets of code-point boundaries
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      const Part& p = parts[rng() % (sizeof(parts) / sizeof(parts[0]))];
      if (p.bad == 0) {
        text += p.text;
        twin += p.text;
        text_at.push_back(text.size());
        twin_at.push_back(twin.size());
        continue;
      }
      for (int b = 0; b < p.bad; ++b) {
        text += p.text[b];  // each byte of a bad part decodes on its own
        twin += fffd;
        text_at.push_back(text.size());
        twin_at.push_back(twin.size());
      }
    }
    std::vector<uint64_t> ends, twin_ends;
    pretokenize_inkling2(text.data(), text.size(), ends);
    pretokenize_inkling2(twin.data(), twin.size(), twin_ends);
    if (text.empty()) {
      EXPECT_TRUE(ends.empty());
      continue;
    }
    ASSERT_FALSE(ends.empty());
    EXPECT_EQ(ends.back(), text.size()) << text;
    uint64_t start = 0;
    for (uint64_t e : ends) {
      EXPECT_GT(e, start) << text;
      start = e;
    }
    ASSERT_EQ(ends.size(), twin_ends.size()) << text;
    for (size_t i = 0; i < ends.size(); ++i) {
      const size_t at = std::find(text_at.begin(), text_at.end(), ends[i]) - text_at.begin();
      ASSERT_LT(at, text_at.size()) << "a piece ends inside a code point: " << text;
      EXPECT_EQ(twin_ends[i], twin_at[at]) << text;
    }
  }
}

}  // namespace
}  // namespace trevik::program::grammar
