// Int8-row products against a scalar model of their order, the several-matrix launch, and the
// fused SwiGLU form against quantize-then-product.
#include <gtest/gtest.h>

#include <stdexcept>

#include "support.h"

namespace trevik::kernels {
namespace {

using test::bits;

// n_out rows of n_in int8 values, then n_out fp32 scales.
std::vector<uint8_t> i8_matrix(int n_in, int n_out, std::mt19937& rng) {
  std::vector<uint8_t> w(static_cast<size_t>(n_out) * (n_in + 4));
  std::uniform_int_distribution<int> q(-127, 127);
  std::uniform_real_distribution<float> s(0.001f, 0.01f);
  for (size_t i = 0; i < static_cast<size_t>(n_out) * n_in; ++i) w[i] = static_cast<uint8_t>(q(rng));
  for (int r = 0; r < n_out; ++r) {
    const float v = s(rng);
    std::memcpy(w.data() + static_cast<size_t>(n_out) * n_in + 4 * r, &v, 4);
  }
  return w;
}

// The kernel's order: per block the exact 32-value dot; four accumulators sum blocks j, j + 4, j + 8,
// j + 12 of each 512-value chunk; ((lane 0 + 1) + (lane 2 + 3)) times the row scale.
float i8_model(const std::vector<uint8_t>& w, int n_in, int n_out, int r, const Q81Block* col) {
  const auto* q = reinterpret_cast<const int8_t*>(w.data()) + static_cast<size_t>(r) * n_in;
  float acc[4] = {0, 0, 0, 0};
  for (int chunk = 0; chunk < n_in / 512; ++chunk)
    for (int j = 0; j < 4; ++j)
      for (int s = 0; s < 4; ++s) {
        const int blk = 16 * chunk + j + 4 * s;
        int dot = 0;
        for (int k = 0; k < 32; ++k) dot += q[32 * blk + k] * col[blk].qs[k];
        acc[j] = std::fmaf(cpu::half_to_float(col[blk].d), static_cast<float>(dot), acc[j]);
      }
  float scale;
  std::memcpy(&scale, w.data() + static_cast<size_t>(n_out) * n_in + 4 * r, 4);
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) * scale;
}

TEST(Int8Rows, GemvMatchesTheModel) {
  test::Stream st;
  std::mt19937 rng(8);
  for (int ncols : {1, 2, 3}) {
    const int n_in = 1024, n_out = 6;
    const auto w = i8_matrix(n_in, n_out, rng);
    const auto xq = test::quantize_columns(cpu::test::random_floats(n_in * ncols, rng), n_in, ncols, st.s);
    uint8_t* dw = test::to_device(w);
    Q81Block* dx = test::to_device(xq);
    float* dy = test::to_device(std::vector<float>(n_out * ncols, 5.0f));
    native_mmvq(kInt8RowType, dw, dx, dy, n_in, n_out, ncols, st.s);
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(st.s));
    const auto y = test::from_device(dy, n_out * ncols);
    for (int c = 0; c < ncols; ++c)
      for (int r = 0; r < n_out; ++r)
        EXPECT_EQ(bits(i8_model(w, n_in, n_out, r, xq.data() + c * (n_in / 32))), bits(y[c * n_out + r]))
            << ncols << " " << c << " " << r;
    cudaFree(dw);
    cudaFree(dx);
    cudaFree(dy);
  }
}

