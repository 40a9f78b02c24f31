// The prompt path's dense products: the thin kernel against a scalar model bit for bit, the
// dispatch between the thin kernel, the pinned cuBLASLt algorithm and cublasGemmEx, the pinning
// warnings, and rows that do not depend on the chunk width. Host flavour only: the checks lean
// on the stand-in's fixed summation order and its launch records and cuBLASLt hooks.
#include <gtest/gtest.h>

#if TREVIK_FLAVOUR_HOST

#include <cmath>
#include <cstring>
#include <string>
#include <memory>
#include <random>
#include <vector>

#include "../support/emulated_cards.h"
#include "hostcuda/testing.h"
#include "kernels/gemm8/i8_gemm.h"
#include "kernels/hyper/hc8_store.h"
#include "models.h"
#include "platform/trace_settings.h"
#include "prefill/gemm/gemm.h"
#include "trevik/kernels/launch.h"

namespace gemm_test {

using namespace prefill_test;
using trevik::prefill::Gemm;
using trevik::prefill::ThinSegment;

float value16(uint16_t h, bool f16) { return f16 ? hf(h) : bf(h); }

std::vector<uint16_t> random16(size_t count, uint32_t seed, bool f16) {
  const auto v = random_floats(count, seed, -2.0f, 2.0f);
  std::vector<uint16_t> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = f16 ? prefill_test::f16(v[i]) : bf16(v[i]);
  return out;
}

// The thin kernel's arithmetic: each 16-bit product is exact in f32 and the products are added
// in ascending k, each sum rounded to f32; beta 1 adds the sum to what y held.
std::vector<float> scalar_model(const std::vector<uint16_t>& x, const std::vector<uint16_t>& w, int64_t n,
                                int64_t m, int64_t k, int64_t ld, bool f16, float beta,
                                std::vector<float> y) {
  for (int64_t t = 0; t < n; ++t)
    for (int64_t f = 0; f < m; ++f) {
      float acc = 0.0f;
      for (int64_t q = 0; q < k; ++q) acc += value16(x[t * k + q], f16) * value16(w[f * k + q], f16);
      float& at = y[t * ld + f];
      at = beta == 0.0f ? acc : at + acc;
    }
  return y;
}

// Products of other paths against a double model: each term is exact, so the f32 sum of k terms
// in any order is within k x 2^-24 x sum|terms| of the exact sum (plus one rounding of beta's add).
void expect_near_double(const std::vector<float>& got, const std::vector<uint16_t>& x,
                        const std::vector<uint16_t>& w, int64_t n, int64_t m, int64_t k, int64_t ld, bool f16,
                        float beta, const std::vector<float>& before) {
  for (int64_t t = 0; t < n; ++t)
    for (int64_t f = 0; f < m; ++f) {
      double exact = 0, mag = 0;
      for (int64_t q = 0; q < k; ++q) {
        const double p = double(value16(x[t * k + q], f16)) * value16(w[f * k + q], f16);
        exact += p;
        mag += std::fabs(p);
      }
      exact += double(beta) * before[t * ld + f];
      const double bound = (k + 2) * std::ldexp(1.0, -24) * (mag + std::fabs(exact));
      ASSERT_NEAR(exact, got[t * ld + f], bound) << "token " << t << " feature " << f;
    }
}

struct Bound {
  Dev<uint8_t> ws{1 << 20};
  cudaStream_t stream = nullptr;
  Gemm gemm;
  Bound() {
    EXPECT_EQ(cudaSuccess, cudaStreamCreate(&stream));
    std::string error;
    EXPECT_TRUE(gemm.init(stream, nullptr, 0, ws.p, 1 << 20, error)) << error;
  }
  ~Bound() { cudaStreamDestroy(stream); }
};

// Thin products equal the scalar model bit for bit: bf16 and f16, beta 0 and 1, one and two block
// rows (65 tokens: rows 65..127 of the second are neither read nor written), a partial feature
// block, and a row stride wider than m whose gap stays untouched.
TEST(PrefillGemm, ThinEqualsScalarModel) {
  struct Case {
    bool f16;
    int64_t n, m, k, ld;
    float beta;
  };
  const Case cases[] = {{false, 65, 70, 256, 72, 0.0f}, {true, 65, 70, 256, 70, 1.0f},
                        {false, 1, 256, 64, 256, 1.0f}, {true, 3, 33, 192, 40, 0.0f}};
  Bound b;
  uint32_t seed = 10;
  for (const Case& c : cases) {
    const auto x = random16(static_cast<size_t>(c.n * c.k), seed++, c.f16);
    const auto w = random16(static_cast<size_t>(c.m * c.k), seed++, c.f16);
    // One row more than n, filled with a sentinel the kernel must leave alone.
    std::vector<float> y0 = random_floats(static_cast<size_t>((c.n + 1) * c.ld), seed++);
    for (int64_t f = 0; f < c.ld; ++f) y0[c.n * c.ld + f] = 77.0f;
    Dev<uint16_t> dx(x), dw(w);
    Dev<float> dy(y0);
    trevik::hostcuda::record_launches(true);
    const int64_t thin_before = b.gemm.paths().thin;
    if (c.f16) {
      b.gemm.f16(dx.p, dw.p, dy.p, c.n, c.m, c.k, c.ld, c.beta);
    } else {
      b.gemm.bf16(dx.p, dw.p, dy.p, c.n, c.m, c.k, c.ld, c.beta);
    }
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(b.stream));
    const auto records = trevik::hostcuda::launch_records();
    trevik::hostcuda::record_launches(false);
    EXPECT_EQ(thin_before + 1, b.gemm.paths().thin);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(unsigned((c.m + 31) / 32), records[0].grid.x);
    EXPECT_EQ(unsigned((c.n + 63) / 64), records[0].grid.y);
    EXPECT_EQ(36864u, records[0].dynamic_smem);
    const auto want = scalar_model(x, w, c.n, c.m, c.k, c.ld, c.f16, c.beta, y0);
    const auto got = dy.get();
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(bits(want[i]), bits(got[i])) << "case n " << c.n << " at " << i;
  }
}

