/*
 * Checks how a model's name and quantization label are worked out from a pack's metadata JSON and
 * its expert layout text. The two inputs are tested apart: metadata alone gives the name, while
 * the label comes from layout lines or from the tensor table by adding up bytes per type. The
 * helpers build that JSON in memory, and the last test runs the same path through a real pack
 * written to a temporary directory.
 */
#include <gtest/gtest.h>

#include "pack/model_identity.h"
#include "test_util.h"
#include "tools/packgen/packgen.h"

namespace trevik::pack {
namespace {

// Parse failures are reported with EXPECT because ASSERT macros need a function returning void;
// the caller then goes on with whatever v holds.
JsonValue meta(const std::string& text) {
  JsonValue v;
  std::string error;
  EXPECT_TRUE(parse_json(text.data(), text.size(), v, error)) << error;
  return v;
}

// A negative experts leaves the expert_count key out altogether, which differs from writing a
// count of 0; the gemma4 case relies on this.
std::string kv(const std::string& arch, const std::string& prefix, int blocks, int width, int experts) {
  std::string s = "{\"gguf_kv\":{\"general.architecture\":\"" + arch + "\",\"" + prefix +
                  ".block_count\":" + std::to_string(blocks) + ",\"" + prefix +
                  ".embedding_length\":" + std::to_string(width);
  if (experts >= 0) s += ",\"" + prefix + ".expert_count\":" + std::to_string(experts);
  return s + "}}";
}

TEST(ModelIdentity, KnownModels) {
  struct Case {
    std::string meta;
    bool known;
    std::string model, kv;
  };
  // The 256 and 255 expert rows differ in nothing else, so they show that a near match on the
  // count is not accepted.
  for (const Case& c : {
           Case{kv("qwen4exp", "qwen4exp", 48, 2560, 512), true, "Vudo3.8-Vodir-Izav", ""},
           Case{kv("qwen4exp", "qwen4exp", 40, 2048, 256), true, "Qwen4-35B-A3B", ""},
           Case{kv("qwen4exp", "qwen4exp", 40, 2048, 255), false, "Unknown", ""},
           Case{kv("glm5-next", "glm5-next", 46, 4096, 288), true, "GLM-5.3-Flash", ""},
           Case{kv("gemma4", "gemma4", 60, 5376, -1), true, "Gemma-4-31B", ""},
           Case{kv("deepseek41", "deepseek41", 40, 5120, 384), true, "DeepSeek-V4.1-Flash", "fp8"},
           Case{"{}", false, "Unknown", ""},
       }) {
    ModelIdentity id = identify_model(meta(c.meta), "");
    EXPECT_EQ(id.known, c.known) << c.meta;
    EXPECT_EQ(id.model, c.model) << c.meta;
    EXPECT_EQ(id.community_kv, c.kv) << c.meta;
  }
}

TEST(ModelIdentity, QuantFromTheLayout) {
  EXPECT_EQ(dominant_layout_type("# experts v7\n0 45 45 0 600\n1 8 8 0 400\n"), "NVFP4_PLANES");
  // Type 45 wins with 600 bytes against 400, and its name NVFP4_PLANES is then shortened to the
  // label NVFP4.
  EXPECT_EQ(identify_model(JsonValue{}, "0 45 45 0 600\n1 8 8 0 400\n").quant, "NVFP4");
  EXPECT_EQ(identify_model(JsonValue{}, "0 166 166 0 100\n").quant, "EXL3-3");
  EXPECT_EQ(identify_model(JsonValue{}, "0 183 183 0 100\n").quant, "EXL3R_3");
  // A missing fifth word counts one byte; a second word that is not a whole number is skipped.
  EXPECT_EQ(dominant_layout_type("0 12 12\n0 8a 8 0 99999\n"), "Q4_K");
  // Id 4 has no type name (it gives "?" below), so its 100 bytes yield no dominant type.
  EXPECT_EQ(dominant_layout_type("0 4 4 0 100\n"), "");
}

TEST(ModelIdentity, QuantFromTheTensors) {
  JsonValue m = meta(
      "{\"tensors\":{\"a\":{\"type\":\"Q4_K\",\"bytes\":3000000000},\"b\":{\"type\":\"Q6_K\",\"bytes\":1000000000},"
      "\"c\":{\"type\":\"BF16\",\"bytes\":5000000000},\"d\":{\"bytes\":9}}}");
  // BF16 holds the most bytes (5000000000), yet the label is Q4_K with 3000000000: a plain float
  // type does not outrank the quantized ones. The next check has floats alone, and there the
  // larger total wins. Entry d has no type and does not disturb the result.
  EXPECT_EQ(identify_model(m, "").quant, "Q4_K");
  EXPECT_EQ(dominant_tensor_type(meta("{\"tensors\":{\"a\":{\"type\":\"F16\",\"bytes\":5},\"b\":{\"type\":\"F32\",\"bytes\":9}}}")),
            "F32");
  // Equal totals: the name that sorts first.
  EXPECT_EQ(largest_entry({{"Q8_0", 5}, {"Q4_K", 5}}), "Q4_K");
  // A total of zero still beats having no entry, so the search must not start from a best value of
  // 0 that needs to be exceeded.
  EXPECT_EQ(largest_entry({{"A", 0}}), "A");
  EXPECT_EQ(largest_entry({}), "");
}

TEST(ModelIdentity, NamesAndLabels) {
  for (uint32_t id : {4u, 5u, 25u, 200u, 169u, 1001u}) EXPECT_STREQ(tensor_type_name(id), "?") << id;
  EXPECT_STREQ(tensor_type_name(163), "EXL3_1_5");
  EXPECT_EQ(quant_label("EXL3_2_5"), "EXL3-2.5");
  EXPECT_EQ(quant_label("EXL3_4"), "EXL3-4");
  EXPECT_EQ(quant_label("F8_E4M3_RAW"), "FP8");
  EXPECT_EQ(quant_label("Q8_0"), "Q8_0");
  EXPECT_EQ(quant_label("F16"), "F16");
}

TEST(ModelIdentity, FromAPack) {
  testing::TempDir dir;
  namespace pg = trevik::tools::packgen;
  pg::PackSpec spec;
  std::string error;
  ASSERT_TRUE(pg::parse_description("kv general.architecture str qwen4exp\n"
                                    "kv qwen4exp.block_count u64 2\n"
                                    "kv qwen4exp.embedding_length u64 256\n"
                                    "kv qwen4exp.expert_count u64 8\n"
                                    "tensor token_embd.weight Q8_0 256 4\n"
                                    "experts layers=2 experts=8 hidden=256 ff=256 gate=IQ4_XS down=Q6_K\n",
                                    spec, error))
      << error;
  std::string path = dir.file("id.trevik");
  ASSERT_TRUE(pg::write_pack(spec, path, error)) << error;
  PackFile pack;
  ASSERT_TRUE(pack.open(path, error));
  ASSERT_TRUE(pack.load_meta(error));
  // The metadata has to be loaded before the facts are read. Two blocks of width 256 with 8
  // experts match no known model, but the quantization is still found.
  ModelIdentity id = read_model_facts(pack);
  EXPECT_FALSE(id.known);
  EXPECT_EQ(id.quant, "IQ4_XS");
}

}  // namespace
}  // namespace trevik::pack
