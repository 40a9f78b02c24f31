// Epilogues, row norms and query/key/value epilogues of the encoder's blocks against scalar
// CPU references: every result is compared bit for bit.
#include <cmath>
#include <functional>

#include "gpu_test_util.h"
#include "vision/vision_kernels.h"

namespace trevik::vision {
namespace {

using namespace testing;

float gelu_tanh_ref(float v) {
  const float inner = (0.79788458f * v) * (1.0f + 0.044715f * (v * v));
  return (0.5f * v) * (1.0f + std::tanh(inner));
}

TEST(VisionEpilogues, ElementWiseKernelsMatchTheReference) {
  const int rows = 5, width = 300;
  const size_t n = static_cast<size_t>(rows) * width;
  const auto y = random_floats(2 * n, 1, -4.0f, 4.0f);
  const auto bias = random_floats(width, 2);
  const auto scale = random_floats(width, 3);
  const auto x0 = random_floats(n, 4);
  Dev<float> dy(y), db(bias), ds(scale);

  {  // bias_copy
    Dev<float> out(n);
    launch_bias_copy(dy.get(), db.get(), out.get(), rows, width, nullptr);
    const auto got = out.download();
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], y[i] + bias[i % width]) << i;
  }
  {  // bias_residual and bias_scale_residual
    Dev<float> x(x0), xs(x0);
    launch_bias_residual(x.get(), dy.get(), db.get(), rows, width, nullptr);
    launch_bias_scale_residual(xs.get(), dy.get(), db.get(), ds.get(), rows, width, nullptr);
    const auto got = x.download(), gots = xs.download();
    for (size_t i = 0; i < n; ++i) {
      const int c = static_cast<int>(i % width);
      ASSERT_EQ(got[i], x0[i] + (y[i] + bias[c])) << i;
      ASSERT_EQ(gots[i], std::fma(scale[c], y[i] + bias[c], x0[i])) << i;
    }
  }
  {  // the two GELUs, the gate and the plain conversion
    Dev<uint16_t> gt(n), ge(n), gg(n), tb(n);
    launch_bias_gelu(dy.get(), db.get(), gt.as<bf16>(), rows, width, nullptr);
    launch_bias_gelu_erf(dy.get(), db.get(), ge.as<bf16>(), rows, width, nullptr);
    launch_gelu_gate(dy.get(), gg.as<bf16>(), rows, width, nullptr);
    launch_to_bf16(dy.get(), tb.as<bf16>(), n, nullptr);
    const auto t = gt.download(), e = ge.download(), g = gg.download(), b = tb.download();
    for (size_t i = 0; i < n; ++i) {
      const int c = static_cast<int>(i % width);
      const size_t r = i / width;
      const float v = y[i] + bias[c];
      ASSERT_EQ(t[i], bf(gelu_tanh_ref(v))) << i;
      ASSERT_EQ(e[i], bf((0.5f * v) * (1.0f + std::erf(v * 0.70710677f)))) << i;
      ASSERT_EQ(g[i], bf(gelu_tanh_ref(y[r * 2 * width + c]) * y[r * 2 * width + width + c])) << i;
      ASSERT_EQ(b[i], bf(y[i])) << i;
    }
  }
}

TEST(VisionEpilogues, ZeroInputsGiveZeroWhateverTheUpHalfHolds) {
  const int width = 64;
  std::vector<float> y(2 * width, 0.0f);
  for (int c = 0; c < width; ++c) y[width + c] = 1e30f;  // up half
  Dev<float> dy(y), zero(std::vector<float>(width, 0.0f));
  Dev<uint16_t> gate(width), gelu(width), erf(width);
  launch_gelu_gate(dy.get(), gate.as<bf16>(), 1, width, nullptr);
  launch_bias_gelu(dy.get(), zero.get(), gelu.as<bf16>(), 1, width, nullptr);
  launch_bias_gelu_erf(dy.get(), zero.get(), erf.as<bf16>(), 1, width, nullptr);
  for (auto* d : {&gate, &gelu, &erf})
    for (uint16_t b : d->download()) EXPECT_EQ(0.0f, bff(b));
}

