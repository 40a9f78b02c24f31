// The GGUF shard set's checks and directory, and the int8 tensor map with its layer bytes.
#include "models/qwen4exp/tensor_index.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "../support/temp_tree.h"
#include "pack/gguf_view.h"
#include "pack/pack_file.h"
#include "qwen4exp_fixture.h"
#include "tools/packgen/packgen.h"

namespace trevik::test {
namespace {

namespace pg = tools::packgen;
using models::qwen4exp::GgufShards;
using models::qwen4exp::Int8TensorMap;
using models::qwen4exp::tensor_layer;

// Every tensor is a single row of four elements, so two of them differ in name alone. That is
// enough here: the shard tests look at names, counts and shard numbers, and the element data is
// left unset.
pg::TensorSpec f32(const std::string& name) {
  pg::TensorSpec t;
  t.name = name;
  t.type = 0;
  t.shape = {4};
  return t;
}

// What one shard file will hold, kept as plain data until write() turns it into a GGUF file. A
// test can therefore still edit the keys, as the headless shard does when it erases its first one.
struct Shard {
  std::vector<std::pair<std::string, pack::GgufValue>> kv;
  std::vector<std::string> tensors;
};

// Builds small shard files in a folder of the test's own, so file names need to be unique only
// within one test.
class ShardSet : public testing::Test {
 protected:
  // Returns the path even when writing fails, since EXPECT_TRUE does not stop the test; the tests
  // need the path again because the refusal texts quote it.
  std::string write(const std::string& name, const Shard& s) {
    pg::GgufSpec spec;
    spec.kv = s.kv;
    for (const std::string& t : s.tensors) spec.tensors.push_back(f32(t));
    std::string error;
    const std::string path = tree_.path(name);
    EXPECT_TRUE(pg::write_gguf(spec, path, error)) << error;
    return path;
  }
  // Shard i of n holding the tensors, declaring `total` tensors over the set (-1: no count).
  static Shard part(int64_t i, int64_t n, std::vector<std::string> tensors, int64_t total = -1) {
    // The index i counts from 0, as split.no does, while the refusal texts count from 1: part(0,
    // 3, ...) is reported as "shard 1 of 3".
    Shard s;
    // Only the first shard carries the architecture, and it must stay the first key: the headless
    // shard is made by erasing kv.begin().
    if (i == 0) s.kv.emplace_back("general.architecture", pg::kv_string("qwen4exp"));
    s.kv.emplace_back("split.no", pg::kv_u32(static_cast<uint32_t>(i)));
    s.kv.emplace_back("split.count", pg::kv_u32(static_cast<uint32_t>(n)));
    // A negative total leaves the key out altogether, while a total of 0 would still be written.
    if (total >= 0) s.kv.emplace_back("split.tensors.count", pg::kv_u32(static_cast<uint32_t>(total)));
    s.tensors = std::move(tensors);
    return s;
  }
  // Opens the set and returns the refusal's text, or an empty string when the set is accepted. An
  // exception not derived from std::runtime_error passes through and fails the test.
  static std::string refusal(const std::vector<std::string>& paths) {
    try {
      GgufShards shards(paths);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  }
  TempTree tree_;
};

TEST_F(ShardSet, TwoShardsMakeOneDirectory) {
  // The declared total covers the whole set: two tensors here and one in the second shard make 3.
  const std::string a = write("a.gguf", part(0, 2, {"blk.0.x", "token_embd.weight"}, 3));
  const std::string b = write("b.gguf", part(1, 2, {"blk.1.x"}, 3));
  GgufShards shards({a, b});
  // Starts at a value no shard has, so the check below proves that find() wrote it. The later
  // lookup must then change it from 1 back to 0.
  int64_t shard = -1;
  ASSERT_NE(shards.find("blk.1.x", &shard), nullptr);
  EXPECT_EQ(shard, 1);
  EXPECT_EQ(shards.find("blk.1.x")->name, "blk.1.x");
  ASSERT_NE(shards.find("token_embd.weight", &shard), nullptr);
  EXPECT_EQ(shard, 0);
  EXPECT_EQ(shards.find("output.weight"), nullptr);
  EXPECT_EQ(shards.tensors().size(), 3u);
  EXPECT_EQ(shards.shard(1).path, b);
}

TEST_F(ShardSet, InconsistentSetsAreRefused) {
  const std::string first = write("first.gguf", part(0, 2, {"a"}));
  const std::string again0 = write("again0.gguf", part(0, 2, {"b"}));
  const std::string second = write("second.gguf", part(1, 2, {"a"}));
  // Its place in the set is right (split.no 1 of 2); only the total of 5 disagrees with counted0's
  // 3.
  const std::string third = write("third.gguf", part(1, 2, {"c"}, 5));
  Shard headless = part(0, 2, {"a"});
  headless.kv.erase(headless.kv.begin());
  const std::string nohead = write("nohead.gguf", headless);
  const std::string counted0 = write("counted0.gguf", part(0, 2, {"a"}, 3));
  const std::string counted1 = write("counted1.gguf", part(1, 2, {"b"}, 3));
  const std::string whole3 = write("whole3.gguf", part(0, 3, {"a"}));
  const std::string whole1 = write("whole1.gguf", part(0, 1, {"a"}));

  EXPECT_EQ(refusal({}), "GGUF: a model needs at least one shard");
  // again0 is opened second but says split.no 0, so its position in the path list and its own
  // number disagree.
  EXPECT_EQ(refusal({first, again0}), "GGUF: " + again0 +
                                          " does not declare itself shard 2 of 2 of this model "
                                          "(split.count / split.no / split.tensors.count)");
  EXPECT_EQ(refusal({first, second}), "GGUF: tensor a is in two shards (" + first + " and " + second + ")");
  // The second shard's tensor count differs from the first's.
  EXPECT_EQ(refusal({counted0, third}).rfind("GGUF: " + third + " does not declare itself shard 2 of 2", 0),
            0u);
  // These two also share the tensor a, so the expected text shows that the missing metadata is
  // reported ahead of the duplicate.
  EXPECT_EQ(refusal({nohead, second}),
            "GGUF: " + nohead +
                " has no general.architecture; the first shard of a split model carries the metadata");
  // Both shards agree on a total of 3, so each passes on its own; only counting the tensors a and
  // b together shows that one is absent.
  EXPECT_EQ(refusal({counted0, counted1}), "GGUF: the 2 shards hold 2 tensors, but split.tensors.count is 3");
  EXPECT_EQ(refusal({whole3}), "GGUF: " + whole3 + " is shard 1 of 3, but it was opened as a whole model");
  // A split.count of 1 is no split: the same single path that is refused for 3 shards opens here.
  EXPECT_EQ(refusal({whole1}), "");
}

TEST_F(ShardSet, APackViewIsOneModelWhateverItsKeys) {
  pg::PackSpec spec;
  // The pack claims 3 shards and gives no split.no. As plain GGUF metadata, a count of 3 with one
  // path is refused, as for whole3 above, so opening it shows that the split keys of a pack's view
  // are not held against it.
  spec.gguf_kv = {{"general.architecture", pg::kv_string("qwen4exp")}, {"split.count", pg::kv_u32(3)}};
  spec.tensors = {f32("blk.0.attn_norm.weight"), f32("output_norm.weight")};
  const std::string path = tree_.path("m.trevik");
  std::string error;
  ASSERT_TRUE(pg::write_pack(spec, path, error)) << error;
  pack::PackFile file;
  ASSERT_TRUE(file.open(path, error) && file.load_meta(error) && pack::register_virtual_gguf(file, error))
      << error;
  GgufShards shards({path});
  EXPECT_NE(shards.find("blk.0.attn_norm.weight"), nullptr);
  EXPECT_NE(shards.find("output_norm.weight"), nullptr);
  // The view is registered under the path rather than tied to the file object's scope here, so the
  // test takes it back itself.
  pack::unregister_virtual_gguf_path(path);
}

TEST(TensorLayer, NamesOfLayersAndOfNone) {
  struct Case {
    const char* name;
    int64_t layer;
  };
  // The prefix must be "blk." with its dot; what follows is read as a number, and no digits give
  // 0. A result of 0 therefore does not prove that the name spells out layer 0.
  const Case cases[] = {{"blk.12.attn_q.weight", 12},
                        {"output.weight", -1},
                        {"blk", -1},
                        {"blk.", 0},
                        {"blk.x.y", 0},
                        {"blkk.3.a", -1}};
  for (const Case& c : cases) EXPECT_EQ(tensor_layer(c.name), c.layer) << c.name;
}

TEST(Int8Map, ListsTheIndexedTensorsWithTheirLayers) {
  const pack::JsonValue meta =
      json_of(R"({"section":"dense_i8","tensors":{)"
              R"("blk.12.attn_output.weight":{"offset":0,"scales_offset":4096,"in":3,"out":5},)"
              R"("blk.x.ssm_out.weight":{"offset":256,"scales_offset":512,"in":3,"out":5},)"
              R"("output.weight":{"offset":1024,"scales_offset":2048,"in":16,"out":64},)"
              R"("blk.1.not_indexed":{"offset":0,"scales_offset":0,"in":1,"out":1}}})");
  Int8TensorMap map;
  std::string error;
  ASSERT_TRUE(map.build(&meta, {"blk.12.attn_output.weight", "blk.x.ssm_out.weight", "output.weight"}, error))
      << error;
  EXPECT_EQ(map.section(), "dense_i8");
  // The index describes four tensors, but blk.1.not_indexed is not in the list given to build(),
  // so three entries remain.
  ASSERT_EQ(map.entries().size(), 3u);
  EXPECT_EQ(map.entries()[0].name, "blk.12.attn_output.weight");
  EXPECT_EQ(map.entries()[0].layer, 12);
  EXPECT_EQ(map.entries()[0].scales_offset, 4096);
  // A letter after "blk.": no layer in the int8 map, layer 0 for the split's reading.
  EXPECT_EQ(map.entries()[1].layer, -1);
  EXPECT_EQ(tensor_layer(map.entries()[1].name), 0);
  EXPECT_EQ(map.entries()[2].layer, -1);

  // Sizes follow from in and out, not from the offsets: blk.12's offset and scales_offset lie 4096
  // apart, yet it counts for 512 bytes.
  const models::qwen4exp::LayerBytes bytes = map.layer_bytes(13);
  ASSERT_EQ(bytes.layers.size(), 13u);
  EXPECT_EQ(bytes.layers[12], 256 + 256);  // out 5, in 3: scales and rows each a 256-byte block
  // Both entries with layer -1 land here: blk.x with 512 bytes, and output.weight with one
  // 256-byte block of scales plus 16 x 64 = 1024 bytes of rows, 1792 together.
  EXPECT_EQ(bytes.outside, (256 + 256) + (256 + 1024));
  // Layer 12 lies outside a 12-layer model.
  EXPECT_EQ(map.layer_bytes(12).outside, 2 * (256 + 256) + (256 + 1024));

  // Absent: an empty map; a later build starts afresh.
  ASSERT_TRUE(map.build(nullptr, {}, error));
  EXPECT_TRUE(map.entries().empty());
  EXPECT_EQ(map.section(), "");
}

// The first three indexes fail on their outer shape: no section, a section that is not a string,
// and tensors that are not an object. The last one is well formed outside, but its entry has no
// scales_offset; the text names all four fields whichever is absent.
TEST(Int8Map, MalformedIndexesAreRefused) {
  struct Case {
    const char* meta;
    const char* error;
  };
  const Case cases[] = {
      {R"({"tensors":{}})", "dense_i8: the index names no section or tensors"},
      {R"({"section":1,"tensors":{}})", "dense_i8: the index names no section or tensors"},
      {R"({"section":"s","tensors":[]})", "dense_i8: the index names no section or tensors"},
      {R"({"section":"s","tensors":{"a":{"offset":0,"in":1,"out":1}}})",
       "dense_i8: a lacks its offset, scales_offset, in or out"},
  };
  for (const Case& c : cases) {
    const pack::JsonValue meta = json_of(c.meta);
    Int8TensorMap map;
    std::string error;
    // Asking for "a" matters for the last case, whose incomplete entry has that name.
    EXPECT_FALSE(map.build(&meta, {"a"}, error)) << c.meta;
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace trevik::test
