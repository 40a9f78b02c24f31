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

// The shared piece finder of the joyai-llm and ernie55 splits, over [start, end).
size_t joyai_piece_end(const std::vector<uint32_t>& cps, const std::vector<uint16_t>& flags, size_t start,
                       size_t end) {
  constexpr uint16_t P = kClassPunctuation, S = kClassSymbol;
  const auto ascii_punct = [](uint32_t c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
  };
  const auto ascii_letter = [](uint32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  const auto crlf = [](uint32_t c) { return c == '\r' || c == '\n'; };
  const size_t s = start, n = end;
  if (s >= n) return s;
  if (ascii_punct(cps[s]) && s + 1 < n && ascii_letter(cps[s + 1])) {
    size_t e = s + 1;
    while (e < n && ascii_letter(cps[e])) ++e;
    return e;
  }
  if (!crlf(cps[s]) && !(flags[s] & (L | P | S)) && s + 1 < n && (flags[s + 1] & (L | M))) {
    size_t e = s + 1;
    while (e < n && (flags[e] & (L | M))) ++e;
    return e;
  }
  if (flags[s] & (L | M)) {
    size_t e = s;
    while (e < n && (flags[e] & (L | M))) ++e;
    return e;
  }
  const size_t t = cps[s] == ' ' && s + 1 < n && (flags[s + 1] & (P | S)) ? s + 1 : s;
  if (flags[t] & (P | S)) {
    size_t e = t;
    while (e < n && (flags[e] & (P | S))) ++e;
    while (e < n && crlf(cps[e])) ++e;
    return e;
  }
  if (flags[s] & WS) {
    size_t r = s, after_crlf = 0;
    while (r < n && (flags[r] & WS)) {
      if (crlf(cps[r])) after_crlf = r + 1;
      ++r;
    }
    if (after_crlf != 0) return after_crlf;
    if (r == n) return r;
    return r - s >= 2 ? r - 1 : s + 1;
  }
  return s;
}

// ernie55: numbers in groups of three counted from the right, runs of CJK ideographs and kana
// whole, everything else by the shared piece finder.
void pretokenize_ernie55(const char* text, size_t length, std::vector<uint64_t>& ends) {
  ends.clear();
  if (text == nullptr || length == 0) return;
  thread_local std::vector<uint32_t> cps;
  thread_local std::vector<uint16_t> flags;
  thread_local std::vector<uint64_t> offsets;
  cps.clear();
  flags.clear();
  offsets.clear();
  cps.reserve(length);
  flags.reserve(length);
  offsets.reserve(length + 1);
  for (size_t pos = 0; pos < length;) {
    const CodePointAt c = next_code_point(text, length, pos);
    cps.push_back(static_cast<uint32_t>(c.code_point));
    flags.push_back(c.code_point > 0x10FFFF ? 0 : c.cls);
    offsets.push_back(pos);
    pos = c.next;
  }
  offsets.push_back(length);
  const size_t n = cps.size();
  const auto digit = [&](size_t k) {
    const uint32_t c = cps[k];
    return (c >= '0' && c <= '9') || (c >= 0xFF10 && c <= 0xFF19) || (flags[k] & N);
  };
  const auto cjk = [&](size_t k) {
    const uint32_t c = cps[k];
    return (c >= 0x4E00 && c <= 0x9FA5) || (c >= 0x3040 && c <= 0x30FF);
  };
  const auto emit = [&](size_t k) { ends.push_back(offsets[k]); };
  size_t j = 0;
  while (j < n) {
    size_t i = j;
    if (digit(j)) {
      while (i < n && digit(i)) ++i;
      size_t at = j + (i - j) % 3;
      if (at > j) emit(at);
      for (; at < i; at += 3) emit(at + 3);
    } else {
      while (i < n && !digit(i)) ++i;
      for (size_t a = j; a < i;) {
        size_t e = a;
        if (cjk(a)) {
          while (e < i && cjk(e)) ++e;
          emit(e);
          a = e;
          continue;
        }
        size_t stop = a;
        while (stop < i && !cjk(stop)) ++stop;
        while (a < stop) {
          e = joyai_piece_end(cps, flags, a, stop);
          a = e > a ? e : a + 1;
          emit(a);
        }
      }
    }
    j = i;
  }
}

}  // namespace trevik::program::grammar
