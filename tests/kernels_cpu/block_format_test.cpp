/*
 * Checks the table of block formats through its accessors and, for the empty slots, through the
 * raw array as well. The filled list is the reference: the first test walks it, and the second
 * treats any slot missing from it as empty, so a new format must be added there or the second test
 * fails. The remaining tests cover row size arithmetic and ids that have no entry.
 */
#include "kernels/cpu/block_format.h"

#include <gtest/gtest.h>

#include <cstring>

namespace trevik::kernels::cpu {
namespace {

struct SlotCase {
  ggml_type id;
  const char* name;
  std::uint64_t values;
  std::uint64_t bytes;
};

// The filled slots, from the published block layouts and the engine's own formats.
const SlotCase filled[] = {
    {6, "q5_0", 32, 22},      {7, "q5_1", 32, 24},      {8, "q8_0", 32, 34},
    {9, "q8_1", 32, 36},      {10, "q2_K", 256, 84},    {11, "q3_K", 256, 110},
    {12, "q4_K", 256, 144},   {13, "q5_K", 256, 176},   {14, "q6_K", 256, 210},
    {15, "q8_K", 256, 292},   {16, "iq2_xxs", 256, 66}, {17, "iq2_xs", 256, 74},
    {18, "iq3_xxs", 256, 98}, {19, "iq1_s", 256, 50},   {20, "iq4_nl", 32, 18},
    {21, "iq3_s", 256, 110},  {22, "iq2_s", 256, 82},   {23, "iq4_xs", 256, 136},
    {29, "iq1_m", 256, 56},   {39, "mxfp4", 32, 17},    {40, "nvfp4", 64, 36},
    {42, "q2_0", 64, 18},     {46, "mxfp8", 128, 132},
};

TEST(BlockFormat, FilledSlotsHaveTheirSizesAndNames) {
  for (const SlotCase& c : filled) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(block_size(c.id), c.values);
    EXPECT_EQ(block_bytes(c.id), c.bytes);
    ASSERT_NE(block_type_name(c.id), nullptr);
    EXPECT_STREQ(block_type_name(c.id), c.name);
    // Three blocks show that the size scales with the value count: 768 values of q2_K take 252
    // bytes.
    EXPECT_EQ(block_row_bytes(c.id, c.values * 3), c.bytes * 3);
  }
}

TEST(BlockFormat, EveryOtherSlotIsEmptyAndAllZero) {
  for (int id = 0; id < block_format_slots; ++id) {
    bool is_filled = false;
    for (const SlotCase& c : filled) is_filled = is_filled || c.id == id;
    if (is_filled) continue;
    SCOPED_TRACE(id);
    const BlockFormat& s = block_formats[id];
    EXPECT_EQ(s.name, nullptr);
    // Zero sizes let a caller recognise an empty slot without looking at its name.
    EXPECT_EQ(s.values_per_block, 0u);
    EXPECT_EQ(s.bytes_per_block, 0u);
    EXPECT_EQ(s.to_float, nullptr);
    EXPECT_EQ(s.from_float, nullptr);
    EXPECT_EQ(block_size(id), 0u);
    EXPECT_EQ(block_bytes(id), 0u);
    EXPECT_EQ(block_row_bytes(id, 4096), 0u);
    EXPECT_EQ(block_type_name(id), nullptr);
  }
}

TEST(BlockFormat, PlainAndBfloatAndQ4FormatsHaveNoCpuBlock) {
  for (ggml_type id : {type_id::F32, type_id::F16, type_id::Q4_0, type_id::BF16}) {
    EXPECT_EQ(block_size(id), 0u) << id;
  }
}

// The order of the arithmetic shows only when the values do not fill whole blocks. For 40 values
// of Q8_0, dividing first would give 40 / 32 = 1 block and 34 bytes, while the product first gives
// 1360 / 32 = 42.
TEST(BlockFormat, RowBytesFormsTheProductFirstAndTruncates) {
  EXPECT_EQ(block_row_bytes(type_id::MXFP8, 4096), 4224u);
  EXPECT_EQ(block_size(type_id::MXFP8), 128u);
  EXPECT_EQ(block_bytes(type_id::MXFP8), 132u);
  // 40 x 34 / 32 = 42.5: not a whole number of blocks, truncated.
  EXPECT_EQ(block_row_bytes(type_id::Q8_0, 40), 42u);
  EXPECT_EQ(block_row_bytes(type_id::Q4_K, 0), 0u);
}

TEST(BlockFormat, IdsOutsideTheTableGiveZeroAndNull) {
  // The id type is signed, so -1 would pass a check against the upper bound alone; 47 comes right
  // after the last filled slot.
  for (ggml_type id : {-1, 47, 162, 183, 1001, static_cast<ggml_type>(0x80000000u)}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(block_size(id), 0u);
    EXPECT_EQ(block_bytes(id), 0u);
    EXPECT_EQ(block_row_bytes(id, 4096), 0u);
    EXPECT_EQ(block_type_name(id), nullptr);
    EXPECT_EQ(block_format(id), nullptr);
  }
}

TEST(BlockFormat, NameWithoutToFloatStillCountsAsFilled) {
  ASSERT_NE(block_type_name(type_id::Q8_1), nullptr);
  EXPECT_STREQ(block_type_name(type_id::Q8_1), "q8_1");
  EXPECT_EQ(block_type_name(type_id::Q1_0), nullptr);
}

}  // namespace
}  // namespace trevik::kernels::cpu
