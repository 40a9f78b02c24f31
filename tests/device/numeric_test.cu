// Narrow floating-point formats and bit intrinsics, computed on the device.
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp4.h>
#include <cuda_fp8.h>
#include <trevik/kernels/launch.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common.h"

using trevik::kernels::launch;
using trevik::kernels::LaunchShape;

namespace {

struct Conv {
  unsigned short h_rn, h_rz, h_ru, h_rd, b_rn, b_rz;
  unsigned char e4_sat, e4_nosat, e5_sat, e5_nosat, e2;
};

__global__ void convert(const float* in, Conv* out, int n) {
  int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= n) return;
  float x = in[i];
  Conv c;
  c.h_rn = __half_as_ushort(__float2half_rn(x));
  c.h_rz = __half_as_ushort(__float2half_rz(x));
  c.h_ru = __half_as_ushort(__float2half_ru(x));
  c.h_rd = __half_as_ushort(__float2half_rd(x));
  c.b_rn = __bfloat16_as_ushort(__float2bfloat16_rn(x));
  c.b_rz = __bfloat16_as_ushort(__float2bfloat16_rz(x));
  c.e4_sat = __nv_cvt_float_to_fp8(x, __NV_SATFINITE, __NV_E4M3);
  c.e4_nosat = __nv_cvt_float_to_fp8(x, __NV_NOSAT, __NV_E4M3);
  c.e5_sat = __nv_cvt_float_to_fp8(x, __NV_SATFINITE, __NV_E5M2);
  c.e5_nosat = __nv_cvt_float_to_fp8(x, __NV_NOSAT, __NV_E5M2);
  c.e2 = __nv_cvt_float_to_fp4(x, __NV_E2M1, cudaRoundNearest);
  out[i] = c;
}

struct Case {
  float x;
  Conv want;
};

