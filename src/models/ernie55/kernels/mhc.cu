// The ernie55 hyper-connection kernels: coefficient rows (decode partial sums and one warp per
// row, or the fused prompt form of 8 rows per block), the fused decode pre-norm, the stream
// broadcast, pre sum, post mix and the output head's contraction.
#include <stdexcept>

#include "models/ernie55/kernels/device_common.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"

namespace trevik::models::ernie55 {
namespace {

using kernels::grid_dependency_wait;
using kernels::launch_dependent;

// Block (slice, j, r): ws[(r 16 + slice) (m + 1) + j] = the slice's dot product, and for j = 0 the
// slice's sum of squares at m.
__global__ void __launch_bounds__(256) mhc_partial_kernel(const float* x, const float* w, int K, int m, float* ws) {
  __shared__ float slots[8];
  grid_dependency_wait();
  const int slice = blockIdx.x, j = blockIdx.y;
  const int64_t r = blockIdx.z;
  float dot, ss;
  slice_partial(x + r * K, w + static_cast<int64_t>(j) * K, K, slice, j == 0, slots, dot, ss);
  if (threadIdx.x != 0) return;
  float* rec = ws + (r * kSlices + slice) * (m + 1);
  rec[j] = dot;
  if (j == 0) rec[m] = ss;
}

// The 24 dot products and the sum of squares of a row from its 16 slices (lane j < 24 sums j).
__device__ __forceinline__ float slice_total(const float* rec, int stride, int j) {
  float s = 0.0f;
  for (int k = 0; k < kSlices; ++k) s += __ldcg(rec + k * stride + j);
  return s;
}

__global__ void __launch_bounds__(32)
    mhc_coef_ernie_kernel(const float* ws, const float* scale, const float* bias, int K, float eps_norm,
                          float eps_hc, int iterations, float* coef_out) {
  __shared__ float dots[kMixRows], mix[kMixRows];
  grid_dependency_wait();
  const int64_t r = blockIdx.x;
  const int lane = threadIdx.x;
  const float* rec = ws + r * kSlices * (kMixRows + 1);
  if (lane < kMixRows) dots[lane] = slice_total(rec, kMixRows + 1, lane);
  const float ss = slice_total(rec, kMixRows + 1, kMixRows);
  __syncwarp();
  const float c = coef_lane(dots, ss, K, scale, bias, eps_norm, eps_hc, iterations, mix);
  if (lane < kMixRows) coef_out[r * kMixRows + lane] = c;
}

// 8 rows per block; K in tiles of 256 floats. Warp w stages row 8b + w (lane l: floats 4l..4l+3
// and 128 + 4l..) and adds it to its sum of squares; then warp w forms the dot products of weight
// rows 3w..3w+2 with the 8 staged rows (lane l: tile elements l + 32 i).
__global__ void __launch_bounds__(256)
    mhc_mixes_prefill_kernel(const float* x, const float* w, const float* scale, const float* bias, int rows,
                             int K, float eps_norm, float eps_hc, int iterations, float* coef_out) {
  __shared__ __align__(16) float tile[8][256];
  __shared__ float dots[8][kMixRows];
  __shared__ float sums[8];
  __shared__ float mix[8][kMixRows];
  const int warp = threadIdx.x >> 5, lane = threadIdx.x & 31;
  const int64_t row = static_cast<int64_t>(blockIdx.x) * 8 + warp;
  const bool have = row < rows;
  float ss = 0.0f;
  float acc[3][8];
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 8; ++b) acc[a][b] = 0.0f;
  for (int k0 = 0; k0 < K; k0 += 256) {
    for (int h = 0; h < 2; ++h) {
      float4 v = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
      if (have) v = __ldg(reinterpret_cast<const float4*>(x + row * K + k0 + 128 * h) + lane);
      ss = fmaf(v.x, v.x, ss);
      ss = fmaf(v.y, v.y, ss);
      ss = fmaf(v.z, v.z, ss);
      ss = fmaf(v.w, v.w, ss);
      reinterpret_cast<float4*>(&tile[warp][128 * h])[lane] = v;
    }
    __syncthreads();
    for (int a = 0; a < 3; ++a) {
      const float* wr = w + static_cast<int64_t>(3 * warp + a) * K + k0;
      for (int i = 0; i < 8; ++i) {
        const float wv = __ldg(wr + lane + 32 * i);
        for (int b = 0; b < 8; ++b) acc[a][b] = fmaf(wv, tile[b][lane + 32 * i], acc[a][b]);
      }
    }
    __syncthreads();
  }
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 8; ++b) {
      const float v = warp_sum(acc[a][b]);
      if (lane == 0) dots[b][3 * warp + a] = v;
    }
  ss = warp_sum(ss);
  if (lane == 0) sums[warp] = ss;
  __syncthreads();
  if (!have) return;
  const float c = coef_lane(dots[warp], sums[warp], K, scale, bias, eps_norm, eps_hc, iterations, mix[warp]);
  if (lane < kMixRows) coef_out[row * kMixRows + lane] = c;
}

