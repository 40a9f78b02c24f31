// RoPE scaling rules, the prompt rotary kernels against a double model, row norms, the
// attention gate and the in-place residual width changes.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "kernels/dense/rope.h"
#include "models.h"
#include "prefill/kernels/prefill_kernels.h"

namespace {

using namespace prefill_test;
namespace pf = trevik::prefill;
using trevik::kernels::RopeScaling;

RopeScaling yarn() {
  RopeScaling r;
  r.type = RopeScaling::kYarn;
  r.factor = 4;
  r.ext_factor = 1;
  return r;
}

TEST(PrefillRopeScaling, CheckGivesEachRuleInOrder) {
  struct Case {
    void (*edit)(RopeScaling&);
    const char* text;
  };
  const Case cases[] = {
      {[](RopeScaling& r) { r.type = 0, r.freq_base = 1; }, "the frequency base must be a finite value above 1"},
      {[](RopeScaling& r) { r.type = 0, r.freq_base = 1e4, r.factor = NAN, r.orig_ctx = -1; }, nullptr},
      {[](RopeScaling& r) { r.factor = 0.5; }, "the scaling factor must be a finite value >= 1"},
      {[](RopeScaling& r) { r.freq_scale = -1; }, "the frequency scale must be finite and positive (0 = 1/factor)"},
      {[](RopeScaling& r) { r.factor = 1e300, r.freq_scale = 0; },
       "the resolved frequency scale must be a finite positive float32 value"},
      {[](RopeScaling& r) { r.freq_scale = 1e-300; }, "the resolved frequency scale must be a finite positive float32 value"},
      {[](RopeScaling& r) { r.orig_ctx = 0.5; }, "the original (trained) context must be finite and > 0"},
      {[](RopeScaling& r) { r.ext_factor = -1; }, "the YaRN ext factor must be finite and >= 0"},
      {[](RopeScaling& r) { r.ext_factor = 1e-50; }, "the YaRN ext factor must be a finite float32 value >= 0"},
      {[](RopeScaling& r) { r.ext_factor = 1e300; }, "the YaRN ext factor must be a finite float32 value >= 0"},
      {[](RopeScaling& r) { r.attn_factor = 0; }, "the attention factor must be finite and > 0"},
      {[](RopeScaling& r) { r.attn_factor = 1e-60; }, "the attention factor must be a finite float32 value > 0"},
      {[](RopeScaling& r) { r.beta_slow = 0; }, "the YaRN betas must be finite and > 0"},
      {[](RopeScaling& r) { r.freq_scale = 1e20; }, "the resolved magnitude correction must be finite and > 0"},
      // Just below e^10 the double correction is a hair above 0; the float scale rounds past e^10.
      {[](RopeScaling& r) { r.freq_scale = std::exp(10.0) * (1 - 1e-12); },
       "the resolved magnitude correction must be a finite float32 value > 0"},
      {[](RopeScaling&) {}, nullptr},
  };
  for (const Case& c : cases) {
    RopeScaling r = yarn();
    c.edit(r);
    const char* got = r.check();
    if (c.text == nullptr)
      EXPECT_EQ(got, nullptr) << got;
    else
      EXPECT_STREQ(got ? got : "(valid)", c.text);
  }
  RopeScaling r = yarn();
  EXPECT_EQ(r.resolved_scale(), 0.25);
  EXPECT_EQ(RopeScaling{}.resolved_scale(), 1.0);
}

TEST(PrefillRopeScaling, YarnParams) {
  RopeScaling r = yarn();
  r.ext_factor = 0.5, r.attn_factor = 2;
  EXPECT_EQ(r.yarn_params(64), (std::array<float, 5>{0.25f, 14.0f, 22.0f, 0.5f, 2.0f}));
  r.freq_base = 10000, r.orig_ctx = 4096;
  const auto p = r.yarn_params(64);
  EXPECT_EQ(p[1], 10.0f);
  EXPECT_EQ(p[2], 23.0f);
  EXPECT_EQ(RopeScaling{}.yarn_params(64), (std::array<float, 5>{1, 0, 0, 0, 1}));
  EXPECT_EQ(RopeScaling{}.freq_base, 1e7);
  EXPECT_EQ(RopeScaling{}.orig_ctx, 262144.0);
}

// The rotary embedding of one head in double precision (after an optional RMS norm).
std::vector<double> rope_head(std::vector<double> v, const std::vector<float>* w, double eps, int pos,
                              const int32_t* image, const RopeScaling& sc) {
  const size_t n = v.size();
  if (w) {
    double ss = 0;
    for (double x : v) ss += x * x;
    const double r = 1 / std::sqrt(eps + ss / static_cast<double>(n));
    for (size_t d = 0; d < n; ++d) v[d] = r * v[d] * (*w)[d];
  }
  const auto y = sc.yarn_params(64);
  const double theta_scale = std::pow(static_cast<double>(static_cast<float>(sc.freq_base)), -1.0 / 32);
  for (int i = 0; i < 32; ++i) {
    const int p = image ? image[3 * pos + i % 3] : pos;
    const double te = std::pow(theta_scale, i) * p, ti = y[0] * te;
    double theta = ti, m = y[4];
    if (y[3] != 0) {
      const double ramp = 1 - std::min(1.0, std::max(0.0, (i - y[1]) / std::max(0.001, double(y[2]) - y[1])));
      const double mix = ramp * y[3];
      theta = mix * te + (1 - mix) * ti;
      m *= 1 + 0.1 * std::log(1 / double(y[0]));
    }
    const double a = v[static_cast<size_t>(i)], b = v[static_cast<size_t>(i) + 32];
    v[static_cast<size_t>(i)] = std::cos(theta) * m * a - std::sin(theta) * m * b;
    v[static_cast<size_t>(i) + 32] = std::cos(theta) * m * b + std::sin(theta) * m * a;
  }
  return v;
}

TEST(PrefillRope, NormRopeMatchesADoubleModel) {
  const int64_t rows = 3, heads = 2, pos0 = 40;
  std::vector<int32_t> image(3 * 64);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<int32_t>(i * 7 % 53);
  Dev<int32_t> dimage(image);
  for (int64_t hw : {64, 96, 256})
    for (const RopeScaling& sc : {RopeScaling{}, yarn()})
      for (bool with_image : {false, true})
        for (bool f32 : {false, true}) {
          // Query-like rows: heads of 2 x hw read, compact rows of hw written.
          const auto x = random_floats(static_cast<size_t>(rows * heads * 2 * hw), 5u + hw, -2, 2);
          const auto w = random_floats(static_cast<size_t>(hw), 6u, 0.5, 1.5);
          Dev<float> dw(w);
          trevik::kernels::set_image_positions(with_image ? dimage.p : nullptr);
          std::vector<double> got(static_cast<size_t>(rows * heads * hw));
          std::vector<float> xin(x);
          if (f32) {
            Dev<float> dx(x), dy(got.size());
            pf::norm_rope(dx.p, heads * 2 * hw, 2 * hw, dy.p, heads * hw, hw, dw.p, rows, heads, hw, 1e-6f, pos0, sc,
                          nullptr);
            const auto y = dy.get();
            for (size_t i = 0; i < y.size(); ++i) got[i] = y[i];
          } else {
            std::vector<uint16_t> xb(x.size());
            for (size_t i = 0; i < x.size(); ++i) xb[i] = bf16(x[i]), xin[i] = bf(xb[i]);
            Dev<uint16_t> dx(xb), dy(got.size());
            pf::norm_rope(dx.p, heads * 2 * hw, 2 * hw, dy.p, heads * hw, hw, dw.p, rows, heads, hw, 1e-6f, pos0, sc,
                          nullptr);
            const auto y = dy.get();
            for (size_t i = 0; i < y.size(); ++i) got[i] = bf(y[i]);
          }
          trevik::kernels::set_image_positions(nullptr);
          for (int64_t r = 0; r < rows; ++r)
            for (int64_t h = 0; h < heads; ++h) {
              std::vector<double> v(static_cast<size_t>(hw));
              for (int64_t d = 0; d < hw; ++d) v[static_cast<size_t>(d)] = xin[static_cast<size_t>((r * heads + h) * 2 * hw + d)];
              const auto want = rope_head(v, &w, 1e-6, static_cast<int>(pos0 + r), with_image ? image.data() : nullptr, sc);
              for (int64_t d = 0; d < hw; ++d) {
                const double g = got[static_cast<size_t>((r * heads + h) * hw + d)], e = want[static_cast<size_t>(d)];
                // f32 rows within 1e-5; bf16 rows within the rounding of the output.
                const double tol = f32 ? 1e-5 * std::max(1.0, std::fabs(e)) : std::fabs(e) / 128 + 1e-5;
                ASSERT_NEAR(g, e, tol) << hw << " f32 " << f32 << " image " << with_image << " r " << r << " d " << d;
              }
            }
        }
}

TEST(PrefillRope, RopeRotatesF32RowsInPlace) {
  const int32_t rows = 4;
  const int64_t heads = 3, head_stride = 80, row_stride = 256;
  for (const RopeScaling& sc : {RopeScaling{}, yarn()}) {
    const auto x = random_floats(static_cast<size_t>(rows * row_stride), 9u, -2, 2);
    Dev<float> dx(x);
    pf::rope(dx.p, rows, heads, head_stride, row_stride, 0, sc, nullptr);
    const auto got = dx.get();
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t h = 0; h < heads; ++h) {
        const size_t at = static_cast<size_t>(r * row_stride + h * head_stride);
        std::vector<double> v(x.begin() + static_cast<int64_t>(at), x.begin() + static_cast<int64_t>(at) + 64);
        const auto want = rope_head(v, nullptr, 0, static_cast<int>(r), nullptr, sc);
        for (size_t d = 0; d < 64; ++d) ASSERT_NEAR(got[at + d], want[d], 1e-5 * std::max(1.0, std::fabs(want[d])));
        // Values past the rotary width, and past the heads, are untouched.
        for (size_t d = 64; d < 80; ++d) ASSERT_EQ(got[at + d], x[at + d]);
      }
  }
}

