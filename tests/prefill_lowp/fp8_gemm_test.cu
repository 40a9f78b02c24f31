// FP8 prompt products: the E4M3 row quantizers bit for bit, products of one to three segments
// against a double model of the coded operands.
#include <gtest/gtest.h>

#include "hostcuda/testing.h"

#include <cuda_bf16.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fp4_support.h"
#include "prefill/lowp/fp8_gemm.h"

namespace {

using namespace fp4_test;
namespace fp8 = trevik::prefill::fp8;
namespace hc = trevik::hostcuda;
using bf16 = __nv_bfloat16;

// Reference block: codes then row scales, as the quantizer forms them from `rows`.
std::vector<uint8_t> fp8_reference_block(const std::vector<float>& x, int64_t T, int64_t K) {
  std::vector<uint8_t> out(fp8::quantized_bytes(T, K), 0);
  for (int64_t t = 0; t < T; ++t) {
    float m = 0;
    for (int64_t k = 0; k < K; ++k) m = std::fmax(m, std::fabs(x[t * K + k]));
    const float scale = m / 448.0f;
    for (int64_t k = 0; k < K; ++k) out[t * K + k] = scale > 0 ? static_cast<uint8_t>(e4m3_code(x[t * K + k] / scale)) : 0;
    std::memcpy(out.data() + (T * K + 15) / 16 * 16 + 4 * t, &scale, 4);
  }
  return out;
}

TEST(Fp8Gemm, QuantizersMatchTheReference) {
  const int64_t T = 3, K = 320;
  std::vector<float> x = make_rows(T, K, 31);
  std::vector<uint16_t> xb(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    xb[i] = hc::float_to_bf16(x[i]);
    x[i] = hc::bf16_to_float(xb[i]);
  }
  std::vector<float> w(K);
  for (int64_t k = 0; k < K; ++k) w[k] = 0.25f + static_cast<float>(k % 5) / 4;
  const float eps = 1e-5f;
  std::vector<float> norm(T * K);
  for (int64_t t = 0; t < T; ++t) {  // thread sums, then the halving tree of 256
    float s[256] = {};
    for (int i = 0; i < 256; ++i)
      for (int64_t k = i; k < K; k += 256) s[i] = s[i] + x[t * K + k] * x[t * K + k];
    for (int stride = 128; stride > 0; stride >>= 1)
      for (int i = 0; i < stride; ++i) s[i] = s[i] + s[i + stride];
    const float inv = 1.0f / std::sqrt(s[0] / static_cast<float>(K) + eps);
    for (int64_t k = 0; k < K; ++k) norm[t * K + k] = (x[t * K + k] * inv) * w[k];
  }
  Dev<float> d_x(x), d_w(w), copy(T * K);
  Dev<uint16_t> d_xb(xb), copy_b(T * K);
  Dev<uint8_t> out(fp8::quantized_bytes(T, K));
  fp8::quantize(d_x.p, T, K, K, out.p, nullptr);
  EXPECT_EQ(fp8_reference_block(x, T, K), out.get());
  fp8::quantize_norm(d_x.p, d_w.p, eps, T, K, out.p, copy.p, nullptr);
  EXPECT_EQ(fp8_reference_block(norm, T, K), out.get());
  EXPECT_EQ(norm, copy.get());
  fp8::quantize_norm(reinterpret_cast<const bf16*>(d_xb.p), d_w.p, eps, T, K, out.p, reinterpret_cast<bf16*>(copy_b.p),
                     nullptr);
  EXPECT_EQ(fp8_reference_block(norm, T, K), out.get());
  std::vector<uint16_t> want_copy(norm.size());
  for (size_t i = 0; i < norm.size(); ++i) want_copy[i] = hc::float_to_bf16(norm[i]);
  EXPECT_EQ(want_copy, copy_b.get());
}

TEST(Fp8Gemm, SegmentBlocksFollowTheirRows) {
  const fp8::Segment three[3] = {{nullptr, 2048}, {nullptr, 512}, {nullptr, 512}};
  int32_t first[4];
  fp8::first_blocks(three, 3, first);
  EXPECT_EQ((std::vector<int32_t>{0, 8, 10, 12}), std::vector<int32_t>(first, first + 4));
  const fp8::Segment one[1] = {{nullptr, 128}};
  fp8::first_blocks(one, 1, first);
  EXPECT_EQ(1, first[1]);
}

// One to three segments (128 rows: half a block outside the matrix), modes 0, 2 and 3, over 1
// and 130 token rows.
TEST(Fp8Gemm, ProductsMatchTheModel) {
  const int64_t K = 192;
  const std::vector<int64_t> seg_rows = {384, 128, 256};
  std::mt19937 g(4);
  std::vector<std::vector<uint8_t>> weights;
  for (int64_t r : seg_rows) {
    std::vector<uint8_t> w(r * K);
    for (auto& b : w) b = static_cast<uint8_t>(g() % 0x7e) | (g() % 2 ? 0x80 : 0);  // any finite E4M3
    for (auto& b : w) if ((b & 0x7f) > 0x5f) b &= 0xcf;  // keep magnitudes moderate
    weights.push_back(w);
  }
  const float scales[3] = {0.01f, 0.02f, 0.005f};
  for (const int64_t T : {1, 130})
    for (const int mode : {0, 2, 3})
      for (int count = 1; count <= 3; ++count) {
        Dev<float> src(make_rows(T, K, 8));
        Dev<uint8_t> act(fp8::quantized_bytes(T, K));
        fp8::quantize(src.p, T, K, K, act.p, nullptr);
        const std::vector<uint8_t> a = act.get();
        std::vector<float> rs(T);
        std::memcpy(rs.data(), a.data() + (T * K + 15) / 16 * 16, 4 * T);
        std::vector<std::unique_ptr<Dev<uint8_t>>> d_w;
        std::vector<std::unique_ptr<Dev<float>>> d_s, out;
        std::vector<std::unique_ptr<Dev<uint16_t>>> out_b;
        std::vector<fp8::Segment> segs;
        for (int s = 0; s < count; ++s) {
          const int64_t ld = seg_rows[s] + 8;
          d_w.push_back(std::make_unique<Dev<uint8_t>>(weights[s]));
          d_s.push_back(std::make_unique<Dev<float>>(std::vector<float>{scales[s]}));
          out.push_back(std::make_unique<Dev<float>>(T * ld, 5.0f));
          out_b.push_back(std::make_unique<Dev<uint16_t>>(T * ld, hc::float_to_bf16(5.0f)));
          segs.push_back({d_w.back()->p, seg_rows[s], d_s.back()->p,
                          mode == 0 ? static_cast<void*>(out.back()->p) : static_cast<void*>(out_b.back()->p), ld});
        }
        fp8::gemm(segs.data(), count, K, act.p, T, mode, nullptr);
        for (int s = 0; s < count; ++s) {
          const int64_t rows = seg_rows[s], ld = rows + 8;
          const std::vector<float> got = out[s]->get();
          const std::vector<uint16_t> got_b = out_b[s]->get();
          for (int64_t t = 0; t < T; ++t) {
            std::vector<double> want(rows);
            double amax = 0;
            for (int64_t r = 0; r < rows; ++r) {
              double sum = 0;
              for (int64_t k = 0; k < K; ++k) sum += static_cast<double>(e4m3_ref(a[t * K + k])) * e4m3_ref(weights[s][r * K + k]);
              want[r] = sum * rs[t] * scales[s] + (mode == 3 ? 5.0 : 0.0);
              amax = std::max(amax, std::fabs(want[r]));
            }
            for (int64_t r = 0; r < ld; ++r) {
              const double g_r = mode == 0 ? got[t * ld + r] : hc::bf16_to_float(got_b[t * ld + r]);
              if (r >= rows) {
                ASSERT_EQ(5.0, g_r) << "past the segment's rows";
                continue;
              }
              // bf16 rows take one rounding; the adding mode sums the product already rounded to
              // bf16 into the row, so half an ulp of the product comes on top.
              const double product = want[r] - (mode == 3 ? 5.0 : 0.0);
              const double rounding = mode == 0 ? 0.0 : bf16_ulp(want[r]) + (mode == 3 ? bf16_ulp(product) / 2 : 0.0);
              ASSERT_LE(std::fabs(g_r - want[r]), 1e-4 * amax + rounding)
                  << "mode " << mode << " segment " << s << " of " << count << " row " << t << " column " << r;
            }
          }
        }
      }
}

TEST(Fp8Gemm, Refusals) {
  Dev<uint8_t> buf(1 << 16);
  auto* f = reinterpret_cast<float*>(buf.p);
  auto seg = [&](int64_t rows, int64_t ld) { return fp8::Segment{buf.p, rows, f, buf.p, ld}; };
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { fp8::Segment s[4] = {seg(128, 128), seg(128, 128), seg(128, 128), seg(128, 128)};
             fp8::gemm(s, 4, 128, buf.p, 1, 0, nullptr); }, "prefill fp8: 4 segments of 128 columns"},
      {[&] { fp8::gemm_one(buf.p, 128, 96, f, buf.p, 1, buf.p, 128, 0, nullptr); }, "prefill fp8: 1 segments of 96 columns"},
      {[&] { fp8::Segment s[2] = {seg(128, 128), seg(256, 255)}; fp8::gemm(s, 2, 128, buf.p, 1, 0, nullptr); },
       "prefill fp8: segment 1: \\[256 x 128\\] matrix, ld 255"},
      {[&] { fp8::gemm_one(buf.p, 128, 128, f, buf.p, 1, buf.p, 130, 2, nullptr); },
       "prefill fp8: segment 0: \\[128 x 128\\] matrix, ld 130"},
      {[&] { fp8::gemm_one(buf.p, 100, 128, f, buf.p, 1, buf.p, 128, 0, nullptr); },
       "prefill fp8: segment 0: \\[100 x 128\\] matrix, ld 128"},
      {[&] { fp8::quantize(f, 2, 96, 96, buf.p, nullptr); }, "prefill fp8: rows of 96 values \\(ld 96\\)"},
      {[&] { fp8::quantize(f, 2, 128, 130, buf.p, nullptr); }, "prefill fp8: rows of 128 values \\(ld 130\\)"},
      {[&] { fp8::quantize_norm(f, f, 1e-6f, 2, 100, buf.p, nullptr, nullptr); }, "prefill fp8: rows of 100 values \\(norm\\)"},
  };
  for (const auto& [call, text] : cases) EXPECT_EXIT(call(), testing::ExitedWithCode(1), text);
  // Mode 0 takes an even ld that mode 2 refuses.
  Dev<uint8_t> act(fp8::quantized_bytes(1, 128), 0);
  Dev<float> out(130, 1.0f);
  fp8::gemm_one(buf.p, 128, 128, f, act.p, 1, out.p, 130, 0, nullptr);
  EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
}

// The products read through tensor maps: without the driver's encoder the first call ends the
// process naming the activation matrix.
TEST(Fp8Gemm, MissingEncoder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the encoder is looked up once
  auto product = [] {
    trevik::hostcuda::set_entry_point_missing("cuTensorMapEncodeTiled", true);
    Dev<uint8_t> w(128 * 128, 0), act(fp8::quantized_bytes(3, 128), 0);
    Dev<float> scale(1, 1.0f), out(3 * 128);
    fp8::gemm_one(w.p, 128, 128, scale.p, act.p, 3, out.p, 128, 0, nullptr);
  };
  EXPECT_EXIT(product(),
      testing::ExitedWithCode(1), "prefill fp8: tensor map for a \\[3 x 128\\] matrix");
}

}  // namespace
