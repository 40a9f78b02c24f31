// Members of a meta JSON object for the test pack builders: key and value text (already JSON) in
// insertion order, with a later value for a key replacing the earlier one; empty values are left
// out of the object.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/packgen/packgen.h"

namespace trevik::test {

using Members = std::vector<std::pair<std::string, std::string>>;

inline void put(Members& members, const std::string& key, const std::string& json) {
  for (auto& [k, v] : members)
    if (k == key) {
      v = json;
      return;
    }
  members.emplace_back(key, json);
}

inline void merge(Members& members, const Members& changes) {
  for (const auto& [k, v] : changes) put(members, k, v);
}

inline std::string object_of(const Members& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : members) {
    if (v.empty()) continue;
    out += (first ? "" : ",") + tools::packgen::json_string(k) + ":" + v;
    first = false;
  }
  return out + "}";
}

inline std::string array_of(const std::vector<int64_t>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + std::to_string(values[i]);
  return out + "]";
}

}  // namespace trevik::test
