// libFuzzer target for grammar text and the grammar request object. A grammar that parses is
// walked over the input's bytes, so the matcher meets the states the text can reach; the
// matcher's bounds end a walk with GrammarLimitError, never a crash or an unbounded state.
#include <cstdint>
#include <string>
#include <string_view>

#include "program/grammar/grammar_matcher.h"
#include "program/grammar/grammar_parser.h"
#include "program/grammar/grammar_request.h"

namespace grammar = trevik::program::grammar;

namespace {

void walk(const std::shared_ptr<const grammar::Grammar>& g, std::string_view text) {
  try {
    grammar::GrammarState state(g, grammar::GrammarTriggers{});
    for (size_t i = 0; i < text.size() && i < 256; i += 3) {
      if (!state.accept_bytes(text.substr(i, 3), -1)) break;
      (void)state.can_end();
      (void)state.forced_text(16);
    }
  } catch (const grammar::GrammarLimitError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string error;
  if (data[0] % 2 == 0) {
    // Grammar text, then the same bytes as the text to walk.
    if (auto g = grammar::parse_grammar(text, error)) walk(g, text);
  } else {
    grammar::GrammarSpec spec;
    if (grammar::parse_grammar_request(text, spec, error) && spec.grammar) walk(spec.grammar, text);
  }
  return 0;
}
