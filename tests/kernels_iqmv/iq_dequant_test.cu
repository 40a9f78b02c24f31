// The expanders against the CPU reference dequantizers, value for value; the gate/up
// interleave; embedding rows with a near copy and ids outside the table; the fatal reports.
#include <gtest/gtest.h>

#include <cmath>

#include "../kernels_experts/support.h"
#include "kernels/cpu/block_format.h"
#include "kernels/iqmv/iq_dequant.h"

namespace trevik::kernels {
namespace {

using test::bits;

constexpr int kTypes[] = {6, 7, 8, 10, 11, 12, 13, 14, 16, 17, 18, 19, 20, 21, 22, 23, 29, 39, 40, 42, 46};

std::vector<float> reference(int t, const std::vector<uint8_t>& w, int64_t n) {
  std::vector<float> out(n);
  cpu::block_format(static_cast<cpu::ggml_type>(t))->to_float(w.data(), out.data(), n);
  return out;
}

std::vector<uint8_t> weights_of(int t, int64_t n, std::mt19937& rng) {
  return test::weights(t, static_cast<size_t>(n / block_values(t)), rng);
}

// Q5_1 fuses d x q + m into one rounding where the reference rounds twice.
void expect_value(int t, float ref, float got, int64_t k) {
  if (t == 7)
    EXPECT_NEAR(ref, got, std::fabs(ref) * 1.2e-7f + 1e-30f) << t << " " << k;
  else
    EXPECT_EQ(bits(ref), bits(got)) << t << " " << k << ": " << ref << " vs " << got;
}

TEST(IqDequant, EveryTypeMatchesTheReference) {
  std::mt19937 rng(31);
  const int64_t n = 512;
  for (int t : kTypes) {
    ASSERT_TRUE(iq_type_supported(t)) << t;
    const auto w = weights_of(t, n, rng);
    const auto ref = reference(t, w, n);
    uint8_t* dw = test::to_device(w);
    float* d32 = test::to_device(std::vector<float>(n));
    __half* d16 = nullptr;
    cudaMalloc(&d16, n * 2);
    iq_dequant_f32(t, dw, n, d32, nullptr);
    iq_dequant_f16(t, dw, n, d16, nullptr);
    ASSERT_EQ(cudaSuccess, cudaDeviceSynchronize());
    const auto f = test::from_device(d32, n);
    std::vector<uint16_t> h(n);
    cudaMemcpy(h.data(), d16, n * 2, cudaMemcpyDeviceToHost);
    for (int64_t k = 0; k < n; ++k) {
      expect_value(t, ref[k], f[k], k);
      EXPECT_EQ(cpu::float_to_half(t == 7 ? f[k] : ref[k]), h[k]) << t << " " << k;
    }
    cudaFree(dw);
    cudaFree(d32);
    cudaFree(d16);
  }
}

TEST(IqDequant, Bf16AndTheNvfp4TensorScale) {
  std::mt19937 rng(32);
  std::vector<uint16_t> bf(256);
  std::uniform_int_distribution<int> u(0, 0xffff);
  for (auto& v : bf) v = static_cast<uint16_t>(u(rng) & 0x7f7f);  // finite values
  uint16_t* dbf = test::to_device(bf);
  float* d32 = test::to_device(std::vector<float>(256));
  iq_dequant_f32(30, dbf, 256, d32, nullptr);
  cudaDeviceSynchronize();
  const auto f = test::from_device(d32, 256);
  for (int k = 0; k < 256; ++k) EXPECT_EQ(static_cast<uint32_t>(bf[k]) << 16, bits(f[k]));

  auto w = weights_of(40, 256, rng);
  w[0] = 0x7f;  // the first 16 values of block 0 are zero
  w[36 + 1] = 0xff;
  uint8_t* dw = test::to_device(w);
  __half *a = nullptr, *b = nullptr, *c = nullptr;
  cudaMalloc(&a, 512);
  cudaMalloc(&b, 512);
  cudaMalloc(&c, 512);
  float* one = test::to_device(std::vector<float>{1.0f});
  float* two = test::to_device(std::vector<float>{2.0f});
  iq_dequant_f16(40, dw, 256, a, nullptr, nullptr);
  iq_dequant_f16(40, dw, 256, b, nullptr, one);
  iq_dequant_f16(40, dw, 256, c, nullptr, two);
  cudaDeviceSynchronize();
  std::vector<uint16_t> ha(256), hb(256), hc(256);
  cudaMemcpy(ha.data(), a, 512, cudaMemcpyDeviceToHost);
  cudaMemcpy(hb.data(), b, 512, cudaMemcpyDeviceToHost);
  cudaMemcpy(hc.data(), c, 512, cudaMemcpyDeviceToHost);
  const auto ref = reference(40, w, 256);
  EXPECT_EQ(ha, hb);
  for (int k = 0; k < 256; ++k) {
    EXPECT_EQ(cpu::float_to_half(2.0f * ref[k]), hc[k]) << k;
    if (k < 16 || (k >= 80 && k < 96)) {
      EXPECT_EQ(0.0f, std::fabs(cpu::half_to_float(ha[k]))) << k;
    }
  }
  cudaFree(dbf);
  cudaFree(d32);
  cudaFree(dw);
  cudaFree(a);
  cudaFree(b);
  cudaFree(c);
  cudaFree(one);
  cudaFree(two);
}

TEST(IqDequant, GateAndUpRowsInterleave) {
  std::mt19937 rng(33);
  const int rows = 2;
  const int64_t n_in = 512;
  for (int up_type : {-1, 12}) {
    const int gt = 14, ut = up_type < 0 ? gt : up_type;
    const auto g = weights_of(gt, rows * n_in, rng), u = weights_of(ut, rows * n_in, rng);
    const auto rg = reference(gt, g, rows * n_in), ru = reference(ut, u, rows * n_in);
    uint8_t* dg = test::to_device(g);
    uint8_t* du = test::to_device(u);
    __half* d = nullptr;
    cudaMalloc(&d, 2 * rows * n_in * 2);
    iq_dequant_gu_f16(gt, dg, du, rows, n_in, d, nullptr, nullptr, up_type);
    ASSERT_EQ(cudaSuccess, cudaDeviceSynchronize());
    std::vector<uint16_t> h(2 * rows * n_in);
    cudaMemcpy(h.data(), d, h.size() * 2, cudaMemcpyDeviceToHost);
    for (int r = 0; r < rows; ++r)
      for (int64_t k = 0; k < n_in; ++k) {
        EXPECT_EQ(cpu::float_to_half(rg[r * n_in + k]), h[(2 * r) * n_in + k]) << r << " " << k;
        EXPECT_EQ(cpu::float_to_half(ru[r * n_in + k]), h[(2 * r + 1) * n_in + k]) << r << " " << k;
      }
    cudaFree(dg);
    cudaFree(du);
    cudaFree(d);
  }
}

TEST(IqDequant, EmbeddingRowsNearCopyAndIdsOutsideTheTable) {
  std::mt19937 rng(34);
  const int t = 12, rows = 4;
  const int64_t n_embd = 1280, row_bytes = n_embd / 256 * 144;
  const auto table = weights_of(t, rows * n_embd, rng);
  const auto near = weights_of(t, 2 * n_embd, rng);
  const auto rt = reference(t, table, rows * n_embd), rn = reference(t, near, 2 * n_embd);
  const std::vector<int32_t> ids = {1, 2, 3, 4, -1, 0};
  uint8_t* dt = test::to_device(table);
  uint8_t* dn = test::to_device(near);
  int32_t* di = test::to_device(ids);
  float* out = test::to_device(std::vector<float>(ids.size() * n_embd, 5.0f));
  iq_embed_rows(t, dt, row_bytes, rows, di, static_cast<int64_t>(ids.size()), n_embd, out, nullptr, dn, 2);
  ASSERT_EQ(cudaSuccess, cudaDeviceSynchronize());
  const auto o = test::from_device(out, ids.size() * n_embd);
  for (size_t i = 0; i < ids.size(); ++i)
    for (int64_t k = 0; k < n_embd; ++k) {
      const int id = ids[i];
      const float want = id < 0 || id >= rows ? 0.0f : id < 2 ? rn[id * n_embd + k] : rt[id * n_embd + k];
      EXPECT_EQ(bits(want), bits(o[i * n_embd + k])) << i << " " << k;
    }
  // No tokens: nothing is checked and nothing runs.
  iq_embed_rows(99, nullptr, 0, 0, nullptr, 0, 3, nullptr, nullptr);
  EXPECT_EQ(cudaSuccess, cudaGetLastError());
  cudaFree(dt);
  cudaFree(dn);
  cudaFree(di);
  cudaFree(out);
}

TEST(IqDequantDeathTest, BadArgumentsEndTheProcess) {
  EXPECT_EXIT(iq_dequant_f16(30, nullptr, 256, nullptr, nullptr), ::testing::ExitedWithCode(1),
              "trevik: error: iq_dequant_f16: bad arguments");
  EXPECT_EXIT(iq_dequant_f32(12, nullptr, 100, nullptr, nullptr), ::testing::ExitedWithCode(1),
              "trevik: error: iq_dequant_f32: bad arguments");
  EXPECT_EXIT(iq_dequant_gu_f16(12, nullptr, nullptr, 1, 512, nullptr, nullptr, nullptr, 30),
              ::testing::ExitedWithCode(1), "trevik: error: iq_dequant_gu_f16: type 12 / 30 / 512");
  EXPECT_EXIT(iq_embed_rows(3, nullptr, 0, 1, nullptr, 1, 256, nullptr, nullptr),
              ::testing::ExitedWithCode(1), "trevik: error: iq_embed_rows: bad arguments");
}

}  // namespace
}  // namespace trevik::kernels
