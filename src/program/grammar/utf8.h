#pragma once

#include <cstdint>
#include <string>

namespace trevik::program::grammar {

// Appends the UTF-8 form of a code point (1 to 4 bytes; the caller passes
// values up to U+10FFFF).
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace trevik::program::grammar
