// The prompt layer kernels of one geometry copy. The including file defines TREVIK_PREFILL_COPY
// (the copy's namespace) and the copy's widths: TREVIK_PREFILL_W (model width), TREVIK_PREFILL_H
// (query heads of 256), TREVIK_PREFILL_F (expert width) and TREVIK_PREFILL_R (read rank).
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "prefill/kernels/copies.h"
#include "trevik/kernels/async_copy.h"
#include "trevik/kernels/convert.h"
#include "trevik/kernels/mma.h"
#include "trevik/kernels/shared_memory.h"

// Loop unrolling hints for nvcc (the host compiler decides for itself).
#if defined(__CUDACC__)
#define TREVIK_PREFILL_UNROLL _Pragma("unroll")
#else
#define TREVIK_PREFILL_UNROLL
#endif

namespace trevik::prefill::TREVIK_PREFILL_COPY {

using kernels::KvHostPools;
using kernels::launch;
using kernels::LaunchShape;
using kernels::RopeTab;

namespace {

constexpr int64_t W = TREVIK_PREFILL_W;
constexpr int64_t H = TREVIK_PREFILL_H;
constexpr int64_t F = TREVIK_PREFILL_F;
constexpr int64_t R = TREVIK_PREFILL_R;

LaunchShape shape(int64_t blocks, unsigned threads, cudaStream_t stream) {
  LaunchShape s;
  s.grid = dim3(static_cast<unsigned>(blocks));
  s.block = dim3(threads);
  s.stream = stream;
  return s;
}
// One thread per element, 256-thread blocks.
LaunchShape elementwise(int64_t n, cudaStream_t stream) { return shape((n + 255) / 256, 256, stream); }

__device__ __forceinline__ int64_t thread_index() {
  return static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

// The sum of one value per thread over a block of up to 32 warps, returned to every thread.
__device__ __forceinline__ float block_sum(float v, float* warp_sums) {
  const unsigned lane = threadIdx.x & 31, warp = threadIdx.x >> 5, warps = (blockDim.x + 31) >> 5;
  v = warp_sum(v);
  if (lane == 0) warp_sums[warp] = v;
  __syncthreads();
  if (warp == 0) {
    float t = lane < warps ? warp_sums[lane] : 0.0f;
    t = warp_sum(t);
    if (lane == 0) warp_sums[32] = t;
  }
  __syncthreads();
  return warp_sums[32];
}

// ---------------------------------------------------------------- routing and combine

template <int E, int K, bool RENORM>
__global__ void route_kernel(const float* logits, int32_t* ids, float* weights, int64_t rows) {
  const int lane = static_cast<int>(threadIdx.x & 31);
  const int64_t r = static_cast<int64_t>(blockIdx.x) * 8 + (threadIdx.x >> 5);
  if (r >= rows) return;
  const float* x = logits + r * (32 * E);
  float p[E];
  float mx = -INFINITY;
TREVIK_PREFILL_UNROLL
  for (int j = 0; j < E; ++j) {
    p[j] = x[lane + 32 * j];
    mx = fmaxf(mx, p[j]);
  }
  mx = warp_max(mx);
  float sum = 0.0f;
TREVIK_PREFILL_UNROLL
  for (int j = 0; j < E; ++j) {
    p[j] = expf(__fsub_rn(p[j], mx));
    sum = __fadd_rn(sum, p[j]);
  }
  sum = warp_sum(sum);
  const float inv = __frcp_rn(sum);
TREVIK_PREFILL_UNROLL
  for (int j = 0; j < E; ++j) {
    p[j] = __fmul_rn(p[j], inv);
    if (p[j] != p[j]) p[j] = -3.4028235e38f;
  }
  float picked_sum = 0.0f, mine = 0.0f;
TREVIK_PREFILL_UNROLL
  for (int round = 0; round < K; ++round) {
    float best = p[0];
    int idx = lane;
TREVIK_PREFILL_UNROLL
    for (int j = 1; j < E; ++j)
      if (p[j] > best) {
        best = p[j];
        idx = lane + 32 * j;
      }
    for (int off = 16; off > 0; off >>= 1) {
      const float ov = __shfl_xor_sync(0xffffffffu, best, off);
      const int oi = __shfl_xor_sync(0xffffffffu, idx, off);
      if (ov > best || (ov == best && oi < idx)) {
        best = ov;
        idx = oi;
      }
    }
    if ((idx & 31) == lane) {
TREVIK_PREFILL_UNROLL
      for (int j = 0; j < E; ++j)
        if (idx >> 5 == j) p[j] = -INFINITY;
      picked_sum = __fadd_rn(picked_sum, best);
    }
    if (lane == 0) ids[r * K + round] = idx;
    if (lane == round) mine = best;
  }
  if (RENORM) {
    const float s = warp_sum(picked_sum);
    if (lane < K) weights[r * K + lane] = __fdiv_rn(mine, fmaxf(s, 6.1035156e-05f));
  } else if (lane < K) {
    weights[r * K + lane] = mine;
  }
}

__global__ void route_count_kernel(const int32_t* ids, int64_t count, uint32_t* counters, int32_t n_expert) {
  const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
  for (int64_t i = thread_index(); i < count; i += stride) {
    const int32_t id = ids[i];
    if (id >= 0 && id < n_expert) atomicAdd(&counters[id], 1u);
  }
}

__device__ __forceinline__ float expert_value(const float* rows, int64_t i) { return __ldg(rows + i); }
__device__ __forceinline__ float expert_value(const uint16_t* rows, int64_t i) { return bf16_float(__ldg(rows + i)); }

// The combine of one output element; K > 0 unrolls a fixed pick count, else `picks` runs.
template <int K, class T>
__device__ __forceinline__ void combine_one(const T* expert, const int32_t* out_rows, const float* weights,
                                            const uint16_t* shared, const float* gate, uint16_t* out, int64_t rows,
                                            int picks) {
  const int64_t i = thread_index();
  if (i >= rows * W) return;
  const int64_t r = i / W, c = i % W;
  const int n = K > 0 ? K : picks;
  float acc = 0.0f;
  for (int j = 0; j < n; ++j) {
    const int64_t row = __ldg(out_rows + r * n + j);
    acc = __fmaf_rn(__ldg(weights + r * n + j), expert_value(expert, row * W + c), acc);
  }
  const float sigma = fast_sigmoid(__ldg(gate + r));
  acc = __fmaf_rn(sigma, bf16_float(__ldg(shared + i)), acc);
  out[i] = bf16_bits(acc);
}

template <int K>
__global__ void moe_combine_kernel(const float* expert, const int32_t* out_rows, const float* weights,
                                   const uint16_t* shared, const float* gate, uint16_t* out, int64_t rows) {
  combine_one<K>(expert, out_rows, weights, shared, gate, out, rows, K);
}
__global__ void moe_combine_dyn_kernel(const float* expert, const int32_t* out_rows, const float* weights,
                                       const uint16_t* shared, const float* gate, uint16_t* out, int64_t rows,
                                       int32_t picks) {
  combine_one<0>(expert, out_rows, weights, shared, gate, out, rows, picks);
}
template <int K>
__global__ void moe_combine16_kernel(const uint16_t* expert, const int32_t* out_rows, const float* weights,
                                     const uint16_t* shared, const float* gate, uint16_t* out, int64_t rows) {
  combine_one<K>(expert, out_rows, weights, shared, gate, out, rows, K);
}

// ---------------------------------------------------------------- rotary embedding

__device__ __forceinline__ float load_value(const float* p) { return *p; }
__device__ __forceinline__ float load_value(const uint16_t* p) { return bf16_float(*p); }
__device__ __forceinline__ void store_value(float* p, float v) { *p = v; }
__device__ __forceinline__ void store_value(uint16_t* p, float v) { *p = bf16_bits(v); }

template <bool TAB>
__device__ __forceinline__ void pair_angle(int i, int p, const RopeArgs& a, const RopeTab& tab, float& c, float& s) {
  if (TAB) {
    c = tab.cos[static_cast<int64_t>(p) * 32 + i];
    s = tab.sin[static_cast<int64_t>(p) * 32 + i];
  } else {
    rope_angle(i, p, a, c, s);
  }
}

template <bool TAB, class Tin, class Tout>
__global__ void norm_rope_kernel(const Tin* x, int64_t x_row_stride, int64_t x_head_stride, Tout* y,
                                 int64_t y_row_stride, int64_t y_head_stride, const float* w, int64_t heads, float eps,
                                 int64_t pos0, float theta_scale, float freq_scale, float low, float high, float ext,
                                 float attn, const int32_t* image, RopeTab tab) {
  __shared__ float sums[33];
  __shared__ float normed[256];
  const int64_t row = blockIdx.x / heads, head = blockIdx.x % heads;
  const int d = static_cast<int>(threadIdx.x);
  const float v = load_value(x + row * x_row_stride + head * x_head_stride + d);
  const float total = block_sum(__fmul_rn(v, v), sums);
  const float mean = __fdiv_rn(total, static_cast<float>(blockDim.x));
  const float r = rsqrtf(__fadd_rn(eps, mean));
  normed[d] = __fmul_rn(__fmul_rn(r, v), w[d]);
  __syncthreads();
  Tout* out = y + row * y_row_stride + head * y_head_stride;
  if (d < 32) {
    const int p = rope_position(static_cast<int>(pos0 + row), d, image);
    float c, s;
    pair_angle<TAB>(d, p, RopeArgs{theta_scale, freq_scale, low, high, ext, attn}, tab, c, s);
    float a = normed[d], b = normed[d + 32];
    rope_turn(a, b, c, s);
    store_value(out + d, a);
    store_value(out + d + 32, b);
  } else if (d >= 64) {
    store_value(out + d, normed[d]);
  }
}

template <bool TAB>
__global__ void rope_kernel(float* x, int64_t heads, int64_t head_stride, int64_t row_stride, int64_t pos0,
                            float theta_scale, float freq_scale, float low, float high, float ext, float attn,
                            const int32_t* image, RopeTab tab) {
  const int64_t row = blockIdx.x / heads, head = blockIdx.x % heads;
  const int i = static_cast<int>(threadIdx.x);
  float* h = x + row * row_stride + head * head_stride;
  const int p = rope_position(static_cast<int>(pos0 + row), i, image);
  float c, s;
  pair_angle<TAB>(i, p, RopeArgs{theta_scale, freq_scale, low, high, ext, attn}, tab, c, s);
  float a = h[i], b = h[i + 32];
  rope_turn(a, b, c, s);
  h[i] = a;
  h[i + 32] = b;
}

// ---------------------------------------------------------------- norms, gate, width changes

__global__ void rms_rows_kernel(float* x, const float* w, int64_t n, int64_t row_stride, float eps) {
  __shared__ float sums[33];
  float* row = x + static_cast<int64_t>(blockIdx.x) * row_stride;
  float acc = 0.0f;
  for (int64_t j = threadIdx.x; j < n; j += blockDim.x) acc = __fmaf_rn(row[j], row[j], acc);
  const float total = block_sum(acc, sums);
  const float r = rsqrtf(__fadd_rn(eps, __fdiv_rn(total, static_cast<float>(n))));
  for (int64_t j = threadIdx.x; j < n; j += blockDim.x) row[j] = __fmul_rn(__fmul_rn(r, row[j]), w[j]);
}

__global__ void gate_attn_kernel(const float* a, const float* q, uint16_t* o, int64_t rows) {
  const int64_t i = thread_index();
  if (i >= rows * H * 256) return;
  const int64_t r = i / (H * 256), h = (i / 256) % H, d = i % 256;
  const float g = q[r * H * 512 + h * 512 + 256 + d];
  const float sig = __frcp_rn(__fadd_rn(1.0f, expf(-g)));
  o[i] = f16_bits(__fmul_rn(a[i], sig));
}

__global__ void r_narrow_kernel(uint16_t* buffer, int64_t first, int64_t end) {
  const int64_t i = first + thread_index();
  if (i >= end) return;
  const float v = reinterpret_cast<const float*>(buffer)[i];
  buffer[i] = bf16_bits(v);
}

__global__ void r_widen_kernel(uint16_t* buffer, int64_t first, int64_t end) {
  const int64_t i = first + thread_index();
  if (i >= end) return;
  const float v = bf16_float(buffer[i]);
  reinterpret_cast<float*>(buffer)[i] = v;
}

// ---------------------------------------------------------------- KV append

template <class T>
__global__ void kv_append_kernel(const T* src_k, const T* src_v, int64_t base, const int32_t* table, int64_t block_len,
                                 uint16_t* k16, uint16_t* v16, int8_t* k8, int8_t* v8, uint16_t* k_scales,
                                 uint16_t* v_scales, KvHostPools a, KvHostPools b) {
  __shared__ float maxima[2];
  const int64_t t = blockIdx.x;
  const int h = static_cast<int>(blockIdx.y), g = static_cast<int>(blockIdx.z >> 1), kv = static_cast<int>(blockIdx.z & 1);
  const int d = 64 * g + static_cast<int>(threadIdx.x);
  const float x = load_value((kv ? src_v : src_k) + t * 512 + h * 256 + d);
  const int64_t p = base + t, blk = p / block_len, off = p % block_len;
  const int32_t cell = table[blk];
  const int64_t vram = ((2 * static_cast<int64_t>(cell) + h) * block_len + off) * 256 + d;
  const int64_t host = ((2 * blk + h) * block_len + off) * 256 + d;
  if (k16) {
    const uint16_t v = f16_bits(x);
    if (cell >= 0) (kv ? v16 : k16)[vram] = v;
    for (const KvHostPools* set : {&a, &b})
      if (set->k16) static_cast<uint16_t*>(kv ? set->v16 : set->k16)[host] = v;
    return;
  }
  const float m = warp_max(fabsf(x));
  if ((threadIdx.x & 31) == 0) maxima[threadIdx.x >> 5] = m;
  __syncthreads();
  const float amax = fmaxf(maxima[0], maxima[1]);
  const uint16_t scale = f16_bits(__fdiv_rn(amax, 127.0f));
  const float s = f16_float(scale);
  const int8_t q = s > 0.0f ? quant_i8(__fdiv_rn(x, s)) : static_cast<int8_t>(0);
  const int64_t vram_s = ((2 * static_cast<int64_t>(cell) + h) * block_len + off) * 4 + g;
  const int64_t host_s = ((2 * blk + h) * block_len + off) * 4 + g;
  if (cell >= 0) {
    (kv ? v8 : k8)[vram] = q;
    if (threadIdx.x == 0) (kv ? v_scales : k_scales)[vram_s] = scale;
  }
  for (const KvHostPools* set : {&a, &b}) {
    if (!set->k8) continue;
    static_cast<int8_t*>(kv ? set->v8 : set->k8)[host] = q;
    if (threadIdx.x == 0) static_cast<uint16_t*>(kv ? set->v8_scale : set->k8_scale)[host_s] = scale;
  }
}

// ---------------------------------------------------------------- conversions, gathers, SwiGLU, blobs

constexpr int64_t kGateUpBytes = 2 * F * W / 4;
constexpr int64_t kDownBytes = W * F / 4;

__global__ void blob_dequant_kernel(const uint8_t* blob, uint16_t* gate_up, uint16_t* down) {
  const int64_t i = thread_index();
  if (i >= kGateUpBytes + kDownBytes) return;
  const bool gu = i < kGateUpBytes;
  const int64_t j = gu ? i : i - kGateUpBytes;
  const int64_t scales = kGateUpBytes + kDownBytes + (gu ? 0 : kGateUpBytes / 16 * 2);
  const uint16_t sb = static_cast<uint16_t>(blob[scales + j / 16 * 2] | blob[scales + j / 16 * 2 + 1] << 8);
  const float scale = f16_float(sb);
  const uint8_t byte = blob[i];
  uint16_t* out = (gu ? gate_up : down) + 4 * j;
TREVIK_PREFILL_UNROLL
  for (int k = 0; k < 4; ++k)
    out[k] = f16_bits(__fmul_rn(scale, static_cast<float>(static_cast<int>((byte >> (2 * k)) & 3) - 1)));
}

__device__ __forceinline__ float clamp_f16_range(float v) {
  return v != v ? v : fminf(fmaxf(v, -65504.0f), 65504.0f);
}

__global__ void swiglu_il_kernel(const float* in, uint16_t* out, int64_t tokens) {
  const int64_t e = thread_index();
  if (e >= tokens * F) return;
  const int64_t t = e / F, u = e % F;
  const float g = in[t * 2 * F + 2 * u];
  const float v = __fmul_rn(in[t * 2 * F + 2 * u + 1], silu(g));
  out[e] = f16_bits(clamp_f16_range(v));
}

__device__ __forceinline__ float swiglu_pair_value(const uint16_t* gate, const uint16_t* up, int64_t i) {
  const float v = __fmul_rn(silu(bf16_float(gate[i])), bf16_float(up[i]));
  return f16_float(f16_bits(clamp_f16_range(v)));
}

__global__ void swiglu_pair_i8_kernel(const uint16_t* gate, const uint16_t* up, int8_t* plane, float* scales,
                                      int64_t n) {
  __shared__ float maxima[4];
  const int64_t t = blockIdx.x;
  const uint16_t* g = gate + t * n;
  const uint16_t* u = up + t * n;
  float m = 0.0f;
  for (int64_t c = 4 * threadIdx.x; c < n; c += 512)
    for (int k = 0; k < 4; ++k) m = fmaxf(m, fabsf(swiglu_pair_value(g, u, c + k)));
  m = warp_max(m);
  if ((threadIdx.x & 31) == 0) maxima[threadIdx.x >> 5] = m;
  __syncthreads();
  const float amax = fmaxf(fmaxf(maxima[0], maxima[1]), fmaxf(maxima[2], maxima[3]));
  const float inv = amax == 0.0f ? 0.0f : __fdiv_rn(127.0f, amax);
  for (int64_t c = 4 * threadIdx.x; c < n; c += 512) {
    uint32_t word = 0;
    for (int k = 0; k < 4; ++k)
      word |= static_cast<uint32_t>(static_cast<uint8_t>(quant_i8(__fmul_rn(swiglu_pair_value(g, u, c + k), inv))))
              << (8 * k);
    *reinterpret_cast<uint32_t*>(plane + t * n + c) = word;
  }
  if (threadIdx.x == 0) scales[t] = __fdiv_rn(amax, 127.0f);
}

__global__ void gather_rows16_kernel(const uint16_t* src, const int32_t* indices, uint16_t* dst, int64_t tokens,
                                     int64_t width) {
  const int64_t i = thread_index();
  const int64_t pieces = width / 8;
  if (i >= tokens * pieces) return;
  const int64_t t = i / pieces, q = i % pieces;
  reinterpret_cast<uint4*>(dst)[t * pieces + q] =
      reinterpret_cast<const uint4*>(src)[static_cast<int64_t>(indices[t]) * pieces + q];
}

__global__ void copy_i32_kernel(int32_t* dst, const int32_t* src, int64_t n) {
  const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
  for (int64_t i = thread_index(); i < n; i += stride) dst[i] = src[i];
}

__global__ void to_bf16_kernel(const float* in, uint16_t* out, uint16_t* low, int64_t n) {
  const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
  for (int64_t i = thread_index(); i < n; i += stride) {
    const uint16_t b = bf16_bits(in[i]);
    out[i] = b;
    if (low) low[i] = bf16_bits(__fsub_rn(in[i], bf16_float(b)));
  }
}

__global__ void to_f16_kernel(const float* in, uint16_t* out, int64_t n) {
  const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
  for (int64_t i = thread_index(); i < n; i += stride) out[i] = f16_bits(in[i]);
}

// ---------------------------------------------------------------- hyper-connection read and mixes

// Stores eight 16-bit values with one 16-byte store.
__device__ __forceinline__ void store16(uint16_t* to, const uint16_t (&v)[8]) {
  uint4 raw;
  memcpy(&raw, v, 16);
  *reinterpret_cast<uint4*>(to) = raw;
}

// The columns thread u of a stream group owns: 8u..8u+7, and 2048+8u.. where the width goes on.
constexpr int kSpans = W > 2048 ? 2 : 1;
__device__ __forceinline__ bool owns_span(int u, int span) { return span == 0 || u < (W - 2048) / 8; }
__device__ __forceinline__ int64_t span_column(int u, int span) { return span * 2048 + 8 * u; }

__device__ __forceinline__ float inject_factor(float logit) {
  return __fmul_rn(2.0f, fast_sigmoid(__fmul_rn(0.25f, logit)));
}

__device__ __forceinline__ void store_code_pair(void* plane, int64_t i, float a, float b, float inv, bool fp8) {
  if (fp8) {
    *reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(plane) + i) = kernels::cvt_e4m3x2(__fmul_rn(b, inv), __fmul_rn(a, inv));
  } else {
    const uint8_t lo = static_cast<uint8_t>(quant_i8(__fmul_rn(a, inv)));
    const uint8_t hi = static_cast<uint8_t>(quant_i8(__fmul_rn(b, inv)));
    *reinterpret_cast<uint16_t*>(static_cast<int8_t*>(plane) + i) = static_cast<uint16_t>(lo | hi << 8);
  }
}

template <bool PENDING, bool COMBINE, bool FP8>
__global__ void hc_read_kernel(uint16_t* streams, const uint16_t* layer_out, float* inject, const float* norm_w,
                               const uint16_t* inject_w, float eps, float* rstd, uint16_t* normed, int8_t* plane,
                               float* plane_scales, HcCombine combine) {
  __shared__ float y[COMBINE ? W : 1];
  __shared__ float stream_sums[32];
  __shared__ float maxima[32];
  __shared__ float partials[4][32];
  const int64_t t = blockIdx.x;
  const int tid = static_cast<int>(threadIdx.x), s = tid >> 8, u = tid & 255, lane = tid & 31, warp = tid >> 5;
  uint16_t* hrow = streams + (4 * t + s) * W;

  float h[kSpans][8];
TREVIK_PREFILL_UNROLL
  for (int span = 0; span < kSpans; ++span)
    if (owns_span(u, span)) {
      const uint4 raw = *reinterpret_cast<const uint4*>(hrow + span_column(u, span));
      uint16_t b[8];
      memcpy(b, &raw, 16);
TREVIK_PREFILL_UNROLL
      for (int k = 0; k < 8; ++k) h[span][k] = bf16_float(b[k]);
    }

  if constexpr (PENDING && COMBINE) {
    const int picks = combine.top_k < 16 ? combine.top_k : 16;
    const float sigma = fast_sigmoid(__ldg(combine.shared_gate + t));
    for (int64_t pair = tid; pair < W / 2; pair += blockDim.x) {
      for (int64_t c = 2 * pair; c < 2 * pair + 2; ++c) {
        float acc = 0.0f;
        for (int k = 0; k < picks; ++k) {
          const int64_t row = __ldg(combine.ids + t * combine.top_k + k);
          acc = __fmaf_rn(__ldg(combine.weights + t * combine.top_k + k), bf16_float(__ldg(combine.expert_rows + row * W + c)), acc);
        }
        y[c] = bf16_float(bf16_bits(__fmaf_rn(sigma, bf16_float(__ldg(combine.shared_rows + t * W + c)), acc)));
      }
    }
    __syncthreads();
  }

  if (PENDING) {
    const float p = inject_factor(inject[t * 4 + s]);
TREVIK_PREFILL_UNROLL
    for (int span = 0; span < kSpans; ++span)
      if (owns_span(u, span)) {
        const int64_t c0 = span_column(u, span);
        uint16_t out[8];
TREVIK_PREFILL_UNROLL
        for (int k = 0; k < 8; ++k) {
          float yv;
          if constexpr (COMBINE)
            yv = y[c0 + k];
          else
            yv = bf16_float(layer_out[t * W + c0 + k]);
          out[k] = bf16_bits(__fmaf_rn(yv, p, h[span][k]));
          h[span][k] = bf16_float(out[k]);
        }
        store16(hrow + c0, out);
      }
  }

  float sq = 0.0f;
TREVIK_PREFILL_UNROLL
  for (int span = 0; span < kSpans; ++span)
    if (owns_span(u, span))
TREVIK_PREFILL_UNROLL
      for (int k = 0; k < 8; ++k) sq = __fmaf_rn(h[span][k], h[span][k], sq);
  sq = warp_sum(sq);
  if (lane == 0) stream_sums[warp] = sq;
  __syncthreads();
  const float total = warp_sum(lane < 8 ? stream_sums[8 * s + lane] : 0.0f);
  const float rs = rsqrtf(__fadd_rn(eps, __fdiv_rn(total, static_cast<float>(W))));
  if (u == 0) rstd[t * 4 + s] = rs;

  float dj[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  float amax = 0.0f;
TREVIK_PREFILL_UNROLL
  for (int span = 0; span < kSpans; ++span)
    if (owns_span(u, span)) {
      const int64_t c0 = span_column(u, span);
      uint16_t nb[8];
TREVIK_PREFILL_UNROLL
      for (int k = 0; k < 8; ++k) {
        const float n = __fmul_rn(__fmul_rn(rs, h[span][k]), __ldg(norm_w + s * W + c0 + k));
        h[span][k] = n;
        nb[k] = bf16_bits(n);
        amax = fmaxf(amax, fabsf(n));
TREVIK_PREFILL_UNROLL
        for (int j = 0; j < 4; ++j)
          dj[j] = __fmaf_rn(n, bf16_float(__ldg(inject_w + j * 4 * W + s * W + c0 + k)), dj[j]);
      }
      if (normed) store16(normed + (4 * t + s) * W + c0, nb);
    }
TREVIK_PREFILL_UNROLL
  for (int j = 0; j < 4; ++j) {
    const float v = warp_sum(dj[j]);
    if (lane == 0) partials[j][warp] = v;
  }
  amax = warp_max(amax);
  if (lane == 0) maxima[warp] = amax;
  __syncthreads();
  if (warp < 4) {
    const float d = warp_sum(partials[warp][lane]);
    if (lane == 0) inject[t * 4 + warp] = d;
  }
  if (!plane) return;
  amax = warp_max(maxima[lane]);
  float inv, scale;
  row_scale_8bit(amax, FP8, scale, inv);
TREVIK_PREFILL_UNROLL
  for (int span = 0; span < kSpans; ++span)
    if (owns_span(u, span)) {
      const int64_t at = t * 4 * W + s * W + span_column(u, span);
TREVIK_PREFILL_UNROLL
      for (int k = 0; k < 8; k += 2) store_code_pair(plane, at + k, h[span][k], h[span][k + 1], inv, FP8);
    }
  if (tid == 0) plane_scales[t] = scale;
}

__global__ void gr_broadcast_kernel(const float* x, uint16_t* streams, int64_t tokens) {
  const int64_t i = thread_index();
  if (i >= tokens * 4 * W) return;
  const int64_t t = i / (4 * W), c = i % W;
  streams[i] = bf16_bits(x[t * W + c]);
}

__global__ void gr_silu_kernel(const float* values, uint16_t* out, uint16_t* low, int64_t n) {
  const int64_t i = thread_index();
  if (i >= n) return;
  const float v = silu(__fmul_rn(0.25f, values[i]));
  const uint16_t b = bf16_bits(v);
  out[i] = b;
  if (low) low[i] = bf16_bits(__fsub_rn(v, bf16_float(b)));
}

template <class E>
__global__ void gr_mix_r_kernel(const E* streams, const float* rstd, const float* norm_w, const float* gates,
                                float* out, uint16_t* out_bf16, int64_t tokens, uint16_t* out_f16, uint16_t* low) {
  const int64_t i = thread_index();
  if (i >= tokens * W) return;
  const int64_t t = i / W, c = i % W;
  float acc = 0.0f;
TREVIK_PREFILL_UNROLL
  for (int s = 0; s < 4; ++s) {
    const float n = __fmul_rn(norm_w[s * W + c], __fmul_rn(rstd[t * 4 + s], load_value(streams + (4 * t + s) * W + c)));
    acc = __fmaf_rn(n, fast_sigmoid(gates[t * 4 * W + s * W + c]), acc);
  }
  const float x = __fmul_rn(0.25f, acc);
  if (out) out[i] = x;
  if (out_bf16) {
    const uint16_t b = bf16_bits(x);
    out_bf16[i] = b;
    if (low) low[i] = bf16_bits(__fsub_rn(x, bf16_float(b)));
  }
  if (out_f16) out_f16[i] = f16_bits(x);
}

__global__ void gr_norm_rs_kernel(const float* streams, const float* norm_w, float eps, float* rstd, uint16_t* normed,
                                  uint16_t* low) {
  __shared__ float sums[33];
  const int64_t b = blockIdx.x, s = b % 4;
  const float* x = streams + b * W;
  float acc = 0.0f;
  for (int64_t c = threadIdx.x; c < W; c += blockDim.x) acc = __fmaf_rn(x[c], x[c], acc);
  const float total = block_sum(acc, sums);
  const float rs = rsqrtf(__fadd_rn(eps, __fdiv_rn(total, static_cast<float>(W))));
  if (threadIdx.x == 0) rstd[b] = rs;
  for (int64_t c = threadIdx.x; c < W; c += blockDim.x) {
    const float n = __fmul_rn(__fmul_rn(rs, x[c]), norm_w[s * W + c]);
    const uint16_t nb = bf16_bits(n);
    normed[b * W + c] = nb;
    if (low) low[b * W + c] = bf16_bits(__fsub_rn(n, bf16_float(nb)));
  }
}

__global__ void gr_write_kernel(uint16_t* streams, const uint16_t* layer_out, const float* inject, int64_t tokens) {
  const int64_t i = thread_index();
  if (i >= tokens * 4 * W) return;
  const int64_t t = i / (4 * W), s = (i / W) % 4, c = i % W;
  const float p = inject_factor(inject[t * 4 + s]);
  streams[i] = bf16_bits(__fmaf_rn(bf16_float(layer_out[t * W + c]), p, bf16_float(streams[i])));
}

// ---------------------------------------------------------------- fused up product and mix

// The mix of one token row and column from the four streams' gate logits G.
template <class E>
__device__ __forceinline__ float mix_value(const E* streams, const float* rstd, const float* norm_w, int64_t t,
                                           int64_t c, const float (&g)[4]) {
  float acc = 0.0f;
  TREVIK_PREFILL_UNROLL
  for (int s = 0; s < 4; ++s) {
    const float n = __fmul_rn(norm_w[s * W + c], __fmul_rn(rstd[t * 4 + s], load_value(streams + (4 * t + s) * W + c)));
    acc = __fmaf_rn(n, fast_sigmoid(g[s]), acc);
  }
  return __fmul_rn(0.25f, acc);
}

// The up products stream the inner dimension in slices of 64 bytes a row (32 bf16 values or 64
// 8-bit codes) through a three-stage ring of asynchronous copies in 48 KiB of shared memory:
// each stage holds the slice for the block's 128 token rows and its 128 up-weight rows. A row's
// four 16-byte chunks are stored XOR-swizzled by the row (chunk c at c ^ ((row / 2) mod 4)), so
// the eight rows a fragment load reads at one offset fall into different banks.
constexpr int kUpRingStages = 3;
constexpr int kUpTileBytes = 128 * 64;
constexpr size_t kUpMixSmem = kUpRingStages * 2 * kUpTileBytes;  // 49152

__device__ __forceinline__ int up_chunk(int row, int chunk) {
  return chunk ^ ((row >> 1) & 3);
}
// The 32-bit word at byte b (a multiple of 4) of row `row`'s slice in a swizzled tile.
__device__ __forceinline__ uint32_t tile_word(const uint8_t* tile, int row, int b) {
  uint32_t w;
  memcpy(&w, tile + 64 * row + 16 * up_chunk(row, b >> 4) + (b & 15), 4);
  return w;
}
// Up-weight row j (0..127) of block column bx: stream j / 32, column 32 bx + j mod 32.
__device__ __forceinline__ int64_t up_row(int j) {
  return (j >> 5) * W + 32 * static_cast<int64_t>(blockIdx.x) + (j & 31);
}

// Copies slice `slice` (64 bytes a row; a row holds row_bytes) of the block's token rows and
// up-weight rows into ring stage `slice` mod 3 and closes the copy group. Token rows past T are
// zero-filled.
__device__ __forceinline__ void up_ring_issue(uint8_t* ring, int slice, int slices, const uint8_t* act,
                                              const uint8_t* up, int64_t row_bytes, int64_t tokens) {
  if (slice < slices) {
    uint8_t* a_tile = ring + (slice % kUpRingStages) * 2 * kUpTileBytes;
    uint8_t* w_tile = a_tile + kUpTileBytes;
    for (int p = static_cast<int>(threadIdx.x); p < 2 * 128 * 4; p += static_cast<int>(blockDim.x)) {
      const int row = (p >> 2) & 127, chunk = p & 3;
      const int64_t at = 64 * slice + 16 * chunk;
      if (p < 512) {
        const int64_t t = static_cast<int64_t>(blockIdx.y) * 128 + row;
        uint8_t* dst = a_tile + 64 * row + 16 * up_chunk(row, chunk);
        if (t < tokens)
          kernels::cp_async_16(dst, act + t * row_bytes + at);
        else
          kernels::cp_async_16_zfill(dst, act, 0);
      } else {
        kernels::cp_async_16(w_tile + 64 * row + 16 * up_chunk(row, chunk),
                             up + up_row(row) * row_bytes + at);
      }
    }
  }
  kernels::cp_async_commit();
}

// Hints the L2 about the stream values the mix will read: one line per token row and stream.
template <class E>
__device__ __forceinline__ void prefetch_mix_streams(const E* streams, int64_t tokens) {
  for (int i = static_cast<int>(threadIdx.x); i < 4 * 128; i += static_cast<int>(blockDim.x)) {
    const int64_t t = static_cast<int64_t>(blockIdx.y) * 128 + i / 4;
    if (t < tokens)
      kernels::prefetch_l2(streams + (4 * t + i % 4) * W + 32 * static_cast<int64_t>(blockIdx.x));
  }
}

// The block's up product: prefetches the mix's stream lines, then walks the slices through the
// ring and, for each 32-byte step of a slice, calls mma(nt, a, b) with the warp's A fragment
// (token rows 16 warp + g and + 8 of the block) and the B fragment of each of the 16 n-tiles
// (up-weight rows 8 nt + g).
template <class E, class Mma>
__device__ __forceinline__ void up_product(const E* streams, const uint8_t* act, const uint8_t* up,
                                           int64_t row_bytes, int64_t tokens, Mma mma) {
  const int slices = static_cast<int>(row_bytes / 64);
  uint8_t* ring = kernels::dynamic_smem<uint8_t>();
  prefetch_mix_streams(streams, tokens);
  for (int s = 0; s < kUpRingStages - 1; ++s) up_ring_issue(ring, s, slices, act, up, row_bytes, tokens);
  const int lane = static_cast<int>(threadIdx.x & 31), warp = static_cast<int>(threadIdx.x >> 5);
  const int gi = lane >> 2, ti = lane & 3;
  const int r0 = 16 * warp + gi, r1 = r0 + 8;
  for (int s = 0; s < slices; ++s) {
    kernels::cp_async_wait<kUpRingStages - 2>();
    __syncthreads();
    up_ring_issue(ring, s + kUpRingStages - 1, slices, act, up, row_bytes, tokens);
    const uint8_t* a_tile = ring + (s % kUpRingStages) * 2 * kUpTileBytes;
    const uint8_t* w_tile = a_tile + kUpTileBytes;
    for (int k0 = 0; k0 < 64; k0 += 32) {
      const unsigned a[4] = {tile_word(a_tile, r0, k0 + 4 * ti), tile_word(a_tile, r1, k0 + 4 * ti),
                             tile_word(a_tile, r0, k0 + 16 + 4 * ti),
                             tile_word(a_tile, r1, k0 + 16 + 4 * ti)};
      TREVIK_PREFILL_UNROLL
      for (int nt = 0; nt < 16; ++nt) {
        const int j = 8 * nt + gi;
        const unsigned b[2] = {tile_word(w_tile, j, k0 + 4 * ti), tile_word(w_tile, j, k0 + 16 + 4 * ti)};
        mma(nt, a, b);
      }
    }
  }
}

// Block (bx, by): token rows 128 by .. +127, columns 32 bx .. +31 of all four streams, that is
// up-weight rows s x W + 32 bx + j. Warp w multiplies token rows 16 w .. 16 w + 15 with all 128
// weight rows: n-tile nt holds stream nt / 4, columns 8 (nt mod 4) .. +7, so every thread ends
// with the four streams' logits of its rows and columns and mixes them in place.
template <class E, class Out>
__device__ __forceinline__ void mix_epilogue(const float (&g)[16][4], const E* streams, const float* rstd,
                                             const float* norm_w, int64_t tokens, Out out) {
  const int lane = static_cast<int>(threadIdx.x & 31), warp = static_cast<int>(threadIdx.x >> 5);
  const int gi = lane >> 2, ti = lane & 3;
  TREVIK_PREFILL_UNROLL
  for (int half = 0; half < 2; ++half) {
    const int64_t t = static_cast<int64_t>(blockIdx.y) * 128 + 16 * warp + gi + 8 * half;
    if (t >= tokens) continue;
    TREVIK_PREFILL_UNROLL
    for (int q = 0; q < 4; ++q) {
      TREVIK_PREFILL_UNROLL
      for (int e = 0; e < 2; ++e) {
        const int64_t c = 32 * static_cast<int64_t>(blockIdx.x) + 8 * q + 2 * ti + e;
        const float logits[4] = {g[q][2 * half + e], g[4 + q][2 * half + e], g[8 + q][2 * half + e],
                                 g[12 + q][2 * half + e]};
        out(t * W + c, mix_value(streams, rstd, norm_w, t, c, logits));
      }
    }
  }
}

template <class E>
__global__ void __launch_bounds__(256, 2)
    gr_up_mix_kernel(const uint16_t* act, const uint16_t* up_w, const E* streams, const float* rstd,
                     const float* norm_w, float* out, uint16_t* out_bf16, uint16_t* out_f16, uint16_t* low,
                     int64_t tokens) {
  float acc[16][4] = {};
  up_product(streams, reinterpret_cast<const uint8_t*>(act), reinterpret_cast<const uint8_t*>(up_w), 2 * R,
             tokens, [&](int nt, const unsigned(&a)[4], const unsigned(&b)[2]) {
               kernels::mma_m16n8k16_bf16_f32(acc[nt], a, b, acc[nt]);
             });
  mix_epilogue(acc, streams, rstd, norm_w, tokens, [&](int64_t i, float x) {
    if (out) out[i] = x;
    if (out_bf16) {
      const uint16_t b = bf16_bits(x);
      out_bf16[i] = b;
      if (low) low[i] = bf16_bits(__fsub_rn(x, bf16_float(b)));
    }
    if (out_f16) out_f16[i] = f16_bits(x);
  });
}

template <bool FP8>
__global__ void gr_silu_q_kernel(const float* values, int8_t* plane, float* scales, int64_t tokens) {
  constexpr int kPerLane = static_cast<int>(R / 32);
  const int64_t t = static_cast<int64_t>(blockIdx.x) * 8 + (threadIdx.x >> 5);
  if (t >= tokens) return;
  const int lane = static_cast<int>(threadIdx.x & 31);
  float v[kPerLane];
  float amax = 0.0f;
  TREVIK_PREFILL_UNROLL
  for (int i = 0; i < kPerLane; ++i) {
    v[i] = silu(__fmul_rn(0.25f, values[t * R + lane + 32 * i]));
    if (!FP8) v[i] = bf16_float(bf16_bits(v[i]));
    amax = fmaxf(amax, fabsf(v[i]));
  }
  amax = warp_max(amax);
  float inv, scale;
  row_scale_8bit(amax, FP8, scale, inv);
  TREVIK_PREFILL_UNROLL
  for (int i = 0; i < kPerLane; ++i) {
    const int64_t at = t * R + lane + 32 * i;
    if (FP8)
      reinterpret_cast<uint8_t*>(plane)[at] = static_cast<uint8_t>(kernels::cvt_e4m3x2(0.0f, __fmul_rn(v[i], inv)));
    else
      plane[at] = quant_i8(__fmul_rn(v[i], inv));
  }
  if (lane == 0) scales[t] = scale;
}

template <bool FP8>
__global__ void __launch_bounds__(256, 2)
    gr_up_mix_q_kernel(const int8_t* act, const float* act_scales, const int8_t* up, const void* up_scales,
                       const uint16_t* streams, const float* rstd, const float* norm_w, float* out,
                       uint16_t* out_bf16, uint16_t* out_f16, int64_t tokens) {
  const int lane = static_cast<int>(threadIdx.x & 31), warp = static_cast<int>(threadIdx.x >> 5);
  const int gi = lane >> 2, ti = lane & 3;
  const int64_t r0 = static_cast<int64_t>(blockIdx.y) * 128 + 16 * warp + gi, r1 = r0 + 8;
  float facc[16][4] = {};
  int iacc[16][4] = {};
  up_product(streams, reinterpret_cast<const uint8_t*>(act), reinterpret_cast<const uint8_t*>(up), R, tokens,
             [&](int nt, const unsigned(&a)[4], const unsigned(&b)[2]) {
               if (FP8)
                 kernels::mma_m16n8k32_e4m3_f32(facc[nt], a, b, facc[nt]);
               else
                 kernels::mma_m16n8k32_s8s8_s32(iacc[nt], a, b, iacc[nt]);
             });
  // G = (activation row scale x accumulator) x up row scale.
  float g[16][4];
  TREVIK_PREFILL_UNROLL
  for (int nt = 0; nt < 16; ++nt) {
    TREVIK_PREFILL_UNROLL
    for (int e = 0; e < 4; ++e) {
      const int64_t t = e < 2 ? r0 : r1;
      const int64_t n =
          (nt >> 2) * W + 32 * static_cast<int64_t>(blockIdx.x) + 8 * (nt & 3) + 2 * ti + (e & 1);
      const float us = FP8 ? bf16_float(static_cast<const uint16_t*>(up_scales)[n])
                           : static_cast<const float*>(up_scales)[n];
      const float as = t < tokens ? act_scales[t] : 0.0f;
      g[nt][e] = __fmul_rn(__fmul_rn(as, FP8 ? facc[nt][e] : static_cast<float>(iacc[nt][e])), us);
    }
  }
  mix_epilogue(g, streams, rstd, norm_w, tokens, [&](int64_t i, float x) {
    if (out) out[i] = x;
    if (out_bf16) out_bf16[i] = bf16_bits(x);
    if (out_f16) out_f16[i] = f16_bits(x);
  });
}

}  // namespace

// ---------------------------------------------------------------- launch entries

void route(const float* logits, int32_t* ids, float* weights, int64_t rows, int64_t n_expert, int64_t k,
           bool renormalise, cudaStream_t stream) {
  const LaunchShape sh = shape((rows + 7) / 8, 256, stream);
  const bool wide = n_expert == 512, ten = k == 10;
  if (wide)
    ten ? (renormalise ? launch(sh, route_kernel<16, 10, true>, logits, ids, weights, rows)
                       : launch(sh, route_kernel<16, 10, false>, logits, ids, weights, rows))
        : (renormalise ? launch(sh, route_kernel<16, 8, true>, logits, ids, weights, rows)
                       : launch(sh, route_kernel<16, 8, false>, logits, ids, weights, rows));
  else
    ten ? (renormalise ? launch(sh, route_kernel<8, 10, true>, logits, ids, weights, rows)
                       : launch(sh, route_kernel<8, 10, false>, logits, ids, weights, rows))
        : (renormalise ? launch(sh, route_kernel<8, 8, true>, logits, ids, weights, rows)
                       : launch(sh, route_kernel<8, 8, false>, logits, ids, weights, rows));
}

void route_count(const int32_t* ids, int64_t count, uint32_t* counters, int32_t n_expert, unsigned blocks,
                 cudaStream_t stream) {
  launch(shape(blocks, 256, stream), route_count_kernel, ids, count, counters, n_expert);
}

void moe_combine(const float* expert_rows, const int32_t* out_rows, const float* weights, const uint16_t* shared_rows,
                 const float* shared_gate, uint16_t* out, int64_t rows, int64_t picks, cudaStream_t stream) {
  const LaunchShape sh = elementwise(rows * W, stream);
  if (picks == 8)
    launch(sh, moe_combine_kernel<8>, expert_rows, out_rows, weights, shared_rows, shared_gate, out, rows);
  else if (picks == 10)
    launch(sh, moe_combine_kernel<10>, expert_rows, out_rows, weights, shared_rows, shared_gate, out, rows);
  else
    launch(sh, moe_combine_dyn_kernel, expert_rows, out_rows, weights, shared_rows, shared_gate, out, rows,
           static_cast<int32_t>(picks));
}

void moe_combine16(const uint16_t* expert_rows, const int32_t* out_rows, const float* weights,
                   const uint16_t* shared_rows, const float* shared_gate, uint16_t* out, int64_t rows, int64_t picks,
                   cudaStream_t stream) {
  const LaunchShape sh = elementwise(rows * W, stream);
  if (picks == 8)
    launch(sh, moe_combine16_kernel<8>, expert_rows, out_rows, weights, shared_rows, shared_gate, out, rows);
  else
    launch(sh, moe_combine16_kernel<10>, expert_rows, out_rows, weights, shared_rows, shared_gate, out, rows);
}

void norm_rope(const uint16_t* x, int64_t xr, int64_t xh, uint16_t* y, int64_t yr, int64_t yh, const float* w,
               int64_t rows, int64_t heads, int64_t hw, float eps, int64_t pos0, const RopeArgs& a,
               const int32_t* image, RopeTab tab, cudaStream_t stream) {
  launch(shape(static_cast<int32_t>(rows * heads), static_cast<unsigned>(hw), stream),
         norm_rope_kernel<false, uint16_t, uint16_t>, x, xr, xh, y, yr, yh, w, heads, eps, pos0, a.theta_scale,
         a.freq_scale, a.low, a.high, a.ext, a.attn, image, tab);
}

void norm_rope(const float* x, int64_t xr, int64_t xh, float* y, int64_t yr, int64_t yh, const float* w, int64_t rows,
               int64_t heads, int64_t hw, float eps, int64_t pos0, const RopeArgs& a, const int32_t* image,
               RopeTab tab, cudaStream_t stream) {
  launch(shape(static_cast<int32_t>(rows * heads), static_cast<unsigned>(hw), stream),
         norm_rope_kernel<false, float, float>, x, xr, xh, y, yr, yh, w, heads, eps, pos0, a.theta_scale,
         a.freq_scale, a.low, a.high, a.ext, a.attn, image, tab);
}

void rope(float* x, int64_t rows, int64_t heads, int64_t head_stride, int64_t row_stride, int64_t pos0,
          const RopeArgs& a, const int32_t* image, RopeTab tab, cudaStream_t stream) {
  launch(shape(static_cast<int32_t>(rows * heads), 32, stream), rope_kernel<false>, x, heads, head_stride,
         row_stride, pos0, a.theta_scale, a.freq_scale, a.low, a.high, a.ext, a.attn, image, tab);
}

void rms_rows(float* x, const float* w, int64_t rows, int64_t n, int64_t row_stride, float eps, cudaStream_t stream) {
  launch(shape(rows, 256, stream), rms_rows_kernel, x, w, n, row_stride, eps);
}

void gate_attn(const float* a, const float* q, uint16_t* o, int64_t rows, cudaStream_t stream) {
  launch(elementwise(rows * H * 256, stream), gate_attn_kernel, a, q, o, rows);
}

void width_range(void* buffer, int64_t first, int64_t end, bool narrow, cudaStream_t stream) {
  const LaunchShape sh = end - first == 1 ? shape(1, 1, stream) : elementwise(end - first, stream);
  launch(sh, narrow ? r_narrow_kernel : r_widen_kernel, static_cast<uint16_t*>(buffer), first, end);
}

void kv_append(const uint16_t* k, const uint16_t* v, int64_t tokens, int64_t base, const int32_t* table,
               int64_t block_len, uint16_t* k16, uint16_t* v16, int8_t* k8, int8_t* v8, uint16_t* ks, uint16_t* vs,
               const KvHostPools& a, const KvHostPools& b, cudaStream_t stream) {
  LaunchShape sh = shape(tokens, 64, stream);
  sh.grid = dim3(static_cast<unsigned>(tokens), 2, 8);
  launch(sh, kv_append_kernel<uint16_t>, k, v, base, table, block_len, k16, v16, k8, v8, ks, vs, a, b);
}

void kv_append(const float* k, const float* v, int64_t tokens, int64_t base, const int32_t* table, int64_t block_len,
               uint16_t* k16, uint16_t* v16, int8_t* k8, int8_t* v8, uint16_t* ks, uint16_t* vs, const KvHostPools& a,
               const KvHostPools& b, cudaStream_t stream) {
  LaunchShape sh = shape(tokens, 64, stream);
  sh.grid = dim3(static_cast<unsigned>(tokens), 2, 8);
  launch(sh, kv_append_kernel<float>, k, v, base, table, block_len, k16, v16, k8, v8, ks, vs, a, b);
}

void blob_dequant_f16(const uint8_t* blob, uint16_t* gate_up, uint16_t* down, cudaStream_t stream) {
  launch(elementwise(kGateUpBytes + kDownBytes, stream), blob_dequant_kernel, blob, gate_up, down);
}

void swiglu_interleaved(const float* gate_up, uint16_t* out, int64_t tokens, cudaStream_t stream) {
  launch(elementwise(tokens * F, stream), swiglu_il_kernel, gate_up, out, tokens);
}

void swiglu_pair_i8(const uint16_t* gate, const uint16_t* up, int8_t* plane, float* scales, int64_t tokens, int64_t n,
                    cudaStream_t stream) {
  launch(shape(tokens, 128, stream), swiglu_pair_i8_kernel, gate, up, plane, scales, n > 0 ? n : F);
}

void gather_rows16(const uint16_t* src, const int32_t* indices, uint16_t* dst, int64_t tokens, int64_t width,
                   cudaStream_t stream) {
  launch(elementwise(tokens * (width / 8), stream), gather_rows16_kernel, src, indices, dst, tokens, width);
}

void copy_i32(int32_t* dst, const int32_t* src, int64_t n, cudaStream_t stream) {
  const int64_t blocks = (n + 255) / 256;
  launch(shape(blocks < 256 ? blocks : 256, 256, stream), copy_i32_kernel, dst, src, n);
}

void to_bf16(const float* in, uint16_t* out, int64_t n, uint16_t* low, cudaStream_t stream) {
  const int64_t blocks = (n + 255) / 256;
  launch(shape(blocks < 4096 ? blocks : 4096, 256, stream), to_bf16_kernel, in, out, low, n);
}

void to_f16(const float* in, uint16_t* out, int64_t n, cudaStream_t stream) {
  const int64_t blocks = (n + 255) / 256;
  launch(shape(blocks < 4096 ? blocks : 4096, 256, stream), to_f16_kernel, in, out, n);
}

void hc_read(bool pending, bool fp8, uint16_t* streams, const uint16_t* layer_out, float* inject, const float* norm_w,
             const uint16_t* inject_w, float eps, float* rstd, uint16_t* normed, void* plane, float* plane_scales,
             int64_t tokens, const HcCombine* combine, cudaStream_t stream) {
  const LaunchShape sh = shape(tokens, 1024, stream);
  const HcCombine c = combine ? *combine : HcCombine{};
  int8_t* p = static_cast<int8_t*>(plane);
  if (combine)
    fp8 ? launch(sh, hc_read_kernel<true, true, true>, streams, layer_out, inject, norm_w, inject_w, eps, rstd, normed,
                 p, plane_scales, c)
        : launch(sh, hc_read_kernel<true, true, false>, streams, layer_out, inject, norm_w, inject_w, eps, rstd,
                 normed, p, plane_scales, c);
  else if (pending)
    fp8 ? launch(sh, hc_read_kernel<true, false, true>, streams, layer_out, inject, norm_w, inject_w, eps, rstd,
                 normed, p, plane_scales, c)
        : launch(sh, hc_read_kernel<true, false, false>, streams, layer_out, inject, norm_w, inject_w, eps, rstd,
                 normed, p, plane_scales, c);
  else
    fp8 ? launch(sh, hc_read_kernel<false, false, true>, streams, layer_out, inject, norm_w, inject_w, eps, rstd,
                 normed, p, plane_scales, c)
        : launch(sh, hc_read_kernel<false, false, false>, streams, layer_out, inject, norm_w, inject_w, eps, rstd,
                 normed, p, plane_scales, c);
}

// Queries one kernel's attributes, which loads the copy's module under lazy loading; any error
// is cleared (it shows again at the kernel's first launch).
void load_module() {
  cudaFuncAttributes attributes;
  (void)cudaFuncGetAttributes(&attributes, gr_broadcast_kernel);
  (void)cudaGetLastError();
}

void gr_broadcast(const float* embedding, uint16_t* streams, int64_t tokens, cudaStream_t stream) {
  launch(elementwise(4 * W * tokens, stream), gr_broadcast_kernel, embedding, streams, tokens);
}

void gr_silu(const float* values, uint16_t* out, uint16_t* low, int64_t tokens, cudaStream_t stream) {
  launch(elementwise(R * tokens, stream), gr_silu_kernel, values, out, low, R * tokens);
}

void gr_mix_r(const uint16_t* streams, const float* rstd, const float* norm_w, const float* gates, float* out,
              uint16_t* out_bf16, int64_t tokens, uint16_t* out_f16, uint16_t* low, cudaStream_t stream) {
  launch(elementwise(W * tokens, stream), gr_mix_r_kernel<uint16_t>, streams, rstd, norm_w, gates, out, out_bf16,
         tokens, out_f16, low);
}

void gr_mix_r(const float* streams, const float* rstd, const float* norm_w, const float* gates, float* out,
              uint16_t* out_bf16, int64_t tokens, uint16_t* out_f16, uint16_t* low, cudaStream_t stream) {
  launch(elementwise(W * tokens, stream), gr_mix_r_kernel<float>, streams, rstd, norm_w, gates, out, out_bf16, tokens,
         out_f16, low);
}

void gr_norm_rs(const float* streams, const float* norm_w, float eps, float* rstd, uint16_t* normed, uint16_t* low,
                int64_t tokens, cudaStream_t stream) {
  launch(shape(4 * tokens, 256, stream), gr_norm_rs_kernel, streams, norm_w, eps, rstd, normed, low);
}

void gr_write(uint16_t* streams, const uint16_t* layer_out, const float* inject, int64_t tokens, cudaStream_t stream) {
  launch(elementwise(4 * W * tokens, stream), gr_write_kernel, streams, layer_out, inject, tokens);
}

LaunchShape up_mix_shape(int64_t tokens, cudaStream_t stream) {
  LaunchShape sh = shape(1, 256, stream);
  sh.grid = dim3(static_cast<unsigned>(4 * W / 128), static_cast<unsigned>((tokens + 127) / 128));
  sh.smem = kUpMixSmem;
  return sh;
}

void gr_up_mix(const uint16_t* act, const uint16_t* up_w, const uint16_t* streams, const float* rstd,
               const float* norm_w, float* out, uint16_t* out_bf16, int64_t tokens, uint16_t* out_f16, uint16_t* low,
               cudaStream_t stream) {
  launch(up_mix_shape(tokens, stream), gr_up_mix_kernel<uint16_t>, act, up_w, streams, rstd, norm_w, out, out_bf16,
         out_f16, low, tokens);
}

void gr_up_mix(const uint16_t* act, const uint16_t* up_w, const float* streams, const float* rstd, const float* norm_w,
               float* out, uint16_t* out_bf16, int64_t tokens, uint16_t* out_f16, uint16_t* low, cudaStream_t stream) {
  launch(up_mix_shape(tokens, stream), gr_up_mix_kernel<float>, act, up_w, streams, rstd, norm_w, out, out_bf16,
         out_f16, low, tokens);
}

void gr_silu_q(bool fp8, const float* values, void* plane, float* scales, int64_t tokens, cudaStream_t stream) {
  const LaunchShape sh = shape((tokens + 7) / 8, 256, stream);
  fp8 ? launch(sh, gr_silu_q_kernel<true>, values, static_cast<int8_t*>(plane), scales, tokens)
      : launch(sh, gr_silu_q_kernel<false>, values, static_cast<int8_t*>(plane), scales, tokens);
}

void gr_up_mix_q(bool fp8, const void* act, const float* act_scales, const void* up, const void* up_scales,
                 const uint16_t* streams, const float* rstd, const float* norm_w, float* out, uint16_t* out_bf16,
                 uint16_t* out_f16, int64_t tokens, cudaStream_t stream) {
  const int8_t* a = static_cast<const int8_t*>(act);
  const int8_t* u = static_cast<const int8_t*>(up);
  fp8 ? launch(up_mix_shape(tokens, stream), gr_up_mix_q_kernel<true>, a, act_scales, u, up_scales, streams, rstd,
               norm_w, out, out_bf16, out_f16, tokens)
      : launch(up_mix_shape(tokens, stream), gr_up_mix_q_kernel<false>, a, act_scales, u, up_scales, streams, rstd,
               norm_w, out, out_bf16, out_f16, tokens);
}

}  // namespace trevik::prefill::TREVIK_PREFILL_COPY
