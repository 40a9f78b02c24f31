#include <cuda_bf16.h>

#include "models/deepseek41/kernels/encoder_kernels.h"
#include "trevik/kernels/fast_math.h"
#include "trevik/kernels/launch.h"

namespace trevik::models::deepseek41 {
namespace {

constexpr float kLog2e = 1.4426950408889634f;

__device__ __forceinline__ float warp_sum(float v) {
  for (int o = 16; o > 0; o >>= 1) v += __shfl_xor_sync(0xffffffffu, v, o);
  return v;
}
__device__ __forceinline__ float warp_max(float v) {
  for (int o = 16; o > 0; o >>= 1) v = fmaxf(v, __shfl_xor_sync(0xffffffffu, v, o));
  return v;
}

__global__ void __launch_bounds__(256)
    k_rmsnorm(const float* x, const float* w, __nv_bfloat16* out_bf16, float* out_f32, float eps) {
  __shared__ float sums[8];
  const int64_t row = blockIdx.x;
  const float* xr = x + row * kVisionWidth;
  const int t = threadIdx.x;
  float ss = 0.0f;
  for (int c = t; c < kVisionWidth; c += 256) ss = fmaf(xr[c], xr[c], ss);
  ss = warp_sum(ss);
  if ((t & 31) == 0) sums[t >> 5] = ss;
  __syncthreads();
  float total = 0.0f;
  for (int k = 0; k < 8; ++k) total += sums[k];
  const float scale = kernels::fast_rsqrt(total * (1.0f / 1024.0f) + eps);
  for (int c = t; c < kVisionWidth; c += 256) {
    const float y = (xr[c] * scale) * w[c];
    if (out_bf16) out_bf16[row * kVisionWidth + c] = __float2bfloat16_rn(y);
    if (out_f32) out_f32[row * kVisionWidth + c] = y;
  }
}

__global__ void __launch_bounds__(256)
    k_qkv(const float* qkv, const float* bias, float* q, float* k, float* v, int rows, int grid_w) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (i >= static_cast<int64_t>(rows) * kVisionWidth) return;
  const int64_t r = i / kVisionWidth;
  const int c = static_cast<int>(i % kVisionWidth);
  const int hb = c - c % 64, d = c % 64;
  const float* src = qkv + r * 3 * kVisionWidth;
  v[i] = src[2048 + c] + bias[2048 + c];
  if (d >= 32) return;
  const int64_t p = d < 16 ? r / grid_w : r % grid_w;
  const float f = powf(10000.0f, -static_cast<float>(d % 16) / 16.0f);
  float s, co;
  sincosf(static_cast<float>(p) * f, &s, &co);
  const float q1 = src[hb + d] + bias[hb + d], q2 = src[hb + d + 32] + bias[hb + d + 32];
  q[r * kVisionWidth + hb + d] = q1 * co - q2 * s;
  q[r * kVisionWidth + hb + d + 32] = q2 * co + q1 * s;
  const float k1 = src[1024 + hb + d] + bias[1024 + hb + d], k2 = src[1024 + hb + d + 32] + bias[1024 + hb + d + 32];
  k[r * kVisionWidth + hb + d] = k1 * co - k2 * s;
  k[r * kVisionWidth + hb + d + 32] = k2 * co + k1 * s;
}

__global__ void __launch_bounds__(256) k_softmax(float* s, int n, float scale) {
  __shared__ float red[8];
  float* row = s + static_cast<int64_t>(blockIdx.x) * n;
  const int t = threadIdx.x;
  float m = -__builtin_huge_valf();
  for (int j = t; j < n; j += 256) m = fmaxf(m, scale * row[j]);
  m = warp_max(m);
  if ((t & 31) == 0) red[t >> 5] = m;
  __syncthreads();
  float mx = -__builtin_huge_valf();
  for (int k = 0; k < 8; ++k) mx = fmaxf(mx, red[k]);
  __syncthreads();
  float sum = 0.0f;
  for (int j = t; j < n; j += 256) {
    const float e = kernels::fast_exp2((scale * row[j] - mx) * kLog2e);
    row[j] = e;
    sum += e;
  }
  sum = warp_sum(sum);
  if ((t & 31) == 0) red[t >> 5] = sum;
  __syncthreads();
  float total = 0.0f;
  for (int k = 0; k < 8; ++k) total += red[k];
  const float inv = 1.0f / total;
  for (int j = t; j < n; j += 256) row[j] = row[j] * inv;
}

__global__ void __launch_bounds__(256) k_to_bf16(const float* x, __nv_bfloat16* out, uint64_t count) {
  const uint64_t i = static_cast<uint64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (i < count) out[i] = __float2bfloat16_rn(x[i]);
}

__global__ void __launch_bounds__(256)
    k_residual(float* x, const float* add, const float* bias, uint64_t count, int width) {
  const uint64_t i = static_cast<uint64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (i >= count) return;
  const float b = bias ? bias[i % width] : 0.0f;
  x[i] = x[i] + (add[i] + b);
}

__global__ void __launch_bounds__(256) k_bias_add(float* x, const float* bias, uint64_t count, int width) {
  const uint64_t i = static_cast<uint64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (i < count) x[i] = bias[i % width] + x[i];
}

__global__ void __launch_bounds__(256)
    k_swiglu(const float* gate, const float* up, __nv_bfloat16* out, uint64_t count) {
  const uint64_t i = static_cast<uint64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (i >= count) return;
  const float g = gate[i];
  out[i] = __float2bfloat16_rn(up[i] * g / (1.0f + kernels::fast_exp2(-g * kLog2e)));
}

__global__ void __launch_bounds__(256)
    k_merge(const float* src, __nv_bfloat16* out, int grid_w, int grid_h, int cols, int rows) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (i >= static_cast<int64_t>(rows) * cols * kMergedValues) return;
  const int64_t m = i / kMergedValues;
  const int tr = static_cast<int>(m / cols), tc = static_cast<int>(m % cols);
  const int e = static_cast<int>(i % kMergedValues);
  const int ch = e / 9, dy = (e % 9) / 3, dx = e % 3;
  const int py = 3 * tr + dy, px = 3 * tc + dx;
  float val = 0.0f;
  if (py < grid_h && px < grid_w) val = src[(static_cast<int64_t>(py) * grid_w + px) * kVisionWidth + ch];
  out[i] = __float2bfloat16_rn(val);
}

