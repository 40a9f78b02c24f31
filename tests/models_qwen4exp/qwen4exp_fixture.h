// What the qwen4exp start tests share: JSON texts read as the pack meta is, and the fixture of
// the tests that run the start's stages on a written pack.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "kernels/qsa/qsa_records.h"
#include "model/model_adapter.h"
#include "models/qwen4exp/adapter.h"
#include "pack/json.h"

namespace trevik::test {

inline pack::JsonValue json_of(const std::string& text) {
  pack::JsonValue v;
  std::string error;
  EXPECT_TRUE(pack::parse_json(text.data(), text.size(), v, error)) << error;
  return v;
}

// The test vocabulary of 64 rows and the family's adapter registered; the native geometry the
// set-up stage chose is put back after each test.
class StageTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("TREVIK_HOST_VOCAB_ROWS", "64", 1);
    if (!model::find_adapter("qwen4exp")) model::register_adapter(std::make_unique<models::qwen4exp::Adapter>());
  }
  void TearDown() override {
    unsetenv("TREVIK_HOST_VOCAB_ROWS");
    kernels::set_native_geometry(0);
  }
};

}  // namespace trevik::test
