/*
 * Checks the scalar number conversions and the reference block encoders and decoders against
 * hand-computed bytes and values, the compiler's own half conversion, and error bounds on a round
 * trip. The number tests come first because the block tests read and build scale fields with the
 * same half conversions. A typical block test fills a float vector, encodes it, inspects raw bytes
 * at fixed offsets, then edits some bytes and decodes them to reach codes the encoder does not
 * produce. Tests share no state, and random inputs come from fixed seeds.
 */
#include "kernels/cpu/reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "kernels/cpu/block_format.h"
#include "kernels/cpu/scalar_numbers.h"

namespace trevik::kernels::cpu {
namespace {

std::vector<float> gaussian(std::size_t n, unsigned seed, float sigma = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, sigma);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// Copies the two bytes instead of casting, so the offset needs no alignment; off + 2 must not
// exceed the vector's size.
std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t off) {
  std::uint16_t v;
  std::memcpy(&v, b.data() + off, 2);
  return v;
}

// Walks all 65536 bit patterns. Errors that cancel between the two directions would pass here,
// which is why the next test compares one direction with the compiler.
TEST(HalfPrecision, EveryHalfSurvivesTheRoundTrip) {
  for (std::uint32_t h = 0; h < 0x10000u; ++h) {
    const float f = half_to_float(static_cast<std::uint16_t>(h));
    const bool nan = (h & 0x7C00u) == 0x7C00u && (h & 0x3FFu) != 0;
    if (nan) {
      EXPECT_TRUE(std::isnan(f));
      // NaNs do not keep their payload: only the sign survives, on one quiet pattern. 0xFC01 comes
      // back as 0xFE00.
      EXPECT_EQ(float_to_half(f), (h & 0x8000u) | 0x7E00u);
    } else {
      ASSERT_EQ(float_to_half(f), h) << std::hex << h;
    }
  }
}

TEST(HalfPrecision, FloatToHalfMatchesTheCompilersConversion) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint32_t> bits;
  for (int i = 0; i < 200000; ++i) {
    std::uint32_t u = bits(rng);
    // Concentrate on the half range and its edges.
    u = (u & 0x807FFFFFu) | ((100u + (u >> 23) % 50u) << 23);
    // The biased exponent is now 100..149, or 2^-27 to 2^22. That spans results that vanish,
    // subnormal and normal halves, and overflow to infinity, while sign and mantissa stay random.
    // NaN and infinity cannot occur as inputs.
    const float f = bits_float(u);
    const _Float16 h = static_cast<_Float16>(f);
    std::uint16_t expect;
    std::memcpy(&expect, &h, 2);
    ASSERT_EQ(float_to_half(f), expect) << f;
  }
  EXPECT_EQ(float_to_half(65520.0f), 0x7C00u);  // halfway above 65504 rounds to infinity
  // The largest half is 65504 and the next step would be 65536, so anything below their midpoint
  // 65520 still rounds down to 65504.
  EXPECT_EQ(float_to_half(65519.0f), 0x7BFFu);
  EXPECT_EQ(float_to_half(-1e9f), 0xFC00u);
}

// The expected values follow from a bias of 7 and three mantissa bits: 0x38 has exponent field 7,
// giving 1.0; 0x7E has field 15 and mantissa 6, giving 2^8 x 1.75 = 448; 0x01 is subnormal, 1/8 x
// 2^-6 = 2^-9.
TEST(E4M3, GridValues) {
  EXPECT_EQ(e4m3_to_float(0x38), 1.0f);
  EXPECT_EQ(e4m3_to_float(0x7E), 448.0f);
  EXPECT_EQ(e4m3_to_float(0x01), 0x1p-9f);
  EXPECT_EQ(e4m3_to_float(0x08), 0x1p-6f);
  EXPECT_EQ(e4m3_to_float(0xB8), -1.0f);
  // The two NaN codes of the format decode to zero here.
  EXPECT_EQ(e4m3_to_float(0x7F), 0.0f);
  EXPECT_EQ(e4m3_to_float(0xFF), 0.0f);
  // The grid is increasing over the non-negative codes.
  for (int c = 1; c <= 0x7E; ++c)
    EXPECT_LT(e4m3_to_float(static_cast<std::uint8_t>(c - 1)), e4m3_to_float(static_cast<std::uint8_t>(c)));
}