// Up to three weights share one thin launch; a weight of more than 256 rows sends every segment
// through the one-by-one products instead.
TEST(PrefillGemm, ThinProductsShareOneLaunch) {
  Bound b;
  const int64_t n = 9, k = 128;
  const int64_t rows[3] = {40, 8, 100};
  const auto x = random16(static_cast<size_t>(n * k), 40, false);
  Dev<uint16_t> dx(x);
  std::vector<std::vector<uint16_t>> w;
  std::vector<std::unique_ptr<Dev<uint16_t>>> dw;
  std::vector<std::unique_ptr<Dev<float>>> dy;
  ThinSegment segs[3];
  for (int s = 0; s < 3; ++s) {
    w.push_back(random16(static_cast<size_t>(rows[s] * k), 41 + s, false));
    dw.push_back(std::make_unique<Dev<uint16_t>>(w[s]));
    dy.push_back(std::make_unique<Dev<float>>(static_cast<size_t>(n * rows[s]), -1.0f));
    segs[s] = {dw[s]->p, dy[s]->p, rows[s], 0};
  }
  b.gemm.thin_products(dx.p, segs, 3, n, k);
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(b.stream));
  EXPECT_EQ(1, b.gemm.paths().thin);
  for (int s = 0; s < 3; ++s) {
    const auto want = scalar_model(x, w[s], n, rows[s], k, rows[s], false, 0.0f,
                                   std::vector<float>(static_cast<size_t>(n * rows[s])));
    const auto got = dy[s]->get();
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(bits(want[i]), bits(got[i])) << "segment " << s;
  }
  // A 300-row weight: no thin launch, each segment on its own product.
  const auto big = random16(static_cast<size_t>(300 * k), 50, false);
  Dev<uint16_t> dbig(big);
  Dev<float> ybig(static_cast<size_t>(n * 300));
  segs[1] = {dbig.p, ybig.p, 300, 0};
  b.gemm.thin_products(dx.p, segs, 3, n, k);
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(b.stream));
  EXPECT_EQ(3, b.gemm.paths().thin) << "the two small segments alone";
  EXPECT_EQ(1, b.gemm.paths().pinned + b.gemm.paths().gemm_ex);
  expect_near_double(ybig.get(), x, big, n, 300, k, 300, false, 0.0f, std::vector<float>(size_t(n * 300)));
}

