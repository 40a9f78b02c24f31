// The platform's text helpers under the grammar's namespace.
#pragma once

#include <cstdint>

#include "platform/text.h"

namespace trevik::program::grammar {

using platform::append_utf8;
using platform::decode_json_string;
using platform::hex_digit;
using platform::JsonStringStatus;

// One byte through the UTF-8 decoder. Returns -1 on a refused byte, 0 when
// the character is still incomplete, 1 with cp set when it completes.
inline int utf8_step(std::uint64_t& utf8, std::uint8_t b, std::uint32_t& cp) {
  std::uint32_t bits = static_cast<std::uint32_t>(utf8);
  std::uint32_t remaining = static_cast<std::uint32_t>(utf8 >> 32);
  if (remaining == 0) {
    if (b < 0x80) {
      cp = b;
      return 1;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      utf8 = (std::uint64_t{1} << 32) | (b & 0x1Fu);
    } else if (b >= 0xE0 && b <= 0xEF) {
      utf8 = (std::uint64_t{2} << 32) | (b & 0x0Fu);
    } else if (b >= 0xF0 && b <= 0xF4) {
      utf8 = (std::uint64_t{3} << 32) | (b & 0x07u);
    } else {
      return -1;
    }
    return 0;
  }
  if (b < 0x80 || b > 0xBF) return -1;
  if (remaining == 2) {
    if (bits == 0 && b < 0xA0) return -1;   // overlong three-byte form
    if (bits == 13 && b >= 0xA0) return -1;  // surrogate
  } else if (remaining == 3) {
    if (bits == 0 && b < 0x90) return -1;  // overlong four-byte form
    if (bits == 4 && b >= 0x90) return -1;  // above U+10FFFF
  }
  bits = (bits << 6) | (b & 0x3Fu);
  --remaining;
  if (remaining > 0) {
    utf8 = (static_cast<std::uint64_t>(remaining) << 32) | bits;
    return 0;
  }
  utf8 = 0;
  if ((bits >= 0xD800 && bits <= 0xDFFF) || bits > 0x10FFFF) return -1;
  cp = bits;
  return 1;
}

}  // namespace trevik::program::grammar
