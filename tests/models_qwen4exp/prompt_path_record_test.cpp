// The prompt path's record of which layers run on the MMQ products and their largest gather
// scratch follows the published expert layout and the cards: a model loaded after another in the
// same process (a server that loads a second pack) gets the record of its own layout, and so a
// peer share whose staging buffers hold its largest experts, never the first model's.
#include <gtest/gtest.h>

#if TREVIK_FLAVOUR_HOST

#include <cstdint>
#include <string>
#include <vector>

#include "hostcuda/testing.h"
#include "kernels/experts/native_expert_layout.h"
#include "models/qwen4exp/prefill/prompt_paths.h"
#include "pack/expert_layout.h"
#include "platform/device_caches.h"
#include "prefill/kernels/prefill_kernels.h"

namespace qwen4exp_prompt_path_record_test {

namespace q = trevik::models::qwen4exp;

constexpr int32_t kQ5_0 = 6, kQ8_0 = 8;

class PromptPathRecord : public testing::Test {
 protected:
  void TearDown() override {
    trevik::pack::clear_expert_layout(1);
    trevik::hostcuda::configure_cards("");
    trevik::platform::reset_device_caches();
  }

  // Publishes `layers` layers of 4 experts, each of gate and down type `type`.
  static void publish(int32_t type, int layers) {
    const trevik::prefill::Geometry g = trevik::prefill::current_geometry();
    trevik::kernels::NativeExpertLayout l;
    trevik::kernels::native_expert_layout(l, type, type, g.width, g.ffn, 0.0f);
    std::string text = "# experts v6 (n_expert 4)\n";
    for (int layer = 0; layer < layers; ++layer)
      text += std::to_string(layer) + " " + std::to_string(type) + " " + std::to_string(type) + " " +
              std::to_string(layer * 4 * l.blob_bytes) + " " + std::to_string(l.blob_bytes) + "\n";
    std::string error;
    ASSERT_TRUE(trevik::pack::load_expert_layout(text, layers, 4, error, g.width, g.ffn, 0)) << error;
  }

  static void expect_record_of_published(const char* what) {
    const trevik::prefill::Geometry g = trevik::prefill::current_geometry();
    const q::MmqPromptPath want = q::build_mmq_prompt_path(trevik::pack::expert_layout(), g.width, g.ffn);
    const q::MmqPromptPath& got = q::mmq_prompt_path();
    EXPECT_EQ(got.any_layer, want.any_layer) << what;
    EXPECT_EQ(got.layer_on_mmq, want.layer_on_mmq) << what;
    EXPECT_EQ(got.max_gate_up_bytes, want.max_gate_up_bytes) << what;
    EXPECT_EQ(got.max_down_bytes, want.max_down_bytes) << what;
  }
};

// One layer of Q5_0 experts, then (as a second model's start publishes its layout) two layers of
// the larger Q8_0 experts: the record is the second layout's (the peer share sizes its staging
// buffers from it: the first model's record left them too small for the second's experts).
TEST_F(PromptPathRecord, ALayoutPublishedAfterAnotherGetsItsOwnRecord) {
  publish(kQ5_0, 1);
  expect_record_of_published("the first layout");
  const int64_t first_gate_up = q::mmq_prompt_path().max_gate_up_bytes;
  ASSERT_GT(first_gate_up, 0);
  publish(kQ8_0, 2);
  expect_record_of_published("the layout published after it");
  EXPECT_GT(q::mmq_prompt_path().max_gate_up_bytes, first_gate_up) << "the second layout's experts are the larger";
  // Back to the first layout: its record again.
  publish(kQ5_0, 1);
  expect_record_of_published("the first layout published again");
}

// The tiles depend on the cards' shared memory: once the cards are reconfigured to blocks that
// opt in to too little for any MMQ tile (and the device caches cleared, as after every
// reconfiguration), the same layout has no layer on MMQ; on the default cards it has them again.
TEST_F(PromptPathRecord, AReconfigurationOfTheCardsMakesTheRecordAfresh) {
  publish(kQ8_0, 1);
  ASSERT_TRUE(q::mmq_prompt_path().any_layer);
  trevik::hostcuda::configure_cards("5090:optin=8k");
  trevik::platform::reset_device_caches();
  EXPECT_FALSE(q::mmq_prompt_path().any_layer) << "the record of the cards before";
  expect_record_of_published("cards of 8 KiB blocks");
  trevik::hostcuda::configure_cards("");
  trevik::platform::reset_device_caches();
  EXPECT_TRUE(q::mmq_prompt_path().any_layer);
}

}  // namespace qwen4exp_prompt_path_record_test

#endif  // TREVIK_FLAVOUR_HOST
