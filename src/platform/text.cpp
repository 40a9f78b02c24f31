#include "platform/text.h"

namespace trevik::platform {

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // The top 4 bits go in the lead byte, then 6 bits in each following one: U+20AC gives E2 82
    // AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | ((cp >> 18) & 0x07)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

// Four hex digits at `p`, which moves past them; on a bad digit it stops
// there, so that an error names its place.
bool read_hex4(const char*& p, const char* end, std::uint32_t& out) {
  if (end - p < 4) return false;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i, ++p) {
    const int h = hex_digit(*p);
    if (h < 0) return false;
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  // Written only once all four digits are good, so a failed read leaves `out` alone.
  out = v;
  return true;
}

}  // namespace

JsonStringStatus decode_json_string(const char*& p, const char* end, std::string& out, bool lenient_escapes) {
  while (p < end) {
    const char c = *p++;
    if (c == '"') return JsonStringStatus::ok;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (p >= end) return JsonStringStatus::unterminated;
    const char e = *p++;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '/': out.push_back('/'); break;
      case '\\': out.push_back('\\'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!read_hex4(p, end, cp)) return JsonStringStatus::bad_unicode_escape;
        // Six more bytes are needed for a second escape: backslash, u and four digits. With fewer
        // left, the high surrogate is appended by itself.
        if (cp >= 0xD800 && cp <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
          const char* second = p;
          p += 2;
          std::uint32_t low = 0;
          if (!read_hex4(p, end, low)) return JsonStringStatus::bad_unicode_escape;
          // D83D then DE00: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600. For D83D then 0041 the
          // cursor goes back, and the next pass of the loop decodes "A".
          if (low >= 0xDC00 && low <= 0xDFFF) cp = 0x10000 + (cp - 0xD800) * 0x400 + (low - 0xDC00);
          else p = second;  // read as an escape of its own
        }
        append_utf8(out, cp);
        break;
      }
      default:
        if (!lenient_escapes) {
          // The cursor is already past the escape letter; stepping back leaves it on that letter
          // for the caller's error message.
          --p;
          return JsonStringStatus::bad_escape;
        }
        out.push_back(e);
        break;
    }
  }
  return JsonStringStatus::unterminated;
}

}  // namespace trevik::platform
