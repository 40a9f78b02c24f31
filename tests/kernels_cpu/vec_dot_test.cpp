// Single-row dot products and activation quantizers of the type-traits tables.

#include <gtest/gtest.h>

#include "kernels/cpu/cpu_features.h"
#include "kernels/cpu/isa.h"
#include "kernels/cpu/mxfp8.h"
#include "kernels/cpu/quant_rows.h"
#include "test_support.h"

namespace trevik::kernels::cpu {
namespace {

using namespace test;

// Checks the single-row dot products and quantizers of each instruction-set table against
// separately computed results, mostly bit for bit. A Table row pairs a lookup from type to traits
// with a processor check; the fixture skips the row's tests when that check fails and otherwise
// reaches the code under test through pick. The dot tests quantize a random activation, then
// compare with the row kernels or with accumulators rebuilt in scalar code, where the order of
// float operations matters. The quantizer tests feed chosen values and read the block bytes back.
struct Table {
  const char* name;
  const CpuTypeTraits* (*pick)(ggml_type);
  bool (*available)();
};


const Table tables[] = {{"avx2", cpu_type_traits_avx2, have_avx2}, {"avx512", cpu_type_traits_avx512, have_avx512}};

class Tables : public ::testing::TestWithParam<Table> {
 protected:
  void SetUp() override {
    if (!GetParam().available()) GTEST_SKIP() << "this processor lacks the " << GetParam().name << " level";
  }
  // The start value of -123 keeps an entry that writes no result from passing where 0 is expected.
  float dot(ggml_type t, int n, const void* w, const void* a) {
    float s = -123.0f;
    GetParam().pick(t)->vec_dot(n, &s, 0, w, 0, a, 0, 1);
    return s;
  }
};

// The frame's types: the single-row body gives the one-activation frame's bits.
TEST_P(Tables, FrameTypesGiveTheFramesBits) {
  std::mt19937 rng(12);
  for (ggml_type t : {6, 7, 8, 10, 11, 12, 13, 14}) {
    SCOPED_TRACE(t);
    const ggml_type act = GetParam().pick(t)->vec_dot_type;
    // Both block counts are odd, so a body that takes blocks in pairs also meets a single last
    // one.
    const int n = block_size(t) == 32 ? 32 * 7 : 256 * 3;
    const auto w = random_weights(t, static_cast<std::size_t>(n) / block_size(t), rng);
    const auto a = quantize_activation(act, random_floats(n, rng));
    float frame = 0.0f;
    float* outs[1] = {&frame};
    const void* acts[1] = {a.data()};
    quant_rows(t, w.data(), w.size(), n, acts, 1, outs, 0, 1);
    EXPECT_TRUE(same_bits(dot(t, n, w.data(), a.data()), frame));
    // One value short of a block (31 or 255) leaves no whole block, and the result must be exactly
    // +0.
    EXPECT_TRUE(same_bits(dot(t, static_cast<int>(block_size(t)) - 1, w.data(), a.data()), 0.0f));
  }
}

TEST_P(Tables, FourBitAndTwoBitBodiesMatchTheirModels) {
  std::mt19937 rng(5);
  // Twice the 4-bit float values, so products with int8 stay whole numbers. The scales make up for
  // it: a factor 0.5 for NVFP4, an exponent offset of 128 for MXFP4.
  static const int fp4[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};
  // NVFP4: two accumulators (AVX2) or one of 16 lanes (AVX-512); both end in the same sums.
  {
    const int nb = 5, n = 64 * nb;
    auto w = random_weights(40, nb, rng);
    // Puts two edge cases into the first block's scales: 0x7F counts as 0, and 0x88 loses its top
    // bit and acts as 0x08.
    w[1] = 0x7F;
    w[2] = 0x88;
    const auto a = quantize_activation(8, random_floats(n, rng));
    float A[8] = {}, B[8] = {}, W[16] = {};
    for (int b = 0; b < nb; ++b) {
      const std::uint8_t* wb = w.data() + 36 * b;
      for (int k = 0; k < 4; ++k) {
        const std::uint8_t* ab = a.data() + 68 * b + 34 * (k / 2);
        const std::uint8_t c = wb[k] & 0x7F;
        const float D = c == 0x7F ? 0.0f : e4m3_to_float(c) * 0.5f;
        const float f = D * half_at(ab);
        for (int j = 0; j < 4; ++j) {
          int p = 0;
          for (int i = 4 * j; i < 4 * j + 4; ++i) {
            // Eight bytes hold a group of 16 values, low nibbles first: i = 10 is the high nibble
            // of the group's byte 2.
            const std::uint8_t byte = wb[4 + 8 * k + i % 8];
            p += fp4[i < 8 ? byte & 15 : byte >> 4] * static_cast<std::int8_t>(ab[2 + 16 * (k % 2) + i]);
          }
          float* acc = (k % 2 == 0) ? A : B;
          // fmaf rounds once; a separate multiply and add could differ in the last bit.
          acc[4 * (k / 2) + j] = std::fmaf(f, static_cast<float>(p), acc[4 * (k / 2) + j]);
          W[4 * k + j] = std::fmaf(f, static_cast<float>(p), W[4 * k + j]);
        }
      }
    }
    // AVX2: R8(B + A); AVX-512: R16 of the one 16-lane accumulator.
    float sum[8], wide[8];
    // Both foldings add the same four group sums per lane, but as (k1 + k0) + (k3 + k2) for AVX2
    // and (k0 + k2) + (k1 + k3) for AVX-512. Float addition is not associative, so each level
    // needs its own expected bits.
    for (int i = 0; i < 8; ++i) {
      sum[i] = B[i] + A[i];
      wide[i] = W[i] + W[i + 8];
    }
    const bool is512 = std::string(GetParam().name) == "avx512";
    EXPECT_TRUE(same_bits(dot(40, n, w.data(), a.data()), is512 ? hsum8(wide) : hsum8(sum)));
    double ref, mag;
    double_dot(40, w.data(), 8, a.data(), n, &ref, &mag);
    // The tolerance scales with the sum of term magnitudes, because the dot product itself may
    // cancel to nearly 0.
    EXPECT_NEAR(dot(40, n, w.data(), a.data()), ref, 1e-5 * mag);
  }
  // MXFP4: blocks in pairs, an odd last block in scalar integers.
  for (int nb : {4, 5}) {
    const int n = 32 * nb;
    auto w = random_weights(39, nb, rng);
    // Keeps the scales moderate: byte 120 + b becomes 2^(b - 8) in f. The zero for w[0] must
    // follow this loop, which writes that byte too.
    for (int b = 0; b < nb; ++b) w[17 * b] = static_cast<std::uint8_t>(120 + b);
    w[0] = 0;  // the subnormal scale 2^-128
    const auto a = quantize_activation(8, random_floats(n, rng));
    float A[8] = {}, B[8] = {}, tail = 0.0f;
    for (int b = 0; b < nb; ++b) {
      const std::uint8_t* wb = w.data() + 17 * b;
      const std::uint8_t* ab = a.data() + 34 * b;
      const float f = std::ldexp(1.0f, wb[0] - 128) * half_at(ab);
      int lanes[8] = {}, total = 0;
      for (int i = 0; i < 32; ++i) {
        const int v = fp4[i < 16 ? wb[1 + i] & 15 : wb[1 + i - 16] >> 4] * static_cast<std::int8_t>(ab[2 + i]);
        lanes[i / 4] += v;
        total += v;
      }
      // With nb = 5, block 4 skips the lanes: its integer total is scaled once and added after the
      // horizontal sum.
      if (b == nb - 1 && nb % 2 == 1) {
        tail = static_cast<float>(total) * f;
        continue;
      }
      float* acc = b % 2 == 0 ? A : B;
      for (int j = 0; j < 8; ++j) acc[j] = std::fmaf(f, static_cast<float>(lanes[j]), acc[j]);
    }
    float sum[8];
    for (int i = 0; i < 8; ++i) sum[i] = B[i] + A[i];
    const float expect = nb % 2 ? hsum8(sum) + tail : hsum8(sum);
    EXPECT_TRUE(same_bits(dot(39, n, w.data(), a.data()), expect)) << nb;
    double ref, mag;
    double_dot(39, w.data(), 8, a.data(), n, &ref, &mag);
    EXPECT_NEAR(dot(39, n, w.data(), a.data()), ref, 1e-5 * mag);
  }
  // Q2_0: scalar, the same entry in both tables.
  {
    const int nb = 3, n = 64 * nb;
    auto w = random_weights(42, nb, rng);
    const auto a = quantize_activation(8, random_floats(n, rng));
    float sum = 0.0f;
    for (int b = 0; b < nb; ++b) {
      int i[2] = {};
      // Four codes share a byte, and code minus 1 gives -1 to 2. For v = 37 that is code byte 9,
      // shift 2, and value 5 of the second activation block.
      for (int v = 0; v < 64; ++v)
        i[v / 32] += (((w[18 * b + 2 + v / 4] >> (2 * (v % 4))) & 3) - 1) *
                     static_cast<std::int8_t>(a[68 * b + 34 * (v / 32) + 2 + v % 32]);
      float t = 0.0f;
      t = t + half_at(a.data() + 68 * b) * static_cast<float>(i[0]);
      t = t + half_at(a.data() + 68 * b + 34) * static_cast<float>(i[1]);
      sum = sum + half_at(w.data() + 18 * b) * t;
    }
    EXPECT_TRUE(same_bits(dot(42, n, w.data(), a.data()), sum));
  }
}

TEST_P(Tables, Mxfp8BodyGivesTheRowKernelsBits) {
  std::mt19937 rng(8);
  const int nb = 33, n = 128 * nb;  // two staging chunks: 32 blocks, then 1
  const auto w = random_weights(46, nb, rng);
  const auto a = quantize_activation(8, random_floats(n, rng));
  std::vector<float> prep(static_cast<std::size_t>(nb) * 144);
  const bool wide = std::string(GetParam().name) == "avx512";
  (wide ? avx512::mxfp8_prepare_activation : avx2::mxfp8_prepare_activation)(n, a.data(), prep.data());
  const float* acts[1] = {prep.data()};
  float row = 0.0f;
  float* outs[1] = {&row};
  (wide ? avx512::mxfp8_rows : avx2::mxfp8_rows)(n, w.data(), w.size(), acts, 1, outs, 0, 1);
  // vec_dot takes the quantized row while the row kernel took prepared floats, so this also covers
  // the preparation inside vec_dot.
  EXPECT_TRUE(same_bits(dot(46, n, w.data(), a.data()), row));
  EXPECT_TRUE(same_bits(dot(46, 127, w.data(), a.data()), 0.0f));
}

TEST_P(Tables, Q8_0QuantizerRoundsToEven) {
  std::vector<float> x(64, 0.0f);
  // Makes the scale 127 / 127 = 1, so the ties below reach the rounding step unchanged; rounding
  // away from zero would give 3 and -3 for 2.5 and -2.5.
  x[0] = 127.0f;
  x[1] = 2.5f;
  x[2] = 3.5f;
  x[3] = -2.5f;
  std::vector<std::uint8_t> b(68, 0xEE);
  GetParam().pick(8)->from_float(x.data(), b.data(), 40);  // 40 values: one block
  EXPECT_EQ(half_at(b.data()), 1.0f);
  EXPECT_EQ(static_cast<std::int8_t>(b[3]), 2);
  EXPECT_EQ(static_cast<std::int8_t>(b[4]), 4);
  EXPECT_EQ(static_cast<std::int8_t>(b[5]), -2);
  // The 8 values past the first block must write nothing.
  EXPECT_EQ(b[34], 0xEE);
  GetParam().pick(8)->from_float(x.data() + 32, b.data(), 32);
  EXPECT_EQ(half_at(b.data()), 0.0f);
  for (int i = 2; i < 34; ++i) EXPECT_EQ(b[i], 0);
}

TEST_P(Tables, Q8_1QuantizerGuardsItsBlocks) {
  std::vector<float> x(128, 0.25f);
  x[5] = NAN;
  // The peak asks for a scale of 70000, above the largest finite half, 65504.
  for (int i = 32; i < 64; ++i) x[i] = (i % 2 ? 1.0f : -1.0f) * 127.0f * 70000.0f * (i == 33 ? 1.0f : 0.5f);
  for (int i = 64; i < 96; ++i) x[i] = 0.0f;
  std::vector<std::uint8_t> b(4 * 36);
  GetParam().pick(9)->from_float(x.data(), b.data(), 128);
  std::uint16_t d, s;
  std::memcpy(&d, b.data(), 2);
  std::memcpy(&s, b.data() + 2, 2);
  // Compared as bits, since a NaN is unequal even to itself.
  EXPECT_EQ(d, 0x7E00);
  EXPECT_EQ(s, 0x7E00);
  for (int i = 4; i < 36; ++i) EXPECT_EQ(b[i], 0);
  const std::uint8_t* c = b.data() + 36;
  EXPECT_EQ(half_at(c), 65504.0f);
  EXPECT_EQ(static_cast<std::int8_t>(c[4 + 1]), 127);  // 127 x 70000 / 65504 clamps
  EXPECT_EQ(static_cast<std::int8_t>(c[4 + 0]), -68);  // -63.5 x 70000 / 65504 = -67.86
  // The codes add up to 127 + 15 x 68 - 16 x 68 = 59, and 59 x 65504 is again out of range, so the
  // sum field is clamped too.
  EXPECT_EQ(std::fabs(half_at(c + 2)), 65504.0f);
  const std::uint8_t* z = b.data() + 72;
  EXPECT_EQ(half_at(z), 0.0f);
  EXPECT_EQ(half_at(z + 2), 0.0f);
  const std::uint8_t* last = b.data() + 108;  // a normal neighbour
  EXPECT_EQ(half_at(last), half_to_float(float_to_half(0.25f / 127.0f)));
  EXPECT_EQ(static_cast<std::int8_t>(last[4]), 127);
  // The sum is about 8, where neighbouring halves lie up to 0.0078 apart, hence the loose bound.
  EXPECT_NEAR(half_at(last + 2), 32 * 127 * half_at(last), 0.01);
}

// The row names label the instances, and the tests also compare them with "avx512" to choose the
// expected result, so renaming a row needs care.
INSTANTIATE_TEST_SUITE_P(Builds, Tables, ::testing::ValuesIn(tables),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace trevik::kernels::cpu
