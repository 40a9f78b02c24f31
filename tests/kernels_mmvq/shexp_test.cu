// The Q6_K shared expert against the separate steps it fuses: quantize, gate and up products,
// SwiGLU quantize, down product, and the sigmoid of the gate dot.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "support.h"

namespace trevik::kernels {
namespace {

using test::bits;
using test::ftz;


// The gate dot over P lanes of pairs, summed per group of 32 lanes, then over the groups.
float gate_dot_model(const std::vector<uint16_t>& gw, const std::vector<float>& x, int P) {
  const int n = static_cast<int>(x.size());
  std::vector<float> lane(P, 0.0f);
  for (int v = 0; v < P; ++v)
    for (int p = v; p < n / 2; p += P) {
      float lo, hi;
      const uint32_t a = static_cast<uint32_t>(gw[2 * p]) << 16, b = static_cast<uint32_t>(gw[2 * p + 1])
                                                                     << 16;
      std::memcpy(&lo, &a, 4);
      std::memcpy(&hi, &b, 4);
      lane[v] = ftz(std::fmaf(lo, x[2 * p], lane[v]));
      lane[v] = ftz(std::fmaf(hi, x[2 * p + 1], lane[v]));
    }
  auto butterfly = [](std::vector<float> v) {
    for (int off = 16; off >= 1; off /= 2) {
      std::vector<float> next(32);
      for (int l = 0; l < 32; ++l) next[l] = ftz(v[l] + v[l ^ off]);
      v = next;
    }
    return v[0];
  };
  std::vector<float> groups(32, 0.0f);
  for (int k = 0; k < P / 32; ++k)
    groups[k] = butterfly(std::vector<float>(lane.begin() + 32 * k, lane.begin() + 32 * k + 32));
  return P == 32 ? groups[0] : butterfly(groups);
}

struct Shape {
  int n_in, n_ff, P;
};

TEST(SharedExpert, EqualsTheSeparateSteps) {
  std::mt19937 rng(61);
  test::Stream st;
  for (const Shape sh : {Shape{1024, 768, 256}, Shape{1280, 1024, 224}}) {
    ASSERT_EQ(sh.P, mmvf_block_threads(sh.n_in));
    const int n_in = sh.n_in, n_ff = sh.n_ff;
    const auto wg = test::matrix(14, n_in, n_ff, rng), wu = test::matrix(14, n_in, n_ff, rng);
    const auto wd = test::matrix(14, n_ff, n_in, rng);
    const auto x = cpu::test::random_floats(n_in, rng);
    std::vector<uint16_t> gw(n_in);
    for (int i = 0; i < n_in; ++i) {
      const float f = 0.05f * x[(i * 7) % n_in];
      uint32_t b;
      std::memcpy(&b, &f, 4);
      gw[i] = static_cast<uint16_t>(b >> 16);
    }
    float* dx = test::to_device(x);
    uint8_t *dwg = test::to_device(wg), *dwu = test::to_device(wu), *dwd = test::to_device(wd);
    uint16_t* dgw = test::to_device(gw);
    Q81Block* X = test::to_device(std::vector<Q81Block>(n_in / 32));
    Q81Block* A = test::to_device(std::vector<Q81Block>(n_ff / 32));
    float *g = test::to_device(std::vector<float>(n_ff)), *u = test::to_device(std::vector<float>(n_ff));
    float *g2 = test::to_device(std::vector<float>(n_ff)), *u2 = test::to_device(std::vector<float>(n_ff));
    float* logit = test::to_device(std::vector<float>(1));
    float *y = test::to_device(std::vector<float>(n_in, 4.0f)),
          *down = test::to_device(std::vector<float>(n_in));
    ASSERT_TRUE(native_shexp_q6k_ok(14, 14, 14, n_in, n_ff));
    shexp_q6k_multi(dx, X, dwg, dwu, dwd, dgw, g, u, logit, y, n_in, n_ff, st.s);
    native_q6_k_mmvq(dwg, X, g2, n_in, n_ff, 1, st.s);
    native_q6_k_mmvq(dwu, X, u2, n_in, n_ff, 1, st.s);
    native_swiglu_quantize_q8_1(g2, u2, A, n_ff, 1, st.s);
    native_q6_k_mmvq(dwd, A, down, n_ff, n_in, 1, st.s);
    ASSERT_EQ(cudaSuccess, cudaStreamSynchronize(st.s));
    const auto hg = test::from_device(g, n_ff), hg2 = test::from_device(g2, n_ff);
    const auto hu = test::from_device(u, n_ff), hu2 = test::from_device(u2, n_ff);
    for (int i = 0; i < n_ff; ++i) {
      ASSERT_EQ(bits(hg2[i]), bits(hg[i])) << i;
      ASSERT_EQ(bits(hu2[i]), bits(hu[i])) << i;
    }
    const float lg = test::from_device(logit, 1)[0];
    EXPECT_EQ(bits(gate_dot_model(gw, x, sh.P)), bits(lg));
    const float e = static_cast<float>(std::exp2(static_cast<double>(ftz(-lg * 1.4426950408889634f))));
    const float sig = static_cast<float>(1.0 / static_cast<double>(ftz(1.0f + e)));
    const auto hy = test::from_device(y, n_in), hd = test::from_device(down, n_in);
    for (int r = 0; r < n_in; ++r) EXPECT_EQ(bits(ftz(hd[r] * sig)), bits(hy[r])) << sh.n_in << " " << r;
    for (void* p : std::initializer_list<void*>{dx, dwg, dwu, dwd, dgw, X, A, g, u, g2, u2, logit, y, down})
      cudaFree(p);
  }
}

TEST(SharedExpert, ShapesAndChecks) {
  EXPECT_TRUE(native_shexp_q6k_ok(14, 14, 14, 1024, 512));
  EXPECT_TRUE(native_shexp_q6k_ok(14, 14, 14, 16384, 16384));
  EXPECT_TRUE(native_shexp_q6k_ok(14, 14, 14, 1280, 512));
  EXPECT_FALSE(native_shexp_q6k_ok(14, 14, 14, 768, 512));
  EXPECT_FALSE(native_shexp_q6k_ok(14, 14, 14, 16640, 512));
  EXPECT_FALSE(native_shexp_q6k_ok(14, 14, 14, 1024, 16640));
  EXPECT_FALSE(native_shexp_q6k_ok(12, 14, 14, 1024, 512));
  EXPECT_FALSE(native_shexp_q6k_ok(14, 13, 14, 1024, 512));
  EXPECT_FALSE(native_shexp_q6k_ok(14, 14, 8, 1024, 512));
  EXPECT_EQ(256, mmvf_block_threads(2048));
  EXPECT_EQ(224, mmvf_block_threads(1792));
  float* buf = nullptr;
  cudaMalloc(&buf, 64);
  auto* q = reinterpret_cast<Q81Block*>(buf);
  auto* h = reinterpret_cast<uint16_t*>(buf);
  test::Stream st;
  EXPECT_THROW(shexp_q6k_multi(buf, q, buf, nullptr, buf, h, buf, buf, buf, buf, 1024, 512, st.s),
               std::invalid_argument);
  try {
    shexp_q6k_multi(buf, nullptr, buf, buf, buf, h, buf, buf, buf, buf, 1024, 512, nullptr);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("native MMVQ requires an explicit non-null CUDA stream", e.what());
  }
  cudaFree(buf);
}

}  // namespace
}  // namespace trevik::kernels
