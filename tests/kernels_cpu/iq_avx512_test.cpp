// The AVX-512 IQ entries against the scalar model: plain rows (plain tile
// family), the second plain-row form and the gate/up rows (second family),
// the SwiGLU rows with their epilogue.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "iq_model.h"
#include "kernels/cpu/cpu_features.h"
#include "kernels/cpu/iq_rows.h"

namespace trevik::kernels::cpu {
namespace {

using iqtest::Fam;
using iqtest::same_bits;

constexpr float avx512_sentinel = 4242.5f;

// Holds the data of one call and the pointers into it; a copy's ap and op would still point at the
// source's buffers.
struct P512 {
  int type, nb, rows, n_tokens;
  std::vector<std::uint8_t> w;
  std::vector<std::vector<std::uint8_t>> act;
  std::vector<std::vector<float>> out;
  std::vector<const void*> ap;
  std::vector<float*> op;
  std::uint64_t stride() const { return static_cast<std::uint64_t>(nb) * iqtest::superblock_bytes(type); }
  const std::uint8_t* row(int r) const { return w.data() + r * stride(); }
  P512(int t, int nb_, int rows_, int n, std::mt19937& rng) : type(t), nb(nb_), rows(rows_), n_tokens(n) {
    w = iqtest::random_rows(type, 2 * rows, nb, rng);  // gate rows, then up rows
    for (int i = 0; i < n; ++i) act.push_back(iqtest::random_q8k(nb, rng));
    out.assign(n + 1, std::vector<float>(rows, avx512_sentinel));
    for (auto& a : act) ap.push_back(a.data());
    for (auto& o : out) op.push_back(o.data());
  }
};

// Compares bits, so a result off by one rounding step fails. Cells outside rows rb to re - 1, and
// the row past the last token, must still have the sentinel.
template <class Want>
void expect_cells(const P512& p, int rb, int re, Want want) {
  for (int t = 0; t <= p.n_tokens; ++t)
    for (int r = 0; r < p.rows; ++r) {
      if (t < p.n_tokens && r >= rb && r < re) {
        ASSERT_TRUE(same_bits(p.out[t][r], want(t, r))) << "token " << t << " row " << r;
      } else {
        ASSERT_TRUE(same_bits(p.out[t][r], avx512_sentinel)) << "token " << t << " row " << r;
      }
    }
}

class Iq512 : public ::testing::TestWithParam<int> {
 protected:
  // Skipping in SetUp keeps the test body from running, so the AVX-512 entries are not called on a
  // processor without it.
  void SetUp() override {
    if (!cpu_has_avx512()) GTEST_SKIP() << "this processor has no AVX-512; its build is compiled but not run";
  }
};

TEST_P(Iq512, PlainRowsUseThePlainFamily) {
  const int type = GetParam();
  std::mt19937 rng(type);
  for (int n : {1, 2, 6, 7, 8, 9, 13}) {
    P512 p(type, 2, 5, n, rng);
    if (type == 19) {
      iq1s512_rows(p.w.data(), p.stride(), 512, p.ap.data(), n, p.op.data(), 1, 4);
    } else {
      iq512_rows(type, p.w.data(), p.stride(), 512, p.ap.data(), n, p.op.data(), 1, 4);
    }
    expect_cells(p, 1, 4, [&](int t, int r) {
      return iqtest::model_dot(type, Fam::job, p.row(r), 2, p.act[t].data());
    });
  }
}

TEST_P(Iq512, SecondFormAndGateUpRowsUseTheSecondFamily) {
  const int type = GetParam();
  if (!iq512_gu_serves(type)) GTEST_SKIP() << "no second tile family";
  std::mt19937 rng(50 + type);
  for (int n : {1, 4, 5, 8, 9}) {
    P512 p(type, 2, 4, n, rng);
    iq512_split_rows(type, p.w.data(), p.stride(), 512, p.ap.data(), n, p.op.data(), 0, 4);
    expect_cells(p, 0, 4, [&](int t, int r) {
      return iqtest::model_dot(type, Fam::second, p.row(r), 2, p.act[t].data());
    });
    // A new random problem whose outputs hold the sentinel again, so values from the split rows
    // cannot pass for gate/up results.
    P512 q(type, 2, 4, n, rng);
    iq512_gu_rows(type, q.w.data(), q.stride(), 4 * q.stride(), 512, q.ap.data(), n, q.op.data(), 0, 4);
    expect_cells(q, 0, 4, [&](int t, int r) {
      const float g = iqtest::model_dot(type, Fam::second, q.row(r), 2, q.act[t].data());
      const float u = iqtest::model_dot(type, Fam::second, q.row(r + 4), 2, q.act[t].data());
      // Float arithmetic in this order: one is added to the exponential, g is divided by the sum,
      // and the quotient is multiplied by u. Another grouping can round differently and miss the
      // bits.
      const float e = std::exp(-g);
      return (g / (e + 1.0f)) * u;
    });
  }
}

TEST_P(Iq512, SwigluRowsScaleAndLimitThePlainProducts) {
  const int type = GetParam();
  std::mt19937 rng(80 + type);
  P512 p(type, 1, 3, 9, rng);
  const float gs = 40.0f, us = 50.0f, limit = 0.5f;
  if (type == 19) {
    iq1s512_swiglu_rows(p.w.data(), p.stride(), 3 * p.stride(), 256, gs, us, true, limit, p.ap.data(), 9,
                        p.op.data(), 0, 3);
  } else {
    iq512_swiglu_rows(type, p.w.data(), p.stride(), 3 * p.stride(), 256, gs, us, true, limit, p.ap.data(), 9,
                      p.op.data(), 0, 3);
  }
  expect_cells(p, 0, 3, [&](int t, int r) {
    const float g = iqtest::model_dot(type, Fam::job, p.row(r), 1, p.act[t].data());
    const float u = iqtest::model_dot(type, Fam::job, p.row(r + 3), 1, p.act[t].data());
    return swiglu_epilogue(g, u, gs, us, true, limit);
  });
}

INSTANTIATE_TEST_SUITE_P(Types, Iq512, ::testing::Values(16, 17, 18, 19, 21, 22, 29));

TEST(Iq512Entries, Predicates) {
  for (int t : {16, 17, 18, 21, 22, 29}) EXPECT_TRUE(iq512_serves(t)) << t;
  for (int t : {19, 20, 23, 15}) EXPECT_FALSE(iq512_serves(t)) << t;
  for (int t : {16, 17, 18, 21, 22}) EXPECT_TRUE(iq512_gu_serves(t)) << t;
  for (int t : {19, 23, 29}) EXPECT_FALSE(iq512_gu_serves(t)) << t;
  EXPECT_TRUE(iq512_row_ok(256));
  EXPECT_TRUE(iq512_row_ok(2048));
  // A usable row is a positive multiple of 256: 0 and -256 divide evenly yet are refused, and 300
  // would leave 44 values over.
  for (int n : {0, -256, 100, 300}) EXPECT_FALSE(iq512_row_ok(n)) << n;
}

TEST(Iq512Entries, UnservedTypesWriteNothing) {
  if (!cpu_has_avx512()) GTEST_SKIP() << "this processor has no AVX-512; its build is compiled but not run";
  std::mt19937 rng(5);
  P512 p(16, 1, 2, 2, rng);
  for (int t : {20, 23}) {
    iq512_rows(t, p.w.data(), p.stride(), 256, p.ap.data(), 2, p.op.data(), 0, 2);
    iq512_split_rows(t, p.w.data(), p.stride(), 256, p.ap.data(), 2, p.op.data(), 0, 2);
    iq512_gu_rows(t, p.w.data(), p.stride(), 0, 256, p.ap.data(), 2, p.op.data(), 0, 2);
  }
  // Type 29 is served for plain rows but has no second family, so only its gate/up call belongs
  // here.
  iq512_gu_rows(29, p.w.data(), p.stride(), 0, 256, p.ap.data(), 2, p.op.data(), 0, 2);
  expect_cells(p, 0, 0, [](int, int) { return 0.0f; });
}

// The magnitudes of IQ2_XXS, IQ2_XS, IQ3_XXS and IQ3_S come from per-entry
// class tables formed from the grids: rows whose superblocks name every grid
// index (eight superblocks, sixteen for IQ2_XS) check each entry's decoded bytes
// against the model's grid reads, in both families. A wrong class in any
// entry changes that entry's products, which the random signs, scales and
// activations make visible in the sums.
TEST(Iq512Entries, EveryGridEntryDecodesToItsBytes) {
  if (!cpu_has_avx512()) GTEST_SKIP() << "this processor has no AVX-512; its build is compiled but not run";
  for (int type : {16, 17, 18, 21}) {
    SCOPED_TRACE(type);
    std::mt19937 rng(300 + type);
    // Type 17 has 32 indices per superblock and 512 grid entries, so it needs 16 superblocks;
    // eight superblocks give type 16 its 256 indices and type 21 its 512.
    const int nb = type == 17 ? 16 : 8;
    P512 p(type, nb, 2, 2, rng);
    const int sb = iqtest::superblock_bytes(type);
    // Four weight rows, since the problem has two gate rows and two up rows; both halves get the
    // index pattern.
    for (int r = 0; r < 4; ++r)
      for (int s = 0; s < nb; ++s) {
        std::uint8_t* x = p.w.data() + r * p.stride() + s * sb;
        for (int k = 0; k < (type == 16 || type == 17 ? 32 : 64); ++k) {
          if (type == 17) {
            // The shift by 37 per row keeps all 512 indices but sets them against other
            // activations: row 1, superblock 15, k 31 gives 480 + 31 + 37 = 548, which wraps to
            // 36.
            const int v = (32 * s + k + 37 * r) % 512;
            x[2 + 2 * k] = static_cast<std::uint8_t>(v);
            // The ninth index bit goes into bit 0 of the second byte, whose seven upper bits keep
            // their random content: v = 300 stores 44 and a 1.
            x[3 + 2 * k] = static_cast<std::uint8_t>((x[3 + 2 * k] & 0xFE) | (v >> 8));
          } else if (type == 16) {
            // Indices fill the first four bytes of each eight-byte group, and the other four stay
            // random; k = 5 goes to byte 2 + 8 + 1 = 11.
            x[2 + 8 * (k / 4) + k % 4] = static_cast<std::uint8_t>(32 * s + k);
          } else if (type == 18) {
            // 64 * s + k runs up to 511 and the cast keeps its low byte, so a row names each of
            // the 256 indices twice.
            x[2 + k] = static_cast<std::uint8_t>(64 * s + k);
          } else {
            const int v = (64 * s + k + 37 * r) % 512;
            x[2 + k] = static_cast<std::uint8_t>(v);
            // The ninth bits are packed eight to a byte from offset 66. For k = 10 that is bit 2
            // of byte 67, cleared before the new bit is set because the random fill left something
            // there.
            x[66 + k / 8] = static_cast<std::uint8_t>((x[66 + k / 8] & ~(1 << (k % 8))) | ((v >> 8) << (k % 8)));
          }
        }
      }
    iq512_rows(type, p.w.data(), p.stride(), 256 * nb, p.ap.data(), 2, p.op.data(), 0, 2);
    expect_cells(p, 0, 2, [&](int t, int r) {
      return iqtest::model_dot(type, Fam::job, p.row(r), nb, p.act[t].data());
    });
    // Reuses the same outputs, which is why the plain results are checked before this call
    // overwrites them.
    iq512_gu_rows(type, p.w.data(), p.stride(), 2 * p.stride(), 256 * nb, p.ap.data(), 2, p.op.data(), 0, 2);
    expect_cells(p, 0, 2, [&](int t, int r) {
      const float g = iqtest::model_dot(type, Fam::second, p.row(r), nb, p.act[t].data());
      const float u = iqtest::model_dot(type, Fam::second, p.row(r + 2), nb, p.act[t].data());
      const float e = std::exp(-g);
      return (g / (e + 1.0f)) * u;
    });
  }
}

// The AVX-512 type-traits table's single-row products run the plain 512-bit
// rows: for every row they give the bits of the AVX2 table's products and of
// the plain family's model, over random rows and rows of the largest
// magnitudes and scales against activations of +-127.
TEST(Iq512Entries, TraitsTableSingleRowProductsKeepTheAvx2Bits) {
  if (!cpu_has_avx512()) GTEST_SKIP() << "this processor has no AVX-512; its build is compiled but not run";
  for (int type : {16, 17, 18, 19, 21, 22, 29}) {
    SCOPED_TRACE(type);
    std::mt19937 rng(400 + type);
    const int nb = 3;
    P512 p(type, nb, 4, 2, rng);
    // Row 3: every byte 0xFF after the scale (the last grid entries, the
    // largest scales, every sign set); token 1: every activation +-127.
    const int sb = iqtest::superblock_bytes(type);
    for (int s = 0; s < nb; ++s) {
      std::uint8_t* x = p.w.data() + 3 * p.stride() + s * sb;
      // The bytes with the superblock scale are left alone: the first two or, for type 29, the
      // eight from 48 on. All ones there would make the scale a half-precision NaN, and the sums
      // would tell nothing about the products.
      for (int i = type == 29 ? 0 : 2; i < (type == 29 ? 48 : sb); ++i) x[i] = 0xFF;
      std::uint8_t* q = p.act[1].data() + 292 * s;
      // 0x81 is -127 as a signed byte and 0x7F is 127, so one value in three is negative.
      for (int i = 0; i < 256; ++i) q[4 + i] = static_cast<std::uint8_t>(i % 3 == 0 ? 0x81 : 0x7F);
      // The stored sums must follow the new values, because a kernel may take them as they are
      // instead of adding up. In the first group six values are -127 and ten are 127, which gives
      // 508.
      std::int16_t sums[16];
      for (int g = 0; g < 16; ++g) {
        int sum = 0;
        for (int i = 16 * g; i < 16 * g + 16; ++i) sum += static_cast<std::int8_t>(q[4 + i]);
        sums[g] = static_cast<std::int16_t>(sum);
      }
      std::memcpy(q + 260, sums, 32);
    }
    const auto* fast = cpu_type_traits_avx512(type);
    const auto* wide = cpu_type_traits_avx2(type);
    ASSERT_NE(fast, nullptr);
    ASSERT_NE(wide, nullptr);
    for (int t = 0; t < 2; ++t)
      for (int r = 0; r < 4; ++r) {
        // Different start values, so two products that write nothing cannot compare equal.
        float a = -1.0f, b = -2.0f;
        fast->vec_dot(256 * nb, &a, 0, p.row(r), 0, p.act[t].data(), 0, 1);
        wide->vec_dot(256 * nb, &b, 0, p.row(r), 0, p.act[t].data(), 0, 1);
        EXPECT_TRUE(same_bits(a, b)) << "token " << t << " row " << r;
        // The model check also catches the two tables agreeing on the same wrong value.
        EXPECT_TRUE(same_bits(a, iqtest::model_dot(type, Fam::job, p.row(r), nb, p.act[t].data())))
            << "token " << t << " row " << r;
      }
  }
}

}  // namespace
}  // namespace trevik::kernels::cpu