TEST(PrefillRopeDeathTest, RefusesBadWidthsAndScalings) {
  Dev<float> buf(4096);
  for (int64_t hw : {72, 288, 32})
    EXPECT_EXIT(pf::norm_rope(buf.p, 512, 256, buf.p, 512, 256, buf.p, 1, 1, hw, 1e-6f, 0, RopeScaling{}, nullptr),
                testing::ExitedWithCode(1), "^trevik: error: norm_rope: head width " + std::to_string(hw) + "\n$");
  RopeScaling bad;
  bad.freq_base = 1;
  EXPECT_EXIT(pf::rope(buf.p, 1, 1, 64, 64, 0, bad, nullptr), testing::ExitedWithCode(1),
              "^trevik: error: prefill rope: invalid rope scaling: the frequency base must be a finite value above 1\n$");
  // No rows: nothing is checked or launched.
  pf::norm_rope(buf.p, 512, 256, buf.p, 512, 256, buf.p, 0, 1, 72, 1e-6f, 0, bad, nullptr);
}

TEST(PrefillNorms, RmsRowsEqualsTheScalarChain) {
  const int64_t rows = 3, n = 700, stride = 800;
  auto x = random_floats(static_cast<size_t>(rows * stride), 21u, -3, 3);
  std::fill(x.begin() + stride, x.begin() + stride + n, 0.0f);  // a row of zeros stays zeros
  const auto w = random_floats(static_cast<size_t>(n), 22u, 0.5, 1.5);
  Dev<float> dx(x), dw(w);
  pf::rms_rows(dx.p, dw.p, rows, n, stride, 1e-6f, nullptr);
  const auto got = dx.get();
  for (int64_t r = 0; r < rows; ++r) {
    std::vector<float> part(256, 0.0f);
    for (int64_t j = 0; j < n; ++j) {
      const float v = x[static_cast<size_t>(r * stride + j)];
      part[static_cast<size_t>(j % 256)] = std::fmaf(v, v, part[static_cast<size_t>(j % 256)]);
    }
    std::vector<float> warps(32, 0.0f);
    for (int wi = 0; wi < 8; ++wi) {
      std::vector<float> l(part.begin() + 32 * wi, part.begin() + 32 * wi + 32);
      for (int off = 16; off > 0; off >>= 1) {
        auto next = l;
        for (int i = 0; i < 32; ++i) next[static_cast<size_t>(i)] = l[static_cast<size_t>(i)] + l[static_cast<size_t>(i ^ off)];
        l = next;
      }
      warps[static_cast<size_t>(wi)] = l[0];
    }
    for (int off = 16; off > 0; off >>= 1) {
      auto next = warps;
      for (int i = 0; i < 32; ++i) next[static_cast<size_t>(i)] = warps[static_cast<size_t>(i)] + warps[static_cast<size_t>(i ^ off)];
      warps = next;
    }
    const float rr = 1.0f / std::sqrt(1e-6f + warps[0] / static_cast<float>(n));
    for (int64_t j = 0; j < stride; ++j) {
      const size_t i = static_cast<size_t>(r * stride + j);
      const float want = j < n ? (rr * x[i]) * w[static_cast<size_t>(j)] : x[i];
      ASSERT_EQ(bits(got[i]), bits(want)) << r << " " << j;
    }
  }
}

