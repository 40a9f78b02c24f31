// MXFP8 row kernels of both builds against the documented order of
// operations and a double-precision dot product.

#include "kernels/cpu/mxfp8.h"

#include <gtest/gtest.h>

#include <cmath>

#include "kernels/cpu/isa.h"
#include "test_support.h"

namespace trevik::kernels::cpu {
namespace {

using namespace test;

// The result of one weight row and one Q8_0 activation row, step by step.
float model(const std::uint8_t* row, int nb, const std::uint8_t* act) {
  float result = 0.0f;
  for (int b = 0; b < nb; ++b) {
    const std::uint8_t* blk = row + 132 * b;
    for (int k = 0; k < 4; ++k) {
      const std::uint8_t* a = act + 136 * b + 34 * k;
      float l[4] = {};
      for (int p = 0; p < 4; ++p)
        for (int v = p; v < 32; v += 4) {
          // The decoded weight is E4M3 x 2^-8, exactly.
          const float w = e4m3_to_float(blk[4 + 32 * k + v]) * 0x1p-8f;
          l[p] = std::fmaf(w, static_cast<float>(static_cast<std::int8_t>(a[2 + v])), l[p]);
        }
      const float S = (l[0] + l[1]) + (l[2] + l[3]);
      const float t = (e8m0_to_float(blk[k]) * half_at(a)) * (S * 256.0f);
      result = result + t;
    }
  }
  return result;
}

struct Build {
  const char* name;
  void (*prepare)(int, const void*, float*);
  void (*rows)(int, const void*, std::uint64_t, const float* const*, int, float* const*, int, int);
  bool (*available)();
};

const Build builds[] = {{"avx2", avx2::mxfp8_prepare_activation, avx2::mxfp8_rows, have_avx2},
                        {"avx512", avx512::mxfp8_prepare_activation, avx512::mxfp8_rows, have_avx512}};

// n_act activations quantized from random floats, each prepared by `prepare`.
struct Activations {
  std::vector<std::vector<std::uint8_t>> q;
  std::vector<std::vector<float>> prep;
  std::vector<const float*> acts;
};

Activations prepared_activations(void (*prepare)(int, const void*, float*), int n, int n_act,
                                 std::mt19937& rng) {
  Activations a;
  for (int j = 0; j < n_act; ++j) {
    a.q.push_back(quantize_activation(8, random_floats(n, rng)));
    a.prep.emplace_back(static_cast<std::size_t>(n / 128) * 144);
    prepare(n, a.q.back().data(), a.prep.back().data());
  }
  for (auto& p : a.prep) a.acts.push_back(p.data());
  return a;
}

class Mxfp8Builds : public ::testing::TestWithParam<Build> {
 protected:
  void SetUp() override {
    if (!GetParam().available()) GTEST_SKIP() << "this processor lacks the " << GetParam().name << " level";
  }
};

TEST_P(Mxfp8Builds, EveryActivationCountAndOddRowCountsMatchTheModel) {
  const Build build = GetParam();
  std::mt19937 rng(9);
  const int nb = 3, n = 128 * nb;
  for (int rows : {1, 5, 6}) {
    std::vector<std::uint8_t> w = random_weights(46, static_cast<std::size_t>(nb) * rows, rng);
    w[4 + 7] = 0x7F;  // not-a-number codes read as zero
    w[4 + 9] = 0xFF;
    w[2] = 0xFF;  // a scale byte 0xFF zeroes its group
    // Every scale of the last row has exponent 0 (2^-127, below the normal
    // floats), so its result is the sum of those tiny terms alone.
    std::uint8_t* last = w.data() + static_cast<std::size_t>(132) * nb * (rows - 1);
    for (int b = 0; b < nb; ++b) std::memset(last + 132 * b, 0x00, 4);
    for (int n_act = 1; n_act <= 8; ++n_act) {
      SCOPED_TRACE(testing::Message() << rows << " rows, " << n_act << " activations");
      const auto [q, prep, acts] = prepared_activations(build.prepare, n, n_act, rng);
      std::vector<std::vector<float>> out(n_act, std::vector<float>(rows + 1, -3.0f));
      std::vector<float*> outs;
      for (auto& o : out) outs.push_back(o.data());
      build.rows(n, w.data(), 132u * nb, acts.data(), n_act, outs.data(), 0, rows);
      for (int j = 0; j < n_act; ++j) {
        for (int i = 0; i < rows; ++i) {
          const std::uint8_t* row = w.data() + 132 * nb * i;
          EXPECT_TRUE(same_bits(out[j][i], model(row, nb, q[j].data()))) << j << "," << i;
          double dot, mag;
          double_dot(46, row, 8, q[j].data(), n, &dot, &mag);
          EXPECT_NEAR(out[j][i], dot, 1e-5 * mag + 1e-6);
        }
        EXPECT_EQ(out[j][rows], -3.0f);
      }
    }
  }
}

// Ranges walked as two halves side by side: every sub-range of nine rows
// (odd and even lengths, single rows, ranges off the first row) at one to
// three activations, rows with exponent-0 and 0xFF scales among them.
TEST_P(Mxfp8Builds, EverySubRangeOfNineRowsMatchesTheModel) {
  const Build build = GetParam();
  std::mt19937 rng(10);
  const int nb = 2, n = 128 * nb, rows = 9;
  std::vector<std::uint8_t> w = random_weights(46, static_cast<std::size_t>(nb) * rows, rng);
  std::memset(w.data() + 132 * nb * 4, 0x00, 4);  // row 4: scales 2^-127
  w[132 * nb * 7 + 1] = 0xFF;                     // row 7: a zeroed group
  for (int n_act = 1; n_act <= 3; ++n_act) {
    const auto [q, prep, acts] = prepared_activations(build.prepare, n, n_act, rng);
    for (int rs = 0; rs < rows; ++rs)
      for (int re = rs + 1; re <= rows; ++re) {
        SCOPED_TRACE(testing::Message() << n_act << " activations, rows " << rs << "-" << re);
        std::vector<std::vector<float>> out(n_act, std::vector<float>(rows, -3.0f));
        std::vector<float*> outs;
        for (auto& o : out) outs.push_back(o.data());
        build.rows(n, w.data(), 132u * nb, acts.data(), n_act, outs.data(), rs, re);
        for (int j = 0; j < n_act; ++j)
          for (int i = 0; i < rows; ++i) {
            if (i < rs || i >= re) {
              ASSERT_EQ(out[j][i], -3.0f) << j << "," << i;
            } else {
              ASSERT_TRUE(same_bits(out[j][i], model(w.data() + 132 * nb * i, nb, q[j].data())))
                  << j << "," << i;
            }
          }
      }
  }
}

TEST_P(Mxfp8Builds, KnownValueEmptyCallsAndShortRows) {
  const Build build = GetParam();
  std::vector<std::uint8_t> row(132, 0x38);  // elements 1.0
  std::memset(row.data(), 127, 4);           // scales 1
  std::vector<std::uint8_t> act(136);
  for (int k = 0; k < 4; ++k) {
    put_half(act.data() + 34 * k, 1.0f);
    std::memset(act.data() + 34 * k + 2, 1, 32);
  }
  std::vector<float> prep(144, 0.0f);
  build.prepare(128, act.data(), prep.data());
  const float* acts[1] = {prep.data()};
  float out = -1.0f;
  float* outs[1] = {&out};
  build.rows(128, row.data(), 132, acts, 1, outs, 0, 1);
  EXPECT_EQ(out, 128.0f);
  // Scale bytes 0xFF zero the block's contribution.
  std::memset(row.data(), 0xFF, 4);
  build.rows(128, row.data(), 132, acts, 1, outs, 0, 1);
  EXPECT_EQ(out, 0.0f);
  out = -1.0f;
  build.rows(128, row.data(), 132, acts, 0, outs, 0, 1);
  build.rows(128, row.data(), 132, acts, 1, outs, 1, 1);
  EXPECT_EQ(out, -1.0f);
  std::vector<float> untouched(144, 7.0f);
  build.prepare(127, act.data(), untouched.data());
  for (float f : untouched) EXPECT_EQ(f, 7.0f);
  build.rows(127, row.data(), 132, acts, 1, outs, 0, 1);
  EXPECT_EQ(out, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Builds, Mxfp8Builds, ::testing::ValuesIn(builds),
                         [](const auto& info) { return std::string(info.param.name); });

// The AVX2 single-row product keeps the last activation it prepared: rows
// against one activation, the same address rewritten in place, another
// activation of the same length, a shorter one that is the first's prefix
// and back must each give the model's bits.
TEST(Mxfp8SingleRow, KeptActivationFollowsItsBytes) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "this processor lacks the AVX2 level";
  const VecDotFn dot = avx2::type_traits_table()[46].vec_dot;
  std::mt19937 rng(21);
  const int nb = 40, n = 128 * nb;  // more blocks than one stage of 32
  const std::vector<std::uint8_t> w = random_weights(46, static_cast<std::size_t>(nb) * 3, rng);
  std::vector<std::uint8_t> a = quantize_activation(8, random_floats(n, rng));
  const std::vector<std::uint8_t> b = quantize_activation(8, random_floats(n, rng));
  const auto check = [&](const std::uint8_t* act, int blocks, const char* what) {
    for (int r = 0; r < 3; ++r) {
      const std::uint8_t* row = w.data() + 132 * nb * r;
      float s = -1.0f;
      dot(128 * blocks, &s, 0, row, 0, act, 0, 1);
      EXPECT_TRUE(same_bits(s, model(row, blocks, act))) << what << " row " << r;
    }
  };
  check(a.data(), nb, "first");
  a[136 * 17 + 34 * 2 + 5] ^= 0x40;  // one value of block 17
  check(a.data(), nb, "rewritten in place");
  put_half(a.data() + 136 * 39 + 34 * 3, 0.25f);  // a scale of the last block
  check(a.data(), nb, "new scale");
  check(b.data(), nb, "second");
  check(a.data(), 5, "prefix");
  check(a.data(), nb, "first again");
}

// Rows of two matrices side by side: each matrix's rows carry the model's
// bits, nothing past the count is written, for one to three and eight
// activations and counts of none, one, even and odd; the dispatched entry
// gives the bits of mxfp8_rows on each matrix.
TEST(Mxfp8Two, RowsOfTwoMatricesMatchTheModel) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "this processor lacks the AVX2 level";
  std::mt19937 rng(12);
  const int nb = 3, n = 128 * nb, rows = 5;
  const std::vector<std::uint8_t> w0 = random_weights(46, static_cast<std::size_t>(nb) * rows, rng);
  std::vector<std::uint8_t> w1 = random_weights(46, static_cast<std::size_t>(nb) * rows, rng);
  std::memset(w1.data() + 132 * nb * 2, 0x00, 4);  // row 2: scales 2^-127
  for (int n_act : {1, 2, 3, 8}) {
    const auto [q, prep, acts] = prepared_activations(avx2::mxfp8_prepare_activation, n, n_act, rng);
    for (int count : {0, 1, 4, 5}) {
      SCOPED_TRACE(testing::Message() << n_act << " activations, " << count << " rows");
      std::vector<std::vector<float>> out0(n_act, std::vector<float>(rows + 1, -3.0f)), out1 = out0;
      std::vector<float*> o0, o1;
      for (auto& o : out0) o0.push_back(o.data());
      for (auto& o : out1) o1.push_back(o.data());
      avx2::mxfp8_rows_two(n, w0.data(), w1.data(), 132u * nb, acts.data(), n_act, o0.data(), o1.data(),
                           count);
      for (int j = 0; j < n_act; ++j)
        for (int i = 0; i <= rows; ++i) {
          if (i >= count) {
            ASSERT_EQ(out0[j][i], -3.0f);
            ASSERT_EQ(out1[j][i], -3.0f);
          } else {
            ASSERT_TRUE(same_bits(out0[j][i], model(w0.data() + 132 * nb * i, nb, q[j].data())))
                << j << "," << i;
            ASSERT_TRUE(same_bits(out1[j][i], model(w1.data() + 132 * nb * i, nb, q[j].data())))
                << j << "," << i;
          }
        }
    }
    // The dispatched entry against mxfp8_rows of the running build (whose
    // prepared layout it is).
    std::vector<std::vector<float>> prep_d;
    std::vector<const float*> acts_d;
    for (int j = 0; j < n_act; ++j) {
      prep_d.emplace_back(static_cast<std::size_t>(nb) * 144);
      mxfp8_prepare_activation(n, q[j].data(), prep_d.back().data());
      acts_d.push_back(prep_d.back().data());
    }
    std::vector<std::vector<float>> a0(n_act, std::vector<float>(rows)), a1 = a0, b0 = a0, b1 = a0;
    std::vector<float*> pa0, pa1, pb0, pb1;
    for (int j = 0; j < n_act; ++j) {
      pa0.push_back(a0[j].data());
      pa1.push_back(a1[j].data());
      pb0.push_back(b0[j].data());
      pb1.push_back(b1[j].data());
    }
    mxfp8_rows_two(n, w0.data(), w1.data(), 132u * nb, acts_d.data(), n_act, pa0.data(), pa1.data(), rows);
    mxfp8_rows(n, w0.data(), 132u * nb, acts_d.data(), n_act, pb0.data(), 0, rows);
    mxfp8_rows(n, w1.data(), 132u * nb, acts_d.data(), n_act, pb1.data(), 0, rows);
    for (int j = 0; j < n_act; ++j)
      for (int i = 0; i < rows; ++i) {
        EXPECT_TRUE(same_bits(a0[j][i], b0[j][i])) << j << "," << i;
        EXPECT_TRUE(same_bits(a1[j][i], b1[j][i])) << j << "," << i;
      }
  }
}

TEST(Mxfp8Dispatch, PreparedLayoutBelongsToTheRunningBuild) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "this processor lacks the AVX2 level";
  std::mt19937 rng(4);
  const int n = 256;
  const auto q = quantize_activation(8, random_floats(n, rng));
  std::vector<float> a(288), b(288);
  mxfp8_prepare_activation(n, q.data(), a.data());
  (cpu_has_avx512() ? avx512::mxfp8_prepare_activation : avx2::mxfp8_prepare_activation)(n, q.data(),
                                                                                         b.data());
  EXPECT_EQ(a, b);
  // AVX2 order: floats 8k..8k+7 hold A0[4k..4k+3] then A1[4k..4k+3], each
  // times 2^120.
  std::vector<float> c(288);
  avx2::mxfp8_prepare_activation(n, q.data(), c.data());
  const auto scaled = [](std::uint8_t v) {
    return std::ldexp(static_cast<float>(static_cast<std::int8_t>(v)), 120);
  };
  EXPECT_EQ(c[8], scaled(q[2 + 4]));
  EXPECT_EQ(c[12], scaled(q[34 + 2 + 4]));
  EXPECT_EQ(c[64], scaled(q[68 + 2]));
  EXPECT_EQ(c[129], half_at(q.data() + 34));
}

}  // namespace
}  // namespace trevik::kernels::cpu
