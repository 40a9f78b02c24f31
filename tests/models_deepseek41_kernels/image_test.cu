// Pictures for the image encoder: plans under the token limit, letterboxed BF16 patch rows, and the
// encoder's element-wise and row kernels against host models (bit for bit where the arithmetic is
// plain float, within a stated tolerance where it is transcendental).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "models/deepseek41/kernels/encoder_kernels.h"
#include "models/deepseek41/kernels/image_plan.h"
#include "test_util.h"

namespace trevik::models::deepseek41::testing {
namespace {

TEST(ImagePlan, SizesGridsAndTheTokenLimit) {
  struct Case {
    int w, h, min_pixels, max_tokens;
    int width_px, height_px, cols, rows;
  };
  const Case cases[] = {
      {10, 10, 0, 1000, 14, 14, 1, 1},          // one patch, 4 output rows
      {100, 50, 0, 1000, 112, 56, 3, 2},        // within the limit: rounded up to 14s
      {20, 20, 1600, 1000, 42, 42, 1, 1},       // raised to the minimum pixel count
      {10, 5000, 0, 50, 42, 1008, 1, 24},       // tall and narrow over the limit
      {5000, 10, 0, 50, 47 * 42, 42, 47, 1},    // wide and flat over the limit
  };
  for (const Case& c : cases) {
    const ImagePlan p = plan_image(c.w, c.h, 3, c.min_pixels, c.max_tokens);
    EXPECT_EQ(c.width_px, p.width_px) << c.w << "x" << c.h;
    EXPECT_EQ(c.height_px, p.height_px) << c.w << "x" << c.h;
    EXPECT_EQ(c.width_px / 14, p.grid_w);
    EXPECT_EQ(c.height_px / 14, p.grid_h);
    EXPECT_EQ(c.cols, p.cols);
    EXPECT_EQ(c.rows, p.rows);
    EXPECT_LE(image_output_rows(p), std::max(c.max_tokens, 4));
  }
  EXPECT_EQ(4, image_output_rows(plan_image(10, 10, 3, 0, 1000)));
  // Over the limit in both directions: the canvas shrinks to fit, keeping the aspect roughly.
  const ImagePlan p = plan_image(1000, 800, 3, 0, 100);
  EXPECT_LE(image_output_rows(p), 100);
  EXPECT_GT(image_output_rows(p), 50);
  EXPECT_EQ(0, p.width_px % 14);
  EXPECT_NEAR(0.8, double(p.height_px) / p.width_px, 0.15);
}

float bf16_of(float f) { return ref::bf16_float(ref::bf16_bits(f)); }

TEST(ImagePlan, PatchRowsLetterboxTheResizedPicture) {
  vision::RgbImage pic;
  pic.width = 28;
  pic.height = 14;
  pic.rgb.resize(28 * 14 * 3);
  for (size_t i = 0; i < pic.rgb.size(); i += 3) pic.rgb[i] = 255, pic.rgb[i + 1] = 0, pic.rgb[i + 2] = 51;
  ImagePlan plan = plan_image(28, 28, 3, 0, 1000);  // a square canvas: grey bands above and below
  ASSERT_EQ(28, plan.width_px);
  ASSERT_EQ(28, plan.height_px);
  std::vector<float> rows;
  image_patch_rows(pic, plan, rows);
  ASSERT_EQ(size_t(4 * 588), rows.size());
  const float grey = bf16_of((127.0f / 255.0f - 0.5f) * 2.0f);
  const float want_ch[3] = {bf16_of(1.0f), bf16_of(-1.0f), bf16_of((51.0f / 255.0f - 0.5f) * 2.0f)};
  for (int gy = 0; gy < 2; ++gy)
    for (int gx = 0; gx < 2; ++gx)
      for (int ch = 0; ch < 3; ++ch)
        for (int py = 0; py < 14; ++py)
          for (int px = 0; px < 14; ++px) {
            const int y = gy * 14 + py;  // the picture fills rows 7..20 of the canvas
            const float want = y >= 7 && y < 21 ? want_ch[ch] : grey;
            ASSERT_EQ(want, rows[(gy * 2 + gx) * 588 + ch * 196 + py * 14 + px]) << gy << gx << ch << py << px;
          }
  // Unusable inputs: no rows.
  vision::RgbImage short_pic = pic;
  short_pic.rgb.pop_back();
  image_patch_rows(short_pic, plan, rows);
  EXPECT_TRUE(rows.empty());
  ImagePlan bad = plan;
  bad.grid_w = 3;  // 42 pixels of patches in a 28-pixel canvas
  image_patch_rows(pic, bad, rows);
  EXPECT_TRUE(rows.empty());
}

std::vector<uint16_t> as_bits(const DeviceVector<__nv_bfloat16>& v) {
  const auto h = v.get();
  std::vector<uint16_t> b(h.size());
  std::memcpy(b.data(), h.data(), b.size() * 2);
  return b;
}

// Within one BF16 step of want, plus `slack` for the float evaluation of the formula.
void expect_bf16_near(double want, uint16_t got, double slack) {
  const double step = std::ldexp(1.0, std::ilogb(std::fabs(want) + 1e-30) - 7);
  ASSERT_NEAR(want, ref::bf16_float(got), step + slack);
}

TEST(EncoderKernels, NormsAndTheTurnedQueriesAndKeys) {
  Stream st;
  const int n = 5, grid_w = 2;
  const auto x = random_floats(size_t(n) * 1024, 50, -2, 2), w = random_floats(1024, 51, 0.5f, 1.5f);
  DeviceVector<float> dx(x), dw(w), f32(size_t(n) * 1024, 7.0f);
  DeviceVector<__nv_bfloat16> b16(size_t(n) * 1024);
  encoder_rmsnorm(dx.p, dw.p, nullptr, nullptr, 1e-6f, n, st.s);  // writes nothing
  EXPECT_EQ(std::vector<float>(n * 1024, 7.0f), f32.get());
  encoder_rmsnorm(dx.p, dw.p, b16.p, f32.p, 1e-6f, n, st.s);
  const auto y = f32.get();
  const auto yb = as_bits(b16);
  for (int r = 0; r < n; ++r) {
    std::vector<double> v(x.begin() + r * 1024, x.begin() + (r + 1) * 1024);
    const auto want = ref::rms_norm(v.data(), 1024, w.data(), 1e-6);
    for (int c = 0; c < 1024; ++c) {
      ASSERT_NEAR(want[c], y[r * 1024 + c], 1e-5 * std::fabs(want[c]) + 1e-7);
      ASSERT_EQ(ref::bf16_bits(y[r * 1024 + c]), yb[r * 1024 + c]);  // the same value in both forms
    }
  }
  const auto qkv = random_floats(size_t(n) * 3072, 52), bias = random_floats(3072, 53);
  DeviceVector<float> dqkv(qkv), db(bias), q(size_t(n) * 1024), k(size_t(n) * 1024), v(size_t(n) * 1024);
  for (int gw : {grid_w, 1}) {
    encoder_qkv(dqkv.p, db.p, q.p, k.p, v.p, n, gw, st.s);
    const auto gq = q.get(), gk = k.get(), gv = v.get();
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < 1024; ++c) {
        ASSERT_EQ(qkv[r * 3072 + 2048 + c] + bias[2048 + c], gv[r * 1024 + c]);
        const int hb = c - c % 64, d = c % 64, dd = d % 32;
        const int p = dd < 16 ? r / gw : r % gw;
        const double theta = p * std::pow(10000.0, -(dd % 16) / 16.0);
        for (int which = 0; which < 2; ++which) {
          const int off = which * 1024;
          const double a = double(qkv[r * 3072 + off + hb + dd]) + bias[off + hb + dd];
          const double b = double(qkv[r * 3072 + off + hb + dd + 32]) + bias[off + hb + dd + 32];
          const double want = d < 32 ? a * std::cos(theta) - b * std::sin(theta) : b * std::cos(theta) + a * std::sin(theta);
          ASSERT_NEAR(want, (which ? gk : gq)[r * 1024 + c], 2e-6) << gw << " " << r << " " << c;
        }
      }
  }
}

TEST(EncoderKernels, SoftmaxAndTheElementwiseSteps) {
  Stream st;
  const int n = 300;
  const auto s = random_floats(size_t(n) * n, 60, -8, 8);
  DeviceVector<float> ds(s);
  encoder_softmax(ds.p, n, 0.125f, st.s);
  const auto p = ds.get();
  for (int r = 0; r < n; r += 37) {
    double mx = -1e300, sum = 0;
    for (int j = 0; j < n; ++j) mx = std::max(mx, 0.125 * s[r * n + j]);
    for (int j = 0; j < n; ++j) sum += std::exp(0.125 * s[r * n + j] - mx);
    for (int j = 0; j < n; ++j) ASSERT_NEAR(std::exp(0.125 * s[r * n + j] - mx) / sum, p[r * n + j], 1e-6);
  }
  const uint64_t count = 3 * 2816;
  const auto a = random_floats(count, 61, -4, 4), b = random_floats(count, 62, -4, 4), bias = random_floats(2816, 63);
  DeviceVector<float> da(a), dbv(b), dbias(bias), x1(a), x2(a), x3(a);
  DeviceVector<__nv_bfloat16> o1(count), o2(count), o3(count);
  encoder_to_bf16(da.p, o1.p, count, st.s);
  encoder_residual(x1.p, dbv.p, dbias.p, count, 2816, st.s);
  encoder_residual(x2.p, dbv.p, nullptr, count, 2816, st.s);
  encoder_bias_add(x3.p, dbias.p, count, 2816, st.s);
  encoder_swiglu(da.p, dbv.p, o2.p, count, st.s);
  encoder_gelu(da.p, dbias.p, o3.p, count, 2816, st.s);
  const auto t1 = as_bits(o1), t2 = as_bits(o2), t3 = as_bits(o3);
  const auto r1 = x1.get(), r2 = x2.get(), r3 = x3.get();
  for (uint64_t i = 0; i < count; ++i) {
    ASSERT_EQ(ref::bf16_bits(a[i]), t1[i]);
    ASSERT_EQ(a[i] + (b[i] + bias[i % 2816]), r1[i]);
    ASSERT_EQ(a[i] + (b[i] + 0.0f), r2[i]);
    ASSERT_EQ(bias[i % 2816] + a[i], r3[i]);
    expect_bf16_near(double(b[i]) * a[i] / (1 + std::exp(-double(a[i]))), t2[i], 1e-6 * std::fabs(b[i] * a[i]));
    // 1 + erf(y / sqrt 2) in single precision cancels for negative y: a few float ulps of 1, times y.
    const double yv = double(a[i] + bias[i % 2816]);
    expect_bf16_near(0.5 * yv * (1 + std::erf(yv / std::sqrt(2.0))), t3[i], 2e-7 * std::fabs(yv));
  }
}

TEST(EncoderKernels, MergeFillsMissingNeighboursAndAssembleFramesTheRows) {
  Stream st;
  const int grid_w = 4, grid_h = 2, cols = 2, rows = 1;  // a width that is not a multiple of 3
  const auto src = random_floats(size_t(grid_w) * grid_h * 1024, 70);
  DeviceVector<float> dsrc(src);
  DeviceVector<__nv_bfloat16> merged(size_t(cols) * rows * kMergedValues);
  encoder_merge(dsrc.p, merged.p, grid_w, grid_h, cols, rows, st.s);
  const auto m = as_bits(merged);
  for (int tok = 0; tok < cols * rows; ++tok)
    for (int e = 0; e < kMergedValues; ++e) {
      const int ch = e / 9, dy = (e % 9) / 3, dx = e % 3;
      const int py = 3 * (tok / cols) + dy, px = 3 * (tok % cols) + dx;
      const float want = py < grid_h && px < grid_w ? src[(py * grid_w + px) * 1024 + ch] : 0.0f;
      ASSERT_EQ(ref::bf16_bits(want), m[tok * kMergedValues + e]) << tok << " " << e;
    }
  const int width = 40;
  for (auto [c, r] : {std::pair{1, 1}, std::pair{2, 2}}) {
    const auto tokens = random_floats(size_t(c) * r * width, 71), start = random_floats(width, 72),
               end = random_floats(width, 73), nl = random_floats(width, 74);
    DeviceVector<float> dt(tokens), ds(start), de(end), dn(nl), out(size_t((c + 1) * r + 2) * width);
    encoder_assemble(dt.p, ds.p, de.p, dn.p, out.p, c, r, width, st.s);
    const auto o = out.get();
    std::vector<float> want(start);
    for (int rr = 0; rr < r; ++rr) {
      want.insert(want.end(), tokens.begin() + rr * c * width, tokens.begin() + (rr + 1) * c * width);
      want.insert(want.end(), nl.begin(), nl.end());
    }
    want.insert(want.end(), end.begin(), end.end());
    EXPECT_EQ(want, o) << c << "x" << r;
  }
}

}  // namespace
}  // namespace trevik::models::deepseek41::testing