TEST(Numeric, ConversionsRoundSaturateAndKeepNaNAsCudaDoes) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float fmax = std::numeric_limits<float>::max();
  // x: half rn rz ru rd, bf16 rn rz, e4m3 sat nosat, e5m2 sat nosat, e2m1
  std::vector<Case> cases = {
      {1.0f, {0x3c00, 0x3c00, 0x3c00, 0x3c00, 0x3f80, 0x3f80, 0x38, 0x38, 0x3c, 0x3c, 0x2}},
      {-0.0f, {0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x80, 0x80, 0x80, 0x80, 0x8}},
      {1.0f + 0x1p-11f, {0x3c00, 0x3c00, 0x3c01, 0x3c00, 0x3f80, 0x3f80, 0x38, 0x38, 0x3c, 0x3c, 0x2}},
      {1.0f + 0x3p-11f, {0x3c02, 0x3c01, 0x3c02, 0x3c01, 0x3f80, 0x3f80, 0x38, 0x38, 0x3c, 0x3c, 0x2}},
      {-(1.0f + 0x1p-20f), {0xbc00, 0xbc00, 0xbc00, 0xbc01, 0xbf80, 0xbf80, 0xb8, 0xb8, 0xbc, 0xbc, 0xa}},
      {1.0f + 0x1p-8f, {0x3c04, 0x3c04, 0x3c04, 0x3c04, 0x3f80, 0x3f80, 0x38, 0x38, 0x3c, 0x3c, 0x2}},
      {1.0f + 0x3p-8f, {0x3c0c, 0x3c0c, 0x3c0c, 0x3c0c, 0x3f82, 0x3f81, 0x38, 0x38, 0x3c, 0x3c, 0x2}},
      {65504.0f, {0x7bff, 0x7bff, 0x7bff, 0x7bff, 0x4780, 0x477f, 0x7e, 0x7f, 0x7b, 0x7c, 0x7}},
      {65520.0f, {0x7c00, 0x7bff, 0x7c00, 0x7bff, 0x4780, 0x477f, 0x7e, 0x7f, 0x7b, 0x7c, 0x7}},
      {-70000.0f, {0xfc00, 0xfbff, 0xfbff, 0xfc00, 0xc789, 0xc788, 0xfe, 0xff, 0xfb, 0xfc, 0xf}},
      {0x1p-24f, {0x0001, 0x0001, 0x0001, 0x0001, 0x3380, 0x3380, 0x00, 0x00, 0x00, 0x00, 0x0}},
      {0x1p-25f, {0x0000, 0x0000, 0x0001, 0x0000, 0x3300, 0x3300, 0x00, 0x00, 0x00, 0x00, 0x0}},
      {0x3p-25f, {0x0002, 0x0001, 0x0002, 0x0001, 0x33c0, 0x33c0, 0x00, 0x00, 0x00, 0x00, 0x0}},
      {448.0f, {0x5f00, 0x5f00, 0x5f00, 0x5f00, 0x43e0, 0x43e0, 0x7e, 0x7e, 0x5f, 0x5f, 0x7}},
      {464.0f, {0x5f40, 0x5f40, 0x5f40, 0x5f40, 0x43e8, 0x43e8, 0x7e, 0x7e, 0x5f, 0x5f, 0x7}},
      {465.0f, {0x5f44, 0x5f44, 0x5f44, 0x5f44, 0x43e8, 0x43e8, 0x7e, 0x7f, 0x5f, 0x5f, 0x7}},
      {0x1p-9f, {0x1800, 0x1800, 0x1800, 0x1800, 0x3b00, 0x3b00, 0x01, 0x01, 0x18, 0x18, 0x0}},
      {0x1p-10f, {0x1400, 0x1400, 0x1400, 0x1400, 0x3a80, 0x3a80, 0x00, 0x00, 0x14, 0x14, 0x0}},
      {1.75f, {0x3f00, 0x3f00, 0x3f00, 0x3f00, 0x3fe0, 0x3fe0, 0x3e, 0x3e, 0x3f, 0x3f, 0x4}},
      {61440.0f, {0x7b80, 0x7b80, 0x7b80, 0x7b80, 0x4770, 0x4770, 0x7e, 0x7f, 0x7b, 0x7c, 0x7}},
      {0.25f, {0x3400, 0x3400, 0x3400, 0x3400, 0x3e80, 0x3e80, 0x28, 0x28, 0x34, 0x34, 0x0}},
      {0.75f, {0x3a00, 0x3a00, 0x3a00, 0x3a00, 0x3f40, 0x3f40, 0x34, 0x34, 0x3a, 0x3a, 0x2}},
      {2.5f, {0x4100, 0x4100, 0x4100, 0x4100, 0x4020, 0x4020, 0x42, 0x42, 0x41, 0x41, 0x4}},
      {5.0f, {0x4500, 0x4500, 0x4500, 0x4500, 0x40a0, 0x40a0, 0x4a, 0x4a, 0x45, 0x45, 0x6}},
      {-7.0f, {0xc700, 0xc700, 0xc700, 0xc700, 0xc0e0, 0xc0e0, 0xce, 0xce, 0xc7, 0xc7, 0xf}},
      {inf, {0x7c00, 0x7c00, 0x7c00, 0x7c00, 0x7f80, 0x7f80, 0x7e, 0x7f, 0x7b, 0x7c, 0x7}},
      {-inf, {0xfc00, 0xfc00, 0xfc00, 0xfc00, 0xff80, 0xff80, 0xfe, 0xff, 0xfb, 0xfc, 0xf}},
      {fmax, {0x7c00, 0x7bff, 0x7c00, 0x7bff, 0x7f80, 0x7f7f, 0x7e, 0x7f, 0x7b, 0x7c, 0x7}},
      {nan, {0x7fff, 0x7fff, 0x7fff, 0x7fff, 0x7fff, 0x7fff, 0x7f, 0x7f, 0x7f, 0x7f, 0x7}},
  };
  int n = static_cast<int>(cases.size());
  std::vector<float> xs;
  for (auto& c : cases) xs.push_back(c.x);
  float* in;
  Conv* out;
  CUDA_OK(cudaMalloc(&in, xs.size() * sizeof(float)));
  CUDA_OK(cudaMalloc(&out, xs.size() * sizeof(Conv)));
  CUDA_OK(cudaMemcpy(in, xs.data(), xs.size() * sizeof(float), cudaMemcpyHostToDevice));
  LaunchShape shape;
  shape.block = dim3(64);
  CUDA_OK(launch(shape, convert, in, out, n));
  std::vector<Conv> got(xs.size());
  CUDA_OK(cudaMemcpy(got.data(), out, got.size() * sizeof(Conv), cudaMemcpyDeviceToHost));
  for (size_t i = 0; i < cases.size(); ++i) {
    const Conv& w = cases[i].want;
    const Conv& g = got[i];
    SCOPED_TRACE(testing::Message() << "x = " << cases[i].x << " (case " << i << ")");
    EXPECT_EQ(w.h_rn, g.h_rn);
    EXPECT_EQ(w.h_rz, g.h_rz);
    EXPECT_EQ(w.h_ru, g.h_ru);
    EXPECT_EQ(w.h_rd, g.h_rd);
    EXPECT_EQ(w.b_rn, g.b_rn);
    EXPECT_EQ(w.b_rz, g.b_rz);
    EXPECT_EQ(w.e4_sat, g.e4_sat);
    EXPECT_EQ(w.e4_nosat, g.e4_nosat);
    EXPECT_EQ(w.e5_sat, g.e5_sat);
    EXPECT_EQ(w.e5_nosat, g.e5_nosat);
    EXPECT_EQ(w.e2, g.e2);
  }
  cudaFree(in);
  cudaFree(out);
}