TEST(VisionEpilogues, RowEndLinesFollowEveryFullLine) {
  const int rows = 7, width = 40, cols = 3;  // two full lines and one row without its row end
  const auto y = random_floats(rows * width, 5);
  const auto bias = random_floats(width, 6);
  const auto line = random_floats(width, 7);
  Dev<float> dy(y), db(bias), dl(line), out((rows + rows / cols + 1) * width);
  launch_bias_copy_lines(dy.get(), db.get(), dl.get(), out.get(), rows, width, cols, nullptr);
  const auto got = out.download();
  const int expected_rows[] = {0, 1, 2, -1, 3, 4, 5, -1, 6};
  for (int r = 0; r < 9; ++r)
    for (int c = 0; c < width; ++c) {
      const float want = expected_rows[r] < 0 ? line[c] : y[expected_rows[r] * width + c] + bias[c];
      ASSERT_EQ(got[r * width + c], want) << r << " " << c;
    }
  // Nothing past the sized output (rows + rows / cols rows) is written.
  for (int c = 0; c < width; ++c) EXPECT_EQ(got[9 * width + c], 0.0f);
}

struct NormRef {
  float mean, inv;
};

NormRef layer_stats(const float* x, int width, float eps) {
  const float mean = warp_row_sum(width, [&](int c) { return x[c]; }) / width;
  const float var = warp_row_sum(width, [&](int c) { return (x[c] - mean) * (x[c] - mean); }) / width;
  return {mean, 1.0f / std::sqrt(var + eps)};
}

float rms_inv(const float* x, int width, float eps) {
  return 1.0f / std::sqrt(warp_row_sum(width, [&](int c) { return x[c] * x[c]; }) / width + eps);
}

TEST(VisionNorms, LayerNormOfBothWidthsAndInPlace) {
  const float eps = 1e-6f;
  for (int width : {1024, 1152}) {
    const int rows = 6;
    auto x = random_floats(rows * width, 10 + width, -3.0f, 5.0f);
    const auto w = random_floats(width, 11), b = random_floats(width, 12);
    Dev<float> dx(x), dw(w), db(b);
    Dev<uint16_t> out(rows * width);
    launch_layernorm(dx.get(), dw.get(), db.get(), out.as<bf16>(), rows, width, eps, nullptr);
    const auto got = out.download();
    EXPECT_EQ(dx.download(), x) << "x is left unchanged";
    for (int r = 0; r < rows; ++r) {
      const NormRef s = layer_stats(&x[r * width], width, eps);
      for (int c = 0; c < width; ++c)
        ASSERT_EQ(got[r * width + c], bf(w[c] * ((x[r * width + c] - s.mean) * s.inv) + b[c]))
            << width << " " << r;
    }
    if (width != 1024) continue;
    launch_layernorm_in_place(dx.get(), dw.get(), db.get(), rows, eps, nullptr);
    const auto in_place = dx.download();
    for (int r = 0; r < rows; ++r) {
      const NormRef s = layer_stats(&x[r * width], width, eps);
      for (int c = 0; c < width; ++c)
        ASSERT_EQ(in_place[r * width + c], w[c] * ((x[r * width + c] - s.mean) * s.inv) + b[c]);
    }
  }
}

TEST(VisionNorms, RmsNormAndNormResidual) {
  const int rows = 5, width = 1152;
  const float eps = 1e-5f;
  const auto x = random_floats(rows * width, 20, -2.0f, 2.0f);
  const auto y = random_floats(rows * width, 21, -6.0f, 6.0f);
  const auto w = random_floats(width, 22);
  Dev<float> dx(x), dy(y), dw(w);
  Dev<uint16_t> out(rows * width);
  launch_rmsnorm(dx.get(), dw.get(), out.as<bf16>(), rows, eps, nullptr);
  launch_norm_residual(dx.get(), dy.get(), dw.get(), rows, eps, nullptr);
  const auto got = out.download();
  const auto res = dx.download();
  for (int r = 0; r < rows; ++r) {
    const float inv = rms_inv(&x[r * width], width, eps), invy = rms_inv(&y[r * width], width, eps);
    for (int c = 0; c < width; ++c) {
      const int i = r * width + c;
      ASSERT_EQ(got[i], bf((inv * x[i]) * w[c])) << i;
      ASSERT_EQ(res[i], std::fma(invy * y[i], w[c], x[i])) << i;
    }
  }
}

