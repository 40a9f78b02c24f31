// IQ1_S / IQ1_M rows and IQ4_NL down rows against the scalar model and the
// reference dequantizers; the IQ4_NL row-length refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "iq_model.h"
#include "kernels/cpu/block_format.h"
#include "kernels/cpu/iq_isa.h"
#include "kernels/cpu/iq_rows.h"

namespace trevik::kernels::cpu {
namespace {

using iqtest::Fam;
using iqtest::same_bits;

constexpr float low_bit_sentinel = 777.25f;

// The default copy also copies ap and op, which then point into the source, so a copy needs bind
// before use.
struct Rows {
  std::vector<std::uint8_t> w;
  std::vector<std::vector<std::uint8_t>> act;
  std::vector<std::vector<float>> out;
  std::vector<const void*> ap;
  std::vector<float*> op;
  // Clears first, so a second call replaces the pointers instead of adding to them. Call it after
  // act and out are complete.
  void bind() {
    ap.clear();
    op.clear();
    for (auto& a : act) ap.push_back(a.data());
    for (auto& o : out) op.push_back(o.data());
  }
};

Rows iq1_problem(int type, int rows, int nb, int n_tokens, std::mt19937& rng) {
  Rows p;
  p.w = iqtest::random_rows(type, rows, nb, rng);
  for (int t = 0; t < n_tokens; ++t) p.act.push_back(iqtest::random_q8k(nb, rng));
  p.out.assign(n_tokens + 1, std::vector<float>(rows, low_bit_sentinel));
  p.bind();
  // Returning by value keeps the bound pointers good: a moved vector hands over its heap buffers
  // without changing their addresses.
  return p;
}

class Iq1Types : public ::testing::TestWithParam<int> {};

TEST_P(Iq1Types, RowsMatchTheModelForEveryTokenCount) {
  const int type = GetParam();
  std::mt19937 rng(type);
  const int rows = 6, nb = 2, bytes = iqtest::superblock_bytes(type);
  for (int n_tokens : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13}) {
    SCOPED_TRACE(n_tokens);
    Rows p = iq1_problem(type, rows, nb, n_tokens, rng);
    // Calls the AVX2 driver directly, for rows 2 to 4 of six; the rows around them must keep the
    // sentinel.
    avx2::iq1_driver(type, p.w.data(), static_cast<std::uint64_t>(nb) * bytes, 512, p.ap.data(), n_tokens,
                     p.op.data(), 2, 5);
    for (int t = 0; t <= n_tokens; ++t)
      for (int r = 0; r < rows; ++r) {
        if (t < n_tokens && r >= 2 && r < 5) {
          const float want =
              iqtest::model_dot(type, Fam::job, p.w.data() + r * nb * bytes, nb, p.act[t].data());
          ASSERT_TRUE(same_bits(p.out[t][r], want)) << t << " " << r << ": " << p.out[t][r] << " vs " << want;
        } else {
          ASSERT_TRUE(same_bits(p.out[t][r], low_bit_sentinel)) << t << " " << r;
        }
      }
  }
}

TEST_P(Iq1Types, RowsAgreeWithTheReferenceDequantizer) {
  const int type = GetParam();
  std::mt19937 rng(50 + type);
  const int nb = 3, bytes = iqtest::superblock_bytes(type);
  Rows p = iq1_problem(type, 3, nb, 2, rng);
  iq1_rows(type, p.w.data(), static_cast<std::uint64_t>(nb) * bytes, 256 * nb, p.ap.data(), 2, p.op.data(), 0,
           3);
  std::vector<float> wf(256 * nb);
  for (int r = 0; r < 3; ++r) {
    block_format(type)->to_float(p.w.data() + r * nb * bytes, wf.data(), 256 * nb);
    for (int t = 0; t < 2; ++t) {
      const auto ref = iqtest::reference_dot(wf.data(), p.act[t].data(), 256 * nb);
      EXPECT_NEAR(p.out[t][r], ref.value, 1e-5 * ref.magnitude + 1e-6);
    }
  }
}

TEST_P(Iq1Types, AvxVnniBuildGivesTheSameBits) {
  if (!cpu_has_avx_vnni())
    GTEST_SKIP() << "this processor has no AVX-VNNI; its build is compiled but not run";
  const int type = GetParam();
  std::mt19937 rng(70 + type);
  const int nb = 2, bytes = iqtest::superblock_bytes(type);
  Rows p = iq1_problem(type, 4, nb, 7, rng);
  // The copy is made before either driver runs, so both builds get the same input bytes; bind then
  // moves q's pointers off p's outputs.
  Rows q = p;
  q.bind();
  avxvnni::iq1_driver(type, p.w.data(), nb * bytes, 512, p.ap.data(), 7, p.op.data(), 0, 4);
  avx2::iq1_driver(type, q.w.data(), nb * bytes, 512, q.ap.data(), 7, q.op.data(), 0, 4);
  for (int t = 0; t < 7; ++t)
    for (int r = 0; r < 4; ++r) EXPECT_TRUE(same_bits(p.out[t][r], q.out[t][r]));
}

INSTANTIATE_TEST_SUITE_P(Types, Iq1Types, ::testing::Values(19, 29));

TEST(Iq1Rows, PredicateOtherTypesAndShortRows) {
  EXPECT_TRUE(is_iq1(19));
  EXPECT_TRUE(is_iq1(29));
  for (int t : {16, 18, 20, 28, 30, -19}) EXPECT_FALSE(is_iq1(t));
  std::mt19937 rng(3);
  Rows p = iq1_problem(19, 2, 1, 2, rng);
  // An unserved type, zero tokens and an empty row range must each return without touching the
  // outputs.
  iq1_rows(20, p.w.data(), 50, 256, p.ap.data(), 2, p.op.data(), 0, 2);
  iq1_rows(19, p.w.data(), 50, 256, p.ap.data(), 0, p.op.data(), 0, 2);
  iq1_rows(19, p.w.data(), 50, 256, p.ap.data(), 2, p.op.data(), 1, 1);
  for (auto& o : p.out)
    for (float v : o) EXPECT_TRUE(same_bits(v, low_bit_sentinel));
  // Length 0 still writes positive zeros, unlike the calls above. No weight byte is needed for
  // that, so the buffer built for type 19 will do.
  iq1_rows(29, p.w.data(), 56, 0, p.ap.data(), 2, p.op.data(), 0, 2);
  for (int t = 0; t < 2; ++t)
    for (int r = 0; r < 2; ++r) EXPECT_TRUE(same_bits(p.out[t][r], 0.0f));
}

// A group of four grid index 0 (all bytes -1) with factor f: every weight is
// d x f x (-1 + delta).
TEST(Iq1Rows, Iq1sDeltaSignCoversItsGroupAndUsesTheStoredSums) {
  std::vector<std::uint8_t> sb(50, 0);
  iqtest::put_half(sb.data(), 1.0f);
  // Group 0: scale 7 (factor 15), delta sign set; the others factor 1, clear.
  const std::uint16_t h0 = 0x7000 | 0x8000;
  // The eight 16-bit group words follow the two scale bytes and 32 index bytes, so group 0 is at
  // 34. Bits 12 to 14 hold a scale s with factor 2s + 1, and bit 15 the delta sign.
  std::memcpy(sb.data() + 34, &h0, 2);
  BlockQ8K a{};
  a.d = 1.0f;
  for (auto& q : a.qs) q = 1;
  for (auto& s : a.bsums) s = 16;
  const void* ap[1] = {&a};
  float out = 0;
  float* op[1] = {&out};
  iq1_rows(19, sb.data(), 50, 256, ap, 1, op, 0, 1);
  // Group 0: 32 x 15 x (-1.125); groups 1-7: 7 x 32 x (-0.875).
  EXPECT_FLOAT_EQ(out, 32 * 15 * -1.125f + 7 * 32 * -0.875f);
  // Block sums that disagree with the values are taken as they are.
  for (auto& s : a.bsums) s = 0;
  // The delta part is 0.125, with the group's sign, times the stored sums, so with zero sums only
  // the grid part is left: -480 - 224 = -704 instead of -540 - 196 = -736.
  iq1_rows(19, sb.data(), 50, 256, ap, 1, op, 0, 1);
  EXPECT_FLOAT_EQ(out, 32 * 15 * -1.0f + 7 * 32 * -1.0f);
}

TEST(Iq1Rows, Iq1mDeltaBitCoversItsPartOnlyAndIgnoresSums) {
  std::vector<std::uint8_t> sb(56, 0);
  // Scale words with only their top nibbles: D = 1.0 (0x3C00), every factor 1.
  const std::uint16_t h = 0x3C00;
  for (int m = 0; m < 4; ++m) {
    // Each word carries one nibble of D in its top four bits: 0x3C00 gives 0x0000, 0x0000, 0xC000
    // and 0x3000. The lower 12 bits stay zero, which makes the factors 1.
    const std::uint16_t c = static_cast<std::uint16_t>(((h >> (4 * m)) & 15) << 12);
    std::memcpy(sb.data() + 48 + 2 * m, &c, 2);
  }
  sb[32] = 0x08;  // group 0, part 0: delta sign set
  BlockQ8K a{};
  a.d = 1.0f;
  for (auto& q : a.qs) q = 1;
  // Far from the true sum of 16, so a result built on these sums would miss the expected value.
  for (auto& s : a.bsums) s = 1000;
  const void* ap[1] = {&a};
  float out = 0;
  float* op[1] = {&out};
  iq1_rows(29, sb.data(), 56, 256, ap, 1, op, 0, 1);
  // A part is eight weights: -9 for part 0 and -217 for the other 248, so -226 in total.
  EXPECT_FLOAT_EQ(out, 8 * -1.125f + 248 * -0.875f);
}

// ---------------------------------------------------------------- IQ4_NL

Rows nl_problem(int rows, int n, int n_tokens, std::mt19937& rng) {
  Rows p;
  // A block packs 32 values into 18 bytes, a two-byte scale and sixteen bytes of 4-bit indices. n
  // must be a multiple of 32 for the sizes to come out whole.
  p.w.resize(static_cast<std::size_t>(rows) * n / 32 * 18);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> scale(-0.05f, 0.05f);
  for (auto& b : p.w) b = static_cast<std::uint8_t>(byte(rng));
  // Done after the random fill, because random scale bytes could form an infinity or NaN.
  for (std::size_t k = 0; k < p.w.size() / 18; ++k) iqtest::put_half(p.w.data() + 18 * k, scale(rng));
  for (int t = 0; t < n_tokens; ++t) p.act.push_back(iqtest::random_q8_0(n, rng));
  p.out.assign(n_tokens + 1, std::vector<float>(rows, low_bit_sentinel));
  p.bind();
  return p;
}

TEST(Iq4nlDownRows, MatchTheModelForTokenGroupsAndRowSteps) {
  std::mt19937 rng(11);
  for (int n : {32, 256, 2048}) {
    for (int n_tokens : {1, 2, 3, 4, 5, 7, 8}) {
      SCOPED_TRACE(::testing::Message() << n << " " << n_tokens);
      const int rows = 9;
      Rows p = nl_problem(rows, n, n_tokens, rng);
      const std::uint64_t stride = static_cast<std::uint64_t>(n) / 32 * 18;
      avx2::iq4nl_down_rows(p.w.data(), stride, n, p.ap.data(), n_tokens, p.op.data(), 3, 9);
      for (int t = 0; t <= n_tokens; ++t)
        for (int r = 0; r < rows; ++r) {
          if (t < n_tokens && r >= 3) {
            const float want = iqtest::model_iq4nl(p.w.data() + r * stride, n, p.act[t].data());
            ASSERT_TRUE(same_bits(p.out[t][r], want)) << t << " " << r;
          } else {
            ASSERT_TRUE(same_bits(p.out[t][r], low_bit_sentinel)) << t << " " << r;
          }
        }
    }
  }
}

TEST(Iq4nlDownRows, AgreeWithTheReferenceDequantizer) {
  std::mt19937 rng(12);
  const int n = 512;
  Rows p = nl_problem(2, n, 3, rng);
  iq4nl256_down_rows(p.w.data(), n / 32 * 18, n, p.ap.data(), 3, p.op.data(), 0, 2);
  std::vector<float> wf(n), af(n);
  for (int r = 0; r < 2; ++r) {
    block_format(20)->to_float(p.w.data() + r * (n / 32 * 18), wf.data(), n);
    for (int t = 0; t < 3; ++t) {
      block_format(8)->to_float(p.act[t].data(), af.data(), n);
      double ref = 0, mag = 0;
      for (int i = 0; i < n; ++i) {
        ref += static_cast<double>(wf[i]) * af[i];
        mag += std::fabs(static_cast<double>(wf[i]) * af[i]);
      }
      // The tolerance follows the sum of absolute products, not the result, since positive and
      // negative terms can cancel to a small value while their rounding errors remain.
      EXPECT_NEAR(p.out[t][r], ref, 1e-5 * mag + 1e-6);
    }
  }
}

TEST(Iq4nlDownRows, LargestLanesStayExact) {
  // Every index 0 (weight -127) against -127; every index 15 (113) against 127.
  for (int idx : {0, 15}) {
    // idx * 0x11 puts the index in both nibbles: 0 gives 0x00 and 15 gives 0xFF. The scale then
    // overwrites the first two bytes.
    std::vector<std::uint8_t> w(18, static_cast<std::uint8_t>(idx * 0x11));
    iqtest::put_half(w.data(), 1.0f);
    std::vector<std::uint8_t> a(34,
                                static_cast<std::uint8_t>(static_cast<std::int8_t>(idx == 0 ? -127 : 127)));
    iqtest::put_half(a.data(), 1.0f);
    const void* ap[1] = {a.data()};
    float out = 0;
    float* op[1] = {&out};
    iq4nl256_down_rows(w.data(), 18, 32, ap, 1, op, 0, 1);
    // Eight lanes of four products: 4 x 127 x 127 = 64516 and 4 x 113 x 127 = 57404. Two products,
    // at most 32258, fit in a signed 16-bit lane, but four do not, so a sum of four kept in 16
    // bits would go wrong.
    EXPECT_EQ(out, idx == 0 ? 8 * 64516.0f : 8 * 57404.0f);
  }
}

TEST(Iq4nlDownRows, RowLengthCheck) {
  for (int n : {32, 64, 2048}) EXPECT_TRUE(iq4nl256_row_ok(n)) << n;
  // 2050 is not a multiple of 32, 2080 is one but lies past 2048, and 0 is refused here although
  // the rows function takes it.
  for (int n : {0, -32, 16, 2050, 2080, 4096}) EXPECT_FALSE(iq4nl256_row_ok(n)) << n;
}

TEST(Iq4nlDownRows, ZeroLengthWritesZeroAndNoTokensReturnsEarly) {
  std::mt19937 rng(13);
  Rows p = nl_problem(2, 32, 1, rng);
  // With no tokens the function returns before its length check; 4096 would otherwise end the
  // process.
  iq4nl256_down_rows(p.w.data(), 18, 4096, p.ap.data(), 0, p.op.data(), 0, 2);
  EXPECT_TRUE(same_bits(p.out[0][0], low_bit_sentinel));
  iq4nl256_down_rows(p.w.data(), 18, 0, p.ap.data(), 1, p.op.data(), 0, 2);
  EXPECT_TRUE(same_bits(p.out[0][0], 0.0f));
  EXPECT_TRUE(same_bits(p.out[0][1], 0.0f));
}

TEST(Iq4nlDownRowsDeathTest, RefusesRowLengthsItCannotTake) {
  std::mt19937 rng(14);
  Rows p = nl_problem(1, 32, 1, rng);
  for (int n : {2080, 2050, -32, 4096}) {
    SCOPED_TRACE(n);
    const std::string msg = "trevik: error: iq4nl256_down_rows: rows of " + std::to_string(n) +
                            " values; at most 2048, in blocks of 32";
    // EXPECT_EXIT runs the call in a child process, so the exit with code 1 does not end the test
    // program. The child's error output must match msg, which names the refused length.
    EXPECT_EXIT(iq4nl256_down_rows(p.w.data(), 18, n, p.ap.data(), 1, p.op.data(), 0, 1),
                ::testing::ExitedWithCode(1), msg);
  }
}

TEST(Iq4nlDownRows, AvxVnniBuildGivesTheSameBits) {
  if (!cpu_has_avx_vnni())
    GTEST_SKIP() << "this processor has no AVX-VNNI; its build is compiled but not run";
  std::mt19937 rng(15);
  Rows p = nl_problem(7, 2048, 5, rng);
  Rows q = p;
  q.bind();
  avxvnni::iq4nl_down_rows(p.w.data(), 2048 / 32 * 18, 2048, p.ap.data(), 5, p.op.data(), 0, 7);
  avx2::iq4nl_down_rows(q.w.data(), 2048 / 32 * 18, 2048, q.ap.data(), 5, q.op.data(), 0, 7);
  for (int t = 0; t < 5; ++t)
    for (int r = 0; r < 7; ++r) EXPECT_TRUE(same_bits(p.out[t][r], q.out[t][r]));
}

}  // namespace
}  // namespace trevik::kernels::cpu