// Every E4M3, E5M2 and E2M1 code decodes to half exactly and encodes back to itself.
__global__ void round_trip(unsigned* bad) {
  unsigned code = threadIdx.x;
  __nv_fp8_storage_t c = static_cast<__nv_fp8_storage_t>(code);
  __half h4 = __half(__nv_cvt_fp8_to_halfraw(c, __NV_E4M3));
  __half h5 = __half(__nv_cvt_fp8_to_halfraw(c, __NV_E5M2));
  bool nan4 = (code & 0x7f) == 0x7f, nan5 = (code & 0x7f) > 0x7c;
  if (nan4 != __hisnan(h4)) atomicAdd(bad, 1u);
  if (nan5 != __hisnan(h5)) atomicAdd(bad, 1u);
  if (!nan4 && __nv_cvt_halfraw_to_fp8(__half_raw(h4), __NV_NOSAT, __NV_E4M3) != c) atomicAdd(bad, 1u);
  if (!nan5 && __nv_cvt_halfraw_to_fp8(__half_raw(h5), __NV_NOSAT, __NV_E5M2) != c) atomicAdd(bad, 1u);
  if (code < 16) {
    __half h2 = __half(__nv_cvt_fp4_to_halfraw(static_cast<__nv_fp4_storage_t>(code), __NV_E2M1));
    if (__nv_cvt_float_to_fp4(__half2float(h2), __NV_E2M1, cudaRoundNearest) != code) atomicAdd(bad, 1u);
  }
}

TEST(Numeric, NarrowFormatsRoundTripThroughHalf) {
  unsigned* bad;
  CUDA_OK(cudaMalloc(&bad, sizeof(unsigned)));
  CUDA_OK(cudaMemset(bad, 0, sizeof(unsigned)));
  LaunchShape shape;
  shape.block = dim3(256);
  CUDA_OK(launch(shape, round_trip, bad));
  unsigned h = 1;
  CUDA_OK(cudaMemcpy(&h, bad, sizeof h, cudaMemcpyDeviceToHost));
  EXPECT_EQ(0u, h);
  cudaFree(bad);
}