__global__ void __launch_bounds__(32)
    mhc_contract_coef_kernel(const float* ws, const float* scale, const float* bias, int K, float eps_norm,
                             float eps_hc, float* coef_out) {
  grid_dependency_wait();
  const int64_t r = blockIdx.x;
  const int lane = threadIdx.x;
  if (lane >= 4) return;
  const float* rec = ws + r * kSlices * 5;
  const float ss = slice_total(rec, 5, 4);
  const float d = eps_norm + sqrtf(ss / static_cast<float>(K));
  const float mixv = (1.0f / d) * slice_total(rec, 5, lane);
  coef_out[r * 4 + lane] = sigmoid_acc(mixv * scale[0] + bias[lane]) + eps_hc;
}

__global__ void __launch_bounds__(256) broadcast_streams_kernel(const float* src, int width, float* dst) {
  grid_dependency_wait();
  const int i = blockIdx.x * 256 + threadIdx.x;
  if (i >= width) return;
  const int64_t r = blockIdx.y;
  const float v = src[r * width + i];
  for (int s = 0; s < 4; ++s) dst[(r * 4 + s) * width + i] = v;
}

__device__ __forceinline__ float4 pre_sum(const float* c, const float4* x, int q, int g) {
  float4 o = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  for (int s = 0; s < 4; ++s) {
    const float4 v = x[s * q + g];
    o.x = fmaf(c[s], v.x, o.x);
    o.y = fmaf(c[s], v.y, o.y);
    o.z = fmaf(c[s], v.z, o.z);
    o.w = fmaf(c[s], v.w, o.w);
  }
  return o;
}

__global__ void __launch_bounds__(128)
    mhc_pre_kernel(const float* x, const float* coef, int stride, int width, float* out) {
  grid_dependency_wait();
  const int g = blockIdx.x * 128 + threadIdx.x, q = width / 4;
  if (g >= q) return;
  const int64_t r = blockIdx.y;
  const float4* xr = reinterpret_cast<const float4*>(x + r * 4 * width);
  reinterpret_cast<float4*>(out + r * width)[g] = pre_sum(coef + r * stride, xr, q, g);
}

