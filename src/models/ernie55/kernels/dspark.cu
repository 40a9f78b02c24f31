// The DSpark drafter's kernels: context store, block attention, confidence dot products, the
// Markov multimax argmax in two passes and the hyper-connection stream mean.
#include <cuda_fp16.h>

#include <climits>
#include <cmath>
#include <stdexcept>

#include "models/ernie55/kernels/dspark.h"
#include "models/ernie55/kernels/rope_device.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::models::ernie55 {
namespace {

constexpr int kArgmaxBlocks = 256;
constexpr int kQ8Block = 34;  // fp16 scale + 32 signed quants

// Ring slot of a position (the remainder of a signed division, 32-bit when both fit).
__device__ __forceinline__ int64_t ring_slot(int64_t p, int slots) {
  if (p >= INT_MIN && p <= INT_MAX) return static_cast<int32_t>(p) % slots;
  return p % slots;
}

__global__ void __launch_bounds__(256)
    dspark_kv_ctx_store_kernel(const float* kv, const float* norm_w, int64_t first, int D, int slots, float eps,
                               RopeTable rope, __half* ring) {
  kernels::grid_dependency_wait();
  float* s = kernels::dynamic_smem<float>();
  const int64_t b = blockIdx.x;
  const int64_t p = first + b;
  kv_norm_rope_block(kv + b * D, norm_w, D, eps, rope, static_cast<int>(p), s);
  const int64_t slot = ring_slot(p, slots);
  __half* row = ring + slot * D;
  for (int c = threadIdx.x; c < D; c += 256) row[c] = __float2half_rn(s[c]);
}

__global__ void __launch_bounds__(256)
    dspark_swa_block_attn_kernel(const float* q, const __half* ring, const float* kv, const float* sinks,
                                 int64_t ctx_end, int64_t lo, int L, int H, int D, int window, int slots,
                                 float* out) {
  kernels::grid_dependency_wait();
  __shared__ float warp_slots[8];
  float* qs = kernels::dynamic_smem<float>();
  float* score = qs + D;
  const int h = blockIdx.x, i = blockIdx.y;
  const int lane = threadIdx.x & 31, warp = threadIdx.x >> 5;
  const float* qrow = q + (static_cast<int64_t>(i) * H + h) * D;
  for (int c = threadIdx.x; c < D; c += 256) qs[c] = qrow[c];
  __syncthreads();
  int64_t start = ctx_end - window;
  if (start < lo) start = lo;
  if (start < 0) start = 0;
  // A range ending before lo has no context keys: the block rows alone.
  const int n_ctx = ctx_end > start ? static_cast<int>(ctx_end - start) : 0;
  const int n_keys = n_ctx + L;
  const float scale = kernels::fast_rsqrt(static_cast<float>(D));
  const int half_d = D / 2;
  for (int j = warp; j < n_keys; j += 8) {
    float dot = 0.0f;
    if (j < n_ctx) {
      const __half2* key = reinterpret_cast<const __half2*>(ring + ring_slot(start + j, slots) * D);
      for (int m = lane; m < half_d; m += 32) {
        const float2 k = __half22float2(key[m]);
        dot = fmaf(qs[2 * m], k.x, dot);
        dot = fmaf(qs[2 * m + 1], k.y, dot);
      }
    } else {
      const float* key = kv + static_cast<int64_t>(j - n_ctx) * D;
      for (int m = lane; m < half_d; m += 32) {
        dot = fmaf(qs[2 * m], key[2 * m], dot);
        dot = fmaf(qs[2 * m + 1], key[2 * m + 1], dot);
      }
    }
    dot = warp_sum(dot);
    if (lane == 0) score[j] = dot * scale;
  }
  __syncthreads();
  // The maximum, starting from the sink.
  const float sink = sinks[h];
  float mx = -INFINITY;
  for (int j = threadIdx.x; j < n_keys; j += 256) mx = fmaxf(mx, score[j]);
  for (int o = 16; o > 0; o >>= 1) mx = fmaxf(mx, __shfl_xor_sync(kFull, mx, o));
  if (lane == 0) warp_slots[warp] = mx;
  __syncthreads();
  mx = sink;
  for (int w = 0; w < 8; ++w) mx = fmaxf(mx, warp_slots[w]);
  __syncthreads();
  float sum = 0.0f;
  for (int j = threadIdx.x; j < n_keys; j += 256) sum += expf(score[j] - mx);
  sum = warp_sum(sum);
  if (lane == 0) warp_slots[warp] = sum;
  __syncthreads();
  if (threadIdx.x == 0) {
    float den = expf(sink - mx);
    for (int w = 0; w < 8; ++w) den += warp_slots[w];
    warp_slots[0] = 1.0f / den;
  }
  __syncthreads();
  const float inv = warp_slots[0];
  for (int j = threadIdx.x; j < n_keys; j += 256) score[j] = expf(score[j] - mx) * inv;
  __syncthreads();
  float* orow = out + (static_cast<int64_t>(i) * H + h) * D;
  for (int t = threadIdx.x; t < half_d; t += 256) {
    float a0 = 0.0f, a1 = 0.0f;
    for (int j = 0; j < n_ctx; ++j) {
      const float2 v = __half22float2(reinterpret_cast<const __half2*>(ring + ring_slot(start + j, slots) * D)[t]);
      a0 = fmaf(score[j], v.x, a0);
      a1 = fmaf(score[j], v.y, a1);
    }
    for (int r = 0; r < L; ++r) {
      const float* v = kv + static_cast<int64_t>(r) * D;
      a0 = fmaf(score[n_ctx + r], v[2 * t], a0);
      a1 = fmaf(score[n_ctx + r], v[2 * t + 1], a1);
    }
    orow[2 * t] = a0;
    orow[2 * t + 1] = a1;
  }
}

__global__ void __launch_bounds__(256) dspark_conf_h_kernel(const float* w, const float* h, int width, float* out) {
  kernels::grid_dependency_wait();
  __shared__ float slots[8];
  const float* row = h + static_cast<int64_t>(blockIdx.x) * width;
  float s = 0.0f;
  for (int c = threadIdx.x; c < width; c += 256) s = fmaf(w[c], row[c], s);
  s = warp_sum(s);
  if ((threadIdx.x & 31) == 0) slots[threadIdx.x >> 5] = s;
  __syncthreads();
  if (threadIdx.x == 0) {
    float t = 0.0f;
    for (int k = 0; k < 8; ++k) t += slots[k];
    out[blockIdx.x] = t;
  }
}

// The drafter's multimax: finite values only.
__device__ __forceinline__ float dspark_multimax(float x, const float* r, const float* t) {
  if (!(fabsf(x) < INFINITY)) return x;  // infinities and NaN pass unchanged
  const float a = fmaxf(r[0] - x, 0.0f), b = fmaxf(x - r[1], 0.0f);
  const float c = fmaxf(r[2] - x, 0.0f), d = fmaxf(x - r[3], 0.0f);
  const float y1 = fmaf(t[0], a, x);
  const float y2 = fmaf(t[1], b, y1);
  const float y3 = fmaf(c, t[2] * c, y2);
  return fmaf(d, t[3] * d, y3);
}

// Whether (v, i) replaces (bv, bi): larger, or equal with a smaller index; NaN never wins.
__device__ __forceinline__ void argmax_take(float v, int i, float& bv, int& bi) {
  if (v > bv || (v == bv && i < bi)) bv = v, bi = i;
}

// The block's winner of 256 threads (warp butterflies, then warp 0 over the eight warp winners,
// lanes without one holding (-inf, none)); thread 0 gets it.
__device__ __forceinline__ void block_argmax(float& bv, int& bi, int none) {
  __shared__ float sv[8];
  __shared__ int si[8];
  for (int o = 16; o > 0; o >>= 1) {
    const float v = __shfl_xor_sync(kFull, bv, o);
    const int i = __shfl_xor_sync(kFull, bi, o);
    argmax_take(v, i, bv, bi);
  }
  if ((threadIdx.x & 31) == 0) sv[threadIdx.x >> 5] = bv, si[threadIdx.x >> 5] = bi;
  __syncthreads();
  if (threadIdx.x < 32) {
    const int lane = threadIdx.x;
    bv = lane < 8 ? sv[lane] : -INFINITY;
    bi = lane < 8 ? si[lane] : none;
    for (int o = 16; o > 0; o >>= 1) {
      const float v = __shfl_xor_sync(kFull, bv, o);
      const int i = __shfl_xor_sync(kFull, bi, o);
      argmax_take(v, i, bv, bi);
    }
  }
}

__global__ void __launch_bounds__(256)
    dspark_markov_multimax_argmax_p1(const float* base, const float* bias, const float* ranges, const float* ts,
                                     int n_vocab, float* part_v, int32_t* part_i) {
  const int step = kArgmaxBlocks * 256;
  float bv = -INFINITY;
  int bi = 0;
  for (int v = blockIdx.x * 256 + threadIdx.x; v < n_vocab; v += step)
    argmax_take(dspark_multimax(base[v] + bias[v], ranges, ts), v, bv, bi);
  block_argmax(bv, bi, n_vocab);
  if (threadIdx.x == 0) part_v[blockIdx.x] = bv, part_i[blockIdx.x] = bi;
}

__global__ void __launch_bounds__(256)
    dspark_markov_multimax_argmax_p2(const float* part_v, const int32_t* part_i, int n, int32_t* token) {
  kernels::grid_dependency_wait();
  float bv = -INFINITY;
  int bi = INT_MAX;
  if (static_cast<int>(threadIdx.x) < n) bv = part_v[threadIdx.x], bi = part_i[threadIdx.x];
  block_argmax(bv, bi, INT_MAX);
  if (threadIdx.x == 0) token[0] = bi;
}

// d x sum over k of q_k me[k] (products in k order) of one 34-byte block.
__device__ __forceinline__ float q8_block_dot(const uint8_t* blk, const float* me) {
  const __half d = *reinterpret_cast<const __half*>(blk);
  const int8_t* q = reinterpret_cast<const int8_t*>(blk + 2);
  float s = 0.0f;
  for (int k = 0; k < 32; ++k) s = fmaf(static_cast<float>(q[k]), me[k], s);
  return __half2float(d) * s;
}

__global__ void __launch_bounds__(256)
    dspark_markov_q8_multimax_argmax_p1(const float* base, const uint8_t* w2, const float* me, const float* ranges,
                                        const float* ts, int n_vocab, int rank, float* part_v, int32_t* part_i) {
  kernels::grid_dependency_wait();
  uint8_t* smem = kernels::dynamic_smem<uint8_t>();
  float* mes = reinterpret_cast<float*>(smem);
  for (int k = threadIdx.x; k < rank; k += 256) mes[k] = me[k];
  __syncthreads();
  const int nb = rank / 32;
  const int64_t row_bytes = static_cast<int64_t>(nb) * kQ8Block;
  float bv = -INFINITY;
  int bi = 0;
  if (nb <= 8) {
    uint8_t* tile = smem + ((4 * rank + 15) / 16) * 16;
    const int r = threadIdx.x / 8, b = threadIdx.x % 8;
    for (int64_t t0 = static_cast<int64_t>(blockIdx.x) * 32; t0 < n_vocab; t0 += 32 * kArgmaxBlocks) {
      const int rows = static_cast<int>(n_vocab - t0 < 32 ? n_vocab - t0 : 32);
      const uint8_t* src = w2 + t0 * row_bytes;
      const int bytes = static_cast<int>(rows * row_bytes);
      if (rows == 32) {
        const uint4* s4 = reinterpret_cast<const uint4*>(src);
        uint4* d4 = reinterpret_cast<uint4*>(tile);
        for (int k = threadIdx.x; k < bytes / 16; k += 256) d4[k] = __ldcs(s4 + k);
      } else {
        for (int k = threadIdx.x; k < bytes; k += 256) tile[k] = src[k];
      }
      __syncthreads();
      const float s = (b < nb && r < rows) ? q8_block_dot(tile + r * row_bytes + b * kQ8Block, mes + 32 * b) : 0.0f;
      // The row's first thread gathers the block values in block order.
      float bias = 0.0f;
      for (int k = 0; k < nb; ++k) {
        const float v = __shfl_sync(kFull, s, (threadIdx.x & 31 & ~7) + k);
        bias += v;
      }
      if (b == 0 && r < rows) {
        const int v = static_cast<int>(t0) + r;
        argmax_take(dspark_multimax(bias + base[v], ranges, ts), v, bv, bi);
      }
      __syncthreads();
    }
  } else {
    for (int v = blockIdx.x * 256 + threadIdx.x; v < n_vocab; v += kArgmaxBlocks * 256) {
      const uint8_t* row = w2 + static_cast<int64_t>(v) * row_bytes;
      float bias = 0.0f;
      for (int b = 0; b < nb; ++b) bias += q8_block_dot(row + b * kQ8Block, mes + 32 * b);
      argmax_take(dspark_multimax(base[v] + bias, ranges, ts), v, bv, bi);
    }
  }
  block_argmax(bv, bi, n_vocab);
  if (threadIdx.x == 0) part_v[blockIdx.x] = bv, part_i[blockIdx.x] = bi;
}

__global__ void __launch_bounds__(256)
    mhc_stream_mean_kernel(const float* in, int rows, int width, float* out, int out_stride) {
  const int c = blockIdx.x * 256 + threadIdx.x, r = blockIdx.y;
  if (c >= width || r >= rows) return;
  const float* x = in + static_cast<int64_t>(4) * r * width + c;
  out[static_cast<int64_t>(r) * out_stride + c] = (((x[0] + x[width]) + x[2 * width]) + x[3 * width]) * 0.25f;
}

kernels::LaunchShape plain(dim3 grid, size_t smem, cudaStream_t stream) {
  kernels::LaunchShape s;
  s.grid = grid;
  s.block = dim3(256);
  s.smem = smem;
  s.stream = stream;
  return s;
}

}  // namespace

