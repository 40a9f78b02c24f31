#include <gtest/gtest.h>

#include <string>

#include "kernels/native/dense_pair.h"
#include "kernels/native/dense_sk.h"
#include "kernels/native/dense_tc.h"
#include "native_common.h"

using namespace native_test;
namespace nat = trevik::kernels::native;

namespace {

struct PairCase {
  int typeA, typeB, n_in, rowsA, rowsB, ncols;
  const char* kernel;
};

TEST(DenseTcPair, BothProductsMatchTheReference) {
  card("5090:sm170");
  const PairCase cases[] = {
      {12, 23, 2560, 40, 24, 3, "pair<1,"},  // a quantized pair without the wide types
      {11, 14, 1024, 16, 33, 2, "pair<1,"},  // a Q3_K matrix: the wide-types instance
      {42, 21, 2048, 8, 16, 9, "pair<1,"},   // Q2_0 with IQ3_S, two column groups
      {12, 23, 4096, 24, 16, 1, "pair<0,"},  // a long row
  };
  for (const auto& pc : cases) {
    std::mt19937 g(pc.typeA * 7 + pc.typeB);
    const Matrix a = random_matrix(pc.typeA, pc.n_in, pc.rowsA, g);
    const Matrix b = random_matrix(pc.typeB, pc.n_in, pc.rowsB, g);
    const Acts x = random_acts(pc.n_in, pc.ncols, g);
    const Placed wa(a.bytes, 0), wb(b.bytes, 0);
    Dev<uint8_t> xd(x.bytes);
    Dev<float> ya(static_cast<size_t>(pc.ncols) * pc.rowsA), yb(static_cast<size_t>(pc.ncols) * pc.rowsB);
    nat::dense_tc_pair_wide(pc.typeA, wa.p, ya.p, pc.rowsA, pc.typeB, wb.p, yb.p, pc.rowsB, xd.p, pc.n_in,
                            pc.ncols, nullptr);
    const std::string k = nat::dense_pair_last_launch().kernel;
    EXPECT_EQ(k.substr(0, 7), pc.kernel) << k;
    const bool wide_types = pc.typeA == 11 || pc.typeA == 42 || pc.typeA == 8 || pc.typeA == 1001 ||
                            pc.typeB == 11 || pc.typeB == 42 || pc.typeB == 8 || pc.typeB == 1001;
    EXPECT_EQ(k.back() == '>' && k[k.size() - 2] == '1', wide_types) << k;
    const std::string what = "pair " + std::to_string(pc.typeA) + "/" + std::to_string(pc.typeB);
    expect_product(ya.get(), a, x, pc.n_in, pc.rowsA, pc.ncols, 1e-4, (what + " A").c_str());
    expect_product(yb.get(), b, x, pc.n_in, pc.rowsB, pc.ncols, 1e-4, (what + " B").c_str());
  }
}

TEST(DenseTcPair, Int8PairsGoSplitKOrWide) {
  card("5090:sm170");
  std::mt19937 g(11);
  // Width 2048, rows multiples of 8: split-K whatever the column count.
  {
    const Matrix a = random_matrix(1001, 2048, 16, g), b = random_matrix(1001, 2048, 8, g);
    const Acts x = random_acts(2048, 2, g);
    const Placed wa(a.bytes, 0), wb(b.bytes, 0);
    Dev<uint8_t> xd(x.bytes);
    Dev<float> ya(2 * 16), yb(2 * 8);
    nat::dense_tc_pair_wide(1001, wa.p, ya.p, 16, 1001, wb.p, yb.p, 8, xd.p, 2048, 2, nullptr);
    nat::DenseSkLaunch l[4];
    ASSERT_EQ(nat::dense_sk_last_launches(l, 4), 1);
    EXPECT_STREQ(l[0].kernel, "dense_sk_kernel<2>");
    expect_product(yb.get(), b, x, 2048, 8, 2, 1e-4, "sk B");
  }
  // Width 1024 with 13 columns: the wide kernel, every column of a staged tile at once.
  {
    const Matrix a = random_matrix(1001, 1024, 20, g), b = random_matrix(1001, 1024, 9, g);
    const Acts x = random_acts(1024, 13, g);
    const Placed wa(a.bytes, 0), wb(b.bytes, 0);
    Dev<uint8_t> xd(x.bytes);
    Dev<float> ya(13 * 20), yb(13 * 9);
    nat::dense_tc_pair_wide(1001, wa.p, ya.p, 20, 1001, wb.p, yb.p, 9, xd.p, 1024, 13, nullptr);
    EXPECT_STREQ(nat::dense_pair_last_launch().kernel, "wide<2,0,8>");
    expect_product(ya.get(), a, x, 1024, 20, 13, 1e-4, "wide A");
    expect_product(yb.get(), b, x, 1024, 9, 13, 1e-4, "wide B");
  }
}

TEST(DenseTcPair, Refusals) {
  card("5090:sm170");
  Dev<uint8_t> w(1 << 16);
  EXPECT_EXIT(nat::dense_tc_pair_wide(12, w.p, nullptr, 0, 23, w.p, nullptr, 16, w.p, 1024, 1, nullptr),
              ::testing::ExitedWithCode(1), "dense_tc_pair: types 12/23 n_in 1024 not supported");
  EXPECT_EXIT(nat::dense_tc_pair(12, w.p, nullptr, 16, 23, w.p, nullptr, 16, w.p, 1000, 1, nullptr),
              ::testing::ExitedWithCode(1), "dense_tc_pair: types 12/23 n_in 1000 not supported");
  EXPECT_TRUE(nat::dense_tc_pair_smem(8, 14, 2560));
  EXPECT_FALSE(nat::dense_tc_pair_smem(8, 14, 16384));
  EXPECT_FALSE(nat::dense_tc_pair_smem(2, 14, 2560));
}

struct WideCase {
  const char* card;
  int n_in, n_out, ncols;
  const char* kernel;
};

// dense_tc with more than 8 columns of int8 rows: each wide instance by its rule.
TEST(DenseTcWide, InstancesMatchTheReference) {
  const WideCase cases[] = {
      {"5090:sm170", 1024, 40, 13, "wide_nb<6,1,4>"},  // every tile its own SM
      {"5090:sm2", 2560, 40, 9, "wide<2,0,8>"},        // rows up to 2560
      // The process-wide count comes from the first card (170 SMs) while the current one has 2:
      // more tiles than the current card's SMs, fewer than the counted ones.
      {"5090:sm170,5090:sm2", 3072, 40, 17, "wide<2,3,16>"},
      {"5090:sm2", 3584, 40, 10, "wide<1,2,16>"},
  };
  for (const auto& wc : cases) {
    card(wc.card);
    (void)nat::dense_tc_sm_count();
    ASSERT_EQ(cudaSetDevice(std::string(wc.card).find(',') != std::string::npos ? 1 : 0), cudaSuccess);
    std::mt19937 g(wc.n_in + wc.ncols);
    const Matrix m = random_matrix(1001, wc.n_in, wc.n_out, g);
    const Acts x = random_acts(wc.n_in, wc.ncols, g);
    const Placed w(m.bytes, 0);
    Dev<uint8_t> xd(x.bytes);
    Dev<float> y(static_cast<size_t>(wc.ncols) * wc.n_out);
    nat::dense_tc(1001, w.p, xd.p, y.p, wc.n_in, wc.n_out, wc.ncols, nullptr);
    EXPECT_STREQ(nat::dense_pair_last_launch().kernel, wc.kernel);
    expect_product(y.get(), m, x, wc.n_in, wc.n_out, wc.ncols, 1e-4, wc.kernel);
  }
}

}  // namespace
