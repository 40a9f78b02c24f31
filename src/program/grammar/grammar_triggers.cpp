/*
 * Works out an upper bound on the bytes a regular expression match can span, by reading the
 * pattern text without compiling it. One cursor moves left to right through a recursive descent:
 * alternatives adds up the atoms of a branch and keeps the longest branch, pattern_atom_length
 * consumes one atom and goes back into alternatives for a group, and quantifier gives the factor
 * for the atom just read. A false from any step ends the reading, and the caller then gets ok
 * false with zero bytes.
 */
#include "program/grammar/grammar_triggers.h"

#include <algorithm>

namespace trevik::program::grammar {

// GrammarTriggers::check_patterns is in grammar_matcher.cpp, beside the matcher's compiled
// patterns: <regex> costs seconds of compile time in every unit that uses it, so one unit does.

namespace {

// Caps repeat counts, products and branch sums alike. Both factors of a product are therefore at
// most 4096, so it stays within 2^24 and cannot wrap in 64 bits.
constexpr std::uint64_t kPatternLimit = 4096;
// Bounds the recursion: the whole pattern is depth 0, so 64 nested groups pass and a 65th is
// refused.
constexpr int kPatternMaxDepth = 64;

class PatternReader {
 public:
  explicit PatternReader(std::string_view p) : p_(p) {}

  bool run(std::uint64_t& out) {
    if (!alternatives(out, 0)) return false;
    // A stray ')' also ends the top-level loop, so leftover text means the pattern is malformed.
    return pos_ == p_.size();
  }

 private:
  bool at_end() const { return pos_ >= p_.size(); }
  // Past the end this gives '\0', which a NUL byte in the pattern also gives; at_end tells the two
  // apart.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < p_.size() ? p_[pos_ + ahead] : '\0'; }

  static bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // For "ab|c{3}" the branch sums are 2 and 3, so out is 3. An empty branch counts as 0.
  bool alternatives(std::uint64_t& out, int depth) {
    if (depth > kPatternMaxDepth) return false;
    std::uint64_t best = 0;
    for (;;) {
      std::uint64_t sum = 0;
      while (!at_end() && peek() != '|' && peek() != ')') {
        std::uint64_t atom = 0;
        if (!pattern_atom_length(atom, depth)) return false;
        std::uint64_t factor = 1;
        if (!quantifier(factor)) return false;
        if (atom * factor > kPatternLimit) return false;
        sum += atom * factor;
        if (sum > kPatternLimit) return false;
      }
      best = std::max(best, sum);
      if (peek() != '|' || at_end()) break;
      ++pos_;
    }
    out = best;
    return true;
  }

  bool read_number(std::uint64_t& v) {
    if (!is_digit(peek())) return false;
    v = 0;
    while (is_digit(peek())) {
      v = v * 10 + static_cast<std::uint64_t>(peek() - '0');
      if (v > kPatternLimit) return false;
      ++pos_;
    }
    return true;
  }

  bool quantifier(std::uint64_t& factor) {
    factor = 1;
    const char c = peek();
    if (at_end()) return true;
    if (c == '*' || c == '+') return false;
    if (c == '?') {
      ++pos_;
      if (peek() == '?' && !at_end()) ++pos_;
    } else if (c == '{') {
      ++pos_;
      std::uint64_t n = 0, m = 0;
      if (!read_number(n)) return false;
      m = n;
      if (peek() == ',') {
        ++pos_;
        if (!read_number(m)) return false;  // no upper bound
        if (m < n) return false;
      }
      if (peek() != '}' || at_end()) return false;
      ++pos_;
      if (peek() == '?' && !at_end()) ++pos_;
      // The upper count decides the bound: "{2,5}" gives 5 and "{3}" gives 3. A lazy '?' after it
      // changes which match is preferred, not the longest possible one.
      factor = m;
    } else {
      return true;
    }
    if (!at_end()) {
      const char d = peek();
      if (d == '*' || d == '+' || d == '?' || d == '{') return false;
    }
    return true;
  }

  bool pattern_atom_length(std::uint64_t& out, int depth) {
    const char c = peek();
    switch (c) {
      case '^':
      case '$':
      case '*':
      case '+':
      case '?':
      case '{':
        return false;
      case '[': {
        ++pos_;
        if (peek() == '^' && !at_end()) ++pos_;
        for (;;) {
          if (at_end()) return false;
          const char d = p_[pos_];
          if (d == ']') break;
          if (d == '\\') {
            // Skipping the escaped character keeps "\]" from closing the class. A backslash at the
            // very end moves the cursor past the text, which at_end still reports as the end.
            pos_ += 2;
            continue;
          }
          if (d == '[' && (peek(1) == '.' || peek(1) == ':' || peek(1) == '=')) return false;
          ++pos_;
        }
        ++pos_;
        out = 1;
        return true;
      }
      case '\\': {
        if (pos_ + 1 >= p_.size()) return false;
        const char e = p_[pos_ + 1];
        pos_ += 2;
        if (e == 'x' || e == 'u') {
          const int need = e == 'x' ? 2 : 4;
          for (int i = 0; i < need; ++i) {
            if (!is_hex(peek()) || at_end()) return false;
            ++pos_;
          }
        } else if (e == 'c') {
          const char l = peek();
          if (at_end() || !((l >= 'a' && l <= 'z') || (l >= 'A' && l <= 'Z'))) return false;
          ++pos_;
        } else if (e == '0') {
          if (is_digit(peek()) && !at_end()) return false;
        } else if (e == 'b' || e == 'B' || e == 'k' || (e >= '1' && e <= '9')) {
          return false;
        }
        out = 1;
        return true;
      }
      case '(': {
        ++pos_;
        // Just the "(?:" marker is skipped. In a lookahead such as "(?=" the '?' stays, and is
        // refused as an atom with nothing to repeat.
        if (peek() == '?' && peek(1) == ':') pos_ += 2;
        std::uint64_t inner = 0;
        if (!alternatives(inner, depth + 1)) return false;
        if (at_end() || peek() != ')') return false;
        ++pos_;
        out = inner;
        return true;
      }
      default:
        ++pos_;
        out = 1;
        return true;
    }
  }

  std::string_view p_;
  std::size_t pos_ = 0;
};

}  // namespace

PatternLength pattern_max_length(std::string_view pattern) {
  if (pattern.empty()) return {false, 0};
  PatternReader reader(pattern);
  std::uint64_t n = 0;
  if (!reader.run(n)) return {false, 0};
  return {true, n};
}

}  // namespace trevik::program::grammar
