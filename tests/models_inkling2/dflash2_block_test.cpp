// The DFlash 2 block stack's row kernels against CPU models of the same arithmetic (the kernels'
// summation orders, the same rsqrt): mask row and block inputs, the three convolution forms over
// segments, the final norm with its Q8_1 blocks, the tap packing and the projection split.
#include <cuda_bf16.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "models/inkling2/kernels/dflash2.h"
#include "trevik/kernels/fast_math.h"
#include "tests/models_inkling2/drafter_test_util.h"

namespace trevik::models::inkling2 {
namespace {

using namespace drafter_test;


// Runs each row kernel on small seeded inputs on the GPU and compares what it writes with a CPU
// model that repeats the kernel's order of operations. The models build on one another:
// block_sum_sq feeds norm_model, and conv_model's rows are added up before norm_model reads them.
// Floating-point sums depend on order, so exact equality holds only while model and kernel add in
// the same order; the Q8_1 block sum alone gets a tolerance. The tests share no state: each
// uploads its arrays, runs its kernels, downloads the results and frees the memory.
uint16_t to_bf16(float x) { return __bfloat16_as_ushort(__float2bfloat16_rn(x)); }

// A block's sum: per-thread parts (channels t + threads x m, fused squares), warp butterflies,
// then the warp partials in order.
float block_sum_sq(const float* x, int threads) {
  std::vector<float> part(threads, 0.0f);
  // With 512 threads and 2304 channels, threads 0 to 255 fuse five squares each and the others
  // four; with 256 threads each fuses nine.
  for (int t = 0; t < threads; ++t)
    for (int i = t; i < kW; i += threads) part[t] = std::fma(x[i], x[i], part[t]);
  float s = 0.0f;
  // The thread count must be a multiple of 32, since partials past the last full warp would be
  // left out of the sum.
  for (int w = 0; w < threads / 32; ++w) {
    std::vector<float> v(part.begin() + 32 * w, part.begin() + 32 * w + 32);
    // Each round adds the lane whose index differs in one bit, 16 down to 1, so after five rounds
    // every lane holds the warp's whole sum and lane 0 can stand for all.
    for (int off = 16; off >= 1; off /= 2) {
      std::vector<float> next(32);
      for (int l = 0; l < 32; ++l) next[l] = v[l] + v[l ^ off];
      v = next;
    }
    s += v[0];
  }
  return s;
}

// RMS norm of one row with eps added to the mean square, so a zero row stays finite. The thread
// count has to be the kernel's own (256 for the block inputs, 512 for the later norms), because
// another split rounds the sum differently.
std::vector<float> norm_model(const float* x, const float* w, float eps, int threads) {
  const float r = kernels::fast_rsqrt(block_sum_sq(x, threads) / static_cast<float>(kW) + eps);
  std::vector<float> out(kW);
  // The product runs left to right, x times r first; scaling w by r first could change the last
  // bit.
  for (int i = 0; i < kW; ++i) out[i] = x[i] * r * w[i];
  return out;
}

// A fixed seed repeats the same values on every run, and each array takes its own seed so that
// swapped buffers would show.
std::vector<float> randoms(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = nd(rng);
  return v;
}

TEST(Dflash2Block, MaskAndBlockInputs) {
  const int vocab = 5;
  std::vector<uint16_t> emb;
  for (float x : randoms(vocab * kW, 1)) emb.push_back(to_bf16(x));
  const std::vector<float> norm_w = randoms(kW, 2);
  const float eps = 1e-6f;
  uint16_t* d_emb = upload(emb);
  float* d_norm = upload(norm_w);
  float* d_mask = upload(std::vector<float>(kW));
  // Row 4, the last of the five embeddings, serves as the mask token; neither slot below uses it
  // as its token.
  make_mask(d_emb, 4, d_norm, eps, d_mask, nullptr);
  const std::vector<float> mask = download<float>(d_mask, kW);
  std::vector<float> x(kW);
  for (int i = 0; i < kW; ++i) x[i] = bf2f(emb[4 * kW + i]);
  EXPECT_EQ(mask, norm_model(x.data(), norm_w.data(), eps, 256));

  const std::vector<int> tok_pos = {2, 40, 0, 7};  // {token, position} of two slots
  int* d_tp = upload(tok_pos);
  // The -1 fill makes a row the kernel leaves unwritten differ from the expected values.
  float* d_out = upload(std::vector<float>(2 * 3 * kW, -1.0f));
  block_inputs_batch(d_emb, d_tp, d_norm, eps, d_mask, 3, 2, d_out, nullptr);
  const std::vector<float> out = download<float>(d_out, 2 * 3 * kW);
  for (int slot = 0; slot < 2; ++slot) {
    // Only the token picks the embedding row: slot 0 reads row 2 and slot 1 row 0. The positions
    // 40 and 7 must not affect the output.
    for (int i = 0; i < kW; ++i) x[i] = bf2f(emb[tok_pos[2 * slot] * kW + i]);
    const std::vector<float> first = norm_model(x.data(), norm_w.data(), eps, 256);
    EXPECT_EQ(std::vector<float>(out.begin() + slot * 3 * kW, out.begin() + (slot * 3 + 1) * kW), first) << slot;
    for (int r = 1; r < 3; ++r)
      EXPECT_EQ(std::vector<float>(out.begin() + (slot * 3 + r) * kW, out.begin() + (slot * 3 + r + 1) * kW), mask);
  }
  for (void* p : std::vector<void*>{d_emb, d_norm, d_mask, d_tp, d_out}) cudaFree(p);
}

// Convolution of row n with taps (first, first + 1); the first row of a segment has only tap first.
float conv_model(const std::vector<float>& x, const std::vector<float>& dyn, long long stride,
                 const std::vector<float>& w, int first, int n, int seg_len, int i) {
  // One dynamic value is shared by 16 channels and added to the base weight before the multiply.
  // For tap 1, channel 35 reads dyn at 144 + 2 in its row.
  float y = (w[first * kW + i] + dyn[n * stride + first * 144 + i / 16]) * x[n * kW + i];
  // The previous row is read only inside a segment: with segments of 3, row 3 starts the second
  // one and must not see row 2. The current row's product is rounded first and the previous row's
  // is fused onto it.
  if (n % seg_len != 0)
    y = std::fma(w[(first + 1) * kW + i] + dyn[n * stride + (first + 1) * 144 + i / 16], x[(n - 1) * kW + i], y);
  return y;
}

TEST(Dflash2Block, ConvolutionsOverSegments) {
  // Segments of 3 exercise the previous-row tap and the boundary between two segments; segments of
  // 1 have no previous row at all.
  for (const int seg_len : {3, 1}) {
    const int n_segs = seg_len == 3 ? 2 : 3, rows = seg_len * n_segs;
    // A row uses 4 taps of 144 values, 576 in all, so a stride of 600 leaves a gap that a kernel
    // assuming packed rows would misread.
    const long long stride = 600;
    const std::vector<float> x = randoms(rows * kW, 3);
    const std::vector<float> w = randoms(4 * kW, 4, 0.5f);
    std::vector<float> dyn = randoms(rows * stride, 5, 0.1f);
    for (int i = 0; i < 576; ++i) dyn[1 * stride + i] = 0.0f;  // row 1 takes the base weights alone
    const std::vector<float> h0 = randoms(rows * kW, 6);
    const std::vector<float> norm_w = randoms(kW, 7);
    float* d_x = upload(x);
    float* d_w = upload(w);
    float* d_dyn = upload(dyn);
    float* d_norm = upload(norm_w);
    uint16_t* d_bf = upload(std::vector<uint16_t>(rows * kW));
    float* d_f = upload(std::vector<float>(rows * kW));
    float* d_h = upload(h0);

    conv2_pack(d_x, d_dyn, stride, d_w, seg_len, n_segs, d_bf, d_f, nullptr);
    std::vector<uint16_t> bf = download<uint16_t>(d_bf, rows * kW);
    std::vector<float> f = download<float>(d_f, rows * kW);
    for (int n = 0; n < rows; ++n)
      for (int i = 0; i < kW; ++i) {
        const float y = conv_model(x, dyn, stride, w, 0, n, seg_len, i);
        ASSERT_EQ(f[n * kW + i], y) << seg_len << " " << n << " " << i;
        ASSERT_EQ(bf[n * kW + i], to_bf16(y)) << n << " " << i;
      }
    // A segment's first row is tap 0 alone; row 1 (zero dyn) the base weights alone.
    EXPECT_EQ(f[5], (w[5] + dyn[0]) * x[5]);
    if (seg_len == 3) {
      EXPECT_EQ(f[kW + 7], std::fma(w[kW + 7], x[7], w[7] * x[kW + 7]));
    } else {
      EXPECT_EQ(f[kW + 7], w[7] * x[kW + 7]);
    }

    // The adding forms use taps 2 and 3, where conv2_pack used 0 and 1, and add the finished
    // convolution to h in place.
    conv2_add(d_x, d_dyn, stride, d_w, seg_len, n_segs, d_h, nullptr);
    const std::vector<float> h1 = download<float>(d_h, rows * kW);
    std::vector<float> want_h = h0;
    for (int n = 0; n < rows; ++n)
      for (int i = 0; i < kW; ++i) want_h[n * kW + i] += conv_model(x, dyn, stride, w, 2, n, seg_len, i);
    ASSERT_EQ(h1, want_h);

    // d_h still holds the previous call's result, so want_h gathers the same convolution a second
    // time. The kernel also writes back the sum before the norm, which h2 checks.
    conv2_add_norm_pack(d_x, d_dyn, stride, d_w, seg_len, n_segs, d_h, d_norm, 1e-6f, d_bf, d_f, nullptr);
    const std::vector<float> h2 = download<float>(d_h, rows * kW);
    bf = download<uint16_t>(d_bf, rows * kW);
    f = download<float>(d_f, rows * kW);
    for (int n = 0; n < rows; ++n) {
      // The whole row has to be summed before norm_model runs, because the norm needs every
      // channel.
      for (int i = 0; i < kW; ++i) want_h[n * kW + i] += conv_model(x, dyn, stride, w, 2, n, seg_len, i);
      const std::vector<float> z = norm_model(want_h.data() + n * kW, norm_w.data(), 1e-6f, 512);
      for (int i = 0; i < kW; ++i) {
        ASSERT_EQ(f[n * kW + i], z[i]) << n << " " << i;
        ASSERT_EQ(bf[n * kW + i], to_bf16(z[i])) << n << " " << i;
      }
    }
    ASSERT_EQ(h2, want_h);
    for (void* p : std::vector<void*>{d_x, d_w, d_dyn, d_norm, d_bf, d_f, d_h}) cudaFree(p);
  }
}

TEST(Dflash2Block, FinalNormSkipsEachBlocksFirstRow) {
  // Seven draft rows a slot from blocks of eight: rows 1..7 of each block.
  const int slots = 2, per = 7, stride = 8;
  std::vector<float> src = randoms(slots * stride * kW, 8, 2.0f);
  // These are channels 64 to 95 of source row 1, which is output row 0, block 2.
  for (int i = 0; i < 32; ++i) src[(1 * kW) + 64 + i] = 0.0f;  // a zero block: d 0, codes 0
  const std::vector<float> norm_w = randoms(kW, 9);
  float* d_src = upload(src);
  float* d_norm = upload(norm_w);
  uint16_t* d_bf = upload(std::vector<uint16_t>(slots * per * kW));
  float* d_f = upload(std::vector<float>(slots * per * kW));
  Q81* d_q = upload(std::vector<Q81>(slots * per * 72));
  norm_draft_pack(d_src, d_norm, 1e-6f, stride, slots, per, d_bf, d_q, d_f, nullptr);
  const std::vector<uint16_t> bf = download<uint16_t>(d_bf, slots * per * kW);
  const std::vector<float> f = download<float>(d_f, slots * per * kW);
  const std::vector<Q81> q = download<Q81>(d_q, slots * per * 72);
  for (int k = 0; k < slots * per; ++k) {
    const int slot = k / per, r = k % per;
    // Output row 7 is slot 1, r 0, and so comes from source row 8 + 0 + 1 = 9.
    const std::vector<float> z = norm_model(src.data() + (slot * stride + r + 1) * kW, norm_w.data(), 1e-6f, 512);
    for (int i = 0; i < kW; ++i) {
      ASSERT_EQ(f[k * kW + i], z[i]) << k << " " << i;
      ASSERT_EQ(bf[k * kW + i], to_bf16(z[i]));
    }
    for (int b = 0; b < 72; ++b) {
      float a = 0.0f;
      for (int e = 0; e < 32; ++e) a = std::fmax(a, std::fabs(z[32 * b + e]));
      const Q81& blk = q[k * 72 + b];
      if (a == 0.0f) {
        EXPECT_EQ(blk.d, 0);
        for (int e = 0; e < 32; ++e) EXPECT_EQ(blk.qs[e], 0);
        continue;
      }
      // The largest magnitude maps to code 127 or -127. The codes divide by this full-precision d,
      // while the block stores it rounded to half precision.
      const float d = a / 127.0f;
      ASSERT_EQ(blk.d, f2h(d)) << k << " " << b;
      // The stored sum is a half, whose rounding alone can be off by about 0.0005 of the value;
      // the relative part of the tolerance below covers that.
      float s = 0.0f;
      for (int e = 0; e < 32; ++e) {
        ASSERT_EQ(blk.qs[e], static_cast<int8_t>(std::round(z[32 * b + e] / d))) << k << " " << b << " " << e;
        s += z[32 * b + e];
      }
      // The block sum is a warp butterfly in the kernel: within 32 roundings of the largest value.
      EXPECT_NEAR(h2f(blk.s), s, std::fabs(s) * 1e-3f + a * 32 * 6e-8f + 1e-3f);
    }
  }
  for (void* p : std::vector<void*>{d_src, d_norm, d_bf, d_f, d_q}) cudaFree(p);
}

TEST(Dflash2Block, TapPackingAndProjectionSplit) {
  const int rows = 2;
  // Only two of the three rows are packed, so a kernel that took the taps as adjacent would read
  // the wrong row.
  const long long tap_stride = 3 * kW;  // taps three rows apart
  const std::vector<float> src = randoms(4 * tap_stride, 10);
  float* d_src = upload(src);
  uint16_t* d_out = upload(std::vector<uint16_t>(rows * 4 * kW));
  pack_tap_bf16(d_src, tap_stride, rows, d_out, nullptr);
  const std::vector<uint16_t> out = download<uint16_t>(d_out, rows * 4 * kW);
  // The output puts a row's four taps side by side: row 1, tap 2 lands at kW-row 6 and comes from
  // source row 2 * 3 + 1 = 7.
  for (int r = 0; r < rows; ++r)
    for (int tap = 0; tap < 4; ++tap)
      for (int v = 0; v < kW; ++v)
        ASSERT_EQ(out[r * 4 * kW + tap * kW + v], to_bf16(src[tap * tap_stride + r * kW + v])) << r << " " << tap;
  cudaFree(d_src);
  cudaFree(d_out);

  // Every block of the projection carries its own (row, block) mark in its scale and values.
  const size_t blocks = static_cast<size_t>(kW) * 288;
  std::vector<uint8_t> fc(blocks * 34);
  for (size_t g = 0; g < blocks; ++g) {
    // The multiplier is odd, so distinct block numbers give distinct 32-bit marks and a misplaced
    // block cannot match by chance.
    const uint32_t mark = static_cast<uint32_t>(g) * 2654435761u;
    for (int i = 0; i < 34; ++i) fc[g * 34 + i] = static_cast<uint8_t>(mark >> (8 * (i % 4))) ^ static_cast<uint8_t>(i);
  }
  uint8_t* d_fc = upload(fc);
  uint8_t* d_split = upload(std::vector<uint8_t>(fc.size(), 0));
  split_fc_q8(d_fc, d_split, nullptr);
  const std::vector<uint8_t> split = download<uint8_t>(d_split, fc.size());
  for (size_t g = 0; g < blocks; ++g) {
    // The input holds 288 blocks a row, 72 for each tap in turn; the output holds one whole tap
    // after another, each with kW rows of 72 blocks.
    const size_t row = g / 288, b = g % 288, tap = b / 72;
    ASSERT_EQ(std::memcmp(&split[((tap * kW + row) * 72 + b % 72) * 34], &fc[g * 34], 34), 0) << g;
  }
  // Block 100 of projection row 5 is block 28 of row 5 of tap 1.
  EXPECT_EQ(std::memcmp(&split[((1 * kW + 5) * 72 + 28) * 34], &fc[(5 * 288 + 100) * 34], 34), 0);
  cudaFree(d_fc);
  cudaFree(d_split);
}

}  // namespace
}  // namespace trevik::models::inkling2
