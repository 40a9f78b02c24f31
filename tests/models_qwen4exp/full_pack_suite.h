// A test suite over the full-weight pack: copied once into a folder of the suite's own before
// its first test and removed after its last.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {

class FullPackSuite : public StageTest {
 protected:
  static void SetUpTestSuite() {
    tree_ = new TempTree();
    pack_ = tree_->path("full.trevik");
    std::string error;
    ASSERT_TRUE(pack_copy("full", qwen4exp_full_description, pack_, error)) << error;
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  inline static TempTree* tree_ = nullptr;
  inline static std::string pack_;
};

}  // namespace trevik::test
