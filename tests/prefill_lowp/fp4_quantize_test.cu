// NVFP4 prompt-expert planning, size rules and activation quantizers against CPU references.
#include <gtest/gtest.h>
#include <trevik/kernels/launch.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../support/device_vector.h"
#include "hostcuda/fp_bits.h"
#include "fp4_support.h"
#include "prefill/lowp/fp4_mma.cuh"
#include "prefill/lowp/moe_fp4.h"

namespace {

using namespace fp4_test;

TEST(Fp4Sizes, RulesMatchTheirExamples) {
  EXPECT_EQ(4608, fp4::token_tile_bytes(1, 128, 0));
  EXPECT_EQ(18432, fp4::token_tile_bytes(65, 129, 0));
  EXPECT_EQ(294912, fp4::token_tile_bytes(0, 512, 16));
  EXPECT_EQ(1024, fp4::padded_rows(0, 16));
  EXPECT_EQ(128, fp4::padded_rows(65, 0));
  EXPECT_EQ(3456, fp4::quantized_bytes(3, 2048));
  EXPECT_EQ(6912, fp4::quantized_bytes(3, 4096));
  EXPECT_TRUE(fp4::whole_tiles(2048, 512));
  EXPECT_FALSE(fp4::whole_tiles(2560, 640));
  EXPECT_EQ(32, fp4::plan_threads(1));
  EXPECT_EQ(64, fp4::plan_threads(33));
  EXPECT_EQ(1024, fp4::plan_threads(1024));
}

// Padded, block and first-tile offsets against a running sum, over row counts 0, 1, 128, 129
// and 1 to 1024 experts.
TEST(Fp4Plan, OffsetsFollowTheRowCounts) {
  std::mt19937 g(7);
  const std::vector<std::vector<int>> fixed = {{0, 0, 1, 129}, {0, 0}, {0, 1}, {0, 128}, {0, 129}, {0, 129, 129, 258}};
  std::vector<std::vector<int>> cases = fixed;
  for (int experts : {1, 2, 16, 33, 257, 1024}) {
    std::vector<int> off{0};
    for (int e = 0; e < experts; ++e) {
      const int pick[] = {0, 1, 63, 64, 65, 128, 129, static_cast<int>(g() % 300)};
      off.push_back(off.back() + pick[g() % 8]);
    }
    cases.push_back(off);
  }
  for (const auto& off : cases) {
    const int E = static_cast<int>(off.size()) - 1;
    Dev<int> d_off(off), padded(E + 1, -1), blocks(E + 1, -1), third(E + 1, -1);
    fp4::plan_blocks(d_off.p, E, padded.p, blocks.p, nullptr, third.p);
    std::vector<int> want_p{0}, want_b{0}, want_t{0};
    for (int e = 0; e < E; ++e) {
      const int c = off[e + 1] - off[e];
      want_p.push_back(want_p.back() + (c + 63) / 64 * 64);
      want_b.push_back(want_b.back() + (c + 127) / 128);
      want_t.push_back(want_p.back() / 64);
    }
    EXPECT_EQ(want_p, padded.get()) << E << " experts";
    EXPECT_EQ(want_b, blocks.get()) << E << " experts";
    EXPECT_EQ(want_t, third.get()) << E << " experts";
    EXPECT_LE(want_b.back(), (off.back() + 127) / 128 + E);
  }
  Dev<int> off(std::vector<int>{0, 0, 1, 129}), padded(4), blocks(4);
  fp4::plan_blocks(off.p, 3, padded.p, blocks.p, nullptr);
  EXPECT_EQ((std::vector<int>{0, 0, 64, 192}), padded.get());
  EXPECT_EQ((std::vector<int>{0, 0, 1, 2}), blocks.get());
}

TEST(Fp4Plan, BatchTablesRebaseAtTheFirstExpert) {
  const std::vector<int> off = {0, 5, 70, 70, 200, 201};
  Dev<int> d_off(off), rebased(5, -1), padded(5, -1);
  fp4::plan_batch(d_off.p + 1, 4, rebased.p, padded.p, nullptr);
  EXPECT_EQ((std::vector<int>{0, 65, 65, 195, 196}), rebased.get());
  EXPECT_EQ((std::vector<int>{0, 128, 128, 320, 384}), padded.get());
}

struct Form {
  int64_t columns;
  bool two_terms;
  bool half;
};

// Token rows: codes, scale bytes and row scales equal the reference bit for bit.
TEST(Fp4Quantize, TokenRowsMatchTheReference) {
  const Form forms[] = {{512, false, false},  {640, false, false}, {2048, false, false}, {2560, false, false},
                        {2048, true, false},  {2304, true, false}, {2816, true, false},  {256, true, false},
                        {2048, false, true},  {2560, false, true}};
  for (const Form& f : forms) {
    const int64_t rows = 5, P = fp4::positions(f.columns, f.two_terms);
    std::vector<float> x = make_rows(rows, f.columns, static_cast<unsigned>(f.columns));
    const std::vector<uint16_t> h = to_half(x);  // the fp16 path reads these; float rows are rounded alike
    std::vector<uint8_t> want(fp4::quantized_bytes(rows, P), 0);
    std::vector<float> want_scales(rows);
    for (int64_t r = 0; r < rows; ++r)
      place(quantize_row(std::vector<float>(x.begin() + r * f.columns, x.begin() + (r + 1) * f.columns), f.two_terms),
            r, rows, P, false, want, want_scales);
    Dev<uint8_t> out(want.size(), 0);
    Dev<float> scales(rows, -1.0f);
    if (f.half) {
      Dev<uint16_t> src(h);
      fp4::quantize_tokens_f16(src.p, rows, f.columns, f.columns, out.p, scales.p, nullptr);
    } else {
      Dev<float> src(x);
      fp4::quantize_tokens(src.p, rows, f.columns, f.columns, out.p, scales.p, nullptr, f.two_terms);
    }
    EXPECT_EQ(want, out.get()) << f.columns << (f.two_terms ? " two terms" : "") << (f.half ? " fp16" : "");
    EXPECT_EQ(want_scales, scales.get()) << f.columns;
  }
}

// Expert-grouped rows land in token tiles at their padded rows; padding bytes stay untouched.
TEST(Fp4Quantize, GroupedRowsFillTokenTiles) {
  const Form forms[] = {{512, false, false}, {640, false, false},  {2048, false, false}, {2560, false, false},
                        {5120, false, false}, {17408, false, false}, {704, true, false},  {1152, true, false},
                        {128, true, false},   {512, true, true},     {1152, true, true}};
  const std::vector<int> off = {0, 3, 3, 70, 71};  // 3, 0, 67 and 1 rows
  const int E = 4;
  const int64_t rows = off.back();
  for (const Form& f : forms) {
    const int64_t P = fp4::positions(f.columns, f.two_terms);
    const int64_t ld = f.columns + 16;  // rows not packed
    std::vector<float> x = make_rows(rows, ld, static_cast<unsigned>(f.columns) + 1);
    const std::vector<uint16_t> h = to_half(x);
    Dev<int> d_off(off), padded(E + 1), blocks(E + 1);
    fp4::plan_blocks(d_off.p, E, padded.p, blocks.p, nullptr);
    const std::vector<int> pad = padded.get();
    std::vector<uint8_t> want(fp4::token_tile_bytes(rows, P, E), 0xa5);
    std::vector<float> want_scales(fp4::padded_rows(rows, E), -1.0f);
    for (int e = 0; e < E; ++e)
      for (int i = off[e]; i < off[e + 1]; ++i)
        place(quantize_row(std::vector<float>(x.begin() + i * ld, x.begin() + i * ld + f.columns), f.two_terms),
              pad[e] + (i - off[e]), 0, P, true, want, want_scales);
    Dev<uint8_t> out(want.size(), 0xa5);
    Dev<float> scales(want_scales.size(), -1.0f);
    if (f.half) {
      Dev<uint16_t> src(h);
      fp4::quantize_f16(src.p, d_off.p, padded.p, E, out.p, scales.p, f.columns, ld, rows, nullptr);
    } else {
      Dev<float> src(x);
      fp4::quantize(src.p, nullptr, d_off.p, padded.p, E, out.p, scales.p, f.columns, ld, rows, nullptr, f.two_terms);
    }
    EXPECT_EQ(want, out.get()) << f.columns << (f.two_terms ? " two terms" : "") << (f.half ? " fp16" : "");
    EXPECT_EQ(want_scales, scales.get()) << f.columns;
  }
}

// The two terms carry the value: their sum is much closer than one term alone.
TEST(Fp4Quantize, TwoTermsReconstructTheRow) {
  const int64_t rows = 2, cols = 2048;
  std::vector<float> x = make_rows(rows, cols, 3);
  Dev<float> src(x);
  Dev<uint8_t> one(fp4::quantized_bytes(rows, cols)), two(fp4::quantized_bytes(rows, 2 * cols));
  Dev<float> s1(rows), s2(rows);
  fp4::quantize_tokens(src.p, rows, cols, cols, one.p, s1.p, nullptr, false);
  fp4::quantize_tokens(src.p, rows, cols, cols, two.p, s2.p, nullptr, true);
  const auto b1 = one.get(), b2 = two.get();
  const auto g1 = s1.get(), g2 = s2.get();
  auto value = [&](const std::vector<uint8_t>& b, const std::vector<float>& g, int64_t r, int64_t p, int64_t P) {
    const uint8_t byte = b[fp4::row_value_offset(r, p, P)];
    const int code = p % 2 ? byte >> 4 : byte & 15;
    return e2m1_ref(code) * e4m3_ref(b[fp4::row_scale_offset(rows, r, p / 16, P)]) * g[r];
  };
  for (int64_t r = 0; r < rows; ++r) {
    double amax = 0, err1 = 0, err2 = 0;
    for (int64_t k = 0; k < cols; ++k) {
      const double v = x[r * cols + k];
      amax = std::fmax(amax, std::fabs(v));
      err1 = std::fmax(err1, std::fabs(v - value(b1, g1, r, k, cols)));
      const int64_t p = 32 * (k / 16) + k % 16;
      err2 = std::fmax(err2, std::fabs(v - value(b2, g2, r, p, 2 * cols) - value(b2, g2, r, p + 16, 2 * cols)));
    }
    EXPECT_GT(err1, 0.0);
    EXPECT_LT(err2, err1 / 4) << "row " << r;
    EXPECT_LT(err2, 0.02 * amax) << "row " << r;
  }
}

TEST(Fp4Quantize, NoRowsLaunchNothing) {
  fp4::quantize_tokens(nullptr, 0, 2048, 2048, nullptr, nullptr, nullptr, false);
  fp4::quantize(nullptr, nullptr, nullptr, nullptr, 1, nullptr, nullptr, 512, 512, -3, nullptr, false);
  EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
}

// The widths the quantizers take, as callers ask before they plan a product: the listed ones
// only, each in its own form.
TEST(Fp4Quantize, TakesTheListedWidths) {
  struct Case {
    int64_t columns;
    bool two_terms, token, taken;
  };
  const Case cases[] = {{256, true, true, true},     {2816, true, true, true},   {2816, false, true, false},
                        {2560, true, true, false},   {1024, false, true, false}, {128, true, false, true},
                        {704, true, false, true},    {704, false, false, false}, {512, true, false, false},
                        {17408, false, false, true}, {192, true, false, false}};
  for (const Case& c : cases)
    EXPECT_EQ(c.token ? fp4::takes_token_columns(c.columns, c.two_terms)
                      : fp4::takes_grouped_columns(c.columns, c.two_terms),
              c.taken)
        << c.columns << (c.two_terms ? " two terms" : "") << (c.token ? " token rows" : " grouped rows");
}

TEST(Fp4Refusals, WidthsAndExpertCounts) {
  struct Case {
    std::function<void()> call;
    std::string text;
  };
  const Case cases[] = {
      {[] { fp4::quantize_tokens(nullptr, 1, 1024, 1024, nullptr, nullptr, nullptr, false); },
       "prefill fp4: 1024 columns"},
      {[] { fp4::quantize_tokens(nullptr, 1, 2560, 2560, nullptr, nullptr, nullptr, true); },
       "prefill fp4: 2560 token columns \\(two terms\\)"},
      {[] { fp4::quantize_tokens_f16(nullptr, 1, 512, 512, nullptr, nullptr, nullptr); },
       "prefill fp4: 512 FP16 token columns"},
      {[] { fp4::quantize(nullptr, nullptr, nullptr, nullptr, 1, nullptr, nullptr, 704, 704, 1, nullptr, false); },
       "prefill fp4: 704 columns"},
      {[] { fp4::quantize(nullptr, nullptr, nullptr, nullptr, 1, nullptr, nullptr, 512, 512, 1, nullptr, true); },
       "prefill fp4: 512 columns \\(two terms\\)"},
      {[] { fp4::quantize_f16(nullptr, nullptr, nullptr, 1, nullptr, nullptr, 2048, 2048, 1, nullptr); },
       "prefill fp4: 2048 fp16 columns"},
      {[] { fp4::plan_blocks(nullptr, 0, nullptr, nullptr, nullptr); }, "prefill fp4: 0 experts to plan"},
      {[] { fp4::plan_blocks(nullptr, 1025, nullptr, nullptr, nullptr); }, "prefill fp4: 1025 experts to plan"},
  };
  for (const Case& c : cases) EXPECT_EXIT(c.call(), testing::ExitedWithCode(1), c.text);
}

}  // namespace

