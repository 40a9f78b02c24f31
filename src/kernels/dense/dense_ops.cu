#include <cuda_fp16.h>

#include <cmath>
#include <cstdlib>

#include "kernels/attention/kv_codec.h"
#include "kernels/dense/dense_ops.h"
#include "platform/log.h"
#include "trevik/kernels/fast_math.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"

namespace trevik::kernels {
namespace {

__device__ __forceinline__ float silu(float g) {
  return g / (1.0f + expf(-g));
}

__device__ __forceinline__ int64_t global_index() {
  return static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

// One block of 512 threads per row.
template <class T>
__device__ __forceinline__ void rms_row(const T* x, const float* w, float* out, int64_t n, float eps,
                                        int64_t out_stride) {
  __shared__ float warp_sums[16];
  const int64_t r = blockIdx.x;
  const T* xr = x + r * n;
  float ss = 0.0f;
  for (int64_t j = threadIdx.x; j < n; j += 512) {
    const float v = to_float(xr[j]);
    ss = fmaf(v, v, ss);
  }
  for (int o = 16; o > 0; o >>= 1) ss += __shfl_xor_sync(0xffffffffu, ss, o);
  if ((threadIdx.x & 31) == 0) warp_sums[threadIdx.x >> 5] = ss;
  __syncthreads();
  float total = 0.0f;
  for (int k = 0; k < 16; ++k) total += warp_sums[k];
  const float inv = fast_rsqrt(total / static_cast<float>(n) + eps);
  for (int64_t j = threadIdx.x; j < n; j += 512) out[r * out_stride + j] = (inv * to_float(xr[j])) * w[j];
}

__global__ void __launch_bounds__(512) rms_norm_rows_kernel(const float* x, const float* w, float* out,
                                                            int64_t n, float eps, int64_t out_stride) {
  rms_row(x, w, out, n, eps, out_stride);
}

__global__ void __launch_bounds__(512)
    rms_norm_rows_bf16_kernel(const uint16_t* x, const float* w, float* out, int64_t n, float eps) {
  rms_row(reinterpret_cast<const Bf16Bits*>(x), w, out, n, eps, n);
}

__global__ void add_scaled_kernel(float* dst, const float* src, const float* scale, int64_t n) {
  launch_dependents();
  grid_dependency_wait();
  const int64_t i = global_index();
  if (i < n) dst[i] = dst[i] + (scale ? src[i] * *scale : src[i]);
}

__global__ void add_scaled_bf16_kernel(uint16_t* dst, const float* src, const float* scale, int64_t n) {
  launch_dependents();
  grid_dependency_wait();
  const int64_t i = global_index();
  if (i < n) dst[i] = float_to_bf16(bf16_to_float(dst[i]) + (scale ? src[i] * *scale : src[i]));
}

__global__ void swiglu_bf16_kernel(const float* gate, const float* up, uint16_t* out, int64_t n,
                                   int64_t stride, int64_t total) {
  launch_dependents();
  grid_dependency_wait();
  const int64_t i = global_index();
  if (i >= total) return;
  const int64_t at = (i / n) * stride + i % n;
  out[i] = float_to_bf16(up[at] * silu(gate[at]));
}

__global__ void swiglu_clamped_kernel(const float* gate, const float* up, float limit, float* out, int64_t n,
                                      int64_t stride, int64_t total) {
  launch_dependents();
  grid_dependency_wait();
  const int64_t i = global_index();
  if (i >= total) return;
  const int64_t at = (i / n) * stride + i % n;
  const float g = fminf(gate[at], limit);
  const float u = fminf(fmaxf(up[at], -limit), limit);
  out[i] = u * silu(g);
}

__global__ void swiglu_scaled_kernel(const float* gate, const float* up, const float* gate_scale,
                                     const float* up_scale, float* out, int64_t n, int64_t stride,
                                     int64_t total) {
  launch_dependents();
  grid_dependency_wait();
  const int64_t i = global_index();
  if (i >= total) return;
  const int64_t at = (i / n) * stride + i % n;
  const float g = gate[at] * (gate_scale ? *gate_scale : 1.0f);
  const float u = up[at] * (up_scale ? *up_scale : 1.0f);
  out[i] = u * silu(g);
}

__global__ void to_f32_kernel(const uint16_t* in, float* out, int64_t n) {
  const int64_t i = global_index();
  if (i < n) out[i] = bf16_to_float(in[i]);
}

__global__ void scale_values_kernel(float* x, const float* scale, int64_t n) {
  const int64_t i = global_index();
  if (i < n) x[i] = *scale * x[i];
}

// The first token of the segment holding token t.
__device__ __forceinline__ int64_t segment_start(const WindowSegs* segs, int64_t t) {
  if (!segs || segs->n_segs <= 0) return 0;
  const int n = segs->n_segs;
  if (n <= 8) {
    int64_t s0 = 0;
    for (int k = 0; k < n; ++k)
      if (segs->starts[k] <= t) s0 = segs->starts[k];
    return s0;
  }
  int lo = 0, hi = n - 1, found = -1;  // last k with starts[k] <= t
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    if (segs->starts[mid] <= t) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found < 0 ? 0 : segs->starts[found];
}

// Instance 0 stores, 1 adds, 2 stores BF16.
template <int Mode>
__global__ void dyn_conv2_kernel(const float* x, const float* dyn, int64_t dyn_stride, const float* w,
                                 void* out, int64_t n, int group, const WindowSegs* segs, int64_t total) {
  launch_dependents();
  grid_dependency_wait();
  const int64_t i = global_index();
  if (i >= total) return;
  const int64_t t = i / n, c = i % n;
  const int64_t groups = n / group, gid = c / group;
  float y = (w[c] + dyn[t * dyn_stride + gid]) * x[i];
  if (t > segment_start(segs, t)) y = fmaf(w[n + c] + dyn[t * dyn_stride + groups + gid], x[i - n], y);
  if (Mode == 0) static_cast<float*>(out)[i] = y;
  if (Mode == 1) static_cast<float*>(out)[i] += y;
  if (Mode == 2) static_cast<uint16_t*>(out)[i] = float_to_bf16(y);
}

__global__ void dequant_q8_1_rows_kernel(const uint8_t* blocks, float* out, int64_t n) {
  const int64_t i = global_index();
  if (i >= n) return;
  const uint8_t* b = blocks + (i / 32) * 36;
  const float d = __half2float(__ushort_as_half(static_cast<uint16_t>(b[0] | b[1] << 8)));
  out[i] = d * static_cast<float>(static_cast<int8_t>(b[4 + i % 32]));
}

void check(const char* name) {
  const cudaError_t e = cudaGetLastError();
  if (e == cudaSuccess) return;
  platform::log_error("trevik", "%s: %s", name, cudaGetErrorString(e));
  std::exit(1);
}

dim3 grid_of(int64_t n) {
  return dim3(static_cast<unsigned>((n + 255) / 256));
}

template <class K, class... Args>
void plain(const char* name, int64_t count, cudaStream_t stream, K kernel, Args... args) {
  LaunchShape s;
  s.grid = grid_of(count);
  s.block = dim3(256);
  s.stream = stream;
  launch(s, kernel, args...);
  check(name);
}

template <class K, class... Args>
void dependent(const char* name, int64_t count, cudaStream_t stream, K kernel, Args... args) {
  launch_dependent(grid_of(count), dim3(256), 0, stream, kernel, args...);
  check(name);
}

template <int Mode>
void conv(const char* name, const float* x, const float* dyn, int64_t dyn_stride, const float* w, void* out,
          int64_t rows, int64_t n, int group, cudaStream_t stream, const WindowSegs* segs) {
  const int64_t total = rows * n;
  if (rows <= 0 || n <= 0) return;
  dependent(name, total, stream, dyn_conv2_kernel<Mode>, x, dyn, dyn_stride, w, out, n, group, segs, total);
}

}  // namespace

void rms_norm_rows(const float* x, const float* w, float* out, int64_t rows, int64_t n, float eps,
                   cudaStream_t stream, int64_t out_stride) {
  if (rows <= 0 || n <= 0) return;
  LaunchShape s;
  s.grid = dim3(static_cast<unsigned>(rows));
  s.block = dim3(512);
  s.stream = stream;
  launch(s, rms_norm_rows_kernel, x, w, out, n, eps, out_stride > 0 ? out_stride : n);
  check("rms_norm_rows");
}

void rms_norm_rows_bf16(const uint16_t* x, const float* w, float* out, int64_t rows, int64_t n, float eps,
                        cudaStream_t stream) {
  if (rows <= 0 || n <= 0) return;
  LaunchShape s;
  s.grid = dim3(static_cast<unsigned>(rows));
  s.block = dim3(512);
  s.stream = stream;
  launch(s, rms_norm_rows_bf16_kernel, x, w, out, n, eps);
  check("rms_norm_rows");
}

void add_scaled(float* dst, const float* src, const float* scale, int64_t n, cudaStream_t stream) {
  if (n > 0) dependent("add_scaled", n, stream, add_scaled_kernel, dst, src, scale, n);
}

void add_scaled_bf16(uint16_t* dst, const float* src, const float* scale, int64_t n, cudaStream_t stream) {
  if (n > 0) dependent("add_scaled", n, stream, add_scaled_bf16_kernel, dst, src, scale, n);
}

void swiglu_bf16(const float* gate, const float* up, uint16_t* out, int64_t rows, int64_t n, int64_t stride,
                 cudaStream_t stream) {
  if (rows > 0 && n > 0)
    dependent("swiglu_bf16", rows * n, stream, swiglu_bf16_kernel, gate, up, out, n, stride, rows * n);
}

void swiglu_clamped(const float* gate, const float* up, float limit, float* out, int64_t rows, int64_t n,
                    int64_t stride, cudaStream_t stream) {
  if (rows > 0 && n > 0)
    dependent("swiglu_clamped", rows * n, stream, swiglu_clamped_kernel, gate, up, limit, out, n, stride,
              rows * n);
}

void swiglu_scaled(const float* gate, const float* up, const float* gate_scale, const float* up_scale,
                   float* out, int64_t rows, int64_t n, int64_t stride, cudaStream_t stream) {
  if (rows > 0 && n > 0)
    dependent("swiglu_scaled", rows * n, stream, swiglu_scaled_kernel, gate, up, gate_scale, up_scale, out, n,
              stride, rows * n);
}

void to_f32(const uint16_t* in, float* out, int64_t n, cudaStream_t stream) {
  if (n > 0) plain("to_f32", n, stream, to_f32_kernel, in, out, n);
}

void scale_values(float* x, const float* scale, int64_t n, cudaStream_t stream) {
  if (n > 0 && scale) plain("scale_values", n, stream, scale_values_kernel, x, scale, n);
}

void dyn_conv2(const float* x, const float* dyn, int64_t dyn_stride, const float* w, float* out, int64_t rows,
               int64_t n, int group, cudaStream_t stream, const WindowSegs* segs) {
  conv<0>("dyn_conv2", x, dyn, dyn_stride, w, out, rows, n, group, stream, segs);
}

void dyn_conv2_add(const float* x, const float* dyn, int64_t dyn_stride, const float* w, float* out,
                   int64_t rows, int64_t n, int group, cudaStream_t stream, const WindowSegs* segs) {
  conv<1>("dyn_conv2_add", x, dyn, dyn_stride, w, out, rows, n, group, stream, segs);
}

void dyn_conv2_bf16(const float* x, const float* dyn, int64_t dyn_stride, const float* w, uint16_t* out,
                    int64_t rows, int64_t n, int group, cudaStream_t stream, const WindowSegs* segs) {
  conv<2>("dyn_conv2_bf16", x, dyn, dyn_stride, w, out, rows, n, group, stream, segs);
}

void dequant_q8_1_rows(const void* blocks, float* out, int64_t n, cudaStream_t stream) {
  if (n > 0 && blocks && out)
    plain("dequant_q8_1_rows", n, stream, dequant_q8_1_rows_kernel, static_cast<const uint8_t*>(blocks), out,
          n);
}

}  // namespace trevik::kernels
