// The hyper-connection read and mixes against a double model and against each other.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kernels/gemm8/i8_gemm.h"
#include "models.h"
#include "prefill/kernels/prefill_kernels.h"

namespace {

using namespace prefill_test;
namespace pf = trevik::prefill;

int64_t plane_bytes(int64_t rows, int64_t cols) {
  return static_cast<const char*>(pf::i8::i8_plane_scales(nullptr, rows, cols)) - static_cast<const char*>(nullptr);
}

// One layer's read inputs for T tokens at the current geometry.
struct ReadCase {
  int64_t T, W;
  std::vector<uint16_t> streams, layer_out, inject_w;
  std::vector<float> inject, norm_w;
  ReadCase(int64_t tokens, uint32_t seed) : T(tokens), W(pf::current_geometry().width) {
    streams = random_bf16(static_cast<size_t>(T * 4 * W), seed, -2, 2);
    layer_out = random_bf16(static_cast<size_t>(T * W), seed + 1, -1, 1);
    inject_w = random_bf16(static_cast<size_t>(4 * 4 * W), seed + 2, -0.05f, 0.05f);
    inject = random_floats(static_cast<size_t>(T * 4), seed + 3, -3, 3);
    norm_w = random_floats(static_cast<size_t>(4 * W), seed + 4, 0.5, 1.5);
  }
};

struct ReadOut {
  std::vector<uint16_t> streams, normed;
  std::vector<float> inject, rstd;
  std::vector<uint8_t> plane;
};

ReadOut run_read(const ReadCase& c, bool pending, const pf::HcCombine* combine, int plane_form) {
  Dev<uint16_t> s(c.streams), lo(c.layer_out), iw(c.inject_w), normed(static_cast<size_t>(c.T * 4 * c.W));
  Dev<float> inj(c.inject), nw(c.norm_w), rstd(static_cast<size_t>(c.T * 4));
  const int64_t pb = plane_bytes(c.T, 4 * c.W);
  Dev<uint8_t> plane(static_cast<size_t>(pb + 4 * c.T));
  float* scales = reinterpret_cast<float*>(plane.p + pb);
  if (plane_form == 2)
    pf::hc_read_fp8(s.p, pending ? lo.p : nullptr, inj.p, nw.p, iw.p, 1e-6f, rstd.p, plane.p, scales, c.T, nullptr,
                    combine);
  else
    pf::hc_read(s.p, pending ? lo.p : nullptr, inj.p, nw.p, iw.p, 1e-6f, rstd.p, normed.p,
                plane_form == 1 ? reinterpret_cast<int8_t*>(plane.p) : nullptr, scales, c.T, nullptr, combine);
  return {s.get(), normed.get(), inj.get(), rstd.get(), plane.get()};
}

double bf_ulp(double v) { return std::ldexp(1.0, std::ilogb(std::fmax(std::fabs(v), 1e-30)) - 7); }

TEST(PrefillHcRead, MatchesADoubleModel) {
  for (int geometry : {0, 2})
    for (int form : {0, 1, 2}) {
      if (form == 2 && geometry != 2) continue;  // the FP8 read runs the a3b copy
      GeometryScope scope(geometry);
      ReadCase c(3, 91u + geometry);
      const int64_t W = c.W, T = c.T;
      const ReadOut got = run_read(c, true, nullptr, form);
      const int64_t pb = plane_bytes(T, 4 * W);
      for (int64_t t = 0; t < T; ++t) {
        std::vector<double> n(static_cast<size_t>(4 * W));
        for (int s = 0; s < 4; ++s) {
          const double p = 2 / (1 + std::exp(-0.25 * c.inject[static_cast<size_t>(t * 4 + s)]));
          double ss = 0;
          std::vector<double> h(static_cast<size_t>(W));
          for (int64_t col = 0; col < W; ++col) {
            const size_t i = static_cast<size_t>((4 * t + s) * W + col);
            h[static_cast<size_t>(col)] = bf(c.layer_out[static_cast<size_t>(t * W + col)]) * p + bf(c.streams[i]);
            ss += round_bf(static_cast<float>(h[static_cast<size_t>(col)])) * round_bf(static_cast<float>(h[static_cast<size_t>(col)]));
            ASSERT_LE(std::fabs(bf(got.streams[i]) - h[static_cast<size_t>(col)]), 2 * bf_ulp(h[static_cast<size_t>(col)]));
          }
          const double rstd = 1 / std::sqrt(1e-6 + ss / W);
          ASSERT_NEAR(got.rstd[static_cast<size_t>(t * 4 + s)], rstd, 1e-5 * rstd);
          for (int64_t col = 0; col < W; ++col) {
            const size_t i = static_cast<size_t>((4 * t + s) * W + col);
            n[static_cast<size_t>(s * W + col)] = rstd * bf(got.streams[i]) * c.norm_w[static_cast<size_t>(s * W + col)];
            if (form == 0) {
              ASSERT_LE(std::fabs(bf(got.normed[i]) - n[static_cast<size_t>(s * W + col)]),
                        2 * bf_ulp(n[static_cast<size_t>(s * W + col)]));
            }
          }
        }
        for (int j = 0; j < 4; ++j) {
          double d = 0, mag = 0;
          for (int64_t k = 0; k < 4 * W; ++k) {
            d += n[static_cast<size_t>(k)] * bf(c.inject_w[static_cast<size_t>(j * 4 * W + k)]);
            mag += std::fabs(n[static_cast<size_t>(k)] * bf(c.inject_w[static_cast<size_t>(j * 4 * W + k)]));
          }
          ASSERT_NEAR(got.inject[static_cast<size_t>(t * 4 + j)], d, 1e-5 * mag) << t << " " << j;
        }
        if (form == 0) continue;
        double amax = 0;
        for (double v : n) amax = std::fmax(amax, std::fabs(v));
        float scale;
        std::memcpy(&scale, &got.plane[static_cast<size_t>(pb + 4 * t)], 4);
        const double want_scale = form == 1 ? amax / 127 : amax / 448;
        ASSERT_NEAR(scale, want_scale, 1e-5 * want_scale);
        for (int64_t k = 0; k < 4 * W; ++k) {
          const uint8_t code = got.plane[static_cast<size_t>(t * 4 * W + k)];
          const double v = n[static_cast<size_t>(k)] / want_scale;
          if (form == 1) {
            ASSERT_LE(std::fabs(static_cast<int8_t>(code) - v), 1.0) << k;
          } else {
            // E4M3 codes: within one step of the code nearest the exact value.
            const double got_v = trevik::testing_support::e4m3_value(code);
            ASSERT_LE(std::fabs(got_v - v), std::ldexp(1.0, std::ilogb(std::fmax(std::fabs(v), 0.015625)) - 2)) << k;
          }
        }
      }
    }
}

TEST(PrefillHcRead, PendingReadEqualsWriteThenPlainRead) {
  for (int geometry : {0, 1}) {
    GeometryScope scope(geometry);
    ReadCase c(2, 101u + geometry);
    const ReadOut fused = run_read(c, true, nullptr, 1);
    // gr_write with the same logits, then a read with nothing pending.
    Dev<uint16_t> s(c.streams), lo(c.layer_out);
    Dev<float> inj(c.inject);
    pf::gr_write(s.p, lo.p, inj.p, c.T, nullptr);
    ReadCase written = c;
    written.streams = s.get();
    const ReadOut plain = run_read(written, false, nullptr, 1);
    EXPECT_EQ(fused.streams, plain.streams);
    EXPECT_EQ(fused.normed, plain.normed);
    EXPECT_EQ(fused.rstd, plain.rstd);
    EXPECT_EQ(fused.inject, plain.inject);
    EXPECT_EQ(fused.plane, plain.plane);
  }
}

TEST(PrefillHcRead, CombineEqualsTheBf16CombineThenAPendingRead) {
  GeometryScope scope(2);
  for (int picks : {0, 8, 10}) {
    ReadCase c(3, 111u + picks);
    const int64_t W = c.W, T = c.T, experts = 6, k = std::max(picks, 1);
    const auto expert = random_bf16(static_cast<size_t>(experts * W), 112u, -1, 1);
    std::vector<int32_t> ids(static_cast<size_t>(T * k));
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int32_t>((i * 7 + 1) % experts);
    const auto w = random_floats(ids.size(), 113u, 0, 0.5);
    const auto shared = random_bf16(static_cast<size_t>(T * W), 114u, -1, 1);
    const std::vector<float> gate = {0.5f, -2.0f, 0.0f};
    Dev<uint16_t> de(expert), ds(shared), combined(static_cast<size_t>(T * W));
    Dev<int32_t> di(ids);
    Dev<float> dw(w), dg(gate);
    const pf::HcCombine rec{de.p, di.p, dw.p, ds.p, dg.p, picks};
    const ReadOut fused = run_read(c, true, &rec, 0);
    if (picks == 0) {
      for (int64_t i = 0; i < T * W; ++i) {
        const int64_t t = i / W;
        c.layer_out[static_cast<size_t>(i)] = bf16(sigmoid_fast(gate[static_cast<size_t>(t)]) * bf(shared[static_cast<size_t>(i)]));
      }
    } else {
      pf::moe_combine16(de.p, di.p, dw.p, ds.p, dg.p, combined.p, T, picks, nullptr);
      c.layer_out = combined.get();
    }
    const ReadOut two_step = run_read(c, true, nullptr, 0);
    EXPECT_EQ(fused.streams, two_step.streams) << picks;
    EXPECT_EQ(fused.normed, two_step.normed) << picks;
    EXPECT_EQ(fused.inject, two_step.inject) << picks;
  }
}

TEST(PrefillHcRead, ZeroTokenGetsZeroScaleAndCodes) {
  GeometryScope scope(2);
  ReadCase c(2, 121u);
  std::fill(c.streams.begin() + 4 * c.W, c.streams.end(), 0);
  for (int form : {1, 2}) {
    const ReadOut got = run_read(c, false, nullptr, form);
    const int64_t pb = plane_bytes(c.T, 4 * c.W);
    float scale;
    std::memcpy(&scale, &got.plane[static_cast<size_t>(pb + 4)], 4);
    EXPECT_EQ(scale, 0.0f);
    for (int64_t k = 0; k < 4 * c.W; ++k) ASSERT_EQ(got.plane[static_cast<size_t>(4 * c.W + k)], 0) << form;
  }
}

TEST(PrefillHcReadDeathTest, RefusesMoreThanSixteenPicks) {
  const pf::HcCombine rec{nullptr, nullptr, nullptr, nullptr, nullptr, 17};
  EXPECT_EXIT(pf::hc_read(nullptr, nullptr, nullptr, nullptr, nullptr, 1e-6f, nullptr, nullptr, nullptr, nullptr, 1,
                          nullptr, &rec),
              testing::ExitedWithCode(1), "^trevik: error: prefill hc_read: 17 picks \\(at most 16\\)\n$");
  EXPECT_EXIT(pf::hc_read_fp8(nullptr, nullptr, nullptr, nullptr, nullptr, 1e-6f, nullptr, nullptr, nullptr, 1,
                              nullptr, &rec),
              testing::ExitedWithCode(1), "prefill hc_read: 17 picks");
  // No tokens: nothing is checked or launched.
  pf::hc_read(nullptr, nullptr, nullptr, nullptr, nullptr, 1e-6f, nullptr, nullptr, nullptr, nullptr, 0, nullptr, &rec);
}

TEST(PrefillHcMix, BroadcastSiluNormAndMixEqualTheirModels) {
  GeometryScope scope(0);
  const pf::Geometry g = pf::current_geometry();
  const int64_t T = 2, W = g.width, R = g.rank;
  const auto x = random_floats(static_cast<size_t>(T * W), 131u, -3, 3);
  Dev<float> dx(x);
  Dev<uint16_t> streams(static_cast<size_t>(T * 4 * W));
  pf::gr_broadcast(dx.p, streams.p, T, nullptr);
  const auto hs = streams.get();
  for (int64_t i = 0; i < T * 4 * W; ++i)
    ASSERT_EQ(hs[static_cast<size_t>(i)], bf16(x[static_cast<size_t>(i / (4 * W) * W + i % W)]));

  const auto low_rank = random_floats(static_cast<size_t>(T * R), 132u, -8, 8);
  Dev<float> dlr(low_rank);
  Dev<uint16_t> act(static_cast<size_t>(T * R)), act_low(static_cast<size_t>(T * R));
  pf::gr_silu(dlr.p, act.p, T, nullptr, act_low.p);
  const auto a = act.get(), al = act_low.get();
  for (size_t i = 0; i < a.size(); ++i) {
    const float v = silu(0.25f * low_rank[i]);
    ASSERT_EQ(a[i], bf16(v));
    ASSERT_EQ(al[i], bf16(v - round_bf(v)));
  }

  const auto sf = random_floats(static_cast<size_t>(T * 4 * W), 133u, -2, 2);
  const auto nw = random_floats(static_cast<size_t>(4 * W), 134u, 0.5, 1.5);
  Dev<float> dsf(sf), dnw(nw), rstd(static_cast<size_t>(T * 4));
  Dev<uint16_t> normed(sf.size());
  pf::gr_norm_rs(dsf.p, dnw.p, 1e-6f, rstd.p, normed.p, T, nullptr);
  const auto rs = rstd.get();
  const auto nv = normed.get();
  for (int64_t b = 0; b < 4 * T; ++b) {
    double ss = 0;
    for (int64_t col = 0; col < W; ++col) ss += double(sf[static_cast<size_t>(b * W + col)]) * sf[static_cast<size_t>(b * W + col)];
    const double want = 1 / std::sqrt(1e-6 + ss / W);
    ASSERT_NEAR(rs[static_cast<size_t>(b)], want, 1e-5 * want);
    for (int64_t col = 0; col < W; ++col) {
      const size_t i = static_cast<size_t>(b * W + col);
      ASSERT_EQ(nv[i], bf16((rs[static_cast<size_t>(b)] * sf[i]) * nw[static_cast<size_t>(b % 4 * W + col)]));
    }
  }

  // The mix of bf16 and f32 streams against the scalar chain.
  const auto gates = random_floats(static_cast<size_t>(T * 4 * W), 135u, -4, 4);
  Dev<float> dgates(gates), out(static_cast<size_t>(T * W)), out32(static_cast<size_t>(T * W));
  Dev<uint16_t> out_bf(static_cast<size_t>(T * W)), out_h(static_cast<size_t>(T * W));
  pf::gr_mix_r(streams.p, rstd.p, dnw.p, dgates.p, out.p, out_bf.p, T, nullptr, out_h.p);
  pf::gr_mix_r(dsf.p, rstd.p, dnw.p, dgates.p, out32.p, nullptr, T, nullptr);
  const auto o = out.get(), o32 = out32.get();
  const auto ob = out_bf.get(), oh = out_h.get();
  for (int64_t i = 0; i < T * W; ++i) {
    const int64_t t = i / W, col = i % W;
    float acc = 0, acc32 = 0;
    for (int s = 0; s < 4; ++s) {
      const size_t hi = static_cast<size_t>((4 * t + s) * W + col);
      const float r = rs[static_cast<size_t>(t * 4 + s)], w = nw[static_cast<size_t>(s * W + col)];
      const float sig = sigmoid_fast(gates[static_cast<size_t>(t * 4 * W + s * W + col)]);
      acc = std::fmaf(w * (r * bf(hs[hi])), sig, acc);
      acc32 = std::fmaf(w * (r * sf[hi]), sig, acc32);
    }
    ASSERT_EQ(bits(o[static_cast<size_t>(i)]), bits(0.25f * acc)) << i;
    ASSERT_EQ(ob[static_cast<size_t>(i)], bf16(0.25f * acc));
    ASSERT_EQ(oh[static_cast<size_t>(i)], f16(0.25f * acc));
    ASSERT_EQ(bits(o32[static_cast<size_t>(i)]), bits(0.25f * acc32)) << i;
  }
}

}  // namespace