__global__ void __launch_bounds__(128)
    mhc_post_kernel(const float* f, const float* x, const float* coef, int stride, int width, float* out,
                    const float* f2) {
  grid_dependency_wait();
  const int g = blockIdx.x * 128 + threadIdx.x, q = width / 4;
  if (g >= q) return;
  const int64_t r = blockIdx.y;
  const float* c = coef + r * stride;
  float4 v = reinterpret_cast<const float4*>(f + r * width)[g];
  if (f2) {
    const float4 v2 = reinterpret_cast<const float4*>(f2 + r * width)[g];
    v = make_float4(v.x + v2.x, v.y + v2.y, v.z + v2.z, v.w + v2.w);
  }
  const float4* xr = reinterpret_cast<const float4*>(x + r * 4 * width);
  const float4 old[4] = {xr[g], xr[q + g], xr[2 * q + g], xr[3 * q + g]};
  float4* o = reinterpret_cast<float4*>(out + r * 4 * width);
  for (int s = 0; s < 4; ++s) {
    const float post = c[4 + s];
    float4 n = make_float4(post * v.x, post * v.y, post * v.z, post * v.w);
    for (int s_old = 0; s_old < 4; ++s_old) {
      const float m = c[8 + 4 * s_old + s];
      n.x = fmaf(m, old[s_old].x, n.x);
      n.y = fmaf(m, old[s_old].y, n.y);
      n.z = fmaf(m, old[s_old].z, n.z);
      n.w = fmaf(m, old[s_old].w, n.w);
    }
    o[s * q + g] = n;
  }
}

__global__ void __launch_bounds__(256)
    mhc_pre_norm_kernel(const float* x, const float* w, const float* scale, const float* bias, int width,
                        float eps_norm, float eps_hc, int iterations, const float* norm_w, float rms_eps,
                        float* ws, uint32_t* counters, float* coef_out, float* norm_out, Q81* q8_out) {
  __shared__ float slots[8];
  __shared__ float dots[kMixRows], mix[kMixRows], pre[4];
  __shared__ int last;
  grid_dependency_wait();
  const int slice = blockIdx.x, j = blockIdx.y;
  const int64_t r = blockIdx.z;
  const int K = 4 * width;
  float dot, ss;
  slice_partial(x + r * K, w + static_cast<int64_t>(j) * K, K, slice, j == 0, slots, dot, ss);
  float* rec = ws + r * kSlices * (kMixRows + 1);
  if (threadIdx.x == 0) {
    rec[slice * (kMixRows + 1) + j] = dot;
    if (j == 0) rec[slice * (kMixRows + 1) + kMixRows] = ss;
    __threadfence();
    last = atomicAdd(counters + r, 1u) == kSlices * kMixRows - 1;
  }
  __syncthreads();
  if (!last) return;
  __threadfence();
  if (threadIdx.x < 32) {
    const int lane = threadIdx.x;
    if (lane < kMixRows) dots[lane] = slice_total(rec, kMixRows + 1, lane);
    const float total = slice_total(rec, kMixRows + 1, kMixRows);
    __syncwarp();
    const float c = coef_lane(dots, total, K, scale, bias, eps_norm, eps_hc, iterations, mix);
    if (lane < kMixRows) coef_out[r * kMixRows + lane] = c;
    if (lane < 4) pre[lane] = c;
    if (lane == 0) counters[r] = 0;
  }
  __syncthreads();
  const int n_groups = width / 1024, q = width / 4;
  const float4* xr = reinterpret_cast<const float4*>(x + r * K);
  float4 v[8];
  for (int jg = 0; jg < n_groups; ++jg) v[jg] = pre_sum(pre, xr, q, threadIdx.x + 256 * jg);
  norm_finish(v, n_groups, width, norm_w, rms_eps, norm_out ? norm_out + r * width : nullptr,
              q8_out ? q8_out + r * (width / 32) : nullptr);
}

kernels::LaunchShape plain_shape(dim3 grid, int threads, cudaStream_t stream) {
  kernels::LaunchShape s;
  s.grid = grid;
  s.block = dim3(threads);
  s.stream = stream;
  return s;
}

unsigned groups_of(int width, int per) {
  return static_cast<unsigned>((width / 4 + per - 1) / per);
}

}  // namespace

uint64_t mhc_workspace_bytes(int64_t rows) {
  return static_cast<uint64_t>(rows) * 1600u;
}

