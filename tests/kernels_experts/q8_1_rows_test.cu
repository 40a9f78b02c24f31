// The q8_1 row quantizers and the activation entries kernels.
#include <gtest/gtest.h>

#include <cmath>

#include "kernels/experts/q8_1_rows.h"
#include "support.h"
#include "trevik/kernels/launch.h"

namespace trevik::kernels {
namespace {

float d_of(const block_q8_1& b) {
  return cpu::half_to_float(b.d);
}
float s_of(const block_q8_1& b) {
  return cpu::half_to_float(b.s);
}

std::vector<block_q8_1> quantize(const std::vector<float>& x, int64_t rows, int64_t width) {
  float* dx = test::to_device(x);
  block_q8_1* out = nullptr;
  EXPECT_EQ(cudaSuccess, cudaMalloc(&out, x.size() / 32 * sizeof(block_q8_1)));
  quantize_q8_1_rows(dx, rows, width, out, nullptr);
  EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
  auto r = test::from_device(out, x.size() / 32);
  cudaFree(dx);
  cudaFree(out);
  return r;
}

TEST(Q8_1Rows, BlockRules) {
  std::vector<float> x(96, 0.0f);
  // Block 1: largest magnitude 127, halves round away from zero.
  x[32] = 127.0f;
  x[33] = 2.5f;
  x[34] = -2.5f;
  x[35] = 1.49f;
  // Block 2: 1e7 saturates d.
  x[64] = 1e7f;
  x[65] = -3.0f;
  x[66] = 1e5f;
  const auto b = quantize(x, 3, 32);
  EXPECT_EQ(0.0f, d_of(b[0]));
  EXPECT_EQ(0.0f, s_of(b[0]));
  for (int8_t q : b[0].qs) EXPECT_EQ(0, q);
  EXPECT_EQ(1.0f, d_of(b[1]));
  EXPECT_EQ(127, b[1].qs[0]);
  EXPECT_EQ(3, b[1].qs[1]);
  EXPECT_EQ(-3, b[1].qs[2]);
  EXPECT_EQ(1, b[1].qs[3]);
  EXPECT_EQ(0, b[1].qs[4]);
  EXPECT_EQ(cpu::half_to_float(cpu::float_to_half(127.0f + 1.49f)), s_of(b[1]));
  EXPECT_EQ(65504.0f, d_of(b[2]));
  EXPECT_EQ(127, b[2].qs[0]);
  EXPECT_EQ(0, b[2].qs[1]);
  EXPECT_EQ(2, b[2].qs[2]);         // 1e5 / 65504 = 1.53
  EXPECT_EQ(65504.0f, s_of(b[2]));  // the sum saturates with its sign
}

TEST(Q8_1Rows, RandomRowsDequantizeWithinHalfAStep) {
  std::mt19937 rng(3);
  const auto x = cpu::test::random_floats(4 * 256, rng);
  const auto b = quantize(x, 4, 256);
  for (size_t i = 0; i < x.size(); ++i) {
    const block_q8_1& blk = b[i / 32];
    EXPECT_NEAR(x[i], d_of(blk) * blk.qs[i % 32], d_of(blk) * 0.5f + 1e-3f * std::fabs(x[i])) << i;
  }
}

TEST(Q8_1Rows, NothingToDoAndTheCopyAlone) {
  quantize_q8_1_rows(nullptr, 0, 256, nullptr, nullptr);
  quantize_q8_1_rows_copy(nullptr, 0, 256, nullptr, nullptr, nullptr, 0, nullptr);
  EXPECT_EQ(cudaSuccess, cudaGetLastError());
  const std::vector<uint32_t> src = {1, 2, 3, 4, 5};
  uint32_t* dsrc = test::to_device(src);
  uint32_t* ddst = test::to_device(std::vector<uint32_t>(6, 9));
  quantize_q8_1_rows_copy(nullptr, 0, 256, nullptr, dsrc, ddst, 5, nullptr);
  CUDA_OK(cudaDeviceSynchronize());
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5, 9}), test::from_device(ddst, 6));
  // Quantizing and copying in one launch.
  std::mt19937 rng(4);
  const auto x = cpu::test::random_floats(64, rng);
  float* dx = test::to_device(x);
  block_q8_1* out = nullptr;
  CUDA_OK(cudaMalloc(&out, 2 * sizeof(block_q8_1)));
  quantize_q8_1_rows_copy(dx, 2, 32, out, dsrc, ddst, 3, nullptr);
  CUDA_OK(cudaDeviceSynchronize());
  const auto both = test::from_device(out, 2);
  const auto alone = quantize(x, 1, 64);
  EXPECT_EQ(0, std::memcmp(both.data(), alone.data(), 2 * sizeof(block_q8_1)));
  cudaFree(dsrc);
  cudaFree(ddst);
  cudaFree(dx);
  cudaFree(out);
}

