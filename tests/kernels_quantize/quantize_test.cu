// Activation quantizers and NVFP4 planes, bit for bit against plain CPU references.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "../support/device_vector.h"
#include "../support/plane_refs.h"
#include "kernels/cpu/reference.h"
#include "kernels/quantize/quantize.h"

namespace {

using trevik::testing_support::e4m3_value;
using trevik::testing_support::half_value;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;

// IEEE binary16 of a float, rounded to nearest even (overflow to infinity).
uint16_t half_rn(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
  const float a = std::fabs(f);
  if (std::isnan(f)) return static_cast<uint16_t>(sign | 0x7e00u);
  if (a >= 65520.0f) return static_cast<uint16_t>(sign | 0x7c00u);
  // Scale into units of the half's last place and round to nearest even.
  int e;
  std::frexp(a, &e);                          // a = m * 2^e, m in [0.5, 1)
  const int exp_half = std::max(e - 1, -14);  // exponent of the leading bit, subnormals at -14
  const double ulp = std::ldexp(1.0, exp_half - 10);
  const double units = std::nearbyint(static_cast<double>(a) / ulp);  // ties to even
  const double v = units * ulp;
  if (v == 0) return sign;
  int ve;
  std::frexp(v, &ve);
  int be = ve - 1 + 15;
  if (be <= 0) return static_cast<uint16_t>(sign | static_cast<uint16_t>(v / std::ldexp(1.0, -24)));
  const uint16_t mant = static_cast<uint16_t>(std::ldexp(v, -(ve - 1)) * 1024.0 - 1024.0);
  return static_cast<uint16_t>(sign | be << 10 | mant);
}

std::vector<float> random_floats(size_t n, uint32_t seed, float spread) {
  std::mt19937 g(seed);
  std::normal_distribution<float> d(0.0f, spread);
  std::vector<float> v(n);
  for (float& x : v) x = d(g);
  return v;
}

TEST(QuantizeQ8, Q80BothFormsAndQ8K) {
  auto x = random_floats(512, 1, 3.0f);
  std::fill(x.begin() + 32, x.begin() + 64, 0.0f);  // block 1: zeros
  for (int j = 0; j < 32; ++j) x[64 + j] = j == 0 ? 127.0f : 0.0f;
  x[65] = 2.5f;  // halfway after scaling by d = 1: 2 (even) and 3 (away from zero)
  x[66] = -2.5f;
  std::fill(x.begin() + 256, x.begin() + 512, 0.0f);  // Q8_K block 1: zeros
  x[300] = 2.0f;                                      // ... but for one value of +2
  Dev<float> dx(x);
  Dev<uint8_t> plain(512 / 32 * 34, 0xEE), scaled(512 / 32 * 34, 0xEE), qk(2 * 292, 0xEE);
  Dev<float> scales(16);
  trevik::kernels::quantize_q8_0(dx.p, plain.p, 512, nullptr);
  trevik::kernels::quantize_q8_0_scaled(dx.p, scaled.p, scales.p, 512, nullptr);
  trevik::kernels::quantize_q8_K(dx.p, qk.p, 512, nullptr);
  const auto p = plain.get(), s = scaled.get(), k = qk.get();
  const auto sc = scales.get();
  for (int b = 0; b < 16; ++b) {
    float a = 0;
    for (int j = 0; j < 32; ++j) a = std::max(a, std::fabs(x[b * 32 + j]));
    const float d = a / 127.0f;
    const uint16_t h = a == 0 ? 0 : half_rn(d);
    EXPECT_EQ(h, p[b * 34] | p[b * 34 + 1] << 8) << b;
    EXPECT_EQ(half_rn(d), s[b * 34] | s[b * 34 + 1] << 8) << b;
    EXPECT_EQ(d, sc[b]);
    const float inv = d > 0 ? 1.0f / d : 0.0f;
    for (int j = 0; j < 32; ++j) {
      const float v = x[b * 32 + j];
      int q0 = a == 0 ? 0 : static_cast<int>(std::nearbyint(static_cast<double>(v) / d));
      q0 = std::min(127, std::max(-128, q0));
      EXPECT_EQ(q0, static_cast<int8_t>(p[b * 34 + 2 + j])) << b << " " << j;
      const float t = v * inv;
      int q1 = static_cast<int>(std::trunc(t >= 0 ? t + 0.5f : t - 0.5f));
      q1 = std::min(127, std::max(-127, q1));
      EXPECT_EQ(q1, static_cast<int8_t>(s[b * 34 + 2 + j])) << b << " " << j;
    }
  }
  EXPECT_EQ(2, static_cast<int8_t>(p[2 * 34 + 2 + 1]));
  EXPECT_EQ(3, static_cast<int8_t>(s[2 * 34 + 2 + 1]));
  EXPECT_EQ(-3, static_cast<int8_t>(s[2 * 34 + 2 + 2]));
  for (int j = 0; j < 34; ++j) EXPECT_EQ(0, p[34 + j]);
  // Q8_K block 0 by the reference; block 1 by its stated values.
  float m = 0;
  for (int j = 0; j < 256; ++j)
    if (std::fabs(x[j]) > std::fabs(m)) m = x[j];
  const float iscale = -127.0f / m;
  for (int j = 0; j < 256; ++j)
    EXPECT_EQ(std::min(127, static_cast<int>(std::nearbyint(iscale * x[j]))), static_cast<int8_t>(k[4 + j]))
        << j;
  for (int g = 0; g < 16; ++g) {
    int sum = 0;
    for (int j = 0; j < 16; ++j) sum += static_cast<int8_t>(k[4 + 16 * g + j]);
    EXPECT_EQ(sum, static_cast<int16_t>(k[260 + 2 * g] | k[261 + 2 * g] << 8));
  }
  float d0;
  std::memcpy(&d0, &k[0], 4);
  EXPECT_EQ(1.0f / iscale, d0);
  float d1;
  std::memcpy(&d1, &k[292], 4);
  EXPECT_EQ(1.0f / (-127.0f / 2.0f), d1);
  EXPECT_EQ(-127, static_cast<int8_t>(k[292 + 4 + 44]));
}

TEST(QuantizeQ8, ZeroBlocksAndRefusals) {
  std::vector<float> zeros(256, 0.0f);
  Dev<float> dz(zeros);
  Dev<uint8_t> k(292, 0xEE);
  trevik::kernels::quantize_q8_K(dz.p, k.p, 256, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(292, 0), k.get());
  trevik::kernels::quantize_q8_0(dz.p, k.p, 0, nullptr);  // n = 0: nothing
  EXPECT_EXIT(trevik::kernels::quantize_q8_0(dz.p, k.p, 48, nullptr), ::testing::ExitedWithCode(1),
              "quantize_q8_0: n 48 is not a multiple of 32");
  EXPECT_EXIT(trevik::kernels::quantize_q8_0_scaled(dz.p, k.p, nullptr, 32, nullptr),
              ::testing::ExitedWithCode(1), "quantize_q8_0_scaled: scales is null");
  EXPECT_EXIT(trevik::kernels::quantize_q8_K(dz.p, k.p, 300, nullptr), ::testing::ExitedWithCode(1),
              "quantize_q8_K: n 300 is not a multiple of 256");
}

// The clamped SwiGLU of one value by the exact (fast false) or the fast form's arithmetic.
float swiglu_ref(float a, float b, float limit, bool fast, const float* s) {
  auto ftz = [&](float v) { return fast && std::fpclassify(v) == FP_SUBNORMAL ? std::copysign(0.0f, v) : v; };
  float g = s ? ftz(s[0] * a) : a, u = s ? ftz(s[1] * b) : b;
  if (fast || limit > 0) {
    g = std::fmin(g, limit);
    u = std::fmin(std::fmax(u, -limit), limit);
  }
  const float e =
      fast ? ftz(static_cast<float>(std::exp2(static_cast<double>(ftz(-g * 1.442695f))))) : std::exp(-g);
  float y = ftz(u * ftz(g / ftz(1.0f + e)));
  if (s) y = ftz(s[2] * y);
  return y;
}

// The MMQ q8_1 bytes of rows x ne0 values by layout.
std::vector<uint8_t> mmq_ref(const std::vector<float>& y, int rows, int ne0, int layout, bool fast) {
  std::vector<uint8_t> out(static_cast<size_t>(rows) * (ne0 / 128) * 144, 0);
  const int group = layout == 2 ? 64 : 32;
  for (int r = 0; r < rows; ++r)
    for (int c0 = 0; c0 < ne0; c0 += group) {
      float a = 0;
      for (int j = 0; j < group; ++j) a = std::fmax(a, std::fabs(y[r * ne0 + c0 + j]));
      float d = 0, inv = 0;
      if (a > 0) {
        inv = 127.0f / a;
        d = 1.0f / inv;
        if (layout != 0 && d > 65504.0f) d = 65504.0f, inv = 1.0f / 65504.0f;
      }
      int q[64];
      for (int j = 0; j < group; ++j) {
        const float t = y[r * ne0 + c0 + j] * inv;
        int v = a > 0 && !std::isnan(t)
                    ? static_cast<int>(std::fmax(-127.0f, std::fmin(127.0f, std::round(t))))
                    : 0;
        q[j] = v;
        const int col = c0 + j;
        out[(static_cast<size_t>(col / 128) * rows + r) * 144 + 16 + col % 128] = static_cast<uint8_t>(v);
      }
      uint8_t* blk = &out[(static_cast<size_t>(c0 / 128) * rows + r) * 144];
      auto put = [&](int at, float v) {
        const uint16_t h = half_rn(std::fmin(std::fmax(v, -65504.0f), 65504.0f));
        blk[at] = static_cast<uint8_t>(h), blk[at + 1] = static_cast<uint8_t>(h >> 8);
      };
      const int in = c0 % 128;
      if (layout == 0) std::memcpy(blk + 4 * (in / 32), &d, 4);
      if (layout == 1) {
        int sum = 0;
        for (int j = 0; j < 32; ++j) sum += q[j];
        put(4 * (in / 32), d);
        put(4 * (in / 32) + 2, d * static_cast<float>(sum));
      }
      if (layout == 2) {
        put(2 * (in / 64), d);
        for (int run = 0; run < 4; ++run) {
          const int at = in + 16 * run;
          if (at >= 96) continue;
          int sum = 0;
          for (int j = 0; j < 16; ++j) sum += q[16 * run + j];
          put(4 + 2 * (at / 16), d * static_cast<float>(sum));
        }
      }
    }
  (void)fast;
  return out;
}

struct SwigluCase {
  int type;
  int layout;
  bool exact;
  bool separate_up;
  bool scales;
  float limit;
};

TEST(SwigluQuantize, BothFormsEveryLayoutMatchTheReference) {
  const int rows = 3, ne00 = 200, ne0 = 512;
  auto x = random_floats(static_cast<size_t>(rows) * 2 * ne00, 7, 4.0f);
  auto up = random_floats(static_cast<size_t>(rows) * ne00, 8, 4.0f);
  x[3] = 10.0f;         // a gate above the limit
  x[ne00 + 3] = -9.0f;  // an up value below minus the limit
  up[3] = -9.0f;
  x[2 * ne00 + 5] = 1e7f;  // row 1: a huge value for the 65504 cap
  // Two groups: rows 0-1 and row 2, records of 16 bytes with the floats at byte 4.
  std::vector<float> recs{0, 0.5f, 2.0f, 1.5f, 0, 3.0f, 0.25f, 0.75f};
  std::vector<int32_t> bounds{0, 2, 3};
  Dev<float> dx(x), dup(up), drecs(recs);
  Dev<int32_t> db(bounds);
  const std::vector<SwigluCase> cases{{8, 0, true, false, false, 0.0f},   {8, 0, true, true, false, 7.0f},
                                      {12, 1, true, false, true, 7.0f},   {10, 2, true, true, true, 0.0f},
                                      {10, 2, false, false, false, 7.0f}, {13, 1, false, true, true, 7.0f},
                                      {40, 0, false, false, false, -1.0f}};
  for (const SwigluCase& c : cases) {
    std::vector<float> y(static_cast<size_t>(rows) * ne0, 0.0f);
    for (int r = 0; r < rows; ++r)
      for (int col = 0; col < ne00; ++col) {
        const float a = c.separate_up ? x[r * ne00 + col] : x[r * 2 * ne00 + col];
        const float b = c.separate_up ? up[r * ne00 + col] : x[r * 2 * ne00 + ne00 + col];
        const float* s = c.scales ? &recs[r < 2 ? 1 : 5] : nullptr;
        y[r * ne0 + col] = swiglu_ref(a, b, c.limit, !c.exact, s);
      }
    const auto want = mmq_ref(y, rows, ne0, c.layout, !c.exact);
    Dev<uint8_t> out(want.size(), 0xEE);
    auto* base = reinterpret_cast<const uint8_t*>(drecs.p);
    auto launcher = c.exact ? trevik::kernels::launch_swiglu_clamped_quantize_exact
                            : trevik::kernels::launch_swiglu_clamped_quantize;
    launcher(dx.p, c.separate_up ? dup.p : nullptr, out.p, c.type, ne00, ne0, rows, c.limit, nullptr,
             c.scales ? base : nullptr, c.scales ? 16 : 0, c.scales ? 4 : 0, c.scales ? db.p : nullptr,
             c.scales ? 2 : 0, nullptr);
    const auto got = out.get();
    int bad = 0;
    for (size_t i = 0; i < want.size() && bad < 5; ++i)
      if (want[i] != got[i]) {
        ++bad;
        ADD_FAILURE() << "type " << c.type << " exact " << c.exact << " byte " << i << " want "
                      << int(want[i]) << " got " << int(got[i]);
      }
  }
}

TEST(SwigluQuantize, Refusals) {
  float* x = nullptr;
  cudaMalloc(&x, 4096);
  EXPECT_DEATH(trevik::kernels::launch_swiglu_clamped_quantize_exact(
                   x, nullptr, x, 2, 128, 512, 1, 0, nullptr, nullptr, 0, 0, nullptr, 0, nullptr),
               "fatal error");
  EXPECT_DEATH(trevik::kernels::launch_swiglu_clamped_quantize(x, nullptr, x, 8, 126, 512, 1, 0, nullptr,
                                                               nullptr, 0, 0, nullptr, 0, nullptr),
               "GGML_ASSERT\\(ne00 % 4 == 0\\) failed");
  EXPECT_DEATH(trevik::kernels::launch_swiglu_clamped_quantize_exact(
                   x, nullptr, x, 8, 128, 500, 1, 0, nullptr, nullptr, 0, 0, nullptr, 0, nullptr),
               "GGML_ASSERT\\(ne0 % QK8_1_MMQ == 0\\) failed");
  // No rows: nothing, not even the checks.
  trevik::kernels::launch_swiglu_clamped_quantize(x, nullptr, x, 2, 126, 500, 0, 0, nullptr, nullptr, 0, 0,
                                                  nullptr, 0, nullptr);
  cudaFree(x);
}

TEST(Nvfp4Planes, FromQ8AndFromF8) {
  const int rows = 128, cols = 128;
  std::mt19937 gen(3);
  // Q8_0 source.
  std::vector<uint8_t> q8(static_cast<size_t>(rows) * cols / 32 * 34);
  std::vector<float> qv(static_cast<size_t>(rows) * cols);
  for (size_t b = 0; b < q8.size() / 34; ++b) {
    const uint16_t h = half_rn(std::ldexp(1.0f + (gen() % 64) / 64.0f, -static_cast<int>(gen() % 12)));
    q8[b * 34] = static_cast<uint8_t>(h), q8[b * 34 + 1] = static_cast<uint8_t>(h >> 8);
    for (int j = 0; j < 32; ++j) {
      const int8_t q = static_cast<int8_t>(static_cast<int>(gen() % 255) - 127);
      q8[b * 34 + 2 + j] = static_cast<uint8_t>(q);
      qv[b * 32 + j] = half_value(h) * static_cast<float>(q);
    }
  }
  // E4M3 source with row scales.
  std::vector<uint8_t> f8(static_cast<size_t>(rows) * cols);
  std::vector<float> rs(rows), fv(f8.size());
  for (int r = 0; r < rows; ++r) rs[r] = 0.01f * static_cast<float>(1 + r % 9);
  for (size_t i = 0; i < f8.size(); ++i) {
    uint8_t b = static_cast<uint8_t>(gen() % 256);
    if ((b & 0x7f) == 0x7f) b = 0x10;  // no NaN codes
    f8[i] = b;
    fv[i] = e4m3_value(b) * rs[i / cols];
  }
  Dev<uint8_t> dq(q8), df(f8);
  Dev<float> drs(rs), gs(1);
  for (bool from_q8 : {true, false}) {
    float want_gs = 0;
    std::vector<float> coded;
    const auto want = trevik::testing_support::nvfp4_planes_ref(from_q8 ? qv : fv, rows, cols, want_gs, &coded);
    Dev<uint8_t> out(want.size(), 0xEE);
    if (from_q8)
      trevik::kernels::nvfp4p::from_q8(dq.p, rows, cols, out.p, gs.p, nullptr);
    else
      trevik::kernels::nvfp4p::from_f8(df.p, drs.p, rows, cols, out.p, gs.p, nullptr);
    EXPECT_EQ(want_gs, gs.get()[0]);
    EXPECT_EQ(want, out.get()) << (from_q8 ? "from_q8" : "from_f8");
    // The CPU decoder of the planes reads back exactly the coded values (times the global scale).
    std::vector<float> decoded(coded.size());
    trevik::kernels::cpu::reference::nvfp4_planes_to_float(out.get().data(), rows, cols, decoded.data());
    for (size_t i = 0; i < coded.size(); ++i)
      ASSERT_EQ(decoded[i] * want_gs, coded[i]) << (from_q8 ? "from_q8" : "from_f8") << " value " << i;
    // Its encoder (no global scale) codes each value within half the coarsest grid step of its
    // group, plus what the group's E4M3 scale cuts off above 6 steps.
    const std::vector<float>& source = from_q8 ? qv : fv;
    std::vector<uint8_t> planes(want.size(), 0xEE);
    std::vector<float> back(source.size());
    trevik::kernels::cpu::reference::nvfp4_planes_from_float(source.data(), rows, cols, planes.data());
    trevik::kernels::cpu::reference::nvfp4_planes_to_float(planes.data(), rows, cols, back.data());
    for (size_t g = 0; g < source.size(); g += 16) {
      float amax = 0;
      for (size_t i = g; i < g + 16; ++i) amax = std::fmax(amax, std::fabs(source[i]));
      for (size_t i = g; i < g + 16; ++i)
        ASSERT_LE(std::fabs(back[i] - source[i]), amax / 6.0f * 1.07f + amax / 16.0f) << "value " << i;
    }
  }
  // Zeros: global scale 1 and empty planes.
  Dev<uint8_t> zq(q8.size(), 0),
      out(static_cast<size_t>(trevik::kernels::nvfp4p::planes_bytes(rows, cols)), 0xEE);
  trevik::kernels::nvfp4p::from_q8(zq.p, rows, cols, out.p, gs.p, nullptr);
  EXPECT_EQ(1.0f, gs.get()[0]);
  EXPECT_EQ(std::vector<uint8_t>(out.n, 0), out.get());
}

TEST(Nvfp4Planes, ShapeRefusal) {
  EXPECT_EXIT(trevik::kernels::nvfp4p::from_q8(nullptr, 64, 2304, nullptr, nullptr, nullptr),
              ::testing::ExitedWithCode(1), "nvfp4p::from_q8: 64 x 2304");
  EXPECT_EXIT(trevik::kernels::nvfp4p::from_f8(nullptr, nullptr, 128, 100, nullptr, nullptr, nullptr),
              ::testing::ExitedWithCode(1), "nvfp4p::from_f8: 128 x 100");
}

}  // namespace
