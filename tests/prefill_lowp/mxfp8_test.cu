// MXFP8 prompt experts: plans, the quantizers bit for bit, and the grouped products against a
// double model over the dequantised weights and the coded activations.
#include <gtest/gtest.h>

#include <cuda_fp16.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "fp4_support.h"
#include "kernels/cpu/reference.h"
#include "prefill/lowp/moe_mxfp8.h"

namespace {

using namespace fp4_test;
namespace mx = trevik::prefill::mxfp8;
namespace ref = trevik::kernels::cpu::reference;
namespace hc = trevik::hostcuda;

// The smallest power of two at or above x (x > 0), as its UE8M0 byte; 0 below 2^-127.
int pow2_up(float x) {
  if (!(x > 0)) return 0;
  int e;
  const float m = std::frexp(x, &e);  // x = m 2^e, m in [0.5, 1)
  const int p = m == 0.5f ? e - 1 : e;
  return std::max(0, std::min(254, p + 127));
}
float pow2_value(int e) { return e == 0 ? std::ldexp(1.0f, -127) : std::ldexp(1.0f, e - 127); }

std::vector<uint8_t> mxfp8_reference_block(const std::vector<float>& x, int64_t R, int64_t k) {
  std::vector<uint8_t> out(mx::quantized_bytes(R, k), 0);
  for (int64_t r = 0; r < R; ++r)
    for (int64_t g = 0; g < k / 32; ++g) {
      float m = 0;
      for (int i = 0; i < 32; ++i) m = std::fmax(m, std::fabs(x[r * k + g * 32 + i]));
      const int e = pow2_up(m / 448.0f);
      for (int i = 0; i < 32; ++i) out[r * k + g * 32 + i] = static_cast<uint8_t>(e4m3_code(x[r * k + g * 32 + i] / pow2_value(e)));
      out[(R * k + 15) / 16 * 16 + r * (k / 32) + g] = static_cast<uint8_t>(e);
    }
  return out;
}

double act(const std::vector<uint8_t>& b, int64_t R, int64_t k, int64_t r, int64_t c) {
  return static_cast<double>(e4m3_ref(b[r * k + c])) * pow2_value(b[(R * k + 15) / 16 * 16 + r * (k / 32) + c / 32]);
}

TEST(Mxfp8, PlansAndLaunchShapes) {
  const std::vector<int> off = {0, 0, 129, 130};
  Dev<int> d_off(off), blk(4, -1);
  mx::plan_blocks(d_off.p, 3, blk.p, nullptr);
  EXPECT_EQ((std::vector<int>{0, 0, 2, 3}), blk.get());
  EXPECT_EQ(1024, mx::quant_shape(4096).threads);
  EXPECT_EQ(1, mx::quant_shape(4096).blocks_per_row);
  EXPECT_EQ(256, mx::quant_shape(4224).threads);
  EXPECT_EQ(5, mx::quant_shape(4224).blocks_per_row);
}

TEST(Mxfp8, QuantizersMatchTheReference) {
  for (const int64_t k : {128, 4224}) {  // one warp block; 256-thread blocks, five to a row
    const int64_t R = 4;
    std::vector<float> x = make_rows(R, k, 61);
    std::vector<uint16_t> h(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      h[i] = hc::float_to_half(x[i]);
      x[i] = hc::half_to_float(h[i]);
    }
    Dev<float> d_x(x);
    Dev<uint16_t> d_h(h);
    Dev<uint8_t> out(mx::quantized_bytes(R, k), 0), out_h(mx::quantized_bytes(R, k), 0);
    mx::quantize_tokens(d_x.p, R, k, k, out.p, nullptr);
    mx::quantize_f16(reinterpret_cast<const __half*>(d_h.p), R, k, k, out_h.p, nullptr);
    const std::vector<uint8_t> want = mxfp8_reference_block(x, R, k);
    EXPECT_EQ(want, out.get()) << k;
    EXPECT_EQ(want, out_h.get()) << k;
  }
}

// Gate/up reading token rows (SiLU, softcaps, GELU) into f16 rows, down writing destination rows.
TEST(Mxfp8, ProductsMatchTheModel) {
  const int64_t H = 256, I = 128, E = 3, tokens = 40;
  const std::vector<int> off = {0, 0, 129, 134};
  const int64_t rows = off.back();
  // Blobs: gate rows, up rows, down rows.
  const int64_t gu_bytes = 2 * I * (H / 128) * 132, down_bytes = H * (I / 128) * 132, stride = gu_bytes + down_bytes + 16;
  std::vector<uint8_t> blobs(E * stride);
  std::vector<std::vector<float>> gu(E), dn(E);
  std::mt19937 g(3);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  for (int64_t e = 0; e < E; ++e) {
    std::vector<float> a(2 * I * H), b(H * I);
    for (float& v : a) v = nd(g);
    for (float& v : b) v = nd(g);
    ref::mxfp8_from_float(a.data(), blobs.data() + e * stride, 2 * I * H);
    ref::mxfp8_from_float(b.data(), blobs.data() + e * stride + gu_bytes, H * I);
    ref::mxfp8_to_float(blobs.data() + e * stride, a.data(), 2 * I * H);
    ref::mxfp8_to_float(blobs.data() + e * stride + gu_bytes, b.data(), H * I);
    gu[e] = a;
    dn[e] = b;
  }
  std::vector<int> token_rows(rows), dst(rows);
  for (int64_t i = 0; i < rows; ++i) token_rows[i] = static_cast<int>((i * 7) % tokens), dst[i] = static_cast<int>((i * 5) % rows);
  struct Case {
    bool gelu;
    float caps[2];
  };
  for (const Case& c : {Case{false, {0, 0}}, Case{true, {0, 0}}, Case{false, {6.0f, 3.0f}}}) {
    Dev<uint8_t> d_blobs(blobs), tq(mx::quantized_bytes(tokens, H)), mq(mx::quantized_bytes(rows, I));
    std::vector<float> x = make_rows(tokens, H, 71);
    for (float& v : x) v /= 64;  // keeps the f16 intermediate in range
    Dev<float> src(x), out(rows * H);
    Dev<uint16_t> mid(rows * I);
    Dev<int> d_off(off), blk(E + 1), d_tokens(token_rows), d_dst(dst);
    mx::plan_blocks(d_off.p, E, blk.p, nullptr);
    mx::quantize_tokens(src.p, tokens, H, H, tq.p, nullptr);
    mx::GemmDesc up;
    up.expert_base = d_blobs.p;
    up.expert_stride = stride;
    up.n = 2 * I;
    up.k = H;
    up.experts = E;
    up.a = tq.p;
    up.a_rows = tokens;
    up.row_offsets = d_off.p;
    up.blk_off = blk.p;
    up.blocks = (rows + 127) / 128 + E;
    up.token_rows = d_tokens.p;
    up.out_f16 = reinterpret_cast<__half*>(mid.p);
    up.ldo = I;
    up.gate = 1;
    up.gelu = c.gelu;
    up.act_params[0] = c.caps[0];
    up.act_params[1] = c.caps[1];
    mx::run(up, nullptr);
    mx::quantize_f16(reinterpret_cast<const __half*>(mid.p), rows, I, I, mq.p, nullptr);
    mx::GemmDesc down = up;
    down.matrix_offset = gu_bytes;
    down.n = H;
    down.k = I;
    down.a = mq.p;
    down.a_rows = rows;
    down.token_rows = nullptr;
    down.dst_rows = d_dst.p;
    down.out_f16 = nullptr;
    down.out = out.p;
    down.ldo = H;
    down.gate = 0;
    mx::run(down, nullptr);
    const std::vector<uint8_t> a = tq.get(), m = mq.get();
    const std::vector<uint16_t> got_mid = mid.get();
    const std::vector<float> got = out.get();
    for (int64_t e = 0; e < E; ++e)
      for (int64_t i = off[e]; i < off[e + 1]; ++i) {
        std::vector<double> want(I);
        double amax = 0;
        for (int64_t o = 0; o < I; ++o) {
          double gv = 0, uv = 0;
          for (int64_t kk = 0; kk < H; ++kk) {
            const double x = act(a, tokens, H, token_rows[i], kk);
            gv += x * gu[e][o * H + kk];
            uv += x * gu[e][(I + o) * H + kk];
          }
          double v;
          if (c.gelu) v = 0.5 * gv * (1 + std::tanh(0.7978846 * (gv + 0.044715 * gv * gv * gv))) * uv;
          else if (c.caps[0] > 0) v = std::tanh(gv / c.caps[0]) * c.caps[0] / (1 + std::exp(-gv)) * std::tanh(uv / c.caps[1]) * c.caps[1];
          else v = gv / (1 + std::exp(-gv)) * uv;
          want[o] = v;
          amax = std::max(amax, std::fabs(v));
        }
        for (int64_t o = 0; o < I; ++o) {
          const double gm = hc::half_to_float(got_mid[i * I + o]);
          ASSERT_LE(std::fabs(gm - want[o]), 1e-4 * amax + std::fabs(want[o]) / 1024 + std::ldexp(1.0, -25))
              << "gate/up row " << i << " column " << o;
        }
        double dmax = 0;
        std::vector<double> wd(H);
        for (int64_t o = 0; o < H; ++o) {
          double s = 0;
          for (int64_t kk = 0; kk < I; ++kk) s += act(m, rows, I, i, kk) * dn[e][o * I + kk];
          wd[o] = s;
          dmax = std::max(dmax, std::fabs(s));
        }
        for (int64_t o = 0; o < H; ++o)
          ASSERT_LE(std::fabs(got[dst[i] * H + o] - wd[o]), 1e-4 * dmax) << "down row " << i << " column " << o;
      }
  }
}

TEST(Mxfp8, Refusals) {
  auto run = [](int64_t n, int64_t k, int experts) {
    mx::GemmDesc d;
    d.n = n;
    d.k = k;
    d.experts = experts;
    d.blocks = 1;
    mx::run(d, nullptr);
  };
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { run(256, 192, 4); }, "prefill mxfp8: bad shape \\[256 x 192\\] n=4"},
      {[&] { run(256, 256, 1025); }, "prefill mxfp8: bad shape \\[256 x 256\\] n=1025"},
      {[] { mx::plan_blocks(nullptr, 1025, nullptr, nullptr); }, "prefill mxfp8: plan_blocks n=1025"},
      {[] { mx::plan_blocks(nullptr, 0, nullptr, nullptr); }, "prefill mxfp8: plan_blocks n=0"},
      {[] { mx::quantize_tokens(nullptr, 1, 96, 96, nullptr, nullptr); }, "prefill mxfp8: quantize_tokens cols 96"},
      {[] { mx::quantize_f16(nullptr, 1, 200, 200, nullptr, nullptr); }, "prefill mxfp8: quantize_f16 cols 200"},
  };
  for (const auto& [call, text] : cases) EXPECT_EXIT(call(), testing::ExitedWithCode(1), text);
  mx::GemmDesc none;
  none.n = 100;  // not checked: no blocks, nothing launched
  mx::run(none, nullptr);
}

}  // namespace
