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

constexpr uint16_t kNumber = kClassNumber;

struct Text {
  std::vector<uint32_t> cps;
  std::vector<uint16_t> classes;
  std::vector<uint64_t> starts;  // one more entry: the byte length
};

struct Span {
  size_t begin, end;
};

bool cjk(uint32_t c) { return (c >= 0x4E00 && c <= 0x9FA5) || (c >= 0x3040 && c <= 0x30FF); }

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

// The third pass's words: the piece finder the joyai-llm and ernie55 splits share.
size_t match_word(const Text& t, size_t i, size_t end) {
  return joyai_piece_end(t.cps, t.classes, i, end) - i;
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
    t.cps.push_back(static_cast<uint32_t>(c.code_point));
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