TEST(PrefillNorms, GateAttnHalvesAtZeroAndOverflowsToInfinity) {
  GeometryScope scope(1);
  const int64_t rows = 2, heads = 16;
  auto a = random_floats(static_cast<size_t>(rows * heads * 256), 31u, -3, 3);
  auto q = random_floats(static_cast<size_t>(rows * heads * 512), 32u, -4, 4);
  q[256] = 0.0f, q[257] = -100.0f, q[258] = 100.0f, a[2] = 70000.0f;
  Dev<float> da(a), dq(q);
  Dev<uint16_t> o(a.size());
  pf::gate_attn(da.p, dq.p, o.p, rows, nullptr);
  const auto got = o.get();
  for (int64_t i = 0; i < rows * heads * 256; ++i) {
    const int64_t r = i / (heads * 256), h = (i / 256) % heads, d = i % 256;
    const float g = q[static_cast<size_t>(r * heads * 512 + h * 512 + 256 + d)];
    ASSERT_EQ(got[static_cast<size_t>(i)], f16(a[static_cast<size_t>(i)] * (1.0f / (1.0f + std::exp(-g))))) << i;
  }
  EXPECT_EQ(hf(got[0]), hf(f16(a[0] * 0.5f)));
  EXPECT_EQ(hf(got[1]), 0.0f);
  EXPECT_EQ(got[2], 0x7C00);  // +infinity
}

TEST(PrefillWidths, NarrowThenWidenKeepsBf16Values) {
  for (int64_t n : {int64_t{1}, int64_t{5}, int64_t{1000003}}) {
    auto x = random_floats(static_cast<size_t>(n), 41u, -1e5, 1e5);
    Dev<float> buf(x);
    pf::r_narrow(buf.p, n, nullptr);
    const auto narrowed = buf.get();
    std::vector<uint16_t> half(static_cast<size_t>(n));
    std::memcpy(half.data(), narrowed.data(), half.size() * 2);
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(half[static_cast<size_t>(i)], bf16(x[static_cast<size_t>(i)])) << n << " " << i;
    pf::r_widen(buf.p, n, nullptr);
    const auto widened = buf.get();
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(widened[static_cast<size_t>(i)], round_bf(x[static_cast<size_t>(i)])) << n << " " << i;
  }
}

}  // namespace