// A plane of codes decodes to the grid values, the signed zero and the non-numbers' zero included.
TEST(E4M3, PlaneDecodesEveryCodeToItsGridValue) {
  const std::vector<std::uint8_t> codes = {0x38, 0xB8, 0x7E, 0xFE, 0x01, 0x81, 0x08, 0x00, 0x80, 0x7F, 0xFF, 0x3B};
  const std::vector<float> want = {1.0f,  -1.0f, 448.0f, -448.0f, 0x1p-9f, -0x1p-9f,
                                   0x1p-6f, 0.0f, -0.0f,  0.0f,    0.0f,    1.375f};
  std::vector<float> got(codes.size(), 7.0f);
  reference::f8_e4m3_to_float(codes.data(), got.data(), static_cast<std::int64_t>(codes.size()));
  for (std::size_t i = 0; i < codes.size(); ++i) {
    EXPECT_EQ(want[i], got[i]) << i;
    // Equality treats -0 and +0 as the same, so the sign is compared separately: 0x80 keeps its
    // minus sign, while 0xFF gives a positive zero.
    EXPECT_EQ(std::signbit(want[i]), std::signbit(got[i])) << i;
  }
}

TEST(BlockFormatConversions, SlotsCarryTheirConversions) {
  struct Expect {
    ggml_type id;
    bool to, from;
  };
  // Types 9 and 15 have an encoder but no decoder, so code that uses the table must test to_float
  // before calling it.
  const Expect cases[] = {{6, true, true},   {7, true, true},   {8, true, true},   {9, false, true},
                          {10, true, true},  {11, true, true},  {12, true, true},  {13, true, true},
                          {14, true, true},  {15, false, true}, {39, true, true},  {40, true, true},
                          {42, true, true},  {46, true, true}};
  for (const Expect& e : cases) {
    SCOPED_TRACE(e.id);
    EXPECT_EQ(block_formats[e.id].to_float != nullptr, e.to);
    EXPECT_EQ(block_formats[e.id].from_float != nullptr, e.from);
  }
}

// Round trip through from_float and to_float: the relative RMS error stays
// within what the format's bit budget allows.
struct RoundTripCase {
  ggml_type id;
  // Upper bound on the root of the summed squared error over the summed squared input, so it does
  // not depend on the input's overall size.
  double max_rel_rms;
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, ErrorStaysWithinTheFormatsResolution) {
  const RoundTripCase c = GetParam();
  const BlockFormat& f = block_formats[c.id];
  // 1024 values are a whole number of blocks for the block lengths of 32, 64, 128 and 256 used in
  // this suite.
  const std::size_t n = 4 * 256;
  const std::vector<float> x = gaussian(n, 11 + c.id);
  // One byte beyond the encoded row serves as a guard against writes past the end; the decoded
  // vector below has a similar extra element.
  std::vector<std::uint8_t> blocks(block_row_bytes(c.id, n) + 1, 0xAB);
  f.from_float(x.data(), blocks.data(), static_cast<std::int64_t>(n));
  EXPECT_EQ(blocks.back(), 0xAB) << "wrote past the last block";
  std::vector<float> y(n + 1, 12345.0f);
  f.to_float(blocks.data(), y.data(), static_cast<std::int64_t>(n));
  EXPECT_EQ(y.back(), 12345.0f);
  double err = 0, ref = 0;
  for (std::size_t i = 0; i < n; ++i) {
    err += (x[i] - y[i]) * (x[i] - y[i]);
    ref += x[i] * x[i];
  }
  EXPECT_LT(std::sqrt(err / ref), c.max_rel_rms);
}