namespace {

__global__ void doubled_codes_kernel(unsigned* out) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;  // four codes, one per nibble of i
  const unsigned codes = (i & 0xFu) | ((i & 0xF0u) << 4) | ((i & 0xF00u) << 8) | ((i & 0xF000u) << 12);
  out[i] = trevik::prefill::lowp::e2m1x4_to_s8x4(codes);
}

// The block-scaled products feed E2M1 codes to the s8 tensor cores as twice their value: every
// code in every byte of the word, against the reference decoder.
TEST(Fp4Quantize, CodesBecomeDoubledIntegers) {
  Dev<unsigned> out(1u << 16, 0u);
  trevik::kernels::LaunchShape shape;
  shape.grid = dim3(256);
  shape.block = dim3(256);
  ASSERT_EQ(cudaSuccess, trevik::kernels::launch(shape, doubled_codes_kernel, out.p));
  const std::vector<unsigned> got = out.get();
  for (unsigned i = 0; i < (1u << 16); ++i)
    for (int b = 0; b < 4; ++b) {
      const int code = static_cast<int>((i >> (4 * b)) & 15u);
      ASSERT_EQ(static_cast<int>(2 * e2m1_ref(code)), static_cast<int8_t>((got[i] >> (8 * b)) & 0xffu))
          << "code " << code << " in byte " << b << " of input " << i;
    }
}

}  // namespace
