// The fixture of the tests that run the engine over two cards: two emulated 8 GiB 5090s for the
// test, CUDA0 current, and the test's own folder; the cards go back to the default afterwards.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <string>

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

// A served engine's options on `pack` for the tests that read over one card and over the split:
// a 64-token context, no drafts, `slots` slots all running, reproducible sums and no CPU share of
// the prompt's experts (the profile in the test's folder).
inline models::qwen4exp::Options served_options(const TempTree& tree, const std::string& pack, int64_t slots) {
  models::qwen4exp::Options o = peer_generate_options(tree.path("experts.prof"), pack);
  o.serve = true;
  o.max_context = 64;
  o.spec = 1;  // no drafts
  o.slots = slots;
  o.max_running = slots;
  o.reproducible = true;
  o.prefill_cpu_share = 0;
  return o;
}

}  // namespace trevik::test