// The dispatch's edge cases on device 0: m 256 takes the thin kernel; m 257, k 2000, beta 0.5 and
// an x off 16-byte alignment each leave it for cuBLAS, here the pinned cuBLASLt algorithm.
TEST(PrefillGemm, DispatchEdgeCases) {
  struct Case {
    int64_t m, k;
    float beta;
    int64_t x_shift;  // 16-bit words
    int path;         // 0 thin, 1 pinned, 2 cublasGemmEx
  };
  const Case cases[] = {{256, 2048, 0.0f, 0, 0}, {257, 2048, 0.0f, 0, 1}, {64, 2000, 0.0f, 0, 1},
                        {64, 128, 0.5f, 0, 1},   {64, 128, 1.0f, 4, 1}};
  Bound b;
  const int64_t n = 2;
  uint32_t seed = 60;
  for (const Case& c : cases) {
    auto x = random16(static_cast<size_t>(n * c.k + c.x_shift), seed++, false);
    const auto w = random16(static_cast<size_t>(c.m * c.k), seed++, false);
    const auto y0 = random_floats(static_cast<size_t>(n * c.m), seed++);
    Dev<uint16_t> dx(x), dw(w);
    Dev<float> dy(y0);
    const Gemm::Paths before = b.gemm.paths();
    b.gemm.bf16(dx.p + c.x_shift, dw.p, dy.p, n, c.m, c.k, 0, c.beta);
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(b.stream));
    const Gemm::Paths after = b.gemm.paths();
    const int64_t taken[3] = {after.thin - before.thin, after.pinned - before.pinned, after.gemm_ex - before.gemm_ex};
    for (int p = 0; p < 3; ++p) EXPECT_EQ(p == c.path ? 1 : 0, taken[p]) << "m " << c.m << " k " << c.k << " path " << p;
    x.erase(x.begin(), x.begin() + c.x_shift);
    expect_near_double(dy.get(), x, w, n, c.m, c.k, c.m, false, c.beta, y0);
  }
}

// Rows do not depend on the chunk width: chunks of 1, 7, 300 and 4096 tokens of one pinned shape
// all run the pinned algorithm and give each token's row the same bits.
TEST(PrefillGemm, RowsEqualAtEveryChunkWidth) {
  Bound b;
  const int64_t m = 264, k = 64, widest = 4096;
  const auto x = random16(static_cast<size_t>(widest * k), 80, false);
  const auto w = random16(static_cast<size_t>(m * k), 81, false);
  Dev<uint16_t> dx(x), dw(w);
  Dev<float> wide(static_cast<size_t>(widest * m));
  b.gemm.bf16(dx.p, dw.p, wide.p, widest, m, k, 0, 0.0f);
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(b.stream));
  const auto all = wide.get();
  for (int64_t width : {1, 7, 300}) {
    Dev<float> y(static_cast<size_t>(width * m));
    b.gemm.bf16(dx.p, dw.p, y.p, width, m, k, 0, 0.0f);
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(b.stream));
    const auto got = y.get();
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(bits(all[i]), bits(got[i])) << "width " << width;
  }
  EXPECT_EQ(4, b.gemm.paths().pinned);
  EXPECT_EQ(0, b.gemm.paths().gemm_ex);
  // A sample of the wide product against the double model.
  expect_near_double(std::vector<float>(all.begin(), all.begin() + 8 * m), x, w, 8, m, k, m, false, 0.0f,
                     std::vector<float>(size_t(8 * m)));
}