__global__ void half_math(const float* a, const float* b, float* out) {
  int i = static_cast<int>(threadIdx.x);
  __half x = __float2half(a[i]), y = __float2half(b[i]);
  __nv_bfloat16 p = __float2bfloat16(a[i]), q = __float2bfloat16(b[i]);
  out[4 * i + 0] = __half2float(__hadd(x, y));
  out[4 * i + 1] = __half2float(__hfma(x, y, x));
  out[4 * i + 2] = __bfloat162float(__hmul(p, q));
  out[4 * i + 3] = __bfloat162float(__hadd(p, q));
}

TEST(Numeric, HalfAndBfloatArithmeticIsRoundedOnce) {
  std::vector<float> a = {1.0f, 2049.0f, 0.1f, 65504.0f, 3.0f, 1e-7f};
  std::vector<float> b = {0x1p-11f, 1.0f, 0.2f, 16.0f, 1.0f / 3.0f, 1e-7f};
  int n = static_cast<int>(a.size());
  float *da, *db, *dout;
  CUDA_OK(cudaMalloc(&da, a.size() * 4));
  CUDA_OK(cudaMalloc(&db, b.size() * 4));
  CUDA_OK(cudaMalloc(&dout, a.size() * 16));
  CUDA_OK(cudaMemcpy(da, a.data(), a.size() * 4, cudaMemcpyHostToDevice));
  CUDA_OK(cudaMemcpy(db, b.data(), b.size() * 4, cudaMemcpyHostToDevice));
  LaunchShape shape;
  shape.block = dim3(static_cast<unsigned>(n));
  CUDA_OK(launch(shape, half_math, da, db, dout));
  std::vector<float> g(a.size() * 4);
  CUDA_OK(cudaMemcpy(g.data(), dout, g.size() * 4, cudaMemcpyDeviceToHost));
  auto to_half = [](double v) { return __half2float(__double2half(v)); };
  auto to_bf = [](double v) { return __bfloat162float(__double2bfloat16(v)); };
  for (int i = 0; i < n; ++i) {
    double x = __half2float(__float2half(a[static_cast<size_t>(i)]));
    double y = __half2float(__float2half(b[static_cast<size_t>(i)]));
    double p = __bfloat162float(__float2bfloat16(a[static_cast<size_t>(i)]));
    double q = __bfloat162float(__float2bfloat16(b[static_cast<size_t>(i)]));
    EXPECT_EQ(to_half(x + y), g[static_cast<size_t>(4 * i + 0)]) << i;
    EXPECT_EQ(to_half(std::fma(x, y, x)), g[static_cast<size_t>(4 * i + 1)]) << i;
    EXPECT_EQ(to_bf(p * q), g[static_cast<size_t>(4 * i + 2)]) << i;
    EXPECT_EQ(to_bf(p + q), g[static_cast<size_t>(4 * i + 3)]) << i;
  }
  // 1 + 2^-11 is a tie between 1 and the next half: it rounds to even, 1.
  EXPECT_EQ(1.0f, g[0]);
  // 2049 is not a half: it rounds to 2048, and 2048 + 1 = 2049 rounds to even, 2048.
  EXPECT_EQ(2048.0f, g[4]);
  // Half overflows to infinity.
  EXPECT_TRUE(std::isinf(g[12]));
  cudaFree(da);
  cudaFree(db);
  cudaFree(dout);
}

__global__ void bits(unsigned* out) {
  out[0] = static_cast<unsigned>(__popc(0xf0f0f0f1u));
  out[1] = static_cast<unsigned>(__clz(0x00010000));
  out[2] = static_cast<unsigned>(__clz(0));
  out[3] = static_cast<unsigned>(__ffs(0x00000100));
  out[4] = static_cast<unsigned>(__ffs(0));
  out[5] = __brev(0x00000001u);
  out[6] = __byte_perm(0x33221100u, 0x77665544u, 0x7531u);
  out[7] = __funnelshift_l(0x89abcdefu, 0x01234567u, 8);
  out[8] = __funnelshift_r(0x89abcdefu, 0x01234567u, 36);
  out[9] = __funnelshift_rc(0x89abcdefu, 0x01234567u, 36);
  out[10] = static_cast<unsigned>(__dp4a(static_cast<int>(0x80ff0201u), static_cast<int>(0x7f7f0304u), 10));
  out[11] = __dp4a(0x80ff0201u, 0x7f7f0304u, 10u);
  out[12] = static_cast<unsigned>(__clzll(1ll));
  out[13] = __umulhi(0xffffffffu, 0xffffffffu);
  out[14] = static_cast<unsigned>(__float2int_rn(2.5f));
  out[15] = static_cast<unsigned>(__float2int_rn(-1e20f));
  // A sum past the int range wraps, as the card's 32-bit adder does.
  out[16] = static_cast<unsigned>(__dp4a(0x7f7f7f7f, 0x7f7f7f7f, 0x7fffffff));
  // Only the low three bits of each selector nibble count.
  out[17] = __byte_perm(0x33221100u, 0x77665544u, 0x8f4du);
}