// Head-major element (h, t, d) of a [16][n][P] buffer.
size_t hm(int h, int t, int n, int d, int P) {
  return (static_cast<size_t>(h) * n + t) * P + d;
}

TEST(VisionQkv, PlainAndRotatedEpiloguesOf72WideHeads) {
  const int n = 3, W = 1152, P = 80;
  const auto y = random_floats(n * 3 * W, 30, -3.0f, 3.0f);
  const auto bias = random_floats(3 * W, 31);
  const auto rope = random_floats(n * 36 * 2, 32);
  Dev<float> dy(y), db(bias), dr(rope);
  const size_t hsize = 16 * n * P;
  Dev<uint16_t> q(hsize), k(hsize), v(hsize), rq(hsize), rk(hsize), rv(hsize);
  launch_qkv_plain(dy.get(), db.get(), q.as<fp16>(), k.as<fp16>(), v.as<fp16>(), n, nullptr);
  launch_qkv_epilogue(dy.get(), db.get(), dr.get(), rq.as<fp16>(), rk.as<fp16>(), rv.as<fp16>(), n, nullptr);
  const auto gq = q.download(), gk = k.download(), gv = v.download();
  const auto hq = rq.download(), hk = rk.download(), hv = rv.download();
  for (int t = 0; t < n; ++t) {
    const float* yr = &y[t * 3 * W];
    for (int h = 0; h < 16; ++h) {
      for (int d = 0; d < 72; ++d) {
        const int c = h * 72 + d;
        ASSERT_EQ(gq[hm(h, t, n, d, P)], hf(yr[c] + bias[c]));
        ASSERT_EQ(gk[hm(h, t, n, d, P)], hf(yr[W + c] + bias[W + c]));
        ASSERT_EQ(gv[hm(h, t, n, d, P)], hf(yr[2 * W + c] + bias[2 * W + c]));
        ASSERT_EQ(hv[hm(h, t, n, d, P)], gv[hm(h, t, n, d, P)]);
      }
      for (int d = 72; d < P; ++d) ASSERT_EQ(gq[hm(h, t, n, d, P)], 0) << "pad halves are never written";
      for (int part = 0; part < 2; ++part)
        for (int j = 0; j < 36; ++j) {
          const int a = part * W + h * 72 + j;
          const float x1 = yr[a] + bias[a], x2 = yr[a + 36] + bias[a + 36];
          const float cs = rope[(t * 36 + j) * 2], sn = rope[(t * 36 + j) * 2 + 1];
          const auto& got = part ? hk : hq;
          ASSERT_EQ(got[hm(h, t, n, j, P)], hf(x1 * cs - x2 * sn)) << t << " " << h << " " << j;
          ASSERT_EQ(got[hm(h, t, n, j + 36, P)], hf(x1 * sn + x2 * cs));
        }
    }
  }
}

TEST(VisionQkv, AxialEpilogueWritesItsChunkAtTheTokensPlaces) {
  const int n = 7, first = 4, rows = 3, W = 1024, P = 64;
  const auto y = random_floats(rows * 3 * W, 40, -3.0f, 3.0f);
  const auto bias = random_floats(3 * W, 41);
  const auto rope = random_floats(n * 32 * 2, 42);
  Dev<float> dy(y), db(bias), dr(rope);
  const size_t hsize = 16 * n * P;
  Dev<uint16_t> q(hsize), k(hsize), v(hsize);
  launch_qkv_axial(dy.get(), db.get(), dr.get(), q.as<fp16>(), k.as<fp16>(), v.as<fp16>(), n, first, rows,
                   nullptr);
  const auto gq = q.download(), gk = k.download(), gv = v.download();
  for (int t = 0; t < n; ++t)
    for (int h = 0; h < 16; ++h)
      for (int d = 0; d < P; ++d) {
        const size_t at = hm(h, t, n, d, P);
        if (t < first) {
          ASSERT_EQ(gq[at] | gk[at] | gv[at], 0) << "tokens before the chunk stay untouched";
          continue;
        }
        const float* yr = &y[(t - first) * 3 * W];
        for (int part = 0; part < 2; ++part) {
          const int u = part * 512 + h * 32 + d / 2, j = d / 2;
          const float x1 = yr[2 * u] + bias[2 * u], x2 = yr[2 * u + 1] + bias[2 * u + 1];
          const float cs = rope[(t * 32 + j) * 2], sn = rope[(t * 32 + j) * 2 + 1];
          const float want = d % 2 == 0 ? x1 * cs - x2 * sn : x1 * sn + x2 * cs;
          ASSERT_EQ((part ? gk : gq)[at], hf(want)) << t << " " << h << " " << d;
        }
        const int c = h * 64 + d;
        ASSERT_EQ(gv[at], hf(yr[2 * W + c] + bias[2 * W + c]));
      }
}

