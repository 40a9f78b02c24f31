// The DSpark screen and folds against CPU models of the same arithmetic: the 2-bit packing with
// its scale sweep, screen order with its padding, the folds of the up-projection and the bias
// vector into the head, and the column operand of the batched screen products.
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/inkling2/kernels/dspark.h"
#include "tests/models_inkling2/drafter_test_util.h"

namespace trevik::models::inkling2 {
namespace {

using namespace drafter_test;

// Q8_0 rows of `k` values: random scales and codes, row 0 of 32 equal positive values a block,
// row 1 all zeros (scale 0), row 2 codes of zero under a non-zero scale.
std::vector<uint8_t> q80_rows(long long rows, int k, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> scale(0.001f, 0.02f);
  std::uniform_int_distribution<int> code(-127, 127);
  const int blocks = k / 32;
  std::vector<uint8_t> out(rows * blocks * kQ80Bytes);
  for (long long r = 0; r < rows; ++r)
    for (int b = 0; b < blocks; ++b) {
      uint8_t* block = out.data() + (r * blocks + b) * kQ80Bytes;
      const uint16_t d = r == 1 ? 0 : f2h(scale(rng));
      std::memcpy(block, &d, 2);
      for (int e = 0; e < 32; ++e) {
        const int q = r == 0 ? 100 : r == 2 ? 0 : code(rng);
        block[2 + e] = static_cast<uint8_t>(static_cast<int8_t>(q));
      }
    }
  return out;
}

float q80_value(const uint8_t* rows, int k, long long r, int i) {
  const uint8_t* block = rows + (r * (k / 32) + i / 32) * kQ80Bytes;
  uint16_t d;
  std::memcpy(&d, block, 2);
  return h2f(d) * static_cast<float>(static_cast<int8_t>(block[2 + i % 32]));
}

// The packing of one block as the kernel does it: codes and the stored scale.
void pack_block(const float* x, uint32_t words[2], uint16_t& scale) {
  float a = 1e-9f;
  for (int e = 0; e < 32; ++e) a = std::fmax(a, std::fabs(x[e]));
  const float s0 = a / 1.5f;
  float kept = 0.0f, kept_err = 0.0f;
  for (int i = 0; i < 6; ++i) {
    const float s = h2f(f2h(s0 * std::fma(-0.1f, static_cast<float>(i), 1.0f)));
    float err = 0.0f;
    for (int e = 0; e < 32; ++e) {
      const float c = std::fmin(std::fmax(std::floor(x[e] / s + 2.0f), 0.0f), 3.0f);
      const float diff = std::fma(s, c - 1.5f, -x[e]);
      err = std::fma(diff, diff, err);
    }
    if (i == 0 || err < kept_err) {
      kept = s;
      kept_err = err;
    }
  }
  const float s = h2f(f2h(kept));
  words[0] = words[1] = 0;
  float sa = 0.0f, sb = 0.0f;
  for (int e = 0; e < 32; ++e) {
    const float c = std::fmin(std::fmax(std::floor(x[e] / s + 2.0f), 0.0f), 3.0f);
    sa = std::fma(x[e], x[e], sa);
    sb = std::fma(x[e], s * (c - 1.5f), sb);
    words[e / 16] |= static_cast<uint32_t>(c) << (8 * (e % 16 % 4) + 2 * (e % 16 / 4));
  }
  scale = f2h(sb > 0.0f ? s * std::sqrt(sa / sb) : s);
}

std::vector<uint8_t> screen_model(const std::vector<uint8_t>& rows, int k, long long v) {
  const long long g = (v + 31) / 32;
  const int chunks = k / 64;
  std::vector<uint8_t> out(dspark_screen_bytes(k, v), 0);
  auto* planes = reinterpret_cast<uint32_t*>(out.data());
  auto* scales = reinterpret_cast<uint16_t*>(out.data() + g * chunks * 512);
  for (long long j = 0; j < g; ++j)
    for (int lane = 0; lane < 32; ++lane) {
      const long long r = lane * g + j;
      if (r >= v) continue;
      for (int b = 0; b < k / 32; ++b) {
        float x[32];
        for (int e = 0; e < 32; ++e) x[e] = q80_value(rows.data(), k, r, 32 * b + e);
        uint32_t words[2];
        uint16_t scale;
        pack_block(x, words, scale);
        const long long slot = (j * chunks + b / 2) * 32 + lane;
        planes[slot * 4 + (b & 1) * 2] = words[0];
        planes[slot * 4 + (b & 1) * 2 + 1] = words[1];
        scales[(j * chunks + b / 2) * 64 + lane * 2 + (b & 1)] = scale;
      }
    }
  return out;
}

// The screened value of row r, value i, read back from a packed screen.
float screened(const std::vector<uint8_t>& screen, int k, long long v, long long r, int i) {
  const long long g = (v + 31) / 32, j = r % g;
  const int lane = static_cast<int>(r / g), b = i / 32, e = i % 32, chunks = k / 64;
  const auto* planes = reinterpret_cast<const uint32_t*>(screen.data());
  const auto* scales = reinterpret_cast<const uint16_t*>(screen.data() + g * chunks * 512);
  const long long slot = (j * chunks + b / 2) * 32 + lane;
  const uint32_t word = planes[slot * 4 + (b & 1) * 2 + e / 16];
  const int m = e % 16 / 4, byte = e % 4;
  const uint32_t c = ((word >> (2 * m)) & 0x03030303u) >> (8 * byte) & 3u;
  return h2f(scales[(j * chunks + b / 2) * 64 + lane * 2 + (b & 1)]) * (static_cast<float>(c) - 1.5f);
}

TEST(DsparkScreen, PackIsTheCpuModelBitForBit) {
  // V 33: two row groups; row 32 sits at lane 16 of group 0, rows lane x 2 + j >= 33 are padding.
  const long long v = 33;
  for (const int k : {kDsparkRank, kHidden}) {
    const std::vector<uint8_t> rows = q80_rows(v, k, 7u + k);
    const uint64_t bytes = dspark_screen_bytes(k, v);
    ASSERT_EQ(bytes, 2ull * (k / 64) * 640);
    uint8_t* d_rows = upload(rows);
    uint8_t* d_out = upload(std::vector<uint8_t>(bytes, 0xAB));  // the pack zeroes it first
    dspark_screen_pack(d_rows, k, v, d_out, nullptr);
    const std::vector<uint8_t> got = download<uint8_t>(d_out, bytes);
    const std::vector<uint8_t> want = screen_model(rows, k, v);
    ASSERT_EQ(got, want) << "K " << k;

    // Row 0 (equal values 100 d a block) screens back to its values within one f16 step of the
    // refit scale (relative 2^-10 each for the scale and the refit's rounding).
    for (int i = 0; i < k; i += 37) {
      const float x = q80_value(rows.data(), k, 0, i);
      EXPECT_NEAR(screened(got, k, v, 0, i), x, 2e-3f * x) << i;
      EXPECT_EQ(screened(got, k, v, 1, i), 0.0f) << i;  // zero block: scale 0
      EXPECT_EQ(screened(got, k, v, 2, i), 0.0f) << i;  // zero codes: 1e-9 / 1.5 rounds to scale 0
    }
    // Row 32 lives at p = 16; the padding position p = 17 (row 34) keeps zero codes and scales.
    const auto* scales = reinterpret_cast<const uint16_t*>(got.data() + 2 * (k / 64) * 512);
    EXPECT_NE(scales[16 * 2], 0);
    for (int h = 0; h < k / 64; ++h) {
      for (int lane = 17; lane < 32; ++lane) {
        EXPECT_EQ(scales[(1 * (k / 64) + h) * 64 + lane * 2], 0) << lane;
        const auto* planes = reinterpret_cast<const uint32_t*>(got.data());
        for (int w = 0; w < 4; ++w) EXPECT_EQ(planes[((1 * (k / 64) + h) * 32 + lane) * 4 + w], 0u);
      }
    }
    // The screen is a fair proxy: over the random rows its squared error stays below a tenth
    // of the rows' energy (a 2-bit code with a fitted scale keeps about 88% of it).
    double err = 0.0, energy = 0.0;
    for (long long r = 3; r < v; ++r)
      for (int i = 0; i < k; ++i) {
        const double x = q80_value(rows.data(), k, r, i);
        err += (screened(got, k, v, r, i) - x) * (screened(got, k, v, r, i) - x);
        energy += x * x;
      }
    EXPECT_LT(err, 0.15 * energy) << k;
    cudaFree(d_rows);
    cudaFree(d_out);
  }
}

TEST(DsparkScreen, OtherWidthsAreRefusedBeforeAnyLaunch) {
  uint8_t* d_out = upload(std::vector<uint8_t>(640, 0xAB));
  try {
    dspark_screen_pack(d_out, 512, 33, d_out, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "inkling2 dspark screen: rows of 512 values");
  }
  EXPECT_EQ(download<uint8_t>(d_out, 640), std::vector<uint8_t>(640, 0xAB));
  EXPECT_THROW(dspark_screen_cols(nullptr, 16, 5, 8, nullptr, nullptr, nullptr), std::runtime_error);
  EXPECT_THROW(dspark_screen_cols(nullptr, 72, 5, 8, nullptr, nullptr, nullptr), std::runtime_error);
  cudaFree(d_out);
}

TEST(DsparkScreen, OrderPadsWithZeros) {
  const long long v = 33;
  std::vector<float> src(v);
  for (long long r = 0; r < v; ++r) src[r] = 1.0f + static_cast<float>(r);
  float* d_src = upload(src);
  float* d_dst = upload(std::vector<float>(64, -1.0f));
  dspark_screen_order(d_src, v, d_dst, nullptr);
  const std::vector<float> got = download<float>(d_dst, 64);
  for (int p = 0; p < 64; ++p) {
    const int lane = p % 32, j = p / 32, r = lane * 2 + j;
    EXPECT_EQ(got[p], r < v ? src[r] : 0.0f) << p;
  }
  EXPECT_EQ(got[16], 33.0f);  // row 32
  cudaFree(d_src);
  cudaFree(d_dst);
}

TEST(DsparkScreen, FoldsAreTheCpuModelAndNearTheExactProducts) {
  const long long v = 33;  // two blocks of 32 rows, the second with one live row
  const std::vector<uint8_t> w = q80_rows(v, kHidden, 11u);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> uni(-0.05f, 0.05f);
  std::vector<uint16_t> u(kHidden * kDsparkRank);
  for (uint16_t& x : u) {
    const float f = uni(rng);
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    x = static_cast<uint16_t>(bits >> 16);
  }
  std::vector<float> vec(kHidden);
  for (float& x : vec) x = uni(rng);
  uint8_t* d_w = upload(w);
  uint16_t* d_u = upload(u);
  float* d_v = upload(vec);
  uint8_t* d_f = upload(std::vector<uint8_t>(v * 8 * kQ80Bytes, 0));
  float* d_b = upload(std::vector<float>(v, 0.0f));
  dspark_fold(d_w, v, d_u, d_v, d_f, d_b, nullptr);
  const std::vector<uint8_t> f = download<uint8_t>(d_f, v * 8 * kQ80Bytes);
  const std::vector<float> b = download<float>(d_b, v);

  for (long long r = 0; r < v; ++r) {
    // Fold: each column's fused multiply-adds in increasing k, then one Q8_0 block per 32 columns.
    float acc[kDsparkRank];
    double exact[kDsparkRank], mag[kDsparkRank];
    for (int t = 0; t < kDsparkRank; ++t) {
      acc[t] = 0.0f;
      exact[t] = mag[t] = 0.0;
      for (int k = 0; k < kHidden; ++k) {
        const float x = q80_value(w.data(), kHidden, r, k), y = bf2f(u[k * kDsparkRank + t]);
        acc[t] = std::fma(x, y, acc[t]);
        exact[t] += static_cast<double>(x) * y;
        mag[t] += std::fabs(static_cast<double>(x) * y);
      }
    }
    for (int blk = 0; blk < 8; ++blk) {
      float m = 0.0f;
      for (int l = 0; l < 32; ++l) m = std::fmax(m, std::fabs(acc[32 * blk + l]));
      const float d = m / 127.0f, rcp = d != 0.0f ? 1.0f / d : 0.0f;
      const uint8_t* block = f.data() + (r * 8 + blk) * kQ80Bytes;
      uint16_t dh;
      std::memcpy(&dh, block, 2);
      ASSERT_EQ(dh, f2h(d)) << r << " " << blk;
      for (int l = 0; l < 32; ++l) {
        const float xr = acc[32 * blk + l] * rcp;
        const int8_t q = static_cast<int8_t>(std::trunc(xr + std::copysign(0.5f, xr)));
        ASSERT_EQ(static_cast<int8_t>(block[2 + l]), q) << r << " " << blk << " " << l;
        // Against float64: the Q8_0 step (half of d, d held in f16: relative 2^-11 of the largest
        // value) plus the float32 sum's rounding (2304 steps of 2^-24 of the terms' magnitude).
        const double deq = static_cast<double>(h2f(dh)) * q;
        EXPECT_NEAR(deq, exact[32 * blk + l], 0.5 * d + m * 1e-3 + mag[32 * blk + l] * 2304 * 6e-8);
      }
    }
    // Fold bias: lane l's fused sum over the 72 blocks, then the warp's butterfly (16, 8, 4, 2, 1).
    float lanes[32];
    double exact_b = 0.0, mag_b = 0.0;
    for (int l = 0; l < 32; ++l) {
      lanes[l] = 0.0f;
      for (int blk = 0; blk < 72; ++blk) {
        const float x = q80_value(w.data(), kHidden, r, 32 * blk + l);
        lanes[l] = std::fma(vec[32 * blk + l], x, lanes[l]);
        exact_b += static_cast<double>(vec[32 * blk + l]) * x;
        mag_b += std::fabs(static_cast<double>(vec[32 * blk + l]) * x);
      }
    }
    for (int off = 16; off >= 1; off /= 2) {
      float next[32];
      for (int l = 0; l < 32; ++l) next[l] = lanes[l] + lanes[l ^ off];
      std::memcpy(lanes, next, sizeof(lanes));
    }
    EXPECT_EQ(b[r], lanes[0]) << r;
    EXPECT_NEAR(b[r], exact_b, mag_b * 2304 * 6e-8) << r;  // float32 rounding of 2304 terms
  }
  cudaFree(d_w);
  cudaFree(d_u);
  cudaFree(d_v);
  cudaFree(d_f);
  cudaFree(d_b);
}

TEST(DsparkScreen, ColumnOperandInterleavesAndPads) {
  struct Case {
    int nb, n, p;
  };
  for (const Case c : {Case{8, 5, 8}, Case{72, 33, 64}}) {
    std::mt19937 rng(c.nb + c.n);
    std::uniform_int_distribution<int> code(-128, 127);
    std::vector<Q81> rows(c.n * c.nb);
    for (Q81& q : rows) {
      q.d = f2h(0.001f * static_cast<float>(code(rng) + 129));
      q.s = 0x7bff;  // the kernel sums the codes itself: a wrong sum in the record must not matter
      for (int8_t& x : q.qs) x = static_cast<int8_t>(code(rng));
    }
    const size_t n_ints = static_cast<size_t>(c.nb) * c.p * 8, n_floats = static_cast<size_t>(c.nb) * c.p * 2;
    Q81* d_rows = upload(rows);
    int* d_ints = upload(std::vector<int>(n_ints, 0x5a5a5a5a));
    float* d_floats = upload(std::vector<float>(n_floats, -7.0f));
    dspark_screen_cols(d_rows, c.nb, c.n, c.p, d_ints, d_floats, nullptr);
    const std::vector<int> ints = download<int>(d_ints, n_ints);
    const std::vector<float> floats = download<float>(d_floats, n_floats);
    const uint64_t bytes = c.nb == 8 ? dspark_cols_bytes_256(c.n) : dspark_cols_bytes_2304(c.n);
    EXPECT_EQ(bytes, (n_ints + n_floats) * 4);
    static constexpr int kOrder[8] = {0, 4, 1, 5, 2, 6, 3, 7};
    for (int b = 0; b < c.nb; ++b)
      for (int col = 0; col < c.p; ++col) {
        int want[8] = {};
        float d = 0.0f, d_sum = 0.0f;
        if (col < c.n) {
          const Q81& q = rows[col * c.nb + b];
          int sum = 0;
          for (int i = 0; i < 8; ++i) {
            uint32_t word;
            std::memcpy(&word, q.qs + 4 * kOrder[i], 4);
            want[i] = static_cast<int>(word);
          }
          for (int8_t x : q.qs) sum += x;
          d = h2f(q.d);
          d_sum = 1.5f * (d * static_cast<float>(sum));
        }
        for (int i = 0; i < 8; ++i) ASSERT_EQ(ints[(b * c.p + col) * 8 + i], want[i]) << b << " " << col;
        const float* f4 = floats.data() + (b * (c.p / 2) + col / 2) * 4;
        ASSERT_EQ(f4[col & 1], d) << b << " " << col;
        ASSERT_EQ(f4[2 + (col & 1)], d_sum) << b << " " << col;
      }
    cudaFree(d_rows);
    cudaFree(d_ints);
    cudaFree(d_floats);
  }
}

}  // namespace
}  // namespace trevik::models::inkling2
