// Grammar text and its parser. Grammar text is a set of named rules
// ("name ::= alternatives"); the parser turns it into a Grammar: a flat table
// of rule elements plus a partition of all code points into classes that the
// matcher steps over.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace trevik::program::grammar {

enum class ElementKind : std::uint8_t {
  end = 0,          // end of a rule
  alt = 1,          // separates two alternatives
  rule_ref = 2,     // value: rule id
  char_ = 3,        // value: code point; a literal or first member of a set
  char_not = 4,     // value: code point; first member of a negated set
  range_upper = 5,  // value: upper bound of a range begun by the element before
  char_alt = 6,     // value: code point; a further member of the current set
  any_char = 7,     // any one character
  token = 8,        // value: token id; exactly this vocabulary token
  token_not = 9,    // value: token id; any one token except this one
};

struct GrammarElement {
  ElementKind kind = ElementKind::end;
  std::uint32_t value = 0;

  bool operator==(const GrammarElement&) const = default;
};

// Bounds on what one grammar text may make (beyond them the build fails).
inline constexpr std::uint64_t kGrammarMaxRules = 1u << 18;
inline constexpr std::uint64_t kGrammarMaxElements = 1u << 22;
inline constexpr int kGrammarMaxGroupDepth = 256;
inline constexpr std::uint64_t kGrammarMaxRepetition = 2000;

// The parsed grammar; immutable and shared by every matcher made from it.
struct Grammar {
  std::vector<GrammarElement> elements;
  std::vector<std::uint32_t> rule_offsets;
  std::map<std::string, std::uint32_t> rule_ids;
  std::uint32_t root = 0;
  std::array<std::uint16_t, 128> ascii_class{};
  std::vector<std::uint32_t> high_class_starts;
  std::vector<std::uint32_t> class_starts;
  std::int32_t first_high_class = 0;
  std::int32_t class_count = 0;

  // The class of a code point (any value; those above 0x10FFFF land in the
  // last class).
  std::int32_t class_of(std::uint32_t cp) const;
  std::size_t rule_count() const { return rule_offsets.size(); }
};

struct GrammarParserOptions {
  std::string start_rule = "root";
  // Resolves a named token reference ("<name>", brackets included).
  std::function<bool(std::string_view text, std::uint32_t& id)> token_lookup;
};

// Parses grammar text with start rule "root" and no token lookup. Returns the
// grammar, or null with error = "grammar: " + message.
std::shared_ptr<const Grammar> parse_grammar(std::string_view text, std::string& error);

// The full entry with options.
std::shared_ptr<const Grammar> build_grammar(std::string_view text, std::string& error,
                                             const GrammarParserOptions& options);

}  // namespace trevik::program::grammar
