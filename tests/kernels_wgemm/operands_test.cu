// BF16 packing, RMS-norm packing and Q8 planes.
#include <gtest/gtest.h>

#include "kernels/wgemm/wgemm_operands.h"
#include "wgemm_common.h"

using namespace wgemm_test;
using trevik::kernels::wgemm::bf16;

namespace {

TEST(WgemmOperands, PackKernelsAgree) {
  const int rows = 8, n = 3072, ld = 3200;
  std::mt19937 g(2);
  std::normal_distribution<float> d(0.0f, 10.0f);
  std::vector<float> src(static_cast<size_t>(rows) * ld + 4);
  for (float& x : src) x = d(g);
  Dev<float> ds(src);
  Dev<uint16_t> vec(static_cast<size_t>(rows) * n), elem(static_cast<size_t>(rows) * n),
      strided(static_cast<size_t>(rows) * n);
  // Dense rows: the vector kernel; the same rows 4 bytes off alignment: the element kernel.
  trevik::kernels::wgemm::wgemm_pack(ds.p, n, n, rows, reinterpret_cast<bf16*>(vec.p), nullptr);
  trevik::kernels::wgemm::wgemm_pack(ds.p + 1, n, n, rows, reinterpret_cast<bf16*>(elem.p), nullptr);
  trevik::kernels::wgemm::wgemm_pack(ds.p, ld, n, rows, reinterpret_cast<bf16*>(strided.p), nullptr);
  const auto v = vec.get(), e = elem.get(), s = strided.get();
  for (int t = 0; t < rows; ++t)
    for (int k = 0; k < n; ++k) {
      ASSERT_EQ(bf16_rn(src[static_cast<size_t>(t) * n + k]), v[static_cast<size_t>(t) * n + k]);
      ASSERT_EQ(bf16_rn(src[static_cast<size_t>(t) * n + k + 1]), e[static_cast<size_t>(t) * n + k]);
      ASSERT_EQ(bf16_rn(src[static_cast<size_t>(t) * ld + k]), s[static_cast<size_t>(t) * n + k]);
    }
  EXPECT_EQ(3072 * 128, trevik::kernels::wgemm::wgemm_pack_bytes(3072));
  trevik::kernels::wgemm::wgemm_pack(nullptr, n, n, 0, nullptr, nullptr);  // no rows: nothing
}

TEST(WgemmOperands, NormPackMatchesTheReference) {
  std::mt19937 g(5);
  std::normal_distribution<float> d(0.0f, 2.0f);
  for (int n : {2304, 8192, 8200}) {
    const int rows = 3;
    std::vector<float> src(static_cast<size_t>(rows) * n), weight(n);
    std::vector<uint16_t> src_bf(src.size());
    for (size_t i = 0; i < src.size(); ++i) src_bf[i] = bf16_rn(src[i] = d(g));
    for (float& w : weight) w = 1.0f + d(g) / 10.0f;
    std::fill(src.begin(), src.begin() + n, 0.0f);  // row 0 of zeros normalises to zeros
    std::fill(src_bf.begin(), src_bf.begin() + n, 0);
    Dev<float> ds(src), dw(weight), out(src.size(), -1.0f), out_bf(src.size(), -1.0f);
    Dev<uint16_t> dsb(src_bf), dst(src.size()), dst_bf(src.size());
    trevik::kernels::wgemm::wgemm_norm_pack(ds.p, dw.p, 1e-6f, n, rows, reinterpret_cast<bf16*>(dst.p), out.p,
                                            nullptr);
    trevik::kernels::wgemm::wgemm_norm_pack_bf16(reinterpret_cast<const bf16*>(dsb.p), dw.p, 1e-6f, n, rows,
                                                 reinterpret_cast<bf16*>(dst_bf.p),
                                                 n == 2304 ? nullptr : out_bf.p, nullptr);
    const auto o = out.get(), ob = out_bf.get();
    const auto p = dst.get(), pb = dst_bf.get();
    for (int r = 0; r < rows; ++r) {
      double s = 0, sb = 0;
      for (int k = 0; k < n; ++k) {
        s += static_cast<double>(src[r * n + k]) * src[r * n + k];
        sb += static_cast<double>(bf16_value(src_bf[r * n + k])) * bf16_value(src_bf[r * n + k]);
      }
      const double f = 1.0 / std::sqrt(s / n + 1e-6), fb = 1.0 / std::sqrt(sb / n + 1e-6);
      for (int k = 0; k < n; ++k) {
        const size_t i = static_cast<size_t>(r) * n + k;
        const double want = src[i] * f * weight[k], want_b = bf16_value(src_bf[i]) * fb * weight[k];
        ASSERT_NEAR(want, o[i], 1e-5 * (1 + std::fabs(want))) << n << " " << r << " " << k;
        ASSERT_EQ(bf16_rn(o[i]), p[i]);
        ASSERT_NEAR(want_b, bf16_value(pb[i]), std::fabs(want_b) / 128.0 + 1e-6) << n << " " << r << " " << k;
        if (n == 2304)
          ASSERT_EQ(-1.0f, ob[i]);  // no float rows asked for
        else
          ASSERT_EQ(bf16_rn(ob[i]), pb[i]);
      }
    }
  }
}

TEST(WgemmOperands, Q8PlanesHoldTheBlocks) {
  const int rows = 1024, k = 2304;
  std::mt19937 g(9);
  std::vector<uint8_t> q8(static_cast<size_t>(rows) * k / 32 * 34);
  for (uint8_t& b : q8) b = static_cast<uint8_t>(g());
  Dev<uint8_t> src(q8), dst(q8.size(), 0xEE);
  trevik::kernels::wgemm::wgemm_q8_planes(src.p, rows, k, dst.p, nullptr);
  const auto planes = dst.get();
  ASSERT_EQ(2506752u, planes.size());
  for (int64_t i = 0; i < static_cast<int64_t>(rows) * k / 32; ++i) {
    const int64_t r = i / (k / 32), b = i % (k / 32);
    ASSERT_EQ(0, std::memcmp(&q8[i * 34 + 2], &planes[r * k + 32 * b], 32)) << i;
    ASSERT_EQ(0, std::memcmp(&q8[i * 34], &planes[static_cast<size_t>(rows) * k + 2 * i], 2)) << i;
  }
  EXPECT_EXIT(trevik::kernels::wgemm::wgemm_q8_planes(src.p, rows, 2300, dst.p, nullptr),
              ::testing::ExitedWithCode(1), "window gemm: Q8 planes of K not a multiple of 32 \\(1024 x 2300\\)");
}

}  // namespace
