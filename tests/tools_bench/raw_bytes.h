// The bytes of a list of values as they lie in memory, for writing test files.
#pragma once

#include <initializer_list>
#include <string>

namespace trevik::tools::bench {

template <typename T>
std::string raw(std::initializer_list<T> values) {
  std::string out;
  for (T v : values) out.append(reinterpret_cast<const char*>(&v), sizeof v);
  return out;
}

}  // namespace trevik::tools::bench
