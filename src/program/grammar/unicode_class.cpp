/*
 * Classifies code points and decodes UTF-8 one code point at a time. next_code_point ties the
 * parts together: an ASCII byte is answered from the 128-entry table, while a higher lead byte
 * goes through utf8_decode_at and its result indexes the full table. That table is expanded from
 * the run list on first use, so plain ASCII text does not cause it to be built.
 */
#include "program/grammar/unicode_class.h"

#include <memory>

namespace trevik::program::grammar {

namespace {

constexpr uint32_t kWhiteSpace[] = {0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085,
                                    0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                    0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                    0x2029, 0x202F, 0x205F, 0x3000};

std::unique_ptr<uint16_t[]> build_table() {
  auto table = std::make_unique<uint16_t[]>(kCodePointLimit);
  for (uint32_t c = 0; c < kCodePointLimit; ++c) table[c] = kClassUnassigned;
  for (unsigned i = 0; i < unicode_class_run_count; ++i) {
    // A run stops where the next one starts, so the last run reads the sentinel entry at index
    // unicode_class_run_count.
    const uint32_t end = unicode_class_runs[i + 1].start;
    for (uint32_t c = unicode_class_runs[i].start; c < end && c < kCodePointLimit; ++c) {
      table[c] = unicode_class_runs[i].cls;
    }
  }
  // This has to follow the run loop, which assigns whole values and would wipe the bit. Or-ing
  // keeps the category beside it, as in the ASCII table's space: 0x008 | 0x100 = 0x108.
  for (uint32_t c : kWhiteSpace) table[c] |= kClassWhiteSpace;
  return table;
}

}  // namespace

// Control characters 0x080, tab to carriage return 0x180, space 0x108.
const uint16_t ascii_class_table[128] = {
    0x080, 0x080, 0x080, 0x080, 0x080, 0x080, 0x080, 0x080,  // 00-07
    0x080, 0x180, 0x180, 0x180, 0x180, 0x180, 0x080, 0x080,  // 08-0F
    0x080, 0x080, 0x080, 0x080, 0x080, 0x080, 0x080, 0x080,  // 10-17
    0x080, 0x080, 0x080, 0x080, 0x080, 0x080, 0x080, 0x080,  // 18-1F
    0x108, 0x020, 0x020, 0x020, 0x040, 0x020, 0x020, 0x020,  // space ! " # $ % & '
    0x020, 0x020, 0x020, 0x040, 0x020, 0x020, 0x020, 0x020,  // ( ) * + , - . /
    0x002, 0x002, 0x002, 0x002, 0x002, 0x002, 0x002, 0x002,  // 0-7
    0x002, 0x002, 0x020, 0x020, 0x040, 0x040, 0x040, 0x020,  // 8 9 : ; < = > ?
    0x020, 0x004, 0x004, 0x004, 0x004, 0x004, 0x004, 0x004,  // @ A-G
    0x004, 0x004, 0x004, 0x004, 0x004, 0x004, 0x004, 0x004,  // H-O
    0x004, 0x004, 0x004, 0x004, 0x004, 0x004, 0x004, 0x004,  // P-W
    0x004, 0x004, 0x004, 0x020, 0x020, 0x020, 0x040, 0x020,  // X Y Z [ \ ] ^ _
    0x040, 0x004, 0x004, 0x004, 0x004, 0x004, 0x004, 0x004,  // ` a-g
    0x004, 0x004, 0x004, 0x004, 0x004, 0x004, 0x004, 0x004,  // h-o
    0x004, 0x004, 0x004, 0x004, 0x004, 0x004, 0x004, 0x004,  // p-w
    0x004, 0x004, 0x004, 0x020, 0x040, 0x020, 0x040, 0x080,  // x y z { | } ~ DEL
};

// The function-local static is initialised once even when several threads make the first call
// together; the others wait for the build to finish.
const uint16_t* unicode_class_table() {
  static const std::unique_ptr<uint16_t[]> table = build_table();
  return table.get();
}

// Requires pos < length, since the lead byte is read unchecked. The length is set to 1 up front,
// so each refusal consumes one byte and decoding resumes at the next. E2 82 AC gives 0x02, then
// 0x82, then 0x20AC, with length 3.
uint32_t utf8_decode_at(const char* text, size_t length, size_t pos, size_t* out_length) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  const unsigned char lead = s[pos];
  *out_length = 1;
  if (lead < 0x80) return lead;
  size_t extra;
  uint32_t cp;
  uint32_t min;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, cp = lead & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  // pos + extra is the index of the last continuation byte, so it must lie below length.
  if (pos + extra >= length) return 0xFFFD;
  for (size_t i = 1; i <= extra; ++i) {
    const unsigned char b = s[pos + i];
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min catches overlong forms: C1 81 decodes to 0x41, below 0x80, and is refused.
  if (cp < min || cp > 0x10FFFF) return 0xFFFD;
  *out_length = extra + 1;
  return cp;
}

CodePointAt next_code_point(const char* text, size_t length, size_t pos) {
  if (pos >= length) return {-1, 0, length};
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {lead, ascii_class_table[lead], pos + 1};
  size_t n = 1;
  const uint32_t cp = utf8_decode_at(text, length, pos, &n);
  // cp is at most 0x10FFFF here, U+FFFD included, so the index stays inside the table.
  return {static_cast<int32_t>(cp), unicode_class_table()[cp], pos + n};
}

}  // namespace trevik::program::grammar
