// What the tests of the engine program share: its path and the lines of its outputs.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace trevik::test {

inline const std::string kEngine = TREVIK_ENGINE_BIN;

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace trevik::test
