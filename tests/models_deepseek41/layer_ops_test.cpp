#include <gtest/gtest.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "models/deepseek41/kernels/attn_index.h"
#include "models/deepseek41/layer_ops.h"
#include "models/deepseek41/model.h"
#include "tests/support/emulated_cards.h"

namespace trevik::models::deepseek41 {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST(Ds41LayerGroups, CompressorGroupsIndexerLayersAndLevels) {
  std::vector<int32_t> ratios(40, 1);
  ratios[0] = ratios[1] = 0;
  ratios[24] = 0;  // an indexer layer without a ratio runs no indexer
  struct Case {
    int32_t layer, group;
    bool compressor, indexer;
    int32_t level;
  };
  const Case cases[] = {{0, -1, false, false, 0},  {1, -1, false, false, 0}, {2, 2, true, true, 0},
                        {5, 2, false, false, 0},   {7, 2, false, false, 0},  {8, 8, true, true, 0},
                        {13, 8, false, false, 0},  {14, 14, true, true, 0},  {19, 14, false, false, 0},
                        {20, 20, true, true, 1},   {23, 20, false, false, 2}, {24, 20, false, false, 2},
                        {28, 20, false, true, 2},  {36, 20, false, true, 2},  {37, 20, false, false, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(compressor_group(c.layer), c.group) << c.layer;
    EXPECT_EQ(is_compressor_layer(c.layer, ratios), c.compressor) << c.layer;
    EXPECT_EQ(is_indexer_layer(c.layer, ratios), c.indexer) << c.layer;
    EXPECT_EQ(indexer_level(c.layer), c.level) << c.layer;
  }
  std::vector<int32_t> none(40, 0);
  EXPECT_FALSE(is_compressor_layer(2, none));
  EXPECT_FALSE(is_indexer_layer(8, none));
}

TEST(Ds41LayerGroups, PositionRecordsOfAWindow) {
  PositionRecord r;
  stage_positions(r, 0, 126, 3);
  EXPECT_EQ(r.pos[0], 126);
  EXPECT_EQ(r.window_start[1], 0);  // position 127: the first 128 positions
  EXPECT_EQ(r.window_len[1], 128);
  EXPECT_EQ(r.window_start[2], 1);  // position 128 drops position 0
  EXPECT_EQ(r.window_len[2], 128);
  EXPECT_EQ(r.visible[2], 0);       // no ratio, no compressed rows
  EXPECT_EQ(r.pos[3], 0);           // unused entries stay zero
  stage_positions(r, 2, 0, 8);
  EXPECT_EQ(r.window_len[0], 1);
  EXPECT_EQ(r.visible[0], 0);
  EXPECT_EQ(r.visible[1], 1);
  EXPECT_EQ(r.visible[5], 3);  // position 5 sees rows 0-2
  stage_positions(r, 1, 9, 1);
  EXPECT_EQ(r.visible[0], 10);
}

TEST(Ds41LayerGroups, StateLayoutPiecesAreAlignedAndApart) {
  std::vector<int32_t> ratios = {0, 0, 2, 2, 0, 0, 0, 0, 1, 1};
  for (bool fp16 : {false, true}) {
    const StateLayout s = state_layout(ratios, 0, 10, fp16, 100);
    EXPECT_EQ(s.extra, 1280u);  // ten 128-byte records
    std::vector<std::pair<uint64_t, uint64_t>> pieces = {{0, 1280}, {s.extra, 100}};
    for (size_t l = 0; l < ratios.size(); ++l) {
      ASSERT_NE(s.ring[l], StateLayout::kNone) << l;
      pieces.push_back({s.ring[l], fp16 ? 139264 : 71808});
      const bool compressor = l == 2 || l == 8;
      EXPECT_EQ(s.state_a[l] != StateLayout::kNone, compressor) << l;
      if (!compressor) continue;
      pieces.push_back({s.state_a[l], ratios[l] * 2048u});
      pieces.push_back({s.state_b[l], ratios[l] * 2048u});
      pieces.push_back({s.stage[l], static_cast<uint64_t>(ds41_fixed_scratch_bytes())});
    }
    std::sort(pieces.begin(), pieces.end());
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].first % 256, 0u) << i;
      const uint64_t end = pieces[i].first + pieces[i].second;
      EXPECT_LE(end, i + 1 < pieces.size() ? pieces[i + 1].first : s.bytes) << i;
    }
    // Card 1 of a cut at layer 8 lays out only its own layers.
    const StateLayout c1 = state_layout(ratios, 8, 10, fp16, 0);
    EXPECT_EQ(c1.extra, StateLayout::kNone);
    EXPECT_EQ(c1.ring[2], StateLayout::kNone);
    EXPECT_EQ(c1.ring[8], 1280u);
  }
}

