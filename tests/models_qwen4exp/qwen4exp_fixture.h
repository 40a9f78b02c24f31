// What the qwen4exp start tests share: JSON texts read as the pack meta is.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "pack/json.h"

namespace trevik::test {

inline pack::JsonValue json_of(const std::string& text) {
  pack::JsonValue v;
  std::string error;
  EXPECT_TRUE(pack::parse_json(text.data(), text.size(), v, error)) << error;
  return v;
}

}  // namespace trevik::test
