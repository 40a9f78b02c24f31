// The prompt run's chunk loop: how a range is cut into chunks, an empty range, a cancel before
// the first chunk, the rows a chunk starts from (handed over by an earlier stage, supplied by the
// caller, or embedded), the layer hook and progress, and the refusal of layers whose mixer has no
// chunk form yet.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "models/qwen4exp/prefill/prefill.h"
#include "platform/progress_record.h"

namespace qwen4exp_prefill_run_test {

namespace q = trevik::models::qwen4exp;

TEST(PrefillRun, ChunkPlan) {
  struct Case {
    int64_t count, chunk, cap;
    bool embeds;
    std::vector<int64_t> want;
  };
  for (const Case& c : {Case{0, 8, 0, true, {}}, Case{8, 8, 0, true, {8}}, Case{9, 8, 0, true, {8, 1}},
                        Case{20, 8, 3, true, {3, 8, 8, 1}}, Case{8, 8, 3, true, {8}}, Case{20, 8, 3, false, {8, 8, 4}},
                        Case{20, 8, 12, true, {8, 8, 4}}}) {
    EXPECT_EQ(c.want, q::chunk_plan(c.count, c.chunk, c.cap, c.embeds))
        << c.count << " tokens in chunks of " << c.chunk << ", first capped at " << c.cap
        << (c.embeds ? "" : ", rows handed over");
  }
}

// A stage of a two-layer model (layer 0 a gated-delta-net layer, layer 1 an attention layer) set
// up for chunks of 4 tokens.
struct Stage {
  q::ModelGeometry geometry;
  q::Prefill prefill;
  cudaStream_t stream = nullptr;
  std::string error;
  Stage(int64_t first) {
    geometry.layers = 2;
    geometry.attn_interval = 2;
    EXPECT_EQ(cudaSuccess, cudaStreamCreate(&stream));
    prefill.set_layer_range(first, -1, nullptr);
    EXPECT_TRUE(prefill.check_layer_range(geometry.layers, error)) << error;
    prefill.bind_model(&geometry, nullptr, nullptr);
    q::DeviceScratch scratch;
    EXPECT_TRUE(prefill.setup_experts(nullptr, nullptr, q::MoeDims{8, 4, 4, 2, 4}, 4, 256, false, stream, scratch,
                                      error))
        << error;
    EXPECT_TRUE(prefill.setup_rows(4, geometry.hidden, scratch, error)) << error;
  }
  ~Stage() {
    prefill.stop();
    cudaStreamDestroy(stream);
  }
};

TEST(PrefillRun, EmptyRangeCancelAndTheChunksRows) {
  const std::vector<int64_t> ids = {5, 6, 7, 8, 9, 10};
  {
    SCOPED_TRACE("an empty range and a cancel");
    Stage s(0);
    int asked = 0;
    s.prefill.cancel_hook = [&] { return ++asked > 0; };
    EXPECT_TRUE(s.prefill.run(ids.data(), 0, 0, s.error)) << s.error;
    EXPECT_EQ(0, asked) << "no chunk, no cancel question";
    EXPECT_FALSE(s.prefill.run(ids.data(), 6, 0, s.error));
    EXPECT_EQ("cancelled", s.error);
    EXPECT_EQ(0, s.prefill.stats().chunks_read);
    EXPECT_EQ(0, s.prefill.stats().tokens_read);
  }
  {
    SCOPED_TRACE("supplied rows reach layer 0, which has no chunk form");
    Stage s(0);
    std::vector<int64_t> hooked;
    s.prefill.layer_hook = [&](int64_t l, int64_t layers, int64_t n, int64_t pos) {
      hooked.insert(hooked.end(), {l, layers, n, pos});
    };
    s.prefill.set_rows_supplied(true);
    const auto progress = trevik::platform::progress_record().progress.load();
    EXPECT_FALSE(s.prefill.run(ids.data(), 6, 10, s.error));
    EXPECT_EQ("prefill: layer 0 is a gated-delta-net layer, which the prompt path cannot read yet", s.error);
    EXPECT_EQ((std::vector<int64_t>{0, 2, 4, 10}), hooked) << "the first chunk's first layer, then the refusal";
    EXPECT_EQ(progress + 1, trevik::platform::progress_record().progress.load());
    EXPECT_EQ(1, s.prefill.stats().chunks_read);
    EXPECT_FALSE(s.prefill.rows_supplied()) << "the run consumes the flag";
    EXPECT_FALSE(s.prefill.run(ids.data(), 6, 10, s.error));
    EXPECT_EQ("prefill: no token embedding is bound", s.error) << "without supplied rows the stage embeds";
  }
  {
    SCOPED_TRACE("handed-over rows reach layer 1, an attention layer");
    Stage s(1);
    std::vector<float> handed(static_cast<size_t>(6 * 4 * s.geometry.hidden), 0.0f);
    handed[0] = -3.0f;
    s.prefill.set_handoff_rows(handed.data());
    EXPECT_FALSE(s.prefill.run(ids.data(), 6, 0, s.error));
    EXPECT_EQ("prefill: layer 1 is an attention layer, which the prompt path cannot read yet", s.error);
    // The chunk's rows were uploaded and packed to bfloat16 in place: -3.0 and 0.0.
    uint32_t packed = 0;
    ASSERT_EQ(cudaSuccess, cudaMemcpy(&packed, s.prefill.state().residual, 4, cudaMemcpyDeviceToHost));
    EXPECT_EQ(0x0000C040u, packed);
  }
}

}  // namespace qwen4exp_prefill_run_test
