// The byte tokens of a byte-level vocabulary: byte b is written as the
// character that byte-pair vocabularies give it (the printable bytes stand for
// themselves, the others take the code points from 256 on), escaped for a
// JSON string.
#pragma once

#include <cstdint>
#include <string>

namespace trevik::test {

inline std::string byte_token_json(int b) {
  auto self = [](int k) { return (k >= 33 && k <= 126) || (k >= 161 && k <= 172) || k >= 174; };
  uint32_t cp = static_cast<uint32_t>(b);
  if (!self(b)) {
    int n = 0;
    for (int k = 0; k < b; ++k) n += !self(k);
    cp = 256 + static_cast<uint32_t>(n);
  }
  if (cp == '"' || cp == '\\') return std::string("\\") + static_cast<char>(cp);
  if (cp < 0x80) return std::string(1, static_cast<char>(cp));
  std::string s;
  s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
  s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  return s;
}

}  // namespace trevik::test
