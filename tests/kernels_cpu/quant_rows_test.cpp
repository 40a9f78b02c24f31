// The multi-activation frame and its row kernels against a scalar model of
// their order of operations (bit for bit) and a double-precision dot product
// of the reference-decoded blocks.

#include "kernels/cpu/quant_rows.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace trevik::kernels::cpu {
namespace {

using namespace test;

// One weight block decoded to integers: value v = d x sc[v] x q[v] (- mins).
struct IntBlock {
  // Codes after any zero-point shift, so they may be negative. Block formats of 32 values fill
  // only the first 32 entries; the rest stay zero from the value-initialisation in decode.
  int q[256];
  // The sub-block scale is repeated for its values, so model can multiply without knowing how long
  // a sub-block is. It is 1 where the format has no sub-block scales, and can be negative for
  // types 11 and 14.
  int sc[256];
  // One minimum per sub-block, not per value: 16 entries for type 10, the first 8 for types 12 and
  // 13, zero for the others.
  int mn[16];
  // dmin is nonzero only for types 7, 10, 12 and 13. Its sign convention differs: model adds the
  // type 7 term but subtracts the other three.
  float d, dmin;
};

// Reads the six-bit scale or minimum k (0 to 7) from the 12 packed bytes at s. Entries 0 to 3 sit
// whole in the low six bits of a byte. Entries 4 to 7 are split: four low bits in a nibble of
// bytes 8 to 11, two high bits on top of an earlier byte. For scale 5, s[9] = 0x02 and s[1] = 0xC0
// give 2 | (3 << 4) = 50.
int scale6_q4k(const std::uint8_t* s, int k, bool min) {
  if (k < 4) return (min ? s[k + 4] : s[k]) & 63;
  if (!min) return (s[k + 4] & 15) | ((s[k - 4] >> 6) << 4);
  return (s[k + 4] >> 4) | ((s[k] >> 6) << 4);
}

// Unpacks one block value by value with index arithmetic, so that model has a plain counterpart to
// the kernels' unpacking. An unlisted type returns an all-zero block.
IntBlock decode(ggml_type t, const std::uint8_t* w) {
  IntBlock b{};
  switch (t) {
    case 8:
      b.d = half_at(w);
      for (int v = 0; v < 32; ++v) b.q[v] = static_cast<std::int8_t>(w[2 + v]), b.sc[v] = 1;
      break;
    case 6:
    case 7: {
      // Type 7 has a second half-precision field, its minimum, so the fifth-bit mask and the
      // nibbles after it start two bytes later than in type 6.
      const int base = t == 6 ? 2 : 4;
      std::uint32_t qh;
      // The mask can start at byte 2 of the block, so it is copied rather than read through a
      // 32-bit pointer. Bit v of it is the fifth bit of value v.
      std::memcpy(&qh, w + base, 4);
      b.d = half_at(w);
      b.dmin = t == 7 ? half_at(w + 2) : 0.0f;
      for (int v = 0; v < 32; ++v) {
        const std::uint8_t byte = w[base + 4 + v % 16];
        const int nib = v < 16 ? byte & 15 : byte >> 4;
        // Type 6 codes are centred, turning 0..31 into -16..15. Type 7 keeps 0..31 because dmin
        // carries its offset.
        b.q[v] = (nib | static_cast<int>(((qh >> v) & 1) << 4)) - (t == 6 ? 16 : 0);
        b.sc[v] = 1;
      }
      break;
    }
    case 10:
      b.d = half_at(w + 80);
      b.dmin = half_at(w + 82);
      for (int v = 0; v < 256; ++v) {
        // Each half of 128 values occupies 32 bytes, with four values that lie 32 apart sharing a
        // byte. Value 170 is in half 1 at position 42, so it comes from byte 16 + 32 + 10 = 58,
        // shifted right by 2.
        b.q[v] = (w[16 + 32 * (v / 128) + v % 32] >> (2 * ((v % 128) / 32))) & 3;
        // One byte serves 16 values: the low nibble is the scale, the high nibble the minimum read
        // below.
        b.sc[v] = w[v / 16] & 15;
      }
      for (int i = 0; i < 16; ++i) b.mn[i] = w[i] >> 4;
      break;
    case 11: {
      b.d = half_at(w + 108);
      const std::uint8_t* s = w + 96;
      int scale[16];
      // The sixteen six-bit scales are scattered: the low four bits fill the nibbles of s[0..7],
      // and the top two come from s[8..11], one bit pair per group of four scales. For scale 9 (j
      // = 1) that means the high nibble of s[1] and bits 4 and 5 of s[9].
      for (int j = 0; j < 4; ++j) {
        scale[j] = (s[j] & 15) | ((s[8 + j] & 3) << 4);
        scale[4 + j] = (s[4 + j] & 15) | (((s[8 + j] >> 2) & 3) << 4);
        scale[8 + j] = (s[j] >> 4) | (((s[8 + j] >> 4) & 3) << 4);
        scale[12 + j] = (s[4 + j] >> 4) | (((s[8 + j] >> 6) & 3) << 4);
      }
      for (int v = 0; v < 256; ++v) {
        const int low = (w[32 + 32 * (v / 128) + v % 32] >> (2 * ((v % 128) / 32))) & 3;
        // The third bit of the code lives in a separate 32-byte mask, transposed so that value 70
        // is bit 2 of byte 6.
        const bool high = (w[v % 32] >> (v / 32)) & 1;
        // A set bit adds 4 and the format subtracts 4, so the two cancel: the code is 0..3 with
        // the bit set and -4..-1 without it.
        b.q[v] = high ? low : low - 4;
        // Scales are stored with an offset of 32, giving -32..31 after the subtraction.
        b.sc[v] = scale[v / 16] - 32;
      }
      break;
    }
    case 12:
    case 13: {
      b.d = half_at(w);
      b.dmin = half_at(w + 2);
      // Type 13 puts 32 bytes of fifth bits ahead of the nibbles, which moves them from byte 16 to
      // byte 48.
      const int qs = t == 12 ? 16 : 48;
      for (int v = 0; v < 256; ++v) {
        // Runs of 64 values share 32 bytes, the first 32 values in the low nibbles and the next 32
        // in the high ones. Value 100 is the high nibble of byte qs + 32 + 4.
        const std::uint8_t byte = w[qs + 32 * (v / 64) + v % 32];
        int q = (v % 64) < 32 ? byte & 15 : byte >> 4;
        if (t == 13) q |= ((w[16 + v % 32] >> (v / 32)) & 1) << 4;
        b.q[v] = q;
        b.sc[v] = scale6_q4k(w + 4, v / 32, false);
      }
      for (int k = 0; k < 8; ++k) b.mn[k] = scale6_q4k(w + 4, k, true);
      break;
    }
    case 14:
      b.d = half_at(w + 208);
      for (int v = 0; v < 256; ++v) {
        // The low four bits and the high two bits are packed with different periods, 64 and 32
        // values, within a half of 128. Value 200 has h = 1 and r = 72: its low part is the high
        // nibble of byte 72, its high part is byte 168 shifted right by 4.
        const int h = v / 128, r = v % 128;
        const std::uint8_t lb = w[64 * h + r % 64];
        const int low = r < 64 ? lb & 15 : lb >> 4;
        const int high = (w[128 + 32 * h + r % 32] >> (2 * (r / 32))) & 3;
        // Six-bit codes 0..63 are centred to -32..31.
        b.q[v] = (low | (high << 4)) - 32;
        b.sc[v] = static_cast<std::int8_t>(w[192 + v / 16]);
      }
      break;
    default:
      break;
  }
  return b;
}

// Pairs a weight format with the activation format its kernel takes. It is both the test parameter
// and the table model uses to find block sizes.
struct TypeCase {
  ggml_type type;
  int values;  // per block
  ggml_type act;
};

// Order matters: the QuantRows test takes entry 2 and passes type 8 to the kernels as a literal.
const TypeCase frame_types[] = {{6, 32, 8},    {7, 32, 9},    {8, 32, 8},    {10, 256, 15},
                                {11, 256, 15}, {12, 256, 15}, {13, 256, 15}, {14, 256, 15}};

// 34 is a half scale and 32 codes, 36 adds a half for the scaled sum, and 292 is a float scale,
// 256 codes and sixteen 16-bit sums. Any type other than 8 and 9 is treated as the last.
std::size_t act_block_bytes(ggml_type act) { return act == 8 ? 34 : act == 9 ? 36 : 292; }

// The kernels' documented order of operations, in scalar code.
float model(ggml_type t, const std::uint8_t* row, int nb, const std::uint8_t* act) {
  // tc stays null for a type outside frame_types and is dereferenced in the block loop, so callers
  // must pass a listed type.
  const TypeCase* tc = nullptr;
  for (const auto& c : frame_types)
    if (c.type == t) tc = &c;
  // Partial results are kept apart because float addition is not associative: eight lanes for the
  // products, four for the type 12 minimums, and one scalar for the types 7 and 13 minimums.
  // Merging them earlier would change the last bits.
  float acc[8] = {}, accm[4] = {}, mt = 0.0f;
  for (int blk = 0; blk < nb; ++blk) {
    const IntBlock w = decode(t, row + block_bytes(t) * blk);
    const std::uint8_t* a = act + act_block_bytes(tc->act) * blk;
    const int yoff = tc->act == 8 ? 2 : 4;
    int S[8] = {};
    // Lane j takes four neighbouring values out of every 32, so value 37 lands in lane 1. These
    // sums are exact integers, so the order inside a lane does not matter; rounding starts only
    // with the float steps below.
    for (int v = 0; v < tc->values; ++v) S[(v % 32) / 4] += w.sc[v] * w.q[v] * static_cast<std::int8_t>(a[yoff + v]);
    // Only the 256-value activation format stores group sums; the array stays zero for the others,
    // whose cases do not read it.
    std::int16_t bsum[16] = {};
    if (tc->act == 15) std::memcpy(bsum, a + 260, 32);
    switch (t) {
      case 8: {
        const float D = half_at(a) * w.d;
        for (int j = 0; j < 8; ++j) acc[j] = std::fmaf(D, static_cast<float>(S[j]), acc[j]);
        break;
      }
      case 6: {
        const float D = w.d * half_at(a);
        for (int j = 0; j < 8; ++j) acc[j] = std::fmaf(D, static_cast<float>(S[j]), acc[j]);
        break;
      }
      case 7: {
        // The minimum term gathers in mt and meets the lanes only in the return statement. The
        // activation's second half already holds scale times sum, so no code sum is needed here.
        mt = mt + w.dmin * half_at(a + 2);
        const float D = w.d * half_at(a);
        for (int j = 0; j < 8; ++j) acc[j] = std::fmaf(static_cast<float>(S[j]), D, acc[j]);
        break;
      }
      case 10: {
        const float yd = f32_at(a);
        // Negating the activation scale turns the subtraction into a fused add. It goes into the
        // same lanes as the products and before them, and that order is part of the expected bits.
        const float dmin = w.dmin * -yd;
        for (int j = 0; j < 8; ++j) {
          const int M = w.mn[2 * j] * bsum[2 * j] + w.mn[2 * j + 1] * bsum[2 * j + 1];
          acc[j] = std::fmaf(dmin, static_cast<float>(M), acc[j]);
        }
        const float d = w.d * yd;
        for (int j = 0; j < 8; ++j) acc[j] = std::fmaf(d, static_cast<float>(S[j]), acc[j]);
        break;
      }
      case 11:
      case 14: {
        const float d = w.d * f32_at(a);
        for (int j = 0; j < 8; ++j) acc[j] = std::fmaf(d, static_cast<float>(S[j]), acc[j]);
        break;
      }
      case 12: {
        const float yd = f32_at(a);
        for (int j = 0; j < 4; ++j) {
          // Minimums here cover 32 values while the stored sums cover 16, so neighbours are added
          // first. With sums of real codes the pair reaches at most 32 x 128 = 4096 in magnitude,
          // well inside 16 bits.
          const auto B0 = static_cast<std::int16_t>(bsum[4 * j] + bsum[4 * j + 1]);
          const auto B1 = static_cast<std::int16_t>(bsum[4 * j + 2] + bsum[4 * j + 3]);
          const int M = w.mn[2 * j] * B0 + w.mn[2 * j + 1] * B1;
          accm[j] = std::fmaf(w.dmin * -yd, static_cast<float>(M), accm[j]);
        }
        const float d = w.d * yd;
        for (int j = 0; j < 8; ++j) acc[j] = std::fmaf(d, static_cast<float>(S[j]), acc[j]);
        break;
      }
      case 13: {
        const float dj = f32_at(a);
        int M = 0;
        // Unlike types 10 and 12, the whole block's minimum sum is formed as one integer before
        // any rounding.
        for (int i = 0; i < 8; ++i) M += w.mn[i] * static_cast<std::int16_t>(bsum[2 * i] + bsum[2 * i + 1]);
        // The two scales are multiplied first and the integer sum second; grouping the three
        // factors otherwise could round differently.
        const float tt = w.dmin * dj;
        const float u = static_cast<float>(M) * tt;
        mt = mt - u;
        const float D = w.d * dj;
        for (int j = 0; j < 8; ++j) acc[j] = std::fmaf(D, static_cast<float>(S[j]), acc[j]);
        break;
      }
      default:
        break;
    }
  }
  // The four minimum lanes are folded as 0+2 and 1+3, then added ahead of the product lanes.
  // Another pairing could change the last bit.
  if (t == 12) return ((accm[0] + accm[2]) + (accm[1] + accm[3])) + hsum8(acc);
  if (t == 7 || t == 13) return hsum8(acc) + mt;
  return hsum8(acc);
}

// act_ptrs points into the buffers owned by acts. Moving a problem keeps those buffers in place,
// but a copy's pointers would still refer to the source, so pass it by reference or move it.
struct QuantProblem {
  TypeCase tc;
  int n, rows;
  std::size_t stride;
  std::vector<std::uint8_t> weights;
  std::vector<std::vector<std::uint8_t>> acts;
  std::vector<const void*> act_ptrs;
};

// Builds rows of exactly nb whole blocks, packed without gaps, plus n_act quantized activations of
// the same length. The seed feeds one generator for weights and activations, so the order of these
// calls affects the data.
QuantProblem make_problem(const TypeCase& tc, int nb, int rows, int n_act, unsigned seed) {
  std::mt19937 rng(seed);
  QuantProblem p{tc, nb * tc.values, rows, 0, {}, {}, {}};
  p.stride = block_row_bytes(tc.type, static_cast<std::uint64_t>(p.n));
  p.weights = random_weights(tc.type, static_cast<std::size_t>(nb) * rows, rng);
  for (int j = 0; j < n_act; ++j) p.acts.push_back(quantize_activation(tc.act, random_floats(p.n, rng)));
  for (auto& a : p.acts) p.act_ptrs.push_back(a.data());
  return p;
}

class FrameTypes : public ::testing::TestWithParam<TypeCase> {
 protected:
  // A skip raised in SetUp also keeps the test body from running, so the tests below need no check
  // of their own.
  void SetUp() override {
    if (!cpu_has_avx2()) GTEST_SKIP() << "this processor lacks the AVX2 level";
  }
};

// Two independent yardsticks: the model pins the exact bits, while the double dot product would
// catch a decoding error shared by the kernel and the model.
TEST_P(FrameTypes, MatchesTheScalarModelAndTheDecodedBlocks) {
  const TypeCase tc = GetParam();
  // Odd block counts leave a remainder for any kernel that takes blocks in pairs.
  const int nb = tc.values == 32 ? 9 : 3, rows = 5;
  QuantProblem p = make_problem(tc, nb, rows, 1, 100 + tc.type);
  std::vector<float> out(rows, -1.0f);
  float* outs[1] = {out.data()};
  quant_rows(tc.type, p.weights.data(), p.stride, p.n, p.act_ptrs.data(), 1, outs, 0, rows);
  for (int i = 0; i < rows; ++i) {
    const std::uint8_t* row = p.weights.data() + p.stride * i;
    const float m = model(tc.type, row, nb, p.acts[0].data());
    EXPECT_TRUE(same_bits(out[i], m)) << "row " << i << ": " << out[i] << " vs model " << m;
    double dot, mag;
    double_dot(tc.type, row, tc.act, p.acts[0].data(), p.n, &dot, &mag);
    EXPECT_NEAR(out[i], dot, 2e-3 * mag + 1e-6) << "row " << i;
  }
}

TEST_P(FrameTypes, EveryGroupSizeGivesTheSingleActivationBits) {
  const TypeCase tc = GetParam();
  const int nb = tc.values == 32 ? 4 : 2, rows = 3;
  // The sizes cover 1 to 9 without a gap, then 16 and 17, so both full groups and leftovers of
  // several widths are met.
  for (int n_act : {1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 17}) {
    SCOPED_TRACE(n_act);
    QuantProblem p = make_problem(tc, nb, rows, n_act, 7 * n_act + tc.type);
    // The extra slot past the last row is a guard; it must still hold -7 after the call.
    std::vector<std::vector<float>> out(n_act, std::vector<float>(rows + 1, -7.0f));
    std::vector<float*> outs;
    for (auto& o : out) outs.push_back(o.data());
    quant_rows(tc.type, p.weights.data(), p.stride, p.n, p.act_ptrs.data(), n_act, outs.data(), 0, rows);
    for (int j = 0; j < n_act; ++j) {
      std::vector<float> single(rows + 1, -7.0f);
      float* so[1] = {single.data()};
      const void* a[1] = {p.act_ptrs[j]};
      quant_rows(tc.type, p.weights.data(), p.stride, p.n, a, 1, so, 0, rows);
      for (int i = 0; i < rows; ++i) EXPECT_TRUE(same_bits(out[j][i], single[i])) << j << "," << i;
      EXPECT_EQ(out[j][rows], -7.0f);
      // Comparing grouped with single calls would miss an error common to both, so row 0 is also
      // tied to the model.
      EXPECT_TRUE(same_bits(out[j][0], model(tc.type, p.weights.data(), nb, p.acts[j].data())));
    }
  }
}

// Rows long enough that the kernels unpack them in several pieces.
TEST_P(FrameTypes, LongRowsGiveTheModelsBits) {
  const TypeCase tc = GetParam();
  // That is 300 x 32 = 9600 or 37 x 256 = 9472 values in a row.
  const int nb = tc.values == 32 ? 300 : 37, rows = 2;
  for (int n_act : {1, 2, 3}) {
    SCOPED_TRACE(n_act);
    QuantProblem p = make_problem(tc, nb, rows, n_act, 40 + n_act + tc.type);
    std::vector<std::vector<float>> out(n_act, std::vector<float>(rows, -7.0f));
    std::vector<float*> outs;
    for (auto& o : out) outs.push_back(o.data());
    quant_rows(tc.type, p.weights.data(), p.stride, p.n, p.act_ptrs.data(), n_act, outs.data(), 0, rows);
    for (int j = 0; j < n_act; ++j)
      for (int i = 0; i < rows; ++i)
        EXPECT_TRUE(same_bits(out[j][i], model(tc.type, p.weights.data() + p.stride * i, nb, p.acts[j].data())))
            << j << "," << i;
  }
}

// Every sub-range of a few rows (odd and even counts, single rows, ranges
// that start and end anywhere) at one, two and three activations: the rows
// in the range carry the model's bits, the others are left alone.
TEST_P(FrameTypes, EveryRangeGivesTheModelsBits) {
  const TypeCase tc = GetParam();
  const int nb = tc.values == 32 ? 5 : 2, rows = 9;
  for (int n_act : {1, 2, 3}) {
    QuantProblem p = make_problem(tc, nb, rows, n_act, 60 + n_act + tc.type);
    // The expected values do not depend on the range, so they are computed once and reused for all
    // 45 ranges of nine rows.
    std::vector<std::vector<float>> want(n_act, std::vector<float>(rows));
    for (int j = 0; j < n_act; ++j)
      for (int i = 0; i < rows; ++i) want[j][i] = model(tc.type, p.weights.data() + p.stride * i, nb, p.acts[j].data());
    for (int start = 0; start < rows; ++start)
      for (int end = start + 1; end <= rows; ++end) {
        SCOPED_TRACE(::testing::Message() << n_act << " activations, rows " << start << ".." << end);
        std::vector<std::vector<float>> out(n_act, std::vector<float>(rows, -7.0f));
        std::vector<float*> outs;
        for (auto& o : out) outs.push_back(o.data());
        // Outputs are indexed by row number, not by distance from start: range 2..4 fills
        // out[j][2] and out[j][3].
        quant_rows(tc.type, p.weights.data(), p.stride, p.n, p.act_ptrs.data(), n_act, outs.data(), start, end);
        for (int j = 0; j < n_act; ++j)
          for (int i = 0; i < rows; ++i) {
            if (i < start || i >= end)
              EXPECT_EQ(out[j][i], -7.0f) << j << "," << i;
            else
              EXPECT_TRUE(same_bits(out[j][i], want[j][i])) << j << "," << i;
          }
      }
  }
}

// Two matrices walked side by side give each matrix's own bits, for short
// and long rows (several unpacked pieces), every group size around the
// paired ones, and counts from none to odd; nothing past the count is
// written.
TEST_P(FrameTypes, TwoMatricesGiveEachMatrixsBits) {
  const TypeCase tc = GetParam();
  for (const int nb : {tc.values == 32 ? 3 : 1, tc.values == 32 ? 300 : 37}) {
    const int rows = 7;
    for (int n_act : {1, 2, 3, 9}) {
      QuantProblem p0 = make_problem(tc, nb, rows, n_act, 80 + n_act + tc.type);
      // Only the weights of p1 are used. Both matrices run against the activations of p0, and p1
      // has the same stride and length because type and block count match.
      QuantProblem p1 = make_problem(tc, nb, rows, 1, 90 + n_act + tc.type);
      for (int count : {0, 1, 2, 3, rows}) {
        SCOPED_TRACE(::testing::Message() << nb << " blocks, " << n_act << " activations, " << count << " rows");
        // The first n_act buffers belong to the first matrix, the rest to the second.
        std::vector<std::vector<float>> out(2 * n_act, std::vector<float>(rows, -7.0f));
        std::vector<float*> o0, o1;
        for (int j = 0; j < n_act; ++j) {
          o0.push_back(out[j].data());
          o1.push_back(out[n_act + j].data());
        }
        quant_rows_two(tc.type, p0.weights.data(), p1.weights.data(), p0.stride, p0.n, p0.act_ptrs.data(), n_act,
                       o0.data(), o1.data(), count);
        for (int j = 0; j < n_act; ++j)
          for (int i = 0; i < rows; ++i) {
            if (i >= count) {
              EXPECT_EQ(o0[j][i], -7.0f) << j << "," << i;
              EXPECT_EQ(o1[j][i], -7.0f) << j << "," << i;
              continue;
            }
            const std::uint8_t* a = p0.acts[j].data();
            EXPECT_TRUE(same_bits(o0[j][i], model(tc.type, p0.weights.data() + p0.stride * i, nb, a))) << j << "," << i;
            EXPECT_TRUE(same_bits(o1[j][i], model(tc.type, p1.weights.data() + p1.stride * i, nb, a))) << j << "," << i;
          }
      }
    }
  }
}

// With all weight bits set, codes or scales reach their limits. For type 13 one value contributes
// 31 x 63 x 127 = 248031, which no longer fits 16 bits, so too narrow an intermediate would show
// up here.
TEST_P(FrameTypes, ExtremeBlocksDoNotOverflow) {
  const TypeCase tc = GetParam();
  const int nb = 2;
  std::vector<std::uint8_t> w(block_bytes(tc.type) * nb, 0xFF);
  // The scale fields must be overwritten, since 0xFFFF as a half is a NaN and would swallow the
  // result.
  for (int b = 0; b < nb; ++b)
    for (int off : half_fields(tc.type)) put_half(w.data() + block_bytes(tc.type) * b + off, 1.0f);
  for (int q : {127, -127, -128}) {
    if (q == -128 && (tc.type == 6 || tc.type == 8)) continue;  // Q8_0 activations stay within -127..127
    // Type 7 also skips -128, so that code runs only with the 256-value activations.
    if (q == -128 && tc.act != 15) continue;
    SCOPED_TRACE(q);
    std::vector<std::uint8_t> a(act_block_bytes(tc.act) * (tc.values == 32 ? nb : nb), 0);
    for (int b = 0; b < nb; ++b) {
      std::uint8_t* ab = a.data() + act_block_bytes(tc.act) * b;
      if (tc.act == 15) {
        const float one = 1.0f;
        std::memcpy(ab, &one, 4);
        std::memset(ab + 4, q & 0xFF, 256);
        for (int i = 0; i < 16; ++i) {
          // The stored sums must agree with the codes, or the decoded dot product and the kernel
          // would differ: sixteen codes of -128 give -2048.
          const auto s = static_cast<std::int16_t>(16 * q);
          std::memcpy(ab + 260 + 2 * i, &s, 2);
        }
      } else {
        put_half(ab, 1.0f);
        // Scale 1 times 32 equal codes; for 127 this is 4064, which a half represents exactly.
        if (tc.act == 9) put_half(ab + 2, 32.0f * q);
        std::memset(ab + (tc.act == 8 ? 2 : 4), q & 0xFF, 32);
      }
    }
    float out = 0.0f;
    float* outs[1] = {&out};
    const void* acts[1] = {a.data()};
    quant_rows(tc.type, w.data(), block_bytes(tc.type) * nb, nb * tc.values, acts, 1, outs, 0, 1);
    double dot, mag;
    double_dot(tc.type, w.data(), tc.act, a.data(), static_cast<std::size_t>(nb) * tc.values, &dot, &mag);
    EXPECT_TRUE(same_bits(out, model(tc.type, w.data(), nb, a.data())));
    EXPECT_NEAR(out, dot, 1e-6 * mag + 1e-3);
  }
}

// A length one short of a block holds no whole block, yet the rows still count as requested: the
// preset 5 must be replaced by positive zero, not left alone.
TEST_P(FrameTypes, RowsNarrowerThanOneBlockGiveZero) {
  const TypeCase tc = GetParam();
  QuantProblem p = make_problem(tc, 1, 2, 2, 3);
  std::vector<float> o0(2, 5.0f), o1(2, 5.0f);
  float* outs[2] = {o0.data(), o1.data()};
  quant_rows(tc.type, p.weights.data(), p.stride, tc.values - 1, p.act_ptrs.data(), 2, outs, 0, 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(same_bits(o0[i], 0.0f));
    EXPECT_TRUE(same_bits(o1[i], 0.0f));
  }
}

// Advancing the weight pointer by two rows and asking for rows 0..3 must write slots 0 to 2, so
// part0[1] equals full0[3]. This lets a caller use a scratch buffer only as long as its slice.
TEST_P(FrameTypes, MovedBaseWritesAZeroBasedScratchRow) {
  const TypeCase tc = GetParam();
  const int rows = 6;
  QuantProblem p = make_problem(tc, 1, rows, 2, 21);
  std::vector<float> full0(rows), full1(rows), part0(3, -1.0f), part1(3, -1.0f);
  float* fo[2] = {full0.data(), full1.data()};
  float* po[2] = {part0.data(), part1.data()};
  quant_rows(tc.type, p.weights.data(), p.stride, p.n, p.act_ptrs.data(), 2, fo, 0, rows);
  quant_rows(tc.type, p.weights.data() + 2 * p.stride, p.stride, p.n, p.act_ptrs.data(), 2, po, 0, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(same_bits(part0[i], full0[2 + i]));
    EXPECT_TRUE(same_bits(part1[i], full1[2 + i]));
  }
}

TEST_P(FrameTypes, ActivationSumsEnterOnlyThroughTheMinimums) {
  const TypeCase tc = GetParam();
  if (tc.act == 8) GTEST_SKIP() << "Q8_0 activations carry no sums";
  QuantProblem p = make_problem(tc, 2, 1, 1, 55);
  // Runs one row with replaced weights or activations; both must keep the layout of p, whose
  // stride and length are reused.
  auto run = [&](const std::vector<std::uint8_t>& w, const std::vector<std::uint8_t>& a) {
    float out = 0.0f;
    float* outs[1] = {&out};
    const void* acts[1] = {a.data()};
    quant_rows(tc.type, w.data(), p.stride, p.n, acts, 1, outs, 0, 1);
    return out;
  };
  // Sums that disagree with the quants.
  std::vector<std::uint8_t> skewed = p.acts[0];
  for (int b = 0; b < 2; ++b) {
    if (tc.act == 15) {
      // Flipping bits in both bytes moves a sum far away while a pair still fits 16 bits: two zero
      // sums become 13621 each, 27242 together.
      for (int i = 0; i < 32; ++i) skewed[292 * b + 260 + i] ^= 0x35;
    } else {
      put_half(skewed.data() + 36 * b + 2, 1000.0f);
    }
  }
  const bool has_mins = tc.type == 7 || tc.type == 10 || tc.type == 12 || tc.type == 13;
  const float base = run(p.weights, p.acts[0]), moved = run(p.weights, skewed);
  EXPECT_TRUE(same_bits(moved, model(tc.type, p.weights.data(), 2, skewed.data())));
  // Formats without minimums must ignore the stored sums entirely, so the result may not move by a
  // bit.
  if (!has_mins) {
    EXPECT_TRUE(same_bits(base, moved));
    return;
  }
  EXPECT_FALSE(same_bits(base, moved));
  // With every minimum zero the sums have no effect.
  std::vector<std::uint8_t> w = p.weights;
  for (int b = 0; b < 2; ++b) {
    std::uint8_t* blk = w.data() + block_bytes(tc.type) * b;
    if (tc.type == 7) put_half(blk + 2, 0.0f);
    // Clears the minimum nibbles and keeps the scales.
    if (tc.type == 10) for (int i = 0; i < 16; ++i) blk[i] &= 0x0F;
    if (tc.type == 12 || tc.type == 13) {
      // Scale bytes 4..7 hold mins 0..3 and the top bits of mins 4..7; the
      // high nibbles of bytes 8..11 hold the low bits of mins 4..7.
      for (int j = 0; j < 4; ++j) {
        // The first 4 skips the two half fields ahead of the scale bytes. The top bits of scales
        // 4..7 are in bytes 0..3 and stay untouched, so only the minimums change.
        blk[4 + 4 + j] = 0;
        blk[4 + 8 + j] &= 0x0F;
      }
    }
  }
  EXPECT_TRUE(same_bits(run(w, p.acts[0]), run(w, skewed)));
}

// The suffix makes each case readable in the test name; the names have to be unique within the
// suite.
INSTANTIATE_TEST_SUITE_P(Types, FrameTypes, ::testing::ValuesIn(frame_types),
                         [](const auto& info) { return std::string(block_type_name(info.param.type)); });

// Invalid or empty requests must leave the outputs alone, in contrast to rows narrower than a
// block, which are set to zero. As a plain TEST it does not get the fixture's processor check and
// repeats it.
TEST(QuantRows, EmptyCallsAndOtherTypesWriteNothing) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "this processor lacks the AVX2 level";
  QuantProblem p = make_problem(frame_types[2], 2, 4, 2, 5);
  std::vector<float> o0(4, 3.0f), o1(4, 3.0f);
  float* outs[2] = {o0.data(), o1.data()};
  quant_rows(8, p.weights.data(), p.stride, p.n, p.act_ptrs.data(), 0, outs, 0, 4);
  quant_rows(8, p.weights.data(), p.stride, p.n, p.act_ptrs.data(), -1, outs, 0, 4);
  quant_rows(8, p.weights.data(), p.stride, p.n, p.act_ptrs.data(), 2, outs, 2, 2);
  // Types 9 and 15 occur here only as activation formats, and the others are not in frame_types;
  // -1 and 1001 also probe values unfit as a table index.
  for (ggml_type t : {9, 15, 2, 42, 46, -1, 1001}) quant_rows(t, p.weights.data(), p.stride, p.n, p.act_ptrs.data(), 2, outs, 0, 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(o0[i], 3.0f);
    EXPECT_EQ(o1[i], 3.0f);
  }
  // Both output arguments can share the same buffers because nothing may be written.
  for (ggml_type t : {9, 15, 2, 42, 46, -1, 1001})
    quant_rows_two(t, p.weights.data(), p.weights.data(), p.stride, p.n, p.act_ptrs.data(), 2, outs, outs, 4);
  quant_rows_two(8, p.weights.data(), p.weights.data(), p.stride, p.n, p.act_ptrs.data(), 0, outs, outs, 4);
  quant_rows_two(8, p.weights.data(), p.weights.data(), p.stride, p.n, p.act_ptrs.data(), 2, outs, outs, 0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(o0[i], 3.0f);
    EXPECT_EQ(o1[i], 3.0f);
  }
  // A partial range writes only its own rows.
  quant_rows(8, p.weights.data(), p.stride, p.n, p.act_ptrs.data(), 2, outs, 1, 3);
  EXPECT_EQ(o0[0], 3.0f);
  EXPECT_EQ(o0[3], 3.0f);
  // Shows that the same buffers do change for a valid call, so the untouched values above are not
  // due to a kernel that never writes.
  EXPECT_NE(o0[1], 3.0f);
}

}  // namespace
}  // namespace trevik::kernels::cpu
