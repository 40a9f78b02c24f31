// A small tiled bf16 product written the way the engine's kernels are: cp.async double
// buffering into padded shared tiles, ldmatrix (plain for A, transposed for B) and mma, checked
// bit for bit against a scalar model of the same arithmetic.
#include <cuda_bf16.h>
#include <trevik/kernels/async_copy.h>
#include <trevik/kernels/launch.h>
#include <trevik/kernels/mma.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "common.h"

using trevik::kernels::launch;
using trevik::kernels::LaunchShape;

namespace {

constexpr int kM = 32, kN = 32, kTileK = 32, kPad = 8;

// C (M x N, f32) = A (M x K, row-major bf16) x B (K x N, row-major bf16); one block of four
// warps per 32 x 32 tile of C, each warp a 16 x 16 quarter.
__global__ void gemm_bf16(const __nv_bfloat16* a, const __nv_bfloat16* b, float* c, int k_total,
                          int n_total) {
  __shared__ __align__(16) __nv_bfloat16 as[2][kM][kTileK + kPad];
  __shared__ __align__(16) __nv_bfloat16 bs[2][kTileK][kN + kPad];
  const int tid = static_cast<int>(threadIdx.x), lane = tid % 32, warp = tid / 32;
  const int wm = warp / 2, wn = warp % 2;
  const int row0 = static_cast<int>(blockIdx.y) * kM, col0 = static_cast<int>(blockIdx.x) * kN;
  auto load = [&](int stage, int k0) {
    // 128 threads, one 16-byte chunk of each tile apiece.
    int r = tid / 4, ch = tid % 4;
    trevik::kernels::cp_async_16(&as[stage][r][ch * 8],
                                 a + static_cast<size_t>(row0 + r) * k_total + k0 + ch * 8);
    trevik::kernels::cp_async_16(&bs[stage][r][ch * 8],
                                 b + static_cast<size_t>(k0 + r) * n_total + col0 + ch * 8);
    trevik::kernels::cp_async_commit();
  };
  float acc[2][4] = {};
  const int tiles = k_total / kTileK;
  load(0, 0);
  for (int kt = 0; kt < tiles; ++kt) {
    const int s = kt % 2;
    if (kt + 1 < tiles) {
      load(1 - s, (kt + 1) * kTileK);
      trevik::kernels::cp_async_wait<1>();
    } else {
      trevik::kernels::cp_async_wait<0>();
    }
    __syncthreads();
    for (int kk = 0; kk < kTileK; kk += 16) {
      unsigned af[4], bf[4];
      trevik::kernels::ldmatrix_x4(af, &as[s][wm * 16 + (lane % 16)][kk + 8 * (lane / 16)]);
      trevik::kernels::ldmatrix_x4_trans(bf, &bs[s][kk + (lane % 16)][wn * 16 + 8 * (lane / 16)]);
      const unsigned b0[2] = {bf[0], bf[1]}, b1[2] = {bf[2], bf[3]};
      trevik::kernels::mma_m16n8k16_bf16_f32(acc[0], af, b0, acc[0]);
      trevik::kernels::mma_m16n8k16_bf16_f32(acc[1], af, b1, acc[1]);
    }
    __syncthreads();
  }
  const int g = lane / 4, t = lane % 4;
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 4; ++i) {
      int r = row0 + wm * 16 + g + 8 * (i / 2), col = col0 + wn * 16 + j * 8 + 2 * t + i % 2;
      c[static_cast<size_t>(r) * n_total + col] = acc[j][i];
    }
}

TEST(TiledGemm, LdmatrixCpAsyncMmaEqualScalarModel) {
  const int M = 64, N = 64, K = 96;
  std::mt19937 rng(77);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  std::vector<__nv_bfloat16> a(M * K), b(K * N);
  for (auto& x : a) x = __float2bfloat16(u(rng));
  for (auto& x : b) x = __float2bfloat16(u(rng));
  __nv_bfloat16 *da, *db;
  float* dc;
  CUDA_OK(cudaMalloc(&da, a.size() * sizeof(a[0])));
  CUDA_OK(cudaMalloc(&db, b.size() * sizeof(b[0])));
  CUDA_OK(cudaMalloc(&dc, sizeof(float) * M * N));
  CUDA_OK(cudaMemcpy(da, a.data(), a.size() * sizeof(a[0]), cudaMemcpyHostToDevice));
  CUDA_OK(cudaMemcpy(db, b.data(), b.size() * sizeof(b[0]), cudaMemcpyHostToDevice));
  LaunchShape shape;
  shape.grid = dim3(N / kN, M / kM);
  shape.block = dim3(128);
  CUDA_OK(launch(shape, gemm_bf16, da, db, dc, K, N));
  std::vector<float> c(M * N);
  CUDA_OK(cudaMemcpy(c.data(), dc, sizeof(float) * M * N, cudaMemcpyDeviceToHost));
  // The model: each element starts at 0 and adds the exact products in ascending k, rounding
  // every addition to f32.
  for (int m = 0; m < M; ++m)
    for (int n = 0; n < N; ++n) {
      float acc = 0.0f;
      for (int k = 0; k < K; ++k) acc = acc + __bfloat162float(a[m * K + k]) * __bfloat162float(b[k * N + n]);
      std::uint32_t want, got;
      std::memcpy(&want, &acc, 4);
      std::memcpy(&got, &c[m * N + n], 4);
      ASSERT_EQ(want, got) << "row " << m << " col " << n;
    }
  CUDA_OK(cudaFree(da));
  CUDA_OK(cudaFree(db));
  CUDA_OK(cudaFree(dc));
}

}  // namespace
