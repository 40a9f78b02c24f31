#include <stdexcept>

#include "kernels/dense/row_norm.h"
#include "trevik/kernels/fast_math.h"
#include "trevik/kernels/launch.h"

namespace trevik::kernels {
namespace {

// The sum of squares of up to 8 groups of 4 values per thread, reduced over 256 threads.
__device__ __forceinline__ float block_sum_256(float ss, float* warp_sums) {
  for (int o = 16; o > 0; o >>= 1) ss += __shfl_xor_sync(0xffffffffu, ss, o);
  if ((threadIdx.x & 31) == 0) warp_sums[threadIdx.x >> 5] = ss;
  __syncthreads();
  float total = 0.0f;
  for (int k = 0; k < 8; ++k) total += warp_sums[k];
  return total;
}

// The thread's groups of 4 values t, t + 256, ... (at most 8) of a row of n values.
__device__ __forceinline__ int thread_groups(int n) {
  const int g = n / 4 - static_cast<int>(threadIdx.x);
  return g <= 0 ? 0 : min(8, (g + 255) / 256);
}

// y = w * (rsqrt(eps + mean(v^2)) * v) for the thread's groups held in v.
__device__ __forceinline__ void norm_groups(const float4 (&v)[8], int groups, const float* w, int n,
                                            float eps, float* y, float* warp_sums) {
  float ss = 0.0f;
  for (int k = 0; k < groups; ++k) {
    ss = fmaf(v[k].x, v[k].x, ss);
    ss = fmaf(v[k].y, v[k].y, ss);
    ss = fmaf(v[k].z, v[k].z, ss);
    ss = fmaf(v[k].w, v[k].w, ss);
  }
  const float k_inv = fast_rsqrt(eps + block_sum_256(ss, warp_sums) / static_cast<float>(n));
  float4* y4 = reinterpret_cast<float4*>(y);
  const float4* w4 = reinterpret_cast<const float4*>(w);
  for (int k = 0; k < groups; ++k) {
    const int gidx = threadIdx.x + 256 * k;
    const float4 ww = w4[gidx];
    y4[gidx] = make_float4(ww.x * (k_inv * v[k].x), ww.y * (k_inv * v[k].y), ww.z * (k_inv * v[k].z),
                           ww.w * (k_inv * v[k].w));
  }
}

__global__ void __launch_bounds__(256)
    rms_norm_rows_kernel(const float* x, const float* w, int n, float eps, float* y) {
  __shared__ float warp_sums[8];
  const int64_t r = blockIdx.x;
  const float4* xr = reinterpret_cast<const float4*>(x + r * n);
  const int groups = thread_groups(n);
  float4 v[8];
  for (int k = 0; k < groups; ++k) v[k] = xr[threadIdx.x + 256 * k];
  norm_groups(v, groups, w, n, eps, y + r * n, warp_sums);
}

__device__ __forceinline__ float mix4(float x0, float x1, float x2, float x3, const float* p) {
  return fmaf(x3, p[3], fmaf(x2, p[2], fmaf(x1, p[1], x0 * p[0])));
}

__global__ void __launch_bounds__(256)
    hc_pre_rms_norm_kernel(const float* streams, const float* coefficients, int stride, const float* w, int n,
                           float eps, float* h, float* y) {
  __shared__ float warp_sums[8];
  const int64_t t = blockIdx.x;
  const float* c = coefficients + t * stride;
  const float pre[4] = {c[0], c[1], c[2], c[3]};
  const float4* x0 = reinterpret_cast<const float4*>(streams + t * 4 * n);
  const float4* x1 = x0 + n / 4;
  const float4* x2 = x1 + n / 4;
  const float4* x3 = x2 + n / 4;
  float4* hr = reinterpret_cast<float4*>(h + t * n);
  const int groups = thread_groups(n);
  float4 v[8];
  for (int k = 0; k < groups; ++k) {
    const int gidx = threadIdx.x + 256 * k;
    const float4 a = x0[gidx], b = x1[gidx], cc = x2[gidx], d = x3[gidx];
    v[k] = make_float4(mix4(a.x, b.x, cc.x, d.x, pre), mix4(a.y, b.y, cc.y, d.y, pre),
                       mix4(a.z, b.z, cc.z, d.z, pre), mix4(a.w, b.w, cc.w, d.w, pre));
    hr[gidx] = v[k];
  }
  norm_groups(v, groups, w, n, eps, y + t * n, warp_sums);
}

__global__ void __launch_bounds__(128)
    layernorm_affine_rows_kernel(const float* x, const float* w, const float* b, int rows, int n, float eps,
                                 float* y) {
  const int64_t r = static_cast<int64_t>(blockIdx.x) * 128 + threadIdx.x;
  if (r >= rows) return;
  const float* xr = x + r * n;
  double sum = 0.0;
  for (int j = 0; j < n; ++j) sum += static_cast<double>(xr[j]);
  const double mean = sum / n;
  double var = 0.0;
  for (int j = 0; j < n; ++j) {
    const double d = static_cast<double>(xr[j]) - mean;
    var = fma(d, d, var);
  }
  var /= n;
  const double rstd = 1.0 / sqrt(var + static_cast<double>(eps));
  for (int j = 0; j < n; ++j)
    y[r * n + j] = static_cast<float>(fma(rstd * (static_cast<double>(xr[j]) - mean),
                                          static_cast<double>(w[j]), static_cast<double>(b[j])));
}

void finish(cudaStream_t stream) {
  if (!stream) cudaDeviceSynchronize();
}

LaunchShape rows_shape(int blocks, int threads, cudaStream_t stream) {
  LaunchShape s;
  s.grid = dim3(static_cast<unsigned>(blocks));
  s.block = dim3(threads);
  s.stream = stream;
  return s;
}

bool rms_width_ok(int n) {
  return n >= 0 && n % 4 == 0 && n <= 8192;
}

}  // namespace

void row_rms_norm(const float* x, const float* w, int rows, int n, float eps, float* y, cudaStream_t stream) {
  if (!rms_width_ok(n)) throw std::invalid_argument("row norm: unsupported width");
  if (rows <= 0 || n == 0) return;
  launch(rows_shape(rows, 256, stream), rms_norm_rows_kernel, x, w, n, eps, y);
  finish(stream);
}

void hc_pre_rms_norm(const float* streams, const float* coefficients, int stride, const float* w, int tokens,
                     int n, float eps, float* h, float* y, cudaStream_t stream) {
  if (!rms_width_ok(n)) throw std::invalid_argument("row norm: unsupported width");
  if (tokens <= 0 || n == 0) return;
  launch(rows_shape(tokens, 256, stream), hc_pre_rms_norm_kernel, streams, coefficients, stride, w, n, eps, h,
         y);
  finish(stream);
}

void layernorm(const float* x, const float* w, const float* b, int rows, int n, float eps, float* y,
               cudaStream_t stream) {
  if (n < 1 || n > 4096) throw std::invalid_argument("layernorm: unsupported width");
  if (rows <= 0) return;
  launch(rows_shape((rows + 127) / 128, 128, stream), layernorm_affine_rows_kernel, x, w, b, rows, n, eps, y);
  finish(stream);
}

}  // namespace trevik::kernels
