// The prompt pass against a token-by-token double reference of the gated delta rule.
#include <cuda_fp16.h>
#include <cuda_fp8.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gdn_reference.h"
#include "kernels/gdn/gdn_prompt.h"
#if !defined(__CUDACC__)
#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#endif

namespace gdn_test {
namespace {

using namespace trevik::kernels;

constexpr int KH = 16;

// One layer's prompt inputs for H value heads.
struct Prompt {
  int H, C, n;
  std::vector<float> state, hist, qkv, conv_w, g, beta, z, norm_w;

  Prompt(int heads, int tokens, uint32_t seed) : H(heads), C(2 * KH * D + heads * D), n(tokens) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    state.resize(size_t(D) * H * D);
    for (auto& v : state) v = 0.3f * u(rng);
    hist.resize(size_t(3) * C);
    for (auto& v : hist) v = u(rng);
    qkv.resize(size_t(n) * C);
    for (auto& v : qkv) v = u(rng);
    conv_w.resize(size_t(4) * C);
    for (auto& v : conv_w) v = 0.6f * u(rng);
    g.resize(size_t(n) * H);
    beta.resize(g.size());
    for (size_t i = 0; i < g.size(); ++i)
      g[i] = -0.05f - 0.3f * (u(rng) + 1.f), beta[i] = 0.5f + 0.3f * u(rng);
    z.resize(size_t(n) * H * D);
    for (auto& v : z) v = 2.f * u(rng);
    norm_w.resize(D);
    for (auto& v : norm_w) v = 1.f + 0.3f * u(rng);
  }
};

struct PromptRef {
  std::vector<double> state, o, y;
  std::vector<float> hist;
};

// Token by token, in double.
PromptRef prompt_reference(const Prompt& P, float eps, int gate) {
  const int H = P.H, C = P.C, n = P.n;
  PromptRef r;
  r.state.assign(P.state.begin(), P.state.end());
  r.o.assign(size_t(n) * H * D, 0.0);
  r.y.assign(r.o.size(), 0.0);
  std::vector<double> conv(size_t(n) * C);
  auto raw = [&](int t, int c) -> double {
    return t >= 0 ? P.qkv[size_t(t) * C + c] : P.hist[3 * c + (t + 3)];
  };
  for (int t = 0; t < n; ++t)
    for (int c = 0; c < C; ++c) {
      const float* w = &P.conv_w[4 * size_t(c)];
      const double m = w[0] * raw(t - 3, c) + w[1] * raw(t - 2, c) + w[2] * raw(t - 1, c) + w[3] * raw(t, c);
      conv[size_t(t) * C + c] = m * sigmoid(m);
    }
  for (int t = 0; t < n; ++t)
    for (int b = 0; b < 2 * KH; ++b) {
      double s = 0;
      for (int i = 0; i < D; ++i) s += std::pow(conv[size_t(t) * C + b * D + i], 2);
      for (int i = 0; i < D; ++i) conv[size_t(t) * C + b * D + i] /= std::sqrt(s + eps);
    }
  for (int t = 0; t < n; ++t)
    for (int h = 0; h < H; ++h) {
      const double* q = &conv[size_t(t) * C + (h % KH) * D];
      const double* k = &conv[size_t(t) * C + (KH + h % KH) * D];
      const double* v = &conv[size_t(t) * C + 2 * KH * D + h * D];
      const double decay = std::exp(double(P.g[size_t(t) * H + h])), beta = P.beta[size_t(t) * H + h];
      double ss = 0;
      for (int j = 0; j < D; ++j) {
        double kv = 0;
        for (int i = 0; i < D; ++i) kv += r.state[(size_t(i) * H + h) * D + j] * k[i];
        const double u = beta * (v[j] - decay * kv);
        double o = 0;
        for (int i = 0; i < D; ++i) {
          double& s = r.state[(size_t(i) * H + h) * D + j];
          s = decay * s + k[i] * u;
          o += s * q[i];
        }
        o /= std::sqrt(128.0);
        r.o[(size_t(t) * H + h) * D + j] = o;
        ss += o * o;
      }
      const double rr = 1.0 / std::sqrt(ss / 128 + eps);
      for (int j = 0; j < D; ++j) {
        const size_t at = (size_t(t) * H + h) * D + j;
        const double zz = P.z[at];
        r.y[at] = r.o[at] * rr * P.norm_w[j] * (gate == 1 ? zz * sigmoid(zz) : sigmoid(zz));
      }
    }
  r.hist.resize(size_t(3) * C);
  for (int c = 0; c < C; ++c)
    for (int e = 0; e < 3; ++e) r.hist[3 * c + e] = static_cast<float>(raw(n - 3 + e, c));
  return r;
}

// Device buffers of one call over tokens [first, first + count) of a prompt.
struct PromptRun {
  Dev<float> state, hist, qkv, conv_w, g, beta, z, norm_w, f32;
  Dev<__nv_bfloat16> o;
  Dev<unsigned char> scratch;
  int H;
  PromptRun(const Prompt& P)
      : state(P.state),
        hist(P.hist),
        qkv(P.qkv),
        conv_w(P.conv_w),
        g(P.g),
        beta(P.beta),
        z(P.z),
        norm_w(P.norm_w),
        f32(size_t(P.n) * P.H * D),
        o(size_t(P.n) * P.H * D),
        scratch(static_cast<size_t>(gdn_prompt_scratch_bytes(P.n, P.H))),
        H(P.H) {}
  void run(int first, int count, int C, float* f32_out = nullptr) {
    gdn_recurrence(state.p, hist.p, qkv.p + size_t(first) * C, conv_w.p, g.p + size_t(first) * H,
                   beta.p + size_t(first) * H, z.p + size_t(first) * H * D, norm_w.p, 1e-6f, scratch.p,
                   o.p + size_t(first) * H * D, nullptr, count, nullptr, 1,
                   f32_out ? f32_out + size_t(first) * H * D : nullptr, nullptr, nullptr, H, nullptr,
                   nullptr);
  }
};

double max_abs(const std::vector<float>& a, const std::vector<double>& b) {
  double m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return a.size() == b.size() ? m : 1e30;
}

std::vector<float> as_floats(const std::vector<__nv_bfloat16>& v) {
  std::vector<float> f(v.size());
  for (size_t i = 0; i < v.size(); ++i) f[i] = __bfloat162float(v[i]);
  return f;
}

class PromptPass : public ::testing::TestWithParam<int> {};

TEST_P(PromptPass, MatchesTheTokenByTokenRule) {
  const int n = GetParam();
  Prompt P(32, n, 200 + n);
  PromptRun run(P);
  run.run(0, n, P.C, run.f32.p);
  CUDA_OK(cudaDeviceSynchronize());
  const PromptRef ref = prompt_reference(P, 1e-6f, 1);
  EXPECT_EQ(ref.hist, run.hist.get());
  // The chunked rule multiplies with bf16 and TF32 operands: the state and the raw output stay
  // within a few 1e-3; the normalised output inherits the relative error of small outputs.
  EXPECT_LT(max_abs(run.state.get(), ref.state), 2e-3);
  EXPECT_LT(max_abs(as_floats(run.o.get()), ref.o), 1e-3);
  EXPECT_LT(max_rel(run.f32.get(), ref.y), 5e-2);
}

INSTANTIATE_TEST_SUITE_P(Tokens, PromptPass, ::testing::Values(5, 16, 37));

TEST(PromptPassCalls, TwoCallsLeaveWhatOneCallLeaves) {
  Prompt P(32, 64, 300);
  PromptRun whole(P), parts(P);
  whole.run(0, 64, P.C);
  parts.run(0, 40, P.C);
  parts.run(40, 24, P.C);
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ(whole.hist.get(), parts.hist.get());
  const std::vector<float> a = whole.state.get(), b = parts.state.get();
  double m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, double(std::fabs(a[i] - b[i])));
  EXPECT_LT(m, 1e-3);
  const PromptRef ref = prompt_reference(P, 1e-6f, 1);
  EXPECT_EQ(ref.hist, parts.hist.get());
  EXPECT_LT(max_abs(parts.state.get(), ref.state), 2e-3);
}