// A hand-filled model of 3 layers (ratio 2 on layer 2) on one emulated card.
struct Ds41LayerOps : ::testing::Test {
  testing_support::ScopedCards cards{"5090:sm2:8g"};
  std::unique_ptr<DsModel> model = std::make_unique<DsModel>();
  void SetUp() override {
    model->pack.layers = 3;
    model->pack.compress_ratios = {0, 0, 2};
    model->context = 1024;
    model->kv_pools[0].bytes = 64 * kMiB;
  }
  std::unique_ptr<KernelOps> make(uint64_t extra = 0) {
    std::string error;
    auto ops = KernelOps::make(*model, error, 0, extra);
    EXPECT_TRUE(ops) << error;
    return ops;
  }
  uint64_t used() { return model->kv_pools[0].budget.used; }
};

TEST_F(Ds41LayerOps, TheCachesAreBackedFromThePoolAndGiveItBack) {
  auto ops = make(512);
  std::string error;
  EXPECT_NE(ops->state_base(), nullptr);
  EXPECT_EQ(ops->state_bytes(), 3 * 71808 + 2 * 4096);
  EXPECT_EQ(ops->cells_bytes(100), (288 + 80) * 51);
  EXPECT_EQ(used(), 0u);
  ASSERT_TRUE(ops->ensure_positions(600, error)) << error;
  EXPECT_EQ(ops->backed_positions(), 600);
  EXPECT_EQ(used(), static_cast<uint64_t>(ops->mapped_bytes()));
  EXPECT_GT(used(), 0u);
  std::vector<StateRegion> regions;
  ops->state_regions(regions);
  ASSERT_EQ(regions.size(), 5u);  // three rings, then layer 2's two compress states
  EXPECT_EQ(regions[3].bytes, 4096u);

  // Beyond the context: refused, backing kept.
  EXPECT_FALSE(ops->ensure_positions(1025, error));
  EXPECT_EQ(error, "deepseek41: the position exceeds the context (1024 tokens)");
  EXPECT_EQ(ops->backed_positions(), 600);

  ops->trim_positions(0);
  EXPECT_EQ(ops->backed_positions(), 0);
  EXPECT_EQ(used(), 0u);
  EXPECT_EQ(ops->mapped_bytes(), 0);
  ASSERT_TRUE(ops->ensure_positions(10, error)) << error;  // backed again after a trim to 0
  EXPECT_GT(used(), 0u);
  ops.reset();
  EXPECT_EQ(used(), 0u);  // the destroyed state gives its bytes back
}

TEST_F(Ds41LayerOps, AShortPoolIsReportedAndLeavesTheBackingAlone) {
  model->context = 1 << 20;  // caches past the first mapped chunk
  auto ops = make();
  std::string error;
  ASSERT_TRUE(ops->ensure_positions(16, error)) << error;
  const uint64_t before = used();
  model->kv_pools[0].bytes = before;  // nothing left
  EXPECT_FALSE(ops->ensure_positions(1 << 20, error));
  EXPECT_TRUE(ops->pool_short());
  EXPECT_EQ(error.rfind("deepseek41: the KV pool has no room for 1048576 positions in this session (0 MiB free, ", 0), 0u)
      << error;
  EXPECT_EQ(ops->backed_positions(), 16);
  EXPECT_EQ(used(), before);
  ASSERT_TRUE(ops->ensure_positions(16, error));
  EXPECT_FALSE(ops->pool_short());
  // A second session on the card is refused by the same pool.
  std::string e2;
  auto other = KernelOps::make(*model, e2, 0, 0);
  ASSERT_TRUE(other) << e2;
  EXPECT_FALSE(other->stage_window(0, 1, nullptr, e2));
  EXPECT_TRUE(other->pool_short());
}

