// The native expert layout record and its size functions.
#include <gtest/gtest.h>

#include "kernels/experts/native_expert_layout.h"

namespace trevik::kernels {
namespace {

// Type 40 packs 64 values into 36 bytes, so a gate row is 2048 / 64 x 36 = 1152 bytes. The three
// matrices add up to 2 x 884736 + 2048 x 432 = 2654208, which leaves 16 bytes of the blob for the
// tail.
TEST(NativeExpertLayout, Nvfp4LayerWithItsScaleTail) {
  NativeExpertLayout l;
  native_expert_layout(l, 40, 40, 2048, 768, 0.0f);
  EXPECT_EQ(1152, l.gate_row_bytes);
  EXPECT_EQ(1152, l.up_row_bytes);
  EXPECT_EQ(432, l.down_row_bytes);
  EXPECT_EQ(884736, l.up_offset);
  EXPECT_EQ(1769472, l.down_offset);
  EXPECT_EQ(2654224, l.blob_bytes);
  EXPECT_EQ(40, l.up_type);
}

// 1088 values are 8.5 blocks of 128, so the down row is sized as nine blocks of 132 bytes, the
// same 1188 as a full 1152-value row. No tail follows the down matrix for these types.
TEST(NativeExpertLayout, Mxfp8DownRowsRoundUpTo128Values) {
  NativeExpertLayout l;
  native_expert_layout(l, 8, 46, 2048, 1088, 7.0f);
  EXPECT_EQ(1188, l.down_row_bytes);
  EXPECT_EQ(1188, native_row_bytes(46, 1152));
  EXPECT_EQ(2048 / 32 * 34, l.gate_row_bytes);
  EXPECT_EQ(l.down_offset + 2048 * 1188, l.blob_bytes);
  EXPECT_EQ(7.0f, l.swiglu_limit);
}

TEST(NativeExpertLayout, UpTypeAndUnknownTypes) {
  NativeExpertLayout l;
  native_expert_layout(l, 22, 10, 2560, 1024, 0.0f, 16);
  EXPECT_EQ(16, l.up_type);
  EXPECT_EQ(2560 / 256 * 66, l.up_row_bytes);
  EXPECT_EQ(1024 * (l.gate_row_bytes + l.up_row_bytes), l.down_offset);
  // An unknown gate type yields zero row bytes, and up still inherits it when no up type is
  // passed.
  native_expert_layout(l, 99, 8, 2560, 1024, 0.0f);
  EXPECT_EQ(0, l.gate_row_bytes);
  EXPECT_EQ(0, l.up_row_bytes);
  EXPECT_EQ(99, l.up_type);
  EXPECT_EQ(0, native_row_bytes(-1, 256));
  EXPECT_EQ(2 * 22, native_row_bytes(6, 95));  // a partial block is dropped
  EXPECT_EQ(200, native_row_bytes(30, 100));   // BF16
  EXPECT_EQ(2 * 17, native_row_bytes(39, 64));
}

// Order matters in the pairs: up 16 goes with gate 22 but not the reverse, and types 7 and 20 pass
// as down but not as gate. Widths count too: 2400 is rejected for type 8 although it holds 75
// whole blocks of 32.
TEST(NativeExpertLayout, TypesOk) {
  struct Case {
    int32_t gate, down;
    int64_t n_embd, n_ff;
    int32_t up;
    bool ok;
  } cases[] = {
      {22, 10, 2560, 1024, 16, true}, {16, 10, 2560, 1024, 22, false}, {7, 8, 2560, 1024, -1, false},
      {8, 7, 2560, 1024, -1, true},   {8, 8, 2400, 1024, -1, false},   {20, 8, 2560, 1024, -1, false},
      {8, 20, 2560, 1024, -1, true},  {46, 46, 2048, 1088, -1, false}, {46, 46, 2048, 1152, -1, true},
      {40, 40, 2048, 96, -1, false},  {12, 12, 2560, 256, -1, true},   {12, 12, 2560, 128, -1, false},
      {30, 8, 2560, 1024, -1, false}, {8, 8, 2560, 1024, 8, true},     {8, 8, 2560, 1024, 6, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.ok, native_expert_types_ok(c.gate, c.down, c.n_embd, c.n_ff, c.up))
        << c.gate << " " << c.down << " " << c.n_embd << " " << c.n_ff << " " << c.up;
}

TEST(NativeExpertLayout, ScratchSizes) {
  // Each of the four parts is rounded up to 256 bytes on its own, hence 1024 for a single row of
  // 32 values.
  EXPECT_EQ(1024, native_expert_grouped_bytes(1, 32));
  EXPECT_EQ(73728 + 3 * 262144, native_expert_grouped_bytes(4, 16384));  // 4 x 128 x 144, 4 x 16384 x 4
  EXPECT_EQ(256 + 3 * 256, native_expert_grouped_bytes(1, 33));          // partial sizes round up
  NativeExpertLayout l;
  native_expert_layout(l, 8, 8, 2048, 512, 0.0f);
  EXPECT_EQ(native_expert_grouped_bytes(10, 512), l.scratch_bytes(10));
  exl3_expert_layout(l, 164, 168, 2048, 512);
  EXPECT_EQ(exl3_scratch_bytes(10, 2048, 512), l.scratch_bytes(10));
  // 3 x 81920 + 1280 + 40960 + 2 x 10240 + 256 (160 rounded up)
  EXPECT_EQ(3 * 81920 + 1280 + 40960 + 2 * 10240 + 256, exl3_scratch_bytes(10, 2048, 512));
}

TEST(NativeExpertLayout, Exl3Layout) {
  NativeExpertLayout l;
  // The up type 12 is ignored here, since up follows the gate's 164. Type 164 takes 2 bits a value
  // and 167 takes 3.5, which gives rows of 512 and 224 bytes.
  native_expert_layout(l, 164, 167, 2048, 512, 5.0f, 12);
  EXPECT_EQ(164, l.up_type);
  EXPECT_EQ(2048 * 4 / 16, l.gate_row_bytes);
  EXPECT_EQ(512 * 7 / 16, l.down_row_bytes);
  EXPECT_EQ(512 * 512, l.up_offset);
  EXPECT_EQ(2 * 512 * 512, l.down_offset);
  EXPECT_EQ(2 * 512 * 512 + 2048 * 224 + 6 * (2048 + 512), l.blob_bytes);
  EXPECT_EQ(5.0f, l.swiglu_limit);
  EXPECT_FALSE(l.gelu_gate);
  EXPECT_TRUE(is_exl3_type(163));
  EXPECT_FALSE(is_exl3_type(169));
  EXPECT_FALSE(is_exl3_type(178));
  exl3_expert_layout(l, 169, 168, 2048, 512);
  EXPECT_EQ(0, l.gate_row_bytes);
}

TEST(NativeExpertLayout, InputRowBytesAndRowsPerBlock) {
  cpu::ActivationFormat row{};
  row.gate_act_type = 9;
  row.n_in = 2048;
  // A deliberately useless size: for type 9 the result must come from n_in, as 64 blocks of 36
  // bytes.
  row.gate_act_bytes = 1;
  EXPECT_EQ(64 * 36, input_row_bytes(row));
  row.gate_act_type = 0;
  row.gate_act_bytes = 2048 * 4;
  EXPECT_EQ(2048 * 4, input_row_bytes(row));
  // Both arguments decide: type 6 gets 32 rows at width 640 but 8 at width 512.
  EXPECT_EQ(32, native_down_rows_per_block(640, 6));
  EXPECT_EQ(32, native_down_rows_per_block(640, 40));
  EXPECT_EQ(16, native_down_rows_per_block(640, 42));
  EXPECT_EQ(8, native_down_rows_per_block(640, 8));
  EXPECT_EQ(8, native_down_rows_per_block(512, 6));
}

}  // namespace
}  // namespace trevik::kernels
