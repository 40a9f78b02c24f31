// The Q8_0 screen's kernels: packing, proxy scores per row group, and the final rescoring. Each
// source of this folder includes this file and builds the launchers of one row width
// (q80_screen_builds.h).
#pragma once

#include <cuda_fp16.h>

#include <cmath>
#include <cstdlib>

#include "kernels/native/q80_screen.h"
#include "kernels/native/q80_screen_builds/q80_screen_builds.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"
#include "trevik/kernels/proxy2.h"

namespace trevik::kernels {
namespace {

constexpr int kRowPlanesBytes = 2176;

__device__ __forceinline__ float h2f(const uint8_t* p) {
  return __half2float(__ushort_as_half(static_cast<uint16_t>(p[0] | (p[1] << 8))));
}

// Value q (int8) and scale d of block `blk` of row `row`.
template <int W, bool Planes>
__device__ __forceinline__ float row_block(const uint8_t* rows, long long row, int blk, int8_t (&q)[32]) {
  if constexpr (Planes) {
    const uint8_t* r = rows + row * kRowPlanesBytes;
    const uint8_t* p4 = r + 128;
    const uint8_t* pa = p4 + W / 2;
    const uint8_t* pb = pa + W / 4;
    for (int i = 0; i < 32; ++i) {
      const int j = blk * 32 + i;
      const int u = ((p4[j / 2] >> (4 * (j & 1))) & 15) | ((pa[j / 4] >> (2 * (j & 3))) & 3) << 4 |
                    ((pb[j / 4] >> (2 * (j & 3))) & 3) << 6;
      q[i] = static_cast<int8_t>(u - 128);
    }
    return h2f(r + 2 * blk);
  } else {
    const uint8_t* b = rows + (row * (W / 32) + blk) * 34;
    for (int i = 0; i < 32; ++i) q[i] = static_cast<int8_t>(b[2 + i]);
    return h2f(b);
  }
}

template <int W, bool Planes>
__global__ void q80_screen_pack_kernel(const uint8_t* rows, long long n, uint8_t* planes) {
  constexpr int P = W / 64;
  const long long b = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (b >= n * (W / 32)) return;
  const long long row = b / (W / 32);
  const int blk = static_cast<int>(b % (W / 32));
  int8_t q[32];
  const float d = row_block<W, Planes>(rows, row, blk, q);
  float v[32];
  for (int j = 0; j < 32; ++j) v[j] = d * static_cast<float>(q[j]);
  uint32_t words[2];
  const float scale = proxy2::quantize_group(v, words);
  proxy2::store_group(planes, (n + 31) / 32, P, row / 32, static_cast<int>(row % 32), blk, words, scale);
}

// Stages the activation: int8 values, per block d and d x (sum of its values).
template <int W>
__device__ void stage_act(const uint8_t* act, int8_t* qs, float* d, float* dsum) {
  for (int b = threadIdx.x; b < W / 32; b += blockDim.x) {
    const uint8_t* blk = act + b * 36;
    const float db = h2f(blk);
    int s = 0;
    for (int i = 0; i < 32; ++i) {
      const int8_t v = static_cast<int8_t>(blk[4 + i]);
      qs[b * 32 + i] = v;
      s += v;
    }
    d[b] = db;
    dsum[b] = db * static_cast<float>(s);
  }
}

__device__ __forceinline__ float approx_exp2(float x) {
  return exp2f(x);
}

template <int W>
__global__ void __launch_bounds__(128)
    q80_screen_score_kernel(const uint8_t* planes, const uint8_t* act, long long n, uint8_t* scratch) {
  constexpr int P = W / 64;
  __shared__ int8_t qs[W];
  __shared__ float d[W / 32], dsum[W / 32];
  __shared__ float part[4][32];
  const int warp = threadIdx.x >> 5, lane = threadIdx.x & 31;
  const long long G = blockIdx.x, groups = (n + 31) / 32;
  const int p0 = warp * P / 4, p1 = (warp + 1) * P / 4;
  // The row's codes and scales of this quarter, fetched before the wait.
  uint32_t codes[P / 4][4];
  float sc[P / 4][2];
  for (int p = p0; p < p1; ++p) {
    const uint32_t* c = reinterpret_cast<const uint32_t*>(planes + (G * P + p) * 512 + lane * 16);
    for (int i = 0; i < 4; ++i) codes[p - p0][i] = c[i];
    const uint8_t* s = planes + groups * P * 512 + (G * P + p) * 128 + lane * 4;
    sc[p - p0][0] = h2f(s);
    sc[p - p0][1] = h2f(s + 2);
  }
  grid_dependency_wait();
  stage_act<W>(act, qs, d, dsum);
  __syncthreads();
  float acc = 0.f;
  for (int p = p0; p < p1; ++p)
    for (int h = 0; h < 2; ++h) {
      const int b = 2 * p + h;
      int t = 0;
      for (int w = 0; w < 2; ++w) {
        const uint32_t word = codes[p - p0][2 * h + w];
        for (int k = 0; k < 16; ++k)
          t += static_cast<int>((word >> (8 * (k % 4) + 2 * (k / 4))) & 3) * qs[b * 32 + 16 * w + k];
      }
      acc = fmaf(sc[p - p0][h], d[b] * static_cast<float>(t) - 1.5f * dsum[b], acc);
    }
  part[warp][lane] = acc;
  __syncthreads();
  if (warp == 0) {
    const long long row = G * 32 + lane;
    float score = ((part[0][lane] + part[1][lane]) + part[2][lane]) + part[3][lane];
    if (row >= n) score = -INFINITY;
    proxy2::panel_select(score, lane, static_cast<int>(G * 32), reinterpret_cast<float*>(scratch) + G * 8,
                         reinterpret_cast<float*>(scratch + groups * 32) + 2 * G);
  }
  launch_dependents();
}


template <int W, bool Prob, bool Planes>
__global__ void __launch_bounds__(512)
    q80_screen_final_kernel(const uint8_t* rows, const uint8_t* act, long long n, const uint8_t* scratch,
                            int32_t* out_id, float* out_logit, float* out_prob) {
  __shared__ int8_t qs[W];
  __shared__ float d[W / 32], dsum[W / 32];
  __shared__ proxy2::CollectShared sh;
  __shared__ float exact[64];
  const int warp = threadIdx.x >> 5, lane = threadIdx.x & 31;
  const long long groups = (n + 31) / 32;
  const float* ent = reinterpret_cast<const float*>(scratch);
  grid_dependency_wait();
  stage_act<W>(act, qs, d, dsum);
  int ncand = 0;
  const float M = proxy2::collect(ent, groups * 4, sh, ncand);
  if (M == -INFINITY) {
    if (threadIdx.x == 0) {
      *out_id = 0;
      if (out_logit) *out_logit = -INFINITY;
      if (Prob && out_prob) *out_prob = 1.f;
    }
    return;
  }
  const unsigned long long* keys = sh.keys;
  // Exact rescoring: one candidate per warp at a time; lane l covers values 8 (l mod 4) .. of
  // blocks l / 4, l / 4 + 8, ...
  for (int c = warp; c < ncand; c += 16) {
    const long long row = static_cast<int32_t>(keys[c] & 0xffffffffu);
    float acc = 0.f;
    for (int b = lane / 4; b < W / 32; b += 8) {
      int8_t q[32];
      const float dr = row_block<W, Planes>(rows, row, b, q);
      int t = 0;
      for (int i = 8 * (lane % 4); i < 8 * (lane % 4) + 8; ++i) t += q[i] * qs[b * 32 + i];
      acc = fmaf(dr * d[b], static_cast<float>(t), acc);
    }
    for (int o = 16; o >= 1; o /= 2) acc += __shfl_xor_sync(0xffffffffu, acc, o);
    if (lane == 0) exact[c] = acc;
  }
  __syncthreads();
  if (threadIdx.x == 0) {
    int win = -1;
    float wl = -INFINITY;
    int wrow = 0;
    for (int c = 0; c < ncand; ++c) {
      const int row = static_cast<int32_t>(keys[c] & 0xffffffffu);
      if (win < 0 || exact[c] > wl || (exact[c] == wl && row < wrow)) {
        win = c;
        wl = exact[c];
        wrow = row;
      }
    }
    *out_id = win < 0 ? 0 : wrow;
    if (out_logit) *out_logit = win < 0 ? -INFINITY : wl;
    if constexpr (Prob) {
      if (out_prob) {
        if (win < 0) {
          *out_prob = 1.f;
        } else {
          float S = 0.f;
          const float* summary = reinterpret_cast<const float*>(scratch + groups * 32);
          for (long long G = 0; G < groups; ++G)
            if (summary[2 * G + 1] > 0.f)
              S += summary[2 * G + 1] * approx_exp2((summary[2 * G] - wl) * 1.442695f);
          for (int c = 0; c < ncand; ++c) {
            const long long i = static_cast<long long>(keys[c] >> 32);
            S += approx_exp2((exact[c] - wl) * 1.442695f) - approx_exp2((ent[2 * i] - wl) * 1.442695f);
          }
          *out_prob = 1.f / fmaxf(S, 1.f);
        }
      }
    }
  }
}

}  // namespace

template <int W>
void q80_screen_pack_build(const LaunchShape& shape, const uint8_t* rows, long long n, uint8_t* planes,
                           bool planes_input) {
  if constexpr (W == 2048) {
    if (planes_input) {
      launch(shape, &q80_screen_pack_kernel<W, true>, rows, n, planes);
      return;
    }
  }
  launch(shape, &q80_screen_pack_kernel<W, false>, rows, n, planes);
}

template <int W>
void q80_screen_top1_build(dim3 groups, cudaStream_t stream, const uint8_t* planes, const uint8_t* rows,
                           const uint8_t* activation, long long n, uint8_t* scratch, int32_t* out_id,
                           float* out_logit, float* out_prob, bool planes_input) {
  if (groups.x > 0)
    launch_dependent(groups, dim3(128), 0, stream, &q80_screen_score_kernel<W>, planes, activation, n, scratch);
  const bool prob = out_prob != nullptr;
  auto go = [&](auto kernel) {
    launch_dependent(dim3(1), dim3(512), 0, stream, kernel, rows, activation, n,
                     static_cast<const uint8_t*>(scratch), out_id, out_logit, out_prob);
  };
  if constexpr (W == 2048) {
    if (planes_input) {
      if (prob)
        go(&q80_screen_final_kernel<W, true, true>);
      else
        go(&q80_screen_final_kernel<W, false, true>);
      return;
    }
  }
  if (prob)
    go(&q80_screen_final_kernel<W, true, false>);
  else
    go(&q80_screen_final_kernel<W, false, false>);
}

}  // namespace trevik::kernels
