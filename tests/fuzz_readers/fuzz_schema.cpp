// libFuzzer target for the JSON-Schema converter: any schema text either gives a converter
// error or a grammar; for a text in valid UTF-8 that grammar is one the grammar parser accepts
// (invalid bytes inside JSON strings pass through to the grammar, whose parser refuses them),
// or refuses only for one of its size limits (a schema may ask for more than they allow, and the
// request then fails with the parser's own message).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "program/grammar/grammar_parser.h"
#include "program/grammar/grammar_request.h"

namespace grammar = trevik::program::grammar;

namespace {

bool size_limit(const std::string& message) {
  return message.find("repetition is too large") != std::string::npos ||
         message.find("the grammar is too large") != std::string::npos ||
         message.find("nested deeper than") != std::string::npos;
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80             ? 1
                     : (c & 0xE0) == 0xC0 ? 2
                     : (c & 0xF0) == 0xE0 ? 3
                     : (c & 0xF8) == 0xF0 ? 4
                                          : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const std::string rules = grammar::schema_text_to_grammar(text, error);
  if (!error.empty() || !valid_utf8(text)) return 0;
  std::string parse_error;
  if (!grammar::parse_grammar(rules, parse_error) && !size_limit(parse_error)) {
    std::fprintf(stderr, "the converter wrote a grammar the parser refuses: %s\n%s\n", parse_error.c_str(),
                 rules.c_str());
    std::abort();
  }
  return 0;
}
