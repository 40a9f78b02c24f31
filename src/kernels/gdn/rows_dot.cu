// Row dot products: four float tilings chosen by shape, and the BF16 product on TF32 tensor
// cores with a two-term split of the float operand.
#include <cuda_bf16.h>

#include <cstdint>
#include <cstdlib>

#include "kernels/gdn/gdn_launch.h"
#include "kernels/gdn/rows_dot.h"
#include "platform/log.h"
#include "trevik/kernels/async_copy.h"
#include "trevik/kernels/convert.h"
#include "trevik/kernels/mma.h"

namespace trevik::kernels {

using namespace gdn;

namespace gdn {

__device__ __forceinline__ int64_t clamp_row(int64_t r, int64_t rows) {
  return r < rows ? r : rows - 1;
}

// Four consecutive floats, as one 16-byte load or four scalar loads.
template <bool Vec>
__device__ __forceinline__ float4 load4(const float* p) {
  if (Vec) return *reinterpret_cast<const float4*>(p);
  return make_float4(p[0], p[1], p[2], p[3]);
}

__device__ __forceinline__ void store4(float* p, float4 v) {
  p[0] = v.x, p[1] = v.y, p[2] = v.z, p[3] = v.w;
}

// The two TF32 terms of a float: hi = a rounded to TF32, lo = (a - hi) rounded to TF32.
__device__ __forceinline__ void split_tf32(float a, unsigned& hi, unsigned& lo) {
  hi = cvt_tf32(a);
  lo = cvt_tf32(a - __uint_as_float(hi));
}

__device__ __forceinline__ unsigned bf16_as_tf32(__nv_bfloat16 v) {
  return static_cast<unsigned>(__bfloat16_as_ushort(v)) << 16;
}

// One k8 step of a 16-row A block against one 8-row B block: lo x B, then hi x B.
__device__ __forceinline__ void split_step(float (&acc)[4], const float (&av)[4], const unsigned (&b)[2]) {
  unsigned hi[4], lo[4];
  for (int i = 0; i < 4; ++i) split_tf32(av[i], hi[i], lo[i]);
  mma_m16n8k8_tf32_f32(acc, lo, b, acc);
  mma_m16n8k8_tf32_f32(acc, hi, b, acc);
}

}  // namespace gdn

// 32 x 64 results per block, K in steps of 16 through shared memory, 4 x 4 per thread.
template <bool Vec>
__global__ void __launch_bounds__(128)
    f32_rows_dot_kernel(const float* a, const float* b, float* c, int64_t m, int64_t n, int64_t k) {
  __shared__ float as[32][16 + 4], bs[64][16 + 4];
  const int tid = threadIdx.x, tx = tid % 16, ty = tid / 16;
  const int64_t m0 = static_cast<int64_t>(blockIdx.x) * 32, n0 = static_cast<int64_t>(blockIdx.y) * 64;
  float acc[4][4] = {};
  for (int64_t k0 = 0; k0 < k; k0 += 16) {
    {
      const int r = tid / 4, q = tid % 4;
      store4(&as[r][4 * q], load4<Vec>(a + clamp_row(m0 + r, m) * k + k0 + 4 * q));
    }
    for (int e = tid; e < 256; e += 128) {
      const int r = e / 4, q = e % 4;
      store4(&bs[r][4 * q], load4<Vec>(b + clamp_row(n0 + r, n) * k + k0 + 4 * q));
    }
    __syncthreads();
    for (int kk = 0; kk < 16; ++kk)
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) acc[i][j] = __fmaf_rn(as[4 * ty + i][kk], bs[4 * tx + j][kk], acc[i][j]);
    __syncthreads();
  }
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      const int64_t r = m0 + 4 * ty + i, col = n0 + 4 * tx + j;
      if (r < m && col < n) c[r * n + col] = acc[i][j];
    }
}

