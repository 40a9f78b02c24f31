// The int8 projection loader: the rows and scales of each entry land at their block offsets byte
// for byte, and a meta that points outside its section, a shape the kernels do not take or a
// tensor the table lacks is refused with its text before anything is queued for it.
#include "models/qwen4exp/start/dense_i8.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "kernels/mmvq/native_mmvq.h"
#include "pack/weight_loader.h"
#include "qwen4exp_fixture.h"

namespace trevik::test {
namespace dense_i8_cases {
namespace {

namespace q = models::qwen4exp;

// Section bytes: byte i is (i x 7 + 3) mod 251, so every offset reads differently.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) % 251);
  return s;
}

class DenseI8 : public testing::Test {
 protected:
  // A pack whose "i8" section holds `bytes` patterned bytes; the map from `tensors` (JSON).
  void open(size_t bytes, const std::string& tensors) {
    Qwen4expPackSpec spec;
    spec.extra_sections = {{"i8", pattern(bytes)}};
    const std::string path = tree_.path("m.trevik");
    std::string error;
    ASSERT_TRUE(write_qwen4exp_pack(spec, path, error)) << error;
    ASSERT_TRUE(pack_.open(path, error) && pack_.load_meta(error)) << error;
    const pack::JsonValue meta = json_of("{\"section\":\"i8\",\"tensors\":{" + tensors + "}}");
    std::set<std::string> names;
    for (const auto& [name, value] : meta.member("tensors")->members) names.insert(name);
    ASSERT_TRUE(map_.build(&meta, names, error)) << error;
  }
  static void add(pack::DenseTensors& t, const std::string& name, int64_t ne0, int64_t ne1) {
    t.entries[name].ne0 = ne0;
    t.entries[name].ne1 = ne1;
  }
  static std::string entry(const std::string& name, int64_t offset, int64_t scales, int64_t in, int64_t out) {
    return "\"" + name + "\":{\"offset\":" + std::to_string(offset) + ",\"scales_offset\":" + std::to_string(scales) +
           ",\"in\":" + std::to_string(in) + ",\"out\":" + std::to_string(out) + "}";
  }
  TempTree tree_;
  pack::PackFile pack_;
  q::Int8TensorMap map_;
};

TEST_F(DenseI8, RowsAndScalesLandAtTheirOffsets) {
  // Layer 0's qkv (128 in, 256 out) and an unlayered matrix; layer 2's is outside [0, 2).
  const std::string text = entry("blk.0.attn_qkv.weight", 1000, 40000, 128, 256) + "," +
                           entry("output_hc_up.weight", 50000, 70000, 256, 128) + "," +
                           entry("blk.2.attn_qkv.weight", 0, 0, 128, 128);
  open(90000, text);
  pack::DenseTensors t;
  add(t, "blk.0.attn_qkv.weight", 128, 256);
  add(t, "output_hc_up.weight", 256, 128);
  add(t, "blk.2.attn_qkv.weight", 128, 128);
  const uint64_t bytes = q::dense_i8_block_bytes(map_, 0, 2, true);
  EXPECT_EQ(bytes, (1024 + 32768) + (512 + 32768));  // scales and rows of each, rounded to 256
  void* block = nullptr;
  ASSERT_EQ(cudaMalloc(&block, bytes), cudaSuccess);
  core::LoadPlan plan;
  std::string error;
  const uint64_t base = reinterpret_cast<uintptr_t>(block);
  ASSERT_TRUE(q::load_dense_i8(map_, pack_, t, base, 0, 2, true, 0, 0x1000, plan, error)) << error;
  ASSERT_TRUE(pack::WeightLoader::create(2)->execute(plan, error)) << error;
  std::vector<uint8_t> got(bytes);
  ASSERT_EQ(cudaMemcpy(got.data(), block, bytes, cudaMemcpyDeviceToHost), cudaSuccess);
  cudaFree(block);
  const std::string src = pattern(90000);
  const auto same = [&](uint64_t at, size_t from, size_t n) {
    return std::equal(got.begin() + static_cast<int64_t>(at), got.begin() + static_cast<int64_t>(at + n),
                      reinterpret_cast<const uint8_t*>(src.data()) + from);
  };
  EXPECT_TRUE(same(0, 1000, 32768));             // rows
  EXPECT_TRUE(same(32768, 40000, 1024));         // scales after the rows
  EXPECT_TRUE(same(33792, 50000, 32768));        // the second entry follows
  EXPECT_TRUE(same(33792 + 32768, 70000, 512));  // its scales
  const pack::DenseTensor& qkv = t.entries.at("blk.0.attn_qkv.weight");
  EXPECT_EQ(qkv.i8_address, base);
  EXPECT_EQ(qkv.alt_form, kernels::kInt8RowType);  // a native matrix takes the int8-row form
  EXPECT_EQ(qkv.alt_address, base);
  EXPECT_EQ(qkv.alt_value, 0x1000u);
  const pack::DenseTensor& hc = t.entries.at("output_hc_up.weight");
  EXPECT_EQ(hc.i8_address, base + 33792);
  EXPECT_EQ(hc.alt_form, -1);  // not a native dense matrix
  EXPECT_EQ(t.entries.at("blk.2.attn_qkv.weight").i8_address, 0u);
}

TEST_F(DenseI8, Refusals) {
  struct Case {
    const char* what;
    std::string entry;
    int64_t ne0, ne1;
    std::string error;
  };
  const Case cases[] = {
      {"out not a multiple of 128", entry("blk.0.ssm_out.weight", 0, 0, 4096, 1000), 4096, 1000,
       "dense_i8: blk.0.ssm_out.weight is 4096 x 1000 in the index, 4096 x 1000 in the model"},
      {"another shape", entry("blk.0.ssm_out.weight", 0, 0, 128, 128), 256, 128,
       "dense_i8: blk.0.ssm_out.weight is 128 x 128 in the index, 256 x 128 in the model"},
      {"rows past the section", entry("blk.0.ssm_out.weight", 4000, 0, 128, 128), 128, 128,
       "dense_i8: blk.0.ssm_out.weight lies outside the i8 section"},
      {"scales past the section", entry("blk.0.ssm_out.weight", 0, 19489, 128, 128), 128, 128,
       "dense_i8: blk.0.ssm_out.weight lies outside the i8 section"},
      {"an offset that wraps", entry("blk.0.ssm_out.weight", 0, 9223372036854775000, 128, 128), 128, 128,
       "dense_i8: blk.0.ssm_out.weight lies outside the i8 section"},
      {"not in the table", entry("blk.0.ssm_out.weight", 0, 0, 128, 128), 0, 0,
       "dense_i8: blk.0.ssm_out.weight is in the dense index but not in the weight table"},
  };
  for (const Case& c : cases) {
    open(20000, c.entry);
    pack::DenseTensors t;
    if (c.ne0 > 0) add(t, "blk.0.ssm_out.weight", c.ne0, c.ne1);
    core::LoadPlan plan;
    std::string error;
    EXPECT_FALSE(q::load_dense_i8(map_, pack_, t, 0x100000, 0, 4, false, 0, 0, plan, error)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
  }
  // The last byte of the section is still inside: scales of 512 bytes ending at 20000.
  open(20000, entry("blk.0.ssm_out.weight", 0, 19488, 128, 128));
  pack::DenseTensors t;
  add(t, "blk.0.ssm_out.weight", 128, 128);
  core::LoadPlan plan;
  std::string error;
  EXPECT_TRUE(q::load_dense_i8(map_, pack_, t, 0x100000, 0, 4, false, 0, 0, plan, error)) << error;
  // A map whose section the pack lacks.
  Qwen4expPackSpec spec;
  const std::string path = tree_.path("bare.trevik");
  ASSERT_TRUE(write_qwen4exp_pack(spec, path, error)) << error;
  pack::PackFile bare;
  ASSERT_TRUE(bare.open(path, error) && bare.load_meta(error)) << error;
  EXPECT_FALSE(q::load_dense_i8(map_, bare, t, 0x100000, 0, 4, false, 0, 0, plan, error));
  EXPECT_EQ(error, "dense_i8: the pack has no i8 section");
}

}  // namespace
}  // namespace dense_i8_cases
}  // namespace trevik::test