void dspark_kv_ctx_store(const float* kv, const float* norm_w, int64_t first, int rows, int D, int slots, float eps,
                         const RopeTable& rope, void* ring, cudaStream_t stream) {
  if (rows <= 0) return;
  kernels::launch_dependent(dim3(rows), dim3(256), (D + 16) * sizeof(float), stream, dspark_kv_ctx_store_kernel, kv,
                            norm_w, first, D, slots, eps, rope, static_cast<__half*>(ring));
}

void dspark_swa_block_attn(const float* q, const void* ring, const float* kv, const float* sinks, int64_t ctx_end,
                           int64_t lo, int L, int H, int D, int window, int slots, float* out, cudaStream_t stream) {
  if (L <= 0) return;
  if (D % 64 != 0) throw std::runtime_error("ernie55 dspark_swa_block_attn: head_dim");
  kernels::launch_dependent(dim3(H, L), dim3(256), static_cast<size_t>(L + D + window) * sizeof(float), stream,
                            dspark_swa_block_attn_kernel, q, static_cast<const __half*>(ring), kv, sinks, ctx_end, lo,
                            L, H, D, window, slots, out);
}

void dspark_conf_h(const float* w, const float* h, int rows, int width, float* out, cudaStream_t stream) {
  if (rows <= 0) return;
  kernels::launch_dependent(dim3(rows), dim3(256), 0, stream, dspark_conf_h_kernel, w, h, width, out);
}