#if !defined(__CUDACC__)
// The value split follows the card's SM count, and the chunk kernel opts in to its shared memory
// on every card: cards reconfigured under the process (with the reset of the device caches) are
// counted and opted in afresh. The chunk launch is told apart by its grid and block, which the
// split sets.
TEST(PromptPassCalls, AReconfiguredCardIsCountedAndOptedInAfresh) {
  const int H = 32;
  ASSERT_NE(gdn_pick_value_split(H, 170), gdn_pick_value_split(H, 2));
  Prompt P(H, 16, 310);
  const PromptRef ref = prompt_reference(P, 1e-6f, 1);
  for (const int sms : {170, 2, 170}) {
    SCOPED_TRACE(sms);
    trevik::hostcuda::configure_cards("5090:sm" + std::to_string(sms));
    trevik::platform::reset_device_caches();
    const int V = gdn_pick_value_split(H, sms);
    PromptRun run(P);
    trevik::hostcuda::record_launches(true);
    run.run(0, P.n, P.C);
    CUDA_OK(cudaDeviceSynchronize());
    const auto records = trevik::hostcuda::launch_records();
    trevik::hostcuda::record_launches(false);
    int chunks = 0;
    for (const auto& r : records)
      chunks += r.grid.x == static_cast<unsigned>(H * 128 / V) && r.block.x == static_cast<unsigned>(32 * (V / 8 + 1));
    EXPECT_EQ(1, chunks) << "V " << V;
    EXPECT_LT(max_abs(run.state.get(), ref.state), 2e-3);
  }
  trevik::hostcuda::configure_cards("");
  trevik::platform::reset_device_caches();
}
#endif

