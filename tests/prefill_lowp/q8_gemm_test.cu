// Q8-plane prompt products: the quantizer's two forms against a CPU reference, the scale
// transposition, the tile choice and products of one to three segments against a double model.
#include <gtest/gtest.h>

#include "hostcuda/testing.h"

#include <cuda_fp16.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fp4_support.h"
#include "prefill/lowp/q8_gemm.h"

namespace {

using namespace fp4_test;
namespace q8 = trevik::prefill::q8;
namespace hc = trevik::hostcuda;

std::vector<uint8_t> reference_block(const std::vector<float>& x, int64_t T, int64_t K, int64_t ld) {
  std::vector<uint8_t> out(q8::quantized_bytes(T, K), 0);
  const int64_t T128 = q8::rows128(T);
  for (int64_t t = 0; t < T; ++t)
    for (int64_t g = 0; g < K / 32; ++g) {
      float m = 0;
      for (int c = 0; c < 32; ++c) m = std::fmax(m, std::fabs(x[t * ld + g * 32 + c]));
      const float scale = m / 127.0f;
      for (int c = 0; c < 32; ++c) {
        const float q = scale > 0 ? std::fmin(std::fmax(std::nearbyint(x[t * ld + g * 32 + c] / scale), -127.0f), 127.0f) : 0;
        out[t * K + g * 32 + c] = static_cast<uint8_t>(static_cast<int8_t>(q));
      }
      std::memcpy(out.data() + (T * K + 15) / 16 * 16 + 4 * (g * T128 + t), &scale, 4);
    }
  return out;
}

// Both forms (aligned source with ld a multiple of 4, and a source one float off) give the
// reference block.
TEST(Q8Gemm, QuantizerFormsMatchTheReference) {
  for (const int64_t T : {1, 5, 130}) {
    const int64_t K = 64 * 3, ld = K + 4;
    std::vector<float> x = make_rows(T, ld, 41);
    std::vector<float> shifted(x.size() + 1);
    std::copy(x.begin(), x.end(), shifted.begin() + 1);
    const std::vector<uint8_t> want = reference_block(x, T, K, ld);
    Dev<float> a(x), b(shifted);
    Dev<uint8_t> out(want.size(), 0), out2(want.size(), 0);
    q8::quantize(a.p, T, K, ld, out.p, nullptr);
    q8::quantize(b.p + 1, T, K, ld, out2.p, nullptr);
    EXPECT_EQ(want, out.get()) << "vector form, T " << T;
    EXPECT_EQ(want, out2.get()) << "scalar form, T " << T;
  }
}

TEST(Q8Gemm, ScalesTransposeIntoGroupMajorPlanes) {
  for (const int64_t R : {1, 130}) {
    const int64_t K = 96, G = 3, R128 = q8::rows128(R);
    std::vector<uint16_t> rows(R * G);
    for (int64_t i = 0; i < R * G; ++i) rows[i] = hc::float_to_half(0.5f + static_cast<float>(i));
    Dev<uint16_t> src(rows), dst(R128 * G, 0xffff);
    q8::transpose_scales(reinterpret_cast<const __half*>(src.p), R, K, reinterpret_cast<__half*>(dst.p), nullptr);
    const std::vector<uint16_t> got = dst.get();
    for (int64_t g = 0; g < G; ++g)
      for (int64_t r = 0; r < R128; ++r)
        ASSERT_EQ(r < R ? rows[r * G + g] : 0, got[g * R128 + r]) << "group " << g << " row " << r;
  }
}

TEST(Q8Gemm, TileChoiceFollowsTheProblemSize) {
  EXPECT_FALSE(q8::wide_tile(1023, 1000));
  EXPECT_TRUE(q8::wide_tile(1024, 2 * 50));   // two segments of 6400 rows: 800 tiles
  EXPECT_FALSE(q8::wide_tile(1024, 3 * 32));  // three segments of 4096 rows: 768 tiles
  EXPECT_FALSE(q8::wide_tile(4096, 31));
}

// Products over both tiles: 1 and 70 rows on the 64 x 64 tile, 1024 rows against 32 blocks of
// 128 on the 128 x 128 tile (kept small in K); 6552 / 52 = 126 rows leaves a partial block.
TEST(Q8Gemm, ProductsMatchTheModel) {
  struct Case {
    int64_t T, K;
    std::vector<int64_t> rows;
  };
  const Case cases[] = {{1, 64, {128}}, {70, 128, {6552 / 52, 66, 2}}, {1024, 64, {6400, 6400}}};  // 8 x 100 tiles: the 128 x 128 tile
  std::mt19937 gen(9);
  for (const Case& c : cases) {
    const int64_t T = c.T, K = c.K, G = K / 32;
    Dev<float> src(make_rows(T, K, 51));
    Dev<uint8_t> act(q8::quantized_bytes(T, K));
    q8::quantize(src.p, T, K, K, act.p, nullptr);
    const std::vector<uint8_t> a = act.get();
    const int64_t T128 = q8::rows128(T);
    std::vector<q8::Segment> segs;
    std::vector<std::vector<int8_t>> codes;
    std::vector<std::vector<float>> scales;
    std::vector<std::unique_ptr<Dev<int8_t>>> d_codes;
    std::vector<std::unique_ptr<Dev<uint16_t>>> d_scales;
    std::vector<std::unique_ptr<Dev<float>>> outs;
    for (int64_t R : c.rows) {
      const int64_t R128 = q8::rows128(R);
      std::vector<int8_t> w(R * K);
      for (auto& v : w) v = static_cast<int8_t>(static_cast<int>(gen() % 255) - 127);
      std::vector<uint16_t> plane(R128 * G, 0);
      std::vector<float> sc(R * G);
      for (int64_t r = 0; r < R; ++r)
        for (int64_t g = 0; g < G; ++g) {
          plane[g * R128 + r] = hc::float_to_half(1e-3f * static_cast<float>(1 + (r + g) % 9));
          sc[r * G + g] = hc::half_to_float(plane[g * R128 + r]);
        }
      codes.push_back(w);
      scales.push_back(sc);
      d_codes.push_back(std::make_unique<Dev<int8_t>>(w));
      d_scales.push_back(std::make_unique<Dev<uint16_t>>(plane));
      outs.push_back(std::make_unique<Dev<float>>(T * (R + 2), 3.0f));
      segs.push_back({d_codes.back()->p, R, reinterpret_cast<const __half*>(d_scales.back()->p), outs.back()->p, R + 2});
    }
    q8::gemm(segs.data(), static_cast<int>(segs.size()), K, act.p, T, 0, nullptr);
    for (size_t s = 0; s < segs.size(); ++s) {
      const int64_t R = c.rows[s], ld = R + 2;
      const std::vector<float> got = outs[s]->get();
      for (int64_t t = 0; t < T; ++t) {
        std::vector<double> want(R);
        double amax = 0;
        for (int64_t r = 0; r < R; ++r) {
          double sum = 0;
          for (int64_t g = 0; g < G; ++g) {
            float as;
            std::memcpy(&as, a.data() + (T * K + 15) / 16 * 16 + 4 * (g * T128 + t), 4);
            int64_t dot = 0;
            for (int k = 0; k < 32; ++k)
              dot += static_cast<int8_t>(a[t * K + g * 32 + k]) * codes[s][r * K + g * 32 + k];
            sum += static_cast<double>(as) * scales[s][r * G + g] * static_cast<double>(dot);
          }
          want[r] = sum;
          amax = std::max(amax, std::fabs(sum));
        }
        for (int64_t r = 0; r < ld; ++r) {
          if (r >= R) {
            ASSERT_EQ(3.0f, got[t * ld + r]);
            continue;
          }
          ASSERT_LE(std::fabs(got[t * ld + r] - want[r]), 1e-4 * amax)
              << "T " << T << " segment " << s << " row " << t << " column " << r;
        }
      }
    }
  }
}

TEST(Q8Gemm, Refusals) {
  Dev<uint8_t> buf(1 << 16);
  auto* i8 = reinterpret_cast<const int8_t*>(buf.p);
  auto* h = reinterpret_cast<const __half*>(buf.p);
  auto* f = reinterpret_cast<float*>(buf.p);
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { q8::Segment s[4] = {{i8, 2, h, f, 2}, {i8, 2, h, f, 2}, {i8, 2, h, f, 2}, {i8, 2, h, f, 2}};
             q8::gemm(s, 4, 64, buf.p, 1, 0, nullptr); }, "prefill q8: 4 segments of 64 columns"},
      {[&] { q8::gemm_one(i8, h, 2, 96, buf.p, 1, f, 2, 0, nullptr); }, "prefill q8: 1 segments of 96 columns"},
      {[&] { q8::Segment s[2] = {{i8, 2, h, f, 2}, {i8, 7, h, f, 8}}; q8::gemm(s, 2, 64, buf.p, 1, 0, nullptr); },
       "prefill q8: segment 1: \\[7 x 64\\] matrix, ld 8"},
      {[&] { q8::gemm_one(i8, h, 8, 64, buf.p, 1, f, 6, 0, nullptr); }, "prefill q8: segment 0: \\[8 x 64\\] matrix, ld 6"},
      {[&] { q8::gemm_one(i8, nullptr, 8, 64, buf.p, 1, f, 8, 0, nullptr); }, "prefill q8: segment 0: \\[8 x 64\\] matrix, ld 8"},
      {[&] { q8::quantize(f, 1, 96, 96, buf.p, nullptr); }, "prefill q8: quantize cols 96"},
      {[&] { q8::transpose_scales(h, 4, 48, reinterpret_cast<__half*>(buf.p), nullptr); }, "prefill q8: transpose_scales cols 48"},
  };
  for (const auto& [call, text] : cases) EXPECT_EXIT(call(), testing::ExitedWithCode(1), text);
}

// The products read through tensor maps: without the driver's encoder the activation map fails
// with the code that stands for a missing entry.
TEST(Q8Gemm, MissingEncoder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the encoder is looked up once
  auto product = [] {
    trevik::hostcuda::set_entry_point_missing("cuTensorMapEncodeTiled", true);
    Dev<int8_t> w(64 * 64, 0);
    Dev<__half> scales(128 * 2);
    Dev<uint8_t> act(q8::quantized_bytes(3, 64), 0);
    Dev<float> out(3 * 64);
    q8::gemm_one(w.p, scales.p, 64, 64, act.p, 3, out.p, 64, 0, nullptr);
  };
  EXPECT_EXIT(product(), testing::ExitedWithCode(1), "prefill q8: tensor map for \\[3 x 64\\] failed \\(rc=500\\)");
}

}  // namespace
