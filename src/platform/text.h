// Small text helpers shared by every JSON reader: UTF-8 encoding, hex digits
// and the decoding of JSON strings.
#pragma once

#include <cstdint>
#include <string>

namespace trevik::platform {

// Appends the UTF-8 form of a code point (1 to 4 bytes; the caller passes
// values up to U+10FFFF).
void append_utf8(std::string& out, std::uint32_t cp);

// The value of one hexadecimal digit, or -1.
int hex_digit(char c);

enum class JsonStringStatus { ok, unterminated, bad_escape, bad_unicode_escape };

// Decodes the body of a JSON string into UTF-8: `p` starts just past the
// opening quote and, on success, ends just past the closing one. A high
// surrogate escape followed by a low one makes one code point; any other
// surrogate escape stands alone. With `lenient_escapes` an unknown escape
// gives its character instead of an error. On an error `p` is on the
// offending character (the escape letter, the bad hex digit, or the end).
JsonStringStatus decode_json_string(const char*& p, const char* end, std::string& out,
                                    bool lenient_escapes = false);

}  // namespace trevik::platform
