/*
 * Checks how a vocabulary is loaded from JSON, indexed by its texts and split by byte set. The
 * first tests build a Vocab from literal texts and read back its flat pre-order trie, where an
 * entry's end is the index just past its subtree and tokens of equal text are linked through
 * same_text(). The loader tests go through load_vocab, whose result also depends on tool call and
 * think markup set outside the Vocab; their fixture resets both after each test so that markup
 * does not carry over. The last test covers the JSON string rules on their own.
 */
#include "program/grammar/vocab.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program/grammar/markup.h"

namespace trevik::program::grammar {
namespace {

TEST(Vocab, TrieAndSameTextChain) {
  // Ids are positions in this list: "ab" is both 0 and 4, the empty text is 5 and "zz" is the
  // special id 6.
  const Vocab v({"ab", "a", "abc", "b", "ab", "", "zz"}, {6});
  const auto& trie = v.trie();
  // Pre-order: root, a, ab, abc, b. Empty texts and special ids stay out.
  ASSERT_EQ(trie.size(), 5u);
  EXPECT_EQ(trie[0].end, 5u);
  EXPECT_EQ(trie[1].byte(), 'a');
  EXPECT_EQ(trie[1].token, 1);
  // The subtree of a is entries 1 to 3, so a walk that rejects a can jump straight to entry 4,
  // which is b.
  EXPECT_EQ(trie[1].end, 4u);
  EXPECT_EQ(trie[2].byte(), 'b');
  EXPECT_EQ(trie[2].depth(), 2u);
  EXPECT_EQ(trie[2].token, 4);  // the largest id heads the chain
  EXPECT_EQ(v.same_text()[4], 0);
  // -1 ends the chain, which here runs from 4 to 0.
  EXPECT_EQ(v.same_text()[0], -1);
  EXPECT_EQ(trie[3].byte(), 'c');
  EXPECT_EQ(trie[3].depth(), 3u);
  EXPECT_EQ(trie[4].byte(), 'b');
  EXPECT_EQ(trie[4].token, 3);
  EXPECT_EQ(v.max_depth(), 3u);
  std::size_t len = 99;
  // The longest token that starts the input wins: "abd" leaves the trie at d, so the match is
  // "ab", reported by its head id 4.
  EXPECT_EQ(v.match_prefix("abd", len), 4);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(v.match_prefix("abcd", len), 2);
  EXPECT_EQ(len, 3u);
  // A miss returns -1 and also sets len back to 0 from the 3 of the call before.
  EXPECT_EQ(v.match_prefix("zz", len), -1);
  EXPECT_EQ(len, 0u);
  EXPECT_TRUE(v.is_special(6));
  EXPECT_FALSE(v.is_special(0));
  EXPECT_NE(Vocab({"a"}, {}).serial(), v.serial());
}

// Packs the set into four 64-bit words: 'a' is 97, so it becomes bit 33 of word 1. With high set,
// words 2 and 3 are filled, which are the bytes 128 to 255.
Vocab::ByteSet bytes_of(const std::string& members, bool high) {
  Vocab::ByteSet set{};
  for (const char ch : members) {
    // Plain char may be signed, and a negative value would index outside the set.
    const auto b = static_cast<unsigned char>(ch);
    set[b >> 6] |= std::uint64_t{1} << (b & 63);
  }
  if (high) set[2] = set[3] = ~std::uint64_t{0};
  return set;
}

// A row holds the tokens made only of its bytes (valid UTF-8 when it holds
// the high bytes); its rest is a well-formed trie holding every other token.
TEST(Vocab, LoopRowsAndTheirRest) {
  // The text of id 9 is split before b because the hex escape would otherwise take b as a further
  // digit.
  const Vocab v({"ab", "a", "a\"", "b", "\"", "ab", "\xC3\xA9", "\xC3", "\xA9", "a\xC3\xA9" "b", "\xC3\xC3", "12", "1a",
                 "", "<s>"},
                {14});
  struct Case {
    std::string members;
    bool high;
    std::vector<std::int32_t> row;
    std::uint32_t longest;
  };
  // With the high bytes a text may stop inside a character but not begin inside one: id 7, a lone
  // C3, is in the row, while id 8, a lone A9, and id 10, C3 twice, are not.
  const Case cases[] = {
      {"ab", true, {0, 1, 3, 5, 6, 7, 9}, 2},
      {"ab", false, {0, 1, 3, 5}, 2},
      {"12", false, {11}, 2},
      {"xyz", false, {}, 0},
  };
  for (const auto& c : cases) {
    const auto row = v.loop_row(bytes_of(c.members, c.high));
    ASSERT_TRUE(row) << c.members;
    EXPECT_EQ(v.loop_row(bytes_of(c.members, c.high)), row) << "built once";
    std::vector<std::uint8_t> expect(v.size(), 0);
    for (const auto t : c.row) expect[static_cast<std::size_t>(t)] = 1;
    EXPECT_EQ(row->tokens, expect) << c.members << " high " << c.high;
    if (!c.high) {
      EXPECT_EQ(v.longest_within(bytes_of(c.members, false)), c.longest) << c.members;
    }
    // Rebuild each rest entry's text from the depths and check its tokens.
    std::vector<std::uint8_t> in_rest(v.size(), 0);
    std::string path;
    ASSERT_FALSE(row->rest.empty());
    EXPECT_EQ(row->rest[0].end, row->rest.size());
    for (std::size_t i = 1; i < row->rest.size(); ++i) {
      const auto& e = row->rest[i];
      ASSERT_GE(e.depth(), 1u);
      // Pre-order goes down one level at a time. Without this bound the resize below could
      // lengthen path and pad it with zero bytes.
      ASSERT_LE(e.depth(), path.size() + 1);
      ASSERT_GT(e.end, i);
      ASSERT_LE(e.end, row->rest.size());
      path.resize(e.depth() - 1);
      path.push_back(static_cast<char>(e.byte()));
      for (std::int32_t t = e.token; t >= 0; t = v.same_text()[static_cast<std::size_t>(t)]) {
        EXPECT_EQ(v.text(static_cast<std::size_t>(t)), path);
        in_rest[static_cast<std::size_t>(t)] = 1;
      }
    }
    for (std::size_t t = 0; t < v.size(); ++t) {
      // Empty and special tokens are in neither the row nor the trie.
      if (v.text(t).empty() || v.is_special(static_cast<std::int32_t>(t))) continue;
      // Unequal flags mean that the token is on exactly one side, neither lost nor present twice.
      EXPECT_NE(row->tokens[t], in_rest[t]) << c.members << " token " << t;
    }
  }
}

TEST(Vocab, LongTextsAndByteOrder) {
  // A depth of 300 does not fit in one byte. The single-byte texts pin unsigned order: compared as
  // signed char, 0xFF would be -1 and come before 0x01.
  std::vector<std::string> texts = {std::string(300, 'q'), "\xFF", "\x01", "q"};
  const Vocab v(texts, {});
  EXPECT_EQ(v.max_depth(), 300u);
  EXPECT_EQ(v.trie()[1].byte(), 0x01);
  EXPECT_EQ(v.trie()[2].byte(), 'q');
  EXPECT_EQ(v.trie().back().byte(), 0xFF);
  std::size_t len = 0;
  EXPECT_EQ(v.match_prefix(std::string(301, 'q'), len), 0);
  EXPECT_EQ(len, 300u);
}

class LoadVocab : public ::testing::Test {
 protected:
  void SetUp() override {
    ToolCallSyntax s;
    s.call_open = "<tool_call>\n";
    std::string error;
    ASSERT_TRUE(set_tool_call_syntax(s, error));
  }
  void TearDown() override {
    std::string error;
    set_tool_call_syntax(ToolCallSyntax{}, error);
    set_think_tags(ReasoningTags{});
  }
};

TEST_F(LoadVocab, TypesMarkersAndByteLevelTexts) {
  // Both entries named a are kept, as ids 0 and 9, while id 100 is past the size of 11 and is
  // dropped. U+0120 and U+010A, the latter given as raw UTF-8, are the byte-level spellings of
  // space and newline.
  const std::string vocab_json =
      "{\"a\":0, \"\\u0120b\":1,\"<think>\":2,\"</think>\":3,\"<tool_call>\":4,\"<eos>\":5,"
      "\"\xC4\x8A\xC4\x8A\":6,\"x\":7,\"<|user|>\":8,\"a\":9,\"big\":100,\"\xC3\xA9\":10}";
  // Ten types for eleven ids, so id 10 has none.
  const std::string types = " [1, 1,3,3,3,3,1,5,4,1] ";
  VocabLoad out;
  std::string error;
  ASSERT_TRUE(load_vocab(vocab_json, types, 11, {5, 99}, out, error)) << error;
  const Vocab& v = *out.vocab;
  ASSERT_EQ(v.size(), 11u);
  EXPECT_EQ(v.text(0), "a");
  EXPECT_EQ(v.text(1), " b");         // byte-level space
  EXPECT_EQ(v.text(2), "");           // control, not in the markup
  EXPECT_EQ(v.text(4), "<tool_call>");  // control inside the markup
  EXPECT_EQ(v.text(5), "");           // end id
  EXPECT_EQ(v.text(6), "\n\n");
  EXPECT_EQ(v.text(7), "");           // type 5
  EXPECT_EQ(v.text(8), "<|user|>");   // user-defined, unchanged
  EXPECT_EQ(v.text(10), "\xE9");      // missing type: byte-level, U+00E9 is byte 0xE9
  EXPECT_EQ(out.think_open, 2);
  EXPECT_EQ(out.think_close, 3);
  EXPECT_EQ(out.message_start, -1);
  // End id 99 is out of range and left out. The think markers are located but are not special
  // here, although they have no text.
  EXPECT_EQ(v.special_ids(), (std::vector<std::int32_t>{5}));
  std::size_t len = 0;
  EXPECT_EQ(v.match_prefix("a", len), 9);
}

TEST_F(LoadVocab, MessageMarkers) {
  ReasoningTags tags;
  tags.message_start = "<|m|>";
  tags.answer_start = "<|a|>";
  set_think_tags(tags);
  VocabLoad out;
  std::string error;
  ASSERT_TRUE(load_vocab("{\"<|m|>\":0,\"</think>\":1,\"<|a|>\":2,\"<think>\":3}", "[3,3,3,3]", 4, {}, out, error));
  EXPECT_EQ(out.message_start, 0);
  EXPECT_EQ(out.think_close, 1);
  EXPECT_EQ(out.answer_start, 2);
  EXPECT_EQ(out.think_open, 3);
  // think_close has no text, so it is masked with the end ids.
  EXPECT_EQ(out.vocab->special_ids(), (std::vector<std::int32_t>{1}));
  // Without the message-start token all four are dropped.
  ASSERT_TRUE(load_vocab("{\"</think>\":1,\"<|a|>\":2,\"<think>\":3}", "[3,3,3,3]", 4, {}, out, error));
  // The same out is loaded twice, so these also show that ids 3, 1 and 2 from the first load do
  // not linger.
  EXPECT_EQ(out.think_open, -1);
  EXPECT_EQ(out.think_close, -1);
  EXPECT_EQ(out.answer_start, -1);
}

TEST_F(LoadVocab, ErrorTable) {
  struct Case {
    std::string vocab;
    std::string types;
    std::string error;
  };
  // Each row breaks just one of the two inputs. Text that ends after a comma is a bad entry, not
  // an unterminated object, because the comma calls for another key.
  const Case cases[] = {
      {"{}", "", "token_type.json: not an array"},
      {"{}", "{}", "token_type.json: not an array"},
      {"{}", "[1,,2]", "token_type.json: bad entry"},
      {"{}", "[x]", "token_type.json: bad entry"},
      {"[]", "[]", "vocab.json: not an object"},
      {"{\"a\" 1}", "[]", "vocab.json: bad entry"},
      {"{\"a\":x}", "[]", "vocab.json: bad entry"},
      {"{\"a\":1 \"b\":2}", "[]", "vocab.json: unterminated"},
      {"{\"a\":1,", "[]", "vocab.json: bad entry"},
  };
  for (const auto& c : cases) {
    VocabLoad out;
    std::string error;
    EXPECT_FALSE(load_vocab(c.vocab, c.types, 4, {}, out, error)) << c.vocab << " " << c.types;
    EXPECT_EQ(error, c.error) << c.vocab << " " << c.types;
    EXPECT_FALSE(out.vocab);
  }
}

TEST(JsonScannerTest, Strings) {
  // The surrogate pair joins into one code point of four UTF-8 bytes, and the unknown escape \q
  // yields plain q.
  JsonScanner s(" \"a\\u00e9\\ud83d\\ude00\\q\\\"\" ");
  std::string out;
  ASSERT_TRUE(s.read_string(out));
  EXPECT_EQ(out, "a\xC3\xA9\xF0\x9F\x98\x80q\"");
  JsonScanner bad("\"\\u12\"");
  EXPECT_FALSE(bad.read_string(out));
  JsonScanner open("\"abc");
  EXPECT_FALSE(open.read_string(out));
}

}  // namespace
}  // namespace trevik::program::grammar