// A shape whose heuristic offers only split-K algorithms has no pinned algorithm: one warning,
// then every width runs cublasGemmEx. A width the check refuses warns once and takes
// cublasGemmEx while the other widths stay pinned.
TEST(PrefillGemm, PinningWarningsOncePerShape) {
  Bound b;
  const int64_t k = 64;
  const auto x = random16(static_cast<size_t>(8 * k), 90, false);
  Dev<uint16_t> dx(x);
  {
    const int64_t m = 272;
    const auto w = random16(static_cast<size_t>(m * k), 91, false);
    Dev<uint16_t> dw(w);
    Dev<float> y(static_cast<size_t>(8 * m));
    trevik::hostcuda::set_lt_split_k_only(2);
    testing::internal::CaptureStderr();
    for (int64_t n : {8, 3, 8}) b.gemm.bf16(dx.p, dw.p, y.p, n, m, k, 0, 0.0f);
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(b.stream));
    const std::string err = testing::internal::GetCapturedStderr();
    trevik::hostcuda::clear_faults();
    const std::string line = "no one algorithm for a 272 x 64 product at every window width";
    EXPECT_NE(std::string::npos, err.find(line)) << err;
    EXPECT_EQ(err.find(line), err.rfind(line)) << err;
    EXPECT_EQ(3, b.gemm.paths().gemm_ex);
    EXPECT_EQ(0, b.gemm.paths().pinned);
    expect_near_double(y.get(), x, w, 8, m, k, m, false, 0.0f, std::vector<float>(size_t(8 * m)));
  }
  {
    const int64_t m = 280;
    const auto w = random16(static_cast<size_t>(m * k), 92, false);
    Dev<uint16_t> dw(w);
    Dev<float> y(static_cast<size_t>(8 * m));
    b.gemm.bf16(dx.p, dw.p, y.p, 8, m, k, 0, 0.0f);  // probed while every width passes
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(b.stream));
    trevik::hostcuda::refuse_lt_width(5);
    testing::internal::CaptureStderr();
    for (int64_t n : {5, 8, 5}) b.gemm.bf16(dx.p, dw.p, y.p, n, m, k, 0, 0.0f);
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(b.stream));
    const std::string err = testing::internal::GetCapturedStderr();
    trevik::hostcuda::clear_faults();
    const std::string line =
        "the pinned algorithm is not valid at a 5-row chunk of a 280 x 64 product: that width takes cublasGemmEx";
    EXPECT_NE(std::string::npos, err.find(line)) << err;
    EXPECT_EQ(err.find(line), err.rfind(line)) << err;
    EXPECT_EQ(3 + 2, b.gemm.paths().gemm_ex);
    EXPECT_EQ(2, b.gemm.paths().pinned);
  }
}

// On a card other than device 0 the pinned algorithm serves only with --diag-main-card-bits.
TEST(PrefillGemm, OtherCardsRunCublasGemmExUnlessAsked) {
  trevik::testing_support::ScopedCards cards("5090:sm2:2g,5090:sm2:2g");
  ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
  const int64_t m = 288, k = 64, n = 4;
  const auto x = random16(static_cast<size_t>(n * k), 100, false);
  const auto w = random16(static_cast<size_t>(m * k), 101, false);
  {
    Bound b;
    EXPECT_EQ(1, b.gemm.card());
    Dev<uint16_t> dx(x), dw(w);
    Dev<float> y(static_cast<size_t>(n * m));
    b.gemm.bf16(dx.p, dw.p, y.p, n, m, k, 0, 0.0f);
    trevik::platform::trace_settings().main_card_bits = true;
    b.gemm.bf16(dx.p, dw.p, y.p, n, m, k, 0, 0.0f);
    trevik::platform::trace_settings().main_card_bits = false;
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(b.stream));
    EXPECT_EQ(1, b.gemm.paths().gemm_ex);
    EXPECT_EQ(1, b.gemm.paths().pinned);
    int device = -1;
    ASSERT_EQ(cudaSuccess, cudaGetDevice(&device));
    EXPECT_EQ(1, device) << "the probe on device 0 restores the card";
    expect_near_double(y.get(), x, w, n, m, k, m, false, 0.0f, std::vector<float>(size_t(n * m)));
  }
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
}