// Types 9 and 15 are left out because they cannot be decoded. The loose 0.75 for type 42 fits its
// encoder, which yields only -d, 0 and d with d the block's largest magnitude, so values under
// about half the maximum turn into zero.
INSTANTIATE_TEST_SUITE_P(Types, RoundTrip,
                         ::testing::Values(RoundTripCase{6, 0.05}, RoundTripCase{7, 0.05}, RoundTripCase{8, 0.01},
                                           RoundTripCase{10, 0.45}, RoundTripCase{11, 0.2}, RoundTripCase{12, 0.1},
                                           RoundTripCase{13, 0.05}, RoundTripCase{14, 0.03}, RoundTripCase{39, 0.2},
                                           RoundTripCase{40, 0.15}, RoundTripCase{42, 0.75}, RoundTripCase{46, 0.05}),
                         [](const auto& info) { return std::string(block_type_name(info.param.id)); });

// A block is a half scale and 16 bytes of two-bit codes for 64 values. The scale is the largest
// magnitude, 3, and codes 0, 1 and 2 stand for -d, 0 and d; 1.4 / 3 is about 0.47, which rounds to
// zero.
TEST(ReferenceQ2_0, CodesAndDecoding) {
  std::vector<float> x(64, 0.0f);
  x[0] = -3.0f;
  x[1] = 0.0f;
  x[2] = 1.4f;
  x[3] = 3.0f;
  std::vector<std::uint8_t> b(18);
  reference::q2_0_from_float(x.data(), b.data(), 64);
  EXPECT_EQ(half_to_float(u16_at(b, 0)), 3.0f);
  // The first value takes the lowest bits, so codes 0, 1, 1, 2 give 0x94.
  EXPECT_EQ(b[2], 0 | (1 << 2) | (1 << 4) | (2 << 6));
  for (int i = 3; i < 18; ++i) EXPECT_EQ(b[i], 0x55) << i;  // zeros code as 1
  std::vector<float> y(64);
  reference::q2_0_to_float(b.data(), y.data(), 64);
  EXPECT_EQ(y[0], -3.0f);
  EXPECT_EQ(y[1], 0.0f);
  EXPECT_EQ(y[2], 0.0f);
  EXPECT_EQ(y[3], 3.0f);

  std::fill(x.begin(), x.end(), 0.0f);
  reference::q2_0_from_float(x.data(), b.data(), 64);
  EXPECT_EQ(u16_at(b, 0), 0);
  // Byte 5 is the fourth code byte, holding values 12 to 15. It is set by hand because code 3 is
  // absent from the encoder's output checked above.
  b[5] = 0xFF;
  std::uint16_t d = float_to_half(0.5f);
  std::memcpy(b.data(), &d, 2);
  reference::q2_0_to_float(b.data(), y.data(), 64);
  EXPECT_EQ(y[0], 0.0f);
  for (int j = 12; j < 16; ++j) EXPECT_EQ(y[j], 1.0f);  // code 3 reads as 2d
}

