/*
 * Checks how a layer number is read from a tensor name, how a model key is built from GGUF
 * metadata, and what the tensor map does with a repeated name. The first two tests mix good and
 * malformed input, where -1 and the empty string stand for no answer.
 */
#include <gtest/gtest.h>

#include "pack/tensor_info.h"

namespace trevik::pack {
namespace {

TEST(TensorNames, LayerOfName) {
  struct Case {
    const char* name;
    int layer;
  };
  // The number has to be plain digits closed by a dot: "blk.007.x" gives 7, while "blk.12" lacks
  // the second dot and gives -1. 2147483647 is the largest 32-bit int and is still accepted; the
  // longer number is refused instead of wrapping.
  for (Case c : {Case{"blk.0.ffn_down.weight", 0}, Case{"blk.1.ple_conv1d.weight", 1}, Case{"blk.007.x", 7},
                 Case{"blk..x", -1}, Case{"blk.12", -1}, Case{"blk.3a.x", -1}, Case{"blk", -1}, Case{"output.weight", -1},
                 Case{"token_embd.weight", -1}, Case{"blk.99999999999.x", -1}, Case{"blk.2147483647.x", 2147483647}}) {
    EXPECT_EQ(layer_of_tensor_name(c.name), c.layer) << c.name;
  }
}

JsonValue meta(const std::string& kv) {
  std::string text = "{\"gguf_kv\":{" + kv + "}}";
  JsonValue v;
  std::string error;
  EXPECT_TRUE(parse_json(text.data(), text.size(), v, error)) << error;
  return v;
}

TEST(TensorNames, ShapeKey) {
  EXPECT_EQ(model_shape_key(meta("\"general.architecture\":\"qwen4exp\",\"qwen4exp.block_count\":48,"
                                 "\"qwen4exp.expert_count\":512")),
            "qwen4exp-48x512");
  // The metadata prefix "glm5-next" differs from the architecture "glm5next", yet its counts are
  // used; the key keeps the architecture's spelling.
  EXPECT_EQ(model_shape_key(meta("\"general.architecture\":\"glm5next\",\"glm5-next.block_count\":46,"
                                 "\"glm5-next.expert_count\":288")),
            "glm5next-46x288");
  // Two prefixes carry a block count and neither is the architecture, so no choice between them is
  // made.
  EXPECT_EQ(model_shape_key(meta("\"general.architecture\":\"a\",\"bbbb.block_count\":1,\"cccc.block_count\":2,"
                                 "\"bbbb.expert_count\":3")),
            "");
  EXPECT_EQ(model_shape_key(meta("\"general.architecture\":\"q\",\"q.block_count\":4")), "");
  EXPECT_EQ(model_shape_key(meta("\"general.architecture\":\"q\",\"q.block_count\":4,\"q.expert_count\":-1")), "");
  EXPECT_EQ(model_shape_key(meta("\"general.architecture\":\"\",\"q.block_count\":4,\"q.expert_count\":1")), "");
  EXPECT_EQ(model_shape_key(JsonValue{}), "");
}

TEST(TensorNames, MapKeepsTheFirstRecord) {
  TensorMap map;
  TensorInfo a;
  a.name = "w";
  a.bytes = 1;
  EXPECT_TRUE(tensor_map_emplace(map, "w", std::move(a)).second);
  TensorInfo b;
  b.name = "w";
  b.bytes = 2;
  // The refused insertion returns an iterator to the record already there, so bytes stays 1.
  auto [it, inserted] = tensor_map_emplace(map, "w", std::move(b));
  EXPECT_FALSE(inserted);
  EXPECT_EQ(it->second.bytes, 1u);
}

}  // namespace
}  // namespace trevik::pack
