// Dense fp16 rows from quantized rows against the CPU reference dequantizers after fp16
// rounding; both store forms; the routing to the IQ expander; the fatal reports.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "../kernels_experts/support.h"
#include "kernels/cpu/block_format.h"
#include "kernels/dequant/dequant_bf16.h"

namespace trevik::kernels {
namespace {

int values_of(int t) {
  return t == 2 ? 32 : block_values(t);
}

std::vector<uint8_t> weights_of(int t, int64_t n, std::mt19937& rng) {
  if (t != 2) return test::weights(t, static_cast<size_t>(n / values_of(t)), rng);
  std::vector<uint8_t> w(n / 32 * 18);
  std::uniform_int_distribution<int> byte(0, 255);
  for (auto& b : w) b = static_cast<uint8_t>(byte(rng));
  for (size_t k = 0; k < w.size() / 18; ++k) cpu::test::put_half(w.data() + 18 * k, 0.01f + 0.001f * (k % 7));
  return w;
}

std::vector<float> reference(int t, const uint8_t* w, int64_t n) {
  std::vector<float> out(n);
  if (t == 2) {
    for (int64_t b = 0; b < n / 32; ++b) {
      uint16_t h;
      std::memcpy(&h, w + 18 * b, 2);
      const float d = cpu::half_to_float(h);
      for (int j = 0; j < 16; ++j) {
        out[32 * b + j] = d * static_cast<float>((w[18 * b + 2 + j] & 15) - 8);
        out[32 * b + 16 + j] = d * static_cast<float>((w[18 * b + 2 + j] >> 4) - 8);
      }
    }
    return out;
  }
  cpu::block_format(static_cast<cpu::ggml_type>(t))->to_float(w, out.data(), n);
  return out;
}

// Rows 1 and 2 of a 3-row matrix, to an aligned buffer and to one 2 bytes past 16.
TEST(Dequant, RowsMatchTheReferenceInBothStoreForms) {
  std::mt19937 rng(41);
  for (int t : {2, 6, 7, 8, 11, 12, 13, 14, 20, 23, 42, 10, 16, 17, 18, 19, 21, 22, 29, 39, 46}) {
    const int64_t ncols = 512, rows = 3, row0 = 1, nrows = 2;
    const auto w = weights_of(t, rows * ncols, rng);
    const auto ref = reference(t, w.data(), rows * ncols);
    uint8_t* dw = test::to_device(w);
    H16* buf = nullptr;
    cudaMalloc(&buf, 2 * (nrows * ncols + 8));
    for (int offset : {0, 1}) {
      H16* out = buf + offset;
      dequant_rows(t, dw, row0, nrows, ncols, out, nullptr);
      ASSERT_EQ(cudaSuccess, cudaDeviceSynchronize());
      std::vector<uint16_t> h(nrows * ncols);
      cudaMemcpy(h.data(), out, h.size() * 2, cudaMemcpyDeviceToHost);
      for (int64_t k = 0; k < nrows * ncols; ++k) {
        const float want = ref[row0 * ncols + k];
        if (t == 7) {  // d x q + m fused: one fp32 rounding apart before the fp16 rounding
          EXPECT_NEAR(want, cpu::half_to_float(h[k]), std::fabs(want) * 1e-3f + 1e-7f) << t << " " << k;
        } else {
          EXPECT_EQ(cpu::float_to_half(want), h[k]) << t << " " << offset << " " << k;
        }
      }
    }
    cudaFree(dw);
    cudaFree(buf);
  }
}

TEST(Dequant, Q2_0CodesStandForMinusOneToTwo) {
  std::vector<uint8_t> w(18, 0);
  cpu::test::put_half(w.data(), 1.0f);
  w[2] = 0b11100100;  // codes 0, 1, 2, 3
  uint8_t* dw = test::to_device(w);
  H16* out = nullptr;
  cudaMalloc(&out, 128);
  dequant(42, dw, 0, 1, 64, out, nullptr);
  cudaDeviceSynchronize();
  std::vector<uint16_t> h(4);
  cudaMemcpy(h.data(), out, 8, cudaMemcpyDeviceToHost);
  EXPECT_EQ(-1.0f, cpu::half_to_float(h[0]));
  EXPECT_EQ(0.0f, cpu::half_to_float(h[1]));
  EXPECT_EQ(1.0f, cpu::half_to_float(h[2]));
  EXPECT_EQ(2.0f, cpu::half_to_float(h[3]));
  cudaFree(dw);
  cudaFree(out);
}

TEST(DequantDeathTest, UnsupportedShapesAndTypesEndTheProcess) {
  EXPECT_EXIT(dequant(42, nullptr, 0, 2, 96, nullptr, nullptr), ::testing::ExitedWithCode(1),
              "trevik: error: dequant: unsupported type 42 or shape 2 x 96");
  EXPECT_EXIT(dequant(12, nullptr, 0, 0, 256, nullptr, nullptr), ::testing::ExitedWithCode(1),
              "trevik: error: dequant: unsupported type 12 or shape 0 x 256");
  EXPECT_EXIT(dequant(12, nullptr, 0, 1, 0, nullptr, nullptr), ::testing::ExitedWithCode(1),
              "trevik: error: dequant: unsupported type 12 or shape 1 x 0");
  EXPECT_EXIT(dequant_rows(40, nullptr, 0, 1, 256, nullptr, nullptr), ::testing::ExitedWithCode(1),
              "trevik: error: dequant: unsupported type 40 or shape 1 x 256");
  EXPECT_EXIT(dequant_rows(16, nullptr, 0, 2, 128, nullptr, nullptr), ::testing::ExitedWithCode(1),
              "trevik: error: dequant: unsupported type 16 or shape 2 x 128");
}

}  // namespace
}  // namespace trevik::kernels