TEST(VisionQkv, NormedEpilogueRotatesBothHalvesOnTwoAxes) {
  const int n = 2, W = 1152, P = 80;
  const float eps = 1e-6f;
  const auto y = random_floats(n * 3 * W, 50, -3.0f, 3.0f);
  const auto qn = random_floats(72, 51), kn = random_floats(72, 52);
  const auto rope = random_floats(n * 36 * 2, 53);
  Dev<float> dy(y), dq(qn), dk(kn), dr(rope);
  const size_t hsize = 16 * n * P;
  Dev<uint16_t> q(hsize), k(hsize), v(hsize);
  launch_qkv_normed(dy.get(), dq.get(), dk.get(), dr.get(), q.as<fp16>(), k.as<fp16>(), v.as<fp16>(), n, eps,
                    nullptr);
  const std::vector<uint16_t> got[3] = {q.download(), k.download(), v.download()};
  for (int t = 0; t < n; ++t)
    for (int part = 0; part < 3; ++part)
      for (int h = 0; h < 16; ++h) {
        const float* x = &y[t * 3 * W + part * W + h * 72];
        const float inv = 1.0f / std::sqrt(warp_row_sum(72, [&](int d) { return x[d] * x[d]; }) / 72 + eps);
        float z[72];
        for (int d = 0; d < 72; ++d) z[d] = part == 2 ? inv * x[d] : (inv * x[d]) * (part ? kn : qn)[d];
        for (int d = 0; d < 72; ++d) {
          float want = z[d];
          if (part < 2) {
            const int e = d % 36, j = (d >= 36 ? 18 : 0) + e % 18;
            const float cs = rope[(t * 36 + j) * 2], sn = rope[(t * 36 + j) * 2 + 1];
            want = e < 18 ? cs * z[d] - sn * z[d + 18] : cs * z[d] + sn * z[d - 18];
          }
          ASSERT_EQ(got[part][hm(h, t, n, d, P)], hf(want)) << t << " " << part << " " << h << " " << d;
        }
      }
}

TEST(VisionLaunchers, EmptyShapesLaunchNothing) {
  // Null buffers: any launch would fault on the stand-in.
  launch_gelu_gate(nullptr, nullptr, 0, 1152, nullptr);
  launch_norm_residual(nullptr, nullptr, nullptr, 0, 1e-6f, nullptr);
  launch_qkv_axial(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 10, 0, 0, nullptr);
  launch_qkv_normed(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 1e-6f, nullptr);
  launch_to_bf16(nullptr, nullptr, 0, nullptr);
  launch_patch_rows(nullptr, 1, 1, 2, 16, PixelNorm{}, nullptr, 0, 0, nullptr);
  launch_pool_patch_rows(nullptr, 16, 2, 1, nullptr, 0, nullptr);
  launch_pool_embed(nullptr, nullptr, 0, 2, 1, 4, nullptr);
  launch_rope_pool(nullptr, 0, 2, 1, 100.0f, nullptr);
  launch_pool_finish(nullptr, nullptr, nullptr, nullptr, 0, 1, 1e-6f, nullptr);
  EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
  EXPECT_EQ(cudaSuccess, cudaGetLastError());
}

}  // namespace
}  // namespace trevik::vision
