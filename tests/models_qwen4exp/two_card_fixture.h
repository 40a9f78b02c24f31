// The fixture of the tests that run the engine over two cards: two emulated 8 GiB 5090s for the
// test, CUDA0 current, and the test's own folder; the cards go back to the default afterwards.
#pragma once

#include <cuda_runtime.h>

#include "hostcuda/testing.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/temp_tree.h"

namespace trevik::test {

class TwoCardStageTest : public StageTest {
 protected:
  void SetUp() override {
    StageTest::SetUp();
    hostcuda::configure_cards("5090:8g,5090:8g");
    cudaSetDevice(0);
  }
  void TearDown() override {
    cudaDeviceSynchronize();
    cudaGetLastError();
    hostcuda::configure_cards("");
    StageTest::TearDown();
  }
  TempTree tree_;
};

}  // namespace trevik::test
