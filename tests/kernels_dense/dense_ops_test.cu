// The dense elementwise operations against plain references.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../kernels_attention/attn_test_util.h"
#include "kernels/dense/dense_ops.h"
#include "trevik/kernels/launch_dependent.h"

namespace trevik::kernels {
namespace {

using namespace testing;

float silu_ref(float g) {
  return g / (1.0f + std::exp(-g));
}

TEST(DenseOps, RmsNormRowsPackedAndStrided) {
  const int rows = 3, n = 1000;
  const auto x = random_floats(rows * n, 1, -2, 2);
  const auto w = random_floats(n, 2, 0.5f, 1.5f);
  std::vector<uint16_t> xb(x.size());
  for (size_t i = 0; i < x.size(); ++i) xb[i] = f2bf(x[i]);
  Dev<float> dx(x), dw(w), out(rows * 1200), outb(rows * n);
  Dev<uint16_t> dxb(xb);
  out.fill_bytes(0x7f);
  rms_norm_rows(dx.get(), dw.get(), out.get(), rows, n, 1e-6f, nullptr, 1200);
  rms_norm_rows_bf16(dxb.get(), dw.get(), outb.get(), rows, n, 1e-6f, nullptr);
  const auto got = out.download(), gotb = outb.download();
  for (int r = 0; r < rows; ++r) {
    double ss = 0, ssb = 0;
    for (int j = 0; j < n; ++j)
      ss += double(x[r * n + j]) * x[r * n + j], ssb += double(bf2f(xb[r * n + j])) * bf2f(xb[r * n + j]);
    const double inv = 1 / std::sqrt(ss / n + 1e-6), invb = 1 / std::sqrt(ssb / n + 1e-6);
    for (int j = 0; j < n; ++j) {
      EXPECT_NEAR(inv * x[r * n + j] * w[j], got[r * 1200 + j], 1e-5);
      EXPECT_NEAR(invb * bf2f(xb[r * n + j]) * w[j], gotb[r * n + j], 1e-5);
    }
    uint32_t gap;
    std::memcpy(&gap, &got[r * 1200 + n], 4);
    EXPECT_EQ(0x7f7f7f7fu, gap);  // the gaps of a strided output stay untouched
  }
  // A packed output (stride 0).
  Dev<float> packed(rows * n);
  rms_norm_rows(dx.get(), dw.get(), packed.get(), rows, n, 1e-6f, nullptr, 0);
  EXPECT_EQ(got[1200 + 5], packed.download()[n + 5]);
}

TEST(DenseOps, AddScaledWithAndWithoutAScale) {
  const int n = 300;
  const auto a = random_floats(n, 3), b = random_floats(n, 4);
  std::vector<uint16_t> ab(n);
  for (int i = 0; i < n; ++i) ab[i] = f2bf(a[i]);
  Dev<float> da(a), db(b), scale(std::vector<float>{0.5f});
  Dev<uint16_t> dab(ab);
  add_scaled(da.get(), db.get(), nullptr, n, nullptr);
  add_scaled(da.get(), db.get(), scale.get(), n, nullptr);
  add_scaled_bf16(dab.get(), db.get(), scale.get(), n, nullptr);
  const auto got = da.download();
  const auto gotb = dab.download();
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ((a[i] + b[i]) + b[i] * 0.5f, got[i]);
    EXPECT_EQ(f2bf(bf2f(ab[i]) + b[i] * 0.5f), gotb[i]);
  }
}

TEST(DenseOps, MarkedLaunchersLaunchDependently) {
  Dev<float> a(64), b(64), g(64), u(64), o(64), x(64), dyn(64), w(128);
  Dev<uint16_t> ob(64);
  const PdlState saved = pdl_state();
  pdl_state() = PdlState{true, 0, 0};
  add_scaled(a.get(), b.get(), nullptr, 64, nullptr);
  swiglu_bf16(g.get(), u.get(), ob.get(), 1, 64, 64, nullptr);
  dyn_conv2(x.get(), dyn.get(), 2, w.get(), o.get(), 1, 64, 64, nullptr, nullptr);
  to_f32(ob.get(), o.get(), 64, nullptr);       // plain
  scale_values(o.get(), a.get(), 64, nullptr);  // plain
  EXPECT_EQ(3, pdl_state().launches);
  pdl_state() = saved;
  CUDA_OK(cudaDeviceSynchronize());
}

TEST(DenseOps, SwigluForms) {
  const int rows = 2, n = 100, stride = 130;
  auto g = random_floats(rows * stride, 5, -12, 12), u = random_floats(rows * stride, 6, -12, 12);
  g[0] = 10, u[0] = -9, g[1] = -10, u[1] = 3;
  Dev<float> dg(g), du(u), clamped(rows * n), scaled(rows * n), gs(std::vector<float>{0.5f});
  Dev<uint16_t> bf(rows * n);
  swiglu_clamped(dg.get(), du.get(), 7.0f, clamped.get(), rows, n, stride, nullptr);
  swiglu_scaled(dg.get(), du.get(), gs.get(), nullptr, scaled.get(), rows, n, stride, nullptr);
  swiglu_bf16(dg.get(), du.get(), bf.get(), rows, n, stride, nullptr);
  const auto c = clamped.download(), s = scaled.download();
  const auto b = bf.download();
  EXPECT_EQ(-7.0f * silu_ref(7.0f), c[0]);
  EXPECT_EQ(3.0f * silu_ref(-10.0f), c[1]);  // the gate is clamped from above only
  for (int r = 0; r < rows; ++r)
    for (int k = 0; k < n; ++k) {
      const float gv = g[r * stride + k], uv = u[r * stride + k];
      EXPECT_EQ(std::min(std::max(uv, -7.0f), 7.0f) * silu_ref(std::min(gv, 7.0f)), c[r * n + k]);
      EXPECT_EQ(uv * silu_ref(gv * 0.5f), s[r * n + k]);
      EXPECT_EQ(f2bf(uv * silu_ref(gv)), b[r * n + k]);
    }
}

TEST(DenseOps, Bf16ConversionsAreExact) {
  std::vector<float> x = random_floats(500, 7, -1e3f, 1e3f);
  x[0] = std::numeric_limits<float>::quiet_NaN();
  x[1] = std::numeric_limits<float>::infinity();
  uint32_t tie = 0x3f808000u;  // halfway between two bf16 values, even below
  std::memcpy(&x[2], &tie, 4);
  tie = 0x3f818000u;  // halfway, odd below: rounds up
  std::memcpy(&x[3], &tie, 4);
  Dev<float> dx(x), back(x.size());
  Dev<uint16_t> b(x.size()), bulk(x.size());
  to_bf16(dx.get(), b.get(), x.size(), nullptr);
  f32_to_bf16_bulk(dx.get(), bulk.get(), x.size(), nullptr);
  to_f32(b.get(), back.get(), x.size(), nullptr);
  const auto hb = b.download();
  const auto hback = back.download();
  EXPECT_EQ(hb, bulk.download());
  EXPECT_EQ(0x3f80, hb[2]);
  EXPECT_EQ(0x3f82, hb[3]);
  EXPECT_TRUE(std::isnan(hback[0]));
  for (size_t i = 1; i < x.size(); ++i) {
    EXPECT_EQ(f2bf(x[i]), hb[i]) << i;
    EXPECT_EQ(bf2f(hb[i]), hback[i]);
  }
}

TEST(DenseOps, ScaleValuesAndQ8_1DequantIgnoreNullPointers) {
  const auto x = random_floats(70, 8);
  Dev<float> dx(x), s(std::vector<float>{-2.0f});
  scale_values(dx.get(), nullptr, 70, nullptr);
  EXPECT_EQ(x, dx.download());
  scale_values(dx.get(), s.get(), 70, nullptr);
  const auto got = dx.download();
  for (int i = 0; i < 70; ++i) EXPECT_EQ(-2.0f * x[i], got[i]);

  std::vector<uint8_t> blocks(2 * 36);
  for (int b = 0; b < 2; ++b) {
    const uint16_t d = f2h(0.125f * (b + 1)), sum = f2h(99.0f);
    std::memcpy(&blocks[36 * b], &d, 2);
    std::memcpy(&blocks[36 * b + 2], &sum, 2);
    for (int k = 0; k < 32; ++k)
      blocks[36 * b + 4 + k] = static_cast<uint8_t>(static_cast<int8_t>(k * 7 - 100));
  }
  Dev<uint8_t> db(blocks);
  Dev<float> out(64);
  dequant_q8_1_rows(nullptr, out.get(), 64, nullptr);
  dequant_q8_1_rows(db.get(), nullptr, 64, nullptr);
  dequant_q8_1_rows(db.get(), out.get(), 64, nullptr);
  const auto o = out.download();
  for (int i = 0; i < 64; ++i) EXPECT_EQ(0.125f * (i / 32 + 1) * static_cast<float>(i % 32 * 7 - 100), o[i]);
}

std::vector<float> ref_conv(const std::vector<float>& x, const std::vector<float>& dyn, int64_t dyn_stride,
                            const std::vector<float>& w, int rows, int n, int group,
                            const std::vector<int>& starts) {
  std::vector<float> y(rows * n);
  for (int t = 0; t < rows; ++t) {
    int s0 = 0;
    for (int s : starts)
      if (s <= t) s0 = s;
    for (int c = 0; c < n; ++c) {
      const int gid = c / group, groups = n / group;
      float v = (w[c] + dyn[t * dyn_stride + gid]) * x[t * n + c];
      if (t > s0) v = std::fmaf(w[n + c] + dyn[t * dyn_stride + groups + gid], x[(t - 1) * n + c], v);
      y[t * n + c] = v;
    }
  }
  return y;
}

TEST(DenseOps, DynConv2RestartsAtEachSegment) {
  const int rows = 20, n = 64, group = 16, dyn_stride = 10;
  const auto x = random_floats(rows * n, 9), dyn = random_floats(rows * dyn_stride, 10),
             w = random_floats(2 * n, 11);
  Dev<float> dx(x), ddyn(dyn), dw(w), out(rows * n), acc(rows * n);
  Dev<uint16_t> ob(rows * n);
  for (const std::vector<int>& starts : {std::vector<int>{}, std::vector<int>{0, 3},
                                         std::vector<int>{0, 1, 2, 4, 5, 7, 9, 11, 12, 15, 17, 19}}) {
    SCOPED_TRACE(starts.size());
    WindowSegs segs;
    segs.n_segs = static_cast<int32_t>(starts.size());
    for (size_t k = 0; k < starts.size(); ++k) segs.starts[k] = starts[k];
    Dev<uint8_t> dsegs(sizeof(segs));
    CUDA_OK(cudaMemcpy(dsegs.get(), &segs, sizeof(segs), cudaMemcpyHostToDevice));
    const auto* sp = starts.empty() ? nullptr : reinterpret_cast<const WindowSegs*>(dsegs.get());
    acc.fill_bytes(0);
    dyn_conv2(dx.get(), ddyn.get(), dyn_stride, dw.get(), out.get(), rows, n, group, nullptr, sp);
    dyn_conv2_add(dx.get(), ddyn.get(), dyn_stride, dw.get(), acc.get(), rows, n, group, nullptr, sp);
    dyn_conv2_add(dx.get(), ddyn.get(), dyn_stride, dw.get(), acc.get(), rows, n, group, nullptr, sp);
    dyn_conv2_bf16(dx.get(), ddyn.get(), dyn_stride, dw.get(), ob.get(), rows, n, group, nullptr, sp);
    const auto want = ref_conv(x, dyn, dyn_stride, w, rows, n, group, starts);
    const auto got = out.download(), got2 = acc.download();
    const auto gotb = ob.download();
    for (int i = 0; i < rows * n; ++i) {
      ASSERT_EQ(want[i], got[i]) << i;
      ASSERT_EQ(want[i] + want[i], got2[i]);
      ASSERT_EQ(f2bf(want[i]), gotb[i]);
    }
    if (starts.size() == 2) {
      // Token 3 has only the current-token term.
      EXPECT_EQ((w[5] + dyn[3 * dyn_stride + 0]) * x[3 * n + 5], got[3 * n + 5]);
    }
  }
}

}  // namespace
}  // namespace trevik::kernels