TEST(PromptPassCalls, ShortAndEmptyCallsRollTheHistory) {
  Prompt P(32, 2, 301);
  PromptRun run(P);
  run.run(0, 0, P.C);
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ(P.hist, run.hist.get());
  EXPECT_EQ(P.state, run.state.get());
  run.run(0, 2, P.C);
  CUDA_OK(cudaDeviceSynchronize());
  const std::vector<float> h = run.hist.get();
  for (int c = 0; c < P.C; c += 509) {
    EXPECT_EQ(P.hist[3 * c + 2], h[3 * c]);
    EXPECT_EQ(P.qkv[c], h[3 * c + 1]);
    EXPECT_EQ(P.qkv[P.C + c], h[3 * c + 2]);
  }
}

// The 8-bit and bf16 output forms over the same normalised values.
TEST(PromptPassOutputs, EightBitAndBf16Forms) {
  Prompt P(48, 5, 302);
  const int HD = P.H * D;
  // The float form gives the values the 8-bit forms quantise.
  PromptRun ref_run(P);
  ref_run.run(0, 5, P.C, ref_run.f32.p);
  CUDA_OK(cudaDeviceSynchronize());
  const std::vector<float> y = ref_run.f32.get();
  auto token_amax = [&](int t, bool f16) {
    float a = 0;
    for (int i = 0; i < HD; ++i) {
      const float v = f16 ? __half2float(__float2half_rn(y[size_t(t) * HD + i])) : y[size_t(t) * HD + i];
      a = std::max(a, std::fabs(v));
    }
    return a;
  };
  // int8 and FP8 both given: only the int8 form.
  {
    PromptRun r(P);
    Dev<uint8_t> i8(size_t(5) * HD), fp8(size_t(5) * HD);
    Dev<float> i8s(5), fp8s(5);
    gdn_recurrence(r.state.p, r.hist.p, r.qkv.p, r.conv_w.p, r.g.p, r.beta.p, r.z.p, r.norm_w.p, 1e-6f,
                   r.scratch.p, r.o.p, nullptr, 5, nullptr, 1, nullptr, fp8.p, fp8s.p, P.H, i8.p, i8s.p);
    CUDA_OK(cudaDeviceSynchronize());
    const std::vector<uint8_t> codes = i8.get();
    const std::vector<float> scales = i8s.get();
    for (int t = 0; t < 5; ++t) {
      const float amax = token_amax(t, true);
      EXPECT_FLOAT_EQ(amax / 127.f, scales[t]);
      for (int i = 0; i < HD; ++i) {
        const float v = __half2float(__float2half_rn(y[size_t(t) * HD + i]));
        ASSERT_EQ(static_cast<int8_t>(std::lrint(v * (127.f / amax))),
                  static_cast<int8_t>(codes[size_t(t) * HD + i]));
      }
    }
    for (uint8_t v : fp8.get()) ASSERT_EQ(0, v);
  }
  // FP8 alone.
  {
    PromptRun r(P);
    Dev<uint8_t> fp8(size_t(5) * HD);
    Dev<float> fp8s(5);
    gdn_recurrence(r.state.p, r.hist.p, r.qkv.p, r.conv_w.p, r.g.p, r.beta.p, r.z.p, r.norm_w.p, 1e-6f,
                   r.scratch.p, r.o.p, nullptr, 5, nullptr, 1, nullptr, fp8.p, fp8s.p, P.H, nullptr, nullptr);
    CUDA_OK(cudaDeviceSynchronize());
    const std::vector<uint8_t> codes = fp8.get();
    const std::vector<float> scales = fp8s.get();
    for (int t = 0; t < 5; ++t) {
      const float amax = token_amax(t, false);
      EXPECT_FLOAT_EQ(amax / 448.f, scales[t]);
      for (int i = 0; i < HD; i += 7)
        ASSERT_EQ(__nv_cvt_float_to_fp8(y[size_t(t) * HD + i] * (448.f / amax), __NV_SATFINITE, __NV_E4M3),
                  codes[size_t(t) * HD + i]);
    }
  }
}

