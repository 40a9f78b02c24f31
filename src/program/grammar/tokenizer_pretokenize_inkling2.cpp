// The inkling2 pre-tokenizer, as a regular expression tried alternative by alternative:
//   [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//   | [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//   | \p{N}{1,3} | ' '?[^\s\p{L}\p{N}]+[\r\n/]* | \s*[\r\n]+ | \s+(?!\S) | \s+
// where \s is White_Space and a letter without a case (Lm, Lo) sits on both sides, as marks do.
// Written out by hand over the class and case tables.
#include <algorithm>
#include <vector>

#include "program/grammar/tokenizer.h"
#include "program/grammar/unicode_case.h"
#include "program/grammar/unicode_class.h"

namespace trevik::program::grammar {

uint8_t unicode_case(int32_t code_point) {
  if (code_point < 0 || code_point >= static_cast<int32_t>(kCodePointLimit)) return 0;
  const UnicodeCaseRun* end = unicode_case_runs + unicode_case_run_count;
  const UnicodeCaseRun* run =
      std::upper_bound(unicode_case_runs, end, static_cast<uint32_t>(code_point),
                       [](uint32_t cp, const UnicodeCaseRun& r) { return cp < r.start; });
  return run == unicode_case_runs ? 0 : (run - 1)->letter_case;
}

namespace {

// Per code point: which sides of a word it may stand on, and what else the rules ask of it.
constexpr uint8_t kUpper = 1;    // a mark, or a letter of case 1 or 3
constexpr uint8_t kLower = 2;    // a mark, or a letter of case 2 or 3
constexpr uint8_t kOpener = 4;   // neither CR, LF, letter nor number
constexpr uint8_t kNumber = 8;
constexpr uint8_t kSpace = 16;   // White_Space
constexpr uint8_t kOther = 32;   // neither white space, letter nor number

struct Text {
  std::vector<int32_t> cps;
  std::vector<uint8_t> kinds;
  std::vector<uint64_t> starts;  // one more entry: the byte length
};

uint8_t kind_of(int32_t cp, uint16_t cls) {
  uint8_t k = 0;
  if (cls & kClassLetter) {
    const uint8_t c = cp < 128 ? (cp >= 'a' ? 2 : 1) : unicode_case(cp);
    k |= c == 1 ? kUpper : c == 2 ? kLower : (kUpper | kLower);
  } else if (cls & kClassMark) {
    k |= kUpper | kLower;
  }
  if (cls & kClassNumber) k |= kNumber;
  if (cls & kClassWhiteSpace) k |= kSpace;
  if (!(cls & (kClassLetter | kClassNumber))) {
    if (cp != '\r' && cp != '\n') k |= kOpener;
    if (!(cls & kClassWhiteSpace)) k |= kOther;
  }
  return k;
}

void decode(const char* text, size_t length, Text& t) {
  t.cps.clear();
  t.kinds.clear();
  t.starts.clear();
  size_t pos = 0;
  while (pos < length) {
    const CodePointAt c = next_code_point(text, length, pos);
    t.cps.push_back(c.code_point);
    t.kinds.push_back(kind_of(c.code_point, c.cls));
    t.starts.push_back(pos);
    pos = c.next;
  }
  t.starts.push_back(length);
}

bool is_crlf(int32_t c) { return c == '\r' || c == '\n'; }

int fold(int32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c < 128 ? c : -1; }

// The end of an optional contraction at i (i when there is none).
size_t contraction(const Text& t, size_t i) {
  const size_t n = t.cps.size();
  if (i + 1 >= n || t.cps[i] != '\'') return i;
  const int x = fold(t.cps[i + 1]);
  const int y = i + 2 < n ? fold(t.cps[i + 2]) : -1;
  if (x == 's' || x == 't' || x == 'm' || x == 'd') return i + 2;
  if ((x == 'r' && y == 'e') || (x == 'v' && y == 'e') || (x == 'l' && y == 'l')) return i + 3;
  return i;
}

size_t run_of(const Text& t, size_t i, uint8_t kind) {
  while (i < t.cps.size() && (t.kinds[i] & kind)) ++i;
  return i;
}

// Words from `start` (after any opener); 0 when the rule does not match there.
// Any upper-side run then one or more lower-side code points: the upper run gives back from
// its end until a lower-side code point can start.
size_t lower_word(const Text& t, size_t start) {
  const size_t upper_end = run_of(t, start, kUpper);
  size_t lower_start = upper_end;
  if (upper_end >= t.cps.size() || !(t.kinds[upper_end] & kLower)) {
    lower_start = upper_end;
    while (lower_start > start && !(t.kinds[lower_start - 1] & kLower)) --lower_start;
    if (lower_start == start) return 0;
    --lower_start;
  }
  return contraction(t, run_of(t, lower_start, kLower));
}

// One or more upper-side code points, then any run of lower-side ones.
size_t upper_word(const Text& t, size_t start) {
  const size_t upper_end = run_of(t, start, kUpper);
  if (upper_end == start) return 0;
  return contraction(t, run_of(t, upper_end, kLower));
}

size_t word_rule(const Text& t, size_t i, size_t (*word)(const Text&, size_t)) {
  if ((t.kinds[i] & kOpener) && i + 1 < t.cps.size()) {
    if (const size_t end = word(t, i + 1)) return end;
  }
  return word(t, i);
}

size_t next_piece(const Text& t, size_t i) {
  const size_t n = t.cps.size();
  if (size_t end = word_rule(t, i, lower_word)) return end;
  if (size_t end = word_rule(t, i, upper_word)) return end;
  if (t.kinds[i] & kNumber) {
    size_t end = i + 1;
    while (end < n && end < i + 3 && (t.kinds[end] & kNumber)) ++end;
    return end;
  }
  const size_t other = t.cps[i] == ' ' && i + 1 < n && (t.kinds[i + 1] & kOther) ? i + 1 : i;
  if (t.kinds[other] & kOther) {
    size_t end = run_of(t, other, kOther);
    while (end < n && (is_crlf(t.cps[end]) || t.cps[end] == '/')) ++end;
    return end;
  }
  if (t.kinds[i] & kSpace) {
    const size_t run_end = run_of(t, i, kSpace);
    for (size_t j = run_end; j > i; --j) {
      if (is_crlf(t.cps[j - 1])) return j;
    }
    if (run_end < n && run_end - i > 1) return run_end - 1;
    return run_end;
  }
  return i + 1;
}

}  // namespace

void pretokenize_inkling2(const char* text, size_t length, std::vector<uint64_t>& ends) {
  ends.clear();
  if (length == 0) return;
  thread_local Text t;
  decode(text, length, t);
  size_t i = 0;
  while (i < t.cps.size()) {
    i = next_piece(t, i);
    ends.push_back(t.starts[i]);
  }
}

}  // namespace trevik::program::grammar