// BM x BN results per block with STAGES K slices of both tiles in flight.
template <int BM, int BN, int BK, int STAGES, int TX, int TY, int MINB>
__global__ void __launch_bounds__(TX* TY, MINB)
    f32_rows_dot_cpasync_kernel(const float* a, const float* b, float* c, int64_t m, int64_t n, int64_t k) {
  constexpr int RM = BM / TX, RN = BN / TY, LD = BK + 4, threads = TX * TY;
  __shared__ __align__(16) float as[STAGES][BM][LD];
  __shared__ __align__(16) float bs[STAGES][BN][LD];
  const int tid = threadIdx.x, tx = tid % TX, ty = tid / TX;
  const int64_t m0 = static_cast<int64_t>(blockIdx.x) * BM, n0 = static_cast<int64_t>(blockIdx.y) * BN;
  const int64_t slices = k / BK;
  auto issue = [&](int64_t s) {
    if (s < slices) {
      const int st = static_cast<int>(s % STAGES);
      for (int e = tid; e < BM * BK / 4; e += threads) {
        const int r = e / (BK / 4), q = e % (BK / 4);
        cp_async_16(&as[st][r][4 * q], a + clamp_row(m0 + r, m) * k + s * BK + 4 * q);
      }
      for (int e = tid; e < BN * BK / 4; e += threads) {
        const int r = e / (BK / 4), q = e % (BK / 4);
        cp_async_16(&bs[st][r][4 * q], b + clamp_row(n0 + r, n) * k + s * BK + 4 * q);
      }
    }
    cp_async_commit();
  };
  float acc[RM][RN] = {};
  for (int s = 0; s < STAGES - 1; ++s) issue(s);
  for (int64_t s = 0; s < slices; ++s) {
    cp_async_wait<STAGES - 2>();
    __syncthreads();
    const int st = static_cast<int>(s % STAGES);
    for (int kk = 0; kk < BK; ++kk)
      for (int i = 0; i < RM; ++i)
        for (int j = 0; j < RN; ++j)
          acc[i][j] = __fmaf_rn(as[st][tx + TX * i][kk], bs[st][ty + TY * j][kk], acc[i][j]);
    __syncthreads();
    issue(s + STAGES - 1);
  }
  cp_async_wait_all();
  for (int i = 0; i < RM; ++i)
    for (int j = 0; j < RN; ++j) {
      const int64_t r = m0 + tx + TX * i, col = n0 + ty + TY * j;
      if (r < m && col < n) c[r * n + col] = acc[i][j];
    }
}

// One warp: 16 rows of A against 48 rows of B, operands read straight from memory.
__global__ void __launch_bounds__(32)
    bf16_rows_dot_kernel(const float* a, const __nv_bfloat16* b, float* c, int64_t m, int64_t n, int64_t k) {
  const int lane = threadIdx.x, g = lane / 4, t = lane % 4;
  const int64_t m0 = static_cast<int64_t>(blockIdx.x) * 16, n0 = static_cast<int64_t>(blockIdx.y) * 48;
  const float* ra = a + clamp_row(m0 + g, m) * k;
  const float* rb = a + clamp_row(m0 + g + 8, m) * k;
  float acc[6][4] = {};
  for (int64_t k0 = 0; k0 < k; k0 += 8) {
    const float av[4] = {ra[k0 + t], rb[k0 + t], ra[k0 + t + 4], rb[k0 + t + 4]};
    for (int nt = 0; nt < 6; ++nt) {
      const __nv_bfloat16* row = b + clamp_row(n0 + 8 * nt + g, n) * k;
      const unsigned bv[2] = {bf16_as_tf32(row[k0 + t]), bf16_as_tf32(row[k0 + t + 4])};
      split_step(acc[nt], av, bv);
    }
  }
  for (int nt = 0; nt < 6; ++nt)
    for (int i = 0; i < 4; ++i) {
      const int64_t r = m0 + g + 8 * (i / 2), col = n0 + 8 * nt + 2 * t + i % 2;
      if (r < m && col < n) c[r * n + col] = acc[nt][i];
    }
}

// 16 rows of A against 32 rows of B (a warp per 8 B rows), K slices of 128 staged through two
// shared buffers with asynchronous copies.
__global__ void __launch_bounds__(128) bf16_rows_dot_tiles_kernel(const float* a, const __nv_bfloat16* b,
                                                                  float* c, int64_t m, int64_t n, int64_t k) {
  constexpr int KS = 128, LD = KS + 8;
  struct Slice {
    float a[16][LD];
    __nv_bfloat16 b[32][LD];
  };
  static_assert(sizeof(Slice) == 17408);
  __shared__ __align__(16) Slice buf[2];
  const int tid = threadIdx.x, w = tid / 32, lane = tid % 32, g = lane / 4, t = lane % 4;
  const int64_t m0 = static_cast<int64_t>(blockIdx.x) * 16, n0 = static_cast<int64_t>(blockIdx.y) * 32;
  const int64_t slices = k / KS;
  auto issue = [&](int64_t s) {
    if (s < slices) {
      Slice& sl = buf[s % 2];
      for (int e = tid; e < 16 * KS / 4; e += 128) {
        const int r = e / (KS / 4), q = e % (KS / 4);
        cp_async_16(&sl.a[r][4 * q], a + clamp_row(m0 + r, m) * k + s * KS + 4 * q);
      }
      for (int e = tid; e < 32 * KS / 8; e += 128) {
        const int r = e / (KS / 8), q = e % (KS / 8);
        cp_async_16(&sl.b[r][8 * q], b + clamp_row(n0 + r, n) * k + s * KS + 8 * q);
      }
    }
    cp_async_commit();
  };
  float acc[4] = {};
  issue(0);
  for (int64_t s = 0; s < slices; ++s) {
    issue(s + 1);
    cp_async_wait<1>();
    __syncthreads();
    const Slice& sl = buf[s % 2];
    for (int k0 = 0; k0 < KS; k0 += 8) {
      const float av[4] = {sl.a[g][k0 + t], sl.a[g + 8][k0 + t], sl.a[g][k0 + t + 4],
                           sl.a[g + 8][k0 + t + 4]};
      const unsigned bv[2] = {bf16_as_tf32(sl.b[8 * w + g][k0 + t]),
                              bf16_as_tf32(sl.b[8 * w + g][k0 + t + 4])};
      split_step(acc, av, bv);
    }
    __syncthreads();
  }
  cp_async_wait_all();
  for (int i = 0; i < 4; ++i) {
    const int64_t r = m0 + g + 8 * (i / 2), col = n0 + 8 * w + 2 * t + i % 2;
    if (r < m && col < n) c[r * n + col] = acc[i];
  }
}