TEST_F(Ds41LayerOps, StagingChecksTheContextAndUploadsTheRecords) {
  auto ops = make();
  std::string error;
  ASSERT_TRUE(ops->stage_window(1016, 8, nullptr, error)) << error;  // ends at the context
  EXPECT_FALSE(ops->stage_window(1017, 8, nullptr, error));
  EXPECT_EQ(error, "deepseek41: the position exceeds the context (1024 tokens)");
  EXPECT_EQ(ops->staged_position(), 1016);
  EXPECT_FALSE(ops->stage_window(0, 9, nullptr, error));  // the records hold 8 rows
  EXPECT_FALSE(ops->stage_window(0, 0, nullptr, error));

  ASSERT_TRUE(ops->stage_window(126, 3, nullptr, error)) << error;
  PositionRecord dev[3];
  ASSERT_EQ(cudaMemcpy(dev, ops->device_record(0), sizeof dev, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(dev[0].window_start[2], 1);
  EXPECT_EQ(dev[2].visible[0], 63);  // layer 2, ratio 2, position 126
  EXPECT_EQ(dev[2].visible[2], 64);
  EXPECT_EQ(dev[1].visible[2], 0);
  EXPECT_EQ(ops->staged_rows(), 3);
}

// The commit folds exactly the accepted rows of the staged compression into the compress state:
// row t of the staging lands in slot (position mod 2) of state A, its gate row in state B.
TEST_F(Ds41LayerOps, CommitFoldsTheAcceptedRows) {
  // The commit launches only for a layer with its compressor tensors.
  for (const char* name : {"blk.2.attn_compressor_kv.weight", "blk.2.attn_compressor_norm.weight",
                           "blk.2.attn_compressor_gate.weight"}) {
    DeviceTensor t;
    ASSERT_EQ(cudaMalloc(&t.ptr, 64), cudaSuccess);
    model->device_tensors.emplace(name, t);
  }
  auto ops = make();
  std::string error;
  std::vector<float> rows(2 * 8 * 512);  // KV rows then, at 16,384 bytes, gate rows
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<float>(i + 1);
  const auto load = [&] {
    ASSERT_EQ(cudaMemcpy(ops->compress_stage(2), rows.data(), rows.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  };
  const auto state = [&] {
    std::vector<StateRegion> regions;
    ops->state_regions(regions);
    std::vector<float> ab(2 * 1024);
    EXPECT_EQ(cudaMemcpy(ab.data(), regions[3].ptr, 4096, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(ab.data() + 1024, regions[4].ptr, 4096, cudaMemcpyDeviceToHost), cudaSuccess);
    return ab;
  };
  struct Case {
    int64_t end;
    int32_t accepted;
    int32_t slot0_row, slot1_row;  // -1: untouched
  };
  for (const Case& c : {Case{90, 0, -1, -1}, Case{101, 1, 0, -1}, Case{102, 2, 0, 1}, Case{200, 3, 2, 1}}) {
    ASSERT_TRUE(ops->stage_window(0, 1, nullptr, error)) << error;
    ops->clear_compress_state();
    ASSERT_TRUE(ops->stage_window(100, 3, nullptr, error)) << error;
    EXPECT_TRUE(ops->window_pending());
    load();
    EXPECT_EQ(ops->commit_window(c.end, nullptr), c.accepted) << c.end;
    EXPECT_FALSE(ops->window_pending());
    EXPECT_EQ(ops->commit_window(c.end, nullptr), 0);  // nothing pending any more
    const std::vector<float> ab = state();
    const int32_t want[2] = {c.slot0_row, c.slot1_row};
    for (int slot = 0; slot < 2; ++slot)
      for (int half = 0; half < 2; ++half) {
        const float got = ab[static_cast<size_t>(half * 1024 + slot * 512 + 7)];
        const float expect = want[slot] < 0 ? 0.0f : rows[static_cast<size_t>(half * 4096 + want[slot] * 512 + 7)];
        EXPECT_EQ(got, expect) << "end " << c.end << " slot " << slot << " half " << half;
      }
  }
  // The next staging commits a pending window up to its start: 2 rows here.
  ASSERT_TRUE(ops->stage_window(0, 1, nullptr, error)) << error;
  ops->clear_compress_state();
  ASSERT_TRUE(ops->stage_window(100, 3, nullptr, error)) << error;
  load();
  ASSERT_TRUE(ops->stage_window(102, 1, nullptr, error)) << error;
  EXPECT_FALSE(ops->window_pending());
  EXPECT_EQ(ops->commit_window(300, nullptr), 0);
  const std::vector<float> ab = state();
  EXPECT_EQ(ab[7], rows[7]);
  EXPECT_EQ(ab[512 + 7], rows[512 + 7]);
  EXPECT_EQ(ab[1024 + 7], rows[4096 + 7]);
  // clear_compress_state zeroes both states and forgets the pending window.
  ASSERT_TRUE(ops->stage_window(103, 2, nullptr, error)) << error;
  ops->clear_compress_state();
  EXPECT_FALSE(ops->window_pending());
  const std::vector<float> zero = state();
  EXPECT_EQ(std::count(zero.begin(), zero.end(), 0.0f), 2048);
}

}  // namespace
}  // namespace trevik::models::deepseek41
