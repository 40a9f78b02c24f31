// The hy_v4 pre-tokenizer: three passes over the decoded text, each cutting every span of the
// pass before it at the matches of its own rule (a match is a piece of its own, the stretches
// between matches stay whole, and no match crosses an earlier boundary):
//   1. digit groups of up to three, from the left;
//   2. runs of CJK ideographs (U+4E00..U+9FA5) and kana (U+3040..U+30FF);
//   3. words, as the alternatives
//      [!-/:-@[-`{-~][A-Za-z]+ | [^\r\n\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+ | ' '?[\p{P}\p{S}]+[\r\n]*
//      | \s*[\r\n]+ | \s+(?!\S) | \s+
// where \s is White_Space.
#include <vector>

#include "program/grammar/tokenizer.h"
#include "program/grammar/unicode_class.h"

namespace trevik::program::grammar {

namespace {

constexpr uint16_t kLetter = kClassLetter;
constexpr uint16_t kMark = kClassMark;
constexpr uint16_t kNumber = kClassNumber;
constexpr uint16_t kPunct = kClassPunctuation;
constexpr uint16_t kSymbol = kClassSymbol;
constexpr uint16_t kSpace = kClassWhiteSpace;

struct Text {
  std::vector<int32_t> cps;
  std::vector<uint16_t> classes;
  std::vector<uint64_t> starts;  // one more entry: the byte length
};

struct Span {
  size_t begin, end;
};

bool is_crlf(int32_t c) { return c == '\r' || c == '\n'; }
bool ascii_letter(int32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_punct(int32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}
bool cjk(int32_t c) { return (c >= 0x4E00 && c <= 0x9FA5) || (c >= 0x3040 && c <= 0x30FF); }

size_t match_digits(const Text& t, size_t i, size_t end) {
  size_t j = i;
  while (j < end && j < i + 3 && (t.classes[j] & kNumber)) ++j;
  return j - i;
}

size_t match_cjk(const Text& t, size_t i, size_t end) {
  size_t j = i;
  while (j < end && cjk(t.cps[j])) ++j;
  return j - i;
}

size_t match_word(const Text& t, size_t i, size_t end) {
  const auto letter_run = [&](size_t from) {
    size_t j = from;
    while (j < end && (t.classes[j] & (kLetter | kMark))) ++j;
    return j - from;
  };
  // a. ASCII punctuation and the ASCII letters after it.
  if (ascii_punct(t.cps[i]) && i + 1 < end && ascii_letter(t.cps[i + 1])) {
    size_t j = i + 1;
    while (j < end && ascii_letter(t.cps[j])) ++j;
    return j - i;
  }
  // b. A letter run with one optional leading character that is not a line end, a letter,
  //    punctuation or a symbol.
  if (!is_crlf(t.cps[i]) && !(t.classes[i] & (kLetter | kPunct | kSymbol)) && i + 1 < end) {
    const size_t run = letter_run(i + 1);
    if (run > 0) return run + 1;
  }
  if (const size_t run = letter_run(i); run > 0) return run;
  // c. An optional space, punctuation and symbols, then line ends.
  {
    size_t j = i;
    if (t.cps[j] == ' ') ++j;
    const size_t first = j;
    while (j < end && (t.classes[j] & (kPunct | kSymbol))) ++j;
    if (j > first) {
      while (j < end && is_crlf(t.cps[j])) ++j;
      return j - i;
    }
  }
  // d, e. White space: up to the last line end in the run; else the run, less its last
  //    character unless it reaches the span end or is a single character.
  size_t j = i;
  size_t after_crlf = 0;
  while (j < end && (t.classes[j] & kSpace)) {
    if (is_crlf(t.cps[j])) after_crlf = j + 1;
    ++j;
  }
  if (j == i) return 0;
  if (after_crlf != 0) return after_crlf - i;
  if (j == end || j - i == 1) return j - i;
  return j - i - 1;
}

template <typename Matcher>
void cut(const Text& t, const std::vector<Span>& in, std::vector<Span>& out, Matcher match) {
  out.clear();
  for (const Span& s : in) {
    size_t last = s.begin, i = s.begin;
    while (i < s.end) {
      const size_t m = match(t, i, s.end);
      if (m == 0) {
        ++i;
        continue;
      }
      if (last < i) out.push_back({last, i});
      out.push_back({i, i + m});
      last = i = i + m;
    }
    if (last < s.end) out.push_back({last, s.end});
  }
}

}  // namespace

void pretokenize_hy_v4(const char* text, size_t length, std::vector<uint64_t>& ends) {
  ends.clear();
  if (length == 0) return;
  thread_local Text t;
  thread_local std::vector<Span> a, b;
  t.cps.clear();
  t.classes.clear();
  t.starts.clear();
  for (size_t pos = 0; pos < length;) {
    const CodePointAt c = next_code_point(text, length, pos);
    t.cps.push_back(c.code_point);
    t.classes.push_back(c.cls);
    t.starts.push_back(pos);
    pos = c.next;
  }
  t.starts.push_back(length);
  a.assign(1, Span{0, t.cps.size()});
  cut(t, a, b, match_digits);
  cut(t, b, a, match_cjk);
  cut(t, a, b, match_word);
  ends.reserve(b.size());
  for (const Span& s : b) ends.push_back(t.starts[s.end]);
}

}  // namespace trevik::program::grammar