// Q8_0 rows (per 32 values: an f16 scale, then 32 int8 codes) with power-of-two scales, so each
// dequantised value code x scale is exact in f16.
struct Q8Rows {
  std::vector<uint8_t> bytes;
  std::vector<uint16_t> halves;  // the dequantised values as f16
};
Q8Rows q8_rows(int64_t m, int64_t k, uint32_t seed) {
  std::mt19937 g(seed);
  std::uniform_int_distribution<int> code(-127, 127), power(-9, -5);
  Q8Rows q;
  for (int64_t r = 0; r < m; ++r)
    for (int64_t b = 0; b < k / 32; ++b) {
      const float scale = std::ldexp(1.0f, power(g));
      const uint16_t h = prefill_test::f16(scale);
      q.bytes.push_back(static_cast<uint8_t>(h & 0xFF));
      q.bytes.push_back(static_cast<uint8_t>(h >> 8));
      for (int i = 0; i < 32; ++i) {
        const int c = code(g);
        q.bytes.push_back(static_cast<uint8_t>(static_cast<int8_t>(c)));
        q.halves.push_back(prefill_test::f16(static_cast<float>(c) * scale));
      }
    }
  return q;
}

constexpr int32_t kQ8_0 = 8;

// A quantized weight through the 16-bit workspace: whole when it fits, else in slices of rows;
// the f16 product over the dequantised rows equals the scalar model bit for bit (the stand-in's
// cuBLAS sums in the same ascending order).
TEST(PrefillGemm, DequantF16WholeAndInSlices) {
  const int64_t n = 5, m = 300, k = 64;
  const Q8Rows q = q8_rows(m, k, 120);
  const auto x = random16(static_cast<size_t>(n * k), 121, true);
  Dev<uint8_t> dq(q.bytes);
  Dev<uint16_t> dx(x);
  for (int64_t half_elements : {m * k, 64 * k + 5}) {  // one pass; five slices, the last of 44 rows
    Dev<uint16_t> half(static_cast<size_t>(half_elements));
    Bound b;
    b.gemm.rebind(half.p, half_elements, b.ws.p, 1 << 20);
    const auto y0 = random_floats(static_cast<size_t>(n * m), 122);
    Dev<float> y(y0);
    b.gemm.dequant_f16(dx.p, kQ8_0, dq.p, y.p, n, m, k, 0, 1.0f);
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(b.stream));
    const auto want = scalar_model(x, q.halves, n, m, k, m, true, 1.0f, y0);
    const auto got = y.get();
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(bits(want[i]), bits(got[i])) << half_elements << " at " << i;
  }
}

// A native product narrowed to bf16: slices of weight rows, passes of tokens through a small f32
// scratch, each written into its columns of a strided y; the gap of the stride stays untouched.
TEST(PrefillGemm, NativeBf16SlicesAndPasses) {
  const int64_t n = 7, m = 96, k = 64, ld = 100;
  const Q8Rows q = q8_rows(m, k, 130);
  const auto x = random16(static_cast<size_t>(n * k), 131, true);
  Dev<uint8_t> dq(q.bytes);
  Dev<uint16_t> dx(x), half(static_cast<size_t>(40 * k));  // slices of 40, 40 and 16 rows
  Dev<float> scratch(size_t(90));                           // passes of 2 tokens (5 for the last slice)
  Dev<uint16_t> y(static_cast<size_t>(n * ld), 0xABCD);
  Bound b;
  b.gemm.rebind(half.p, 40 * k, b.ws.p, 1 << 20);
  b.gemm.bind_buffers(scratch.p, 90, nullptr, 0);
  b.gemm.native_bf16(dx.p, kQ8_0, dq.p, y.p, n, m, k, ld);
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(b.stream));
  const auto f32 = scalar_model(x, q.halves, n, m, k, m, true, 0.0f, std::vector<float>(size_t(n * m)));
  const auto got = y.get();
  for (int64_t t = 0; t < n; ++t)
    for (int64_t c = 0; c < ld; ++c) {
      const uint16_t want = c < m ? bf16(f32[t * m + c]) : uint16_t(0xABCD);
      ASSERT_EQ(want, got[t * ld + c]) << "token " << t << " column " << c;
    }
}

