#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "kernels/native/dense_sk.h"
#include "native_common.h"

using namespace native_test;
namespace nat = trevik::kernels::native;

namespace {

// The integer dot of weight row r's block k with column c's block k, and that block's scale.
struct Operands {
  const Matrix& m;
  const Acts& a;
  int n_in;
  int dot(int r, int c, int k) const {
    int s = 0;
    for (int i = 0; i < 32; ++i)
      s += static_cast<int8_t>(m.bytes[static_cast<size_t>(r) * n_in + 32 * k + i]) *
           static_cast<int8_t>(a.bytes[(static_cast<size_t>(c) * (n_in / 32) + k) * 36 + 4 + i]);
    return s;
  }
  float d(int c, int k) const {
    uint16_t h;
    std::memcpy(&h, &a.bytes[(static_cast<size_t>(c) * (n_in / 32) + k) * 36], 2);
    __half x;
    std::memcpy(&x, &h, 2);
    return __half2float(x);
  }
  float scale(int r, int rows) const {
    float s;
    std::memcpy(&s, &m.bytes[static_cast<size_t>(rows) * n_in + 4 * r], 4);
    return s;
  }
};

// The warp kernel's order: lane chains of fused multiply-adds, combined in a fixed tree.
float warp_model(const Operands& op, int r, int c, int rows) {
  const int nb = op.n_in / 1024;  // blocks per lane
  auto chain = [&](int lane, float start) {
    float v = start;
    for (int b = 0; b < nb; ++b)
      v = std::fmaf(op.d(c, lane * nb + b), static_cast<float>(op.dot(r, c, lane * nb + b)), v);
    return v;
  };
  float out;
  if (op.n_in == 2048) {
    float cj[8];
    for (int j = 0; j < 8; ++j)
      cj[j] = chain(17 + 2 * j, chain(16 + 2 * j, chain(2 * j + 1, chain(2 * j, 0.f))));
    out = ((cj[0] + cj[4]) + (cj[1] + cj[5])) + ((cj[2] + cj[6]) + (cj[3] + cj[7]));
  } else {
    float p[32];
    for (int l = 0; l < 24; ++l) p[l] = chain(l, 0.f);
    for (int l = 24; l < 32; ++l) p[l] = chain(l, p[l - 24]);
    float s[4];
    for (int j = 0; j < 4; ++j)
      s[j] = ((((p[24 + j] + p[28 + j]) + p[8 + j]) + p[12 + j]) + p[16 + j]) + p[20 + j];
    out = (s[0] + s[1]) + (s[2] + s[3]);
  }
  return out * op.scale(r, rows);
}

// The tile kernel's order: one fused multiply-add per block, in block order.
float tile_model(const Operands& op, int r, int c, int rows) {
  float v = 0.f;
  for (int k = 0; k < op.n_in / 32; ++k) v = std::fmaf(op.d(c, k), static_cast<float>(op.dot(r, c, k)), v);
  return v * op.scale(r, rows);
}

struct SkCase {
  int n_in, rows1, rows2, ncols;
  std::vector<std::string> kernels;  // launches in order
  int grid_x, grid_y;                // of the first launch
  bool tile;                         // the tile kernel's order
};

TEST(DenseSk, SelectionAndBitExactOutputs) {
  card("5090:sm170");
  const SkCase cases[] = {
      {2048, 2048, 0, 1, {"dense_sk_kernel<1>"}, 256, 1, false},
      {2048, 64, 0, 13, {"dense_sk_kernel<8>", "dense_sk_kernel<5>"}, 8, 1, false},
      {4096, 32, 16, 3, {"dense_sk_kernel<3>"}, 6, 1, false},
      {2048, 256, 64, 40, {"dense_sk_mma<32,32,2,2,4>"}, 10, 2, true},
      {4096, 128, 0, 33, {"dense_sk_mma<32,32,2,2,4>"}, 4, 2, true},
      {2048, 64, 64, 130, {"dense_sk_mma<64,32,2,2,4>"}, 2, 5, true},
      {2048, 3968, 128, 33, {"dense_sk_mma<128,64,4,2,2>"}, 32, 1, true},
      {2048, 4096, 0, 9, {"dense_sk_mma<128,32,4,1,4>"}, 32, 1, true},
  };
  for (const auto& sc : cases) {
    std::mt19937 g(sc.n_in + sc.rows1 + sc.ncols);
    const Matrix a = random_matrix(1001, sc.n_in, sc.rows1, g);
    const Matrix b = random_matrix(1001, sc.n_in, sc.rows2 ? sc.rows2 : 8, g);
    const Acts x = random_acts(sc.n_in, sc.ncols, g);
    const Placed wa(a.bytes, 0), wb(b.bytes, 0);
    Dev<uint8_t> xd(x.bytes);
    Dev<float> ya(static_cast<size_t>(sc.ncols) * sc.rows1),
        yb(static_cast<size_t>(sc.ncols) * (sc.rows2 ? sc.rows2 : 8) + 8, -3.f);
    ASSERT_TRUE(
        nat::dense_sk_ok(sc.n_in, sc.ncols, sc.rows1, sc.rows2, wa.p, sc.rows2 ? wb.p : nullptr, xd.p));
    nat::dense_sk(wa.p, ya.p, sc.rows1, sc.rows2 ? wb.p : nullptr, yb.p, sc.rows2, xd.p, sc.n_in, sc.ncols,
                  nullptr);
    nat::DenseSkLaunch l[4];
    const int n = nat::dense_sk_last_launches(l, 4);
    ASSERT_EQ(n, static_cast<int>(sc.kernels.size()));
    for (int i = 0; i < n; ++i) EXPECT_EQ(l[i].kernel, sc.kernels[i]);
    EXPECT_EQ(l[0].grid_x, sc.grid_x);
    EXPECT_EQ(l[0].grid_y, sc.grid_y);
    if (n == 2) {
      EXPECT_EQ(l[1].col0, 8);
    }
    const auto outa = ya.get();
    const auto outb = yb.get();
    const Operands opa{a, x, sc.n_in}, opb{b, x, sc.n_in};
    int bad = 0;
    for (int c = 0; c < sc.ncols; ++c) {
      for (int r = 0; r < sc.rows1; ++r) {
        const float want = sc.tile ? tile_model(opa, r, c, sc.rows1) : warp_model(opa, r, c, sc.rows1);
        if (outa[static_cast<size_t>(c) * sc.rows1 + r] != want && bad++ < 5)
          ADD_FAILURE() << sc.kernels[0] << " A row " << r << " col " << c;
      }
      for (int r = 0; r < sc.rows2; ++r) {
        const float want = sc.tile ? tile_model(opb, r, c, sc.rows2) : warp_model(opb, r, c, sc.rows2);
        if (outb[static_cast<size_t>(c) * sc.rows2 + r] != want && bad++ < 5)
          ADD_FAILURE() << sc.kernels[0] << " B row " << r << " col " << c;
      }
    }
    if (sc.rows2 == 0) {
      for (float v : outb) ASSERT_EQ(v, -3.f);  // no second matrix: its output untouched
    }
    expect_product(outa, a, x, sc.n_in, sc.rows1, sc.ncols, 1e-4, sc.kernels[0].c_str());
  }
}

// The tile kernels of 64 rows and more take more shared memory than a kernel has unraised: the
// card of a new configuration raises them again before its launches there, with the same bits.
TEST(DenseSk, AReconfiguredCardRaisesTheTileKernelsAfresh) {
  std::mt19937 g(23);
  const Matrix a = random_matrix(1001, 2048, 64, g), b = random_matrix(1001, 2048, 64, g);
  const Acts x = random_acts(2048, 130, g);
  std::vector<std::vector<float>> outs;
  for (int run = 0; run < 2; ++run) {
    card("5090:sm170");
    const Placed wa(a.bytes, 0), wb(b.bytes, 0);
    Dev<uint8_t> xd(x.bytes);
    Dev<float> ya(size_t{130} * 64, -3.f), yb(size_t{130} * 64, -3.f);
    nat::dense_sk(wa.p, ya.p, 64, wb.p, yb.p, 64, xd.p, 2048, 130, nullptr);
    nat::DenseSkLaunch l[4];
    ASSERT_EQ(nat::dense_sk_last_launches(l, 4), 1);
    EXPECT_STREQ(l[0].kernel, "dense_sk_mma<64,32,2,2,4>");
    outs.push_back(ya.get());
    outs.push_back(yb.get());
    for (size_t i = outs.size() - 2; i < outs.size(); ++i)
      EXPECT_EQ(std::count(outs[i].begin(), outs[i].end(), -3.f), 0) << "run " << run;
  }
  EXPECT_EQ(outs[0], outs[2]);
  EXPECT_EQ(outs[1], outs[3]);
}

TEST(DenseSk, Acceptance) {
  Dev<uint8_t> w(4096);
  EXPECT_TRUE(nat::dense_sk_ok(2048, 1, 8, 0, w.p, nullptr, w.p));
  EXPECT_FALSE(nat::dense_sk_ok(3072, 1, 8, 0, w.p, nullptr, w.p));
  EXPECT_FALSE(nat::dense_sk_ok(2048, 0, 8, 0, w.p, nullptr, w.p));
  EXPECT_FALSE(nat::dense_sk_ok(2048, 1, 12, 0, w.p, nullptr, w.p));
  EXPECT_FALSE(nat::dense_sk_ok(2048, 1, 8, 0, w.p + 4, nullptr, w.p));
  EXPECT_FALSE(nat::dense_sk_ok(2048, 1, 8, 4, w.p, w.p, w.p));
  EXPECT_FALSE(nat::dense_sk_ok(2048, 1, 8, 0, w.p, nullptr, w.p + 2));
  EXPECT_TRUE(nat::dense_sk_ok(4096, 524280, 8, 0, w.p, nullptr, w.p));
  EXPECT_FALSE(nat::dense_sk_ok(4096, 524281, 8, 0, w.p, nullptr, w.p));
}

}  // namespace