void dspark_markov_multimax_argmax(const float* base, const float* bias, const float* ranges, const float* ts,
                                   int n_vocab, float* part_v, int32_t* part_i, int32_t* token, cudaStream_t stream) {
  (void)kernels::launch(plain(dim3(kArgmaxBlocks), 0, stream), dspark_markov_multimax_argmax_p1, base, bias, ranges,
                        ts, n_vocab, part_v, part_i);
  (void)kernels::launch(plain(dim3(1), 0, stream), dspark_markov_multimax_argmax_p2,
                        static_cast<const float*>(part_v), static_cast<const int32_t*>(part_i), kArgmaxBlocks, token);
}

size_t dspark_markov_q8_smem(int rank) {
  const size_t me = (static_cast<size_t>(4 * rank) + 15) / 16 * 16;
  return me + (rank <= 287 ? static_cast<size_t>(rank / 32) * 1088 : 0);
}

void dspark_markov_q8_multimax_argmax(const float* base, const void* markov_w2, const float* me, const float* ranges,
                                      const float* ts, int n_vocab, int rank, float* part_v, int32_t* part_i,
                                      int32_t* token, cudaStream_t stream) {
  if (rank <= 0 || rank % 32 != 0) throw std::invalid_argument("ernie55 dspark_markov_q8_multimax_argmax: rank");
  kernels::launch_dependent(dim3(kArgmaxBlocks), dim3(256), dspark_markov_q8_smem(rank), stream,
                            dspark_markov_q8_multimax_argmax_p1, base, static_cast<const uint8_t*>(markov_w2), me,
                            ranges, ts, n_vocab, rank, part_v, part_i);
  kernels::launch_dependent(dim3(1), dim3(256), 0, stream, dspark_markov_multimax_argmax_p2,
                            static_cast<const float*>(part_v), static_cast<const int32_t*>(part_i), kArgmaxBlocks,
                            token);
}

void mhc_stream_mean(const float* in, int rows, int width, float* out, int out_stride, cudaStream_t stream) {
  if (rows <= 0 || width <= 0) return;
  (void)kernels::launch(plain(dim3((width + 255) / 256, rows), 0, stream), mhc_stream_mean_kernel, in, rows, width,
                        out, out_stride);
}

}  // namespace trevik::models::ernie55
