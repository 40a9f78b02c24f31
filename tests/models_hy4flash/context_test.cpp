#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/hy4flash/context.h"
#include "models/hy4flash/experts.h"

namespace trevik::models::hy4flash {
namespace {

constexpr uint64_t kGiB = 1ull << 30;

struct ContextCase {
  const char* what;
  int64_t requested, pack;
  uint64_t free_bytes;
  int32_t indexed;
  bool fp8;
  int64_t context;
  std::string message;
};

TEST(Hy4Context, SizesAgainstBoundsAndHalfTheFreeMemory) {
  // One fp8 layer of 32768 positions: 656 x 32768 + 8193 x 256 bytes, and 8193 pool words.
  const uint64_t fp8_layer = 656ull * 32768 + 8193ull * 256;
  const uint64_t f16_layer = 1152ull * 32768 + 8193ull * 256;
  const uint64_t words = 8193ull * 4;
  const std::vector<ContextCase> cases = {
      {"below the least", 1023, 8192, 8 * kGiB, 2, false, 0,
       "--max-context 1023 is below the least Hy4-flash context, 1024"},
      {"the least", 1024, 8192, 8 * kGiB, 2, false, 1024, ""},
      {"pack names none", 8193, 0, 8 * kGiB, 2, false, 0,
       "--max-context 8193 is past the model's maximum context of 8192 tokens"},
      {"pack of 8192", 8192, -5, 8 * kGiB, 2, false, 8192, ""},
      {"past the pack", 131073, 131072, 8 * kGiB, 2, false, 0,
       "--max-context 131073 is past the model's maximum context of 131072 tokens"},
      // Only the first 32768 positions are weighed: 40 layers need 1.42 GiB of them.
      {"long context, first 32768", 131072, 131072, 2 * (40 * f16_layer + words), 40, false, 131072, ""},
      {"one byte short", 131072, 131072, 2 * (40 * f16_layer + words) - 1, 40, false, 0,
       "--max-context 131072: the first 32768 positions need " + std::to_string((40 * f16_layer + words) >> 20) +
           " MiB of latent caches, more than half of the " +
           std::to_string((2 * (40 * f16_layer + words) - 1) >> 20) + " MiB free after the weights"},
      {"fp8 rows fit", 32768, 131072, 2 * (3 * fp8_layer + words), 3, true, 32768, ""},
      {"fp8 rows, one short", 32768, 131072, 2 * (3 * fp8_layer + words) - 2, 3, true, 0,
       "--max-context 32768: the first 32768 positions need 67 MiB of latent caches, more than half of the 135 MiB "
       "free after the weights"},
      {"no indexed layers", 4096, 8192, 2 * (1025 * 4), 0, false, 4096, ""},
      {"no indexed layers, short", 4096, 8192, 2 * (1025 * 4) - 1, 0, false, 0,
       "--max-context 4096: the first 4096 positions need 0 MiB of latent caches, more than half of the 0 MiB free "
       "after the weights"},
  };
  for (const ContextCase& c : cases) {
    SCOPED_TRACE(c.what);
    const ContextSize s = size_context(c.requested, c.pack, c.free_bytes, c.indexed, c.fp8);
    EXPECT_EQ(s.context, c.context);
    EXPECT_EQ(s.message, c.message);
  }
}

Hy4ExpertLayer layer(bool present, int32_t gate, int32_t down, uint64_t blob) {
  return {present, gate, down, 0, blob};
}

TEST(Hy4Experts, BlobStrideIsAWholeNumberOfEveryBlock) {
  // Q4_K gate and up (144-byte blocks), Q6_K down (210): lcm(16, 144, 210) = 5040.
  EXPECT_EQ(expert_blob_stride({layer(false, 0, 0, 0), layer(true, 12, 14, 10000000)}), 10004400u);
  EXPECT_EQ(10004400u % 5040, 0u);
  // Q8_0 (34-byte blocks): lcm(16, 34) = 272; an exact multiple stays.
  EXPECT_EQ(expert_blob_stride({layer(true, 8, 8, 272 * 3)}), 272u * 3);
  EXPECT_EQ(expert_blob_stride({layer(true, 8, 8, 272 * 3 + 1)}), 272u * 4);
  // The largest blob counts even on an absent layer; its types do not.
  EXPECT_EQ(expert_blob_stride({layer(false, 8, 8, 1000), layer(true, 0, 0, 10)}), 1008u);
  // A type without a block size (F32's 4 bytes is one) and no blob at all.
  EXPECT_EQ(expert_blob_stride({layer(true, 999, 999, 100)}), 112u);
  EXPECT_EQ(expert_blob_stride({}), 0u);
}

}  // namespace
}  // namespace trevik::models::hy4flash
