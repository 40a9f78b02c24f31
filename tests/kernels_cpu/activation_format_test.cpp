/*
 * Pins down which layers check_native_experts accepts, the message it gives on refusal, and the
 * sizes and offsets it writes into an ActivationFormat. LayerCheck holds one record and one error
 * string, and its check method resets both before the call, so a test can call it repeatedly and
 * read rec after the latest call. Two tests go on to run the record's convert functions and
 * compare the converted values. The cases outside the fixture also run on processors without AVX2.
 */
#include "kernels/cpu/activation_format.h"

#include <gtest/gtest.h>

#include "kernels/cpu/cpu_features.h"
#include "test_support.h"

namespace trevik::kernels::cpu {
namespace {

using namespace test;

class LayerCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cpu_has_avx2()) GTEST_SKIP() << "this processor lacks the AVX2 level";
  }
  // With u left at -1 the up matrix takes the gate's type, so a refusal for gate 12 alone names up
  // type 12 as well.
  bool check(ggml_type g, ggml_type d, std::int64_t n_in, std::int64_t n_ff, float limit = 0.0f, ggml_type u = -1) {
    error = "previous text";
    // Without this reset, a field that the second call in a test fails to set would still show the
    // first call's value.
    std::memset(&rec, 0, sizeof(rec));
    return check_native_experts(g, d, n_in, n_ff, &rec, &error, limit, u);
  }
  ActivationFormat rec{};
  std::string error;
};

struct Refusal {
  ggml_type g, d;
  std::int64_t n_in, n_ff;
  float limit;
  ggml_type u;
  const char* message;
};