TEST(Q8_1RowsDeathTest, PartialBlocksAreRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(quantize_q8_1_rows(nullptr, 3, 11, nullptr, nullptr), ::testing::ExitedWithCode(1),
              "trevik: error: quantize_q8_1_rows: 33 values are not whole q8_1 blocks");
  EXPECT_EXIT(quantize_q8_1_rows_copy(nullptr, 1, 40, nullptr, nullptr, nullptr, 0, nullptr),
              ::testing::ExitedWithCode(1), "quantize_q8_1_rows_copy: 40 values");
}

// ---- entries kernels ---------------------------------------------------------------------

enum class Gate { plain, clamp, softcap, gelu };

double activation(Gate kind, double g, double u, float a, float b) {
  switch (kind) {
    case Gate::plain:
      return g / (1 + std::exp(-g)) * u;
    case Gate::clamp: {
      const double gc = std::min<double>(g, a), uc = std::max<double>(std::min<double>(u, a), -a);
      return gc / (1 + std::exp(-gc)) * uc;
    }
    case Gate::softcap: {
      const double G = a > 0 ? a * std::tanh(g / a) : g, U = b > 0 ? b * std::tanh(u / b) : u;
      return G / (1 + std::exp(-g)) * U;
    }
    case Gate::gelu:
      return 0.5 * g * (1 + std::tanh(0.7978845834732056 * (g + 0.044715 * g * g * g))) * u;
  }
  return 0;
}

struct EntriesCase {
  Gate kind;
  float a, b;
  int n_ff, width;
};

// Runs one entries kernel over entries 1 .. 4 of a 6-entry buffer (groups {1, 3, 5}).
std::vector<block_q8_1> run_entries(const EntriesCase& c, const std::vector<float>& gate,
                                    const std::vector<float>& up, int32_t count) {
  const int entries = 6;
  const std::vector<int32_t> starts = {1, 3, 5};
  float* dg = test::to_device(gate);
  float* du = test::to_device(up);
  int32_t* ds = test::to_device(starts);
  int32_t* dc = test::to_device(std::vector<int32_t>{count});
  const size_t blocks = static_cast<size_t>(entries * c.width / 32);
  std::vector<block_q8_1> fill(blocks);
  std::memset(fill.data(), 0x5a, blocks * sizeof(block_q8_1));
  block_q8_1* out = test::to_device(fill);
  const EntriesGate gates[] = {EntriesGate::swiglu, EntriesGate::clamp, EntriesGate::softcap,
                               EntriesGate::gelu};
  const EntriesArgs args{dg, du, ds, dc, c.n_ff, c.width, c.a, c.a, c.b, out};
  // Two blocks, fewer threads than values: the grid strides. The softcap kernel runs plainly.
  launch_activation_entries(gates[static_cast<int>(c.kind)], c.kind != Gate::softcap, 2, args, nullptr);
  const cudaError_t e = cudaGetLastError();
  EXPECT_EQ(cudaSuccess, e);
  EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
  auto r = test::from_device(out, blocks);
  cudaFree(dg);
  cudaFree(du);
  cudaFree(ds);
  cudaFree(dc);
  cudaFree(out);
  return r;
}

