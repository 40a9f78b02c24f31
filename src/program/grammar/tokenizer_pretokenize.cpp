// The built-in pre-tokenizers.
//
// qwen35, as a regular expression tried alternative by alternative:
//   '(?i:s|t|re|ve|m|ll|d) | [^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+ | \p{N}
//   | ' '?[^\s\p{L}\p{M}\p{N}]+[\r\n]* | \s*[\r\n]+ | \s+(?!\S) | \s+
// glm4 differs in letters without marks, numbers in runs of up to three, and
// marks counting as punctuation:
//   ... | [^\r\n\p{L}\p{N}]?\p{L}+ | \p{N}{1,3} | ' '?[^\s\p{L}\p{N}]+[\r\n]* | ...
// Here \s is White_Space. Both are written out by hand over the class table.
#include <vector>

#include "program/grammar/tokenizer.h"
#include "program/grammar/unicode_class.h"

namespace trevik::program::grammar {

namespace {

constexpr uint16_t L = kClassLetter;
constexpr uint16_t M = kClassMark;
constexpr uint16_t N = kClassNumber;
constexpr uint16_t WS = kClassWhiteSpace;

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_crlf(int32_t cp) { return cp == '\r' || cp == '\n'; }

// Length of the contraction that starts after an apostrophe, given the next
// one or two characters (folded); 0 when there is none.
size_t contraction(int x, int y) {
  if (x == 's' || x == 'd' || x == 'm' || x == 't') return 1;
  if ((x == 'r' && y == 'e') || (x == 'v' && y == 'e') || (x == 'l' && y == 'l')) return 2;
  return 0;
}

// A sequence of decoded code points; used by both splits.
struct Decoded {
  std::vector<int32_t> cp;
  std::vector<uint16_t> cls;
  std::vector<uint64_t> offset;  // byte offset of each code point; one extra at the end
};

void decode_all(const char* text, size_t length, Decoded& d) {
  d.cp.clear();
  d.cls.clear();
  d.offset.clear();
  size_t pos = 0;
  while (pos < length) {
    const CodePointAt c = next_code_point(text, length, pos);
    d.cp.push_back(c.code_point);
    d.cls.push_back(c.cls);
    d.offset.push_back(pos);
    pos = c.next;
  }
  d.offset.push_back(length);
}

// The white-space rule from code point i: returns the end (code point index).
size_t white_space_rule(const Decoded& d, size_t i) {
  const size_t n = d.cp.size();
  size_t j = i;
  size_t after_last_crlf = 0;
  bool has_crlf = false;
  while (j < n && (d.cls[j] & WS)) {
    if (is_crlf(d.cp[j])) {
      has_crlf = true;
      after_last_crlf = j + 1;
    }
    ++j;
  }
  if (has_crlf) return after_last_crlf;
  const size_t run = j - i;
  if (run > 1 && j < n) return j - 1;
  return j;
}

// The punctuation rule from code point i; `punct` tells which classes end it.
size_t punctuation_rule(const Decoded& d, size_t i, uint16_t stop) {
  const size_t n = d.cp.size();
  size_t j = i;
  if (d.cp[j] == ' ') ++j;
  ++j;  // the character after the space, or the first one itself
  while (j < n && !(d.cls[j] & stop)) ++j;
  while (j < n && is_crlf(d.cp[j])) ++j;
  return j;
}

template <bool Glm>
void split_pieces(const char* text, size_t length, std::vector<uint64_t>& ends) {
  ends.clear();
  if (length == 0) return;
  ends.reserve(length / 4 + 16);
  thread_local Decoded d;
  decode_all(text, length, d);
  const size_t n = d.cp.size();
  const uint16_t word = Glm ? L : (L | M);
  size_t i = 0;
  while (i < n) {
    const int32_t c = d.cp[i];
    const uint16_t k = d.cls[i];
    size_t end = 0;
    if (c == '\'' && i + 1 < n) {
      const int x = d.cp[i + 1] < 128 ? fold(static_cast<char>(d.cp[i + 1])) : -1;
      const int y = i + 2 < n && d.cp[i + 2] < 128 ? fold(static_cast<char>(d.cp[i + 2])) : -1;
      const size_t len = contraction(x, y);
      if (len > 0) end = i + 1 + len;
    }
    if (end == 0) {
      if (is_crlf(c)) {
        end = white_space_rule(d, i);
      } else if (k & N) {
        end = i + 1;
        if (Glm) {
          while (end < n && end < i + 3 && (d.cls[end] & N)) ++end;
        }
      } else if ((k & word) || (i + 1 < n && (d.cls[i + 1] & word))) {
        end = i + 1;
        while (end < n && (d.cls[end] & word)) ++end;
      } else {
        uint16_t g;
        if (c == ' ') {
          g = i + 1 < n ? d.cls[i + 1] : 0;
        } else {
          g = k;
        }
        const uint16_t ws_trigger = Glm ? (WS | L | N) : (WS | L | M | N);
        if (g & ws_trigger) {
          end = white_space_rule(d, i);
        } else if (g == 0) {
          end = i + 1;
        } else {
          end = punctuation_rule(d, i, Glm ? (WS | L | N) : (WS | L | M | N));
        }
      }
    }
    const uint64_t byte_end = d.offset[end];
    if (ends.empty() || byte_end > ends.back()) ends.push_back(byte_end);
    i = end;
  }
}

}  // namespace

void pretokenize_qwen35(const char* text, size_t length, std::vector<uint64_t>& ends) {
  split_pieces<false>(text, length, ends);
}

void pretokenize_glm4(const char* text, size_t length, std::vector<uint64_t>& ends) {
  split_pieces<true>(text, length, ends);
}

void pretokenize_whole(const char* text, size_t length, std::vector<uint64_t>& ends) {
  (void)text;
  ends.clear();
  if (length > 0) ends.push_back(length);
}

}  // namespace trevik::program::grammar
