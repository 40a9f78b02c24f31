// The byte tokens of a byte-level vocabulary: byte b is written as the
// character that byte-pair vocabularies give it (packgen's byte_token), escaped
// for a JSON string.
#pragma once

#include <string>

#include "tools/packgen/packgen.h"

namespace trevik::test {

inline std::string byte_token_json(int b) {
  const std::string t = tools::packgen::byte_token(b);
  return t == "\"" || t == "\\" ? "\\" + t : t;
}

}  // namespace trevik::test
