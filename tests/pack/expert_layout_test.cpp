/*
 * Tests the size and refusal rules for one layer's native expert blob, and the parser that turns
 * layout text into a published layout. check_native_experts() fills an ActivationFormat from types
 * and geometry; load_expert_layout() checks text lines against such formats and, on success,
 * publishes what expert_layout() and pool_buffer_width() read. That result is shared between the
 * tests, so those that read it load or clear a layout first. Error texts are compared in full, so
 * rewording a message breaks these tests.
 */
#include "pack/expert_layout.h"

#include <gtest/gtest.h>

#include "kernels/cpu/activation_format.h"

namespace trevik::pack {
namespace {

// An up of -1 means the gate type serves for up as well. Offsets are bytes from the start of one
// expert's blob: gate first, then up, then down, then the tail.
struct SizeCase {
  int32_t gate, down, up;
  int64_t n_in, n_ff;
  uint64_t up_offset, down_offset, blob, tail;
};

// In the first case Q4_K packs 256 values into 144 bytes, so gate and up take 256 * 144 = 36864
// bytes each and down starts at 73728. Q6_K needs 210 bytes per 256 values, 53760 in all, which
// ends the blob at 127488.
TEST(NativeExperts, BlobSizes) {
  for (const SizeCase& c : {
           SizeCase{12, 14, -1, 256, 256, 36864, 73728, 127488, 0},        // Q4_K gate/up, Q6_K down
           SizeCase{40, 40, -1, 2048, 512, 589824, 1179648, 1769488, 16},  // NVFP4 with its scale tail
           SizeCase{168, 168, -1, 256, 128, 16384, 32768, 51456, 2304},    // EXL3_4 with its scale tail
           SizeCase{8, 46, -1, 256, 200, 54400, 108800, 176384, 0},        // MXFP8 down rows padded to 256
           SizeCase{16, 20, 17, 256, 256, 16896, 35840, 35840 + 256 * 144, 0},  // IQ2_XXS gate, IQ2_XS up
       }) {
    kernels::cpu::ActivationFormat row{};
    std::string error;
    ASSERT_TRUE(kernels::cpu::check_native_experts(c.gate, c.down, c.n_in, c.n_ff, &row, &error, 0.0f, c.up))
        << error;
    EXPECT_EQ(row.up_offset, c.up_offset) << c.gate;
    EXPECT_EQ(row.down_offset, c.down_offset) << c.gate;
    EXPECT_EQ(row.blob_bytes, c.blob) << c.gate;
    EXPECT_EQ(row.tail_bytes, c.tail) << c.gate;
  }
}

struct RefusalCase {
  int32_t gate, down, up;
  int64_t n_in, n_ff;
  float limit;
  std::string error;
};

// When input breaks several rules, the order of the checks decides the message. A width of 2305 is
// not a multiple of 32 either, yet the buffer message wins, while 48 is small enough to reach the
// block check. The 4224 EXL3 inputs are 33 whole blocks of 128, so the 4096 cap decides.
TEST(NativeExperts, Refusals) {
  for (const RefusalCase& c : {
           RefusalCase{1, 8, -1, 256, 256, 0, "native experts: no CPU dot product for type 1"},
           RefusalCase{8, 30, -1, 256, 256, 0, "native experts: no CPU dot product for type 30"},
           RefusalCase{12, 14, -1, 100, 256, 0,
                       "native experts: gate type 12 and up type 12 cannot share one layer"},
           RefusalCase{12, 14, 6, 256, 256, 0,
                       "native experts: gate type 12 and up type 6 cannot share one layer"},
           RefusalCase{42, 42, 8, 256, 256, 0,
                       "native experts: gate type 42 and up type 8 cannot share one layer"},
           RefusalCase{8, 8, -1, 256, 0, 0, "native experts: invalid expert geometry"},
           RefusalCase{8, 8, -1, 256, 2305, 0,
                       "native experts: intermediate width larger than the pool's buffers"},
           RefusalCase{42, 8, -1, 2624, 256, 0,
                       "native experts: Q2_0 row width larger than the pool's buffers"},
           RefusalCase{8, 8, -1, 256, 48, 0, "native experts: expert geometry is not whole blocks"},
           RefusalCase{
               40, 8, -1, 256, 256, 0,
               "native experts: NVFP4 gate/up and down come together (the scale tail covers all three)"},
           RefusalCase{8, 8, -1, 6144, 256, 0, "native experts: activation larger than the pool's buffers"},
           RefusalCase{168, 12, -1, 256, 256, 0,
                       "native experts: an EXL3 layer needs EXL3 gate, up and down of one gate/up type"},
           RefusalCase{168, 168, -1, 256, 256, 1.0f, "native experts: the EXL3 types take no SwiGLU limit"},
           RefusalCase{168, 168, -1, 0, 256, 0, "native experts: EXL3 expert geometry 0 x 256 is empty"},
           RefusalCase{168, 168, -1, 200, 256, 0,
                       "native experts: EXL3 expert geometry is not whole 128-value blocks"},
           RefusalCase{168, 168, -1, 4224, 256, 0,
                       "native experts: EXL3 experts take at most 4096 inputs per matrix"},
           RefusalCase{168, 168, -1, 256, 896, 0,
                       "native experts: activation larger than the pool's buffers"},
       }) {
    kernels::cpu::ActivationFormat row{};
    std::string error;
    EXPECT_FALSE(
        kernels::cpu::check_native_experts(c.gate, c.down, c.n_in, c.n_ff, &row, &error, c.limit, c.up));
    EXPECT_EQ(error, c.error) << c.gate << "/" << c.down;
  }
  kernels::cpu::ActivationFormat row{};
  std::string error;
  // 2304 passes where 2305 is refused above, which pins the limit from both sides.
  EXPECT_TRUE(kernels::cpu::check_native_experts(8, 8, 256, 2304, &row, &error, 0.0f, -1)) << error;
}

// Layer 0: Q4_K/Q6_K (127488-byte blobs); layer 1: Q8_0 everywhere (208896).
constexpr uint64_t kBlob0 = 127488, kBlob1 = 208896;

// Returns the error, or an empty string on success, so one comparison covers both outcomes. The
// geometry is fixed at 256 x 256, which the blob constants depend on: Q8_0 takes 34 bytes per 32
// values, so three matrices make 3 * 69632 = 208896.
std::string load(const std::string& text, int64_t layers = 2, int64_t experts = 4) {
  std::string error;
  if (load_expert_layout(text, layers, experts, error, 256, 256, 0)) return "";
  return error;
}

TEST(ExpertLayout, PublishesAValidLayout) {
  // The numbers are layer, gate type, down type, offset, blob size and up type. A layer holds the
  // blobs of all its experts, so layer 1 starts at 4 * 127488 = 509952. The blank line and the
  // trailing words are ignored.
  std::string text =
      "# experts v7 (n_expert 4)\n0 12 14 0 127488 -1\n\n1 8 8 509952 208896 8 trailing words\n";
  ASSERT_EQ(load(text), "");
  const ExpertLayout& l = expert_layout();
  EXPECT_TRUE(l.present);
  EXPECT_EQ(l.version, 7);
  EXPECT_EQ(l.experts, 4);
  EXPECT_EQ(l.offsets[1], 509952);
  EXPECT_EQ(l.largest_blob, kBlob1);
  EXPECT_EQ(l.total_bytes, 4 * (kBlob0 + kBlob1));
  // The -1 in layer 0's text is resolved to the gate type before publishing.
  EXPECT_EQ(l.rows[0].up_type, 12);
  EXPECT_EQ(l.rows[1].down_type, 8);
}

TEST(ExpertLayout, VersionDecidesTheUpType) {
  // Without a version line a sixth number is ignored: the up type is the gate type.
  ASSERT_EQ(load("0 12 14 0 127488 99\n", 1, 1), "");
  EXPECT_EQ(expert_layout().version, 0);
  EXPECT_EQ(expert_layout().rows[0].up_type, 12);
  // From version 7 it is read: 99 has no CPU dot product.
  EXPECT_EQ(load("# experts v7\n0 12 14 0 127488 99\n", 1, 1),
            "native experts: no CPU dot product for type 99");
}

struct LayoutErrorCase {
  std::string text;
  std::string error;
  int64_t layers = 2;
  int64_t experts = 4;
};

class ExpertLayoutErrors : public ::testing::TestWithParam<LayoutErrorCase> {};

TEST_P(ExpertLayoutErrors, Refused) {
  // No case below asks for 1 layer with 2 experts, so finding these counts afterwards shows that
  // the failed load published nothing.
  ASSERT_EQ(load("0 8 8 0 208896\n", 1, 2), "");
  EXPECT_EQ(load(GetParam().text, GetParam().layers, GetParam().experts), GetParam().error);
  // A failed load keeps the layout published before.
  EXPECT_EQ(expert_layout().layers, 1);
  EXPECT_EQ(expert_layout().experts, 2);
}

// Several cases sit just beyond a bound. 4294967304 is 2^32 + 8 and would pass as type 8 if cut to
// 32 bits; 835583 is one byte before 4 * 208896 = 835584, where layer 1 must start. Version 8 is
// refused before its garbage line is parsed, and a layer index equal to the layer count is
// reported as a malformed line.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpertLayoutErrors,
    ::testing::Values(
        LayoutErrorCase{"# experts v8\ngarbage",
                  "the expert layout is v8; this engine reads up to v7 (the model was converted "
                  "by a newer tools/convert/convert: update the engine)"},
        LayoutErrorCase{"", "the expert layout is empty"},
        LayoutErrorCase{"0 8 8 0 208896\n", "expert layout: invalid layer or expert count", 0},
        LayoutErrorCase{"0 8 8 0 208896\n", "expert layout: invalid layer or expert count", 1, 0},
        LayoutErrorCase{"0 8 8 0 208896\n1 8 8 835584 208896\n2 8 8 0 208896\n",
                  "expert layout: a malformed line: 2 8 8 0 208896", 2},
        LayoutErrorCase{"0 8 8 x 208896\n", "expert layout: a malformed line: 0 8 8 x 208896"},
        LayoutErrorCase{"0 8 8 0 208896\n0 8 8 0 208896\n", "expert layout: duplicate layer 0"},
        LayoutErrorCase{"0 4294967304 8 0 208896\n",
                  "expert layout: a type id out of range: 0 4294967304 8 0 208896"},
        LayoutErrorCase{"0 8 8 0 208895\n", "expert layout: layer 0 blob is 208895 B but its formats make 208896"},
        LayoutErrorCase{"0 8 8 0 208896\n", "expert layout: layer 1 is missing or not contiguous"},
        LayoutErrorCase{"0 8 8 0 208896\n1 8 8 835583 208896\n",
                  "expert layout: layer 1 is missing or not contiguous"},
        // The layout's stated expert count takes the place of the caller's, also when it is 0.
        LayoutErrorCase{"# (n_expert 0)\n0 8 8 0 208896\n", "expert layout: invalid expert count", 1, 1}));

TEST(ExpertLayout, StatedCountThatAgrees) {
  ASSERT_EQ(load("# experts v7 (n_expert 128)\n0 8 8 0 208896 -1\n", 1, 128), "");
  EXPECT_EQ(expert_layout().total_bytes, 128 * kBlob1);
}

TEST(ExpertLayout, StatedCountReplacesTheCallersCount) {
  // The caller's count of 1 would give a total of 208896; the stated 128 gives 26738688.
  ASSERT_EQ(load("# (n_expert 128)\n0 8 8 0 208896\n", 1, 1), "");
  EXPECT_EQ(expert_layout().experts, 128);
  EXPECT_EQ(expert_layout().total_bytes, 128 * kBlob1);
}

TEST(ExpertLayout, PoolBufferWidthFollowsThePublishedLayout) {
  clear_expert_layout(2);
  EXPECT_EQ(pool_buffer_width(), 6144u);
  // A Q8_0 layer and an EXL3 layer of 4096 inputs, which copies them as fp32: 16384 bytes.
  kernels::cpu::ActivationFormat q8{}, exl3{};
  std::string error;
  // Q8_0 turns 4096 inputs into 128 blocks of 34 bytes, 4352 in all, which stays below the default
  // width of 6144.
  ASSERT_TRUE(kernels::cpu::check_native_experts(8, 8, 4096, 128, &q8, &error, 0.0f)) << error;
  ASSERT_TRUE(kernels::cpu::check_native_experts(166, 166, 4096, 128, &exl3, &error, 0.0f)) << error;
  const std::string q8_only = "0 8 8 0 " + std::to_string(q8.blob_bytes) + "\n";
  ASSERT_TRUE(load_expert_layout(q8_only, 1, 1, error, 4096, 128, 0)) << error;
  EXPECT_EQ(pool_buffer_width(), 6144u);
  const std::string both =
      q8_only + "1 166 166 " + std::to_string(q8.blob_bytes) + " " + std::to_string(exl3.blob_bytes) + "\n";
  ASSERT_TRUE(load_expert_layout(both, 2, 1, error, 4096, 128, 0)) << error;
  // One wide layer is enough to raise the width for the whole layout.
  EXPECT_EQ(pool_buffer_width(), 16384u);
}

TEST(ExpertLayout, Clear) {
  // Clearing still sizes rows to the layer count, so a lookup by layer finds an entry, marked by
  // type -1 and zero bytes.
  clear_expert_layout(3);
  const ExpertLayout& l = expert_layout();
  EXPECT_FALSE(l.present);
  EXPECT_EQ(l.layers, 3);
  EXPECT_EQ(l.experts, 0);
  ASSERT_EQ(l.rows.size(), 3u);
  EXPECT_EQ(l.rows[2].gate_type, -1);
  EXPECT_EQ(l.rows[2].gate_act_type, -1);
  EXPECT_EQ(l.rows[2].blob_bytes, 0u);
}

}  // namespace
}  // namespace trevik::pack
