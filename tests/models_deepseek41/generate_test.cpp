#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/deepseek41/pack/ds41_pack.h"
#include "tests/support/engine_run.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::deepseek41 {
namespace {

// The engine loads the builder's 3-layer pack through the family's adapter and model; its
// session then refuses the prompt of a pack with Engram layers.
TEST(Ds41Generate, ThePackWithEngramLayersIsRefused) {
  test::TempTree tree;
  std::string error;
  const std::string path = tree.path("tiny.trevik");
  ASSERT_TRUE(test::write_ds41_pack(test::Ds41PackSpec{}, path, error)) << error;
  setenv("TREVIK_HOST_GPUS", "5090:sm2:8g", 1);
  const test::RunResult r = test::run_program({TREVIK_ENGINE_BIN, "--model", path, "--tokens", "1,2"}, tree.path());
  unsetenv("TREVIK_HOST_GPUS");
  EXPECT_NE(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("deepseek41: Engram layers are not built yet"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("trevik deepseek41: context 8192 tokens"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace trevik::models::deepseek41
