// The expert prefetch's per-chunk markers: the layer whose row counts the expert split prepared
// and the layer each parity's prefetch map belongs to are cleared as every chunk starts, so a
// chunk's layer never takes slots another chunk prefetched for the layer of the same number; a
// layer's experts see only a map written for that very layer.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "models/qwen4exp/prefill/experts.h"
#include "models/qwen4exp/prefill/prefill.h"

namespace qwen4exp_prefetch_markers_test {

namespace q = trevik::models::qwen4exp;

// A stage without layers (only the chunk loop acts) over supplied rows, in chunks of 4 tokens,
// with 4 experts a layer. Before the read the markers name layer 3 and a map of each parity
// (layer 3's holding expert 2 in ring slot 40), as a previous read would leave them; each chunk's
// hook stands for that chunk's layer steps and marks layers of its own. Every chunk of the read
// must start with all three at -1.
TEST(PrefetchMarkers, EveryChunkStartsWithNoLayerPreparedAndNoMapOfALayer) {
  q::ModelGeometry geometry;
  geometry.layers = 4;
  geometry.hidden = 64;
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream));
  std::string error;
  {
    q::Prefill prefill;
    prefill.set_layer_range(0, 0, nullptr);
    prefill.bind_model(&geometry, nullptr, nullptr);
    q::DeviceScratch scratch;
    ASSERT_TRUE(prefill.setup_experts(nullptr, nullptr, q::MoeDims{8, 4, 4, 2, 4}, 4, 256, false, stream, scratch,
                                      error))
        << error;
    ASSERT_TRUE(prefill.setup_rows(4, geometry.hidden, scratch, error)) << error;
    q::PrefillState::ExpertPrefetch& ahead = prefill.state().prefetch;
    for (const std::vector<int32_t>& map : ahead.slots)
      EXPECT_EQ(std::vector<int32_t>(4, -1), map) << "a map of -1 for each of the 4 experts";

    ahead.marker = 3;
    ahead.layer[0] = 2;
    ahead.layer[1] = 3;
    ahead.slots[1][2] = 40;
    std::vector<std::array<int64_t, 3>> seen;
    prefill.chunk_hook = [&](int64_t end, std::string&) {
      seen.push_back({ahead.marker, ahead.layer[0], ahead.layer[1]});
      ahead.marker = ahead.layer[1] = 1 + 2 * (end % 2);
      ahead.layer[0] = 2;
      return true;
    };
    const std::vector<int64_t> ids(10, 7);
    prefill.set_rows_supplied(true);
    ASSERT_TRUE(prefill.run(ids.data(), 10, 0, error)) << error;
    const std::array<int64_t, 3> cleared{-1, -1, -1};
    EXPECT_EQ((std::vector<std::array<int64_t, 3>>{cleared, cleared, cleared}), seen) << "chunks of 4, 4 and 2";

    // A layer's experts take the map of their parity only when it belongs to their layer.
    ahead.layer[1] = 3;
    auto chunk_for = [&](int32_t layer) {
      return prefill.experts_chunk(layer, 4, nullptr, [] { return static_cast<const float*>(nullptr); }, nullptr,
                                   nullptr, 256, nullptr, nullptr);
    };
    const q::ExpertsChunk three = chunk_for(3);
    EXPECT_EQ(3, three.lookahead.layer);
    ASSERT_NE(nullptr, three.lookahead.slots);
    EXPECT_EQ(40, three.lookahead.slots[2]);
    const q::ExpertsChunk one = chunk_for(1);
    EXPECT_EQ(-1, one.lookahead.layer) << "the odd map is layer 3's";
    EXPECT_EQ(nullptr, one.lookahead.slots);
    ahead.reset_markers();
    EXPECT_EQ(-1, chunk_for(3).lookahead.layer) << "no map once the markers are cleared";
  }
  cudaStreamDestroy(stream);
}

}  // namespace qwen4exp_prefetch_markers_test
