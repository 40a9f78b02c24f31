// Code-point classes of the Unicode Character Database (version 15.1), as the
// pre-tokenizers read them: one general-category bit per code point, plus a
// White_Space bit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trevik::program::grammar {

inline constexpr uint16_t kClassUnassigned = 0x001;
inline constexpr uint16_t kClassNumber = 0x002;
inline constexpr uint16_t kClassLetter = 0x004;
inline constexpr uint16_t kClassSeparator = 0x008;
inline constexpr uint16_t kClassMark = 0x010;
inline constexpr uint16_t kClassPunctuation = 0x020;
inline constexpr uint16_t kClassSymbol = 0x040;
inline constexpr uint16_t kClassOther = 0x080;
inline constexpr uint16_t kClassWhiteSpace = 0x100;

inline constexpr uint32_t kCodePointLimit = 0x110000;

// One run of consecutive code points with one class; the generated list ends
// with a sentinel run starting at kCodePointLimit.
struct UnicodeClassRun {
  uint32_t start;
  uint16_t cls;
};
extern const UnicodeClassRun unicode_class_runs[];
extern const unsigned unicode_class_run_count;  // without the sentinel

// The class of every code point, 0x110000 entries, built once on first use.
const uint16_t* unicode_class_table();

// The classes of U+0000..U+007F, usable without the big table.
extern const uint16_t ascii_class_table[128];

// The code point at `pos` and its byte length: U+FFFD of length 1 for a bad
// lead byte, a truncated sequence, a missing continuation byte, an overlong
// form or a value above U+10FFFF. Surrogates are returned as they are.
uint32_t utf8_decode_at(const char* text, size_t length, size_t pos, size_t* out_length);

struct CodePointAt {
  int32_t code_point;  // -1 past the end
  uint16_t cls;        // 0 past the end
  size_t next;         // position after the code point
};

// Decodes the code point at `pos` with its class (ASCII from the small table).
CodePointAt next_code_point(const char* text, size_t length, size_t pos);

}  // namespace trevik::program::grammar
