// Dense FP4 quantizers (bit for bit against the reference coding) and products (against a double
// model of the coded operands).
#include <gtest/gtest.h>

#include <cuda_bf16.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "fp4_support.h"
#include "hostcuda/testing.h"
#include "kernels/quantize/quantize.h"
#include "prefill/lowp/fp4_dense.h"

namespace {

using namespace fp4_test;
namespace dense = trevik::prefill::fp4_dense;
namespace hc = trevik::hostcuda;
using bf16 = __nv_bfloat16;

// The reference block of rows already reduced to reference coding.
std::vector<uint8_t> reference_block(const std::vector<std::vector<float>>& rows, int64_t K, std::vector<float>& rs,
                                     const std::vector<float>* given = nullptr) {
  const int64_t T = static_cast<int64_t>(rows.size());
  std::vector<uint8_t> out(dense::quantized_bytes(T, K), 0);
  rs.assign(T, 0);
  for (int64_t t = 0; t < T; ++t) {
    const RefRow r = quantize_row(rows[t], false, given ? (*given)[t] : -1.0f);
    for (int64_t k = 0; k < K; k += 2) out[t * K / 2 + k / 2] = static_cast<uint8_t>(r.codes[k] | (r.codes[k + 1] << 4));
    for (int64_t g = 0; g < K / 16; ++g) out[T * K / 2 + dense::scale_offset(t, g, K)] = r.scales[g];
    rs[t] = r.global;
  }
  return out;
}

double act_value(const std::vector<uint8_t>& b, const std::vector<float>& rs, int64_t T, int64_t t, int64_t k, int64_t K) {
  const uint8_t byte = b[t * K / 2 + k / 2];
  return static_cast<double>(e2m1_ref(k % 2 ? byte >> 4 : byte & 15)) * e4m3_ref(b[T * K / 2 + dense::scale_offset(t, k / 16, K)]) *
         rs[t];
}

// A weight in the NVFP4 planes form with random codes and moderate scales.
struct Planes {
  int64_t N, K;
  std::vector<uint8_t> bytes;
  float scale;
  Planes(int64_t n, int64_t k, float s, unsigned seed) : N(n), K(k), bytes(n * k * 9 / 16), scale(s) {
    std::mt19937 g(seed);
    for (int64_t i = 0; i < N * K / 2; ++i) bytes[i] = static_cast<uint8_t>(g());
    for (int64_t i = N * K / 2; i < N * K * 9 / 16; ++i) bytes[i] = static_cast<uint8_t>(0x28 + g() % 0x20);
  }
  double at(int64_t n, int64_t k) const {
    const uint8_t byte = bytes[n * K / 2 + k / 2];
    return static_cast<double>(e2m1_ref(k % 2 ? byte >> 4 : byte & 15)) *
           e4m3_ref(bytes[N * K / 2 + trevik::kernels::nvfp4p::scale_index(n, k / 16, K)]) * scale;
  }
};

std::vector<std::vector<float>> split(const std::vector<float>& x, int64_t T, int64_t K) {
  std::vector<std::vector<float>> rows;
  for (int64_t t = 0; t < T; ++t) rows.emplace_back(x.begin() + t * K, x.begin() + (t + 1) * K);
  return rows;
}

TEST(Fp4Dense, QuantizersMatchTheReference) {
  for (const int64_t T : {1, 300}) {
    const int64_t K = 512;
    std::vector<float> x = make_rows(T, K, 17);
    std::vector<uint16_t> xb(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      xb[i] = hc::float_to_bf16(x[i]);
      x[i] = hc::bf16_to_float(xb[i]);  // the f32 rows carry the same values
    }
    std::vector<float> w(K);
    for (int64_t k = 0; k < K; ++k) w[k] = 0.5f + static_cast<float>(k % 7) / 8;
    const float eps = 1e-6f;
    // The normalised rows as the kernel forms them: lane sums of squares, added across the warp.
    std::vector<float> norm(T * K);
    for (int64_t t = 0; t < T; ++t) {
      float s[32] = {};
      for (int l = 0; l < 32; ++l)
        for (int64_t k = l; k < K; k += 32) s[l] = s[l] + x[t * K + k] * x[t * K + k];
      for (int o = 16; o > 0; o >>= 1) {
        float n[32];
        for (int l = 0; l < 32; ++l) n[l] = s[l] + s[l ^ o];
        std::copy(n, n + 32, s);
      }
      const float inv = 1.0f / std::sqrt(s[0] / static_cast<float>(K) + eps);
      for (int64_t k = 0; k < K; ++k) norm[t * K + k] = (x[t * K + k] * inv) * w[k];
    }
    std::vector<float> given(T);
    for (int64_t t = 0; t < T; ++t) given[t] = 2.0f + static_cast<float>(t % 5);
    Dev<float> d_x(x), d_w(w), d_given(given), rs(T), copy(T * K);
    Dev<uint16_t> d_xb(xb), copy_b(T * K);
    Dev<uint8_t> out(dense::quantized_bytes(T, K));
    std::vector<float> want_rs;
    auto expect = [&](const std::vector<uint8_t>& want, const std::string& what) {
      const std::vector<uint8_t> got = out.get();
      EXPECT_TRUE(std::equal(want.begin(), want.begin() + T * K / 2, got.begin())) << what << " codes, T " << T;
      for (int64_t t = 0; t < T; ++t)
        for (int64_t g = 0; g < K / 16; ++g)
          ASSERT_EQ(want[T * K / 2 + dense::scale_offset(t, g, K)], got[T * K / 2 + dense::scale_offset(t, g, K)])
              << what << " scale " << t << "," << g;
      EXPECT_EQ(want_rs, rs.get()) << what;
    };
    dense::quantize(d_x.p, T, K, K, out.p, rs.p, nullptr);
    expect(reference_block(split(x, T, K), K, want_rs), "quantize");
    dense::quantize_amax(reinterpret_cast<const bf16*>(d_xb.p), d_given.p, T, K, K, out.p, rs.p, nullptr);
    expect(reference_block(split(x, T, K), K, want_rs, &given), "quantize_amax");
    dense::rms_norm_quantize(d_x.p, d_w.p, eps, T, K, out.p, rs.p, copy.p, nullptr);
    expect(reference_block(split(norm, T, K), K, want_rs), "rms f32");
    EXPECT_EQ(norm, copy.get());
    std::vector<float> norm_b(norm.size());
    std::vector<uint16_t> want_copy(norm.size());
    for (size_t i = 0; i < norm.size(); ++i) want_copy[i] = hc::float_to_bf16(norm[i]);
    dense::rms_norm_quantize(reinterpret_cast<const bf16*>(d_xb.p), d_w.p, eps, T, K, out.p, rs.p,
                             reinterpret_cast<bf16*>(copy_b.p), nullptr);
    expect(reference_block(split(norm, T, K), K, want_rs), "rms bf16");
    EXPECT_EQ(want_copy, copy_b.get());
  }
}

// Products: f32 and bf16, stored and added, and SwiGLU with row maxima, over 1 and 300 rows.
TEST(Fp4Dense, ProductsMatchTheModel) {
  enum Form { f32, f32_add, bf16_store, bf16_add, swi };
  for (const int64_t T : {1, 300})
    for (const Form form : {f32, f32_add, bf16_store, bf16_add, swi}) {
      const int64_t K = 512, N = 256, ld = N + 8;
      const Planes w(N, K, 0.02f, 5), u(N, K, 0.03f, 6);
      Dev<uint8_t> d_w(w.bytes), d_u(u.bytes), act(dense::quantized_bytes(T, K));
      Dev<float> d_ws(std::vector<float>{w.scale}), d_us(std::vector<float>{u.scale}), rs(T), rmax(T, -1.0f);
      Dev<float> src(make_rows(T, K, 23));
      dense::quantize(src.p, T, K, K, act.p, rs.p, nullptr);
      const std::vector<uint8_t> a = act.get();
      const std::vector<float> h_rs = rs.get();
      std::vector<float> init(T * ld);
      std::vector<uint16_t> init_b(T * ld);
      for (size_t i = 0; i < init.size(); ++i) {
        init[i] = static_cast<float>(i % 13) - 6.0f;
        init_b[i] = hc::float_to_bf16(init[i]);
      }
      Dev<float> out(init);
      Dev<uint16_t> out_b(init_b);
      auto* ob = reinterpret_cast<bf16*>(out_b.p);
      switch (form) {
        case f32: dense::product(d_w.p, d_ws.p, N, K, act.p, rs.p, T, out.p, ld, false, nullptr); break;
        case f32_add: dense::product(d_w.p, d_ws.p, N, K, act.p, rs.p, T, out.p, ld, true, nullptr); break;
        case bf16_store: dense::product_bf16(d_w.p, d_ws.p, N, K, act.p, rs.p, T, ob, ld, nullptr); break;
        case bf16_add: dense::product_add_bf16(d_w.p, d_ws.p, N, K, act.p, rs.p, T, ob, ld, nullptr); break;
        case swi: dense::swiglu(d_w.p, d_u.p, d_ws.p, d_us.p, N, K, act.p, rs.p, T, ob, ld, nullptr, rmax.p); break;
      }
      std::vector<double> A(T * K), Wd(N * K), Ud(N * K);
      for (int64_t t = 0; t < T; ++t)
        for (int64_t k = 0; k < K; ++k) A[t * K + k] = act_value(a, h_rs, T, t, k, K);
      for (int64_t n = 0; n < N; ++n)
        for (int64_t k = 0; k < K; ++k) Wd[n * K + k] = w.at(n, k), Ud[n * K + k] = u.at(n, k);
      const std::vector<float> got = out.get();
      const std::vector<uint16_t> got_b = out_b.get();
      const std::vector<float> got_max = rmax.get();
      for (int64_t t = 0; t < T; ++t) {
        std::vector<double> want(N);
        double amax = 0;
        for (int64_t n = 0; n < N; ++n) {
          double g = 0, v = 0;
          for (int64_t k = 0; k < K; ++k) {
            g += A[t * K + k] * Wd[n * K + k];
            v += A[t * K + k] * Ud[n * K + k];
          }
          want[n] = form == swi ? g / (1 + std::exp(-g)) * v : g;
          amax = std::max(amax, std::fabs(want[n]));
        }
        float row_max = 0;
        for (int64_t n = 0; n < N; ++n) {
          const double old = init[t * ld + n];
          const double w_n = (form == f32_add || form == bf16_add) ? want[n] + old : want[n];
          const bool is_bf16 = form == bf16_store || form == bf16_add || form == swi;
          const double g_n = is_bf16 ? hc::bf16_to_float(got_b[t * ld + n]) : got[t * ld + n];
          // The adding bf16 form sums the product already rounded to bf16 into the row: half an ulp
          // of the product comes on top of the sum's own rounding.
          const double tol = 1e-4 * amax + (is_bf16 ? bf16_ulp(w_n) : 1e-6 * std::fabs(old)) +
                             (form == bf16_add ? bf16_ulp(want[n]) / 2 : 0.0);
          ASSERT_LE(std::fabs(g_n - w_n), tol) << "form " << form << " T " << T << " row " << t << " column " << n;
          row_max = std::max(row_max, static_cast<float>(std::fabs(g_n)));
        }
        // Columns past N keep their contents.
        for (int64_t n = N; n < ld; ++n)
          ASSERT_EQ(init_b[t * ld + n], got_b[t * ld + n]);
        if (form == swi) EXPECT_EQ(row_max, got_max[t]) << "row " << t;
        else EXPECT_EQ(-1.0f, got_max[t]);
      }
    }
}

TEST(Fp4Dense, Refusals) {
  Dev<uint8_t> buf(1 << 16);
  auto* b = reinterpret_cast<bf16*>(buf.p);
  auto* f = reinterpret_cast<float*>(buf.p);
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { dense::product(buf.p, f, 128, 384, buf.p, f, 4, f, 128, false, nullptr); },
       "fp4 dense: product: rows 128 K 384 tokens 4 ld 128"},
      {[&] { dense::product(buf.p, f, 128, 256, buf.p, f, 4, f, 129, false, nullptr); },
       "fp4 dense: product: rows 128 K 256 tokens 4 ld 129"},
      {[&] { dense::product_bf16(buf.p, f, 128, 256, buf.p, f, 4, b, 132, nullptr); },
       "fp4 dense: product_bf16: rows 128 K 256 tokens 4 ld 132"},
      {[&] { dense::product_add_bf16(buf.p, f, 100, 256, buf.p, f, 4, b, 128, nullptr); },
       "fp4 dense: product_add_bf16: rows 100 K 256 tokens 4 ld 128"},
      {[&] { dense::swiglu(buf.p, buf.p + 1, f, f, 128, 256, buf.p, f, 4, b, 128, nullptr); },
       "fp4 dense: swiglu: rows 128 K 256 tokens 4 ld 128"},
      {[&] { dense::quantize(f, 4, 384, 384, buf.p, f, nullptr); }, "fp4 dense: quantize 384 columns, ld 384"},
      {[&] { dense::quantize_amax(b, f, 4, 256, 258, buf.p, f, nullptr); }, "fp4 dense: quantize 256 columns, ld 258"},
      {[&] { dense::rms_norm_quantize(f, f, 1e-6f, 4, 300, buf.p, f, nullptr, nullptr); },
       "fp4 dense: rms_norm_quantize 300 columns"},
  };
  for (const auto& [call, text] : cases) EXPECT_EXIT(call(), testing::ExitedWithCode(1), text);
  dense::quantize(nullptr, 0, 384, 1, nullptr, nullptr, nullptr);  // no rows: nothing checked, nothing launched
  EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
}

// The products read through tensor maps: without the driver's encoder the first product ends
// the process.
TEST(Fp4Dense, MissingEncoder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the encoder is looked up once
  auto product = [] {
    hc::set_entry_point_missing("cuTensorMapEncodeTiled", true);
    Dev<uint8_t> w(128 * 256 / 2 + 128 * 256 / 16, 0), act(dense::quantized_bytes(2, 256), 0);
    Dev<float> scale(1, 1.0f), rs(2, 0.0f), out(2 * 128);
    dense::product(w.p, scale.p, 128, 256, act.p, rs.p, 2, out.p, 128, false, nullptr);
  };
  EXPECT_EXIT(product(), testing::ExitedWithCode(1), "fp4 dense: cuTensorMapEncodeTiled is unavailable");
}

}  // namespace