TEST(Numeric, BitIntrinsics) {
  unsigned* out;
  CUDA_OK(cudaMalloc(&out, 18 * sizeof(unsigned)));
  LaunchShape shape;
  CUDA_OK(launch(shape, bits, out));
  unsigned g[18];
  CUDA_OK(cudaMemcpy(g, out, sizeof g, cudaMemcpyDeviceToHost));
  EXPECT_EQ(17u, g[0]);
  EXPECT_EQ(15u, g[1]);
  EXPECT_EQ(32u, g[2]);
  EXPECT_EQ(9u, g[3]);
  EXPECT_EQ(0u, g[4]);
  EXPECT_EQ(0x80000000u, g[5]);
  EXPECT_EQ(0x77553311u, g[6]);
  EXPECT_EQ(0x23456789u, g[7]);
  EXPECT_EQ(0x789abcdeu, g[8]);  // the shift is taken modulo 32
  EXPECT_EQ(0x01234567u, g[9]);  // clamped to 32
  // signed: 1*4 + 2*3 + (-1)*127 + (-128)*127 + 10
  EXPECT_EQ(static_cast<unsigned>(4 + 6 - 127 - 128 * 127 + 10), g[10]);
  EXPECT_EQ(4u + 6u + 255u * 127u + 128u * 127u + 10u, g[11]);
  EXPECT_EQ(63u, g[12]);
  EXPECT_EQ(0xfffffffeu, g[13]);
  EXPECT_EQ(2u, g[14]);
  EXPECT_EQ(0x80000000u, g[15]);
  EXPECT_EQ(0x7fffffffu + 4u * 127u * 127u, g[16]);
  EXPECT_EQ(0x00774455u, g[17]);  // nibbles d, 4, f, 8 pick bytes 5, 4, 7, 0
  cudaFree(out);
}

}  // namespace

namespace {

__global__ void half_atomics(__half* h, __nv_bfloat16* b) {
  atomicAdd(h, __float2half(1.0f));
  atomicAdd(b, __float2bfloat16(1.0f));
}

TEST(Numeric, HalfAndBfloatAtomicAddsLoseNothing) {
  __half* h;
  __nv_bfloat16* b;
  CUDA_OK(cudaMalloc(&h, sizeof(__half)));
  CUDA_OK(cudaMalloc(&b, sizeof(__nv_bfloat16)));
  CUDA_OK(cudaMemset(h, 0, sizeof(__half)));
  CUDA_OK(cudaMemset(b, 0, sizeof(__nv_bfloat16)));
  LaunchShape shape;
  shape.grid = dim3(4);
  shape.block = dim3(64);  // 256 additions: exact in both formats
  CUDA_OK(launch(shape, half_atomics, h, b));
  __half hh;
  __nv_bfloat16 hb;
  CUDA_OK(cudaMemcpy(&hh, h, sizeof hh, cudaMemcpyDeviceToHost));
  CUDA_OK(cudaMemcpy(&hb, b, sizeof hb, cudaMemcpyDeviceToHost));
  EXPECT_EQ(256.0f, __half2float(hh));
  EXPECT_EQ(256.0f, __bfloat162float(hb));
  cudaFree(h);
  cudaFree(b);
}

}  // namespace
