// The fused hyper-connection up product and mix against the unfused product and mix.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "models.h"
#include "prefill/kernels/prefill_kernels.h"

namespace {

using namespace prefill_test;
namespace pf = trevik::prefill;

// The mix of one row from gate logits in double precision (the unfused path's formula).
// Rows without gate logits are left at 0 and not compared.
std::vector<double> mix_rows(const std::vector<std::vector<double>>& gates, const std::vector<uint16_t>& streams,
                             const std::vector<float>& rstd, const std::vector<float>& nw, int64_t T, int64_t W) {
  std::vector<double> x(static_cast<size_t>(T * W));
  for (int64_t t = 0; t < T; ++t)
    for (int64_t c = 0; c < W && !gates[static_cast<size_t>(t)].empty(); ++c) {
      double acc = 0;
      for (int s = 0; s < 4; ++s) {
        const double n = nw[static_cast<size_t>(s * W + c)] * (rstd[static_cast<size_t>(t * 4 + s)] *
                                                                 double(bf(streams[static_cast<size_t>((4 * t + s) * W + c)])));
        acc += n / (1 + std::exp(-gates[static_cast<size_t>(t)][static_cast<size_t>(s * W + c)]));
      }
      x[static_cast<size_t>(t * W + c)] = 0.25 * acc;
    }
  return x;
}

void expect_rows_near(const std::vector<float>& got, const std::vector<double>& want, const std::vector<int64_t>& rows,
                      int64_t W) {
  for (int64_t t : rows) {
    double top = 0;
    for (int64_t c = 0; c < W; ++c) top = std::fmax(top, std::fabs(want[static_cast<size_t>(t * W + c)]));
    for (int64_t c = 0; c < W; ++c)
      ASSERT_NEAR(got[static_cast<size_t>(t * W + c)], want[static_cast<size_t>(t * W + c)], 1e-3 * top) << t << " " << c;
  }
}

struct UpMixCase {
  int64_t T, W, R;
  std::vector<uint16_t> streams;
  std::vector<float> rstd, nw, low_rank;
  UpMixCase(int64_t tokens, uint32_t seed) : T(tokens) {
    const pf::Geometry g = pf::current_geometry();
    W = g.width, R = g.rank;
    streams = random_bf16(static_cast<size_t>(T * 4 * W), seed, -2, 2);
    rstd = random_floats(static_cast<size_t>(T * 4), seed + 1, 0.5, 1.5);
    nw = random_floats(static_cast<size_t>(4 * W), seed + 2, 0.5, 1.5);
    low_rank = random_floats(static_cast<size_t>(T * R), seed + 3, -6, 6);
  }
};

TEST(PrefillUpMix, Bf16FormMatchesTheUnfusedProductAndMix) {
  for (int geometry : {0, 2}) {
    GeometryScope scope(geometry);
    UpMixCase c(130, 141u + geometry);  // past one 128-row block
    const auto act = random_bf16(static_cast<size_t>(c.T * c.R), 142u, -1, 1);
    const auto up = random_bf16(static_cast<size_t>(4 * c.W * c.R), 143u, -0.2f, 0.2f);
    // Rows of the first block's first and last warps and of the partial second block.
    const std::vector<int64_t> rows = {0, 9, 127, 128, 129};
    std::vector<std::vector<double>> gates(static_cast<size_t>(c.T));
    for (int64_t t : rows)
      for (int64_t n = 0; n < 4 * c.W; ++n) {
        gates[static_cast<size_t>(t)].resize(static_cast<size_t>(4 * c.W));
        double g = 0;
        for (int64_t k = 0; k < c.R; ++k)
          g += double(bf(act[static_cast<size_t>(t * c.R + k)])) * bf(up[static_cast<size_t>(n * c.R + k)]);
        gates[static_cast<size_t>(t)][static_cast<size_t>(n)] = g;
      }
    const auto want = mix_rows(gates, c.streams, c.rstd, c.nw, c.T, c.W);
    Dev<uint16_t> da(act), du(up), ds(c.streams), ob(static_cast<size_t>(c.T * c.W));
    Dev<float> dr(c.rstd), dn(c.nw), of(static_cast<size_t>(c.T * c.W) + 1, -5.0f);
    ASSERT_TRUE(pf::gr_up_mix(da.p, du.p, ds.p, dr.p, dn.p, of.p, ob.p, c.T, nullptr));
    const auto got = of.get();
    expect_rows_near(got, want, rows, c.W);
    EXPECT_EQ(got.back(), -5.0f);  // rows past T are not written
    const auto gb = ob.get();
    for (size_t i = 0; i + 1 < got.size(); ++i) ASSERT_EQ(gb[i], bf16(got[i]));
    // The f32-stream form over the same values.
    std::vector<float> sf(c.streams.size());
    for (size_t i = 0; i < sf.size(); ++i) sf[i] = bf(c.streams[i]);
    Dev<float> dsf(sf), of32(static_cast<size_t>(c.T * c.W));
    ASSERT_TRUE(pf::gr_up_mix(da.p, du.p, dsf.p, dr.p, dn.p, of32.p, nullptr, c.T, nullptr));
    expect_rows_near(of32.get(), want, rows, c.W);
  }
}

TEST(PrefillUpMix, RefusesMisalignedOperandsAndTakesNoRows) {
  GeometryScope scope(2);
  UpMixCase c(2, 151u);
  Dev<uint16_t> da(static_cast<size_t>(c.T * c.R) + 8), du(static_cast<size_t>(4 * c.W * c.R)), ds(c.streams);
  Dev<float> dr(c.rstd), dn(c.nw), of(static_cast<size_t>(c.T * c.W) + 2);
  Dev<uint16_t> ob(static_cast<size_t>(c.T * c.W) + 2);
  EXPECT_FALSE(pf::gr_up_mix(da.p + 1, du.p, ds.p, dr.p, dn.p, of.p, nullptr, c.T, nullptr));
  EXPECT_FALSE(pf::gr_up_mix(da.p, du.p + 4, ds.p, dr.p, dn.p, of.p, nullptr, c.T, nullptr));
  EXPECT_FALSE(pf::gr_up_mix(da.p, du.p, ds.p, dr.p, dn.p, of.p + 1, nullptr, c.T, nullptr));
  EXPECT_FALSE(pf::gr_up_mix(da.p, du.p, ds.p, dr.p, dn.p, nullptr, ob.p + 1, c.T, nullptr));
  EXPECT_TRUE(pf::gr_up_mix(da.p, du.p, ds.p, dr.p, dn.p, of.p, nullptr, 0, nullptr));
}

TEST(PrefillUpMixDeathTest, EightBitFormsRefuseMisalignedPlanesAndCodes) {
  alignas(16) static int8_t bytes[64];
  const char* want = "^trevik: error: prefill gr_up_mix_q: the activation plane and the up codes must be 16-byte aligned\n$";
  EXPECT_EXIT(pf::gr_up_mix_q(nullptr, bytes + 1, nullptr, bytes, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, 1, nullptr),
              testing::ExitedWithCode(1), want);
  EXPECT_EXIT(pf::gr_up_mix_q_fp8(nullptr, reinterpret_cast<uint8_t*>(bytes), nullptr,
                                  reinterpret_cast<const uint8_t*>(bytes + 4), nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, 1, nullptr),
              testing::ExitedWithCode(1), want);
}

TEST(PrefillUpMix, EightBitFormsMatchTheUnfusedProductAndMix) {
  for (bool fp8 : {false, true}) {
    GeometryScope scope(fp8 ? 0 : 1);  // the FP8 form runs the a3b copy whatever the geometry
    const int64_t W = fp8 ? pf::kA3b.width : pf::current_geometry().width;
    const int64_t R = fp8 ? pf::kA3b.rank : pf::current_geometry().rank;
    const int64_t T = 20;
    auto low_rank = random_floats(static_cast<size_t>(T * R), 161u, -6, 6);
    std::fill(low_rank.begin() + R, low_rank.begin() + 2 * R, 0.0f);  // an all-zero row
    const auto streams = random_bf16(static_cast<size_t>(T * 4 * W), 162u, -2, 2);
    const auto rstd = random_floats(static_cast<size_t>(T * 4), 163u, 0.5, 1.5);
    const auto nw = random_floats(static_cast<size_t>(4 * W), 164u, 0.5, 1.5);
    std::mt19937 g(165);
    std::vector<uint8_t> up(static_cast<size_t>(4 * W * R));
    for (auto& b : up) b = fp8 ? static_cast<uint8_t>(g() % 0x70 | (g() & 0x80)) : static_cast<uint8_t>(static_cast<int>(g() % 255) - 127);
    const auto up_scales_f = random_floats(static_cast<size_t>(4 * W), 166u, 0.001f, 0.01f);
    std::vector<uint16_t> up_scales_bf(up_scales_f.size());
    for (size_t i = 0; i < up_scales_f.size(); ++i) up_scales_bf[i] = bf16(up_scales_f[i] * 10);
    Dev<float> dlr(low_rank), dr(rstd), dn(nw), scales(static_cast<size_t>(T)), of(static_cast<size_t>(T * W));
    Dev<uint8_t> plane(static_cast<size_t>(T * R)), dup(up);
    Dev<uint16_t> ds(streams), dus(up_scales_bf);
    Dev<float> dusf(up_scales_f);
    if (fp8)
      pf::gr_up_mix_q_fp8(dlr.p, plane.p, scales.p, dup.p, dus.p, ds.p, dr.p, dn.p, of.p, nullptr, nullptr, T, nullptr);
    else
      pf::gr_up_mix_q(dlr.p, reinterpret_cast<int8_t*>(plane.p), scales.p, reinterpret_cast<const int8_t*>(dup.p),
                      dusf.p, ds.p, dr.p, dn.p, of.p, nullptr, nullptr, T, nullptr);
    const auto codes = plane.get();
    const auto sc = scales.get();
    // The activation codes: int8 from bf16-rounded SiLU values, FP8 from f32 values.
    for (int64_t t = 0; t < T; ++t) {
      float amax = 0;
      std::vector<float> v(static_cast<size_t>(R));
      for (int64_t k = 0; k < R; ++k) {
        v[static_cast<size_t>(k)] = silu(0.25f * low_rank[static_cast<size_t>(t * R + k)]);
        if (!fp8) v[static_cast<size_t>(k)] = round_bf(v[static_cast<size_t>(k)]);
        amax = std::fmax(amax, std::fabs(v[static_cast<size_t>(k)]));
      }
      ASSERT_EQ(sc[static_cast<size_t>(t)], fp8 ? (amax == 0 ? 0.0f : amax / 448.0f) : amax / 127.0f);
      for (int64_t k = 0; k < R; ++k) {
        const uint8_t code = codes[static_cast<size_t>(t * R + k)];
        if (fp8) {
          const double q = amax == 0 ? 0 : v[static_cast<size_t>(k)] / (amax / 448.0);
          ASSERT_LE(std::fabs(trevik::testing_support::e4m3_value(code) - q),
                    std::ldexp(1.0, std::ilogb(std::fmax(std::fabs(q), 0.015625)) - 3) + 1e-9);
        } else {
          ASSERT_EQ(static_cast<int8_t>(code), q8(v[static_cast<size_t>(k)] * (amax == 0 ? 0.0f : 127.0f / amax)));
        }
      }
      if (t == 1) {
        for (int64_t k = 0; k < R; ++k) ASSERT_EQ(codes[static_cast<size_t>(t * R + k)], 0);
      }
    }
    // The unfused product over the same codes, then the mix.
    const std::vector<int64_t> rows = {0, 1, 7, 19};
    std::vector<std::vector<double>> gates(static_cast<size_t>(T));
    for (int64_t t : rows)
      for (int64_t n = 0; n < 4 * W; ++n) {
        gates[static_cast<size_t>(t)].resize(static_cast<size_t>(4 * W));
        double acc = 0;
        for (int64_t k = 0; k < R; ++k) {
          const uint8_t a = codes[static_cast<size_t>(t * R + k)], b = up[static_cast<size_t>(n * R + k)];
          acc += fp8 ? double(trevik::testing_support::e4m3_value(a)) * trevik::testing_support::e4m3_value(b)
                     : double(static_cast<int8_t>(a)) * static_cast<int8_t>(b);
        }
        gates[static_cast<size_t>(t)][static_cast<size_t>(n)] =
            acc * sc[static_cast<size_t>(t)] * (fp8 ? bf(up_scales_bf[static_cast<size_t>(n)]) : up_scales_f[static_cast<size_t>(n)]);
      }
    expect_rows_near(of.get(), mix_rows(gates, streams, rstd, nw, T, W), rows, W);
  }
}

}  // namespace
