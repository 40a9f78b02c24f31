// The query path and the output projection: products of packed weights against double products of
// the CPU reference decoders over the kernels' own q8_1 inputs, the norm's q8_1 copy bit for bit
// against the same rounding of the kernel's normalised rows, and a token's bits independent of the
// tokens sharing a launch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "kernels/cpu/reference.h"
#include "models/deepseek41/kernels/attn_out.h"
#include "models/deepseek41/kernels/q_path.h"
#include "test_util.h"

namespace trevik::models::deepseek41::testing {
namespace {

namespace cref = kernels::cpu::reference;
using kernels::Q81Block;

struct TypeInfo {
  int type, block_values, block_bytes, d_offset, dmin_offset;
};
TypeInfo info(int type) {
  switch (type) {
    case 8: return {8, 32, 34, 0, -1};
    case 12: return {12, 256, 144, 0, 2};
    case 13: return {13, 256, 176, 0, 2};
    default: return {14, 256, 210, 208, -1};
  }
}

void put_half(uint8_t* p, float v) {
  const uint16_t h = hostcuda::float_to_half(v);
  std::memcpy(p, &h, 2);
}

// rows x n_in weights of a type: random codes under small scales.
std::vector<uint8_t> random_weights(int type, int64_t rows, int n_in, uint32_t seed) {
  const TypeInfo ti = info(type);
  const int64_t blocks = rows * (n_in / ti.block_values);
  std::vector<uint8_t> w(static_cast<size_t>(blocks) * ti.block_bytes);
  std::mt19937 gen(seed);
  for (auto& b : w) b = static_cast<uint8_t>(gen());
  std::uniform_real_distribution<float> u(0.5f, 1.0f);
  const float unit = type == 8 ? 1.0f / 256 : 1.0f / 2048;
  for (int64_t b = 0; b < blocks; ++b) {
    uint8_t* blk = &w[static_cast<size_t>(b) * ti.block_bytes];
    put_half(blk + ti.d_offset, u(gen) * unit);
    if (ti.dmin_offset >= 0) put_half(blk + ti.dmin_offset, u(gen) * unit);
  }
  return w;
}

std::vector<float> dequant_row(int type, const std::vector<uint8_t>& w, int64_t row, int n_in) {
  const TypeInfo ti = info(type);
  const uint8_t* p = &w[static_cast<size_t>(row) * (n_in / ti.block_values) * ti.block_bytes];
  std::vector<float> out(n_in);
  switch (type) {
    case 8: cref::q8_0_to_float(p, out.data(), n_in); break;
    case 12: cref::q4_K_to_float(p, out.data(), n_in); break;
    case 13: cref::q5_K_to_float(p, out.data(), n_in); break;
    default: cref::q6_K_to_float(p, out.data(), n_in); break;
  }
  return out;
}

// want[j] = row j of w . x, and mag[j] the sum of |w x| (the scale of float rounding).
void product(int type, const std::vector<uint8_t>& w, int64_t row0, int rows, int n_in, const std::vector<double>& x,
             std::vector<double>& want, std::vector<double>& mag) {
  want.assign(rows, 0.0);
  mag.assign(rows, 0.0);
  for (int j = 0; j < rows; ++j) {
    const auto r = dequant_row(type, w, row0 + j, n_in);
    for (int i = 0; i < n_in; ++i) {
      want[j] += double(r[i]) * x[i];
      mag[j] += std::fabs(double(r[i]) * x[i]);
    }
  }
}

std::vector<Q81Block> quantize_device(const std::vector<float>& x, int width, int rows) {
  DeviceVector<float> dx(x);
  DeviceVector<Q81Block> q(static_cast<size_t>(rows) * width / 32);
  Stream st;
  kernels::native_quantize_q8_1(dx.p, q.p, width, rows, st.s);
  return q.get();
}

TEST(QueryPath, LatentNormAndItsQ81CopyForAnyRowCount) {
  Stream st;
  const int n = 9;  // two launches of the native product (8 and 1 rows)
  const auto w_a = random_weights(8, 1280, kHidden, 1);
  auto x = random_floats(size_t(n) * kHidden, 2, -2, 2);
  for (int i = 0; i < kHidden; ++i) x[2 * kHidden + i] = 0.0f;  // a zero row
  const auto norm = random_floats(1280, 3, 0.5f, 1.5f);
  const auto xq = quantize_device(x, kHidden, n);
  DeviceVector<uint8_t> dw(w_a);
  DeviceVector<float> dnorm(norm), lat(size_t(n) * 1280);
  DeviceVector<Q81Block> dxq(xq), lq(size_t(n) * 40);
  QueryPath path;
  path.q_a = dw.p;
  path.q_a_type = 8;
  path.q_a_norm = dnorm.p;
  path.eps = 1e-6f;
  q_latent(dxq.p, path, n, lat.p, lq.p, st.s);
  const auto got = lat.get();
  const auto got_q = lq.get();
  for (int t = 0; t < n; ++t) {
    std::vector<double> want, mag;
    product(8, w_a, 0, 1280, kHidden, decode_q8(xq, t * 160, 160), want, mag);
    double ss = 0;
    for (double v : want) ss += v * v;
    const double r = 1 / std::sqrt(1e-6 + ss / 1280);
    for (int j = 0; j < 1280; ++j) {
      // Float sums of 5120 products, then the norm's float sum and rsqrt: relative 1e-5.
      const double tol = 1e-5 * (std::fabs(want[j] * r * norm[j]) + mag[j] * r * norm[j] * 1e-1) + 1e-30;
      ASSERT_NEAR(want[j] * r * norm[j], got[t * 1280 + j], tol) << t << " " << j;
    }
    // The q8_1 copy: the same rounding of the kernel's own normalised values.
    for (int b = 0; b < 40; ++b) {
      const float* y = &got[t * 1280 + b * 32];
      float amax = 0;
      double sum = 0;
      for (int k = 0; k < 32; ++k) {
        amax = std::max(amax, std::fabs(y[k]));
        sum += y[k];
      }
      const float d = amax / 127.0f;
      const Q81Block& q = got_q[t * 40 + b];
      ASSERT_EQ(hostcuda::float_to_half(d), q.d) << t << " " << b;
      for (int k = 0; k < 32; ++k) ASSERT_EQ(amax > 0 ? static_cast<int>(std::round(y[k] / d)) : 0, q.qs[k]);
      ASSERT_NEAR(sum, f16_decode(q.s), std::fabs(sum) * 1e-3 + 1e-6);
    }
  }
  for (int j = 0; j < 1280; ++j) ASSERT_EQ(0.0f, got[2 * 1280 + j]);  // zeros stay zeros, d = 0, q = 0
  EXPECT_EQ(0, got_q[2 * 40].d);
  // Token 8 alone gives the same bits.
  DeviceVector<float> lat1(size_t(1280));
  DeviceVector<Q81Block> lq1(size_t(40));
  q_latent(dxq.p + 8 * 160, path, 1, lat1.p, lq1.p, st.s);
  const auto one = lat1.get();
  EXPECT_TRUE(std::equal(one.begin(), one.end(), got.begin() + 8 * 1280));
  EXPECT_EQ("q_latent: n_tokens", refusal([&] { q_latent(dxq.p, path, 65, lat.p, lq.p, st.s); }));
  EXPECT_EQ("q_latent: n_tokens", refusal([&] { q_latent(dxq.p, path, 0, lat.p, lq.p, st.s); }));
}

TEST(QueryPath, HeadsAreTheProductTurnedByPosition) {
  Stream st;
  const int n = 2;
  const auto w_b = random_weights(8, kQHeadsWidth, 1280, 4);
  const auto lat = random_floats(size_t(n) * 1280, 5, -2, 2);
  const auto lq = quantize_device(lat, 1280, n);
  const std::vector<int32_t> pos = {7, 4000};
  const RopeTable table = plain_rope_table();
  DeviceVector<uint8_t> dw(w_b);
  DeviceVector<Q81Block> dlq(lq);
  DeviceVector<int32_t> dpos(pos);
  DeviceVector<float> q(size_t(n) * kQHeadsWidth);
  QueryPath path;
  path.q_b = dw.p;
  path.q_b_type = 8;
  path.q_heads(n, dpos.p, table, dlq.p, q.p, st.s);
  const auto got = q.get();
  for (int t = 0; t < n; ++t) {
    std::vector<double> want, mag;
    product(8, w_b, 0, kQHeadsWidth, 1280, decode_q8(lq, t * 40, 40), want, mag);
    for (int h = 0; h < 64; ++h) ref::rope_turn(&want[h * 512], 512, table.inv_freq, pos[t]);
    for (int j = 0; j < kQHeadsWidth; ++j) {
      const double m = std::max(mag[j], mag[j ^ 1]);  // a turned value mixes its pair
      ASSERT_NEAR(want[j], got[t * kQHeadsWidth + j], 2e-6 * m + 1e-6) << t << " " << j;
    }
  }
  // Token 1 alone: the same bits.
  DeviceVector<float> q1{size_t(kQHeadsWidth)};
  path.q_heads(1, dpos.p + 1, table, dlq.p + 40, q1.p, st.s);
  const auto one = q1.get();
  EXPECT_TRUE(std::equal(one.begin(), one.end(), got.begin() + kQHeadsWidth));
  EXPECT_EQ("q_heads: n_tokens", refusal([&] { path.q_heads(65, dpos.p, table, dlq.p, q.p, st.s); }));
}

struct Grouped : public ::testing::TestWithParam<int> {};

TEST_P(Grouped, GroupedRowsMatchTheReferenceForOneAndThreeTokens) {
  Stream st;
  const int type = GetParam(), n = 3;
  const auto w = random_weights(type, 8192, 4096, 10 + type);
  const auto attn = random_floats(size_t(n) * 32768, 11, -2, 2);
  const auto aq = quantize_device(attn, 32768, n);
  DeviceVector<uint8_t> dw(w);
  DeviceVector<Q81Block> daq(aq);
  DeviceVector<float> y(size_t(n) * 8192), y1(size_t(8192));
  ASSERT_TRUE(wo_a_grouped(type, dw.p, daq.p, y.p, n, st.s));
  ASSERT_TRUE(wo_a_grouped(type, dw.p, daq.p + 2 * 1024, y1.p, 1, st.s));
  const auto got = y.get(), one = y1.get();
  EXPECT_TRUE(std::equal(one.begin(), one.end(), got.begin() + 2 * 8192));
  for (int t = 0; t < n; ++t)
    for (int g = 0; g < 8; g += 7) {  // the first and last groups
      std::vector<double> want, mag;
      product(type, w, int64_t(g) * 1024, 1024, 4096, decode_q8(aq, t * 1024 + g * 128, 128), want, mag);
      for (int r = 0; r < 1024; ++r)
        ASSERT_NEAR(want[r], got[t * 8192 + g * 1024 + r], 1e-6 * mag[r] + 1e-9) << t << " " << g << " " << r;
    }
  EXPECT_EQ("wo_a_grouped: tokens", refusal([&] { wo_a_grouped(type, dw.p, daq.p, y.p, 9, st.s); }));
}

INSTANTIATE_TEST_SUITE_P(Types, Grouped, ::testing::Values(8, 13, 14));

TEST(AttnOut, AQ4KFirstProjectionFallsBackToPerGroupProducts) {
  Stream st;
  const int n = 2;
  const auto wa = random_weights(12, 8192, 4096, 20);
  const auto wb = random_weights(8, 5120, 8192, 21);
  const auto attn = random_floats(size_t(n) * 32768, 22, -2, 2);
  DeviceVector<uint8_t> dwa(wa), dwb(wb);
  DeviceVector<float> dattn(attn), tmp(static_cast<size_t>(attn_out_tmp_floats(n))), out(size_t(n) * 5120);
  DeviceVector<Q81Block> q8(static_cast<size_t>(attn_out_q8_bytes(n) / 36));
  EXPECT_FALSE(wo_a_grouped(12, dwa.p, q8.p, tmp.p, 1, st.s));
  AttnOutWeights w{dwa.p, 12, dwb.p, 8};
  attn_out(dattn.p, w, n, q8.p, tmp.p, out.p, st.s);
  const auto got_tmp = tmp.get(), got = out.get();
  const auto tq = q8.get();
  const auto aq = quantize_device(attn, 32768, n);
  for (int t = 0; t < n; ++t) {
    for (int g = 0; g < 8; g += 3) {
      std::vector<double> want, mag;
      product(12, wa, int64_t(g) * 1024, 1024, 4096, decode_q8(aq, t * 1024 + g * 128, 128), want, mag);
      for (int r = 0; r < 1024; ++r)
        ASSERT_NEAR(want[r], got_tmp[t * 8192 + g * 1024 + r], 1e-6 * mag[r] + 1e-9) << t << " " << g << " " << r;
    }
    // The second projection over the q8_1 rows the kernel made of its first.
    std::vector<double> want, mag;
    product(8, wb, 0, 5120, 8192, decode_q8(tq, t * 256, 256), want, mag);
    for (int j = 0; j < 5120; ++j) ASSERT_NEAR(want[j], got[t * 5120 + j], 1e-6 * mag[j] + 1e-9) << t << " " << j;
  }
  EXPECT_EQ("attn_out: n_tokens", refusal([&] { attn_out(dattn.p, w, 65, q8.p, tmp.p, out.p, st.s); }));
}

}  // namespace
}  // namespace trevik::models::deepseek41::testing
