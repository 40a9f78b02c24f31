// Device helpers of the inkling2 decode attention: segments, cache records, the position bias
// and the tensor-core tile step shared by the fp16/fp8/nvfp4 kernel and the INT8 MMA kernels.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <cstring>

#include "models/inkling2/kernels/attn.h"
#include "trevik/kernels/convert.h"
#include "trevik/kernels/mma.h"

namespace trevik::models::inkling2::dev {

inline constexpr float kLog2e = 1.4426950408889634f;
inline constexpr float kLn2 = 0.6931471805599453f;

__device__ __forceinline__ int seg_count(const AttnSegs& s) {
  return s.table ? s.table[0] : s.count;
}
__device__ __forceinline__ int seg_begin(const AttnSegs& s, int i) {
  return s.table ? s.table[1 + i] : s.row_begin[i];
}
// The segment of `row`: linear search up to 8 segments, binary search above.
__device__ __forceinline__ int row_segment(const AttnSegs& s, int row) {
  const int n = seg_count(s);
  if (n < 2) return 0;
  if (n <= 8) {
    int k = 0;
    while (k + 1 < n && seg_begin(s, k + 1) <= row) ++k;
    return k;
  }
  int lo = 0, hi = n - 1;
  while (lo < hi) {
    const int mid = (lo + hi + 1) / 2;
    if (seg_begin(s, mid) <= row)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}
__device__ __forceinline__ int64_t cache_index(int64_t p, int64_t ring) {
  if (ring <= 0 || p < ring) return p;
  return (ring & (ring - 1)) == 0 ? (p & (ring - 1)) : p % ring;
}
__device__ __forceinline__ int key_lo(int p, int window) {
  return window > 0 ? max(p - window, -1) + 1 : 0;
}
// The key and value arrays of segment `seg` (the record's own without a segment table).
__device__ __forceinline__ void kv_arrays(const AttnArgs& a, int seg, const uint8_t*& k, const uint8_t*& v) {
  if (seg_count(a.segs) >= 1) {
    k = static_cast<const uint8_t*>(a.segs.entry[seg][0]);
    v = static_cast<const uint8_t*>(a.segs.entry[seg][1]);
  } else {
    k = static_cast<const uint8_t*>(a.k_cache);
    v = static_cast<const uint8_t*>(a.v_cache);
  }
}

__device__ __forceinline__ float half_at(const uint8_t* p) {
  uint16_t b;
  memcpy(&b, p, 2);
  return __half2float(__ushort_as_half(b));
}
__device__ __forceinline__ float e4m3_float(uint8_t c) {
  return __half2float(__ushort_as_half(static_cast<uint16_t>(kernels::cvt_e4m3x2_to_f16x2(c) & 0xffffu)));
}
__device__ __forceinline__ float e2m1_float(unsigned nibble) {
  const float mag[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};
  const float m = mag[nibble & 7u];
  return (nibble & 8u) ? -m : m;
}
__device__ __forceinline__ uint32_t ld32(const __half* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
__device__ __forceinline__ uint32_t pack2(__half lo, __half hi) {
  return static_cast<uint32_t>(__half_as_ushort(lo)) | static_cast<uint32_t>(__half_as_ushort(hi)) << 16;
}

// Bias of query row (coefficients `coef`, 16 floats) at distance d: the table is read only for
// distances up to 1023.
__device__ __forceinline__ float pos_bias(const float* coef, const float* table, int d) {
  if (d < 0 || d >= kBiasSpan) return 0.0f;
  float b = 0.0f;
  for (int i = 0; i < kBiasTerms; ++i) b = fmaf(coef[i], table[i * kBiasSpan + d], b);
  return b;
}

// The shared memory of one tile step: a half query tile [M][QS], a half key-or-value tile
// [KV][QS], half probabilities [M][KV + 8], float scores [M][KV] and per query row its running
// maximum (log2 units), sum, rescale factor, position (-1: none), lower bound and (row x 24 + head).
template <int M, int KV, int QS>
struct TileMem {
  static constexpr int kBytes = (M * QS + KV * QS + M * (KV + 8)) * 2 + M * KV * 4 + 6 * M * 4;
  __half* q;
  __half* kv;
  __half* p;
  float* s;
  float* m;
  float* l;
  float* alpha;
  int* pos;
  int* lo;
  int* idx;
  __device__ explicit TileMem(unsigned char* base) {
    q = reinterpret_cast<__half*>(base);
    kv = q + M * QS;
    p = kv + KV * QS;
    s = reinterpret_cast<float*>(p + M * (KV + 8));
    m = s + M * KV;
    l = m + M;
    alpha = l + M;
    pos = reinterpret_cast<int*>(alpha + M);
    lo = pos + M;
    idx = lo + M;
  }
};

// Running outputs of one warp: dims [32 w, 32 w + 32) of every query row, as mma fragments.
template <int M>
struct TileAcc {
  float o[M / 16][4][4];
  __device__ void clear() {
    for (int a = 0; a < M / 16; ++a)
      for (int b = 0; b < 4; ++b)
        for (int c = 0; c < 4; ++c) o[a][b][c] = 0.0f;
  }
};

// Scores S = Q K^T of the tile in `kv` (keys), 16x8x16 half products accumulating in f32.
template <int M, int KV, int QS>
__device__ __forceinline__ void tile_scores(const TileMem<M, KV, QS>& t) {
  const int warp = threadIdx.x / 32, lane = threadIdx.x % 32, g = lane / 4, c = lane % 4;
  constexpr int ntiles = KV / 8;
  for (int ti = warp; ti < (M / 16) * ntiles; ti += 4) {
    const int mt = ti / ntiles, nt = ti % ntiles;
    float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const __half* q0 = t.q + (mt * 16 + g) * QS;
    const __half* q1 = q0 + 8 * QS;
    const __half* k0 = t.kv + (nt * 8 + g) * QS;
    for (int ks = 0; ks < kHeadDim / 16; ++ks) {
      const int col = ks * 16 + 2 * c;
      const unsigned a[4] = {ld32(q0 + col), ld32(q1 + col), ld32(q0 + col + 8), ld32(q1 + col + 8)};
      const unsigned b[2] = {ld32(k0 + col), ld32(k0 + col + 8)};
      kernels::mma_m16n8k16_f16_f32(acc, a, b, acc);
    }
    float* s0 = t.s + (mt * 16 + g) * KV + nt * 8 + 2 * c;
    float* s1 = s0 + 8 * KV;
    s0[0] = acc[0];
    s0[1] = acc[1];
    s1[0] = acc[2];
    s1[1] = acc[3];
  }
}

// Bias, masks and the online softmax of the tile whose first key is at cache position `kbase`
// (scores in log2 units, bias scaled by log2(e)); probabilities rounded to half into t.p.
template <int M, int KV, int QS>
__device__ __forceinline__ void tile_softmax(const TileMem<M, KV, QS>& t, const AttnArgs& a, int kbase) {
  constexpr int tpr = 128 / M, cols = KV / tpr;
  const int row = threadIdx.x / tpr, sub = threadIdx.x % tpr;
  const int qp = t.pos[row], qlo = t.lo[row];
  float coef[kBiasTerms];
  if (qp >= 0) {
    const float* cp = a.pos_coef + static_cast<int64_t>(t.idx[row]) * kBiasTerms;
    for (int i = 0; i < kBiasTerms; ++i) coef[i] = cp[i] * kLog2e;
  }
  float v[cols];
  float mx = -INFINITY;
  for (int i = 0; i < cols; ++i) {
    const int col = sub * cols + i, k = kbase + col;
    v[i] = -INFINITY;
    if (qp >= 0 && k >= qlo && k <= qp) v[i] = t.s[row * KV + col] + pos_bias(coef, a.pos_table, qp - k);
    mx = fmaxf(mx, v[i]);
  }
  const float m_old = t.m[row], l_old = t.l[row];
  for (int off = tpr / 2; off >= 1; off /= 2) mx = fmaxf(mx, __shfl_xor_sync(0xffffffffu, mx, off));
  const float m_new = fmaxf(m_old, mx);
  float alpha = 1.0f, sum = 0.0f;
  if (m_new != -INFINITY) alpha = exp2f(m_old - m_new);
  for (int i = 0; i < cols; ++i) {
    const __half ph = __float2half_rn(m_new == -INFINITY ? 0.0f : exp2f(v[i] - m_new));
    t.p[row * (KV + 8) + sub * cols + i] = ph;
    sum += __half2float(ph);
  }
  for (int off = tpr / 2; off >= 1; off /= 2) sum += __shfl_xor_sync(0xffffffffu, sum, off);
  if (sub == 0) {
    t.m[row] = m_new;
    t.l[row] = l_old * alpha + sum;
    t.alpha[row] = alpha;
  }
}

// O = O x alpha + P V with the values in t.kv.
template <int M, int KV, int QS>
__device__ __forceinline__ void tile_pv(const TileMem<M, KV, QS>& t, TileAcc<M>& acc) {
  const int warp = threadIdx.x / 32, lane = threadIdx.x % 32, g = lane / 4, c = lane % 4;
  for (int mt = 0; mt < M / 16; ++mt) {
    const float a0 = t.alpha[mt * 16 + g], a1 = t.alpha[mt * 16 + g + 8];
    for (int nt = 0; nt < 4; ++nt) {
      acc.o[mt][nt][0] *= a0;
      acc.o[mt][nt][1] *= a0;
      acc.o[mt][nt][2] *= a1;
      acc.o[mt][nt][3] *= a1;
    }
    const __half* p0 = t.p + (mt * 16 + g) * (KV + 8);
    const __half* p1 = p0 + 8 * (KV + 8);
    for (int ks = 0; ks < KV / 16; ++ks) {
      const int col = ks * 16 + 2 * c;
      const unsigned a[4] = {ld32(p0 + col), ld32(p1 + col), ld32(p0 + col + 8), ld32(p1 + col + 8)};
      for (int nt = 0; nt < 4; ++nt) {
        const int dim = warp * 32 + nt * 8 + g;
        const __half* v0 = t.kv + (ks * 16 + 2 * c) * QS + dim;
        const unsigned b[2] = {pack2(v0[0], v0[QS]), pack2(v0[8 * QS], v0[9 * QS])};
        kernels::mma_m16n8k16_f16_f32(acc.o[mt][nt], a, b, acc.o[mt][nt]);
      }
    }
  }
}

// Writes {m x ln 2, l} and the 128 sums of every query row with a position to slot `slot`.
template <int M, int KV, int QS>
__device__ __forceinline__ void tile_store(const TileMem<M, KV, QS>& t, const TileAcc<M>& acc, int S,
                                           int slot, float* pairs, float* partials) {
  const int warp = threadIdx.x / 32, lane = threadIdx.x % 32, g = lane / 4, c = lane % 4;
  for (int mt = 0; mt < M / 16; ++mt)
    for (int half = 0; half < 2; ++half) {
      const int row = mt * 16 + g + 8 * half;
      if (t.pos[row] < 0) continue;
      float* dst = partials + (static_cast<int64_t>(t.idx[row]) * S + slot) * kHeadDim + warp * 32 + 2 * c;
      for (int nt = 0; nt < 4; ++nt) {
        dst[nt * 8] = acc.o[mt][nt][2 * half];
        dst[nt * 8 + 1] = acc.o[mt][nt][2 * half + 1];
      }
    }
  if (threadIdx.x < M && t.pos[threadIdx.x] >= 0) {
    float* pr = pairs + (static_cast<int64_t>(t.idx[threadIdx.x]) * S + slot) * 2;
    pr[0] = t.m[threadIdx.x] * kLn2;
    pr[1] = t.l[threadIdx.x];
  }
}

// One tile of KV keys from `kbase`: keys into t.kv, scores, values into t.kv with the softmax,
// then P V. Loaders fill t.kv with half values (zero outside the tile's key range).
template <int M, int KV, int QS, class LoadK, class LoadV>
__device__ __forceinline__ void tile_step(const TileMem<M, KV, QS>& t, TileAcc<M>& acc, const AttnArgs& a,
                                          int kbase, LoadK&& load_k, LoadV&& load_v) {
  load_k(kbase);
  __syncthreads();
  tile_scores(t);
  __syncthreads();
  load_v(kbase);
  tile_softmax(t, a, kbase);
  __syncthreads();
  tile_pv(t, acc);
  __syncthreads();
}

}  // namespace trevik::models::inkling2::dev
