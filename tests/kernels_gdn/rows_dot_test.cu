// Row dot products: every float tiling gives the fma chain in K order; the BF16 product stays
// within float accuracy of a double reference.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "gdn_reference.h"
#include "kernels/gdn/rows_dot.h"

namespace gdn_test {
namespace {

using namespace trevik::kernels;

std::vector<float> random_floats(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.f, 1.f);
  std::vector<float> v(count);
  for (auto& x : v) x = u(rng);
  return v;
}

struct DotCase {
  int64_t m, n, k;
  int offset;  // floats the operands start past an aligned address
  int choice;
};

class F32RowsDot : public ::testing::TestWithParam<DotCase> {};

TEST_P(F32RowsDot, EveryTilingGivesTheFmaChain) {
  const DotCase c = GetParam();
  const std::vector<float> a = random_floats(size_t(c.m * c.k), 1), b = random_floats(size_t(c.n * c.k), 2);
  std::vector<float> pa(size_t(c.offset), 0.f), pb(size_t(c.offset), 0.f);
  pa.insert(pa.end(), a.begin(), a.end());
  pb.insert(pb.end(), b.begin(), b.end());
  Dev<float> da(pa), db(pb), dc(size_t(c.m * c.n));
  ASSERT_EQ(c.choice, f32_rows_dot_choice(c.m, c.k, c.offset % 4 == 0));
  f32_rows_dot(da.p + c.offset, db.p + c.offset, dc.p, c.m, c.n, c.k, nullptr);
  CUDA_OK(cudaDeviceSynchronize());
  const std::vector<float> got = dc.get();
  for (int64_t i = 0; i < c.m; ++i)
    for (int64_t j = 0; j < c.n; ++j) {
      float s = 0.f;
      for (int64_t k = 0; k < c.k; ++k) s = std::fmaf(a[size_t(i * c.k + k)], b[size_t(j * c.k + k)], s);
      ASSERT_EQ(s, got[size_t(i * c.n + j)]) << i << " " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Tilings, F32RowsDot,
                         ::testing::Values(DotCase{5, 3, 48, 0, 0}, DotCase{17, 33, 64, 0, 1},
                                           DotCase{1023, 2, 32, 0, 1}, DotCase{1024, 3, 32, 0, 2},
                                           DotCase{3071, 2, 32, 0, 2}, DotCase{3072, 2, 32, 0, 3},
                                           DotCase{7, 5, 32, 1, 0}));

TEST(F32RowsDotEdges, RefusesKNotAMultipleOf16) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(f32_rows_dot(nullptr, nullptr, nullptr, 2, 2, 40, nullptr), ::testing::ExitedWithCode(1),
              "f32_rows_dot: K 40");
  f32_rows_dot(nullptr, nullptr, nullptr, 0, 2, 40, nullptr);  // no rows: nothing to do
}

struct Bf16Case {
  int64_t m, n, k;
  bool tiled;
};

class Bf16RowsDot : public ::testing::TestWithParam<Bf16Case> {};

TEST_P(Bf16RowsDot, KeepsCloseToFloatAccuracy) {
  const Bf16Case c = GetParam();
  const std::vector<float> a = random_floats(size_t(c.m * c.k), 3), bf = random_floats(size_t(c.n * c.k), 4);
  std::vector<__nv_bfloat16> b(bf.size());
  for (size_t i = 0; i < bf.size(); ++i) b[i] = __float2bfloat16_rn(bf[i]);
  Dev<float> da(a), dc(size_t(c.m * c.n));
  Dev<__nv_bfloat16> db(b);
  bf16_rows_dot(da.p, db.p, dc.p, c.m, c.n, c.k, nullptr, c.tiled);
  CUDA_OK(cudaDeviceSynchronize());
  const std::vector<float> got = dc.get();
  for (int64_t i = 0; i < c.m; ++i)
    for (int64_t j = 0; j < c.n; ++j) {
      double s = 0, mag = 0;
      for (int64_t k = 0; k < c.k; ++k) {
        const double p = double(a[size_t(i * c.k + k)]) * bf16_value(b[size_t(j * c.k + k)]);
        s += p;
        mag += std::fabs(p);
      }
      ASSERT_NEAR(s, got[size_t(i * c.n + j)], 1e-6 * mag) << i << " " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, Bf16RowsDot,
                         ::testing::Values(Bf16Case{5, 7, 1000, true}, Bf16Case{17, 40, 1024, true},
                                           Bf16Case{3, 65, 1024, true}, Bf16Case{16, 50, 256, false}));

TEST(Bf16RowsDotEdges, KernelChoiceAndRefusal) {
  EXPECT_TRUE(bf16_rows_dot_tiled(64, 1024, true, true));
  EXPECT_FALSE(bf16_rows_dot_tiled(65, 1024, true, true));
  EXPECT_FALSE(bf16_rows_dot_tiled(64, 1000, true, true));
  EXPECT_FALSE(bf16_rows_dot_tiled(64, 1024, false, true));
  EXPECT_FALSE(bf16_rows_dot_tiled(64, 1024, true, false));
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(bf16_rows_dot(nullptr, nullptr, nullptr, 2, 2, 1004, nullptr, true),
              ::testing::ExitedWithCode(1), "bf16_rows_dot: K 1004");
}

TEST(Bf16RowsDotEdges, TiledAndPlainAgree) {
  const int64_t m = 16, n = 32, k = 1024;
  const std::vector<float> a = random_floats(size_t(m * k), 5), bf = random_floats(size_t(n * k), 6);
  std::vector<__nv_bfloat16> b(bf.size());
  for (size_t i = 0; i < bf.size(); ++i) b[i] = __float2bfloat16_rn(bf[i]);
  Dev<float> da(a), c1(size_t(m * n)), c2(size_t(m * n));
  Dev<__nv_bfloat16> db(b);
  bf16_rows_dot(da.p, db.p, c1.p, m, n, k, nullptr, true);
  bf16_rows_dot(da.p, db.p, c2.p, m, n, k, nullptr, false);
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ(c1.get(), c2.get()) << "the same products in the same order";
}

}  // namespace
}  // namespace gdn_test
