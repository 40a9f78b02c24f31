#include <stdexcept>

#include "kernels/dense/mhc.h"
#include "trevik/kernels/butterfly.h"
#include "trevik/kernels/fast_math.h"
#include "trevik/kernels/launch.h"

namespace trevik::kernels {
namespace {

constexpr int kChunks = 8;

// Accumulates, for one matrix row, sum W * x over the thread's groups of 4 values of a chunk,
// and (when ss is given) sum x^2.
__device__ __forceinline__ void chunk_dot(const float* w, const float* x, int groups, float& dot, float* ss) {
  for (int gi = threadIdx.x; gi < groups; gi += 256) {
    const float4 xv = reinterpret_cast<const float4*>(x)[gi];
    const float4 wv = reinterpret_cast<const float4*>(w)[gi];
    dot = fmaf(wv.x, xv.x, dot);
    dot = fmaf(wv.y, xv.y, dot);
    dot = fmaf(wv.z, xv.z, dot);
    dot = fmaf(wv.w, xv.w, dot);
    if (ss) {
      *ss = fmaf(xv.x, xv.x, *ss);
      *ss = fmaf(xv.y, xv.y, *ss);
      *ss = fmaf(xv.z, xv.z, *ss);
      *ss = fmaf(xv.w, xv.w, *ss);
    }
  }
}

__device__ __forceinline__ float warp_sum(float v) { return butterfly_sum(v); }

// One block per (chunk, row, token): partials[(token * 8 + chunk) * 25 + row], the sum of
// squares at 24 (row 0's blocks).
__global__ void __launch_bounds__(256)
    hc_partial_kernel(const float* streams, const float* matrix, int K, int token0, float* partials) {
  __shared__ float sums[2][8];
  const int chunk = blockIdx.x, row = blockIdx.y;
  const int64_t t = token0 + static_cast<int64_t>(blockIdx.z);
  const int len = K / kChunks;
  float dot = 0.0f, ss = 0.0f;
  chunk_dot(matrix + static_cast<int64_t>(row) * K + chunk * len, streams + t * K + chunk * len, len / 4, dot,
            row == 0 ? &ss : nullptr);
  // Only row 0's blocks keep the sum of squares: the other rows skip its reduction (row is the
  // same for the whole block, so the warps stay converged).
  dot = warp_sum(dot);
  if (row == 0) ss = warp_sum(ss);
  if ((threadIdx.x & 31) == 0) {
    sums[0][threadIdx.x >> 5] = dot;
    sums[1][threadIdx.x >> 5] = ss;
  }
  __syncthreads();
  if (threadIdx.x != 0) return;
  float d = 0.0f;
  for (int w = 0; w < 8; ++w) d += sums[0][w];
  float* rec = partials + (t * kChunks + chunk) * 25;
  rec[row] = d;
  if (row == 0) {
    float s = 0.0f;
    for (int w = 0; w < 8; ++w) s += sums[1][w];
    rec[24] = s;
  }
}

// One block per (chunk, group of 8 tokens): all 24 rows of 8 tokens, each matrix value read once.
__global__ void __launch_bounds__(256)
    hc_partial_tok_kernel(const float* streams, const float* matrix, int K, float* partials) {
  __shared__ float sums[8][8][25];  // [warp][token][row or ss]
  const int chunk = blockIdx.x;
  const int64_t t0 = static_cast<int64_t>(blockIdx.y) * 8;
  const int len = K / kChunks;
  const int groups = len / 4;
  float acc[8][25];
  for (int k = 0; k < 8; ++k)
    for (int r = 0; r < 25; ++r) acc[k][r] = 0.0f;
  for (int gi = threadIdx.x; gi < groups; gi += 256) {
    float4 xv[8];
    for (int k = 0; k < 8; ++k) {
      xv[k] = reinterpret_cast<const float4*>(streams + (t0 + k) * K + chunk * len)[gi];
      acc[k][24] = fmaf(xv[k].x, xv[k].x, acc[k][24]);
      acc[k][24] = fmaf(xv[k].y, xv[k].y, acc[k][24]);
      acc[k][24] = fmaf(xv[k].z, xv[k].z, acc[k][24]);
      acc[k][24] = fmaf(xv[k].w, xv[k].w, acc[k][24]);
    }
    for (int r = 0; r < 24; ++r) {
      const float4 wv =
          reinterpret_cast<const float4*>(matrix + static_cast<int64_t>(r) * K + chunk * len)[gi];
      for (int k = 0; k < 8; ++k) {
        acc[k][r] = fmaf(wv.x, xv[k].x, acc[k][r]);
        acc[k][r] = fmaf(wv.y, xv[k].y, acc[k][r]);
        acc[k][r] = fmaf(wv.z, xv[k].z, acc[k][r]);
        acc[k][r] = fmaf(wv.w, xv[k].w, acc[k][r]);
      }
    }
  }
  for (int k = 0; k < 8; ++k)
    for (int r = 0; r < 25; ++r) {
      const float v = warp_sum(acc[k][r]);
      if ((threadIdx.x & 31) == 0) sums[threadIdx.x >> 5][k][r] = v;
    }
  __syncthreads();
  if (threadIdx.x >= 200) return;
  const int k = threadIdx.x / 25, r = threadIdx.x % 25;
  float total = 0.0f;
  for (int w = 0; w < 8; ++w) total += sums[w][k][r];
  partials[((t0 + k) * kChunks + chunk) * 25 + r] = total;
}

// One block per (chunk, token): the R rows and the sum of squares.
template <int R>
__global__ void __launch_bounds__(256)
    plain_partial_kernel(const float* streams, const float* matrix, int K, float* partials) {
  __shared__ float sums[8][R + 1];
  const int chunk = blockIdx.x;
  const int64_t t = blockIdx.y;
  const int len = K / kChunks;
  float acc[R + 1];
  for (int r = 0; r <= R; ++r) acc[r] = 0.0f;
  for (int r = 0; r < R; ++r)
    chunk_dot(matrix + static_cast<int64_t>(r) * K + chunk * len, streams + t * K + chunk * len, len / 4,
              acc[r], r == 0 ? &acc[R] : nullptr);
  for (int r = 0; r <= R; ++r) {
    const float v = warp_sum(acc[r]);
    if ((threadIdx.x & 31) == 0) sums[threadIdx.x >> 5][r] = v;
  }
  __syncthreads();
  if (threadIdx.x > R) return;
  float total = 0.0f;
  for (int w = 0; w < 8; ++w) total += sums[w][threadIdx.x];
  partials[(t * kChunks + chunk) * (R + 1) + threadIdx.x] = total;
}

__device__ __forceinline__ float sigmoid(float z) {
  return __frcp_rn(1.0f + expf(-z));
}

// The logit of row i of token t: rsqrt(eps + ss / K) times the chunk sums of its dot products.
__device__ __forceinline__ float logit(const float* rec, int stride, int i, float r) {
  float d = 0.0f;
  for (int c = 0; c < kChunks; ++c) d += rec[c * stride + i];
  return r * d;
}

__device__ __forceinline__ float norm_factor(const float* rec, int stride, int R, float eps, int K) {
  float ss = 0.0f;
  for (int c = 0; c < kChunks; ++c) ss += rec[c * stride + R];
  return fast_rsqrt(eps + ss / static_cast<float>(K));
}

// One warp per token; lane l < 16 holds M[l / 4][l % 4].
__global__ void __launch_bounds__(32)
    hc_coef_kernel(const float* partials, const float* scales, const float* bias, int K, HcGeometry geo,
                   float* coefficients) {
  const int64_t t = blockIdx.x;
  const int lane = threadIdx.x, l = lane & 15;
  const float* rec = partials + t * kChunks * 25;
  const float r = norm_factor(rec, 25, 24, geo.eps, K);
  float* out = coefficients + t * 24;
  if (lane < 4) {
    out[lane] = sigmoid(scales[0] * logit(rec, 25, lane, r) + bias[lane]) + geo.sinkhorn_eps;
    out[4 + lane] = 2.0f * sigmoid(scales[1] * logit(rec, 25, 4 + lane, r) + bias[4 + lane]);
  }
  const float a = scales[2] * logit(rec, 25, 8 + l, r) + bias[8 + l];
  float mx = fmaxf(a, __shfl_xor_sync(0xffffffffu, a, 1));
  mx = fmaxf(mx, __shfl_xor_sync(0xffffffffu, mx, 2));
  const float e = expf(a - mx);
  float sum = e + __shfl_xor_sync(0xffffffffu, e, 1);
  sum += __shfl_xor_sync(0xffffffffu, sum, 2);
  float m = e / sum + geo.sinkhorn_eps;
  for (int k = 0; k < geo.iterations; ++k) {
    if (k > 0) {
      float rs = m + __shfl_xor_sync(0xffffffffu, m, 1);
      rs += __shfl_xor_sync(0xffffffffu, rs, 2);
      m = m / (geo.sinkhorn_eps + rs);
    }
    float cs = m + __shfl_xor_sync(0xffffffffu, m, 4);
    cs += __shfl_xor_sync(0xffffffffu, cs, 8);
    m = m / (geo.sinkhorn_eps + cs);
  }
  if (lane < 16) out[8 + lane] = m;
}

template <int R>
__global__ void __launch_bounds__(32)
    plain_coef_kernel(const float* partials, const float* scales, const float* bias, int K,
                      HcPlainGeometry geo, float* coefficients) {
  const int64_t t = blockIdx.x;
  const int lane = threadIdx.x;
  const float* rec = partials + t * kChunks * (R + 1);
  const float r = norm_factor(rec, R + 1, R, geo.eps, K);
  float* out = coefficients + t * (R == 8 ? 24 : 4);
  if (lane < 4) {
    out[lane] = sigmoid(scales[0] * logit(rec, R + 1, lane, r) + bias[lane]) + geo.pre_eps;
    if (R == 8)
      out[4 + lane] = fmaf(geo.post_scale,
                           sigmoid(scales[1] * logit(rec, R + 1, 4 + lane, r) + bias[4 + lane]), geo.pre_eps);
  }
  if (R == 8 && lane < 16) out[8 + lane] = lane / 4 == lane % 4 ? 1.0f : 0.0f;
}

__global__ void __launch_bounds__(128)
    hc_pre_kernel(const float* streams, const float* coefficients, int stride, int n, float* out) {
  const int64_t t = blockIdx.y;
  const int j4 = blockIdx.x * 128 + threadIdx.x;
  if (4 * j4 + 4 > n) return;
  const float* c = coefficients + t * stride;
  const float4* x = reinterpret_cast<const float4*>(streams + t * 4 * n);
  const int q = n / 4;
  const float4 a = x[j4], b = x[q + j4], cc = x[2 * q + j4], d = x[3 * q + j4];
  auto mix = [&](float v0, float v1, float v2, float v3) {
    return fmaf(v3, c[3], fmaf(v2, c[2], fmaf(v1, c[1], v0 * c[0])));
  };
  reinterpret_cast<float4*>(out + t * n)[j4] = make_float4(
      mix(a.x, b.x, cc.x, d.x), mix(a.y, b.y, cc.y, d.y), mix(a.z, b.z, cc.z, d.z), mix(a.w, b.w, cc.w, d.w));
}

__global__ void __launch_bounds__(128)
    hc_post_kernel(const float* layer_out, const float* streams, const float* coefficients, int stride, int n,
                   float* out) {
  const int64_t t = blockIdx.y;
  const int j4 = blockIdx.x * 128 + threadIdx.x;
  if (4 * j4 + 4 > n) return;
  const float* c = coefficients + t * stride;
  const int q = n / 4;
  const float4* x = reinterpret_cast<const float4*>(streams + t * 4 * n);
  const float4 y = reinterpret_cast<const float4*>(layer_out + t * n)[j4];
  const float4 xs[4] = {x[j4], x[q + j4], x[2 * q + j4], x[3 * q + j4]};
  float4* o = reinterpret_cast<float4*>(out + t * 4 * n);
  for (int s = 0; s < 4; ++s) {
    const float post = c[4 + s];
    const float m0 = c[8 + s], m1 = c[12 + s], m2 = c[16 + s], m3 = c[20 + s];
    auto mix = [&](float yv, float v0, float v1, float v2, float v3) {
      return fmaf(v3, m3, fmaf(v2, m2, fmaf(v1, m1, fmaf(v0, m0, yv * post))));
    };
    o[s * q + j4] = make_float4(
        mix(y.x, xs[0].x, xs[1].x, xs[2].x, xs[3].x), mix(y.y, xs[0].y, xs[1].y, xs[2].y, xs[3].y),
        mix(y.z, xs[0].z, xs[1].z, xs[2].z, xs[3].z), mix(y.w, xs[0].w, xs[1].w, xs[2].w, xs[3].w));
  }
}

LaunchShape shape(dim3 grid, int threads, cudaStream_t stream) {
  LaunchShape s;
  s.grid = grid;
  s.block = dim3(threads);
  s.stream = stream;
  return s;
}

void finish(cudaStream_t stream) {
  if (!stream) cudaDeviceSynchronize();
}

}  // namespace

void hc_mixes(const float* streams, const float* matrix, const float* scales, const float* bias, int tokens,
              const HcGeometry* geometry, float* partials, float* coefficients, cudaStream_t stream) {
  const int K = 4 * geometry->n;
  if (K % 32 != 0 || K <= 0 || geometry->iterations < 1) throw std::invalid_argument("hc_mixes: geometry");
  if (tokens <= 0) return;
  int done = 0;
  if (tokens >= 64 && K < 24608) {
    done = tokens / 8 * 8;
    launch(shape(dim3(kChunks, tokens / 8), 256, stream), hc_partial_tok_kernel, streams, matrix, K,
           partials);
  }
  if (tokens > done)
    launch(shape(dim3(kChunks, 24, tokens - done), 256, stream), hc_partial_kernel, streams, matrix, K, done,
           partials);
  launch(shape(dim3(tokens), 32, stream), hc_coef_kernel, partials, scales, bias, K, *geometry, coefficients);
  finish(stream);
}

void hc_mixes_plain(const float* streams, const float* matrix, const float* scales, const float* bias,
                    int tokens, int R, const HcPlainGeometry* geometry, float* partials, float* coefficients,
                    cudaStream_t stream) {
  const int K = 4 * geometry->n;
  if (K % 32 != 0 || K <= 0 || (R != 8 && R != 4)) throw std::invalid_argument("hc_mixes_plain: geometry");
  if (tokens <= 0) return;
  if (R == 8) {
    launch(shape(dim3(kChunks, tokens), 256, stream), plain_partial_kernel<8>, streams, matrix, K, partials);
    launch(shape(dim3(tokens), 32, stream), plain_coef_kernel<8>, partials, scales, bias, K, *geometry,
           coefficients);
  } else {
    launch(shape(dim3(kChunks, tokens), 256, stream), plain_partial_kernel<4>, streams, matrix, K, partials);
    launch(shape(dim3(tokens), 32, stream), plain_coef_kernel<4>, partials, scales, bias, K, *geometry,
           coefficients);
  }
  finish(stream);
}

void hc_pre(const float* streams, const float* coefficients, int stride, int tokens, int n, float* out,
            cudaStream_t stream) {
  if (tokens <= 0 || n < 4) return;
  launch(shape(dim3((n / 4 + 127) / 128, tokens), 128, stream), hc_pre_kernel, streams, coefficients, stride,
         n, out);
  finish(stream);
}

void hc_post(const float* layer_out, const float* streams, const float* coefficients, int stride, int tokens,
             int n, float* out, cudaStream_t stream) {
  if (tokens <= 0 || n < 4) return;
  launch(shape(dim3((n / 4 + 127) / 128, tokens), 128, stream), hc_post_kernel, layer_out, streams,
         coefficients, stride, n, out);
  finish(stream);
}

}  // namespace trevik::kernels