namespace {

bool aligned16(const void* p) {
  return (reinterpret_cast<uintptr_t>(p) & 15) == 0;
}

unsigned blocks(int64_t count, int64_t per) {
  return static_cast<unsigned>((count + per - 1) / per);
}

template <int BM, int BN, int BK, int ST, int TX, int TY, int MINB>
void launch_tiling(const float* a, const float* b, float* c, int64_t m, int64_t n, int64_t k,
                   cudaStream_t stream) {
  launch(shape_of(dim3(blocks(m, BM), blocks(n, BN)), dim3(TX * TY), stream),
         f32_rows_dot_cpasync_kernel<BM, BN, BK, ST, TX, TY, MINB>, a, b, c, m, n, k);
}

}  // namespace

int f32_rows_dot_choice(int64_t m, int64_t k, bool aligned) {
  if (!aligned || k % 32 != 0) return 0;
  if (m >= 3072) return 3;
  if (m >= 1024) return 2;
  return 1;
}

bool bf16_rows_dot_tiled(int64_t n, int64_t k, bool tiled, bool aligned) {
  return tiled && aligned && n <= 64 && k >= 1024 && k % 128 == 0;
}

void f32_rows_dot(const float* a, const float* b, float* c, int64_t m, int64_t n, int64_t k,
                  cudaStream_t stream) {
  if (m <= 0) return;
  if (k % 16 != 0) {
    platform::log_error("trevik", "f32_rows_dot: K %lld", static_cast<long long>(k));
    std::exit(1);
  }
  const bool aligned = aligned16(a) && aligned16(b);
  switch (f32_rows_dot_choice(m, k, aligned)) {
    case 3:
      launch_tiling<48, 64, 16, 4, 8, 16, 3>(a, b, c, m, n, k, stream);
      break;
    case 2:
      launch_tiling<32, 64, 32, 3, 8, 16, 3>(a, b, c, m, n, k, stream);
      break;
    case 1:
      launch_tiling<16, 32, 32, 3, 8, 8, 6>(a, b, c, m, n, k, stream);
      break;
    default: {
      const LaunchShape s = shape_of(dim3(blocks(m, 32), blocks(n, 64)), dim3(128), stream);
      if (aligned)
        launch(s, f32_rows_dot_kernel<true>, a, b, c, m, n, k);
      else
        launch(s, f32_rows_dot_kernel<false>, a, b, c, m, n, k);
    }
  }
  check_launch("f32_rows_dot");
}

void bf16_rows_dot(const float* a, const __nv_bfloat16* b, float* c, int64_t m, int64_t n, int64_t k,
                   cudaStream_t stream, bool tiled) {
  if (m <= 0) return;
  if (k % 8 != 0) {
    platform::log_error("trevik", "bf16_rows_dot: K %lld", static_cast<long long>(k));
    std::exit(1);
  }
  if (bf16_rows_dot_tiled(n, k, tiled, aligned16(a) && aligned16(b)))
    launch(shape_of(dim3(blocks(m, 16), blocks(n, 32)), dim3(128), stream), bf16_rows_dot_tiles_kernel, a, b,
           c, m, n, k);
  else
    launch(shape_of(dim3(blocks(m, 16), blocks(n, 48)), dim3(32), stream), bf16_rows_dot_kernel, a, b, c, m,
           n, k);
  check_launch("bf16_rows_dot");
}

}  // namespace trevik::kernels