// A matrix with an 8-bit copy runs on the copy expanded to bf16 in slices of the workspace;
// weight_bf16 hands back the whole expanded copy, or null when the workspace is too small.
TEST(PrefillGemm, EightBitCopiesExpandInSlices) {
  const int64_t n = 3, m = 300, k = 64;
  Dev<uint16_t> source(static_cast<size_t>(m * k), 0x7F80);  // stands for the bf16 matrix; never read
  int8_t* codes = nullptr;
  uint16_t* scales = nullptr;
  ASSERT_EQ(source.p, trevik::kernels::hc8_prepare(source.p, m, k, &codes, &scales));
  const int32_t stride = trevik::kernels::hc8_scale_stride(k);
  std::mt19937 g(140);
  std::uniform_int_distribution<int> code(-127, 127), power(-9, -5);
  std::vector<int8_t> c(static_cast<size_t>(m * k));
  std::vector<uint16_t> sc(static_cast<size_t>(m * stride), 0), expanded(c.size());
  for (auto& v : c) v = static_cast<int8_t>(code(g));
  for (int64_t r = 0; r < m; ++r)
    for (int64_t b = 0; b < k / 32; ++b) sc[r * stride + b] = prefill_test::f16(std::ldexp(1.0f, power(g)));
  // Seven-bit codes times a power of two are exact in bf16.
  for (int64_t r = 0; r < m; ++r)
    for (int64_t i = 0; i < k; ++i) expanded[r * k + i] = bf16(c[r * k + i] * hf(sc[r * stride + i / 32]));
  ASSERT_EQ(cudaSuccess, cudaMemcpy(codes, c.data(), c.size(), cudaMemcpyHostToDevice));
  ASSERT_EQ(cudaSuccess, cudaMemcpy(scales, sc.data(), sc.size() * 2, cudaMemcpyHostToDevice));
  const auto x = random16(static_cast<size_t>(n * k), 141, false);
  Dev<uint16_t> dx(x), half(static_cast<size_t>(128 * k));
  Dev<float> y(static_cast<size_t>(n * m));
  Bound b;
  b.gemm.rebind(half.p, 128 * k, b.ws.p, 1 << 20);
  b.gemm.bf16_weights(dx.p, source.p, y.p, n, m, k, 0);
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(b.stream));
  const auto want = scalar_model(x, expanded, n, m, k, m, false, 0.0f, std::vector<float>(size_t(n * m)));
  const auto got = y.get();
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(bits(want[i]), bits(got[i])) << i;
  EXPECT_EQ(nullptr, b.gemm.weight_bf16(source.p, m, k)) << "128 rows of room for 300";
  Dev<uint16_t> whole(static_cast<size_t>(m * k));
  b.gemm.rebind(whole.p, m * k, b.ws.p, 1 << 20);
  const uint16_t* w = b.gemm.weight_bf16(source.p, m, k);
  ASSERT_EQ(whole.p, w);
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(b.stream));
  EXPECT_EQ(expanded, whole.get());
  EXPECT_EQ(dx.p, b.gemm.weight_bf16(dx.p, n, k)) << "no copy: the matrix itself";
}

