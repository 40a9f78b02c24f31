#include "program/grammar/vocab.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program/grammar/markup.h"

namespace trevik::program::grammar {
namespace {

TEST(Vocab, TrieAndSameTextChain) {
  const Vocab v({"ab", "a", "abc", "b", "ab", "", "zz"}, {6});
  const auto& trie = v.trie();
  // Pre-order: root, a, ab, abc, b. Empty texts and special ids stay out.
  ASSERT_EQ(trie.size(), 5u);
  EXPECT_EQ(trie[0].end, 5u);
  EXPECT_EQ(trie[1].byte(), 'a');
  EXPECT_EQ(trie[1].token, 1);
  EXPECT_EQ(trie[1].end, 4u);
  EXPECT_EQ(trie[2].byte(), 'b');
  EXPECT_EQ(trie[2].depth(), 2u);
  EXPECT_EQ(trie[2].token, 4);  // the largest id heads the chain
  EXPECT_EQ(v.same_text()[4], 0);
  EXPECT_EQ(v.same_text()[0], -1);
  EXPECT_EQ(trie[3].byte(), 'c');
  EXPECT_EQ(trie[3].depth(), 3u);
  EXPECT_EQ(trie[4].byte(), 'b');
  EXPECT_EQ(trie[4].token, 3);
  EXPECT_EQ(v.max_depth(), 3u);
  std::size_t len = 99;
  EXPECT_EQ(v.match_prefix("abd", len), 4);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(v.match_prefix("abcd", len), 2);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(v.match_prefix("zz", len), -1);
  EXPECT_EQ(len, 0u);
  EXPECT_TRUE(v.is_special(6));
  EXPECT_FALSE(v.is_special(0));
  EXPECT_NE(Vocab({"a"}, {}).serial(), v.serial());
}

TEST(Vocab, LongTextsAndByteOrder) {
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
  const std::string vocab_json =
      "{\"a\":0, \"\\u0120b\":1,\"<think>\":2,\"</think>\":3,\"<tool_call>\":4,\"<eos>\":5,"
      "\"\xC4\x8A\xC4\x8A\":6,\"x\":7,\"<|user|>\":8,\"a\":9,\"big\":100,\"\xC3\xA9\":10}";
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
