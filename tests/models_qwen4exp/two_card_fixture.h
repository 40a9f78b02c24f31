// The fixture of the tests that run the engine over two cards: two emulated 8 GiB 5090s for the
// test, CUDA0 current, and the test's own folder; the cards go back to the default afterwards.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/serve/engine/engine.h"
#include "platform/gpu/gpu_cards.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/temp_tree.h"

namespace trevik::test {

class TwoCardStageTest : public StageTest {
 protected:
  void SetUp() override {
    StageTest::SetUp();
    hostcuda::configure_cards("5090:8g,5090:8g");
    trevik::platform::reset_device_caches();
    cudaSetDevice(0);
  }
  void TearDown() override {
    cudaDeviceSynchronize();
    cudaGetLastError();
    hostcuda::configure_cards("");
    trevik::platform::reset_device_caches();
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

// Takes the final rows the engine's reads hand on (4 x hidden floats a token) in `rows`, each
// read's first position in `positions`; `from_last` turns false once a read's rows come from a
// reader other than the split's last stage's.
inline void take_read_rows(models::qwen4exp::serve::QfnEngine& e, std::vector<float>& rows,
                           std::vector<int64_t>& positions, bool& from_last) {
  const int64_t width = 4 * e.refs.shape.hidden;
  const models::qwen4exp::Prefill* last =
      e.refs.split_stages.empty() ? nullptr : e.refs.split_stages.back().prompt;
  e.read_rows = [width, last, &rows, &positions, &from_last](models::qwen4exp::Prefill& r, const float* d,
                                                              int64_t n, int64_t pos, std::string& why) {
    if (last != nullptr && &r != last) from_last = false;
    const size_t at = rows.size();
    rows.resize(at + static_cast<size_t>(n * width));
    positions.push_back(pos);
    if (cudaMemcpy(rows.data() + at, d, static_cast<size_t>(n * width) * sizeof(float), cudaMemcpyDefault) !=
        cudaSuccess) {
      why = "the rows could not be read";
      return false;
    }
    return true;
  };
}

// `o` on one card whose cache holds all 16 experts of the small MoE packs.
inline models::qwen4exp::Options on_one_card(models::qwen4exp::Options o) {
  o.cards.mode = core::kGpuModeNone;
  o.cards.cards.resize(1);
  o.expert_cache = 16;
  return o;
}

// `o` over the layer split of CUDA0 (layers 0-1) and CUDA1 (the rest).
inline models::qwen4exp::Options on_split(models::qwen4exp::Options o) {
  o.cards.mode = core::kGpuModeSplit;
  o.cards.cards[1].cuda = 1;
  o.cards.diag_cut = 2;
  return o;
}

}  // namespace trevik::test
