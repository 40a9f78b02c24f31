// Shared helpers of the grammar tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "program/grammar/grammar_parser.h"
#include "program/grammar/markup.h"
#include "program/grammar/vocab.h"

namespace trevik::program::grammar::testing {

inline std::shared_ptr<const Grammar> must_parse(const std::string& text) {
  std::string error;
  auto g = parse_grammar(text, error);
  EXPECT_TRUE(g) << text << "\n" << error;
  return g;
}

// A small vocabulary covering ASCII pieces, multi-byte characters whole and
// split over tokens, invalid UTF-8, duplicates, an empty text and two end ids.
inline std::shared_ptr<const Vocab> small_vocab() {
  std::vector<std::string> texts = {
      "",  // 0: no text
      "<eos>",  // 1: end of turn (special)
      "a", "b", "x", "y", "ab", "ba", "aa", "{", "}", "[", "]", "\"", ":", ",", "0", "1", "9", "-", ".",
      "e", " ", "\n", "true", "false", "null", "\"a", "\":", "1.", "0.5", "{\"", "\"}", "a\"",
      "\xC3\xA9",          // é
      "\xC3",              // lead byte alone
      "\xA9",              // continuation alone
      "\xE2\x82\xAC",      // €
      "\xE2\x82",          // € split 2+1
      "\xAC",              //
      "\xE2",              //
      "\x82\xAC",          // € split 1+2
      "\xF0\x9F\x98\x80",  // 😀
      "\xF0\x9F",          //
      "\x98\x80",          //
      "\xFF",              // never valid
      "\xC0\x80",          // overlong
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "a\xC3",             // ASCII then a split lead
      "\xA9" "b",          // continuation then ASCII
      "a",                 // duplicate text of id 2
      "(", ")", "ab\xC3\xA9", "é", "xyz",
      "<end>",  // special
  };
  const auto n = static_cast<std::int32_t>(texts.size());
  return std::make_shared<const Vocab>(std::move(texts), std::vector<std::int32_t>{1, n - 1});
}

// The argument-object markup of a message model: a call is the message marker, the tool's name,
// the call's JSON object behind its own control token, then the message's end; a trigger pattern
// starts it.
inline ToolCallSyntax object_markup() {
  ToolCallSyntax s;
  s.call_open = "<|message_model|>";
  s.call_close = "<|end_message|>";
  s.name_close = "<|content_invoke_tool_json|>{\"name\":{name},\"args\":";
  s.function_close.assign(1, '}');
  s.trigger_pattern = "<\\|message_model\\|>[^<]";
  s.json_arguments = true;
  s.sorted_parameters = true;
  return s;
}

}  // namespace trevik::program::grammar::testing
