// The ernie55 pre-tokenizer: digits in threes from the right, CJK runs whole, and the shared
// piece finder for the rest; every byte of the text ends up in a piece.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program/grammar/tokenizer.h"

namespace trevik::program::grammar {
namespace {

std::vector<uint64_t> ends_of(const std::string& text) {
  std::vector<uint64_t> ends = {99};
  pretokenize_ernie55(text.data(), text.size(), ends);
  return ends;
}

TEST(Ernie55PreTokenizer, Pieces) {
  const struct {
    const char* what;
    std::string text;
    std::vector<uint64_t> ends;
  } cases[] = {
      {"empty", "", {}},
      {"five digits", "12345", {2, 5}},
      {"seven digits", "1234567", {1, 4, 7}},
      {"six digits", "123456", {3, 6}},
      {"one digit", "7", {1}},
      {"four fullwidth digits", "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94", {3, 12}},
      {"a number ends a segment", "abc123def", {3, 6, 9}},
      {"a superscript two is a digit", "12\xC2\xB2" "3", {1, 5}},
      {"ideographs then kana", "\xE4\xB8\xAD\xE6\x96\x87\xE3\x81\x8B\xE3\x82\xAB", {12}},
      {"ideographs, a space, an ideograph", "\xE4\xB8\xAD\xE6\x96\x87 \xE5\xAD\x97", {6, 7, 10}},
      {"ideographs then a word", "\xE4\xB8\xAD\xE6\x96\x87world", {6, 11}},
      {"a lone lead byte at the end", "a\xC3", {1, 2}},
      {"a lone lead byte", "\xC3", {1}},
      {"an encoded surrogate", "\xED\xA0\x80", {3}},
      {"an invalid byte", "\xFF\xFF", {2}},
      {"apostrophe s", "it's", {2, 4}},
      {"full stop and letters", "x.com", {1, 5}},
      {"a space and a word", "hello world", {5, 11}},
      {"two spaces", "a  b", {1, 2, 4}},
      {"a space, a line feed, a space", "a \n b", {1, 3, 5}},
      {"space, punctuation, line feeds", "a !!\n\nb", {1, 6, 7}},
      {"trailing spaces", "a   ", {1, 4}},
      {"underscore and letters", "x_abc", {1, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ends_of(c.text), c.ends);
  }
}

// The finder never reads at or past the end it is given, and claims nothing it cannot start.
TEST(Ernie55PreTokenizer, PieceFinderStaysInItsRange) {
  const std::vector<uint32_t> cps = {'a', 'b', ' ', ' ', 'c'};
  const std::vector<uint16_t> flags = {0x4, 0x4, 0x100, 0x100, 0x4};
  EXPECT_EQ(joyai_piece_end(cps, flags, 0, 1), 1u);
  EXPECT_EQ(joyai_piece_end(cps, flags, 0, 5), 2u);
  EXPECT_EQ(joyai_piece_end(cps, flags, 2, 4), 4u);  // the run reaches the end: all of it
  EXPECT_EQ(joyai_piece_end(cps, flags, 2, 5), 3u);  // else without its last space
  const std::vector<uint32_t> other = {0x2028};
  const std::vector<uint16_t> none = {0};
  EXPECT_EQ(joyai_piece_end(other, none, 0, 1), 0u);
}

}  // namespace
}  // namespace trevik::program::grammar