TEST_F(LayerCheck, RefusalsCarryTheirMessage) {
  // Some rows break two rules and so fix which one is reported. Width 2305 is also no multiple of
  // 256, yet the width message wins; 0 x 1536 is also wider than the 896 refused above, yet the
  // empty message wins.
  const Refusal cases[] = {
      {12, 12, 2048, 2305, 0, -1, "native experts: intermediate width larger than the pool's buffers"},
      {42, 8, 2624, 512, 0, -1, "native experts: Q2_0 row width larger than the pool's buffers"},
      {168, 168, 1024, 896, 0, -1, "native experts: activation larger than the pool's buffers"},
      {168, 168, 4224, 512, 0, -1, "native experts: EXL3 experts take at most 4096 inputs per matrix"},
      {168, 168, 0, 1536, 0, -1, "native experts: EXL3 expert geometry 0 x 1536 is empty"},
      {168, 168, 1000, 512, 0, -1, "native experts: EXL3 expert geometry is not whole 128-value blocks"},
      {168, 168, 1024, 512, 1.5f, -1, "native experts: the EXL3 types take no SwiGLU limit"},
      {168, 12, 1024, 512, 0, -1, "native experts: an EXL3 layer needs EXL3 gate, up and down of one gate/up type"},
      {168, 168, 1024, 512, 0, 170, "native experts: an EXL3 layer needs EXL3 gate, up and down of one gate/up type"},
      {42, 8, 2048, 512, 0, 8, "native experts: gate type 42 and up type 8 cannot share one layer"},
      {12, 12, 2048, 512, 0, 8, "native experts: gate type 12 and up type 8 cannot share one layer"},
      {8, 8, 2048, 512, 0, 42, "native experts: gate type 8 and up type 42 cannot share one layer"},
      {40, 8, 2048, 512, 0, -1, "native experts: NVFP4 gate/up and down come together (the scale tail covers all three)"},
      {8, 40, 2048, 512, 0, -1, "native experts: NVFP4 gate/up and down come together (the scale tail covers all three)"},
      {1, 8, 2048, 512, 0, -1, "native experts: no CPU dot product for type 1"},
      {8, 8, 2048, 512, 0, 9, "native experts: no CPU dot product for type 9"},
      {8, 0, 2048, 512, 0, -1, "native experts: no CPU dot product for type 0"},
      {12, 12, 2000, 512, 0, -1, "native experts: gate type 12 and up type 12 cannot share one layer"},
      {8, 12, 2048, 1000, 0, -1, "native experts: expert geometry is not whole blocks"},
      {8, 8, 0, 512, 0, -1, "native experts: invalid expert geometry"},
      {8, 8, 2048, 0, 0, -1, "native experts: invalid expert geometry"},
      {8, 8, 6144, 512, 0, -1, "native experts: activation larger than the pool's buffers"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_FALSE(check(c.g, c.d, c.n_in, c.n_ff, c.limit, c.u));
    EXPECT_EQ(error, c.message);
  }
}

TEST_F(LayerCheck, WidthsAtTheLimitsPass) {
  EXPECT_TRUE(check(12, 12, 2048, 2304)) << error;
  EXPECT_TRUE(check(42, 42, 2560, 512)) << error;
  EXPECT_TRUE(check(168, 168, 4096, 768)) << error;
  EXPECT_EQ(error, "previous text");  // untouched on success
  // 4096 inputs kept as 4-byte floats take 16384 bytes, so this one layer sets the width.
  EXPECT_EQ(pool_buffer_width_over(&rec, 1), 16384u);
}

TEST_F(LayerCheck, BlockLayerRecord) {
  ASSERT_TRUE(check(12, 14, 2048, 768, 7.0f, 14)) << error;  // Q4_K gate, Q6_K up: both take Q8_K
  EXPECT_EQ(rec.gate_type, 12);
  EXPECT_EQ(rec.up_type, 14);
  EXPECT_EQ(rec.down_type, 14);
  EXPECT_EQ(rec.gate_act_type, 15);
  EXPECT_EQ(rec.down_act_type, 15);
  EXPECT_EQ(rec.n_ff_padded, 768);
  EXPECT_EQ(rec.gate_row_bytes, 2048u / 256 * 144);
  EXPECT_EQ(rec.up_row_bytes, 2048u / 256 * 210);
  EXPECT_EQ(rec.down_row_bytes, 768u / 256 * 210);
  // The matrices lie back to back as gate, up, down. Gate rows are 8 x 144 = 1152 bytes and up
  // rows 8 x 210 = 1680, so up starts at 768 x 1152 = 884736 and down at 884736 + 768 x 1680 =
  // 2174976.
  EXPECT_EQ(rec.up_offset, 768u * rec.gate_row_bytes);
  EXPECT_EQ(rec.down_offset, rec.up_offset + 768u * rec.up_row_bytes);
  EXPECT_EQ(rec.blob_bytes, rec.down_offset + 2048u * rec.down_row_bytes);
  EXPECT_EQ(rec.tail_bytes, 0u);
  EXPECT_EQ(rec.gate_act_bytes, 2048u / 256 * 292);
  EXPECT_EQ(rec.down_act_bytes, 768u / 256 * 292);
  EXPECT_EQ(rec.activation.limit, 7.0f);
  EXPECT_EQ(rec.activation.gate_softcap, 0.0f);

  ASSERT_TRUE(check(40, 40, 1024, 512)) << error;
  EXPECT_EQ(rec.tail_bytes, 16u);
  // Gate and up rows of 1024 values are 576 bytes, down rows of 512 values 288.
  EXPECT_EQ(rec.down_offset, 2 * 512u * 576);
  EXPECT_EQ(rec.blob_bytes, 2 * 512u * 576 + 1024u * 288 + 16);
  EXPECT_EQ(rec.gate_act_type, 8);
}

TEST_F(LayerCheck, Exl3LayerRecord) {
  ASSERT_TRUE(check(163, 168, 1024, 512)) << error;
  EXPECT_EQ(rec.gate_act_type, 0);
  // Type 163 has K2 = 3, which is 1.5 bits a value: 1024 x 3 / 16 = 192 bytes.
  EXPECT_EQ(rec.gate_row_bytes, 1024u * 3 / 16);
  EXPECT_EQ(rec.down_row_bytes, 512u * 8 / 16);
  EXPECT_EQ(rec.down_offset, 2 * 512u * rec.gate_row_bytes);
  // Three matrices each carry a 2-byte scale per input and per output: 3 x 2 x (1024 + 512) = 9216
  // bytes.
  EXPECT_EQ(rec.tail_bytes, 6u * (1024 + 512));
  EXPECT_EQ(rec.blob_bytes, rec.down_offset + 1024u * rec.down_row_bytes + rec.tail_bytes);
  EXPECT_EQ(rec.gate_act_bytes, 4096u);
  EXPECT_EQ(rec.down_act_bytes, 2048u);
  EXPECT_EQ(exl3_row_bytes(168, 4096, 1), 2048);
  EXPECT_EQ(exl3_row_bytes(163, 4096, 1), 768);
  for (ggml_type odd : {169, 171, 173, 175, 161, 177, 160}) EXPECT_EQ(exl3_bits_x2(odd), 0) << odd;
  EXPECT_EQ(exl3_bits_x2(176), 16);
}

TEST_F(LayerCheck, Mxfp8DownPadsTheIntermediateRow) {
  ASSERT_TRUE(check(8, 46, 1024, 1000)) << error;
  // 1000 is no multiple of the 128 values in a down block, so the row grows to 1024 values: 8 down
  // blocks, or 32 activation blocks.
  EXPECT_EQ(rec.n_ff_padded, 1024);
  EXPECT_EQ(rec.down_row_bytes, 8u * 132);
  EXPECT_EQ(rec.down_act_bytes, 32u * 34);
  std::mt19937 rng(2);
  const std::vector<float> h = random_floats(1000, rng);
  // One byte more than the record asks for; it must keep 0xCC, or the conversion wrote past its
  // stated size.
  std::vector<std::uint8_t> got(rec.down_act_bytes + 1, 0xCC);
  rec.convert_padded(h.data(), got.data());
  std::vector<float> padded(h);
  padded.resize(1024, 0.0f);
  std::vector<std::uint8_t> want(rec.down_act_bytes);
  cpu_type_traits(8)->from_float(padded.data(), want.data(), 1024);
  EXPECT_EQ(0, std::memcmp(got.data(), want.data(), want.size()));
  EXPECT_EQ(got.back(), 0xCC);
  // The gate/up input converts to the gate's activation type.
  const std::vector<float> x = random_floats(1024, rng);
  std::vector<std::uint8_t> a(rec.gate_act_bytes), b(rec.gate_act_bytes);
  rec.convert(x.data(), a.data());
  cpu_type_traits(8)->from_float(x.data(), b.data(), 1024);
  EXPECT_EQ(a, b);
}

TEST_F(LayerCheck, Exl3InputsAreCopied) {
  ASSERT_TRUE(check(168, 168, 256, 128)) << error;
  std::vector<float> x(256), y(256, -1.0f);
  for (int i = 0; i < 256; ++i) x[i] = 0.5f * i;
  rec.convert(x.data(), y.data());
  EXPECT_EQ(x, y);
}

TEST(LayerCheckWithoutAvx2, EveryBlockLayerIsRefused) {
  ScopedCpuLevelCap cap(CpuLevel::none);
  ActivationFormat rec{};
  std::string error;
  EXPECT_FALSE(check_native_experts(12, 12, 2048, 768, &rec, &error, 0.0f));
  EXPECT_EQ(error, "native experts: no CPU dot product for type 12");
  // An EXL3 layer needs no block dot product, so the same cap leaves it accepted.
  EXPECT_TRUE(check_native_experts(168, 168, 1024, 512, &rec, &error, 0.0f));
}

TEST(PoolBufferWidth, FloorAndRounding) {
  EXPECT_EQ(pool_buffer_width_over(nullptr, 0), 6144u);
  ActivationFormat rows[2]{};
  rows[0].gate_act_bytes = 100;
  rows[1].gate_act_bytes = 6150;
  // 6150 rounds up to a multiple of 64, 97 x 64 = 6208. The floor, 6144, applies when the rows
  // need less and also when there are none.
  EXPECT_EQ(pool_buffer_width_over(rows, 2), 6208u);
  EXPECT_EQ(pool_buffer_width_over(rows, 1), 6144u);
}

}  // namespace
}  // namespace trevik::kernels::cpu
