// The kernels of the bf16 x fp32 products. A thread walks pair index i = t, t + T, ... below
// n_in / 2 with two fused multiply-adds per pair; a block's C x R sums are reduced across the
// warp by a transposing butterfly (the last log2(C R) steps halve the values a lane carries, so
// lane v ends with value v), then across the warps through shared memory.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/dequant/bf16_launch.h"
#include "kernels/mmvq/block_width.h"
#include "trevik/kernels/butterfly.h"
#include "trevik/kernels/fast_math.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"

namespace trevik::kernels {

__device__ __forceinline__ float bf16_lo(uint32_t w) {
  return __uint_as_float(w << 16);
}
__device__ __forceinline__ float bf16_hi(uint32_t w) {
  return __uint_as_float(w & 0xffff0000u);
}

// Reduces V = 2^n values per lane over the warp; afterwards lane v (v < V) holds the sum of
// value v and a[0] is the lane's value.
template <int V>
__device__ __forceinline__ void transposing_reduce(float* a, int lane) {
#if !defined(__CUDACC__)
  // The host flavour takes the warp's steps below in one exchange: the same sums of the same
  // operands, each step reading what the step before left.
  butterfly_host::on_lane_values<V>(
      a, static_cast<unsigned>(lane), [](float (&cur)[32][V], const unsigned (&lane_of)[32]) {
        float next[32][V];
        int m = V;
        for (int d = 16; d >= 1; d /= 2) {
          for (int l = 0; l < 32; ++l)
            for (int i = 0; i < V; ++i) next[l][i] = cur[l][i];
          if (d >= m) {
            for (int l = 0; l < 32; ++l)
              for (int i = 0; i < m; ++i) next[l][i] = ftz_add(cur[l][i], cur[l ^ d][i]);
          } else {
            const int h = m / 2;
            const unsigned bit = static_cast<unsigned>(d);
            for (int l = 0; l < 32; ++l) {
              const int p = l ^ d;
              const bool upper = (lane_of[l] & bit) != 0, p_upper = (lane_of[p] & bit) != 0;
              for (int i = 0; i < h; ++i)
                next[l][i] = ftz_add(upper ? cur[l][h + i] : cur[l][i], p_upper ? cur[p][i] : cur[p][h + i]);
            }
            m = h;
          }
          for (int l = 0; l < 32; ++l)
            for (int i = 0; i < V; ++i) cur[l][i] = next[l][i];
        }
      });
#else
  int m = V;
  for (int d = 16; d >= 1; d /= 2) {
    if (d >= m) {
      for (int i = 0; i < m; ++i) a[i] = ftz_add(a[i], __shfl_xor_sync(0xffffffffu, a[i], d));
    } else {
      const int h = m / 2;
      const bool upper = (lane & d) != 0;
      for (int i = 0; i < h; ++i) {
        const float send = upper ? a[i] : a[h + i];
        const float keep = upper ? a[h + i] : a[i];
        a[i] = ftz_add(keep, __shfl_xor_sync(0xffffffffu, send, d));
      }
      m = h;
    }
  }
#endif
}

// The rows of a block: `row_ptr(r)` gives the weights of row r of the block (null past the end).
// Sums C columns x R rows; returns, in lane v of warp 0, value v = r C + c in `out`.
template <int T, int C, int R, class RowPtr>
__device__ __forceinline__ bool mmvf_block(const float* x, int64_t ldx, int n_in, int rem, RowPtr row_ptr,
                                           float& out) {
  constexpr int V = C * R;
  __shared__ float partials[T > 32 ? V * 32 : 1];
  const int t = static_cast<int>(threadIdx.x), lane = t % 32, warp = t / 32;
  if constexpr (T > 32) {
    for (int i = t; i < V * 32; i += T) partials[i] = 0.0f;
    __syncthreads();
  }
  float acc[V];
  for (int v = 0; v < V; ++v) acc[v] = 0.0f;
  const uint32_t* rows[R];
  for (int r = 0; r < R; ++r) rows[r] = row_ptr(r);
  for (int i = t; i < n_in / 2; i += T) {
    float2 xv[C];
    for (int c = 0; c < C; ++c)
      xv[c] = c < rem ? __ldg(reinterpret_cast<const float2*>(x + c * ldx) + i) : make_float2(0.0f, 0.0f);
    for (int r = 0; r < R; ++r) {
      if (!rows[r]) break;
      const uint32_t w = __ldg(rows[r] + i);
      const float lo = bf16_lo(w), hi = bf16_hi(w);
      for (int c = 0; c < C; ++c) {
        acc[r * C + c] = ftz_fma(lo, xv[c].x, acc[r * C + c]);
        acc[r * C + c] = ftz_fma(hi, xv[c].y, acc[r * C + c]);
      }
    }
  }
  transposing_reduce<V>(acc, lane);
  if constexpr (T > 32) {
    if (lane < V) partials[lane * 32 + warp] = acc[0];
    __syncthreads();
    if (warp != 0) return false;
    for (int v = 0; v < V; ++v) acc[v] = partials[v * 32 + lane];
    transposing_reduce<V>(acc, lane);
  }
  out = acc[0];
  return lane < V;
}

namespace {

template <int T>
__global__ void __launch_bounds__(T)
    bf16_f32_mmvf_kernel(const float* x, const uint16_t* W, float* y, int n_in) {
  grid_dependency_wait();
  const int64_t row = blockIdx.x;
  const uint32_t* w = reinterpret_cast<const uint32_t*>(W + row * n_in);
  float s = 0.0f;
  if (mmvf_block<T, 1, 1>(
          x, 0, n_in, 1, [&](int) { return w; }, s) &&
      threadIdx.x == 0)
    y[row] = s;
}

template <int T, int C, int R>
__global__ void __launch_bounds__(T)
    bf16_f32_mmvf_multi_kernel(const float* x, int64_t ldx, const uint16_t* W, float* y, int64_t ldy,
                               int n_in, int ncols, int n_out) {
  grid_dependency_wait();
  const int r0 = R * static_cast<int>(blockIdx.x), c0 = C * static_cast<int>(blockIdx.y);
  const int rem = ncols - c0;
  float s = 0.0f;
  const bool holder = mmvf_block<T, C, R>(
      x + c0 * ldx, ldx, n_in, rem,
      [&](int r) -> const uint32_t* {
        if (r0 + r >= n_out) return nullptr;
        return reinterpret_cast<const uint32_t*>(W + static_cast<int64_t>(r0 + r) * n_in);
      },
      s);
  const int v = static_cast<int>(threadIdx.x), r = v / C, c = v % C;
  if (holder && c < rem && r0 + r < n_out) y[(c0 + c) * ldy + r0 + r] = s;
}

template <int T, int C, int R>
__global__ void __launch_bounds__(T)
    bf16_f32_mmvf_pair_kernel(const float* x, int64_t ldx, const uint16_t* W1, float* y1, int64_t ldy1,
                              int n_out1, const uint16_t* W2, float* y2, int64_t ldy2, int n_out2, int n_in,
                              int ncols) {
  grid_dependency_wait();
  const int total = n_out1 + n_out2;
  const int r0 = R * static_cast<int>(blockIdx.x), c0 = C * static_cast<int>(blockIdx.y);
  const int rem = ncols - c0;
  float s = 0.0f;
  const bool holder = mmvf_block<T, C, R>(
      x + c0 * ldx, ldx, n_in, rem,
      [&](int r) -> const uint32_t* {
        if (r0 + r >= total) return nullptr;
        const int row = r0 + r;
        const uint16_t* w = row < n_out1 ? W1 + static_cast<int64_t>(row) * n_in
                                         : W2 + static_cast<int64_t>(row - n_out1) * n_in;
        return reinterpret_cast<const uint32_t*>(w);
      },
      s);
  const int v = static_cast<int>(threadIdx.x), r = v / C, c = v % C;
  const int row = r0 + r;
  if (!holder || c >= rem || row >= total) return;
  if (row < n_out1)
    y1[(c0 + c) * ldy1 + row] = s;
  else
    y2[(c0 + c) * ldy2 + row - n_out1] = s;
}

// Rows of exactly 2048 values, 8 columns per grid row, R rows per block in steps of four; all
// 64 activation values of a thread stay in registers.
template <int R>
__global__ void __launch_bounds__(256, 2)
    bf16_f32_mmvf_x2048_kernel(const float* x, int64_t ldx, const uint16_t* W, float* y, int64_t ldy,
                               int ncols, int n_out) {
  __shared__ float partials[2 * 288];
  grid_dependency_wait();
  const int t = static_cast<int>(threadIdx.x), lane = t % 32, warp = t / 32;
  const int c0 = 8 * static_cast<int>(blockIdx.y), rem = ncols - c0;
  float2 xv[8][4];
  for (int c = 0; c < 8; ++c)
    for (int k = 0; k < 4; ++k)
      xv[c][k] = c < rem ? *reinterpret_cast<const float2*>(x + (c0 + c) * ldx + 2 * t + 512 * k)
                         : make_float2(0.0f, 0.0f);
  for (int step = 0; step < R / 4; ++step) {
    const int rbase = R * static_cast<int>(blockIdx.x) + 4 * step;
    if (rbase >= n_out) break;
    float acc[32];
    for (int v = 0; v < 32; ++v) acc[v] = 0.0f;
    for (int r = 0; r < 4; ++r) {
      const int row = rbase + r;
      if (row >= n_out) break;
      const uint32_t* w = reinterpret_cast<const uint32_t*>(W + static_cast<int64_t>(row) * 2048);
      for (int k = 0; k < 4; ++k) {
        const uint32_t word = __ldg(w + t + 256 * k);
        const float lo = bf16_lo(word), hi = bf16_hi(word);
        for (int c = 0; c < 8; ++c) {
          acc[r * 8 + c] = ftz_fma(lo, xv[c][k].x, acc[r * 8 + c]);
          acc[r * 8 + c] = ftz_fma(hi, xv[c][k].y, acc[r * 8 + c]);
        }
      }
    }
    transposing_reduce<32>(acc, lane);
    float* buf = partials + (step % 2) * 288;
    buf[lane * 9 + warp] = acc[0];
    __syncthreads();
    if (warp == 0) {
      const float* p = buf + lane * 9;
      const float s = ftz_add(ftz_add(ftz_add(p[0], p[4]), ftz_add(p[2], p[6])),
                              ftz_add(ftz_add(p[1], p[5]), ftz_add(p[3], p[7])));
      const int c = lane % 8, row = rbase + lane / 8;
      if (c < rem && row < n_out) y[(c0 + c) * ldy + row] = s;
    }
  }
}

}  // namespace

}  // namespace trevik::kernels
