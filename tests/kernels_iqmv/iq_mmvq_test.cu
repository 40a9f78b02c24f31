// The IQ product against a scalar model of its lane walk and butterfly (bit for bit) and the CPU
// dequantizers (within quantization error); column groups; the fatal report.
#include <gtest/gtest.h>

#include <cmath>

#include "../kernels_experts/support.h"
#include "kernels/cpu/block_format.h"
#include "kernels/iqmv/iq_mmvq.h"

namespace trevik::kernels {
namespace {

using test::bits;

template <int T>
void unit1(const uint8_t* blk, int u, const block_q8_1* col, float& acc) {
  const block_q8_1* cols[1] = {col};
  unit_dot<T, 1>(blk, u, cols, &acc, lattice<T>());
}

void model_unit(int t, const uint8_t* blk, int u, const block_q8_1* col, float& acc) {
  switch (t) {
    case 7:
      return unit1<7>(blk, u, col, acc);
    case 16:
      return unit1<16>(blk, u, col, acc);
    case 17:
      return unit1<17>(blk, u, col, acc);
    case 19:
      return unit1<19>(blk, u, col, acc);
    case 21:
      return unit1<21>(blk, u, col, acc);
    case 29:
      return unit1<29>(blk, u, col, acc);
    default:
      return unit1<46>(blk, u, col, acc);
  }
}

// Lane l sums units l, l + 32, ...; the lanes are reduced by a butterfly.
float model(int t, const std::vector<uint8_t>& w, int n_in, int r, const block_q8_1* col) {
  const int units = block_units(t), nb = n_in / block_values(t);
  const size_t rb = static_cast<size_t>(nb) * block_bytes_of(t);
  float lanes[32];
  for (int l = 0; l < 32; ++l) {
    float acc = 0.0f;
    for (int k = l; k < nb * units; k += 32) {
      const int b = k / units;
      model_unit(t, w.data() + r * rb + static_cast<size_t>(b) * block_bytes_of(t), k % units,
                 col + b * (block_values(t) / 32), acc);
    }
    lanes[l] = acc;
  }
  for (int off = 16; off >= 1; off /= 2) {
    float next[32];
    for (int l = 0; l < 32; ++l) next[l] = lanes[l] + lanes[l ^ off];
    std::memcpy(lanes, next, sizeof lanes);
  }
  return lanes[0];
}

struct Case {
  int type, n_in, n_out, ncols;
};

TEST(IqMmvq, MatchesModelAndReference) {
  std::mt19937 rng(21);
  for (const Case c : {Case{7, 64, 5, 1}, Case{16, 512, 5, 3}, Case{17, 256, 3, 12}, Case{19, 256, 2, 5},
                       Case{21, 512, 3, 8}, Case{29, 256, 5, 2}, Case{46, 256, 3, 7}}) {
    const int nb = c.n_in / block_values(c.type);
    const auto w = test::weights(c.type, static_cast<size_t>(nb) * c.n_out, rng);
    const auto x = test::random_q8_1(static_cast<size_t>(c.ncols) * c.n_in / 32, rng);
    uint8_t* dw = test::to_device(w);
    block_q8_1* dx = test::to_device(x);
    float* dy = test::to_device(std::vector<float>(c.n_out * c.ncols, 3.0f));
    EXPECT_EQ(0, iq_mmvq(c.type, dw, dx, dy, c.n_in, c.n_out, c.ncols, nullptr));
    ASSERT_EQ(cudaSuccess, cudaDeviceSynchronize());
    const auto y = test::from_device(dy, c.n_out * c.ncols);
    const size_t rb = static_cast<size_t>(nb) * block_bytes_of(c.type);
    for (int r = 0; r < c.n_out; ++r) {
      std::vector<float> wr(c.n_in);
      cpu::block_format(static_cast<cpu::ggml_type>(c.type))->to_float(w.data() + r * rb, wr.data(), c.n_in);
      for (int col = 0; col < c.ncols; ++col) {
        const block_q8_1* xc = x.data() + static_cast<size_t>(col) * (c.n_in / 32);
        const float got = y[col * c.n_out + r];
        EXPECT_EQ(bits(model(c.type, w, c.n_in, r, xc)), bits(got)) << c.type << " " << r << " " << col;
        double ref = 0.0, mag = 0.0;
        for (int i = 0; i < c.n_in; ++i) {
          const double a = cpu::half_to_float(xc[i / 32].d) * xc[i / 32].qs[i % 32];
          ref += wr[i] * a;
          mag += std::fabs(wr[i] * a);
        }
        EXPECT_NEAR(ref, got, 1e-4 * mag + 1e-5) << c.type << " " << r << " " << col;
      }
    }
    cudaFree(dw);
    cudaFree(dx);
    cudaFree(dy);
  }
}

TEST(IqMmvq, NoColumnsWritesNothing) {
  float* dy = test::to_device(std::vector<float>(4, 3.0f));
  EXPECT_EQ(0, iq_mmvq(16, dy, reinterpret_cast<const block_q8_1*>(dy), dy, 256, 4, 0, nullptr));
  ASSERT_EQ(cudaSuccess, cudaDeviceSynchronize());
  for (float v : test::from_device(dy, 4)) EXPECT_EQ(3.0f, v);
  cudaFree(dy);
}

TEST(IqMmvqDeathTest, UnsupportedTypeEndsTheProcess) {
  for (int t : {14, 9, 47})
    EXPECT_EXIT(iq_mmvq(t, nullptr, nullptr, nullptr, 256, 1, 1, nullptr), ::testing::ExitedWithCode(1),
                "trevik: error: iq_mmvq: type " + std::to_string(t) + " is not supported");
}

}  // namespace
}  // namespace trevik::kernels
