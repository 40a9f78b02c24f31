// Tokenizer tables, loading errors, pre-tokenizer pieces and encoding details.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "../support/byte_vocab.h"
#include "program/grammar/tokenizer.h"
#include "program/grammar/unicode_class.h"

namespace trevik::program::grammar {
namespace {

// Each end is an exclusive byte offset and the next piece starts there: ends {5, 11} cut "Hello
// world" into "Hello" and " world". If a split stopped short, the tail would be absent from the
// result and the comparison would fail.
std::vector<std::string> pieces(SplitFunction split, const std::string& text) {
  std::vector<uint64_t> ends;
  split(text.data(), text.size(), ends);
  std::vector<std::string> out;
  uint64_t start = 0;
  for (uint64_t e : ends) {
    out.push_back(text.substr(start, e - start));
    start = e;
  }
  return out;
}

using Pieces = std::vector<std::string>;

TEST(TokenizerPieces, Qwen35) {
  // Digits stand alone here, and a contraction splits off in either case of letter. Of several
  // spaces before a word, the last goes with the word: "  word" ends at 1 and 6. With no word
  // after them, as in "x  ", the spaces stay together.
  const std::pair<std::string, Pieces> cases[] = {
      {"Hello world", {"Hello", " world"}},
      {"I'm", {"I", "'m"}},
      {"word'LL", {"word", "'LL"}},
      {"123", {"1", "2", "3"}},
      {"  word", {" ", " word"}},
      {"a\n\nb", {"a", "\n\n", "b"}},
      {"word!!\n", {"word", "!!\n"}},
      {"x ", {"x", " "}},
      {"x  ", {"x", "  "}},
      {" !", {" !"}},
      {"\tword", {"\tword"}},
      {"e\xCC\x81t", {"e\xCC\x81t"}},
      {"'hello", {"'hello"}},
      {"\xFF\xFE", {"\xFF\xFE"}},
      {"", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(pieces(pretokenize_qwen35, text), want) << text;
}

TEST(TokenizerPieces, HyV4) {
  // Digits group in threes from the left, so "1234" gives "123" and "4". A run of ideographs and
  // kana is one piece, cut off from ASCII letters beside it. Two spaces before "world" are split
  // to give it one, but spaces before a digit or an ideograph stay whole. A full stop joins the
  // letters after it, while in " (x" the space takes the bracket and leaves x alone.
  const std::pair<std::string, Pieces> cases[] = {
      {"12345", {"123", "45"}},
      {"abc1234def", {"abc", "123", "4", "def"}},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88",
       {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88"}},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E" "abc", {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "abc"}},
      {"Hello world", {"Hello", " world"}},
      {"Hello  world", {"Hello", " ", " world"}},
      {"don't", {"don", "'t"}},
      {".com", {".com"}},
      {"a\n\nb", {"a", "\n\n", "b"}},
      {"x  \n  y", {"x", "  \n", " ", " y"}},
      {"!!!\n", {"!!!\n"}},
      {" (x", {" (", "x"}},
      {"x   ", {"x", "   "}},
      {"x   12", {"x", "   ", "12"}},
      {"x  \xE6\x97\xA5", {"x", "  ", "\xE6\x97\xA5"}},
      {"a\xFF" "b", {"a", "\xFF", "b"}},
      {"\tword", {"\tword"}},
      {"e\xCC\x81t", {"e\xCC\x81t"}},
      {"1\xE6\x97\xA5" "a", {"1", "\xE6\x97\xA5", "a"}},
      {"", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(pieces(pretokenize_hy_v4, text), want) << text;
  // Random text of every class: the pieces tile it (non-empty, in order, ending at its length),
  // and a digit group never holds more than three digits.
  const char* const parts[] = {"a", "Z", "7", " ", "\n", "\r", "\t", "!", "'", "(", "\xE6\x97\xA5", "\xE3\x82\xAD",
                               "\xCC\x81", "\xC3\xA9", "\xE2\x82\xAC", "\xFF", "\x80", "\xF0\x9F\x98\x80", "\xE3\x80\x80"};
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) text += parts[rng() % (sizeof(parts) / sizeof(parts[0]))];
    std::vector<uint64_t> ends;
    pretokenize_hy_v4(text.data(), text.size(), ends);
    // A round may draw zero parts. Empty text must give no ends, and it is handled apart because
    // back() on an empty vector is undefined.
    if (text.empty()) {
      EXPECT_TRUE(ends.empty());
      continue;
    }
    ASSERT_FALSE(ends.empty());
    EXPECT_EQ(ends.back(), text.size()) << text;
    uint64_t start = 0;
    for (uint64_t e : ends) {
      // start begins at 0, so this also refuses an empty first piece. With the last end equal to
      // the text length, strictly rising ends mean the pieces leave no gap and no overlap.
      EXPECT_GT(e, start) << text;
      const std::string piece = text.substr(start, e - start);
      // '7' is the one digit among the parts, so a group of four digits would have to show up as
      // "7777".
      EXPECT_EQ(piece.find("7777"), std::string::npos) << text;
      start = e;
    }
  }
}

// deepseek41's joyai-llm pieces: the hy_v4 rules serve it.
TEST(TokenizerPieces, JoyaiLlm) {
  // Digit groups count code points, not bytes: the superscript two is a number, so "12\xC2\xB2" is
  // a full group of three in four bytes and "3" starts the next. An apostrophe joins the ASCII
  // letter s but not the accented letter, which becomes its own piece.
  const std::pair<std::string, Pieces> cases[] = {
      {"12345", {"123", "45"}},
      {"a1b", {"a", "1", "b"}},
      {"\xE4\xBD\xA0\xE5\xA5\xBD" "world", {"\xE4\xBD\xA0\xE5\xA5\xBD", "world"}},
      {"\xE3\x82\xAB\xE6\x97\xA5\xE3\x83\x8A\xE6\x9C\xAC", {"\xE3\x82\xAB\xE6\x97\xA5\xE3\x83\x8A\xE6\x9C\xAC"}},
      {"'s", {"'s"}},
      {".com", {".com"}},
      {"'\xC3\xA9", {"'", "\xC3\xA9"}},
      {" word", {" word"}},
      {" !!\n\n", {" !!\n\n"}},
      {"a  b", {"a", " ", " b"}},
      {"a \n b", {"a", " \n", " b"}},
      {"end   ", {"end", "   "}},
      {"12\xC2\xB2" "3", {"12\xC2\xB2", "3"}},
      {"_abc", {"_abc"}},
      {"-abc", {"-abc"}},
      {"a\xFF" "b", {"a", "\xFF", "b"}},
      {"", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(pieces(pretokenize_hy_v4, text), want) << text;
  // A three-byte sequence cut off at the end: its first byte is U+FFFD of one byte, and so is
  // the byte after it.
  size_t n = 0;
  EXPECT_EQ(utf8_decode_at("\xE6\x97", 2, 0, &n), 0xFFFDu);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(utf8_decode_at("\xE6\x97", 2, 1, &n), 0xFFFDu);
  EXPECT_EQ(n, 1u);
  // The payload bits are 6, 0x17 and 0x25: 0x6000 + 0x5C0 + 0x25 = 0x65E5.
  EXPECT_EQ(utf8_decode_at("\xE6\x97\xA5", 3, 0, &n), 0x65E5u);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(utf8_decode_at("\xC0\x80", 2, 0, &n), 0xFFFDu);  // overlong
  EXPECT_EQ(n, 1u);
  // The bits would add up to 0x110000, one past the last code point.
  EXPECT_EQ(utf8_decode_at("\xF4\x90\x80\x80", 4, 0, &n), 0xFFFDu);  // past U+10FFFF
  // Strict UTF-8 refuses this sequence. Here it decodes to 0xD800 and takes three bytes, so it
  // makes one code point, not three replacement characters.
  EXPECT_EQ(utf8_decode_at("\xED\xA0\x80", 3, 0, &n), 0xD800u);  // a surrogate as decoded
  EXPECT_EQ(n, 3u);
  // Random bytes, bad ones among them: the ends ascend to the length.
  std::mt19937 rng(41);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const int len = static_cast<int>(rng() % 48);
    // About one byte in four falls in 0x80 to 0xFF, mostly making broken sequences; the others run
    // from 0x20 to 0x7F, so no tab or line feed occurs in these texts.
    for (int i = 0; i < len; ++i) text += static_cast<char>(rng() % 4 == 0 ? 0x80 + rng() % 128 : 0x20 + rng() % 96);
    std::vector<uint64_t> ends;
    pretokenize_hy_v4(text.data(), text.size(), ends);
    if (text.empty()) {
      EXPECT_TRUE(ends.empty());
      continue;
    }
    uint64_t start = 0;
    for (uint64_t e : ends) {
      EXPECT_GT(e, start) << text;
      start = e;
    }
    // If the split gave no ends, start would still be 0 and this would fail, so no separate check
    // for an empty list is needed.
    EXPECT_EQ(start, text.size()) << text;
  }
}

TEST(TokenizerPieces, Glm4) {
  // Unlike qwen35, a combining mark does not continue a word here: "a\xCC\x81" "b" splits before
  // the mark, which then leads the next piece. Before "!" the mark joins the punctuation run.
  // Digits go in threes, and "'Ve" splits off whatever its letter case.
  const std::pair<std::string, Pieces> cases[] = {
      {"12345", {"123", "45"}},
      {"a\xCC\x81" "b", {"a", "\xCC\x81" "b"}},
      {"Hello world", {"Hello", " world"}},
      {"I'Ve", {"I", "'Ve"}},
      {" \xCC\x81!", {" \xCC\x81!"}},
      {"x\r\n\r\n y", {"x", "\r\n\r\n", " y"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(pieces(pretokenize_glm4, text), want) << text;
  // This splitter makes no cuts: spaces stay inside the one piece.
  EXPECT_EQ(pieces(pretokenize_whole, "a b c"), Pieces{"a b c"});
}

TEST(TokenizerPieces, SplitsKeepTheirContractOnArbitraryBytes) {
  std::mt19937 rng(11);
  const std::string alphabet[] = {"a", "Z", "1", " ", "  ", "\n", "\r", "\t", "'", "'s", "!", "\xC3\xA9", "\xCC\x81",
                                  "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xE3\x80\x80", "\xFF", "\xC3", "\x80", "\x00"};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) text += alphabet[rng() % std::size(alphabet)];
    for (SplitFunction split : {pretokenize_qwen35, pretokenize_glm4}) {
      // The stale 99 checks that a split empties the list first. A text has at most 23 parts of up
      // to 4 bytes, 92 in all, so a 99 left in front would break the rising order below.
      std::vector<uint64_t> ends{99};
      split(text.data(), text.size(), ends);
      if (text.empty()) {
        EXPECT_TRUE(ends.empty());
        continue;
      }
      ASSERT_FALSE(ends.empty());
      uint64_t prev = 0;
      for (uint64_t e : ends) {
        EXPECT_GT(e, prev);
        prev = e;
      }
      EXPECT_EQ(ends.back(), text.size());
    }
  }
}

TEST(UnicodeClasses, TableMatchesTheAsciiTableAndKnownCodePoints) {
  const uint16_t* t = unicode_class_table();
  // The two tables are separate data, so they must agree on every ASCII code point, or the class
  // of a character would depend on which table a caller reads.
  for (uint32_t c = 0; c < 128; ++c) EXPECT_EQ(t[c], ascii_class_table[c]) << c;
  // Tab is 0x180 and the zero width space below is 0x080. They differ in the bit 0x100, which
  // marks white space on top of the general class.
  EXPECT_EQ(t[0x09], 0x180);
  EXPECT_EQ(t[0x20], 0x108);
  EXPECT_EQ(t[0xA0], 0x108);
  EXPECT_EQ(t[0x85], 0x180);
  EXPECT_EQ(t[0x3000], 0x108);
  EXPECT_EQ(t[0x2028], 0x108);
  EXPECT_EQ(t[0x200B], 0x080);  // zero width space: format, not white space
  EXPECT_EQ(t[0xE9], kClassLetter);
  EXPECT_EQ(t[0x0301], kClassMark);
  EXPECT_EQ(t[0x0663], kClassNumber);
  EXPECT_EQ(t[0x4E2D], kClassLetter);
  EXPECT_EQ(t[0x1F600], kClassSymbol);
  // The decoders return surrogates as decoded, so the table needs an entry for them too.
  EXPECT_EQ(t[0xD800], kClassOther);
  EXPECT_EQ(t[0xE000], kClassOther);
  EXPECT_EQ(t[0x0378], kClassUnassigned);
  EXPECT_EQ(t[0x10FFFF], kClassUnassigned);
  EXPECT_EQ(t[0x20000], kClassLetter);  // inside a ranged block of the database
  // Additions of version 15.1.
  EXPECT_EQ(t[0x2EBF0], kClassLetter);
  // This and the next line test both sides of the block's end, where a range that is off by one
  // would show.
  EXPECT_EQ(t[0x2EE5D], kClassLetter);
  EXPECT_EQ(t[0x2EE5E], kClassUnassigned);
  EXPECT_EQ(t[0x2FFC], kClassSymbol);
  EXPECT_EQ(t[0x31EF], kClassSymbol);
  int white = 0;
  // Counting over the whole table catches a stray white space flag at a code point that the spot
  // checks above do not visit.
  for (uint32_t c = 0; c < kCodePointLimit; ++c) white += (t[c] & kClassWhiteSpace) != 0;
  EXPECT_EQ(white, 25);
  // Pins the size of the run table, so regenerating it from other data is noticed even if the
  // sampled code points keep their classes.
  EXPECT_EQ(unicode_class_run_count, 2272u);
}

TEST(UnicodeClasses, NextCodePoint) {
  const std::string lone = "a\xE2";
  // The lead byte at offset 1 has no continuation bytes, so it reads as U+FFFD, with the class of
  // a symbol. The field next is an offset into the text, not a length: 1 + 1 = 2.
  const CodePointAt c = next_code_point(lone.data(), lone.size(), 1);
  EXPECT_EQ(c.code_point, 0xFFFD);
  EXPECT_EQ(c.cls, kClassSymbol);
  EXPECT_EQ(c.next, 2u);
  // Reading at the end of the text is allowed. It gives -1 and class 0, which has no class bit
  // set, and next stays at 2, so a caller may look one code point ahead without its own bounds
  // check.
  const CodePointAt past = next_code_point(lone.data(), lone.size(), 2);
  EXPECT_EQ(past.code_point, -1);
  EXPECT_EQ(past.cls, 0);
  EXPECT_EQ(past.next, 2u);
  // In order: an overlong form, a value past U+10FFFF, a second byte that is no continuation byte,
  // and a five-byte lead. The loop checks the first code point of each.
  const std::string bad[] = {"\xC0\xAF", "\xF4\x90\x80\x80", "\xE2\x28\xA1", "\xF8\x88\x80\x80\x80"};
  for (const std::string& b : bad) EXPECT_EQ(next_code_point(b.data(), b.size(), 0).code_point, 0xFFFD) << b;
  const std::string surrogate = "\xED\xA0\x80";
  EXPECT_EQ(next_code_point(surrogate.data(), surrogate.size(), 0).code_point, 0xD800);
  const std::string emoji = "\xF0\x9F\x98\x80";
  EXPECT_EQ(next_code_point(emoji.data(), emoji.size(), 0).next, 4u);
}

// A byte-level vocabulary: every byte (GPT-2 characters), a few merges and
// special tokens.
std::string byte_vocab(const std::string& extra) {
  std::string v = "{";
  int id = 0;
  // Ids follow the order of the add calls. The 256 bytes must come first, so that byte b has id b
  // and the encoding tests can write 'a' for the id of that byte. A token added later must go at
  // the end, with a matching entry in byte_types().
  auto add = [&](const std::string& text) {
    if (id > 0) v += ", ";
    v += "\"" + text + "\": " + std::to_string(id);
    ++id;
  };
  for (int b = 0; b < 256; ++b) add(test::byte_token_json(b));
  add("ab");    // 256
  add("abc");   // 257
  add("<s>");   // 258 control
  add("<u>");   // 259 user-defined
  add("<u>x");  // 260 user-defined, longer
  // extra goes in just before the closing brace, so text passed here must bring its own leading
  // comma.
  return v + extra + "}";
}

// One entry per id of byte_vocab(), 261 in all: 258 ordinary ones for the bytes, "ab" and "abc",
// then 3 for the control token and 4 for each user-defined one.
std::string byte_types() {
  std::string t = "[";
  for (int i = 0; i < 258; ++i) t += "1,";
  return t + "3,4,4]";
}

bool load(Tokenizer& tok, const std::string& vocab, const std::string& merges, const std::string& types,
          std::string& error) {
  return tok.load(vocab.data(), vocab.size(), merges.data(), merges.size(), types.data(), types.size(), error);
}

TEST(TokenizerLoad, RefusesBrokenTables) {
  const std::string good_vocab = R"({"a": 0, "b": 1, "ab": 2})";
  struct Case {
    std::string vocab, merges, types, message;
  } cases[] = {
      {good_vocab, "a b", "", "token_type.json: not an array"},
      {good_vocab, "a b", "  \n", "token_type.json: not an array"},
      {good_vocab, "a b", "{}", "token_type.json: not an array"},
      {good_vocab, "a b", "[", "token_type.json: bad entry"},
      {good_vocab, "a b", "[1,", "token_type.json: bad entry"},
      {good_vocab, "a b", "[-1]", "token_type.json: bad entry"},
      {"", "a b", "[]", "vocab.json: not an object"},
      {"[]", "a b", "[]", "vocab.json: not an object"},
      {"{}", "a b", "[]", "vocab.json: empty"},
      {R"({"a": 1 x})", "", "[]", "vocab.json: unterminated"},
      {R"({"a": 1)", "", "[]", "vocab.json: unterminated"},
      {R"({"a": -1})", "", "[]", "vocab.json: bad entry"},
      {R"({"a" 1})", "", "[]", "vocab.json: bad entry"},
      {R"({a: 1})", "", "[]", "vocab.json: bad entry"},
      {R"({"a\q": 1})", "", "[]", "vocab.json: bad entry"},
      {R"({"a": 99999999999999999999999})", "", "[]", "vocab.json: bad entry"},
      {R"({"a": 16777216})", "", "[]", "vocab.json: bad entry"},
      {good_vocab, "a b\n\na b", "[]", "merges.txt: line 1 is not a pair"},
      {good_vocab, "a  b", "[]", "merges.txt: line 0 is not a pair"},
      {good_vocab, "ab", "[]", "merges.txt: line 0 is not a pair"},
      {good_vocab, "a b\nb c", "[]", "merges.txt: merge 1 names a token outside the vocabulary"},
      {good_vocab, "b a", "[]", "merges.txt: merge 0 makes a token outside the vocabulary"},
      {good_vocab, "a b\r\n", "[]", "merges.txt: merge 0 names a token outside the vocabulary"},
  };
  for (const Case& c : cases) {
    // A new tokenizer for each row, so no table from an earlier row can affect the result.
    Tokenizer tok;
    tok.set_pre_tokenizer({"qwen35", pretokenize_qwen35, false, false});
    std::string error;
    EXPECT_FALSE(load(tok, c.vocab, c.merges, c.types, error)) << c.vocab << " / " << c.merges << " / " << c.types;
    EXPECT_EQ(error, c.message);
  }
}

TEST(TokenizerLoad, TablesFromTheSections) {
  Tokenizer tok;
  tok.set_pre_tokenizer({"qwen35", pretokenize_qwen35, false, false});
  std::string error;
  // Types [3, 4 5]: the array ends at the first byte after a number that is
  // not a comma.
  ASSERT_TRUE(load(tok, R"({"a": 0, "<x>": 9})", "", "[1, 1 5, 3, 3, 3]", error)) << error;
  // The texts are indexed by id, so the highest id, 9, gives ten entries although the vocabulary
  // names two tokens.
  EXPECT_EQ(tok.id_text.size(), 10u);
  EXPECT_EQ(tok.id_text[9], "<x>");
  // The type list is shorter than the vocabulary's id range; an id past its end is not special.
  EXPECT_EQ(tok.is_special[9], 0);
  EXPECT_EQ(tok.byte_ids['a'], 0);
  // A byte without a token is marked -1, and loading still succeeds.
  EXPECT_EQ(tok.byte_ids['b'], -1);

  // Two texts decoding to the same bytes: the lower id wins unless only the
  // higher one decoded completely.
  ASSERT_TRUE(load(tok, "{\"\xC4\xA0\": 0, \" \": 1, \"x\": 2, \"\xE2\x82\xAC\": 3}", "", "[]", error));
  // The bytes C4 A0 are U+0120, the GPT-2 character for byte 0x20. Ids 0 and 1 both lead to that
  // byte, and here the lower id is also the one that decodes completely.
  EXPECT_EQ(tok.byte_ids[' '], 0);
  ASSERT_TRUE(load(tok, "{\" \": 0, \"\xC4\xA0\": 1}", "", "[]", error));
  // The plain space is not a GPT-2 character, so id 0 loses to id 1. The previous load had left 0
  // here, so this also shows that loading again replaces the byte table.
  EXPECT_EQ(tok.byte_ids[' '], 1);

  // The same merge twice keeps the second rank; a final line feed is fine.
  ASSERT_TRUE(load(tok, R"({"a": 0, "b": 1, "ab": 2})", "a b\na b\n", "[]", error)) << error;
  int32_t rank = -1, merged = -1;
  ASSERT_TRUE(tok.find_merge(0, 1, &rank, &merged));
  EXPECT_EQ(rank, 1);
  EXPECT_EQ(merged, 2);
  // A merge is an ordered pair: a then b has one, b then a does not.
  EXPECT_FALSE(tok.find_merge(1, 0, &rank, &merged));
}

TEST(TokenizerLoad, SentencepieceByteTokens) {
  // The token for byte 255 is passed in, so a test can spoil that one entry and keep the rest
  // valid. Bytes 0 to 254 get ids equal to their values, with upper-case hex digits in their
  // texts.
  auto vocab = [](const std::string& last_byte_text) {
    std::string v = "{";
    for (int b = 0; b < 255; ++b) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\"<0x%02X>\": %d, ", b, b);
      v += buf;
    }
    return v + "\"" + last_byte_text + "\": 255, \"a\": 256}";
  };
  // Type 6 marks a byte-fallback token. The closing 1 is for "a", id 256.
  std::string types = "[";
  for (int b = 0; b < 256; ++b) types += "6,";
  types += "1]";
  Tokenizer tok;
  tok.set_pre_tokenizer({"gemma4", pretokenize_whole, false, true});
  std::string error;
  EXPECT_FALSE(load(tok, vocab("<0xff>"), "", types, error));
  EXPECT_EQ(error, "token_type.json: a byte-fallback token that is not <0xNN>");
  // The list ends in "6,1]". Dropping those four characters and adding "1,1]" changes just the
  // type of id 255.
  std::string short_types = types.substr(0, types.size() - 4) + "1,1]";  // 0xFF not a byte token
  EXPECT_FALSE(load(tok, vocab("<0xFF>"), "", short_types, error));
  EXPECT_EQ(error, "sentencepiece vocabulary without a byte-fallback token for every byte");
  ASSERT_TRUE(load(tok, vocab("<0xFF>"), "", types, error)) << error;
  // The stored text is the byte itself, not the six characters "<0x41>".
  EXPECT_EQ(tok.id_text[0x41], "A");
  std::vector<int32_t> ids;
  ASSERT_TRUE(tok.encode("a\xC3\xA9", 3, true, {}, {}, ids, error));
  // "a" takes its ordinary token 256 ahead of the byte token 0x61. The accented letter has no
  // token, so its two bytes fall back to the ids equal to their values.
  EXPECT_EQ(ids, (std::vector<int32_t>{256, 0xC3, 0xA9}));
}

TEST(TokenizerEncode, SpecialTokensPlainRangesAndCuts) {
  Tokenizer tok;
  tok.set_pre_tokenizer({"qwen35", pretokenize_qwen35, false, false});
  std::string error;
  // Merge 0 joins a and b into 256, then merge 1 joins 256 and c into 257. The cases below show
  // which boundaries stop that second step.
  ASSERT_TRUE(load(tok, byte_vocab(""), "a b\nab c", byte_types(), error)) << error;
  std::vector<int32_t> ids;
  auto enc = [&](const std::string& text, bool all, std::vector<ByteRange> plain, std::vector<uint64_t> cuts) {
    ids.clear();
    EXPECT_TRUE(tok.encode(text.data(), text.size(), all, plain, cuts, ids, error)) << error;
    return ids;
  };
  using Ids = std::vector<int32_t>;
  EXPECT_EQ(enc("abc", true, {}, {}), Ids{257});
  // The special token is matched before the split, so "<s>" is one id and "abc" after it still
  // merges in full.
  EXPECT_EQ(enc("<s>abc", true, {}, {}), (Ids{258, 257}));
  // A control token is text when control tokens are off; a user-defined one is not.
  EXPECT_EQ(enc("<s>", false, {}, {}), (Ids{'<', 's', '>'}));
  EXPECT_EQ(enc("<u>", false, {}, {}), Ids{259});
  // Longest first.
  EXPECT_EQ(enc("<u>xabc", true, {}, {}), (Ids{260, 257}));
  // A special token starting inside a plain range is text; one starting just
  // before it is still recognised.
  EXPECT_EQ(enc("a<s>", true, {{1, 2}}, {}), (Ids{'a', '<', 's', '>'}));
  // The range covers "s>", but the token starts at byte 1, outside it. What counts is where the
  // token starts, not whether it overlaps the range.
  EXPECT_EQ(enc("a<s>", true, {{2, 4}}, {}), (Ids{'a', 258}));
  // A cut inside a word splits it; a cut at a special token changes nothing.
  EXPECT_EQ(enc("abc", true, {}, {1}), (Ids{'a', 'b', 'c'}));
  // No merge crosses the cut, so "ab" becomes 256 but cannot go on to 257.
  EXPECT_EQ(enc("abc", true, {}, {2}), (Ids{256, 'c'}));
  // The token covers bytes 2 to 5. One cut is at its start and the other inside it, and it stays
  // whole.
  EXPECT_EQ(enc("ab<s>c", true, {}, {2, 3}), (Ids{256, 258, 'c'}));
  EXPECT_EQ(enc("", true, {}, {}), Ids{});

  Tokenizer unloaded;
  // Encoding before a load returns false with a message.
  EXPECT_FALSE(unloaded.encode("a", 1, true, {}, {}, ids, error));
  EXPECT_EQ(error, "the tokenizer is not loaded");
}

TEST(TokenizerEncode, MissingByteTokenAndPieceCache) {
  Tokenizer tok;
  tok.set_pre_tokenizer({"qwen35", pretokenize_qwen35, false, false});
  std::string error;
  ASSERT_TRUE(load(tok, R"({"a": 0, "b": 1, "ab": 2})", "a b", "[]", error)) << error;
  std::vector<int32_t> ids;
  EXPECT_FALSE(tok.encode("abc", 3, true, {}, {}, ids, error));
  EXPECT_EQ(error, "a byte has no token in the vocabulary");
  // "abc" is a single piece and its c has no token, so the failed piece must leave nothing in the
  // cache.
  EXPECT_EQ(tok.cached_pieces(), 0u);

  // These two lengths sit on either side of the cache limit. Each text is one piece: the one of 64
  // bytes raises the count to 1, and the one of 65 is encoded but not kept.
  const std::string p64(64, 'a');
  const std::string p65(65, 'b');
  ASSERT_TRUE(tok.encode(p64.data(), p64.size(), true, {}, {}, ids, error));
  EXPECT_EQ(tok.cached_pieces(), 1u);
  ASSERT_TRUE(tok.encode(p65.data(), p65.size(), true, {}, {}, ids, error));
  EXPECT_EQ(tok.cached_pieces(), 1u);
  ASSERT_TRUE(tok.encode("ab", 2, true, {}, {}, ids, error));
  const std::vector<int32_t> first = ids;
  ASSERT_TRUE(tok.encode("ab", 2, true, {}, {}, ids, error));
  // The second call can answer from the cache and must give the same ids as the merge loop did.
  EXPECT_EQ(ids, first);
  // ids still held the results of earlier calls, so this also shows that encode replaces the list
  // and does not append to it.
  EXPECT_EQ(ids, std::vector<int32_t>{2});
}

TEST(TokenizerChoice, PreTokenizerByNameInTokenizerJson) {
  const PreTokenizer qwen35{"qwen35", pretokenize_qwen35, false, false};
  const PreTokenizer qwen4{"qwen4", pretokenize_qwen35, true, false};
  PreTokenizer chosen;
  EXPECT_TRUE(choose_pre_tokenizer(R"({"pre": "qwen4"})", qwen35, {qwen35, qwen4}, &chosen));
  EXPECT_STREQ(chosen.name, "qwen4");
  // The value after "pre" decides; the name qwen4 elsewhere in the text has no effect.
  EXPECT_TRUE(choose_pre_tokenizer(R"({"pre": "qwen35", "x": "qwen4"})", qwen35, {qwen35, qwen4}, &chosen));
  EXPECT_STREQ(chosen.name, "qwen35");
  // The match is on the text as written, with one space after the colon. Without that space the
  // name is not found.
  EXPECT_FALSE(choose_pre_tokenizer(R"({"pre":"qwen35"})", qwen35, {qwen35}, &chosen));
  // "qwen3" is a prefix of a known name, but the whole name has to match.
  EXPECT_FALSE(choose_pre_tokenizer(R"({"pre": "qwen3"})", qwen35, {qwen35}, &chosen));
}

}  // namespace
}  // namespace trevik::program::grammar
