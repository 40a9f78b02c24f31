// The layer split's pricing of layers and cards from a builder pack's dense index, its int8
// copies and size functions that stand in for the native weights and the session state.
#include "models/qwen4exp/layer_split.h"

#include <gtest/gtest.h>

#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "pack/pack_file.h"
#include "qwen4exp_fixture.h"

namespace trevik::test {
namespace {

namespace q = models::qwen4exp;

class LayerSplitPricing : public testing::Test {
 protected:
  void SetUp() override {
    Qwen4expPackSpec spec;
    spec.experts = 0;  // the split prices dense rows only
    const std::string path = tree_.path("split.trevik");
    std::string error;
    ASSERT_TRUE(write_qwen4exp_pack(spec, path, error)) << error;
    ASSERT_TRUE(pack_.open(path, error)) << error;
    sources_.index = pack_.section("dense.index");
    sources_.sources[0] = pack_.section("dense");
    shape_.layers = 4;
    const pack::JsonValue i8 = json_of(
        R"({"section":"dense_i8","tensors":{"blk.2.ssm_out.weight":{"offset":0,"scales_offset":0,"in":64,"out":2048},)"
        R"("output_norm.weight":{"offset":0,"scales_offset":0,"in":2048,"out":1}}})");
    ASSERT_TRUE(int8_.build(&i8, {"blk.2.ssm_out.weight", "output_norm.weight"}, error)) << error;

    split_.dense_index = &sources_;
    split_.shape = &shape_;
    split_.int8 = &int8_;
    split_.session_a = 3;
    split_.session_b = 4;
    split_.session_bytes = [](const q::ModelGeometry& g, int64_t a, int64_t b, int64_t first, int64_t end) {
      EXPECT_EQ(g.layers, 4);
      return 1000 + a + b + 10 * (end - first) + first;  // a layer's state depends on where it is
    };
    split_.native_bytes = [](const std::vector<std::string>&, q::LayerBytes& out, std::string&) {
      out.layers = {100, 200, 300, 400};
      out.outside = 7;
      return true;
    };
    split_.hc_bytes = [this](const q::engine_local::NameFilter& pass, const q::ModelGeometry&) {
      int64_t sum = 0;
      for (const auto& [name, bytes] : hc_)
        if (pass(name)) sum += bytes;
      return sum;
    };
  }
  static core::GpuCards cards(int n) {
    core::GpuCards c;
    c.mode = core::kGpuModeSplit;
    for (int i = 0; i < n; ++i) {
      core::GpuCardEntry e;
      e.cuda = 3 - i;  // the main card need not be device 0
      e.label = "GPU " + std::to_string(i);
      c.cards.push_back(e);
    }
    return c;
  }

  // Dense rows of a layer: attn_norm (2048 F32) and ssm_out (64 x 2048 F16); outside, output_norm.
  static constexpr uint64_t kDenseLayer = 8192 + 262144;
  static constexpr uint64_t kDenseOut = 8192;
  // The int8 copies: blk.2's (2048 scales and 64 x 2048 rows), output_norm's (one scale, one row).
  static constexpr int64_t kInt8Layer2 = 8192 + 131072;
  static constexpr int64_t kInt8Out = 256 + 2048;

