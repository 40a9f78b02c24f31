// The screened Q8_0 head's kernels: bit planes, exact products, the screen and the rows pass, with
// the launchers of q80_vhead_builds.h. Each source of this folder includes this file and builds
// the launchers of one row width.
#pragma once

#include <cuda_fp16.h>

#include <cmath>

#include "kernels/heads/q80_vhead.h"
#include "kernels/heads/q80_vhead_builds/q80_vhead_builds.h"
#include "platform/gpu/smem_raise.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/launch_dependent.h"
#include "trevik/kernels/pdl.h"
#include "trevik/kernels/shared_memory.h"
#include "trevik/kernels/sync.h"

#if defined(__CUDACC__)
#define TREVIK_Q80P_UNROLL _Pragma("unroll")
#else
#define TREVIK_Q80P_UNROLL
#endif

namespace trevik::kernels::q80p_builds {
namespace {

// Offsets of the four areas of a q80p row of P blocks.
template <int P>
struct Planes {
  static constexpr int kRowBytes = 34 * P;
  static constexpr int kNibbles = 2 * P;
  static constexpr int kHigh = 18 * P;
  static constexpr int kLow = 26 * P;
  static constexpr int kLaneBlocks = (P + 31) / 32;
};

__device__ __forceinline__ float h2f(uint16_t b) { return __half2float(__ushort_as_half(b)); }

// One block's scale and the words that give h (the upper six bits of u) of its 32 values.
struct HBlock {
  uint16_t d;
  uint32_t nib[4];
  uint32_t hi[2];
};

template <int P>
__device__ __forceinline__ HBlock load_h(const uint8_t* row, int b) {
  HBlock h;
  h.d = __ldcs(reinterpret_cast<const uint16_t*>(row) + b);
  const auto* nib = reinterpret_cast<const uint32_t*>(row + Planes<P>::kNibbles) + 4 * b;
  const auto* hi = reinterpret_cast<const uint32_t*>(row + Planes<P>::kHigh) + 2 * b;
  for (int w = 0; w < 4; ++w) h.nib[w] = __ldcs(nib + w);
  for (int k = 0; k < 2; ++k) h.hi[k] = __ldcs(hi + k);
  return h;
}

// h of value v (0..31) of a block.
__device__ __forceinline__ int h_of(const HBlock& h, int v) {
  const int r8 = v & 7, r16 = v & 15;
  const int mid = (h.nib[v >> 3] >> (8 * (r8 & 3) + 4 * (r8 >> 2))) & 15;
  const int high = (h.hi[v >> 4] >> (8 * (r16 & 3) + 2 * (r16 >> 2))) & 3;
  return mid | high << 4;
}
__device__ __forceinline__ int low_of(const uint32_t (&lo)[2], int v) {
  const int r16 = v & 15;
  return (lo[v >> 4] >> (8 * (r16 & 3) + 2 * (r16 >> 2))) & 3;
}

// ---- pack / unpack ------------------------------------------------------------------------

template <int P>
__global__ void q80p_pack_kernel(uint8_t* rows) {
  uint8_t* row = rows + static_cast<long long>(blockIdx.x) * Planes<P>::kRowBytes;
  const int b = threadIdx.x;
  const uint8_t* src = row + 34 * b;
  const uint16_t d = static_cast<uint16_t>(src[0] | src[1] << 8);
  // Four values a word: byte k of word m is value 4 m + k, re-centred. Value v's nibble goes to
  // byte v % 4 of word v / 8 (the upper half for v % 8 >= 4), its pairs to byte v % 4 of word
  // v / 16 at bit pair (v % 16) / 4.
  uint32_t u[8];
  memcpy(u, src + 2, 32);
  for (uint32_t& w : u) w ^= 0x80808080u;
  uint32_t nib[4], hi[2] = {}, lo[2] = {};
  for (int w = 0; w < 4; ++w) nib[w] = ((u[2 * w] >> 2) & 0x0f0f0f0fu) | (((u[2 * w + 1] >> 2) & 0x0f0f0f0fu) << 4);
  for (int h = 0; h < 2; ++h)
    for (int i = 0; i < 4; ++i) {
      hi[h] |= ((u[4 * h + i] >> 6) & 0x03030303u) << (2 * i);
      lo[h] |= (u[4 * h + i] & 0x03030303u) << (2 * i);
    }
  __syncthreads();
  reinterpret_cast<uint16_t*>(row)[b] = d;
  auto* wn = reinterpret_cast<uint32_t*>(row + Planes<P>::kNibbles) + 4 * b;
  auto* wh = reinterpret_cast<uint32_t*>(row + Planes<P>::kHigh) + 2 * b;
  auto* wl = reinterpret_cast<uint32_t*>(row + Planes<P>::kLow) + 2 * b;
  for (int w = 0; w < 4; ++w) wn[w] = nib[w];
  for (int k = 0; k < 2; ++k) {
    wh[k] = hi[k];
    wl[k] = lo[k];
  }
}

template <int P>
__global__ void q80p_unpack_kernel(uint8_t* rows) {
  uint8_t* row = rows + static_cast<long long>(blockIdx.x) * Planes<P>::kRowBytes;
  const int b = threadIdx.x;
  const HBlock h = load_h<P>(row, b);
  const auto* wl = reinterpret_cast<const uint32_t*>(row + Planes<P>::kLow) + 2 * b;
  const uint32_t lo[2] = {wl[0], wl[1]};
  uint8_t q[32];
  for (int v = 0; v < 32; ++v) q[v] = static_cast<uint8_t>(((h_of(h, v) << 2) | low_of(lo, v)) ^ 0x80);
  __syncthreads();
  uint8_t* dst = row + 34 * b;
  dst[0] = static_cast<uint8_t>(h.d & 0xff);
  dst[1] = static_cast<uint8_t>(h.d >> 8);
  for (int v = 0; v < 32; ++v) dst[2 + v] = q[v];
}

// ---- exact products -----------------------------------------------------------------------

// One staged activation entry: eight values of a block and the block's scale.
struct ActEntry {
  int8_t q[8];
  float d;
  float spare;
};
static_assert(sizeof(ActEntry) == 16);

template <int P>
__device__ void stage_columns(const uint8_t* x, int ncols, ActEntry* act) {
  for (int i = threadIdx.x; i < ncols * P * 4; i += blockDim.x) {
    const int blk = i / 4, part = i % 4;
    const uint8_t* src = x + static_cast<long long>(blk) * 36;
    ActEntry e;
    e.d = h2f(static_cast<uint16_t>(src[0] | src[1] << 8));
    e.spare = 0.f;
    for (int j = 0; j < 8; ++j) e.q[j] = static_cast<int8_t>(src[4 + 8 * part + j]);
    act[i] = e;
  }
}

// The exact logit contributions of one lane's blocks of a row for column `c`; the warp sums them.
template <int P>
struct RowWords {
  HBlock h[Planes<P>::kLaneBlocks];
  uint32_t lo[Planes<P>::kLaneBlocks][2];
};

template <int P>
__device__ __forceinline__ void load_row(const uint8_t* rows, long long row, int lane, RowWords<P>& w) {
  const uint8_t* r = rows + row * Planes<P>::kRowBytes;
  for (int i = 0; i < Planes<P>::kLaneBlocks; ++i) {
    const int b = lane + 32 * i;
    if (b >= P) break;
    w.h[i] = load_h<P>(r, b);
    const auto* wl = reinterpret_cast<const uint32_t*>(r + Planes<P>::kLow) + 2 * b;
    w.lo[i][0] = __ldcs(wl);
    w.lo[i][1] = __ldcs(wl + 1);
  }
}

template <int P>
__device__ __forceinline__ float lane_exact(const RowWords<P>& w, const ActEntry* act, int lane) {
  float acc = 0.f;
  for (int i = 0; i < Planes<P>::kLaneBlocks; ++i) {
    const int b = lane + 32 * i;
    if (b >= P) break;
    // Four values a step: byte k of the step's words holds value 16 half + 4 j + k (the layout
    // of h_of and low_of), whose activation code is byte k of a word of the staged entries. The
    // integer sum is exact in any order.
    int dot = 0;
    for (int half = 0; half < 2; ++half)
      for (int j = 0; j < 4; ++j) {
        const uint32_t mid = (w.h[i].nib[2 * half + (j >> 1)] >> (4 * (j & 1))) & 0x0f0f0f0fu;
        const uint32_t high = (w.h[i].hi[half] >> (2 * j)) & 0x03030303u;
        const uint32_t low = (w.lo[i][half] >> (2 * j)) & 0x03030303u;
        const uint32_t codes = ((((high << 4) | mid) << 2) | low) ^ 0x80808080u;
        uint32_t xs;
        memcpy(&xs, act[4 * b + 2 * half + (j >> 1)].q + 4 * (j & 1), 4);
        for (int k = 0; k < 4; ++k)
          dot += static_cast<int8_t>(codes >> (8 * k)) * static_cast<int8_t>(xs >> (8 * k));
      }
    acc += h2f(w.h[i].d) * act[4 * b].d * static_cast<float>(dot);
  }
  return acc;
}

__device__ __forceinline__ float warp_sum(float v) {
  for (int o = 16; o >= 1; o /= 2) v += __shfl_xor_sync(0xffffffffu, v, o);
  return v;
}

// Warp sums of M values (a power of two up to 32) at once: at each butterfly step a lane keeps
// half of the values it still holds and sends the partner the other half, so value j ends in the
// lanes l with l >> (5 - log2 M) == j, in v[0]. Every sum pairs the same lanes in the same order
// as `warp_sum`, so it has the same bits.
template <int M>
__device__ __forceinline__ void warp_sums_spread(float (&v)[M], int lane) {
  int m = M;
  for (int o = 16; o >= 1; o /= 2) {
    if (m > 1) {
      const int half = m / 2;
      const bool upper = (lane & o) != 0;
      for (int i = 0; i < M / 2; ++i) {
        if (i >= half) break;
        const float send = upper ? v[i] : v[i + half];
        const float keep = upper ? v[i + half] : v[i];
        v[i] = keep + __shfl_xor_sync(0xffffffffu, send, o);
      }
      m = half;
    } else {
      v[0] += __shfl_xor_sync(0xffffffffu, v[0], o);
    }
  }
}

constexpr int pow2_at_least(int v) {
  int p = 1;
  while (p < v) p *= 2;
  return p;
}
constexpr int log2_of(int v) {
  int l = 0;
  while ((1 << l) < v) ++l;
  return l;
}

// Exact logits. Without a list-length word or with the word at 0: every row; otherwise the rows
// of this block's range whose stored upper bound is not below the column's threshold.
template <int P, int N>
__global__ void __launch_bounds__(kThreads)
    q80p_rows_kernel(const uint8_t* rows, const uint8_t* x, float* logits, int n_out, int screened,
                     int per_block, const int32_t* list_length, const VScratch* scratch) {
  ActEntry* act = dynamic_smem<ActEntry>();
  __shared__ int cnt;
  __shared__ uint32_t list[kListCap];
  const int warp = threadIdx.x >> 5, lane = threadIdx.x & 31;
  grid_dependency_wait();
  stage_columns<P>(x, N, act);
  const bool all = list_length == nullptr || *list_length == 0;
  if (all) {
    __syncthreads();
    long long row = static_cast<long long>(blockIdx.x) * 8 + warp;
    const long long step = static_cast<long long>(gridDim.x) * 8;
    if (row >= n_out) return;
    RowWords<P> cur;
    load_row<P>(rows, row, lane, cur);
    while (true) {
      const long long next = row + step;
      RowWords<P> nxt;
      if (next < n_out) load_row<P>(rows, next, lane, nxt);
      for (int c = 0; c < N; ++c) {
        const float s = warp_sum(lane_exact<P>(cur, act + c * P * 4, lane));
        if (lane == 0) logits[static_cast<long long>(c) * n_out + row] = s;
      }
      if (next >= n_out) break;
      row = next;
      cur = nxt;
    }
    return;
  }
  if (threadIdx.x == 0) cnt = 0;
  __syncthreads();
  const int first = blockIdx.x * per_block;
  const int last = min(screened, first + per_block);
  for (int r = first + static_cast<int>(threadIdx.x); r < last; r += blockDim.x) {
    uint32_t entry = static_cast<uint32_t>(r - first);
    for (int c = 0; c < N; ++c)
      if (!(logits[static_cast<long long>(c) * n_out + r] < scratch->thr[c])) entry |= 1u << (16 + c);
    if (entry >> 16) list[atomicAdd(&cnt, 1)] = entry;
  }
  __syncthreads();
  const int listed = cnt;
  for (int i = warp; i < listed; i += 8) {
    const uint32_t entry = list[i];
    const long long row = first + static_cast<int>(entry & 0xffff);
    RowWords<P> w;
    load_row<P>(rows, row, lane, w);
    for (int c = 0; c < N; ++c) {
      if (!(entry >> (16 + c) & 1)) continue;
      const float s = warp_sum(lane_exact<P>(w, act + c * P * 4, lane));
      if (lane == 0) logits[static_cast<long long>(c) * n_out + row] = s;
    }
  }
}

// Exact logits for many columns: each block decodes 32 rows into shared memory and computes them
// against every column.
template <int P>
constexpr int wide_stride() {
  return 32 * P + 32;
}
template <int P>
constexpr int wide_smem() {
  return 32 * wide_stride<P>() + 32 * P * 4;
}
static_assert(wide_smem<64>() == 74752 && wide_smem<80>() == 93184);

template <int P>
__global__ void __launch_bounds__(kThreads)
    q80p_wide_kernel(const uint8_t* rows, const uint8_t* x, float* logits, int n_out, int ncols) {
  uint8_t* tile = dynamic_smem<uint8_t>();
  auto* scales = reinterpret_cast<float*>(tile + 32 * wide_stride<P>());
  const int tiles = (n_out + 31) / 32;
  grid_dependency_wait();
  for (int t = blockIdx.x; t < tiles; t += gridDim.x) {
    __syncthreads();
    for (int i = threadIdx.x; i < 32 * P; i += blockDim.x) {
      const int r = i / P, b = i % P;
      const long long row = static_cast<long long>(t) * 32 + r;
      if (row >= n_out) continue;
      const uint8_t* src = rows + row * Planes<P>::kRowBytes;
      const HBlock h = load_h<P>(src, b);
      const auto* wl = reinterpret_cast<const uint32_t*>(src + Planes<P>::kLow) + 2 * b;
      const uint32_t lo[2] = {wl[0], wl[1]};
      int8_t* q = reinterpret_cast<int8_t*>(tile + r * wide_stride<P>() + 32 * b);
      for (int v = 0; v < 32; ++v) q[v] = static_cast<int8_t>(((h_of(h, v) << 2) | low_of(lo, v)) - 128);
      scales[r * P + b] = h2f(h.d);
    }
    __syncthreads();
    const int r = threadIdx.x & 31;
    const long long row = static_cast<long long>(t) * 32 + r;
    for (int c0 = 0; c0 < ncols; c0 += 8) {
      const int c = c0 + static_cast<int>(threadIdx.x >> 5);
      if (c >= ncols || row >= n_out) continue;
      const int8_t* q = reinterpret_cast<const int8_t*>(tile + r * wide_stride<P>());
      const uint8_t* col = x + static_cast<long long>(c) * P * 36;
      // The sums of the rows pass, in its order: lane l of its warp adds up blocks l, l + 32, ...;
      // the warp's butterfly then adds lane l + o into lane l for o = 16, 8, 4, 2, 1. A column's
      // logits so keep their bits whatever the number of columns beside it.
      float part[32];
TREVIK_Q80P_UNROLL
      for (int l = 0; l < 32; ++l) {
        float acc = 0.f;
        for (int i = 0; i < Planes<P>::kLaneBlocks; ++i) {
          const int b = l + 32 * i;
          if (b >= P) break;
          const uint8_t* blk = col + 36 * b;
          int dot = 0;
          for (int v = 0; v < 32; ++v) dot += q[32 * b + v] * static_cast<int8_t>(blk[4 + v]);
          acc += scales[r * P + b] * h2f(static_cast<uint16_t>(blk[0] | blk[1] << 8)) * static_cast<float>(dot);
        }
        part[l] = acc;
      }
TREVIK_Q80P_UNROLL
      for (int o = 16; o >= 1; o /= 2) {
TREVIK_Q80P_UNROLL
        for (int l = 0; l < o; ++l) part[l] = part[l] + part[l + o];
      }
      logits[static_cast<long long>(c) * n_out + row] = part[0];
    }
  }
}

// ---- the screen ---------------------------------------------------------------------------

__device__ __forceinline__ int bucket_of(float v) {
  const float c = fminf(fmaxf(v, -1000.f), 1000.f);
  return min(max(static_cast<int>(floorf(8.f * c)), -512) + 512, 1023);
}

template <int P, int N>
__global__ void __launch_bounds__(kThreads)
    q80p_screen_kernel(const uint8_t* rows, const uint8_t* x, float* logits, int n_out, int screened,
                       const int32_t* list_length, VScratch* scratch, uint32_t* publish, const uint32_t* read) {
  __shared__ int8_t sy[N][32 * P];
  __shared__ float4 sc[N][P];
  __shared__ int bad[N];
  __shared__ float wmax[8][N];
  __shared__ int last;
  const int warp = threadIdx.x >> 5, lane = threadIdx.x & 31;
  constexpr int LB = Planes<P>::kLaneBlocks;
  long long row = static_cast<long long>(blockIdx.x) * 8 + warp;
  const long long step = static_cast<long long>(gridDim.x) * 8;
  // The weights depend on no earlier kernel: the first row is fetched before the wait.
  HBlock cur[LB];
  if (row < screened)
    for (int i = 0; i < LB; ++i)
      if (lane + 32 * i < P) cur[i] = load_h<P>(rows + row * Planes<P>::kRowBytes, lane + 32 * i);
  grid_dependency_wait();
  const int K0 = *list_length;
  if (K0 == 0) return;
  for (long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
       i < static_cast<long long>(n_out - screened) * N; i += static_cast<long long>(gridDim.x) * blockDim.x) {
    const int c = static_cast<int>(i / (n_out - screened));
    const long long r = screened + i % (n_out - screened);
    logits[static_cast<long long>(c) * n_out + r] = -INFINITY;
  }
  if (threadIdx.x < N) bad[threadIdx.x] = 0;
  __syncthreads();
  for (int i = threadIdx.x; i < N * P; i += blockDim.x) {
    const int c = i / P, b = i % P;
    const uint8_t* blk = x + static_cast<long long>(i) * 36;
    const float d = h2f(static_cast<uint16_t>(blk[0] | blk[1] << 8));
    int sum = 0, sabs = 0;
    for (int v = 0; v < 32; ++v) {
      const int q = static_cast<int8_t>(blk[4 + v]);
      sy[c][32 * b + v] = static_cast<int8_t>(q);
      sum += q;
      sabs += q < 0 ? -q : q;
    }
    sc[c][b] = make_float4(4.f * d, -31.625f * static_cast<float>(sum), 1.5f * d * static_cast<float>(sabs), 0.f);
    if (d == INFINITY || d == -INFINITY) bad[c] = 1;
  }
  __syncthreads();
  // Column `mine` is this lane's in the spread sums; `best` its running lower bound.
  constexpr int M = pow2_at_least(2 * N), shift = 5 - log2_of(M);
  const int mine = lane >> shift;
  const bool owner = lane < 16 && mine < N, first_of_column = (lane & ((1 << shift) - 1)) == 0;
  float best = -INFINITY;
  while (row < screened) {
    const long long next = row + step;
    HBlock nxt[LB];
    if (next < screened)
      for (int i = 0; i < LB; ++i)
        if (lane + 32 * i < P) nxt[i] = load_h<P>(rows + next * Planes<P>::kRowBytes, lane + 32 * i);
    // Each lane's share of S and E per column: S of column c is value c, E value M / 2 + c.
    float part[M] = {};
    for (int c = 0; c < N; ++c) {
      float S = 0.f, E = 0.f;
      for (int i = 0; i < LB; ++i) {
        const int b = lane + 32 * i;
        if (b >= P) break;
        int dot = 0;
        for (int v = 0; v < 32; ++v) dot += h_of(cur[i], v) * sy[c][32 * b + v];
        const float dw = h2f(cur[i].d);
        const float4 s = sc[c][b];
        S += dw * s.x * (static_cast<float>(dot) + s.y);
        // The low pairs move a block's product by at most |d_w| x 1.5 x |d_x| x sum|q_x|,
        // whatever the signs of the two scales.
        E += fabsf(dw * s.z);
      }
      part[c] = S;
      part[M / 2 + c] = E;
    }
    // The lanes split the sums between them: lanes below 16 end with an S, lane + 16 with the E
    // of the same column.
    warp_sums_spread<M>(part, lane);
    const float S = part[0], E = __shfl_xor_sync(0xffffffffu, part[0], 16);
    if (owner) {
      const float margin = 1.0625f * E + 0.000001f;
      if (first_of_column) logits[static_cast<long long>(mine) * n_out + row] = S + margin;
      best = fmaxf(best, S - margin);
    }
    if (next >= screened) break;
    row = next;
    for (int i = 0; i < LB; ++i) cur[i] = nxt[i];
  }
  if (owner && first_of_column) wmax[warp][mine] = best;
  __syncthreads();
  if (threadIdx.x < N) {
    const int c = threadIdx.x;
    float m = -INFINITY;
    for (int w = 0; w < 8; ++w) m = fmaxf(m, wmax[w][c]);
    if (m != -INFINITY && !bad[c]) atomicAdd(&scratch->hist[c][bucket_of(m)], 1u);
  }
  __syncthreads();
  if (threadIdx.x == 0) {
    __threadfence();
    last = atomicAdd(&scratch->screen_done, 1u) == gridDim.x - 1;
    if (last) __threadfence();
  }
  __syncthreads();
  if (!last) return;
  if (warp < N) {
    const int c = warp;
    const int K = min(max(K0, 1), 64);
    volatile uint32_t* hist = scratch->hist[c];
    // Lane g holds the count of buckets 32g..32g+31.
    uint32_t group = 0;
    for (int j = 0; j < 32; ++j) group += hist[32 * lane + j];
    // From the top group down until the running count reaches K.
    uint32_t above = 0;
    int b = -1;
    for (int g = 31; g >= 0 && b < 0; --g) {
      const uint32_t gc = __shfl_sync(0xffffffffu, group, g);
      if (above + gc >= static_cast<uint32_t>(K)) {
        // Suffix counts inside the group: lane j counts buckets 32g+j..32g+31.
        uint32_t suffix = hist[32 * g + lane];
        for (int o = 1; o < 32; o *= 2) {
          const uint32_t t = __shfl_down_sync(0xffffffffu, suffix, o);
          if (lane + o < 32) suffix += t;
        }
        const unsigned reach = __ballot_sync(0xffffffffu, above + suffix >= static_cast<uint32_t>(K));
        b = 32 * g + (31 - __clz(static_cast<int>(reach)));
      }
      above += gc;
    }
    const float T = (b < 1 || bad[c]) ? -INFINITY : static_cast<float>(b - 512) / 8.f;
    __syncwarp();
    for (int j = lane; j < 1024; j += 32) hist[j] = 0;
    if (lane == 0) scratch->thr[c] = T;
  }
  if (threadIdx.x == 0) scratch->screen_done = 0;
  __syncthreads();
  if (threadIdx.x == 0 && publish != nullptr) {
    __threadfence();
    volatile uint32_t* mb = publish;
    for (int c = 0; c < N; ++c) mb[head_mailbox::kThresholds + 1 + c] = __float_as_uint(scratch->thr[c]);
    __threadfence_system();
    mb[head_mailbox::kThresholds] = mb[head_mailbox::kSequence];
    __threadfence_system();
  }
  if (threadIdx.x == 0 && read != nullptr) {
    const volatile uint32_t* mb = read;
    const uint32_t seq = mb[head_mailbox::kSequence];
    const unsigned long long start = global_timer_ns();
    bool arrived = false;
    for (unsigned n = 1;; ++n) {
      if (mb[head_mailbox::kThresholds] == seq) {
        arrived = true;
        break;
      }
      wait_pause(64);
      if (n % 64 == 0 && global_timer_ns() - start > 2000000ull) break;
    }
    if (arrived) {
      __threadfence_system();
      for (int c = 0; c < N; ++c)
        scratch->thr[c] = fmaxf(scratch->thr[c], __uint_as_float(mb[head_mailbox::kThresholds + 1 + c]));
    }
  }
}

// ---- launchers ----------------------------------------------------------------------------

template <class Kernel>
int occupancy(Kernel kernel, size_t smem) {
  int n = 0;
  cudaOccupancyMaxActiveBlocksPerMultiprocessor(&n, reinterpret_cast<const void*>(kernel), kThreads, smem);
  return n > 0 ? n : 1;
}

template <int P>
constexpr size_t rows_smem(int n) {
  return static_cast<size_t>(n) * P * 4 * sizeof(ActEntry);
}

}  // namespace

template <int P>
int screen_occupancy() {
  return occupancy(&q80p_screen_kernel<P, 8>, 0);
}

template <int P, int N>
int rows_occupancy() {
  return occupancy(&q80p_rows_kernel<P, N>, rows_smem<P>(N));
}

template <int P, int N>
void launch_screen(dim3 grid, cudaStream_t stream, const uint8_t* rows, const uint8_t* x, float* logits, int n_out,
                   int screened, const int32_t* list_length, VScratch* scratch, uint32_t* publish,
                   const uint32_t* read) {
  launch_dependent(grid, dim3(kThreads), 0, stream, &q80p_screen_kernel<P, N>, rows, x, logits, n_out, screened,
                   list_length, scratch, publish, read);
}

template <int P, int N>
void launch_rows(dim3 grid, cudaStream_t stream, const uint8_t* rows, const uint8_t* x, float* logits, int n_out,
                 int screened, int per_block, const int32_t* list_length, const VScratch* scratch) {
  launch_dependent(grid, dim3(kThreads), rows_smem<P>(N), stream, &q80p_rows_kernel<P, N>, rows, x, logits, n_out,
                   screened, per_block, list_length, scratch);
}

template <int P, int N>
void load_screen() {
  cudaFuncAttributes a;
  cudaFuncGetAttributes(&a, &q80p_screen_kernel<P, N>);
}

template <int P>
cudaError_t wide_opt_in() {
  return core::raise_smem_once(&q80p_wide_kernel<P>, wide_smem<P>());
}

template <int P>
int wide_occupancy() {
  return occupancy(&q80p_wide_kernel<P>, wide_smem<P>());
}

template <int P>
void launch_wide(dim3 grid, cudaStream_t stream, const uint8_t* rows, const uint8_t* x, float* logits, int n_out,
                 int ncols) {
  launch_dependent(grid, dim3(kThreads), wide_smem<P>(), stream, &q80p_wide_kernel<P>, rows, x, logits, n_out,
                   ncols);
}

template <int P>
void launch_pack(void* rows, int64_t n_out, cudaStream_t stream, bool pack) {
  LaunchShape shape;
  shape.grid = dim3(static_cast<unsigned>(n_out));
  shape.block = dim3(P);
  shape.stream = stream;
  if (pack)
    launch(shape, &q80p_pack_kernel<P>, static_cast<uint8_t*>(rows));
  else
    launch(shape, &q80p_unpack_kernel<P>, static_cast<uint8_t*>(rows));
}

}  // namespace trevik::kernels::q80p_builds