// Four scale bytes precede 32 bytes of four-bit codes, one scale per 16 values. The largest
// magnitude 6 equals the largest code value, so the group's scale is 1.0, which is 0x38 as an
// eight-bit float.
TEST(ReferenceNvfp4, ScaleAndCodes) {
  std::vector<float> x(64, 0.0f);
  x[0] = 6.0f;
  x[1] = -0.25f;
  x[2] = -6.0f;
  std::vector<std::uint8_t> b(36);
  reference::nvfp4_from_float(x.data(), b.data(), 64);
  EXPECT_EQ(b[0], 0x38);
  EXPECT_EQ(b[1], 0x00);  // an all-zero group
  EXPECT_EQ(b[4] & 0x0F, 7);
  EXPECT_EQ(b[5] & 0x0F, 0);    // halfway between 0 and -0.5: the first code wins
  EXPECT_EQ(b[6] & 0x0F, 15);
  std::vector<float> y(64);
  reference::nvfp4_to_float(b.data(), y.data(), 64);
  EXPECT_EQ(y[0], 6.0f);
  EXPECT_EQ(y[2], -6.0f);
  // Sign bit of the scale ignored; 0x80 and 0xFF (0x7F after the sign) read as zero.
  std::vector<std::uint8_t> c = b;
  c[0] = 0xB8;
  reference::nvfp4_to_float(c.data(), y.data(), 64);
  EXPECT_EQ(y[0], 6.0f);
  for (std::uint8_t s : {std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
    c[0] = s;
    reference::nvfp4_to_float(c.data(), y.data(), 64);
    // Only the first scale was changed, so the check stops at the 16 values it governs.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(y[i], 0.0f);
  }
}

// Four scale bytes, one per 32 values, precede 128 element bytes. The scale is a power of two with
// bias 127: 448 is the largest element and fits at 2^0, while 449 does not and pushes its
// sub-block to 128, a factor of 2.
TEST(ReferenceMxfp8, ScaleBytesAndElements) {
  std::vector<float> x(128, 0.0f);
  x[0] = 448.0f;
  x[32] = 449.0f;
  x[64] = -1.0f;
  std::vector<std::uint8_t> b(132);
  reference::mxfp8_from_float(x.data(), b.data(), 128);
  EXPECT_EQ(b[0], 127);
  EXPECT_EQ(b[4], 0x7E);
  EXPECT_EQ(b[1], 128);
  EXPECT_EQ(b[3], 0);       // all-zero sub-block
  EXPECT_EQ(b[4 + 65], 0);  // a zero never takes the sign bit
  EXPECT_EQ(b[4 + 64] & 0x80, 0x80);
  std::vector<float> y(128);
  // 0xFF as a scale byte zeroes its whole sub-block, whereas the two element bytes set next zero
  // only themselves; value 0 beside them must still decode to 448.
  b[1] = 0xFF;
  b[4 + 5] = 0x7F;
  b[4 + 6] = 0xFF;
  reference::mxfp8_to_float(b.data(), y.data(), 128);
  EXPECT_EQ(y[0], 448.0f);
  EXPECT_EQ(y[5], 0.0f);
  EXPECT_EQ(y[6], 0.0f);
  for (int i = 32; i < 64; ++i) EXPECT_EQ(y[i], 0.0f);
  EXPECT_EQ(y[64], -1.0f);
}

// One scale byte and 16 bytes of codes hold 32 values. The byte uses the same bias of 127, so a
// maximum of 6 needs no scaling and takes code 7.
TEST(ReferenceMxfp4, ScaleExponentAndClamp) {
  std::vector<float> x(32, 0.0f);
  x[0] = 6.0f;
  std::vector<std::uint8_t> b(17);
  reference::mxfp4_from_float(x.data(), b.data(), 32);
  EXPECT_EQ(b[0], 127);
  EXPECT_EQ(b[1] & 0x0F, 7);
  std::vector<float> y(32);
  reference::mxfp4_to_float(b.data(), y.data(), 32);
  EXPECT_EQ(y[0], 6.0f);
  // Tiny and non-finite blocks still encode to a valid scale byte.
  x[0] = 1e-42f;
  reference::mxfp4_from_float(x.data(), b.data(), 32);
  EXPECT_EQ(b[0], 0);
  // Infinity is clamped to 254, so the encoder does not emit 255; the tiny and the all-zero block
  // end at the other limit, 0.
  x[0] = INFINITY;
  reference::mxfp4_from_float(x.data(), b.data(), 32);
  EXPECT_EQ(b[0], 254);
  x[0] = 0.0f;
  reference::mxfp4_from_float(x.data(), b.data(), 32);
  EXPECT_EQ(b[0], 0);
}

// Q8_0: d = amax / 127 (a NaN does not count), codes round halves away from zero.
TEST(ReferenceQ8_0, HalvesRoundAwayFromZeroAndTheMaximumSkipsNan) {
  std::vector<float> x(64, 0.0f);
  // Adding 0.5 to this float rounds up to exactly 1.0, so rounding by floor(x + 0.5) would give 1
  // where 0 is expected.
  const float below_half = 0.49999997f;  // the float just below 0.5
  // The last entry, -127, is the largest magnitude and makes d exactly 1, so the other inputs are
  // their own unrounded codes.
  const float in[] = {2.5f, -2.5f, 0.5f, -0.5f, below_half, -below_half, 126.5f, -1.5f, 3.25f, -127.0f};
  for (int i = 0; i < 10; ++i) x[static_cast<std::size_t>(i)] = in[i];
  x[20] = NAN;
  for (int i = 32; i < 64; ++i) x[static_cast<std::size_t>(i)] = 0.25f * static_cast<float>(i - 48);  // amax 4
  x[33] = NAN;
  std::vector<std::uint8_t> b(2 * 34);
  reference::q8_0_from_float(x.data(), b.data(), 64);
  EXPECT_EQ(half_to_float(u16_at(b, 0)), 1.0f);
  const int want[] = {3, -3, 1, -1, 0, 0, 127, -2, 3, -127};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(static_cast<std::int8_t>(b[2 + i]), want[i]) << i;
  EXPECT_EQ(u16_at(b, 34), float_to_half(4.0f / 127.0f));
  // Value 0.25 k under id = 127 / 4: k = 2 gives 15.875 -> 16, k = -2 gives -16, k = -16 gives -127.
  EXPECT_EQ(static_cast<std::int8_t>(b[36 + 50 - 32]), 16);
  EXPECT_EQ(static_cast<std::int8_t>(b[36 + 46 - 32]), -16);
  EXPECT_EQ(static_cast<std::int8_t>(b[36 + 0]), -127);
}

// Block 0 holds a NaN, block 1 an infinity, block 2 only zeros. Here a NaN marks the whole block,
// with NaN in both header halves and zero codes, whereas the Q8_0 encoder skips it when finding
// the maximum.
TEST(ReferenceQ8_1, NanInfinityAndZeroBlocks) {
  std::vector<float> x(96, 0.5f);
  x[3] = NAN;
  x[32] = INFINITY;
  for (int i = 64; i < 96; ++i) x[i] = 0.0f;
  std::vector<std::uint8_t> b(3 * 36);
  reference::q8_1_from_float(x.data(), b.data(), 96);
  EXPECT_EQ(u16_at(b, 0), 0x7E00);
  EXPECT_EQ(u16_at(b, 2), 0x7E00);
  for (int i = 4; i < 36; ++i) EXPECT_EQ(b[i], 0);
  // The scale saturates at the largest finite half instead of becoming infinite, so 0.5 in the
  // same block falls to code 0 and the infinity to 127.
  EXPECT_EQ(half_to_float(u16_at(b, 36)), 65504.0f);
  EXPECT_EQ(static_cast<std::int8_t>(b[36 + 4]), 127);
  EXPECT_EQ(static_cast<std::int8_t>(b[36 + 5]), 0);
  EXPECT_EQ(u16_at(b, 72), 0);
  EXPECT_EQ(u16_at(b, 74), 0);
}

TEST(ReferenceQ8_K, BlockSumsZeroAndNanBlocks) {
  // Three blocks: the first stays random, the second is cleared, and index 600 puts a NaN in the
  // third.
  std::vector<float> x = gaussian(3 * 256, 5);
  for (int i = 256; i < 512; ++i) x[i] = 0.0f;
  x[600] = NAN;
  std::vector<std::uint8_t> b(3 * 292);
  reference::q8_K_from_float(x.data(), b.data(), 3 * 256);
  float d;
  std::memcpy(&d, b.data(), 4);
  EXPECT_GT(d, 0.0f);
  int qmin = 0;
  for (int i = 0; i < 16; ++i) {
    int s = 0;
    for (int j = 0; j < 16; ++j) {
      const int q = static_cast<std::int8_t>(b[4 + 16 * i + j]);
      s += q;
      qmin = std::min(qmin, q);
      // Rounding to the nearest code is off by at most half a step; the small excess over 0.5
      // leaves room for float error.
      EXPECT_NEAR(q * d, x[16 * i + j], d * 0.5001f);
    }
    std::int16_t stored;
    std::memcpy(&stored, b.data() + 260 + 2 * i, 2);
    EXPECT_EQ(stored, s);
  }
  EXPECT_GE(qmin, -128);
  std::memcpy(&d, b.data() + 292, 4);
  EXPECT_EQ(d, 0.0f);
  // A zero block must also have its codes and stored sums cleared, not just its scale.
  for (int i = 292 + 4; i < 2 * 292; ++i) EXPECT_EQ(b[i], 0);
  std::memcpy(&d, b.data() + 584, 4);
  EXPECT_TRUE(std::isnan(d));
}

// Hand-built blocks pin down the scale packing of the K formats.
TEST(ReferenceKQuants, Q4KScaleBytesWithTopBits) {
  // 144 bytes are two halves, 12 scale bytes and 128 code bytes.
  std::vector<std::uint8_t> b(144, 0);
  const std::uint16_t one = float_to_half(1.0f);
  std::memcpy(b.data(), &one, 2);
  std::memcpy(b.data() + 2, &one, 2);
  // 0xC0 sets only the two top bits of the first eight scale bytes. Scales and minimums 0..3 read
  // the low six bits and are 0; entries 4..7 take those top bits and become 3 << 4 = 48. Code 2 at
  // value 160 thus decodes to 96 - 48 = 48.
  for (int i = 0; i < 8; ++i) b[4 + i] = 0xC0;
  for (int i = 0; i < 128; ++i) b[16 + i] = 0x21;  // low nibble 1, high nibble 2
  std::vector<float> y(256);
  reference::q4_K_to_float(b.data(), y.data(), 256);
  for (int v = 0; v < 128; ++v) EXPECT_EQ(y[v], 0.0f) << v;  // scale 0, min 0
  EXPECT_EQ(y[128], 48.0f * 1 - 48.0f);                      // value 128: chunk 2 low nibble
  EXPECT_EQ(y[160], 48.0f * 2 - 48.0f);                      // value 160: chunk 2 high nibble
}

TEST(ReferenceKQuants, Q3KSixteenDistinctScales) {
  std::vector<std::uint8_t> b(110, 0);
  const std::uint16_t one = float_to_half(1.0f);
  std::memcpy(b.data() + 108, &one, 2);
  std::memset(b.data(), 0xFF, 32);  // every mask bit set: q = low
  std::memset(b.data() + 32, 0x55, 64);  // every low value 1
  // Scale i stored as 32 + i - 8 (signed scale i - 8), through the packing table.
  std::uint8_t* s = b.data() + 96;
  // Scale 5 as an example: v = 29 splits into low 13 and high 1, with j = 1 and row = 1, so 13
  // goes into the low nibble of s[5] and 1 into bits 2 and 3 of s[9]. Values 80 to 95 then decode
  // to -3.
  for (int i = 0; i < 16; ++i) {
    const int v = 32 + i - 8;
    const int j = i & 3, row = i >> 2;
    const int low = v & 15, high = v >> 4;
    if (row == 0) s[j] |= low;
    if (row == 1) s[4 + j] |= low;
    if (row == 2) s[j] |= low << 4;
    if (row == 3) s[4 + j] |= low << 4;
    s[8 + j] |= high << (2 * row);
  }
  std::vector<float> y(256);
  reference::q3_K_to_float(b.data(), y.data(), 256);
  // With all codes equal to 1 and d = 1, the output is the scale itself. The sixteen scales
  // differ, from -8 to 7, so swapping any two of them would show.
  for (int v = 0; v < 256; ++v) EXPECT_EQ(y[v], static_cast<float>(v / 16 - 8)) << v;
}

}  // namespace
}  // namespace trevik::kernels::cpu
