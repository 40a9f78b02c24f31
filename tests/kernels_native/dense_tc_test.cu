#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "kernels/native/dense_sk.h"
#include "kernels/native/dense_tc.h"
#include "native_common.h"

using namespace native_test;
namespace nat = trevik::kernels::native;

namespace {

struct PlanCase {
  const char* card;  // emulated card
  int offset;        // weight misalignment
  int n_in;
  int want_plan;
};

// Every type through every plan it has, with 1, 5, 8 and 9 columns (9: two groups).
TEST(DenseTc, EveryTypeAndPlanMatchesTheDequantisedProduct) {
  const int types[] = {8, 11, 12, 13, 14, 23, 42, 1001};
  const PlanCase plans[] = {
      {"5090:sm170", 0, 2048, 1},  // every tile its own SM (rows a multiple of 16 bytes)
      {"5090:sm1", 0, 1024, 2},    // three tiles on one SM: whole tiles plus a split leftover
      {"5090:sm170", 4, 1024, 3},  // 4-byte aligned only, fewer tiles than SMs
      {"5090:sm2", 4, 512, 4},     // width not a multiple of 1024
  };
  const int n_out = 40;
  for (const auto& pc : plans) {
    card(pc.card);
    for (int type : types) {
      std::mt19937 g(type * 31 + pc.want_plan);
      const Matrix m = random_matrix(type, pc.n_in, n_out, g);
      const Placed w(m.bytes, pc.offset);
      for (int ncols : {1, 5, 8, 9}) {
        const Acts a = random_acts(pc.n_in, ncols, g);
        Dev<uint8_t> x(a.bytes);
        Dev<float> y(static_cast<size_t>(ncols) * n_out + 16, -7.f);
        EXPECT_EQ(nat::dense_tc_plan(type, pc.n_in, n_out, w.p), pc.want_plan) << type << " " << pc.card;
        for (int c0 = 0; c0 < ncols; c0 += 8)
          nat::dense_tc_launch(type, w.p, x.p + static_cast<size_t>(c0) * (pc.n_in / 32) * 36,
                               y.p + static_cast<size_t>(c0) * n_out, pc.n_in, n_out,
                               ncols - c0 < 8 ? ncols - c0 : 8, nullptr);
        EXPECT_EQ(nat::dense_tc_last_launch().plan, pc.want_plan);
        const auto out = y.get();
        const std::string what = "type " + std::to_string(type) + " plan " + std::to_string(pc.want_plan) +
                                 " cols " + std::to_string(ncols);
        expect_product(out, m, a, pc.n_in, n_out, ncols, 1e-4, what.c_str());
        for (size_t i = static_cast<size_t>(ncols) * n_out; i < out.size(); ++i)
          ASSERT_EQ(out[i], -7.f) << what;
      }
    }
  }
}

// The whole-tile kernel's sums, term for term: warp w takes units (w % 4) * 4 .. + 3 of the
// chunks of 512 values w / 4, w / 4 + 2, ..., one fmaf a unit (the unit's integer dot by the row
// and activation scales), and the eight warps' partials add in tc_sum8's tree.
float whole_tile_sum(int type, const std::vector<uint8_t>& w, const Acts& a, int n_in, int n_out, int r, int c) {
  const int units = n_in / 32, row_bytes = type == 8 ? units * 34 : n_in;
  const uint8_t* row = w.data() + static_cast<size_t>(r) * row_bytes;
  const uint8_t* col = a.bytes.data() + static_cast<size_t>(c) * units * 36;
  const auto half_at = [](const uint8_t* p) {
    __half h;
    std::memcpy(&h, p, 2);
    return __half2float(h);
  };
  float p[8];
  for (int warp = 0; warp < 8; ++warp) {
    float acc = 0.f;
    for (int chunk = warp / 4; chunk < n_in / 512; chunk += 2)
      for (int i = 0; i < 4; ++i) {
        const int u = chunk * 16 + (warp % 4) * 4 + i;
        const uint8_t* codes = type == 8 ? row + 34 * u + 2 : row + 32 * u;
        int dot = 0;
        for (int k = 0; k < 32; ++k)
          dot += static_cast<int8_t>(codes[k]) * static_cast<int8_t>(col[36 * u + 4 + k]);
        const float scale = type == 8 ? half_at(row + 34 * u) : 1.f;
        acc = std::fmaf(half_at(col + 36 * u), scale * static_cast<float>(dot), acc);
      }
    p[warp] = acc;
  }
  float v = ((p[0] + p[4]) + (p[1] + p[5])) + ((p[2] + p[6]) + (p[3] + p[7]));
  if (type == 1001) {
    float s;
    std::memcpy(&s, w.data() + static_cast<size_t>(n_out) * n_in + 4 * r, 4);
    v *= s;
  }
  return v;
}

// The whole-tile kernel over blocks of one to several items, leftover tiles split by rows or
// not, a last tile of a few rows: every output has the bits of its terms in the kernel's order.
TEST(DenseTc, TheWholeTileKernelKeepsItsSumOrder) {
  struct Shape {
    const char* card;
    int type, n_in, n_out, ncols;
  };
  const Shape shapes[] = {
      {"5090:sm1", 8, 1024, 40, 1},     // three items on one block, the last of 8 rows
      {"5090:sm2", 8, 2048, 72, 3},     // two whole items a block, the leftover tile in halves
      {"5090:sm2", 1001, 1536, 33, 8},  // int8 rows: a tile of one row, every column
      {"5090:sm4", 8, 512, 100, 5},     // a chunk a warp pair, leftover tiles split in quarters
  };
  for (const Shape& sh : shapes) {
    card(sh.card);
    std::mt19937 g(sh.n_in + sh.n_out);
    const Matrix m = random_matrix(sh.type, sh.n_in, sh.n_out, g);
    const Placed w(m.bytes, 0);
    const Acts a = random_acts(sh.n_in, sh.ncols, g);
    Dev<uint8_t> x(a.bytes);
    Dev<float> y(static_cast<size_t>(sh.ncols) * sh.n_out, -7.f);
    ASSERT_EQ(nat::dense_tc_plan(sh.type, sh.n_in, sh.n_out, w.p), 2) << sh.card << " " << sh.n_in;
    nat::dense_tc_launch(sh.type, w.p, x.p, y.p, sh.n_in, sh.n_out, sh.ncols, nullptr);
    ASSERT_EQ(nat::dense_tc_last_launch().plan, 2);
    const auto out = y.get();
    int bad = 0;
    for (int c = 0; c < sh.ncols; ++c)
      for (int r = 0; r < sh.n_out; ++r) {
        const float want = whole_tile_sum(sh.type, m.bytes, a, sh.n_in, sh.n_out, r, c);
        const float got = out[static_cast<size_t>(c) * sh.n_out + r];
        if (std::memcmp(&got, &want, 4) != 0 && bad++ < 5)
          ADD_FAILURE() << sh.card << " type " << sh.type << " n_in " << sh.n_in << ": row " << r << " column "
                        << c << " got " << got << " want " << want;
      }
  }
}

TEST(DenseTc, Iq3sRunsTheOneTileKernel) {
  card("5090:sm170");
  std::mt19937 g(5);
  const Matrix m = random_matrix(21, 2048, 24, g);
  const Placed w(m.bytes, 0);
  for (int ncols : {1, 4}) {
    const Acts a = random_acts(2048, ncols, g);
    Dev<uint8_t> x(a.bytes);
    Dev<float> y(static_cast<size_t>(ncols) * 24);
    EXPECT_EQ(nat::dense_tc_plan(21, 2048, 24, w.p), 1);
    nat::dense_tc(21, w.p, x.p, y.p, 2048, 24, ncols, nullptr);
    expect_product(y.get(), m, a, 2048, 24, ncols, 1e-4, "iq3_s");
  }
  // Width not a multiple of 2048, or more tiles than SMs: refused.
  EXPECT_EQ(nat::dense_tc_plan(21, 1024, 24, w.p), 0);
  card("5090:sm1");
  EXPECT_EQ(nat::dense_tc_plan(21, 2048, 24, w.p), 0);
  EXPECT_EXIT(nat::dense_tc(21, w.p, w.p, nullptr, 2048, 24, 1, nullptr), ::testing::ExitedWithCode(1),
              "dense_tc: type 21 n_in 2048 n_out 24 ncols 1 not supported");
}

// The one-tile split: h doubles while h < 8 and tiles x h fits the SMs; one column keeps h = 1.
TEST(DenseTc, OneTileSplit) {
  card("5090:sm8");
  std::mt19937 g(9);
  const Matrix m = random_matrix(8, 512, 48, g);
  const Placed w(m.bytes, 0);
  const Acts a = random_acts(512, 3, g);
  Dev<uint8_t> x(a.bytes);
  Dev<float> y(3 * 48);
  nat::dense_tc(8, w.p, x.p, y.p, 512, 48, 3, nullptr);
  EXPECT_EQ(nat::dense_tc_last_launch().h, 4);  // 3 tiles: 3 <= 8, 6 <= 8, 12 > 8
  EXPECT_EQ(nat::dense_tc_last_launch().grid, 12);
  expect_product(y.get(), m, a, 512, 48, 3, 1e-4, "q8_0 h=4");
  nat::dense_tc(8, w.p, x.p, y.p, 512, 48, 1, nullptr);
  EXPECT_EQ(nat::dense_tc_last_launch().h, 1);
}

// Int8 rows at width 3584 with more tiles than SMs: the plan names what the run takes.
TEST(DenseTc, PlanOfInt8RowsIsTheRunsPlan) {
  card("5090:sm2");
  std::mt19937 g(3);
  const Matrix m = random_matrix(1001, 3584, 48, g);
  const Placed w(m.bytes, 0);
  const Acts a = random_acts(3584, 2, g);
  Dev<uint8_t> x(a.bytes);
  Dev<float> y(2 * 48);
  const int plan = nat::dense_tc_plan(1001, 3584, 48, w.p);
  nat::dense_tc(1001, w.p, x.p, y.p, 3584, 48, 2, nullptr);
  EXPECT_EQ(nat::dense_tc_last_launch().plan, plan);
  EXPECT_EQ(plan, 4);
  expect_product(y.get(), m, a, 3584, 48, 2, 1e-4, "int8 3584");
}

TEST(DenseTc, SupportChecksAndRefusals) {
  card("5090:sm170");
  EXPECT_TRUE(nat::dense_tc_type_ok(42));
  EXPECT_FALSE(nat::dense_tc_type_ok(2));
  EXPECT_FALSE(nat::dense_tc_type_width_ok(21, 2048));
  EXPECT_FALSE(nat::dense_tc_type_width_ok(8, 768));
  EXPECT_EQ(nat::dense_tc_plan(2, 1024, 16, nullptr), 0);
  EXPECT_EQ(nat::dense_tc_row_bytes(14), 210);
  Dev<uint8_t> w(64 * 1024);
  EXPECT_EXIT(nat::dense_tc(12, w.p, w.p, nullptr, 1024, 16, 0, nullptr), ::testing::ExitedWithCode(1),
              "dense_tc: type 12 n_in 1024 n_out 16 ncols 0 not supported");
  EXPECT_EXIT(nat::dense_tc(12, w.p + 2, w.p, nullptr, 1024, 16, 1, nullptr), ::testing::ExitedWithCode(1),
              "dense_tc: type 12 n_in 1024 n_out 16 ncols 1 not supported");
  // A warm-up of an unaligned base or of fewer than 16 bytes launches nothing; a real one runs.
  nat::dense_tc_l2_warm(w.p + 4, 4096, nullptr);
  nat::dense_tc_l2_warm(w.p, 8, nullptr);
  nat::dense_tc_l2_warm(w.p, 64 * 1024, nullptr);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

// Int8 rows that fit the split-K products go there, even for one column.
TEST(DenseTc, Int8RowsOfWidth2048GoSplitK) {
  card("5090:sm170");
  std::mt19937 g(4);
  const Matrix m = random_matrix(1001, 2048, 64, g);
  const Placed w(m.bytes, 0);
  const Acts a = random_acts(2048, 1, g);
  Dev<uint8_t> x(a.bytes);
  Dev<float> y(64);
  nat::dense_tc(1001, w.p, x.p, y.p, 2048, 64, 1, nullptr);
  nat::DenseSkLaunch l[4];
  ASSERT_EQ(nat::dense_sk_last_launches(l, 4), 1);
  EXPECT_STREQ(l[0].kernel, "dense_sk_kernel<1>");
  EXPECT_EQ(l[0].grid_x, 8);
  expect_product(y.get(), m, a, 2048, 64, 1, 1e-4, "split-K");
}

}  // namespace
