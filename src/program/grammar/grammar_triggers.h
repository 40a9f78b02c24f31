// What starts a lazy grammar: words, token ids and regular-expression
// patterns (ECMAScript syntax), and the bound on how much text a pattern can
// span.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trevik::program::grammar {

struct GrammarTriggers {
  std::vector<std::string> words;
  std::vector<std::int32_t> tokens;
  std::vector<std::string> patterns;

  bool empty() const { return words.empty() && tokens.empty() && patterns.empty(); }
  // Compiles every pattern; false with a "grammar: " message for the first
  // one that does not compile.
  bool check_patterns(std::string& error) const;
};

struct PatternLength {
  bool ok = false;
  std::uint64_t bytes = 0;  // most bytes a match can span; 0 when unbounded
};

// Reads a pattern as alternatives of atoms with at most one quantifier each
// and gives the most bytes a match can span. Anything it cannot bound (star,
// plus, open braces, anchors, back references, counts above 4096) makes the
// pattern unbounded.
PatternLength pattern_max_length(std::string_view pattern);

}  // namespace trevik::program::grammar
