// HCA attention on tensor cores: 32 heads a block share every 32-key tile; queries (scaled by
// 1 / sqrt(512)) and keys are rounded to 16-bit floats, scores and outputs come from m16n8k16
// products with float accumulation, and the online softmax is updated once per tile.
#include <cuda_fp16.h>

#include "models/ernie55/kernels/hca_attn.h"
#include "models/ernie55/kernels/hca_device.h"
#include "platform/device_caches.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/mma.h"
#include "trevik/kernels/pdl.h"
#include "trevik/kernels/shared_memory.h"

namespace trevik::models::ernie55 {
namespace {

constexpr int kD = 512, kPad = 520, kTile = 32;
constexpr float kScale512 = 0.044194173f;

__device__ __forceinline__ __half clamped_half(float v) {
  return __float2half_rn(fminf(65504.0f, fmaxf(-65504.0f, v)));
}

__device__ __forceinline__ unsigned pack2(__half lo, __half hi) {
  return static_cast<unsigned>(__half_as_ushort(lo)) | (static_cast<unsigned>(__half_as_ushort(hi)) << 16);
}

__device__ __forceinline__ unsigned pair_at(const __half* p) {
  return pack2(p[0], p[1]);
}

// Shared memory: query tile, key/value tile (32 x 520 halves each), scores [32][32] floats, then
// per head the running maximum, sum and the tile's rescale factor.
struct MmaSmem {
  __half* qt;
  __half* kt;
  float* sc;
  float* m;
  float* l;
  float* alpha;
  __device__ __forceinline__ MmaSmem() {
    unsigned char* base = kernels::dynamic_smem<unsigned char>();
    qt = reinterpret_cast<__half*>(base);
    kt = qt + kTile * kPad;
    sc = reinterpret_cast<float*>(kt + kTile * kPad);
    m = sc + kTile * kTile;
    l = m + kTile;
    alpha = l + kTile;
  }
};

// Keys [k0, k1) of the row's sequence for heads 32 hg .. 32 hg + 31. Leaves acc (warp w: output
// columns 64 w .. 64 w + 63 of both 16-head halves) and the shared m, l.
template <bool FP8>
__device__ __forceinline__ void mma_keys(const MmaSmem& sm, const KeySeq& seq, int k0, int k1,
                                         float (&acc)[2][8][4]) {
  const int warp = threadIdx.x >> 5, lane = threadIdx.x & 31, g = lane >> 2, tq = lane & 3;
  for (int base = k0; base < k1; base += kTile) {
    const int nk = k1 - base < kTile ? k1 - base : kTile;
    __syncthreads();
    for (int e = threadIdx.x; e < kTile * kD; e += 256) {
      const int r = e / kD, i = e % kD;
      sm.kt[r * kPad + i] = r < nk ? clamped_half(key_value(seq.at(base + r), i, kD, FP8)) : __float2half_rn(0.0f);
    }
    __syncthreads();
    {  // scores: warp w computes heads 16 (w / 4) .., keys 8 (w % 4) ..
      const int mt = warp >> 2, nt = warp & 3;
      float d[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      for (int kk = 0; kk < kD; kk += 16) {
        const __half* a0 = sm.qt + (16 * mt + g) * kPad + kk + 2 * tq;
        const __half* a1 = a0 + 8 * kPad;
        const unsigned a[4] = {pair_at(a0), pair_at(a1), pair_at(a0 + 8), pair_at(a1 + 8)};
        const __half* b0 = sm.kt + (8 * nt + g) * kPad + kk + 2 * tq;
        const unsigned b[2] = {pair_at(b0), pair_at(b0 + 8)};
        kernels::mma_m16n8k16_f16_f32(d, a, b, d);
      }
      float* s0 = sm.sc + (16 * mt + g) * kTile + 8 * nt + 2 * tq;
      s0[0] = d[0], s0[1] = d[1], s0[8 * kTile] = d[2], s0[8 * kTile + 1] = d[3];
    }
    __syncthreads();
    for (int hh = 0; hh < 4; ++hh) {  // softmax: warp w takes heads 4 w .. 4 w + 3, lane = key
      const int r = 4 * warp + hh;
      const float s = lane < nk ? sm.sc[r * kTile + lane] : -INFINITY;
      float mx = s;
      for (int o = 16; o > 0; o >>= 1) mx = fmaxf(mx, __shfl_xor_sync(kFull, mx, o));
      const float mn = fmaxf(sm.m[r], mx);
      const float p = lane < nk ? expf(s - mn) : 0.0f;
      const float sum = warp_sum(p);
      sm.sc[r * kTile + lane] = p;
      __syncwarp();
      if (lane == 0) {
        const float a = expf(sm.m[r] - mn);
        sm.alpha[r] = a;
        sm.l[r] = fmaf(sm.l[r], a, sum);
        sm.m[r] = mn;
      }
    }
    __syncthreads();
    for (int mt = 0; mt < 2; ++mt) {  // outputs: acc = acc alpha + P V
      const float a_lo = sm.alpha[16 * mt + g], a_hi = sm.alpha[16 * mt + g + 8];
      for (int n = 0; n < 8; ++n) {
        acc[mt][n][0] *= a_lo, acc[mt][n][1] *= a_lo, acc[mt][n][2] *= a_hi, acc[mt][n][3] *= a_hi;
      }
      for (int kk = 0; kk < kTile; kk += 16) {
        const float* p0 = sm.sc + (16 * mt + g) * kTile + kk + 2 * tq;
        const float* p1 = p0 + 8 * kTile;
        const unsigned a[4] = {pack2(__float2half_rn(p0[0]), __float2half_rn(p0[1])),
                               pack2(__float2half_rn(p1[0]), __float2half_rn(p1[1])),
                               pack2(__float2half_rn(p0[8]), __float2half_rn(p0[9])),
                               pack2(__float2half_rn(p1[8]), __float2half_rn(p1[9]))};
        for (int n = 0; n < 8; ++n) {
          const int col = 64 * warp + 8 * n + g;
          const __half* v = sm.kt + (kk + 2 * tq) * kPad + col;
          const unsigned b[2] = {pack2(v[0], v[kPad]), pack2(v[8 * kPad], v[9 * kPad])};
          kernels::mma_m16n8k16_f16_f32(acc[mt][n], a, b, acc[mt][n]);
        }
      }
    }
  }
}

// Loads the block's 32 query rows (scaled, clamped, halves) and starts every head's state.
__device__ __forceinline__ void mma_start(const MmaSmem& sm, const float* q, const float* sinks, int n_head,
                                          int64_t t, bool with_sink) {
  const int h0 = 32 * blockIdx.x;
  for (int e = threadIdx.x; e < kTile * kD; e += 256) {
    const int r = e / kD, i = e % kD, h = h0 + r;
    const float v = h < n_head ? q[(t * n_head + h) * kD + i] * kScale512 : 0.0f;
    sm.qt[r * kPad + i] = clamped_half(v);
  }
  if (threadIdx.x < kTile) {
    const int h = h0 + threadIdx.x;
    sm.m[threadIdx.x] = with_sink && h < n_head ? sinks[h] : -INFINITY;
    sm.l[threadIdx.x] = with_sink ? 1.0f : 0.0f;
  }
}

template <bool FP8>
__global__ void __launch_bounds__(256)
    hca_attention_mma512_kernel(const float* q, const void* blocks, const void* ring_cache, const float* chunk,
                                const float* sinks, const int32_t* pos, int n_head, int window, int ring, int ratio,
                                float* out) {
  const MmaSmem sm;
  const int64_t t = blockIdx.y;
  mma_start(sm, q, sinks, n_head, t, true);
  const KeySeq seq(blocks, ring_cache, chunk, pos[0], pos[t], window, ring, ratio, kD, FP8);
  float acc[2][8][4] = {};
  mma_keys<FP8>(sm, seq, 0, seq.T, acc);
  __syncthreads();
  const int warp = threadIdx.x >> 5, lane = threadIdx.x & 31, g = lane >> 2, tq = lane & 3;
  for (int mt = 0; mt < 2; ++mt)
    for (int half = 0; half < 2; ++half) {
      const int r = 16 * mt + g + 8 * half, h = 32 * blockIdx.x + r;
      if (h >= n_head) continue;
      const float inv = 1.0f / sm.l[r];
      float* o = out + (t * n_head + h) * kD;
      for (int n = 0; n < 8; ++n) {
        const int col = 64 * warp + 8 * n + 2 * tq;
        o[col] = acc[mt][n][2 * half] * inv;
        o[col + 1] = acc[mt][n][2 * half + 1] * inv;
      }
    }
}

template <bool FP8>
__global__ void __launch_bounds__(256)
    hca_attention_split_mma512_kernel(const float* q, const void* blocks, const void* ring_cache, const float* chunk,
                                      const float* sinks, const int32_t* pos, int n_head, int window, int ring,
                                      int ratio, int S, float* partials) {
  kernels::grid_dependency_wait();
  const MmaSmem sm;
  const int split = blockIdx.y;
  const int64_t t = blockIdx.z;
  mma_start(sm, q, sinks, n_head, t, split == 0);
  const KeySeq seq(blocks, ring_cache, chunk, pos[0], pos[t], window, ring, ratio, kD, FP8);
  const int per = (seq.T + S - 1) / S;
  const int k0 = split * per < seq.T ? split * per : seq.T;
  const int k1 = k0 + per < seq.T ? k0 + per : seq.T;
  float acc[2][8][4] = {};
  mma_keys<FP8>(sm, seq, k0, k1, acc);
  __syncthreads();
  const int warp = threadIdx.x >> 5, lane = threadIdx.x & 31, g = lane >> 2, tq = lane & 3;
  for (int mt = 0; mt < 2; ++mt)
    for (int half = 0; half < 2; ++half) {
      const int r = 16 * mt + g + 8 * half, h = 32 * blockIdx.x + r;
      if (h >= n_head) continue;
      float* rec = partials + ((t * n_head + h) * S + split) * kSplitRecordFloats;
      if (warp == 0 && tq == 0) rec[0] = sm.m[r], rec[1] = sm.l[r];
      for (int n = 0; n < 8; ++n) {
        const int col = 64 * warp + 8 * n + 2 * tq;
        rec[2 + col] = acc[mt][n][2 * half];
        rec[2 + col + 1] = acc[mt][n][2 * half + 1];
      }
    }
}

// The answers of one instance; tests that reconfigure the cards clear them with the other
// device caches.
template <bool FP8, int Which>
SmemReadyCache& instance_cache() {
  static SmemReadyCache c;
  static const bool registered = platform::register_device_cache([] { c = SmemReadyCache{}; });
  (void)registered;
  return c;
}
template <bool FP8>
SmemReadyCache& mma_cache() {
  return instance_cache<FP8, 0>();
}
template <bool FP8>
SmemReadyCache& split_cache() {
  return instance_cache<FP8, 1>();
}

template <bool FP8>
bool launch_mma(const float* q, const void* blocks, const void* ring_cache, const float* chunk, const float* sinks,
                const int32_t* pos, int rows, int n_head, int window, int ring, int ratio, float* out,
                cudaStream_t stream) {
  const auto kernel = hca_attention_mma512_kernel<FP8>;
  if (!kernel_smem_ready(mma_cache<FP8>(), reinterpret_cast<const void*>(kernel), kHcaMmaSmem)) return false;
  kernels::LaunchShape s;
  s.grid = dim3((n_head + 31) / 32, rows);
  s.block = dim3(256);
  s.smem = kHcaMmaSmem;
  s.stream = stream;
  (void)kernels::launch(s, kernel, q, blocks, ring_cache, chunk, sinks, pos, n_head, window, ring, ratio, out);
  return true;
}

template <bool FP8>
bool split_ready(cudaStream_t stream) {
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess || device < 0 || device >= 32) {
    cudaGetLastError();
    return false;
  }
  SmemReadyCache& cache = split_cache<FP8>();
  if (cache.entry[device] != 0) return cache.entry[device] == 1;
  cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
  if (cudaStreamIsCapturing(stream, &status) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  if (status != cudaStreamCaptureStatusNone) return false;
  return kernel_smem_ready(cache, reinterpret_cast<const void*>(hca_attention_split_mma512_kernel<FP8>),
                           kHcaSplitMmaSmem);
}

template <bool FP8>
bool launch_split(const float* q, const void* blocks, const void* ring_cache, const float* chunk, const float* sinks,
                  const int32_t* pos, int rows, int n_head, int window, int ring, int ratio, int S, float* partials,
                  cudaStream_t stream) {
  if (!split_ready<FP8>(stream)) return false;
  kernels::launch_dependent(dim3((n_head + 31) / 32, S, rows), dim3(256), kHcaSplitMmaSmem, stream,
                            hca_attention_split_mma512_kernel<FP8>, q, blocks, ring_cache, chunk, sinks, pos, n_head,
                            window, ring, ratio, S, partials);
  return true;
}

}  // namespace

bool hca_mma512_launch(const float* q, const void* blocks, const void* ring_cache, const float* chunk,
                       const float* sinks, const int32_t* pos, int rows, int n_head, int window, int ring, int ratio,
                       bool fp8, float* out, cudaStream_t stream) {
  return fp8 ? launch_mma<true>(q, blocks, ring_cache, chunk, sinks, pos, rows, n_head, window, ring, ratio, out,
                                stream)
             : launch_mma<false>(q, blocks, ring_cache, chunk, sinks, pos, rows, n_head, window, ring, ratio, out,
                                 stream);
}

bool hca_split_mma512_launch(const float* q, const void* blocks, const void* ring_cache, const float* chunk,
                             const float* sinks, const int32_t* pos, int rows, int n_head, int window, int ring,
                             int ratio, bool fp8, int S, float* partials, cudaStream_t stream) {
  return fp8 ? launch_split<true>(q, blocks, ring_cache, chunk, sinks, pos, rows, n_head, window, ring, ratio, S,
                                  partials, stream)
             : launch_split<false>(q, blocks, ring_cache, chunk, sinks, pos, rows, n_head, window, ring, ratio, S,
                                   partials, stream);
}

SmemReadyCache& hca_split_mma_cache(bool fp8) {
  return fp8 ? split_cache<true>() : split_cache<false>();
}

bool hca_split_mma_ready(bool fp8) {
  return fp8 ? kernel_smem_ready(split_cache<true>(),
                                 reinterpret_cast<const void*>(hca_attention_split_mma512_kernel<true>),
                                 kHcaSplitMmaSmem)
             : kernel_smem_ready(split_cache<false>(),
                                 reinterpret_cast<const void*>(hca_attention_split_mma512_kernel<false>),
                                 kHcaSplitMmaSmem);
}

}  // namespace trevik::models::ernie55