TEST(EntriesKernels, EveryVariantQuantizesItsActivation) {
  const EntriesCase cases[] = {
      {Gate::plain, 0, 0, 288, 288},   {Gate::clamp, 7, 0, 288, 288},   {Gate::softcap, 30, 0, 288, 288},
      {Gate::softcap, 0, 5, 288, 288}, {Gate::softcap, 3, 2, 288, 288}, {Gate::softcap, 0, 0, 288, 288},
      {Gate::gelu, 0, 0, 288, 288},    {Gate::gelu, 0, 0, 96, 128},
  };
  std::mt19937 rng(8);
  for (const EntriesCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind) * 1000 + c.n_ff + c.a);
    std::vector<float> gate = cpu::test::random_floats(static_cast<size_t>(6 * c.n_ff), rng);
    std::vector<float> up = cpu::test::random_floats(static_cast<size_t>(6 * c.n_ff), rng);
    for (auto& v : gate) v *= 6.0f;
    for (auto& v : up) v *= 6.0f;
    const auto out = run_entries(c, gate, up, 2);
    for (int e = 0; e < 6; ++e) {
      for (int j = 0; j < c.width; ++j) {
        const block_q8_1& b = out[static_cast<size_t>((e * c.width + j) / 32)];
        if (e < 1 || e >= 5) {  // outside the groups: untouched
          ASSERT_EQ(0x5a5a, b.d) << e;
          continue;
        }
        const double want = j < c.n_ff ? activation(c.kind, gate[static_cast<size_t>(e * c.n_ff + j)],
                                                    up[static_cast<size_t>(e * c.n_ff + j)], c.a, c.b)
                                       : 0.0;
        const float got = d_of(b) * b.qs[j % 32];
        // Half a step, and the fp16 rounding of d over up to 127 steps.
        ASSERT_NEAR(want, got, d_of(b) * (0.5 + 127.0 / 2048) + 1e-4 * std::fabs(want) + 1e-6)
            << e << " " << j;
        if (j >= c.n_ff) {
          ASSERT_EQ(0, b.qs[j % 32]);
        }
      }
    }
  }
}

TEST(EntriesKernels, LimitAndSoftcapAndPadding) {
  // Limit 7: gate 10 becomes 7, up -9 becomes -7, gate -10 stays.
  std::vector<float> gate(6 * 32, 0.0f), up(6 * 32, 1.0f);
  gate[32] = 10.0f;
  up[32] = -9.0f;
  gate[33] = -10.0f;
  up[33] = 1.0f;
  const auto out = run_entries({Gate::clamp, 7, 0, 32, 32}, gate, up, 2);
  const double v0 = 7.0 / (1 + std::exp(-7.0)) * -7.0;
  EXPECT_NEAR(v0, d_of(out[1]) * out[1].qs[0], 127.0 * d_of(out[1]) / 2048);
  EXPECT_EQ(-127, out[1].qs[0]);
  EXPECT_NEAR(-10.0 / (1 + std::exp(10.0)), d_of(out[1]) * out[1].qs[1], d_of(out[1]));
  // GELU padding: n_ff 96, width 128: entry 1's values 96 .. 127 are 0 and its row starts at block 4.
  std::vector<float> g2(6 * 96, 1.0f), u2(6 * 96, 1.0f);
  const auto gelu = run_entries({Gate::gelu, 0, 0, 96, 128}, g2, u2, 2);
  EXPECT_EQ(0.0f, d_of(gelu[7]));
  EXPECT_EQ(0.0f, s_of(gelu[7]));
  EXPECT_NE(0.0f, d_of(gelu[4]));
  EXPECT_NEAR(0.8411920071, d_of(gelu[4]) * gelu[4].qs[0], 0.004);
}

TEST(EntriesKernels, NoGroupsWriteNothing) {
  std::vector<float> gate(6 * 32, 1.0f), up(6 * 32, 1.0f);
  const auto out = run_entries({Gate::plain, 0, 0, 32, 32}, gate, up, 0);
  for (const auto& b : out) ASSERT_EQ(0x5a5a, b.d);
}

}  // namespace
}  // namespace trevik::kernels