__global__ void __launch_bounds__(256)
    k_gelu(const float* x, const float* bias, __nv_bfloat16* out, uint64_t count, int width) {
  const uint64_t i = static_cast<uint64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (i >= count) return;
  const float y = x[i] + bias[i % width];
  out[i] = __float2bfloat16_rn(0.5f * y * (1.0f + erff(y / 1.41421356f)));
}

__global__ void __launch_bounds__(256)
    k_assemble(const float* tokens, const float* start, const float* end, const float* newline, float* out, int cols,
               int rows, int width) {
  const int64_t b = blockIdx.x;
  const int64_t last = static_cast<int64_t>(cols + 1) * rows + 1;
  const float* src;
  if (b == 0) {
    src = start;
  } else if (b == last) {
    src = end;
  } else {
    const int64_t j = b - 1, r = j / (cols + 1), c = j % (cols + 1);
    src = c == cols ? newline : tokens + (r * cols + c) * width;
  }
  for (int t = threadIdx.x; t < width; t += 256) out[b * width + t] = src[t];
}

kernels::LaunchShape blocks(uint64_t count, cudaStream_t stream) {
  kernels::LaunchShape s;
  s.grid = dim3(static_cast<unsigned>((count + 255) / 256));
  s.block = dim3(256);
  s.stream = stream;
  return s;
}

kernels::LaunchShape per_row(int rows, cudaStream_t stream) {
  kernels::LaunchShape s;
  s.grid = dim3(static_cast<unsigned>(rows));
  s.block = dim3(256);
  s.stream = stream;
  return s;
}

}  // namespace

void encoder_rmsnorm(const float* x, const float* w, __nv_bfloat16* out_bf16, float* out_f32, float eps, int rows,
                     cudaStream_t stream) {
  if (rows > 0) kernels::launch(per_row(rows, stream), k_rmsnorm, x, w, out_bf16, out_f32, eps);
}

void encoder_qkv(const float* qkv, const float* bias, float* q, float* k, float* v, int rows, int grid_w,
                 cudaStream_t stream) {
  if (rows > 0) kernels::launch(blocks(static_cast<uint64_t>(rows) * kVisionWidth, stream), k_qkv, qkv, bias, q, k, v,
                                rows, grid_w);
}

void encoder_softmax(float* s, int n, float scale, cudaStream_t stream) {
  if (n > 0) kernels::launch(per_row(n, stream), k_softmax, s, n, scale);
}

void encoder_to_bf16(const float* x, __nv_bfloat16* out, uint64_t count, cudaStream_t stream) {
  if (count) kernels::launch(blocks(count, stream), k_to_bf16, x, out, count);
}

void encoder_residual(float* x, const float* add, const float* bias, uint64_t count, int width, cudaStream_t stream) {
  if (count) kernels::launch(blocks(count, stream), k_residual, x, add, bias, count, width);
}

void encoder_bias_add(float* x, const float* bias, uint64_t count, int width, cudaStream_t stream) {
  if (count) kernels::launch(blocks(count, stream), k_bias_add, x, bias, count, width);
}

void encoder_swiglu(const float* gate, const float* up, __nv_bfloat16* out, uint64_t count, cudaStream_t stream) {
  if (count) kernels::launch(blocks(count, stream), k_swiglu, gate, up, out, count);
}

void encoder_merge(const float* src, __nv_bfloat16* out, int grid_w, int grid_h, int cols, int rows,
                   cudaStream_t stream) {
  const uint64_t count = static_cast<uint64_t>(cols) * rows * kMergedValues;
  if (count) kernels::launch(blocks(count, stream), k_merge, src, out, grid_w, grid_h, cols, rows);
}

void encoder_gelu(const float* x, const float* bias, __nv_bfloat16* out, uint64_t count, int width,
                  cudaStream_t stream) {
  if (count) kernels::launch(blocks(count, stream), k_gelu, x, bias, out, count, width);
}

void encoder_assemble(const float* tokens, const float* start, const float* end, const float* newline, float* out,
                      int cols, int rows, int width, cudaStream_t stream) {
  const int64_t o = (static_cast<int64_t>(cols) + 1) * rows + 2;
  kernels::launch(per_row(static_cast<int>(o), stream), k_assemble, tokens, start, end, newline, out, cols, rows, width);
}

}  // namespace trevik::models::deepseek41
