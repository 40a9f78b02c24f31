// Q6_K: the staged kernel on a card with few multiprocessors, the choice of it, and the product
// over a list of rows.
#include <gtest/gtest.h>

#include "hostcuda/testing.h"
#include "kernels/mmvq/mmvq_internal.h"
#include "platform/device_caches.h"
#include "support.h"

namespace trevik::kernels {
namespace {

using test::bits;

TEST(Q6K, StagedChoice) {
  EXPECT_TRUE(q6k_staged_taken(1792, 32, 2));
  EXPECT_FALSE(q6k_staged_taken(1792, 31, 2));
  EXPECT_FALSE(q6k_staged_taken(2048, 4096, 2));
  EXPECT_FALSE(q6k_staged_taken(1792, 4096, 0));
  EXPECT_TRUE(q6k_staged_taken(256, 2720, 170));
  EXPECT_FALSE(q6k_staged_taken(256, 2719, 170));
}

// A 2-SM card takes the staged kernel with 32 rows: each warp's lane l sums its slot of the
// row's blocks in order, then the lanes are reduced by a butterfly.
TEST(Q6K, StagedKernelOnATwoSmCard) {
  hostcuda::configure_cards("sm120:sm2");
  platform::reset_device_caches();
  ASSERT_EQ(2, native_sm_count());
  std::mt19937 rng(51);
  test::Stream st;
  for (int ncols : {2, 5, 8}) {
    const int n_in = 768, n_out = 33, nb = n_in / 256;
    const auto w = test::matrix(14, n_in, n_out, rng);
    const auto xq = test::quantize_columns(cpu::test::random_floats(n_in * ncols, rng), n_in, ncols, st.s);
    uint8_t* dw = test::to_device(w);
    Q81Block* dx = test::to_device(xq);
    float* dy = test::to_device(std::vector<float>(n_out * ncols, 3.0f));
    native_mmvq(14, dw, dx, dy, n_in, n_out, ncols, st.s);
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(st.s));
    const auto y = test::from_device(dy, n_out * ncols);
    for (int c = 0; c < ncols; ++c)
      for (int r = 0; r < n_out; ++r) {
        float lanes[32];
        for (int l = 0; l < 32; ++l) {
          float acc = 0.0f;
          for (int b = 0; b < nb; ++b) {
            const Q81Block* col = xq.data() + c * (n_in / 32) + 8 * b;
            const Q81Block* cols[1] = {col};
            DotTraits<14>::unit<1>(w.data() + (static_cast<size_t>(r) * nb + b) * 210, l, cols, &acc);
          }
          lanes[l] = acc;
        }
        for (int off = 16; off >= 1; off /= 2) {
          float next[32];
          for (int l = 0; l < 32; ++l) next[l] = lanes[l] + lanes[l ^ off];
          std::memcpy(lanes, next, sizeof lanes);
        }
        EXPECT_EQ(bits(lanes[0]), bits(y[c * n_out + r])) << ncols << " " << c << " " << r;
      }
    cudaFree(dw);
    cudaFree(dx);
    cudaFree(dy);
  }
  hostcuda::configure_cards("");
  platform::reset_device_caches();
}

TEST(Q6K, RowsProductReadsTheListedRows) {
  std::mt19937 rng(52);
  test::Stream st;
  for (int n_in : {512, 1024}) {
    const int n_out = 6;
    const auto w = test::matrix(14, n_in, n_out, rng);
    const auto xq = test::quantize_columns(cpu::test::random_floats(n_in, rng), n_in, 1, st.s);
    const std::vector<int32_t> rows = {5, 0, 3, 3, 1};
    uint8_t* dw = test::to_device(w);
    Q81Block* dx = test::to_device(xq);
    int32_t* dr = test::to_device(rows);
    float* all = test::to_device(std::vector<float>(n_out));
    float* listed = test::to_device(std::vector<float>(rows.size()));
    native_q6_k_mmvq(dw, dx, all, n_in, n_out, 1, st.s);
    native_q6_k_mmvq_rows(dw, dr, dx, listed, n_in, static_cast<int>(rows.size()), st.s);
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(st.s));
    const auto a = test::from_device(all, n_out), l = test::from_device(listed, rows.size());
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(bits(a[rows[i]]), bits(l[i])) << n_in << " " << i;
    cudaFree(dw);
    cudaFree(dx);
    cudaFree(dr);
    cudaFree(all);
    cudaFree(listed);
  }
}

}  // namespace
}  // namespace trevik::kernels