void mhc_mixes(const float* x, const float* w, const float* scale, const float* bias, int rows, int width,
               float eps_norm, float eps_hc, int iterations, float* workspace, float* coef_out,
               cudaStream_t stream) {
  const int K = 4 * width;
  if (width <= 0 || K % 64 != 0 || iterations < 1) throw std::invalid_argument("ernie55 mhc_mixes: geometry");
  if (rows <= 0) return;
  if (rows > 8 && K % 256 == 0) {
    (void)kernels::launch(plain_shape(dim3((rows + 7) / 8), 256, stream), mhc_mixes_prefill_kernel, x, w, scale,
                          bias, rows, K, eps_norm, eps_hc, iterations, coef_out);
    return;
  }
  launch_dependent(dim3(kSlices, kMixRows, rows), dim3(256), 0, stream, mhc_partial_kernel, x, w, K, kMixRows,
                   workspace);
  launch_dependent(dim3(rows), dim3(32), 0, stream, mhc_coef_ernie_kernel, workspace, scale, bias, K, eps_norm,
                   eps_hc, iterations, coef_out);
}

void broadcast_streams(const float* src, int rows, int width, float* dst, cudaStream_t stream) {
  if (rows <= 0 || width <= 0) return;
  launch_dependent(dim3((width + 255) / 256, rows), dim3(256), 0, stream, broadcast_streams_kernel, src, width,
                   dst);
}

void mhc_pre(const float* x, const float* coef, int stride, int rows, int width, float* out,
             cudaStream_t stream) {
  if (rows <= 0 || width < 4) return;
  launch_dependent(dim3(groups_of(width, 128), rows), dim3(128), 0, stream, mhc_pre_kernel, x, coef, stride,
                   width, out);
}

void mhc_post(const float* f, const float* x, const float* coef, int stride, int rows, int width, float* out,
              cudaStream_t stream, const float* f2) {
  if (rows <= 0 || width < 4) return;
  launch_dependent(dim3(groups_of(width, 128), rows), dim3(128), 0, stream, mhc_post_kernel, f, x, coef, stride,
                   width, out, f2);
}

void mhc_pre_norm(const float* x, const float* w, const float* scale, const float* bias, int rows, int width,
                  float eps_norm, float eps_hc, int iterations, const float* norm_w, float rms_eps,
                  float* workspace, uint32_t* counters, float* coef_out, float* norm_out, Q81* q8_out,
                  cudaStream_t stream) {
  if (rows <= 0) return;
  if (width <= 0 || width % 1024 != 0 || width > 8192 || iterations < 1)
    throw std::invalid_argument("ernie55 mhc_pre_norm: geometry");
  launch_dependent(dim3(kSlices, kMixRows, rows), dim3(256), 0, stream, mhc_pre_norm_kernel, x, w, scale, bias,
                   width, eps_norm, eps_hc, iterations, norm_w, rms_eps, workspace, counters, coef_out, norm_out,
                   q8_out);
}

void mhc_contract(const float* x, const float* w, const float* scale, const float* bias, int rows, int width,
                  float eps_norm, float eps_hc, float* workspace, float* coef_out, float* out,
                  cudaStream_t stream) {
  const int K = 4 * width;
  if (width <= 0 || K % 64 != 0) throw std::invalid_argument("ernie55 mhc_contract: geometry");
  if (rows <= 0) return;
  launch_dependent(dim3(kSlices, 4, rows), dim3(256), 0, stream, mhc_partial_kernel, x, w, K, 4, workspace);
  launch_dependent(dim3(rows), dim3(32), 0, stream, mhc_contract_coef_kernel, workspace, scale, bias, K, eps_norm,
                   eps_hc, coef_out);
  launch_dependent(dim3(groups_of(width, 128), rows), dim3(128), 0, stream, mhc_pre_kernel, x, coef_out, 4, width,
                   out);
}

}  // namespace trevik::models::ernie55