TEST(PromptPassOutputs, Bf16RowsWithTheirLargestValue) {
  Prompt P(48, 5, 303);
  std::vector<__nv_bfloat16> qkv_b(P.qkv.size()), z_b(P.z.size());
  for (size_t i = 0; i < qkv_b.size(); ++i)
    qkv_b[i] = __float2bfloat16_rn(P.qkv[i]), P.qkv[i] = float(qkv_b[i]);
  for (size_t i = 0; i < z_b.size(); ++i) z_b[i] = __float2bfloat16_rn(P.z[i]), P.z[i] = float(z_b[i]);
  PromptRun r(P);
  Dev<__nv_bfloat16> dq(qkv_b), dz(z_b), out(size_t(5) * P.H * D);
  Dev<float> amax(5);
  gdn_recurrence_bf16(r.state.p, r.hist.p, dq.p, r.conv_w.p, r.g.p, r.beta.p, dz.p, r.norm_w.p, 1e-6f,
                      r.scratch.p, r.o.p, 5, nullptr, 0, nullptr, nullptr, out.p, amax.p, P.H, nullptr,
                      nullptr);
  CUDA_OK(cudaDeviceSynchronize());
  const PromptRef ref = prompt_reference(P, 1e-6f, 0);
  const std::vector<float> y = as_floats(out.get());
  EXPECT_LT(max_rel(y, ref.y), 5e-2);
  EXPECT_LT(max_abs(r.state.get(), ref.state), 2e-3);
  EXPECT_EQ(ref.hist, r.hist.get());
  const std::vector<float> a = amax.get();
  for (int t = 0; t < 5; ++t) {
    float m = 0;
    for (int i = 0; i < P.H * D; ++i) m = std::max(m, std::fabs(y[size_t(t) * P.H * D + i]));
    EXPECT_EQ(m, a[t]);
  }
}

TEST(PromptPassOutputs, AZeroTokenGetsZeroScaleAndCodes) {
  Prompt P(32, 3, 304);
  std::fill(P.norm_w.begin(), P.norm_w.end(), 0.f);
  PromptRun r(P);
  Dev<uint8_t> i8(size_t(3) * P.H * D, 0xAB);
  Dev<float> s(3);
  gdn_recurrence(r.state.p, r.hist.p, r.qkv.p, r.conv_w.p, r.g.p, r.beta.p, r.z.p, r.norm_w.p, 1e-6f,
                 r.scratch.p, r.o.p, nullptr, 3, nullptr, 1, nullptr, nullptr, nullptr, P.H, i8.p, s.p);
  CUDA_OK(cudaDeviceSynchronize());
  for (uint8_t v : i8.get()) ASSERT_EQ(0, v);
  for (float v : s.get()) ASSERT_EQ(0.f, v);
}

TEST(PromptPassHelpers, GatesSizesAndChoices) {
  const int H = 32, n = 3;
  std::vector<float> rows(size_t(n) * 2 * H), bias(H), decay(H);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-3.f, 3.f);
  for (auto& v : rows) v = u(rng);
  rows[0] = 30.f;  // above the softplus threshold
  for (int h = 0; h < H; ++h) bias[h] = u(rng) / 3, decay[h] = -std::fabs(u(rng));
  Dev<float> dr(rows), db(bias), dd(decay), g(size_t(n) * H), beta(size_t(n) * H);
  gdn_gates(dr.p, db.p, dd.p, g.p, beta.p, n, nullptr, H);
  CUDA_OK(cudaDeviceSynchronize());
  const std::vector<float> gv = g.get(), bv = beta.get();
  for (int t = 0; t < n; ++t)
    for (int h = 0; h < H; ++h) {
      const double a = double(rows[size_t(t) * 2 * H + h]) + bias[h];
      EXPECT_NEAR(softplus(a) * decay[h], gv[size_t(t) * H + h],
                  1e-5 * std::max(1.0, std::fabs(a * decay[h])));
      EXPECT_NEAR(sigmoid(rows[size_t(t) * 2 * H + H + h]), bv[size_t(t) * H + h], 1e-6);
    }
  EXPECT_EQ((30.f + bias[0]) * decay[0], gv[0]);

  EXPECT_EQ(32, gdn_pick_value_split(32, 170));
  EXPECT_EQ(64, gdn_pick_value_split(48, 48));
  EXPECT_EQ(409600, gdn_prompt_scratch_bytes(17, 32));
  EXPECT_EQ(0, gdn_prompt_scratch_bytes(0, 48));
  EXPECT_FALSE(gdn_prompt_geometry_ok(128, 16, 40, 4));
  EXPECT_TRUE(gdn_prompt_geometry_ok(128, 16, 48, 4));
  EXPECT_TRUE(gdn_prompt_geometry_ok(128, 16, 32, 4));
  EXPECT_FALSE(gdn_prompt_geometry_ok(128, 8, 32, 4));
  EXPECT_EQ(cudaSuccess, gdn_kernels_loadable());
}

}  // namespace
}  // namespace gdn_test