TEST(Int8Rows, SeveralMatricesShareTheInput) {
  test::Stream st;
  std::mt19937 rng(10);
  const int n_in = 512;
  const auto a = i8_matrix(n_in, 3, rng), b = i8_matrix(n_in, 5, rng);
  const auto xq = test::quantize_columns(cpu::test::random_floats(n_in * 2, rng), n_in, 2, st.s);
  uint8_t* da = test::to_device(a);
  uint8_t* db = test::to_device(b);
  Q81Block* dx = test::to_device(xq);
  float* ya = test::to_device(std::vector<float>(6));
  float* yb = test::to_device(std::vector<float>(10));
  const I8RowMatrix mats[2] = {{reinterpret_cast<int8_t*>(da), ya, 3},
                               {reinterpret_cast<int8_t*>(db), yb, 5}};
  native_i8row_mmvq_multi(mats, 2, dx, n_in, 2, st.s);
  ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(st.s));
  const auto ha = test::from_device(ya, 6), hb = test::from_device(yb, 10);
  for (int c = 0; c < 2; ++c) {
    for (int r = 0; r < 3; ++r)
      EXPECT_EQ(bits(i8_model(a, n_in, 3, r, xq.data() + c * 16)), bits(ha[c * 3 + r]));
    for (int r = 0; r < 5; ++r)
      EXPECT_EQ(bits(i8_model(b, n_in, 5, r, xq.data() + c * 16)), bits(hb[c * 5 + r]));
  }
  EXPECT_THROW(native_i8row_mmvq_multi(mats, 0, dx, n_in, 2, st.s), std::invalid_argument);
  EXPECT_THROW(native_i8row_mmvq_multi(mats, 4, dx, n_in, 2, st.s), std::invalid_argument);
  const I8RowMatrix odd[1] = {{reinterpret_cast<int8_t*>(da + 4), ya, 3}};
  try {
    native_i8row_mmvq_multi(odd, 1, dx, n_in, 2, st.s);
    ADD_FAILURE() << "misaligned rows accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("native MMVQ: int8 rows must be 16-byte aligned", e.what());
  }
  cudaFree(da);
  cudaFree(db);
  cudaFree(dx);
  cudaFree(ya);
  cudaFree(yb);
}

TEST(Int8Rows, FusedSwigluDownEqualsQuantizeThenProduct) {
  test::Stream st;
  std::mt19937 rng(12);
  for (int ncols : {1, 3}) {
    const int n = 1024, n_out = 7;
    const auto w = i8_matrix(n, n_out, rng);
    float* dg = test::to_device(cpu::test::random_floats(n * ncols, rng));
    float* du = test::to_device(cpu::test::random_floats(n * ncols, rng));
    uint8_t* dw = test::to_device(w);
    auto* w8 = reinterpret_cast<const int8_t*>(dw);
    Q81Block* dq = test::to_device(std::vector<Q81Block>(ncols * n / 32));
    float* fused = test::to_device(std::vector<float>(n_out * ncols));
    float* separate = test::to_device(std::vector<float>(n_out * ncols));
    ASSERT_TRUE(native_i8row_swiglu_down_ok(n, ncols, w8));
    native_i8row_swiglu_down(dg, du, w8, fused, n, n_out, ncols, st.s);
    native_swiglu_quantize_q8_1(dg, du, dq, n, ncols, st.s);
    const I8RowMatrix m{w8, separate, n_out};
    native_i8row_mmvq_multi(&m, 1, dq, n, ncols, st.s);
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(st.s));
    const auto a = test::from_device(fused, n_out * ncols), b = test::from_device(separate, n_out * ncols);
    for (int i = 0; i < n_out * ncols; ++i) EXPECT_EQ(bits(b[i]), bits(a[i])) << ncols << " " << i;
    cudaFree(dg);
    cudaFree(du);
    cudaFree(dw);
    cudaFree(dq);
    cudaFree(fused);
    cudaFree(separate);
  }
}

TEST(Int8Rows, FusedRangeIsRefused) {
  test::Stream st;
  int8_t* w = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&w, 1 << 16));
  float* f = reinterpret_cast<float*>(w);
  const char* range =
      "native_i8row_swiglu_down: 1 to 3 columns of a multiple of 512 up to 8192, aligned rows";
  for (int n : {8704, 1000, 0}) {
    EXPECT_FALSE(native_i8row_swiglu_down_ok(n, 1, w)) << n;
    try {
      native_i8row_swiglu_down(f, f, w, f, n, 4, 1, st.s);
      ADD_FAILURE() << n;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(range, e.what());
    }
  }
  EXPECT_FALSE(native_i8row_swiglu_down_ok(512, 4, w));
  EXPECT_FALSE(native_i8row_swiglu_down_ok(512, 1, w + 4));
  EXPECT_THROW(native_i8row_swiglu_down(f, f, nullptr, f, 512, 4, 1, st.s), std::invalid_argument);
  cudaFree(w);
}

}  // namespace
}  // namespace trevik::kernels
