// The independent qwen4exp forward pass on the full-weight pack's description: it is causal
// (a row's logits depend on the ids up to it only), it reads the pack's own weights, and its
// rounding model is the 8-bit block rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "../support/packgen_floats.h"
#include "../support/qwen4exp/forward_ref.h"
#include "../support/qwen4exp_pack.h"

namespace trevik::test {
namespace reference_forward_cases {
namespace {

namespace ref = qwen4exp_ref;

const tools::packgen::PackSpec& description() { return qwen4exp_full_description(); }

// Every row of a run is the row of the run cut after it, bit for bit (the same operations in
// the same order), and an id changed at the end moves the last row only: a row reading a later
// id or a cell past its own fails here.
TEST(ReferenceForward, EachRowReadsTheIdsUpToItOnly) {
  const ref::Forward f(description(), ref::Shape{});
  const std::vector<int32_t> ids{3, 17, 40};
  const std::vector<double> full = f.logits(ids);
  ASSERT_EQ(full.size(), 3u * 64u);
  const std::vector<double> cut = f.logits({3, 17});
  for (size_t i = 0; i < cut.size(); ++i) ASSERT_EQ(cut[i], full[i]) << i;
  const std::vector<double> other = f.logits({3, 17, 41});
  for (size_t i = 0; i < cut.size(); ++i) ASSERT_EQ(other[i], full[i]) << i;
  double moved = 0;
  for (size_t i = cut.size(); i < full.size(); ++i) moved = std::max(moved, std::fabs(other[i] - full[i]));
  EXPECT_GT(moved, 1e-6);
  // The moderate scales give logits of order one, and rows that differ.
  double top = 0, spread = 0;
  for (size_t i = 0; i < full.size(); ++i) {
    ASSERT_TRUE(std::isfinite(full[i]));
    top = std::max(top, std::fabs(full[i]));
    spread = std::max(spread, std::fabs(full[i] - full[i % 64]));
  }
  EXPECT_GT(top, 0.05);
  EXPECT_LT(top, 50.0);
  EXPECT_GT(spread, 1e-3);
}

// The reference's weights are the pack's bytes decoded: a Q8_0 matrix as the block decoder
// gives it, a BF16 arena row to its exact float.
TEST(ReferenceForward, ItReadsThePacksOwnWeights) {
  const ref::Forward f(description(), ref::Shape{});
  EXPECT_EQ(f.vec("blk.0.ffn_down.weight"), packgen_floats(description(), "blk.0.ffn_down.weight", "test"));
  const std::vector<float> beta = f.vec("blk.1.ssm_beta.weight");
  const std::vector<float> made = qwen4exp_pack_detail::seeded_values(
      "blk.1.ssm_beta.weight", beta.size(), 1.5f / std::sqrt(2048.0f), 0.0f);
  ASSERT_EQ(beta.size(), 2048u * 32u);
  for (size_t i = 0; i < beta.size(); ++i) ASSERT_LE(std::fabs(beta[i] - made[i]), std::fabs(made[i]) / 256) << i;
}

// The 8-bit rounding: the block scale is max |x| / 127 in fp16, the codes round x / scale.
TEST(ReferenceForward, TheActivationRoundingIsTheBlockRounding) {
  std::vector<double> x(64);
  for (int i = 0; i < 64; ++i) x[static_cast<size_t>(i)] = 0.01 * (i - 20);
  x[40] = 1.27;  // the second block's largest value: scale 0.01 (fp16 1311 / 2^17)
  const std::vector<double> q = ref::q8_round(x);
  const double d1 = ref::half_round(0.2 / 127.0);
  EXPECT_DOUBLE_EQ(q[0], d1 * std::nearbyint(-0.2 / static_cast<float>(0.2 / 127.0)));
  EXPECT_DOUBLE_EQ(q[40], ref::half_round(0.01) * 127);
  EXPECT_DOUBLE_EQ(ref::half_round(0.01), 1311.0 / 131072);
  EXPECT_DOUBLE_EQ(ref::half_round(1.0 + 1.0 / 4096), 1.0);  // a tie to even
  EXPECT_DOUBLE_EQ(ref::half_round(1.0 + 3.0 / 2048), 1.0 + 2.0 / 1024);
}

// The roundings' near ties: with a Ties record the same values come out while no tie is
// flipped; a value a hair from a midpoint is numbered (with its row) and, flipped, rounds to its
// other neighbour; a value on its grid or far from a midpoint is none. The FP8 read's E4M3 grid
// (3 mantissa bits, saturated at 448) and BF16 grid round to even.
TEST(ReferenceForward, NearTiesAreNumberedAndTakenTheOtherWay) {
  const tools::packgen::PackSpec none;
  const ref::Forward f(none, ref::Shape{});
  EXPECT_DOUBLE_EQ(f.e4m3_near(1.0625, 0), 1.0);    // midpoint of 1 and 1.125: to even
  EXPECT_DOUBLE_EQ(f.e4m3_near(1.1875, 0), 1.25);   // midpoint of 1.125 and 1.25: to even
  EXPECT_DOUBLE_EQ(f.e4m3_near(500.0, 0), 448.0);   // saturated
  EXPECT_DOUBLE_EQ(f.e4m3_near(-0.0029, 0), -0.001953125);  // the subnormal step 2^-9: -1.49 steps
  EXPECT_DOUBLE_EQ(f.e4m3_near(-0.0030, 0), -0.00390625);   // -1.54 steps
  EXPECT_DOUBLE_EQ(f.bf16_near(1.0 + 3.0 / 512, 0), 1.0078125);
  // A block of 32: its largest value 127 (scale 1 exactly), code 5 of row 1 a hair above 4.5.
  std::vector<double> x(64, 0.0);
  x[0] = x[32] = 127.0;
  x[40] = 4.5 * (1 + 1e-9);
  x[41] = 2.25;  // 0.25 from any midpoint: no tie
  ref::Ties ties;
  f.follow_ties(&ties);
  const std::vector<double> plain = ref::q8_round(x);
  EXPECT_EQ(f.q8(x, 2), plain);
  ASSERT_EQ(ties.met.size(), 1u);
  EXPECT_EQ(ties.met[0].position, 1);
  EXPECT_DOUBLE_EQ(plain[40], 5.0);
  ties.met.clear();
  ties.flips = {0};
  const std::vector<double> flipped = f.q8(x, 2);
  EXPECT_DOUBLE_EQ(flipped[40], 4.0);
  EXPECT_DOUBLE_EQ(flipped[41], plain[41]);
  // An fp16 cell one float step below the midpoint of 1 and 1 + 2^-10: 1, flipped the other.
  ties.met.clear();
  ties.flips.clear();
  const double cell = 1.0 + 1.0 / 2048 - 1.0 / 8388608;
  EXPECT_DOUBLE_EQ(f.half_near(cell, 3), 1.0);
  ASSERT_EQ(ties.met.size(), 1u);
  EXPECT_EQ(ties.met[0].position, 3);
  ties.met.clear();
  ties.flips = {0};
  EXPECT_DOUBLE_EQ(f.half_near(cell, 3), 1.0 + 1.0 / 1024);
  f.follow_ties(nullptr);
}

}  // namespace
}  // namespace reference_forward_cases
}  // namespace trevik::test