// Int8 products over the bound plane: integer activations whose row maximum is 127 quantize with
// scale 1, and power-of-two weight scales keep every result exact; beta 1 adds, beta 0 stores.
TEST(PrefillGemm, Int8ProductAddsOrStores) {
  const int64_t n = 3, m = 16, k = 128;
  std::mt19937 g(150);
  std::uniform_int_distribution<int> code(-127, 127);
  std::vector<uint16_t> x(static_cast<size_t>(n * k));
  std::vector<int8_t> w(static_cast<size_t>(m * k));
  std::vector<float> ws(static_cast<size_t>(m));
  for (int64_t t = 0; t < n; ++t)
    for (int64_t i = 0; i < k; ++i) x[t * k + i] = bf16(i == 5 ? 127.0f : static_cast<float>(code(g)));
  for (auto& v : w) v = static_cast<int8_t>(code(g));
  for (int64_t r = 0; r < m; ++r) ws[r] = std::ldexp(1.0f, -10 - static_cast<int>(r % 3));
  Dev<uint16_t> dx(x);
  Dev<int8_t> dw(w);
  Dev<float> dws(ws);
  Dev<uint8_t> plane(static_cast<size_t>(trevik::prefill::i8::i8_plane_bytes(n, k)));
  Bound b;
  b.gemm.bind_buffers(nullptr, 0, plane.p, trevik::prefill::i8::i8_plane_bytes(n, k));
  const auto y0 = random_floats(static_cast<size_t>(n * m), 151);
  for (float beta : {0.0f, 1.0f}) {
    Dev<float> y(y0);
    b.gemm.i8_product(dx.p, 0, dw.p, dws.p, y.p, n, m, k, 0, beta);
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(b.stream));
    const auto got = y.get();
    for (int64_t t = 0; t < n; ++t)
      for (int64_t r = 0; r < m; ++r) {
        int64_t sum = 0;
        for (int64_t i = 0; i < k; ++i) sum += static_cast<int64_t>(bf(x[t * k + i])) * w[r * k + i];
        const float v = static_cast<float>(sum) * ws[r];
        ASSERT_EQ(bits(beta == 0.0f ? v : y0[t * m + r] + v), bits(got[t * m + r])) << "beta " << beta;
      }
  }
}

// The background warm-up of the per-layer-embedding shapes: nothing for 0 rows, one task per
// (card, rows) however often it is asked for.
TEST(PrefillGemm, WarmUpOncePerCardAndRows) {
  const int64_t before = Gemm::warm_tasks_started();
  Gemm::warm_ple_products(0);
  EXPECT_EQ(before, Gemm::warm_tasks_started());
  Gemm::warm_ple_products(1);
  Gemm::warm_ple_products(1);
  EXPECT_EQ(before + 1, Gemm::warm_tasks_started());
  Gemm::warm_ple_products(2);
  EXPECT_EQ(before + 2, Gemm::warm_tasks_started());
  Gemm::wait_warm_tasks();
  EXPECT_EQ(cudaSuccess, cudaGetLastError());
}

// Shortfalls of the bound buffers end the process with the products' own words.
TEST(PrefillGemm, BufferShortfallsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int64_t k = 4096;
  Dev<uint16_t> x{size_t(k)}, half{size_t(1024)};
  Dev<float> scratch(size_t(64));
  Dev<uint8_t> w(size_t(16));
  EXPECT_EXIT(
      {
        Bound b;
        b.gemm.rebind(half.p, 1024, b.ws.p, 1 << 20);
        b.gemm.bind_buffers(scratch.p, 64, nullptr, 0);
        b.gemm.native_bf16(x.p, kQ8_0, w.p, nullptr, 1, 40, k, 0);
      },
      ::testing::ExitedWithCode(1), "prefill gemm: no buffer for a native product of 40 x 4096");
  EXPECT_EXIT(
      {
        Bound b;
        b.gemm.rebind(half.p, 1024, b.ws.p, 1 << 20);
        b.gemm.dequant_f16(x.p, kQ8_0, w.p, nullptr, 1, 40, k, 0, 0.0f);
      },
      ::testing::ExitedWithCode(1), "prefill gemm: scratch too small for K=4096");
  EXPECT_EXIT(
      {
        Bound b;
        b.gemm.bind_buffers(nullptr, 0, half.p, 2048);
        b.gemm.i8_product(x.p, 0, nullptr, nullptr, nullptr, 2, 16, k, 0, 0.0f);
      },
      ::testing::ExitedWithCode(1), "prefill i8: 2 x 4096 activations past the bound plane");
}

}  // namespace gemm_test

#endif  // TREVIK_FLAVOUR_HOST