  TempTree tree_;
  pack::PackFile pack_;
  pack::DenseIndexSources sources_;
  q::ModelGeometry shape_;
  q::Int8TensorMap int8_;
  std::vector<std::pair<std::string, int64_t>> hc_{
      {"blk.0.hc_attn_down.weight", 11}, {"blk.1.hc_attn_down.weight", 12}, {"blk.3.hc_ffn.weight", 13}};
  q::engine_local::LayerSplit split_;
};

TEST_F(LayerSplitPricing, LayersAndCards) {
  const model::SplitSpec spec = split_.split_spec(cards(2));
  ASSERT_EQ(spec.layer_bytes.size(), 4u) << split_.error;
  // dense + native + int8 + (state of the layer - empty state) + the layer's hc copies
  EXPECT_EQ(spec.layer_bytes[0], kDenseLayer + 100 + 0 + 10 + 11);
  EXPECT_EQ(spec.layer_bytes[1], kDenseLayer + 200 + 0 + 11 + 12);
  EXPECT_EQ(spec.layer_bytes[2], kDenseLayer + 300 + kInt8Layer2 + 12 + 0);
  EXPECT_EQ(spec.layer_bytes[3], kDenseLayer + 400 + 0 + 13 + 13);
  // Every hc copy belongs to a layer: the cards' fixed bytes are the empty state, the native
  // and dense rows outside the layers; the main card also the int8 copies outside and 100 MiB.
  const uint64_t fixed = 1007 + 7 + kDenseOut;
  ASSERT_EQ(spec.card_fixed.size(), 2u);
  EXPECT_EQ(spec.card_fixed[0], fixed + kInt8Out + 104857600);
  EXPECT_EQ(spec.card_fixed[1], fixed);
  EXPECT_EQ(spec.card_free, (std::vector<uint64_t>{0, 0}));  // no card_extra_fn

  // A copy of no layer counts on every card; the extra figure comes from the function.
  hc_.emplace_back("output.hc_head.weight", 50);
  split_.card_extra_fn = [](uint64_t card) { return 1000 * (card + 1); };
  const model::SplitSpec more = split_.split_spec(cards(3));
  ASSERT_EQ(more.card_fixed.size(), 3u);
  EXPECT_EQ(more.card_fixed[2], fixed + 50);
  EXPECT_EQ(more.card_free, (std::vector<uint64_t>{1000, 2000, 3000}));
}

TEST_F(LayerSplitPricing, AFailedReadGivesAnEmptySpec) {
  split_.native_bytes = [](const std::vector<std::string>&, q::LayerBytes&, std::string& error) {
    error = "native dense: no such file";
    return false;
  };
  EXPECT_TRUE(split_.split_spec(cards(2)).layer_bytes.empty());
  EXPECT_EQ(split_.error, "native dense: no such file");
  pack::DenseIndexSources none;
  none.index = {tree_.path("missing"), 0, 0};
  split_.dense_index = &none;
  EXPECT_TRUE(split_.split_spec(cards(2)).card_fixed.empty());
}

TEST_F(LayerSplitPricing, ThePlanIsStoredForTheLaterStages) {
  std::vector<int64_t> points{99};
  std::vector<int32_t> devices{99};
  split_.split_points_out = &points;
  split_.split_cards_out = &devices;
  std::string error;
  EXPECT_TRUE(split_.place_split({0, 16, 32}, {0, 1, 2}, error));
  EXPECT_EQ(points, (std::vector<int64_t>{16, 32}));
  EXPECT_EQ(devices, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(split_.part_text(1), "");
  split_.part_text_fn = [](uint64_t card) { return "card " + std::to_string(card); };
  EXPECT_EQ(split_.part_text(1), "card 1");

  // Through the shared planner: two cards with room for everything, cut at layer 3.
  split_.card_extra_fn = [](uint64_t) { return uint64_t{1} << 40; };
  core::GpuCards two = cards(2);
  two.diag_cut = 3;
  ASSERT_TRUE(split_.plan_split(two, error)) << error;
  EXPECT_EQ(points, std::vector<int64_t>{3});
  EXPECT_EQ(devices, std::vector<int32_t>{2});
  // Without room for the main card's part the planner refuses, naming the card.
  split_.card_extra_fn = [](uint64_t) { return uint64_t{1} << 20; };
  EXPECT_FALSE(split_.plan_split(two, error));
  EXPECT_EQ(error.rfind("gpu-mode split: GPU 0 takes layers 0-2", 0), 0u) << error;
}

}  // namespace
}  // namespace trevik::test
