// A prompt reader whose layer range was left at "every layer" reads every layer of the bound
// model: a run over no layer would report the embedded rows as read.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <cstdint>
#include <string>
#include <vector>

#include "models/qwen4exp/prefill/prefill.h"

namespace trevik::test {
namespace prefill_range_cases {
namespace {

namespace q = models::qwen4exp;

TEST(PrefillRange, AnUnresolvedRangeReadsEveryLayer) {
  q::ModelGeometry geometry;
  geometry.layers = 2;
  geometry.attn_interval = 2;
  q::Prefill prefill;
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream));
  std::string error;
  // No set_layer_range / check_layer_range: the range stays the default "every layer".
  prefill.bind_model(&geometry, nullptr, nullptr);
  q::DeviceScratch scratch;
  ASSERT_TRUE(prefill.setup_experts(nullptr, nullptr, q::MoeDims{8, 4, 4, 2, 4}, 4, 256, false, stream, scratch, error))
      << error;
  ASSERT_TRUE(prefill.setup_rows(4, geometry.hidden, scratch, error)) << error;
  std::vector<int64_t> hooked;
  prefill.layer_hook = [&](int64_t l, int64_t layers, int64_t, int64_t) { hooked.insert(hooked.end(), {l, layers}); };
  prefill.set_rows_supplied(true);
  const std::vector<int64_t> ids = {5, 6, 7};
  // Layer 0's step is reached (and refused: this stage has no layer buffers), not skipped.
  EXPECT_FALSE(prefill.run(ids.data(), 3, 0, error));
  EXPECT_EQ("prefill: the layer step's buffers are not set up", error);
  EXPECT_EQ((std::vector<int64_t>{0, 2}), hooked);
  EXPECT_EQ(2, prefill.layer_end());
  prefill.stop();
  cudaStreamDestroy(stream);
}

}  // namespace
}  // namespace prefill_range_cases
}  // namespace trevik::test
