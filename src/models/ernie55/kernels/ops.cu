// The ernie55 row norms into Q8_1, the attention-side glue (head mixing, gated group merge, group
// split and merge, the 128-point Hadamard transform, LayerNorm) and the feed-forward, combine and
// element-wise kernels.
#include <stdexcept>

#include "models/ernie55/kernels/device_common.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"

namespace trevik::models::ernie55 {
namespace {

using kernels::grid_dependency_wait;
using kernels::launch_dependent;

__device__ __forceinline__ float4 fma4(float w, float4 a, float4 acc) {
  return make_float4(fmaf(w, a.x, acc.x), fmaf(w, a.y, acc.y), fmaf(w, a.z, acc.z), fmaf(w, a.w, acc.w));
}

// Block r gathers row r (plain, or the weighted sum of its k consecutive source rows) and
// normalises it.
__global__ void __launch_bounds__(256)
    norm_q8_kernel(const float* x, const float* weights, int k, const float* norm_w, int width, float eps,
                   float* norm_out, Q81* q8_out) {
  grid_dependency_wait();
  const int64_t r = blockIdx.x;
  const int n_groups = width / 1024;
  float4 v[8];
  for (int j = 0; j < n_groups; ++j) {
    const int g = threadIdx.x + 256 * j;
    if (!weights) {
      v[j] = reinterpret_cast<const float4*>(x + r * width)[g];
      continue;
    }
    float4 acc = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
    for (int i = 0; i < k; ++i) {
      const float wt = weights[r * k + i];
      if (wt == 0.0f) continue;
      acc = fma4(wt, reinterpret_cast<const float4*>(x + (r * k + i) * width)[g], acc);
    }
    v[j] = acc;
  }
  norm_finish(v, n_groups, width, norm_w, eps, norm_out ? norm_out + r * width : nullptr,
              q8_out ? q8_out + r * (width / 32) : nullptr);
}

__global__ void __launch_bounds__(256)
    norm_q8_ptrs_kernel(const float* const* ptrs, const float* weights, int k, const float* norm_w, int width,
                        float eps, float* norm_out, Q81* q8_out) {
  grid_dependency_wait();
  const int64_t r = blockIdx.x;
  const int n_groups = width / 1024;
  float4 v[8];
  for (int j = 0; j < n_groups; ++j) {
    const int g = threadIdx.x + 256 * j;
    float4 acc = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
    for (int i = 0; i < k; ++i) {
      const float wt = weights[r * k + i];
      if (wt == 0.0f) continue;
      acc = fma4(wt, reinterpret_cast<const float4*>(ptrs[r * k + i])[g], acc);
    }
    v[j] = acc;
  }
  norm_finish(v, n_groups, width, norm_w, eps, norm_out ? norm_out + r * width : nullptr,
              q8_out ? q8_out + r * (width / 32) : nullptr);
}

__global__ void __launch_bounds__(128)
    vha_postmix_kernel(const float* src, const float* mix, int rows, int H, int D, float* out, bool head_major) {
  grid_dependency_wait();
  const int i = blockIdx.x * 128 + threadIdx.x;
  if (i >= D) return;
  const int y = blockIdx.y;
  const int64_t r = blockIdx.z;
  float acc = 0.0f;
  for (int j = 0; j < H; ++j) {
    const int64_t at = head_major ? (static_cast<int64_t>(j) * rows + r) * D : (r * H + j) * D;
    acc = fmaf(mix[y * H + j], src[at + i], acc);
  }
  out[(r * H + y) * D + i] = acc;
}

__global__ void __launch_bounds__(256)
    merge_gate_q8_kernel(const float* src, const float* gate, int rows, int groups, int gout, int64_t total,
                         Q81* q8_out) {
  grid_dependency_wait();
  const int64_t i = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (i - (threadIdx.x & 31) >= total) return;  // whole warps beyond the end
  float v = 0.0f;
  if (i < total) {
    const int64_t row_len = static_cast<int64_t>(groups) * gout;
    const int64_t t = i / row_len;
    const int g = static_cast<int>((i % row_len) / gout), c = static_cast<int>(i % gout);
    v = src[(static_cast<int64_t>(g) * rows + t) * gout + c] * sigmoid_acc(gate[i]);
  }
  kernels::quantize_q81_lane(v, threadIdx.x & 31, reinterpret_cast<kernels::Q81Block*>(q8_out + i / 32));
}

__global__ void __launch_bounds__(256)
    hca_group_split_kernel(const float* src, int groups, int g, int n, float* dst) {
  const int i = blockIdx.x * 256 + threadIdx.x;
  if (i >= n) return;
  const int64_t r = blockIdx.y;
  dst[r * n + i] = src[(r * groups + g) * n + i];
}

__global__ void __launch_bounds__(256)
    hca_group_merge_kernel(const float* src, int groups, int g, int n, float* dst) {
  const int i = blockIdx.x * 256 + threadIdx.x;
  if (i >= n) return;
  const int64_t r = blockIdx.y;
  dst[(r * groups + g) * n + i] = src[r * n + i];
}

__global__ void __launch_bounds__(128) hadamard_128_kernel(float* x) {
  __shared__ float s[128];
  grid_dependency_wait();
  const int t = threadIdx.x;
  float* row = x + static_cast<int64_t>(blockIdx.x) * 128;
  s[t] = row[t];
  __syncthreads();
  for (int h = 1; h < 128; h <<= 1) {
    const float a = s[t], b = s[t ^ h];
    __syncthreads();
    s[t] = t < (t ^ h) ? b + a : b - a;
    __syncthreads();
  }
  row[t] = s[t] * 0.088388346f;
}

// Block sum for 128 or 256 threads: warp butterflies, then the warp sums in warp order from 0.
__device__ __forceinline__ float block_sum_n(float v, float* slots) {
  v = warp_sum(v);
  const int warps = blockDim.x >> 5;
  if ((threadIdx.x & 31) == 0) slots[threadIdx.x >> 5] = v;
  __syncthreads();
  float t = 0.0f;
  for (int w = 0; w < warps; ++w) t += slots[w];
  __syncthreads();
  return t;
}

__global__ void __launch_bounds__(256)
    layernorm_kernel(const float* x, const float* gamma, const float* beta, int n, float eps, float* out) {
  __shared__ float slots[8];
  grid_dependency_wait();
  const int64_t r = blockIdx.x;
  const float* row = x + r * n;
  float s = 0.0f;
  for (int i = threadIdx.x; i < n; i += blockDim.x) s += row[i];
  const float mean = block_sum_n(s, slots) / static_cast<float>(n);
  float v = 0.0f;
  for (int i = threadIdx.x; i < n; i += blockDim.x) {
    const float c = row[i] - mean;
    v = fmaf(c, c, v);
  }
  const float var = block_sum_n(v, slots) / static_cast<float>(n);
  const float rs = kernels::fast_rsqrt(var + eps);
  for (int i = threadIdx.x; i < n; i += blockDim.x) out[r * n + i] = fmaf(gamma[i], (row[i] - mean) * rs, beta[i]);
}

__device__ __forceinline__ float situ_value(float g, float u, float gate_cap, float up_cap) {
  const float a = gate_cap * tanhf(g / gate_cap);
  const float h = __fmul_rn(a, sigmoid_acc(g));
  const float b = up_cap > 0.0f ? up_cap * tanhf(u / up_cap) : u;
  return __fmul_rn(h, b);
}

__global__ void __launch_bounds__(256)
    situ_glu_kernel(const float* gate, const float* up, int64_t n, float gate_cap, float up_cap, float* out) {
  grid_dependency_wait();
  const int64_t i = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (i < n) out[i] = situ_value(gate[i], up[i], gate_cap, up_cap);
}

__global__ void __launch_bounds__(256)
    situ_glu_q8_kernel(const float* gate, const float* up, int64_t n, float gate_cap, float up_cap, Q81* q8_out) {
  grid_dependency_wait();
  const int64_t i = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (i - (threadIdx.x & 31) >= n) return;  // n is whole blocks, so whole warps end together
  const float v = situ_value(gate[i], up[i], gate_cap, up_cap);
  kernels::quantize_q81_lane(v, threadIdx.x & 31, reinterpret_cast<kernels::Q81Block*>(q8_out + i / 32));
}

__global__ void __launch_bounds__(256)
    weighted_sum_kernel(const float* x, const float* w, int k, int n, float* out) {
  grid_dependency_wait();
  const int i = blockIdx.x * 256 + threadIdx.x;
  if (i >= n) return;
  const int64_t r = blockIdx.y;
  float acc = 0.0f;
  for (int j = 0; j < k; ++j) {
    const float wt = w[r * k + j];
    if (wt == 0.0f) continue;
    acc = fmaf(wt, x[(r * k + j) * n + i], acc);
  }
  out[r * n + i] = acc;
}

__global__ void __launch_bounds__(256)
    weighted_sum_mapped_kernel(const float* x, const int32_t* map, const float* w, int k, int n, float* out) {
  const int i = blockIdx.x * 256 + threadIdx.x;
  if (i >= n) return;
  const int64_t r = blockIdx.y;
  float acc = 0.0f;
  for (int j = 0; j < k; ++j) {
    const int32_t src = map[r * k + j];
    if (src < 0) continue;
    acc = fmaf(w[r * k + j], x[static_cast<int64_t>(src) * n + i], acc);
  }
  out[r * n + i] = acc;
}

__global__ void __launch_bounds__(256) add_f32_kernel(float* dst, const float* src, int64_t n) {
  grid_dependency_wait();
  const int64_t i = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (i < n) dst[i] = dst[i] + src[i];
}

__global__ void __launch_bounds__(256) sigmoid_gate_mul_kernel(float* x, const float* gate, int64_t n) {
  grid_dependency_wait();
  const int64_t i = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (i < n) x[i] = x[i] * sigmoid_acc(gate[i]);
}

__global__ void __launch_bounds__(256) bf16_widen_kernel(const uint16_t* src, float* dst, int64_t n) {
  const int64_t step = 4 * static_cast<int64_t>(gridDim.x) * 256;
  for (int64_t base = 4 * (static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x); base < n; base += step)
    for (int64_t i = base; i < base + 4 && i < n; ++i) dst[i] = __uint_as_float(static_cast<uint32_t>(src[i]) << 16);
}

__device__ __forceinline__ float relu(float z) {
  return z > 0.0f ? z : 0.0f;
}

__global__ void __launch_bounds__(256)
    multimax_kernel(float* x, const float* ranges, const float* ts, int n) {
  grid_dependency_wait();
  const int i = blockIdx.x * 256 + threadIdx.x;
  if (i >= n) return;
  float* p = x + static_cast<int64_t>(blockIdx.y) * n + i;
  const float v = *p;
  const float a = relu(ranges[0] - v), b = relu(v - ranges[1]), c = relu(ranges[2] - v), d = relu(v - ranges[3]);
  float o = __fadd_rn(v, __fmul_rn(ts[0], a));
  o = __fadd_rn(o, __fmul_rn(ts[1], b));
  o = __fadd_rn(o, __fmul_rn(ts[2], __fmul_rn(c, c)));
  o = __fadd_rn(o, __fmul_rn(ts[3], __fmul_rn(d, d)));
  *p = o;
}

kernels::LaunchShape plain_shape(dim3 grid, int threads, cudaStream_t stream) {
  kernels::LaunchShape s;
  s.grid = grid;
  s.block = dim3(threads);
  s.stream = stream;
  return s;
}

unsigned blocks_of(int64_t n, int64_t per) {
  return static_cast<unsigned>((n + per - 1) / per);
}

void check_norm_width(int width, const char* what) {
  if (width <= 0 || width % 1024 != 0 || width > 8192) throw std::invalid_argument(what);
}

}  // namespace

void rms_norm_q8(const float* x, const float* norm_w, int rows, int width, float eps, float* norm_out,
                 Q81* q8_out, cudaStream_t stream, const float* weights, int k) {
  if (rows <= 0) return;
  check_norm_width(width, "ernie55 rms_norm_q8: cols");
  launch_dependent(dim3(rows), dim3(256), 0, stream, norm_q8_kernel, x, weights, weights ? k : 0, norm_w, width,
                   eps, norm_out, q8_out);
}

void rms_norm_q8_ptrs(const float* const* ptrs, const float* norm_w, int rows, int width, float eps,
                      float* norm_out, Q81* q8_out, cudaStream_t stream, const float* weights, int k) {
  if (rows <= 0) return;
  check_norm_width(width, "ernie55 rms_norm_q8_ptrs: cols");
  if (!weights || k < 1) throw std::invalid_argument("ernie55 rms_norm_q8_ptrs: geometry");
  launch_dependent(dim3(rows), dim3(256), 0, stream, norm_q8_ptrs_kernel, ptrs, weights, k, norm_w, width, eps,
                   norm_out, q8_out);
}

void vha_postmix(const float* src, const float* mix, int rows, int H, int D, float* out, cudaStream_t stream,
                 bool head_major) {
  if (rows <= 0 || H <= 0 || D <= 0) return;
  launch_dependent(dim3(blocks_of(D, 128), H, rows), dim3(128), 0, stream, vha_postmix_kernel, src, mix, rows, H,
                   D, out, head_major);
}

void merge_gate_q8(const float* src, const float* gate, int rows, int groups, int gout, Q81* q8_out,
                   cudaStream_t stream) {
  const int64_t total = static_cast<int64_t>(rows) * groups * gout;
  if (total <= 0) return;
  if (gout % 32 != 0) throw std::invalid_argument("ernie55 merge_gate_q8: gout");
  launch_dependent(dim3(blocks_of(total, 256)), dim3(256), 0, stream, merge_gate_q8_kernel, src, gate, rows,
                   groups, gout, total, q8_out);
}

void hca_group_split(const float* src, int rows, int groups, int g, int n, float* dst, cudaStream_t stream) {
  if (rows <= 0 || n <= 0) return;
  (void)kernels::launch(plain_shape(dim3(blocks_of(n, 256), rows), 256, stream), hca_group_split_kernel, src,
                        groups, g, n, dst);
}

void hca_group_merge(const float* src, int rows, int groups, int g, int n, float* dst, cudaStream_t stream) {
  if (rows <= 0 || n <= 0) return;
  (void)kernels::launch(plain_shape(dim3(blocks_of(n, 256), rows), 256, stream), hca_group_merge_kernel, src,
                        groups, g, n, dst);
}

void hadamard_128(float* x, int rows, cudaStream_t stream) {
  if (rows <= 0) return;
  launch_dependent(dim3(rows), dim3(128), 0, stream, hadamard_128_kernel, x);
}

void layernorm(const float* x, const float* gamma, const float* beta, int rows, int n, float eps, float* out,
               cudaStream_t stream) {
  if (rows <= 0 || n <= 0) return;
  launch_dependent(dim3(rows), dim3(n <= 128 ? 128 : 256), 0, stream, layernorm_kernel, x, gamma, beta, n, eps,
                   out);
}

void situ_glu(const float* gate, const float* up, int64_t rows, int64_t n_ff, float gate_cap, float up_cap,
              float* out, cudaStream_t stream) {
  const int64_t n = rows * n_ff;
  if (rows <= 0 || n_ff <= 0) return;
  launch_dependent(dim3(blocks_of(n, 256)), dim3(256), 0, stream, situ_glu_kernel, gate, up, n, gate_cap, up_cap,
                   out);
}

void situ_glu_q8(const float* gate, const float* up, int64_t rows, int64_t n_ff, float gate_cap, float up_cap,
                 Q81* q8_out, cudaStream_t stream) {
  const int64_t n = rows * n_ff;
  if (rows <= 0 || n_ff <= 0) return;
  if (n_ff % 32 != 0) throw std::invalid_argument("ernie55 situ_glu_q8: n_ff");
  launch_dependent(dim3(blocks_of(n, 256)), dim3(256), 0, stream, situ_glu_q8_kernel, gate, up, n, gate_cap,
                   up_cap, q8_out);
}

void weighted_sum(const float* x, const float* w, int rows, int k, int n, float* out, cudaStream_t stream) {
  if (rows <= 0 || n <= 0) return;
  launch_dependent(dim3(blocks_of(n, 256), rows), dim3(256), 0, stream, weighted_sum_kernel, x, w, k, n, out);
}

void weighted_sum_mapped(const float* x, const int32_t* map, const float* w, int rows, int k, int n, float* out,
                         cudaStream_t stream) {
  if (rows <= 0 || n <= 0) return;
  (void)kernels::launch(plain_shape(dim3(blocks_of(n, 256), rows), 256, stream), weighted_sum_mapped_kernel, x,
                        map, w, k, n, out);
}

void add_f32(float* dst, const float* src, int64_t n, cudaStream_t stream) {
  if (n <= 0) return;
  launch_dependent(dim3(blocks_of(n, 256)), dim3(256), 0, stream, add_f32_kernel, dst, src, n);
}

void sigmoid_gate_mul(float* x, const float* gate, int64_t n, cudaStream_t stream) {
  if (n <= 0) return;
  launch_dependent(dim3(blocks_of(n, 256)), dim3(256), 0, stream, sigmoid_gate_mul_kernel, x, gate, n);
}

void bf16_widen(const uint16_t* src, float* dst, int64_t n, cudaStream_t stream) {
  if (n <= 0) return;
  (void)kernels::launch(plain_shape(dim3(blocks_of(n, 1024)), 256, stream), bf16_widen_kernel, src, dst, n);
}

void multimax(float* x, const float* ranges, const float* ts, int rows, int n, cudaStream_t stream) {
  if (rows <= 0 || n <= 0) return;
  launch_dependent(dim3(blocks_of(n, 256), rows), dim3(256), 0, stream, multimax_kernel, x, ranges, ts, n);
}

}  // namespace trevik::models::ernie55
